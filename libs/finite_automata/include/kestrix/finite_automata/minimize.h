// Reductions of the unweighted DFA: acyclic minimisation in one pass,
// reverse-topological renumbering, and cyclic minimisation by partition
// refinement. All are pure: they read the input and build a new DFA.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kestrix/finite_automata/dfa.h"

namespace kestrix::finite_automata {

// The key under which the acyclic minimisation merges states: the accepting
// flag and the (label, class) pairs of the transitions to live classes, in
// ascending label order.
struct StateSignature {
  bool is_accepting = false;
  std::vector<std::pair<std::int32_t, std::uint32_t>> transitions;

  friend bool operator==(const StateSignature&, const StateSignature&) = default;
  template <class H>
  friend H AbslHashValue(H h, const StateSignature& s) {
    return H::combine(std::move(h), s.is_accepting, s.transitions);
  }
};

// The key of one refinement round of the cyclic minimisation: the previous
// class and the (label, previous class of the target) pairs in ascending
// label order, leaving out transitions into the missing-transition sink.
struct SparseRefinementSignature {
  std::uint32_t class_id = 0;
  std::vector<std::pair<std::int32_t, std::uint32_t>> transitions;

  friend bool operator==(const SparseRefinementSignature&, const SparseRefinementSignature&) = default;
  template <class H>
  friend H AbslHashValue(H h, const SparseRefinementSignature& s) {
    return H::combine(std::move(h), s.class_id, s.transitions);
  }
};

struct AcyclicDfaReindex {
  // New id i stands for old state order[i]; only states the start reaches.
  std::vector<std::uint64_t> order;
  // The new id of each old state; kUnreached for states the start does not reach.
  std::vector<std::uint32_t> old_to_new;
  std::uint32_t start_state = 0;

  static constexpr std::uint32_t kUnreached = 0xFFFFFFFFu;

  friend bool operator==(const AcyclicDfaReindex&, const AcyclicDfaReindex&) = default;
};

// The states the start reaches in depth-first post-order, successors taken
// in ascending label order. In an acyclic DFA every state follows all of its
// successors and the start comes last. A start that is not a state stops.
std::vector<std::uint32_t> reverse_topological_order(const DFA& dfa);

// The minimal DFA of an acyclic DFA (not checked: callers test
// compute_is_acyclic), without dead or unreachable states. Live classes are
// numbered by the post-order position of their first state, so the start is
// the last state. A DFA without states comes back as a copy; a start that
// reaches no accepting state gives the one-state DFA accepting nothing. With
// KESTRIX_PROFILE_COMPILE present and at least 1024 input states, one
// profile line goes to standard error.
DFA minimize_acyclic(const DFA& dfa);

// Renumbers an acyclic DFA into reverse topological order: every transition
// leads to a lower id and the start has the highest.
AcyclicDfaReindex reindex_minimized_acyclic_order(const DFA& dfa);
DFA reindex_minimized_acyclic_dfa(const DFA& dfa);

// The minimal DFA of any DFA, start state 0, keeping the partial transition
// structure: a missing transition stays missing and a reachable dead state
// stays as a state of its own. A DFA without states comes back as a copy; a
// start that is not a state gives the one-state DFA accepting nothing.
DFA minimize_cyclic(const DFA& dfa);

}  // namespace kestrix::finite_automata
