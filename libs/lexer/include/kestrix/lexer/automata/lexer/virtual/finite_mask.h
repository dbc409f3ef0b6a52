// What the finite mask DFA of a bounded-code oracle is built from, apart
// from the oracle itself: the dense numbering of window coordinates, the
// byte-class transition tables of the pattern and body DFAs, and one element
// of a cached body transition row.
//
// A mask only ever reads as many bytes as the longest token, so the count of
// completed codes can be kept in a window of mask_max + 1 values instead of
// max + 1: counts far from both ends behave alike for so short a read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/virtual/compressed_transition_segment.h"

namespace kestrix::lexer {

struct BoundedCodeOracleCoordinate;

struct FiniteMaskLayout {
  std::uint64_t pattern_states = 0;
  std::uint64_t body_states = 0;
  std::uint64_t prefix_len = 0;
  std::uint64_t suffix_len = 0;
  std::uint64_t mask_max = 0;
  std::uint64_t prefix_span = 0;
  std::uint64_t count_stride = 0;
  std::uint64_t suffix_base_offset = 0;
  std::uint64_t done_offset = 0;
  std::uint64_t dense_state_count = 0;

  // None when a product or sum overflows.
  static std::optional<FiniteMaskLayout> make(std::uint64_t pattern_states, std::uint64_t body_states,
                                              std::uint64_t prefix_len, std::uint64_t suffix_len,
                                              std::uint64_t mask_max);
  // The dense index of a window coordinate; none outside the window or at
  // 2^32 and above.
  std::optional<std::uint32_t> coordinate_local_state(const BoundedCodeOracleCoordinate& c) const;
};

// Per-class targets of the pattern and body DFAs (u32::MAX = no transition),
// indexed by state * class_count + class. The body table is left out when it
// would exceed 8,388,608 entries; then the body is stepped by byte.
struct FiniteMaskClassTransitions {
  static constexpr std::uint64_t kMaxBodyTableEntries = 8388608;

  std::uint64_t class_count = 0;
  std::unique_ptr<std::uint32_t[]> pattern;
  std::unique_ptr<std::uint32_t[]> body;

  // None without classes, with more than 256, or on overflow.
  static std::optional<FiniteMaskClassTransitions> make(const DFA& pattern, const DFA& body,
                                                        const std::vector<std::vector<std::uint8_t>>& classes);
  std::optional<std::uint32_t> pattern_step(std::uint32_t state, std::uint64_t cls) const;
  std::optional<std::uint32_t> body_step(const DFA& body_dfa, std::uint32_t state, std::uint8_t byte,
                                         std::uint64_t cls) const;
};

struct FiniteMaskBodyTransition {
  std::uint32_t pattern_target = 0;
  std::uint32_t body_target = 0;  // 0 when the class completes a code, u32::MAX when the body stops
  std::uint8_t cls = 0;
  bool completes_code = false;
  bool starts_suffix = false;  // body state 0 and the class's first byte is the first suffix byte
  friend bool operator==(const FiniteMaskBodyTransition&, const FiniteMaskBodyTransition&) = default;
};

// The finite mask DFA: one group, class-labelled transitions held only in
// `segment`, and per dense coordinate its minimised state (u32::MAX when no
// seed reaches it).
struct FiniteMaskDfa {
  DFA dfa;
  CompressedTransitionSegment segment;
  std::uint32_t start = 0;
  std::vector<std::uint32_t> local_to_mask_state;
};

}  // namespace kestrix::lexer
