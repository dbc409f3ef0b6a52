// Terminal residual coordinates: one terminal's own progress inside a
// tokenizer state.
//
// A tokenizer state mixes the progress of many terminals. A coordinate pins
// one of them: the pair (tokenizer state, state of the terminal's own
// residual DFA). From tokenizer state s, the strings that still complete
// terminal t are exactly those that lead t's DFA from the coordinate's DFA
// state to a state whose finalizers hold t's group. Walks step the pair byte
// by byte and ask t's DFA whether the pair accepts or can go on, which the
// mixed tokenizer state cannot tell for t alone.
//
// A terminal defined as one language minus another (an exclusion) may carry
// an exclusion certificate: per state of its residual DFA, the state of the
// kept (left) language's DFA and of the excluded language's DFA, with the
// longest string the excluded language can still consume. A walk can then
// follow the left language alone and still know when the excluded one has
// died.
//
// The coordinates are built by the tokenizer assembly (or by tests) and
// attached to a tokenizer once; they are immutable and shared by copies. A
// live pair without a coordinate is allowed: the assembly decides which
// pairs get one, and a query then answers none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

// (tokenizer state, terminal, state of the terminal's DFA).
struct TerminalResidualDirectCoordinate {
  std::uint32_t state = 0;
  std::uint32_t terminal = 0;
  std::uint32_t dfa_state = 0;
  friend bool operator==(const TerminalResidualDirectCoordinate&, const TerminalResidualDirectCoordinate&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TerminalResidualDirectCoordinate& c) {
    return H::combine(std::move(h), c.state, c.terminal, c.dfa_state);
  }
};

// One state of an exclusion terminal's residual DFA, seen from both sides.
struct TerminalExclusionResidualState {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::uint32_t left_state = 0;
  // kNone once the excluded language can no longer match.
  std::uint32_t right_state = kNone;
  // The longest string the excluded language can still consume from
  // `right_state` (finite for every entry of a certificate); kNone when
  // `right_state` is kNone.
  std::uint32_t right_max_remaining = kNone;
  friend bool operator==(const TerminalExclusionResidualState&, const TerminalExclusionResidualState&) = default;
};

class TerminalExclusionCertificate {
 public:
  // `left_dfa` is a single-group DFA whose group 0 is the kept language;
  // `states` is indexed by the exclusion terminal's own residual DFA state.
  // None for an empty list: a certificate covers at least the start.
  static std::optional<TerminalExclusionCertificate> make(std::shared_ptr<const DFA> left_dfa,
                                                          std::vector<TerminalExclusionResidualState> states);
  const DFA& left_dfa() const { return *left_dfa_; }
  std::span<const TerminalExclusionResidualState> states() const { return *states_; }

 private:
  std::shared_ptr<const DFA> left_dfa_;
  std::shared_ptr<const std::vector<TerminalExclusionResidualState>> states_;
};

// Where an exclusion terminal stands at a tokenizer state: the certificate
// entry of its coordinate.
struct TerminalExclusionContinuation {
  std::uint32_t left_state = 0;
  std::optional<std::uint32_t> right_state;
  std::optional<std::uint32_t> right_max_remaining;  // none exactly when right_state is none
  std::uint32_t residual_index = 0;                  // the coordinate's DFA state
  friend bool operator==(const TerminalExclusionContinuation&, const TerminalExclusionContinuation&) = default;
};

// The tokenizer's physical states labelled by one terminal's residual: 0
// where the terminal is dead, d + 1 for a state whose coordinate is DFA
// state d, and fresh labels above the DFA's state count for live states
// without a coordinate (each a class of its own). `class_count` counts the
// distinct non-zero labels; `merges_states` tells whether two states share
// a label, the only case in which the labelling is coarser than the states.
struct TerminalResidualObservationPartition {
  std::vector<std::uint32_t> labels;
  std::uint64_t class_count = 0;
  bool merges_states = false;
  friend bool operator==(const TerminalResidualObservationPartition&,
                         const TerminalResidualObservationPartition&) = default;
};

class TerminalResidualCoordinates {
 public:
  // One row per tokenizer state: (terminal, DFA state) pairs sorted by
  // terminal, at most one per terminal (the caller's duty; rows are stored
  // as given). The number of rows need not be the state count: a state
  // without a row has no coordinates.
  using Row = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  // `groups[t]` is the finalizer group standing for terminal t in
  // `dfas[t]`; several terminals may share one DFA.
  static TerminalResidualCoordinates from_rows_and_dfa_groups(std::span<const Row> rows,
                                                              std::vector<std::shared_ptr<const DFA>> dfas,
                                                              std::vector<std::uint32_t> groups);
  // Every terminal with a DFA of its own, in group 0.
  static TerminalResidualCoordinates from_rows_and_dfas(std::span<const Row> rows,
                                                        std::vector<std::shared_ptr<const DFA>> dfas);

  // The same coordinates with one optional exclusion certificate per DFA
  // (null: none); none when the list's length is not the number of DFAs.
  std::optional<TerminalResidualCoordinates> with_exclusion_certificates(
      std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) &&;
  // The terminal's certificate, or null.
  const TerminalExclusionCertificate* exclusion_certificate(std::uint32_t terminal) const {
    return terminal < certificates_->size() ? (*certificates_)[terminal].get() : nullptr;
  }
  // The number of rows (states with a row).
  std::size_t row_count() const { return offsets_->empty() ? 0 : offsets_->size() - 1; }

  // The DFA state of (state, terminal), by bisection in the state's row.
  std::optional<std::uint32_t> lookup(std::uint32_t state, std::uint32_t terminal) const;
  // Whether `terminal` has a DFA and a group.
  bool covers(std::uint32_t terminal) const { return terminal < dfas_->size() && terminal < groups_->size(); }
  const DFA& dfa(std::uint32_t terminal) const { return *(*dfas_)[terminal]; }
  std::uint32_t group(std::uint32_t terminal) const { return (*groups_)[terminal]; }
  // DFA state d of the terminal's DFA still completes the terminal now or
  // later. A group past a set's length is absent; a state past the DFA is
  // not live.
  bool live(std::uint32_t terminal, std::uint32_t d) const;
  // Whether DFA state d completes the terminal (accepting) or can still
  // reach a state that does (has future); none for a terminal not covered
  // or a state past its DFA.
  std::optional<bool> accepting(std::uint32_t terminal, std::uint32_t d) const;
  std::optional<bool> has_future(std::uint32_t terminal, std::uint32_t d) const;

  std::span<const std::uint32_t> offsets() const { return *offsets_; }
  std::span<const std::pair<std::uint32_t, std::uint32_t>> entries() const { return *entries_; }

 private:
  std::shared_ptr<const std::vector<std::uint32_t>> offsets_;
  std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::uint32_t>>> entries_;
  std::shared_ptr<const std::vector<std::shared_ptr<const DFA>>> dfas_;
  std::shared_ptr<const std::vector<std::uint32_t>> groups_;
  // Per DFA; always as long as `dfas_`.
  std::shared_ptr<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>> certificates_;
};

}  // namespace kestrix::lexer
