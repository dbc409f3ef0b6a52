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
};

}  // namespace kestrix::lexer
