// Product emptiness of two lexer NFAs.
//
// Breadth-first search over pairs (state of a, state of b) from the pair of
// start states: an epsilon edge of either side moves that side alone; two
// byte edges whose labels share a byte move both. The intersection is
// non-empty exactly when a pair of accepting states is reachable.
//
// Cost: at most |a| * |b| pairs, each comparing the label lists of its two
// states; the budget caps both, so the answer may be "budget exceeded" but
// never arrives late. Visited pairs live in a hash set keyed by the packed
// pair; the search order is fixed (queue, edges in list order), so the
// outcome and the work charged are the same on every run.
#include "kestrix/lexer/automata/lexer/intersection.h"

#include <deque>

#include <absl/container/flat_hash_set.h>

#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::lexer {

IntersectionCheck nfa_intersection_outcome(const NFA& a, const NFA& b, std::uint64_t budget) {
  if (a.states.empty() || b.states.empty() || a.start >= a.states.size() || b.start >= b.states.size())
    return {IntersectionOutcome::Empty, 0};
  auto key = [](std::uint32_t p, std::uint32_t q) { return (std::uint64_t{p} << 32) | q; };
  absl::flat_hash_set<std::uint64_t> seen;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  std::uint64_t spent = 0;
  std::uint64_t compared = 0;
  auto push = [&](std::uint32_t p, std::uint32_t q) {
    if (p >= a.states.size() || q >= b.states.size()) return;
    if (seen.insert(key(p, q)).second) queue.emplace_back(p, q);
  };
  push(a.start, b.start);
  while (!queue.empty()) {
    const auto [p, q] = queue.front();
    queue.pop_front();
    if (++spent > budget) return {IntersectionOutcome::BudgetExceeded, budget};
    const NFAState& sa = a.states[p];
    const NFAState& sb = b.states[q];
    if (!sa.finalizers.empty() && !sb.finalizers.empty()) return {IntersectionOutcome::NonEmpty, spent};
    for (std::uint32_t t : sa.epsilon_targets) push(t, q);
    for (std::uint32_t t : sb.epsilon_targets) push(p, t);
    for (const auto& [la, ta] : sa.transitions) {
      for (const auto& [lb, tb] : sb.transitions) {
        if ((++compared & 63) == 0 && ++spent > budget) return {IntersectionOutcome::BudgetExceeded, budget};
        if (la.intersects(lb)) push(ta, tb);
      }
    }
  }
  return {IntersectionOutcome::Empty, spent};
}

IntersectionCheck dfa_intersection_outcome(const DFA& a, const DFA& b, std::uint64_t budget) {
  if (a.num_states() == 0 || b.num_states() == 0) return {IntersectionOutcome::Empty, 0};
  auto key = [](std::uint32_t p, std::uint32_t q) { return (std::uint64_t{p} << 32) | q; };
  absl::flat_hash_set<std::uint64_t> seen;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  std::uint64_t spent = 0;
  std::uint64_t compared = 0;
  auto push = [&](std::uint32_t p, std::uint32_t q) {
    if (p >= a.num_states() || q >= b.num_states()) return;
    if (seen.insert(key(p, q)).second) queue.emplace_back(p, q);
  };
  push(0, 0);
  while (!queue.empty()) {
    const auto [p, q] = queue.front();
    queue.pop_front();
    if (++spent > budget) return {IntersectionOutcome::BudgetExceeded, budget};
    const DFAState& sa = a.states()[p];
    const DFAState& sb = b.states()[q];
    if (!sa.finalizers.is_empty() && !sb.finalizers.is_empty()) return {IntersectionOutcome::NonEmpty, spent};
    for (std::uint32_t t : sa.epsilon_targets) push(t, q);
    for (std::uint32_t t : sb.epsilon_targets) push(p, t);
    for (const auto& [byte, ta] : sa.transitions.entries) {
      if ((++compared & 63) == 0 && ++spent > budget) return {IntersectionOutcome::BudgetExceeded, budget};
      if (const std::uint32_t* tb = sb.transitions.get(byte)) push(ta, *tb);
    }
  }
  return {IntersectionOutcome::Empty, spent};
}

NFA expr_to_nfa(const Expr& expr) {
  NFA nfa;
  nfa.states = build_states(1);
  append_prefix_shared_expressions(nfa, {{0, expr}});
  nfa.condense_epsilon_sccs();
  return nfa;
}

}  // namespace kestrix::lexer
