// The lexer side of a commit: run the committed bytes through the
// constraint's tokenizer from one or more lexer states and report which
// terminals complete (at which width, in which end state) and which lexer
// states are still alive after the last byte. A scan never asks the parser;
// the callers decide which matches to use.
//
// Two families:
// - reusable scans write into a caller-owned scratch whose capacities are
//   hard limits; when the input does not fit they answer false and the
//   caller takes a slower, allocating road;
// - the small scan returns an owned result and always succeeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime::commit {

using lexer::TokenizerExecResult;
using lexer::TokenizerMatch;

// Fixed-capacity scan scratch. `current_states` holds the lexer state set
// before the next byte and, after a successful scan, the end states;
// `next_states` is the set being built; `matches` the records found. None of
// the three ever grows past `capacity`.
struct ReusableTokenizerExecScratch {
  std::vector<std::uint32_t> current_states;
  std::vector<std::uint32_t> next_states;
  std::vector<TokenizerMatch> matches;
  std::size_t capacity = 0;

  static ReusableTokenizerExecScratch with_capacity(std::size_t n);
};

// The lexer state at which a token begins after a completed one.
std::uint32_t initial_tokenizer_state(const Constraint& c);

// Whether the constraint is a recursive composition whose lexer states are
// scoped to leaf constraints.
bool has_recursive_overlay(const Constraint& c);

// Scan from one lexer state. True when the scan fits the scratch; the
// scratch then holds the matches (one record per terminal, at its longest
// width, ordered by the position at which the terminal last grew) and, in
// `current_states`, the end states (sorted once a byte was read; empty when
// every configuration died).
bool execute_tokenizer_reusable(const Constraint& c, std::string_view bytes, std::uint32_t state,
                                ReusableTokenizerExecScratch& scratch);
// The same from a set of start states (no first-byte frontier for two or
// more states).
bool execute_tokenizer_reusable_from_states(const Constraint& c, std::string_view bytes,
                                            std::span<const std::uint32_t> states,
                                            ReusableTokenizerExecScratch& scratch);
// The same for a recursive overlay, answering in the outer numbering. False
// whenever a scoped state or terminal cannot be mapped.
bool execute_recursive_tokenizer_reusable(const Constraint& c, std::string_view bytes, std::uint32_t scoped_state,
                                          ReusableTokenizerExecScratch& scratch);

// The allocating scan that always answers: recursive overlays through their
// leaf, tokenizers with epsilon transitions through the general lexer run,
// everything else by a single-state walk over the fast transition table.
TokenizerExecResult execute_tokenizer_from_state_small(const Constraint& c, std::string_view bytes,
                                                       std::uint32_t state);

// The small scan of every entry of a map, keyed by lexer state; a state met
// twice keeps the later scan.
class InitialCommitScan {
 public:
  static InitialCommitScan collect(const Constraint& c, const ParserStateMap& map, std::string_view bytes);

  // The scan from `state`, or nullptr.
  const TokenizerExecResult* find(std::uint32_t state) const;
  std::size_t size() const { return scans_.size(); }
  const std::vector<std::pair<std::uint32_t, TokenizerExecResult>>& scans() const { return scans_; }

 private:
  // In first-occurrence order of the lexer states.
  std::vector<std::pair<std::uint32_t, TokenizerExecResult>> scans_;
};

}  // namespace kestrix::runtime::commit
