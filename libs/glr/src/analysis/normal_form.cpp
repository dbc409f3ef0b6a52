// Checks of the normal form that table construction relies on: among the
// nonterminals the augmented start reaches, no nullable nonterminal and no
// empty production, and (for the static engine) no right recursion and no
// left recursion through two or more nonterminals.
//
// Every check runs to the end and all messages are reported together. The
// cycle search is an iterative depth-first search (an explicit frame stack),
// so a long chain of nonterminals cannot overflow the call stack; keys and
// successors are visited in ascending order, which fixes the reported cycle.
#include <algorithm>

#include <fmt/format.h>

#include "kestrix/glr/analysis/analyzed_grammar.h"

namespace kestrix::glr::analysis {
namespace {

std::string bracketed(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

base::Result<void> joined(const std::vector<std::string>& messages) {
  if (messages.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) out += (i ? "\n" : "") + messages[i];
  return base::err(std::move(out));
}

// A -> X for every X that some rule of A has at its right (or left) end,
// looking through nullable neighbours.
BoundaryGraph boundary_graph(const AnalyzedGrammar& g, bool from_right) {
  BoundaryGraph graph;
  for (const Rule& rule : g.rules) {
    auto& succ = graph[rule.lhs];
    const std::size_t len = rule.rhs.size();
    for (std::size_t k = 0; k < len; ++k) {
      const Symbol& s = rule.rhs[from_right ? len - 1 - k : k];
      if (s.is_terminal()) break;
      succ.insert(s.id);
      if (!g.nullable.contains(s.id)) break;
    }
  }
  return graph;
}

}  // namespace

BoundaryGraph filter_graph_to_reachable(const BoundaryGraph& graph, const std::set<std::uint32_t>& reachable) {
  BoundaryGraph out;
  for (const auto& [k, succ] : graph) {
    if (!reachable.contains(k)) continue;
    auto& kept = out[k];
    for (std::uint32_t s : succ)
      if (reachable.contains(s)) kept.insert(s);
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> find_cycle(const BoundaryGraph& graph, std::size_t min_len) {
  std::map<std::uint32_t, int> state;  // 1 on path, 2 finished
  std::vector<std::uint32_t> path;
  struct Frame {
    std::uint32_t v;
    std::set<std::uint32_t>::const_iterator next, end;
  };
  static const std::set<std::uint32_t> kNone;
  const auto successors = [&](std::uint32_t v) -> const std::set<std::uint32_t>& {
    auto it = graph.find(v);
    return it == graph.end() ? kNone : it->second;
  };
  for (const auto& [root, unused] : graph) {
    if (state.contains(root)) continue;
    std::vector<Frame> stack;
    const auto enter = [&](std::uint32_t v) {
      state[v] = 1;
      path.push_back(v);
      const auto& s = successors(v);
      stack.push_back(Frame{v, s.begin(), s.end()});
    };
    enter(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.end) {
        path.pop_back();
        state[f.v] = 2;
        stack.pop_back();
        continue;
      }
      const std::uint32_t w = *f.next++;
      auto it = state.find(w);
      if (it == state.end()) {
        enter(w);
      } else if (it->second == 1) {
        const auto from = std::find(path.begin(), path.end(), w);
        std::vector<std::uint32_t> cycle(from, path.end());
        if (cycle.size() >= min_len) return cycle;
      }
    }
  }
  return std::nullopt;
}

base::Result<void> AnalyzedGrammar::check_no_nullable_nonterminals() const {
  const auto reachable = reachable_nonterminals();
  const std::uint32_t root = num_nonterminals == 0 ? 0 : num_nonterminals - 1;
  std::vector<std::uint32_t> bad;
  for (std::uint32_t x : nullable)
    if (reachable.contains(x) && x != root) bad.push_back(x);
  if (bad.empty()) return {};
  return base::err(fmt::format(
      "nullable nonterminals reachable at the table-build boundary: {}. Rules with epsilon-productions or "
      "all-nullable RHS create reduce chains that the characterisation stage cannot handle when combined with "
      "recursion.",
      bracketed(bad)));
}

base::Result<void> AnalyzedGrammar::check_no_reachable_zero_length_productions() const {
  const auto reachable = reachable_nonterminals();
  std::string list;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].rhs.empty() && reachable.contains(rules[i].lhs)) {
      list += (list.empty() ? "" : ", ") + fmt::format("rule#{}: lhs=N{}", i, rules[i].lhs);
    }
  }
  if (list.empty()) return {};
  return base::err("zero-length productions reachable at the table-build boundary: " + list);
}

base::Result<void> AnalyzedGrammar::check_recursion_boundedness() const {
  const auto reachable = reachable_nonterminals();
  std::vector<std::string> messages;
  if (auto c = find_cycle(filter_graph_to_reachable(boundary_graph(*this, true), reachable), 1)) {
    messages.push_back(fmt::format(
        "right-recursive cycle detected: {}. Right recursion causes unbounded reduce chains in terminal "
        "characterisation. Convert to left recursion or inline the cycle.",
        bracketed(*c)));
  }
  if (auto c = find_cycle(filter_graph_to_reachable(boundary_graph(*this, false), reachable), 2)) {
    messages.push_back(fmt::format(
        "indirect left-recursive cycle detected: {}. Indirect left recursion may create unbounded GSS growth. "
        "Inline or rewrite the cycle.",
        bracketed(*c)));
  }
  return joined(messages);
}

base::Result<void> AnalyzedGrammar::check_table_build_normal_form() const {
  std::vector<std::string> messages;
  for (auto r : {check_no_nullable_nonterminals(), check_no_reachable_zero_length_productions(),
                 check_recursion_boundedness()}) {
    if (!r.ok()) messages.push_back(r.error());
  }
  return joined(messages);
}

base::Result<void> AnalyzedGrammar::check_dynamic_table_build_normal_form() const {
  std::vector<std::string> messages;
  for (auto r : {check_no_nullable_nonterminals(), check_no_reachable_zero_length_productions()}) {
    if (!r.ok()) messages.push_back(r.error());
  }
  return joined(messages);
}

}  // namespace kestrix::glr::analysis
