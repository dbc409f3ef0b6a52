// The per-state mask cache: the last body mask of a state, tagged with the
// generation it belongs to.
//
// What: a lookup that copies a valid entry, and two stores (with and without
// the internal dense set the words were converted from).
// When: every mask request reads it before computing; the entry, the queue
// walk's delta conversion and prefill write it.
// Cost: one lock and one copy of the body words per operation; stores reuse
// the entry's vectors.
// Tricky: the lock is held only for the copy, never while a mask is
// computed. The entry is keyed by generation only, so every store must
// carry the words of the state's current stacks; a words-only store empties
// the dense set (keeping its allocation) so a later delta conversion cannot
// pair those words with a stale dense set.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/state/constraint_state.h"

namespace kestrix::runtime {

bool ConstraintState::try_fill_mask_from_cache(std::span<std::uint32_t> words) const {
  std::lock_guard<std::mutex> lock(*mask_cache_lock);
  if (!mask_cache || mask_cache->generation != generation) return false;
  if (mask_cache->words.size() != words.size()) {
    // The body word count of a state never changes, so an entry of another
    // length was stored by a caller that sized the mask wrongly.
    base::fail_internal_invariant(fmt::format("mask cache entry holds {} words where {} were requested",
                                              mask_cache->words.size(), words.size()));
  }
  std::copy(mask_cache->words.begin(), mask_cache->words.end(), words.begin());
  return true;
}

void ConstraintState::store_mask_cache(std::span<const std::uint32_t> words,
                                       std::span<const std::uint64_t> dense) const {
  std::lock_guard<std::mutex> lock(*mask_cache_lock);
  if (!mask_cache) mask_cache.emplace();
  mask_cache->generation = generation;
  mask_cache->words.assign(words.begin(), words.end());
  mask_cache->dense.assign(dense.begin(), dense.end());
}

void ConstraintState::store_mask_cache_reuse_dense(std::span<const std::uint32_t> words) const {
  std::lock_guard<std::mutex> lock(*mask_cache_lock);
  if (!mask_cache) mask_cache.emplace();
  mask_cache->generation = generation;
  mask_cache->words.assign(words.begin(), words.end());
  mask_cache->dense.clear();
}

}  // namespace kestrix::runtime
