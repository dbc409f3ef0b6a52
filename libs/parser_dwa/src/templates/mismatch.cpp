#include "kestrix/parser_dwa/templates/mismatch.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/parser_dwa/templates/limits.h"

namespace kestrix::parser_dwa::templates {

namespace {

using finite_automata::DFA;
using finite_automata::NFA;
using StateSet = std::vector<std::uint32_t>;  // ascending

StateSet closure(const NFA& nfa, StateSet seeds) {
  std::set<std::uint32_t> out;
  std::vector<std::uint32_t> work;
  for (std::uint32_t s : seeds) {
    if (s < nfa.states.size() && out.insert(s).second) work.push_back(s);
  }
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    for (std::uint32_t t : nfa.states[s].epsilons) {
      if (t < nfa.states.size() && out.insert(t).second) work.push_back(t);
    }
  }
  return {out.begin(), out.end()};
}

bool set_accepts(const NFA& nfa, const StateSet& s) {
  return std::any_of(s.begin(), s.end(), [&](std::uint32_t x) { return nfa.states[x].is_accepting; });
}

// Subset members a position holds (charged against the subset cap).
std::size_t entries(const std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>&) { return 1; }
std::size_t entries(const std::pair<StateSet, std::optional<std::uint32_t>>& p) { return 1 + p.first.size(); }

// Breadth-first pair search; Side types give accepting(), labels() and
// step(label). Absent positions are empty sets / none.
template <class Pos, class Accepts, class Labels, class Step>
std::optional<Witness> pair_search(Pos start, Accepts accepts, Labels labels, Step step) {
  std::map<Pos, std::pair<std::optional<Pos>, std::int32_t>> parent;
  std::uint64_t used = entries(start);
  std::deque<Pos> queue{start};
  parent.emplace(start, std::pair{std::optional<Pos>{}, 0});
  while (!queue.empty()) {
    Pos p = std::move(queue.front());
    queue.pop_front();
    if (accepts(p)) {
      Witness w;
      for (const Pos* q = &p;;) {
        const auto& [from, label] = parent.at(*q);
        if (!from) break;
        w.push_back(label);
        q = &parent.find(*from)->first;
      }
      std::reverse(w.begin(), w.end());
      return w;
    }
    for (std::int32_t x : labels(p)) {
      Pos next = step(p, x);
      if (parent.emplace(next, std::pair{std::optional<Pos>{p}, x}).second) {
        used += entries(next);
        if (used > kMaxTemplateSubsetEntries) {
          base::fail_compilation_resource_limit(
              fmt::format("template language comparison holds more than {} subset entries", kMaxTemplateSubsetEntries));
        }
        queue.push_back(std::move(next));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Witness> find_dfa_language_mismatch(const DFA& a, const DFA& b) {
  using Pos = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
  const auto in = [](const DFA& d, std::optional<std::uint32_t> s) { return s && *s < d.states.size(); };
  const auto accepting = [&](const DFA& d, std::optional<std::uint32_t> s) {
    return in(d, s) && d.states[*s].is_accepting;
  };
  return pair_search<Pos>(
      Pos{a.start_state, b.start_state},
      [&](const Pos& p) { return accepting(a, p.first) != accepting(b, p.second); },
      [&](const Pos& p) {
        std::set<std::int32_t> labels;
        if (in(a, p.first)) for (const auto& [x, t] : a.states[*p.first].transitions) labels.insert(x);
        if (in(b, p.second)) for (const auto& [x, t] : b.states[*p.second].transitions) labels.insert(x);
        return labels;
      },
      [&](const Pos& p, std::int32_t x) {
        const auto move = [&](const DFA& d, std::optional<std::uint32_t> s) -> std::optional<std::uint32_t> {
          if (!in(d, s)) return std::nullopt;
          auto it = d.states[*s].transitions.find(x);
          if (it == d.states[*s].transitions.end()) return std::nullopt;
          return it->second;
        };
        return Pos{move(a, p.first), move(b, p.second)};
      });
}

std::optional<Witness> find_nfa_dfa_language_mismatch(const NFA& a, const DFA& b) {
  using Pos = std::pair<StateSet, std::optional<std::uint32_t>>;
  const auto in = [&](std::optional<std::uint32_t> s) { return s && *s < b.states.size(); };
  return pair_search<Pos>(
      Pos{closure(a, a.start_states), b.start_state},
      [&](const Pos& p) { return set_accepts(a, p.first) != (in(p.second) && b.states[*p.second].is_accepting); },
      [&](const Pos& p) {
        std::set<std::int32_t> labels;
        for (std::uint32_t s : p.first) for (const auto& [x, ts] : a.states[s].transitions) labels.insert(x);
        if (in(p.second)) for (const auto& [x, t] : b.states[*p.second].transitions) labels.insert(x);
        return labels;
      },
      [&](const Pos& p, std::int32_t x) {
        StateSet seeds;
        for (std::uint32_t s : p.first) {
          auto it = a.states[s].transitions.find(x);
          if (it != a.states[s].transitions.end()) seeds.insert(seeds.end(), it->second.begin(), it->second.end());
        }
        std::optional<std::uint32_t> next;
        if (in(p.second)) {
          auto it = b.states[*p.second].transitions.find(x);
          if (it != b.states[*p.second].transitions.end()) next = it->second;
        }
        return Pos{closure(a, std::move(seeds)), next};
      });
}

std::string witness_text(const Witness& w) { return fmt::format("[{}]", fmt::join(w, ", ")); }

bool template_validation_enabled() {
  return base::env_flag_enabled("KESTRIX_VALIDATE_COMPILER_TEMPLATES") ||
         base::env_flag_enabled("KESTRIX_VALIDATE_TEMPLATE_QUOTIENT");
}

}  // namespace kestrix::parser_dwa::templates
