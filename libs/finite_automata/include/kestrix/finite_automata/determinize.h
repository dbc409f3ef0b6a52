// Subset construction of an acyclic NFA into an equivalent DFA.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/limits.h"
#include "kestrix/finite_automata/nfa.h"

namespace kestrix::finite_automata {

// The epsilon-closure work area of one determinisation. Marks are never
// cleared between closures: a new generation invalidates all of them at once.
struct ClosureScratch {
  // Per NFA state, the generation in which it last joined a closure.
  std::vector<std::uint32_t> marks;
  // States whose epsilon edges are still to be followed.
  std::vector<std::uint32_t> stack;
  // The closure being built.
  std::vector<std::uint32_t> members;
  std::uint32_t generation = 0;
  // Closure visits so far (seeds and epsilon edges read), charged against
  // the determinisation's work budget by the caller.
  std::uint64_t work = 0;

  // The epsilon closure of `seeds` over `states`, ascending and without
  // repeats; valid until the next call. Seeds and targets that are not
  // states are skipped. `marks` must hold one entry per state.
  std::span<const std::uint32_t> epsilon_closure(std::span<const NFAState> states,
                                                 std::span<const std::uint32_t> seeds);
};

struct DeterminizeBudget {
  std::uint64_t memory_bytes = limits::kDeterminizeMemoryBudget;
  std::uint64_t work = limits::kDeterminizeWorkBudget;
};

// The DFA of an acyclic NFA, start state 0, states numbered in breadth-first
// order of discovery with the successors of one subset taken in ascending
// label order; a state accepts when its subset holds an accepting NFA state.
// A cyclic input (anywhere, reachable or not) stops with "determinize: input
// NFA is cyclic". An NFA without states or start states gives the one-state
// DFA that accepts nothing. Running out of `budget` raises the compile
// resource limit.
DFA determinize(const NFA& nfa, const DeterminizeBudget& budget = {});

}  // namespace kestrix::finite_automata
