// Prepared master provers: per source lexer state, the terminals a slice of
// the vocabulary is proven transparent for, and the safe-string radii, held
// by the dynamic-mask vocabulary so a walk answers its master questions with
// a binary search instead of a product search.
//
// Rows are interned: a family is (row ids, offsets, values), the row with
// id k being values[offsets[k] .. offsets[k + 1]], each distinct row
// strictly increasing, equal rows sharing one id. Proof rows are indexed by
// 2·source + slice (slice 0 the safe-string slice, 1 the whitespace slice),
// radius rows by source.
//
// The solver below decides, for every state of one terminal's own automaton
// at once, whether the terminal survives every string of a slice
// (transparency) and how many units of the slice it survives (radius): a
// backward shortest-distance search over the product with the slice
// automaton, from the products where some byte kills the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::runtime {

template <class V>
struct InternedRows {
  std::vector<std::uint32_t> row_ids;
  std::vector<std::uint32_t> offsets;
  std::vector<V> values;
};

using TerminalRow = absl::InlinedVector<std::uint32_t, 4>;
using RadiusEntry = std::pair<std::uint32_t, std::uint16_t>;
using RadiusRow = absl::InlinedVector<RadiusEntry, 4>;

// Sorts each row (radius rows by terminal), drops repeats (one entry per
// terminal), and numbers distinct contents in order of first occurrence.
InternedRows<std::uint32_t> intern_terminal_rows(std::vector<TerminalRow> rows);
InternedRows<RadiusEntry> intern_radius_rows(std::vector<RadiusRow> rows);

struct TransparencyAndRadii {
  std::vector<bool> transparent;     // one per automaton state
  std::vector<std::uint32_t> radii;  // one per automaton state
  std::uint64_t product_nodes = 0;
  std::uint64_t product_edges = 0;
};

// Products of (automaton state, slice state) the solver takes at most.
inline constexpr std::uint64_t kMaxProverProductNodes = std::uint64_t{1} << 20;

// For the automaton `dfa` whose group `group` is the terminal: per state,
// transparency over `slice` and the repeat radius under `cap` (the cap
// standing for "no kill within it"). None when the automaton has epsilon
// transitions or the product has more than kMaxProverProductNodes nodes.
// Per slice state, the least number of accepting states entered on a path
// to acceptance (0 for an accepting state), or none when acceptance is out
// of reach: a 0-1 breadth-first search backwards from the accepting states.
std::vector<std::optional<std::uint32_t>> slice_acceptance_distances(const terminal_dwa::VocabPartitionDfa& slice);

std::optional<TransparencyAndRadii> terminal_dfa_partition_all_transparency_and_repeat_radii(
    const lexer::DFA& dfa, std::uint32_t group, const terminal_dwa::VocabPartitionDfa& slice, std::uint32_t cap);
// The transparency part alone.
std::optional<std::vector<bool>> terminal_dfa_partition_all_transparent_states(
    const lexer::DFA& dfa, std::uint32_t group, const terminal_dwa::VocabPartitionDfa& slice);

// The transfer form of the ten prepared arrays, in field order.
struct PreparedMasterProofArtifact {
  std::vector<std::uint32_t> prover_row_ids;
  std::vector<std::uint32_t> prover_offsets;
  std::vector<std::uint32_t> prover_terminals;
  std::vector<std::uint32_t> coverage_row_ids;
  std::vector<std::uint32_t> coverage_offsets;
  std::vector<std::uint32_t> coverage_terminals;
  std::vector<std::uint32_t> safe_plus_complete_terminals;
  std::vector<std::uint32_t> safe_radius_row_ids;
  std::vector<std::uint32_t> safe_radius_offsets;
  std::vector<RadiusEntry> safe_radius_entries;
};

}  // namespace kestrix::runtime
