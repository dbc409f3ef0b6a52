// The terminals each state of a grammar automaton can read next, directly
// or after epsilon moves, and a computed frontier as the dynamic
// vocabulary caches it.
//
// What: per automaton state, the root of a hash-consed complete binary tree
// over 64-bit words of terminal bits; equal sets at one level are one node,
// so states that share epsilon successors share their sets.
// When: built once per runtime preparation of a constraint on the sparse
// automaton runtime, then read by every walk and commit step.
// Cost: roughly the number of distinct sets (a union memo per level), one
// root per state; start states also get a dense row.
// Tricky: an epsilon cycle, no terminals or no states give the empty
// support (no roots), which every reader treats as "no pruning": its
// `contains` is false and `or_state_into` writes nothing, so a caller must
// check `empty()` before trusting a negative answer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/ds/bitset.h"
#include "kestrix/glr/parser/advance.h"
#include "kestrix/grammar/flat.h"

namespace kestrix::runtime {

// A node of the support tree: a leaf holds one word of terminal bits, a
// branch the node ids of its two halves one level below.
struct DirectRegularSupportNode {
  bool leaf = true;
  std::uint64_t word = 0;  // leaf
  std::uint32_t left = 0;  // branch
  std::uint32_t right = 0;
  friend bool operator==(const DirectRegularSupportNode&, const DirectRegularSupportNode&) = default;
};

// Up to four terminals of a node, relative to the first terminal it covers;
// `len` 255 when the node holds more or cannot say so in 16 bits.
struct DirectRegularSmallSupport {
  static constexpr std::uint8_t kNotSmall = 255;
  std::uint8_t len = kNotSmall;
  std::uint16_t terminals[4] = {0, 0, 0, 0};
};

struct DirectRegularTerminalSupport {
  static constexpr std::uint16_t kCountSaturated = 65535;

  std::vector<std::uint32_t> roots;  // one per automaton state
  std::vector<DirectRegularSupportNode> nodes;  // node 0 is the empty leaf
  std::vector<std::uint16_t> node_counts;
  std::vector<DirectRegularSmallSupport> node_small_support;
  // The dense set of each start state, ceil(num_terminals / 64) words.
  absl::flat_hash_map<std::uint32_t, std::shared_ptr<const std::vector<std::uint64_t>>> dense_state_rows;
  std::vector<std::uint32_t> zero;  // the empty node of each level 0..levels
  std::uint8_t levels = 0;
  std::size_t num_terminals = 0;

  // Terminal keys at or above num_terminals are ignored.
  static DirectRegularTerminalSupport build(const grammar::DirectRegularAutomaton& automaton,
                                            std::size_t num_terminals);

  bool empty() const { return roots.empty(); }
  // Whether the state reads the terminal next; false for a state or a
  // terminal out of range.
  bool contains(std::uint32_t state, std::uint32_t terminal) const;
  // Sets bit t % 64 of word t / 64 for each terminal t of the state; words
  // past the array are not written; a state without a root changes nothing.
  void or_state_into(std::uint32_t state, std::span<std::uint64_t> words) const;
  // The part of `or_state_into` below one node of the given level covering
  // words from `first_word`.
  void or_node(std::uint32_t node, std::uint8_t level, std::size_t first_word, std::span<std::uint64_t> words) const;
};

// One frontier's moves as the dynamic vocabulary caches them by the
// identity of the GSS node they were computed from; `source` keeps that
// node alive, so the identity cannot be reused while the entry exists.
struct DirectRegularDynamicFrontierCacheEntry {
  glr::parser::Gss source;
  ds::BitSet actionable_terminals;  // exactly the terminals of advance_by_terminal
  std::shared_ptr<const std::vector<std::pair<std::uint32_t, std::shared_ptr<const std::vector<std::uint32_t>>>>>
      advance_by_terminal;
};

}  // namespace kestrix::runtime
