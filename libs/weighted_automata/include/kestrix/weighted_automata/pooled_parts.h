// The pooled parts of a DWA: every distinct row, weight and token set once,
// numbered, with ids that refer between the lists.
//
// The packed writers and the run-time build read a DWA through these lists,
// so they share one numbering: weights by first use over the rows of the row
// classes (class order, label order), then over the final weights of the
// states in id order; token sets by first use over the weights' entries.
// Deduplication is by handle identity (weights and token sets are interned,
// so equal content normally is one handle); owned rows are compared by
// content after a hash of their entries' labels, targets and weight
// identities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/dwa.h"

namespace kestrix::weighted_automata {

struct WeightPoolEntry {
  struct Entry {
    std::uint32_t tsid_start = 0;
    std::uint32_t tsid_end = 0;
    std::uint32_t token_set = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // Ascending TSID ranges; empty for the full weight.
  std::vector<Entry> entries;
  bool is_full = false;
  friend bool operator==(const WeightPoolEntry&, const WeightPoolEntry&) = default;
};

struct PooledRowEntry {
  std::int32_t label = 0;
  std::uint32_t target = 0;
  std::uint32_t weight = 0;
  friend bool operator==(const PooledRowEntry&, const PooledRowEntry&) = default;
};

struct PooledStateRow {
  std::uint32_t row_class = 0;
  std::optional<std::uint32_t> final_weight;
  friend bool operator==(const PooledStateRow&, const PooledStateRow&) = default;
};

struct PackedPooledParts {
  std::vector<weight::TokenSet> token_sets;
  std::vector<WeightPoolEntry> weights;
  // The row of each class, in class order (a class is numbered by its first
  // state in id order).
  std::vector<std::vector<PooledRowEntry>> unique_rows;
  std::vector<PooledStateRow> state_rows;
  // Transitions over all states, not only class representatives.
  std::size_t transition_count = 0;
};

// Reads every row without materialising packed rows (owned rows are compared
// by content only within a hash bucket). Prints its timing lines under
// KESTRIX_PROFILE_DWA_SERIALIZATION (present, any value). Cannot fail.
PackedPooledParts packed_pooled_parts(const DWA& dwa);

}  // namespace kestrix::weighted_automata
