// NFA: a small nondeterministic automaton with u32 state ids and i32 labels.
//
// Labels mean whatever the caller gives them (grammar symbols, stack labels,
// commit templates). Builders add states and edges one at a time and edit
// the accepting flags and the start list directly, so the fields are public.
// Targets are not checked when edges are added: every algorithm that follows
// an edge skips a target that is not a state of the automaton.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kestrix::finite_automata {

// Transitions iterate in ascending label order (signed comparison); several
// algorithms and both saved forms depend on that order.
template <class Target>
using LabelMap = std::map<std::int32_t, Target>;

struct NFAState {
  // Targets of epsilon edges in insertion order; repeats are kept.
  std::vector<std::uint32_t> epsilons;
  // For each label its targets in insertion order; repeats are kept.
  LabelMap<std::vector<std::uint32_t>> transitions;
  bool is_accepting = false;

  friend bool operator==(const NFAState&, const NFAState&) = default;
};

struct NFA {
  std::vector<NFAState> states;
  // Start states in the order the builder gave them; may be empty.
  std::vector<std::uint32_t> start_states;

  // One state (id 0) without edges, not accepting, and start list [0].
  NFA();
  // No states and an empty start list, for builders that set everything.
  static NFA empty();

  // Appends a state without edges, not accepting; returns its id.
  std::uint32_t add_state();
  // Appends `target` to the source's list for `label`. A source outside the
  // automaton is a caller bug and stops; the target is not checked.
  void add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target);
  // Appends `target` to the source's epsilon list; the same rule for sources.
  void add_epsilon(std::uint32_t source, std::uint32_t target);
  // The state's flag; false for an id outside the automaton.
  bool is_accepting(std::uint32_t state) const;
  // True when the graph of all epsilon and labelled edges has no cycle,
  // looking at every state, reachable from a start or not.
  bool compute_is_acyclic() const;

  std::size_t num_states() const { return states.size(); }

  friend bool operator==(const NFA&, const NFA&) = default;
};

// The structure form: NFA { states: [NFAState { epsilons: [..], transitions:
// {l: [..]}, is_accepting: .. }], start_states: [..] }.
std::string debug_string(const NFA& nfa);
std::ostream& operator<<(std::ostream& out, const NFA& nfa);

}  // namespace kestrix::finite_automata
