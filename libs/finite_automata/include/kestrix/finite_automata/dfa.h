// DFA: a small deterministic automaton with u32 state ids and i32 labels,
// the result of determinisation and the input and output of minimisation.
//
// A missing transition rejects; there is no implicit sink state. Targets are
// not checked when transitions are added, and algorithms skip a target that
// is not a state. Saved DFAs are untrusted: the readers below check every
// target and the start state against the state count, so a DFA that comes
// out of a reader never leads out of range.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "kestrix/base/record.h"
#include "kestrix/base/result.h"
#include "kestrix/finite_automata/nfa.h"

namespace kestrix::finite_automata {

// Field order is the saved order.
struct DFAState {
  bool is_accepting = false;
  // At most one target per label, in ascending label order.
  LabelMap<std::uint32_t> transitions;

  friend bool operator==(const DFAState&, const DFAState&) = default;
};

struct DFA {
  std::vector<DFAState> states;
  std::uint32_t start_state = 0;

  // One state (id 0), not accepting, without transitions; start 0.
  DFA();
  // No states and start 0, for builders that set everything.
  static DFA empty();

  // Appends a non-accepting state without transitions; returns its id.
  std::uint32_t add_state();
  // Sets the source's target for `label`, replacing an earlier one. A source
  // outside the automaton is ignored (unlike the NFA, by design: callers
  // route "no such state" through here without checking first).
  void add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target);
  // True when the graph of all transitions has no cycle (every state counts).
  bool compute_is_acyclic() const;

  std::size_t num_states() const { return states.size(); }
  // The sum of all states' transition counts.
  std::size_t num_transitions() const;

  friend bool operator==(const DFA&, const DFA&) = default;
};

// Binary record form (fixed-width little-endian): u64 state count; per state
// a u8 accepting flag (0 or 1), a u64 transition count and per transition an
// i32 label and a u32 target in ascending label order; then the u32 start.
void write_dfa(base::RecordWriter& out, const DFA& dfa);
std::vector<std::uint8_t> dfa_to_bytes(const DFA& dfa);
// Reads one DFA record. Besides the serialiser's own errors it refuses
// labels that are not strictly ascending within a state, a target at or
// past the state count, and a start state at or past the state count (so a
// DFA without states is refused: nothing can start in it). Failures are
// recorded in the reader (sticky) and the returned DFA must then be ignored.
DFA read_dfa(base::RecordReader& in);
// The whole input must be one DFA record.
base::Result<DFA> dfa_from_bytes(std::span<const std::uint8_t> bytes);

// The structure form: DFA { states: [DFAState { is_accepting: .., transitions:
// {l: t, ..} }], start_state: .. }. Cross-checks print both DFAs this way.
std::string debug_string(const DFA& dfa);
std::ostream& operator<<(std::ostream& out, const DFA& dfa);

}  // namespace kestrix::finite_automata
