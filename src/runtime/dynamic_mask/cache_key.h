// The result-cache key of a state: each lexer state of the map (or a coarser
// class that provably gives the same mask) with every parser stack of its
// GSS and the disallowed terminals the stack carries, sorted and
// de-duplicated so that neither traversal order nor duplicate entries change
// it. The hash only picks candidates; a hit is confirmed on the whole key
// (`matches_state` against the owned copy stored with the entry).
// See cache_key.cpp.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/mask_cache_values.h"
#include "kestrix/runtime/state/constraint_state.h"

namespace kestrix::runtime::dynamic_mask {

// A GSS deeper than this is not summarised (no key, no caching).
inline constexpr std::uint32_t kCacheKeyMaxDepth = 256;
// Stacks summarised per key, over all entries together.
inline constexpr std::size_t kCacheKeyPathBudget = 4096;

using OwnedStateKey = DynamicMaskStateKey;

struct TransientPath {
  glr::accumulator::TerminalsDisallowed acc;
  std::uint32_t values_start = 0;
  std::uint32_t values_end = 0;
};

struct TransientEntry {
  DynamicMaskLexerStateKey key;
  std::uint32_t paths_start = 0;
  std::uint32_t paths_end = 0;
};

struct DynamicMaskLookupScratch {
  absl::InlinedVector<TransientPath, 8> paths;
  absl::InlinedVector<std::uint32_t, 128> values;
  absl::InlinedVector<TransientEntry, 4> entries;

  // The cache's hit predicate: the stored key equals this one, field by field.
  bool matches_state(const OwnedStateKey& stored) const;
  OwnedStateKey to_owned_state_key() const;
};

using DynamicMaskLookupQuery = std::pair<std::uint64_t, DynamicMaskLookupScratch>;

// The key of `state` for `vocab`, or none when the state is too large to
// summarise (a GSS deeper than 256, more than 4096 stacks in all).
std::optional<DynamicMaskLookupQuery> dynamic_mask_lookup_query_for_vocab(const ConstraintState& state,
                                                                          const DynamicMaskVocab& vocab);

// The total orders the key is sorted and de-duplicated by.
std::strong_ordering cmp_terminals_disallowed(const glr::accumulator::TerminalsDisallowed& a,
                                              const glr::accumulator::TerminalsDisallowed& b);
std::strong_ordering cmp_transient_entries(const TransientEntry& a, const TransientEntry& b,
                                           const DynamicMaskLookupScratch& scratch);

// Whether the state's mask is in its runtime vocabulary's result cache
// (asked by commits); false with the cache off or without a key.
bool dynamic_mask_state_has_cached_result(const ConstraintState& state);

}  // namespace kestrix::runtime::dynamic_mask
