// Unit-cycle removal: nonterminals that derive one another through unit
// productions (A : B, B : A) derive the same strings, so each such group
// becomes one nonterminal.
//
// Why: a unit cycle lets an LR parser reduce around it forever without
// reading input, and a reduction chain that never has to stop gives the
// step no fixed point. Null-production inlining makes such cycles out of
// ordinary grammars: `s : s s | ( s ) | ε` turns `s s` into a node with the
// unit alternative `s'` beside `s' s'`, and a nested star `((x*)*)*` gives one
// cycle per level. With every cycle gone, and no empty production left, each
// reduction either shortens the stack or climbs the acyclic unit order, so
// the reductions on one terminal always end.
//
// The groups are the strongly connected components of the graph of unit
// productions (iterative Tarjan). Each group keeps one member, the start when
// it is in the group, else the smallest id: every occurrence of another
// member on a right side is renamed to it, the other members' productions
// move over to it, and productions that now read `R : R` are dropped. The
// renamed members are left without rules; nothing refers to them any more.
// Rule order is kept otherwise.
#include <algorithm>

#include "kestrix/glr/analysis/normalize.h"

namespace kestrix::glr::analysis {
namespace {

bool is_unit(const Rule& r) { return r.rhs.size() == 1 && r.rhs.front().is_nonterminal(); }

// For each nonterminal below n, the id of its component's kept member.
std::vector<std::uint32_t> unit_components(const std::vector<Rule>& rules, std::uint32_t n, std::uint32_t start) {
  std::vector<std::vector<std::uint32_t>> edges(n);
  for (const Rule& r : rules)
    if (is_unit(r)) edges[r.lhs].push_back(r.rhs.front().id);

  constexpr std::uint32_t kUnvisited = 0xFFFFFFFFu;
  std::vector<std::uint32_t> index(n, kUnvisited);
  std::vector<std::uint32_t> low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::uint32_t> stack;
  std::vector<std::uint32_t> keep(n);
  for (std::uint32_t i = 0; i < n; ++i) keep[i] = i;
  std::uint32_t next_index = 0;
  // Explicit depth-first frames: (node, next edge to look at).
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited || edges[root].empty()) continue;
    frames.emplace_back(root, 0);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!frames.empty()) {
      auto& [v, e] = frames.back();
      if (e < edges[v].size()) {
        const std::uint32_t w = edges[v][e++];
        if (index[w] == kUnvisited) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      const std::uint32_t done = v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
      if (low[done] != index[done]) continue;
      std::vector<std::uint32_t> members;
      std::uint32_t m;
      do {
        m = stack.back();
        stack.pop_back();
        on_stack[m] = false;
        members.push_back(m);
      } while (m != done);
      if (members.size() == 1) continue;
      const bool has_start = std::find(members.begin(), members.end(), start) != members.end();
      const std::uint32_t kept = has_start ? start : *std::min_element(members.begin(), members.end());
      for (std::uint32_t x : members) keep[x] = kept;
    }
  }
  return keep;
}

}  // namespace

void remove_unit_cycles(std::vector<Rule>& rules, std::uint32_t start) {
  const std::uint32_t n = std::max(nonterminal_id_bound(rules), start + 1);
  bool any_unit = false;
  for (const Rule& r : rules) any_unit |= is_unit(r);
  if (!any_unit) return;
  const std::vector<std::uint32_t> keep = unit_components(rules, n, start);
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (Rule& r : rules) {
    r.lhs = keep[r.lhs];
    for (Symbol& s : r.rhs)
      if (s.is_nonterminal()) s = Symbol::nonterminal(keep[s.id]);
    if (is_unit(r) && r.rhs.front().id == r.lhs) continue;
    out.push_back(std::move(r));
  }
  rules = std::move(out);
}

}  // namespace kestrix::glr::analysis
