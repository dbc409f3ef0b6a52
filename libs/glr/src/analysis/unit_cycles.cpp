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

#include "kestrix/ds/scc.h"
#include "kestrix/glr/analysis/normalize.h"

namespace kestrix::glr::analysis {
namespace {

bool is_unit(const Rule& r) { return r.rhs.size() == 1 && r.rhs.front().is_nonterminal(); }

// For each nonterminal below n, the id of its component's kept member.
std::vector<std::uint32_t> unit_components(const std::vector<Rule>& rules, std::uint32_t n, std::uint32_t start) {
  std::vector<std::vector<std::uint32_t>> edges(n);
  for (const Rule& r : rules)
    if (is_unit(r)) edges[r.lhs].push_back(r.rhs.front().id);
  std::uint32_t count = 0;
  const std::vector<std::uint32_t> comp =
      ds::tarjan_scc(n, [&](std::uint32_t v) -> const std::vector<std::uint32_t>& { return edges[v]; }, &count);
  // Each component keeps the start when it holds it, else its smallest id
  // (the first member met in increasing id order).
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> kept(count, kNone);
  for (std::uint32_t v = 0; v < n; ++v)
    if (kept[comp[v]] == kNone) kept[comp[v]] = v;
  if (start < n) kept[comp[start]] = start;
  std::vector<std::uint32_t> keep(n);
  for (std::uint32_t v = 0; v < n; ++v) keep[v] = kept[comp[v]];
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
