#include "kestrix/parser_dwa/templates/validate.h"

#include <algorithm>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "kestrix/parser_dwa/stack_labels.h"

namespace kestrix::parser_dwa::templates {

const char* to_string(Phase p) {
  switch (p) {
    case Phase::Pop: return "Pop";
    case Phase::Read: return "Read";
    case Phase::Push: return "Push";
  }
  return "?";
}

namespace {

bool label_in_phase(std::int32_t label, Phase phase) {
  switch (phase) {
    case Phase::Pop: return label >= 0;
    case Phase::Read: return label >= 0 && label != kDefaultLabel;
    case Phase::Push: return label < 0;
  }
  return false;
}

std::optional<std::uint32_t> label_symbol(std::int32_t label) {
  if (label == kDefaultLabel) return std::nullopt;
  return static_cast<std::uint32_t>(label) & 0x7fffffffu;
}

std::optional<std::uint32_t> max_of(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

base::Result<void> check_links(const char* name, const std::vector<std::optional<std::uint32_t>>& links,
                               std::size_t sources, std::size_t targets) {
  if (links.size() > sources) {
    return base::err(fmt::format("{} has {} links for {} source states", name, links.size(), sources));
  }
  for (std::size_t j = 0; j < links.size(); ++j) {
    if (links[j] && *links[j] >= targets) {
      return base::err(fmt::format("{} at state {} targets missing state {}", name, j, *links[j]));
    }
  }
  return {};
}

}  // namespace

base::Result<std::pair<std::vector<std::size_t>, std::optional<std::uint32_t>>> topological_order(
    const finite_automata::DFA& dfa, Phase phase) {
  const std::size_t n = dfa.states.size();
  if (n == 0) {
    if (dfa.start_state != 0) {
      return base::err(fmt::format("empty {} DFA has nonzero start {}", to_string(phase), dfa.start_state));
    }
    return std::pair<std::vector<std::size_t>, std::optional<std::uint32_t>>{};
  }
  if (dfa.start_state >= n) {
    return base::err(fmt::format("{} start {} outside {} states", to_string(phase), dfa.start_state, n));
  }
  if (n > 0xfffffffeull) {
    return base::err(fmt::format("{} state count exceeds the template domain coordinate", to_string(phase)));
  }
  std::vector<std::size_t> in_degree(n, 0);
  std::optional<std::uint32_t> max_symbol;
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [label, target] : dfa.states[i].transitions) {
      if (!label_in_phase(label, phase)) {
        return base::err(fmt::format("{} state {} contains wrong-phase label {}", to_string(phase), i, label));
      }
      max_symbol = max_of(max_symbol, label_symbol(label));
      if (target >= n) {
        return base::err(fmt::format("{} state {} targets missing state {}", to_string(phase), i, target));
      }
      ++in_degree[target];
    }
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) queue.push_back(i);
  }
  while (!queue.empty()) {
    const std::size_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (const auto& [label, target] : dfa.states[s].transitions) {
      if (--in_degree[target] == 0) queue.push_back(target);
    }
  }
  if (order.size() < n) return base::err(fmt::format("{} template is cyclic", to_string(phase)));
  return std::pair{std::move(order), max_symbol};
}

base::Result<ValidatedTemplate> ValidatedTemplate::create(const artifact::CommitTemplateDfas& tmpl) {
  ValidatedTemplate v;
  v.template_ = &tmpl;
  for (auto [dfa, phase, order] : {std::tuple{&tmpl.pop, Phase::Pop, &v.pop_order_},
                                   std::tuple{&tmpl.read, Phase::Read, &v.read_order_},
                                   std::tuple{&tmpl.push, Phase::Push, &v.push_order_}}) {
    auto r = topological_order(*dfa, phase);
    if (!r.ok()) return base::err(std::move(r).error());
    *order = std::move(r.value().first);
    v.max_stack_symbol_ = max_of(v.max_stack_symbol_, r.value().second);
  }
  const std::size_t pops = tmpl.pop.states.size(), reads = tmpl.read.states.size(), pushes = tmpl.push.states.size();
  if (auto r = check_links("POP->READ", tmpl.pop_to_read, pops, reads); !r.ok()) return base::err(std::move(r).error());
  if (auto r = check_links("POP->PUSH", tmpl.pop_to_push, pops, pushes); !r.ok()) return base::err(std::move(r).error());
  if (auto r = check_links("READ->PUSH", tmpl.read_to_push, reads, pushes); !r.ok()) {
    return base::err(std::move(r).error());
  }
  return v;
}

base::Result<void> ValidatedTemplate::validate_alphabet(std::uint32_t alphabet) const {
  if (max_stack_symbol_ && *max_stack_symbol_ >= alphabet) {
    return base::err(fmt::format("template stack symbol {} outside alphabet {}", *max_stack_symbol_, alphabet));
  }
  return {};
}

}  // namespace kestrix::parser_dwa::templates
