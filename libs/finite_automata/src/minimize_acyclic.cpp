// Minimisation and renumbering of acyclic DFAs.
//
// What: in an acyclic DFA two states are equivalent exactly when they agree
// on acceptance and, label by label, lead to equivalent states. Visiting the
// states in reverse topological order (every successor before its source)
// lets one pass give each state a class from its signature (accepting flag,
// (label, class of target) pairs): no refinement rounds are needed. States
// that reach no accepting state get the dead signature (class 0) and vanish
// with the transitions into them; states the start does not reach are never
// visited and vanish too.
//
// When: acyclic automata only (parser templates, composition programs,
// acyclic expression automata). The input is not checked for cycles; on a
// cyclic input the pass still terminates but the result is not meaningful,
// so callers test compute_is_acyclic and use minimize_cyclic otherwise.
//
// Cost: one depth-first search and one hashed signature lookup per reachable
// state, every transition read a constant number of times.
//
// Tricky: the numbering. Live classes are numbered by the post-order position
// of their first state, so states nearest the accepting ends come first and
// the start (which in an acyclic DFA is equivalent to none of the states it
// reaches) is always last. Downstream code relies on this order. The search
// is iterative, since paths can be as long as the state count.
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <chrono>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/finite_automata/minimize.h"

namespace kestrix::finite_automata {

namespace {

// Profiling small automata would flood standard error in large compiles.
constexpr std::size_t kProfileMinStates = 1024;
constexpr std::uint32_t kNoRepresentative = 0xFFFFFFFFu;

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

std::vector<std::uint32_t> reverse_topological_order(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  std::vector<std::uint32_t> order;
  if (n == 0) return order;
  if (dfa.start_state >= n) {
    base::stop(fmt::format("reverse_topological_order: start state {} is out of range for a DFA of {} states",
                           dfa.start_state, n));
  }
  using Iter = LabelMap<std::uint32_t>::const_iterator;
  std::vector<bool> visited(n, false);
  std::vector<std::pair<std::uint32_t, Iter>> stack;
  order.reserve(n);
  visited[dfa.start_state] = true;
  stack.emplace_back(dfa.start_state, dfa.states[dfa.start_state].transitions.begin());
  while (!stack.empty()) {
    auto& [state, next] = stack.back();
    const auto end = dfa.states[state].transitions.end();
    while (next != end && (next->second >= n || visited[next->second])) ++next;
    if (next == end) {
      order.push_back(state);
      stack.pop_back();
      continue;
    }
    const std::uint32_t target = next->second;
    ++next;
    visited[target] = true;
    stack.emplace_back(target, dfa.states[target].transitions.begin());
  }
  return order;
}

DFA minimize_acyclic(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;
  const bool profile = base::env_present("KESTRIX_PROFILE_COMPILE") && n >= kProfileMinStates;
  const auto t_start = Clock::now();

  const std::vector<std::uint32_t> order = reverse_topological_order(dfa);
  const auto t_topo = Clock::now();

  // Class 0 is the dead class: not accepting, no live transitions.
  std::vector<std::uint32_t> class_of(n, 0);
  std::vector<std::uint32_t> representative{kNoRepresentative};
  absl::flat_hash_map<StateSignature, std::uint32_t> classes;
  classes.emplace(StateSignature{}, 0);
  for (std::uint32_t s : order) {
    const DFAState& state = dfa.states[s];
    StateSignature signature;
    signature.is_accepting = state.is_accepting;
    for (const auto& [label, target] : state.transitions) {
      if (target < n && class_of[target] != 0) signature.transitions.emplace_back(label, class_of[target]);
    }
    const auto next_class = static_cast<std::uint32_t>(representative.size());
    auto [slot, inserted] = classes.try_emplace(std::move(signature), next_class);
    if (inserted) representative.push_back(s);
    class_of[s] = slot->second;
  }
  const auto t_classify = Clock::now();

  const std::uint32_t start_class = class_of[dfa.start_state];
  DFA result;
  if (start_class != 0) {
    const std::size_t live = representative.size() - 1;
    result.states.assign(live, DFAState{});
    for (std::size_t k = 1; k <= live; ++k) {
      const std::uint32_t rep = representative[k];
      if (rep == kNoRepresentative) {
        base::fail_internal_invariant("every non-dead acyclic DFA class has a representative");
      }
      DFAState& out = result.states[k - 1];
      out.is_accepting = dfa.states[rep].is_accepting;
      for (const auto& [label, target] : dfa.states[rep].transitions) {
        if (target < n && class_of[target] != 0) {
          out.transitions.emplace_hint(out.transitions.end(), label, class_of[target] - 1);
        }
      }
    }
    result.start_state = start_class - 1;
  }
  const auto t_build = Clock::now();

  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "minimize_acyclic")
        .kv("states", n)
        .kv("transitions", dfa.num_transitions())
        .kv("classes", representative.size() - 1)
        .ms("topo_ms", ms_between(t_start, t_topo))
        .ms("classify_ms", ms_between(t_topo, t_classify))
        .ms("build_ms", ms_between(t_classify, t_build))
        .ms("total_ms", ms_between(t_start, Clock::now()))
        .to_stderr();
  }
  return result;
}

AcyclicDfaReindex reindex_minimized_acyclic_order(const DFA& dfa) {
  AcyclicDfaReindex reindex;
  if (dfa.states.empty()) return reindex;
  const std::vector<std::uint32_t> order = reverse_topological_order(dfa);
  reindex.order.assign(order.begin(), order.end());
  reindex.old_to_new.assign(dfa.states.size(), AcyclicDfaReindex::kUnreached);
  for (std::size_t i = 0; i < order.size(); ++i) reindex.old_to_new[order[i]] = static_cast<std::uint32_t>(i);
  reindex.start_state = reindex.old_to_new[dfa.start_state];
  return reindex;
}

DFA reindex_minimized_acyclic_dfa(const DFA& dfa) {
  if (dfa.states.empty()) return dfa;
  const AcyclicDfaReindex reindex = reindex_minimized_acyclic_order(dfa);
  const std::size_t n = dfa.states.size();
  DFA result = DFA::empty();
  result.states.resize(reindex.order.size());
  for (std::size_t i = 0; i < reindex.order.size(); ++i) {
    const DFAState& old = dfa.states[reindex.order[i]];
    DFAState& out = result.states[i];
    out.is_accepting = old.is_accepting;
    for (const auto& [label, target] : old.transitions) {
      if (target >= n || reindex.old_to_new[target] == AcyclicDfaReindex::kUnreached) continue;
      out.transitions.emplace_hint(out.transitions.end(), label, reindex.old_to_new[target]);
    }
  }
  result.start_state = reindex.start_state;
  return result;
}

}  // namespace kestrix::finite_automata
