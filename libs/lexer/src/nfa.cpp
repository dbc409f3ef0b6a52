// Lexer NFA analysis: epsilon-cycle condensation, group counts, the groups
// reachable from every state, subset metadata, and the direct conversion of
// an NFA that is already deterministic.
//
// Condensation and reachability run Tarjan with explicit frames; one-group
// NFAs skip the component graph and use one backward breadth-first search.
// All of it is linear in states, edges and groups. Every state id is checked
// before use: an NFA that breaks its own invariants is an internal error, not
// an out-of-range read.
#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "checked.h"
#include "kestrix/lexer/automata/lexer/nfa.h"
#include "kestrix/lexer/limits.h"
#include "kestrix/ds/scc.h"

namespace kestrix::lexer {

namespace {
void check_nfa(std::span<const NFAState> states) {
  const std::size_t n = states.size();
  for (const NFAState& st : states) {
    for (const auto& [label, t] : st.transitions) {
      if (t >= n) base::fail_internal_invariant(fmt::format("NFA transition target {} is out of range", t));
    }
    for (std::uint32_t t : st.epsilon_targets) {
      if (t >= n) base::fail_internal_invariant(fmt::format("NFA epsilon target {} is out of range", t));
    }
  }
}
}  // namespace

std::vector<NFAState> build_states(std::size_t n) { return std::vector<NFAState>(n); }

void NFA::condense_epsilon_sccs() {
  const std::size_t n = states.size();
  if (n < 2) return;
  check_nfa(states);
  std::uint32_t count = 0;
  const std::vector<std::uint32_t> comp = ds::tarjan_scc(
      n, [&](std::uint32_t v) -> const std::vector<std::uint32_t>& { return states[v].epsilon_targets; }, &count);
  if (count == n) return;
  std::vector<NFAState> out = build_states(count);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t c = comp[s];
    NFAState& dst = out[c];
    dst.finalizers.insert(states[s].finalizers.begin(), states[s].finalizers.end());
    for (const auto& [label, t] : states[s].transitions) dst.transitions.emplace_back(label, comp[t]);
    for (std::uint32_t t : states[s].epsilon_targets) {
      if (comp[t] != c) dst.epsilon_targets.push_back(comp[t]);
    }
  }
  for (NFAState& st : out) {
    std::sort(st.epsilon_targets.begin(), st.epsilon_targets.end());
    st.epsilon_targets.erase(std::unique(st.epsilon_targets.begin(), st.epsilon_targets.end()),
                             st.epsilon_targets.end());
  }
  if (start >= n) base::fail_internal_invariant(fmt::format("NFA start state {} is out of range", start));
  start = comp[start];
  states = std::move(out);
}

std::size_t nfa_group_count(std::span<const NFAState> states) {
  std::uint64_t g = 0;
  for (const NFAState& st : states) {
    if (!st.finalizers.empty()) g = std::max<std::uint64_t>(g, std::uint64_t{*st.finalizers.rbegin()} + 1);
  }
  if (g > kMaxLexerGroups) {
    base::fail_compilation_resource_limit(
        fmt::format("lexer NFA group count {} exceeds the limit of {}", g, kMaxLexerGroups));
  }
  return static_cast<std::size_t>(g);
}

std::vector<BitSet> compute_reachable_groups(std::span<const NFAState> states, std::size_t groups) {
  const std::size_t n = states.size();
  if (n == 0) return {};
  check_nfa(states);
  if (groups == 0) return std::vector<BitSet>(n, BitSet(0));
  if (groups == 1) {
    std::vector<std::vector<std::uint32_t>> preds(n);
    for (std::uint32_t p = 0; p < n; ++p) {
      for (std::uint32_t t : states[p].epsilon_targets) preds[t].push_back(p);
      for (const auto& [label, t] : states[p].transitions) preds[t].push_back(p);
    }
    std::vector<char> mark(n, 0);
    std::deque<std::uint32_t> queue;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (!states[s].finalizers.empty()) {
        mark[s] = 1;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const std::uint32_t t = queue.front();
      queue.pop_front();
      for (std::uint32_t p : preds[t]) {
        if (!mark[p]) {
          mark[p] = 1;
          queue.push_back(p);
        }
      }
    }
    std::vector<BitSet> out(n, BitSet(1));
    for (std::size_t s = 0; s < n; ++s) {
      if (mark[s]) out[s].set(0);
    }
    return out;
  }
  std::vector<std::vector<std::uint32_t>> succ(n);
  for (std::size_t s = 0; s < n; ++s) {
    succ[s] = states[s].epsilon_targets;
    for (const auto& [label, t] : states[s].transitions) succ[s].push_back(t);
    std::sort(succ[s].begin(), succ[s].end());
    succ[s].erase(std::unique(succ[s].begin(), succ[s].end()), succ[s].end());
  }
  std::uint32_t m = 0;
  const std::vector<std::uint32_t> comp =
      ds::tarjan_scc(n, [&](std::uint32_t v) -> const std::vector<std::uint32_t>& { return succ[v]; }, &m);
  std::vector<BitSet> sets(m, BitSet(groups));
  for (std::size_t s = 0; s < n; ++s) {
    for (std::uint32_t g : states[s].finalizers) sets[comp[s]].set(g);
  }
  ds::fold_condensation_from_sinks(n, comp, m, [&](std::uint32_t s) -> const auto& { return succ[s]; },
                                       [&](std::uint32_t p, std::uint32_t c) { sets[p].union_with(sets[c]); });
  std::vector<BitSet> out;
  out.reserve(n);
  for (std::size_t s = 0; s < n; ++s) out.push_back(sets[comp[s]]);
  return out;
}

SingleGroupMasks single_group_masks(std::span<const NFAState> states, const std::vector<BitSet>& reach) {
  SingleGroupMasks masks{BitSet(states.size()), BitSet(states.size())};
  for (std::size_t s = 0; s < states.size(); ++s) {
    if (!states[s].finalizers.empty()) masks.finalizer.set(s);
    if (detail::checked(reach, s).get(0)) masks.future.set(s);
  }
  return masks;
}

std::pair<BitSet, BitSet> compute_subset_metadata(std::span<const NFAState> states, std::span<const StateWord> subset,
                                                  std::size_t groups, const std::vector<BitSet>& reach,
                                                  const BitSet* finalizer_mask, const BitSet* future_mask) {
  if (groups == 1) {
    if (finalizer_mask == nullptr) base::fail_internal_invariant("single-group finalizer mask missing");
    if (future_mask == nullptr) base::fail_internal_invariant("single-group future mask missing");
    bool fin = false, fut = false;
    const auto fw = finalizer_mask->words();
    const auto uw = future_mask->words();
    for (const auto& [index, bits] : subset) {
      if (index < fw.size() && (fw[index] & bits) != 0) fin = true;
      if (index < uw.size() && (uw[index] & bits) != 0) fut = true;
      if (fin && fut) break;
    }
    BitSet f(1), u(1);
    if (fin) f.set(0);
    if (fut) u.set(0);
    return {std::move(f), std::move(u)};
  }
  BitSet fin(groups), fut(groups);
  for (const auto& [index, bits] : subset) {
    std::uint64_t w = bits;
    while (w != 0) {
      const std::size_t s = std::size_t{index} * 64 + static_cast<std::size_t>(std::countr_zero(w));
      w &= w - 1;
      if (s >= states.size()) base::fail_internal_invariant(fmt::format("subset member {} is out of range", s));
      for (std::uint32_t g : states[s].finalizers) {
        if (g < groups) fin.set(g);
      }
      fut.union_with(reach[s]);
    }
  }
  return {std::move(fin), std::move(fut)};
}

bool is_epsilon_free_deterministic(const NFA& nfa) {
  for (const NFAState& st : nfa.states) {
    if (!st.epsilon_targets.empty()) return false;
  }
  for (const NFAState& st : nfa.states) {
    U8Set seen;
    for (const auto& [label, t] : st.transitions) {
      if (seen.intersects(label)) return false;
      seen |= label;
    }
  }
  return true;
}

DFA determinize_epsilon_free_deterministic(const NFA& nfa, std::size_t groups, const std::vector<BitSet>& reach) {
  const std::size_t n = nfa.states.size();
  if (nfa.start >= n) base::fail_internal_invariant(fmt::format("NFA start state {} is out of range", nfa.start));
  check_nfa(nfa.states);
  // DFA state k stands for order[k]: the start first, then the others by id.
  std::vector<std::uint32_t> order{nfa.start}, id_of(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s != nfa.start) order.push_back(s);
  }
  for (std::uint32_t k = 0; k < n; ++k) id_of[order[k]] = k;
  DFA dfa(n);
  dfa.ensure_group_capacity(groups);
  for (std::uint32_t k = 0; k < n; ++k) {
    const NFAState& st = nfa.states[order[k]];
    BitSet fin(groups);
    for (std::uint32_t g : st.finalizers) {
      if (g < groups) fin.set(g);
    }
    dfa.overwrite_state_metadata(k, std::move(fin), detail::checked(reach, order[k]));
    Transitions::Entries entries;
    for (const auto& [label, t] : st.transitions) {
      for (std::uint8_t b : label) entries.emplace_back(b, id_of[t]);
    }
    std::sort(entries.begin(), entries.end());
    dfa.set_transitions_from_sorted_entries(k, std::move(entries));
  }
  return dfa;
}

}  // namespace kestrix::lexer
