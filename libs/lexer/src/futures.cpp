// Possible-future sets and the shortest match length of a lexer DFA.
//
// future(s) is the least solution of future(s) = U_{v in succ(s)} fin(v) U
// future(v): the groups some non-empty byte string from s can finalize. Three
// strategies, all giving that solution:
//   A. one group, no epsilon edges: backward liveness search; linear.
//   B. several groups, no epsilon edges: strongly connected components,
//      then one pass over the component DAG in reverse topological order;
//      linear plus the set unions, never a fixpoint iteration.
//   C. epsilon edges: successor sets through closures, then sweeps to a
//      fixpoint; only used by the rare DFAs that keep epsilon edges.
// The shortest match is a 0-1 breadth-first search (epsilon edges cost 0).
#include <algorithm>
#include <deque>
#include <limits>

#include "checked.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/ds/scc.h"

namespace kestrix::lexer {

void DFA::recompute_possible_futures() {
  if (states_.empty()) return;
  reset_hash();
  const std::size_t n = states_.size();
  const std::size_t groups = num_groups();
  const bool epsilon = derived_stats().epsilon_transition_count != 0;

  if (!epsilon && groups == 1) {
    const std::vector<bool> live = states_reaching_a_finalizer();
    for (DFAState& st : states_) {
      BitSet f(1);
      for (const auto& [b, t] : st.transitions) {
        if (live[t]) {
          f.set(0);
          break;
        }
      }
      st.possible_future_group_ids = std::move(f);
    }
    return;
  }

  if (!epsilon) {
    std::vector<std::vector<std::uint32_t>> adj(n);
    for (std::size_t s = 0; s < n; ++s) {
      for (const auto& [b, t] : states_[s].transitions) adj[s].push_back(t);
      std::sort(adj[s].begin(), adj[s].end());
      adj[s].erase(std::unique(adj[s].begin(), adj[s].end()), adj[s].end());
    }
    std::uint32_t m = 0;
    const std::vector<std::uint32_t> comp =
        ds::tarjan_scc(n, [&](std::uint32_t v) -> const std::vector<std::uint32_t>& { return adj[v]; }, &m);
    std::vector<std::uint32_t> members(m, 0);
    std::vector<bool> self_loop(m, false);
    std::vector<BitSet> fin(m, BitSet(groups));
    for (std::size_t s = 0; s < n; ++s) {
      const std::uint32_t c = comp[s];
      ++members[c];
      fin[c].union_with(states_[s].finalizers);
      for (std::uint32_t t : adj[s]) {
        if (t == s) self_loop[c] = true;
      }
    }
    std::vector<BitSet> fut(m, BitSet(groups));
    for (std::uint32_t c = 0; c < m; ++c) {
      if (members[c] >= 2 || self_loop[c]) fut[c] = fin[c];
    }
    ds::fold_condensation_from_sinks(n, comp, m, [&](std::uint32_t s) -> const auto& { return adj[s]; },
                                         [&](std::uint32_t p, std::uint32_t c) {
                                           fut[p].union_with(fut[c]);
                                           fut[p].union_with(fin[c]);
                                         });
    for (std::size_t s = 0; s < n; ++s) states_[s].possible_future_group_ids = fut[comp[s]];
    return;
  }

  std::vector<std::vector<std::uint32_t>> succ(n);
  std::vector<BitSet> future(n, BitSet(groups));
  for (std::uint32_t s = 0; s < n; ++s) {
    const StateList closure = epsilon_closure(std::span<const std::uint32_t>(&s, 1));
    for (std::uint32_t u : closure) {
      for (const auto& [b, t] : states_[u].transitions) {
        for (std::uint32_t v : epsilon_closure(std::span<const std::uint32_t>(&t, 1))) {
          if (std::find(succ[s].begin(), succ[s].end(), v) == succ[s].end()) {
            succ[s].push_back(v);
            future[s].union_with(states_[v].finalizers);
          }
        }
      }
    }
    std::sort(succ[s].begin(), succ[s].end());
  }
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::size_t s = 0; s < n; ++s) {
      for (std::uint32_t v : succ[s]) {
        if (v != s && future[s].union_with_changed(future[v])) changed = true;
      }
    }
  }
  for (std::size_t s = 0; s < n; ++s) states_[s].possible_future_group_ids = std::move(future[s]);
}

std::vector<bool> DFA::states_reaching_a_finalizer() const {
  const std::size_t n = states_.size();
  std::vector<std::vector<std::uint32_t>> preds(n);
  std::vector<bool> live(n, false);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [b, t] : states_[s].transitions) detail::checked(preds, t).push_back(s);
    for (std::uint32_t t : states_[s].epsilon_targets) detail::checked(preds, t).push_back(s);
    if (!states_[s].finalizers.is_zero()) {
      live[s] = true;
      stack.push_back(s);
    }
  }
  while (!stack.empty()) {
    const std::uint32_t t = stack.back();
    stack.pop_back();
    for (std::uint32_t p : preds[t]) {
      if (!live[p]) {
        live[p] = true;
        stack.push_back(p);
      }
    }
  }
  return live;
}

std::optional<std::size_t> DFA::compute_min_match_byte_len() const {
  if (states_.empty()) return std::nullopt;
  constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> dist(states_.size(), kUnreached);
  std::deque<std::uint32_t> queue;
  dist[0] = 0;
  queue.push_back(0);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    if (!states_[s].finalizers.is_zero()) return dist[s];
    for (std::uint32_t t : states_[s].epsilon_targets) {
      if (detail::checked(dist, t) > dist[s]) {
        dist[t] = dist[s];
        queue.push_front(t);
      }
    }
    const std::size_t d = dist[s] + 1;
    for (const auto& [b, t] : states_[s].transitions) {
      if (detail::checked(dist, t) > d) {
        dist[t] = d;
        queue.push_back(t);
      }
    }
  }
  return std::nullopt;
}

}  // namespace kestrix::lexer
