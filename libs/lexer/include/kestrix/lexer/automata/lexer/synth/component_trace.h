// The record of one "literal prefix, zero-minimum bounded repeat, suffix"
// component, kept beside its single-group DFA so that vocabulary-synthesized
// pairs can map the component's states back to their meaning (completed
// repetitions per body state, running suffix states).
//
// Only the record and the entry point exist so far: the entry point declines
// every expression until the lazy zero-minimum construction that fills the
// record is built, and its callers then compile the expression the ordinary
// way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

// One state of the component: per body DFA state the fewest completed
// repetitions with which the body is there (u32::MAX when it is not), and the
// running suffix states, ascending and distinct.
struct ZeroMinRepeatSuffixState {
  std::vector<std::uint32_t> body_counts;
  std::vector<std::uint32_t> suffix_states;

  friend bool operator==(const ZeroMinRepeatSuffixState&, const ZeroMinRepeatSuffixState&) = default;
  template <class H>
  friend H AbslHashValue(H h, const ZeroMinRepeatSuffixState& s) {
    return H::combine(std::move(h), s.body_counts, s.suffix_states);
  }
};

struct ZeroMinRepeatSuffixComponentTrace {
  std::shared_ptr<const DFA> body_dfa;
  std::shared_ptr<const DFA> suffix_dfa;
  // One entry per state id of `dfa` from `prefix_len` on, in id order.
  std::vector<ZeroMinRepeatSuffixState> states;
  // The complete single-group DFA of the expression.
  std::shared_ptr<const DFA> dfa;
  absl::flat_hash_map<ZeroMinRepeatSuffixState, std::uint32_t> state_ids;
  // The id offset of the first listed state (the literal prefix's states come first).
  std::uint32_t prefix_len = 0;
  std::uint64_t max = 0;
};

// The trace of `expr` (seen through Shared wrappers) when it is a component
// of that shape; none otherwise. Declines every expression for now.
std::optional<std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace>> zero_min_repeat_suffix_component_trace(
    const Expr& expr);

}  // namespace kestrix::lexer
