// The lexer NFA: the intermediate automaton between terminal expressions and
// the lexer DFA. Transitions are labelled by byte sets (labels may overlap,
// repeat or be empty); accepting states carry group ids. Builders push
// states and edges into the fields directly, then condense epsilon cycles
// and determinise.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

struct NFAState {
  std::vector<std::pair<U8Set, std::uint32_t>> transitions;
  std::vector<std::uint32_t> epsilon_targets;
  std::set<std::uint32_t> finalizers;
};

std::vector<NFAState> build_states(std::size_t n);

// One word of a state subset: (word index, bits); state s is a member when
// bit s % 64 of word s / 64 is set.
using StateWord = std::pair<std::uint32_t, std::uint64_t>;

// Class byte lists of a DFA whose transition bytes are byte-class ids.
using ClassBytes = std::vector<std::vector<std::uint8_t>>;

struct NFA {
  std::vector<NFAState> states;
  std::uint32_t start = 0;

  // Merges every strongly connected component of the epsilon graph into one
  // state, in place; unchanged when no two states merge.
  void condense_epsilon_sccs();
  // A minimal DFA over bytes with exact finalizer and possible-future sets.
  DFA to_minimized_dfa() const;
  // The determinised DFA and, when its transition bytes are class ids, the
  // class byte lists.
  std::pair<DFA, std::optional<ClassBytes>> determinize_impl() const;
};

// One more than the largest finalizer id; 0 when no state accepts. Refuses
// (resource limit) group counts no bit set could reasonably hold.
std::size_t nfa_group_count(std::span<const NFAState> states);

// Per state, the groups finalized by some state reachable from it.
std::vector<BitSet> compute_reachable_groups(std::span<const NFAState> states, std::size_t groups);

struct SingleGroupMasks {
  BitSet finalizer;  // states with a non-empty finalizer set
  BitSet future;     // states whose reach holds group 0
};
SingleGroupMasks single_group_masks(std::span<const NFAState> states, const std::vector<BitSet>& reach);

// (finalizers, possible futures) of a subset of NFA states. With one group
// both masks must be given.
std::pair<BitSet, BitSet> compute_subset_metadata(std::span<const NFAState> states, std::span<const StateWord> subset,
                                                  std::size_t groups, const std::vector<BitSet>& reach,
                                                  const BitSet* finalizer_mask, const BitSet* future_mask);

// No epsilon edge anywhere and no two labels of one state sharing a byte.
bool is_epsilon_free_deterministic(const NFA& nfa);
DFA determinize_epsilon_free_deterministic(const NFA& nfa, std::size_t groups, const std::vector<BitSet>& reach);

// Every row of a class DFA expanded from class ids to their bytes, sorted.
std::vector<Transitions::Entries> expand_byte_class_transitions(const std::vector<DFAState>& states,
                                                                const ClassBytes& class_bytes);

}  // namespace kestrix::lexer
