// Walk-table and side caches of the dynamic-mask vocabulary.
//
// What: the 16-bit dense subset tables, the lazy-union cache lock, the
// slice-containment memo, the blocked-token masks of pending guards and the
// wide-frontier index cache.
// When: filled by the walk engines as they run; they outlive one request.
// Cost: one lock and one map operation per call. The three bounded maps (dense
// subsets, pending-guard masks, wide-frontier indexes) hold at most 256
// entries and are emptied, not thinned, when full.
// Tricky: each operation takes exactly one cache's lock and never a second;
// the lazy-union lock is held for whole walks, so others only try it. The
// wide-frontier cache is keyed by a node's address, and keeps the node alive
// with the entry so the address cannot be reused by another node meanwhile.
// Maps visited in order (the subset search) are ordered by key, so which
// table answers does not depend on hashing.
#include "kestrix/runtime/dynamic_mask_vocab.h"

#include <array>
#include <map>

namespace kestrix::runtime {

std::size_t DynamicMaskVocab::dense_subset16_bytes(const DynamicDenseSubset16& t) {
  std::size_t n = sizeof(DynamicDenseSubset16) + t.rows.size() * (sizeof(std::array<std::uint32_t, 256>) + sizeof(void*));
  n += t.finalizer_code.size() * sizeof(std::uint32_t) + t.single_finalizer_continues.size();
  for (const auto& b : t.matched) n += sizeof(ds::BitSet) + b.words().size() * sizeof(std::uint64_t);
  for (const auto& b : t.futures) n += sizeof(ds::BitSet) + b.words().size() * sizeof(std::uint64_t);
  for (const auto& m : t.subsets) n += sizeof(m) + (m.size() > 8 ? m.size() * sizeof(std::uint32_t) : 0);
  return n;
}

namespace {
std::size_t subset16_map_bytes(
    const std::map<std::vector<std::uint32_t>, std::shared_ptr<const DynamicDenseSubset16>>& map) {
  std::size_t n = 0;
  for (const auto& [key, table] : map) n += key.size() * sizeof(std::uint32_t) + DynamicMaskVocab::dense_subset16_bytes(*table);
  return n;
}
}  // namespace

std::size_t DynamicMaskVocab::dense_subset16_cache_bytes() const {
  std::lock_guard lock(dense_subset16_cache->mutex);
  return subset16_map_bytes(dense_subset16_cache->value);
}

std::shared_ptr<const DynamicDenseSubset16> DynamicMaskVocab::cache_dense_subset16(std::vector<std::uint32_t> roots,
                                                                                   DynamicDenseSubset16 table) const {
  const std::size_t bytes = roots.size() * sizeof(std::uint32_t) + dense_subset16_bytes(table);
  std::lock_guard lock(dense_subset16_cache->mutex);
  auto& map = dense_subset16_cache->value;
  if (const auto it = map.find(roots); it != map.end()) return it->second;
  // Too large to keep: the caller walks it once.
  if (bytes > kDenseSubset16CacheBytes) return std::make_shared<const DynamicDenseSubset16>(std::move(table));
  if (map.size() >= kBoundedCacheEntries || subset16_map_bytes(map) + bytes > kDenseSubset16CacheBytes) map.clear();
  auto shared = std::make_shared<const DynamicDenseSubset16>(std::move(table));
  map.emplace(std::move(roots), shared);
  return shared;
}

std::shared_ptr<const DynamicDenseSubset16> DynamicMaskVocab::cached_dense_subset16(
    std::span<const std::uint32_t> roots) const {
  std::lock_guard lock(dense_subset16_cache->mutex);
  const auto& map = dense_subset16_cache->value;
  const auto it = map.find(std::vector<std::uint32_t>(roots.begin(), roots.end()));
  return it == map.end() ? nullptr : it->second;
}

std::optional<std::pair<std::shared_ptr<const DynamicDenseSubset16>, std::uint32_t>>
DynamicMaskVocab::cached_dense_subset16_state_for_subset(std::span<const std::uint32_t> subset) const {
  std::lock_guard lock(dense_subset16_cache->mutex);
  for (const auto& [roots, table] : dense_subset16_cache->value) {
    for (std::size_t i = 0; i < table->subsets.size(); ++i) {
      const auto& s = table->subsets[i];
      if (std::equal(s.begin(), s.end(), subset.begin(), subset.end())) {
        return std::make_pair(table, table->base_state_count + static_cast<std::uint32_t>(i));
      }
    }
  }
  return std::nullopt;
}

std::unique_lock<std::mutex> DynamicMaskVocab::lock_lazy_union_cache() const {
  return std::unique_lock<std::mutex>(lazy_union_cache->mutex);
}

std::optional<std::unique_lock<std::mutex>> DynamicMaskVocab::try_lock_lazy_union_cache() const {
  std::unique_lock<std::mutex> lock(lazy_union_cache->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lock;
}

void DynamicMaskVocab::cache_direct_slice_contained(std::uint32_t source, std::uint32_t terminal, std::uint32_t slice,
                                                    bool contained) const {
  std::lock_guard lock(projected_terminal_partition_cache->mutex);
  auto& map = projected_terminal_partition_cache->value;
  // Sources and terminals multiply: emptied when full, like the other
  // bounded side caches, so a long run cannot grow it without end.
  if (map.size() >= kProofCacheEntries) map.clear();
  map[PartitionKey{source, terminal, slice | kSliceContainedTag}] = contained;
}

void DynamicMaskVocab::cache_raw_terminal_radius(std::uint32_t terminal, std::uint32_t state, std::uint32_t slice,
                                                 std::uint32_t cap, std::size_t budget, std::uint32_t radius) const {
  std::lock_guard lock(raw_terminal_radius_cache->mutex);
  auto& map = raw_terminal_radius_cache->value;
  if (map.size() >= kProofCacheEntries) map.clear();
  map[{terminal, state, slice, cap, budget}] = radius;
}

std::optional<std::uint32_t> DynamicMaskVocab::cached_raw_terminal_radius(std::uint32_t terminal,
                                                                          std::uint32_t state, std::uint32_t slice,
                                                                          std::uint32_t cap,
                                                                          std::size_t budget) const {
  std::lock_guard lock(raw_terminal_radius_cache->mutex);
  const auto& map = raw_terminal_radius_cache->value;
  const auto it = map.find({terminal, state, slice, cap, budget});
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> DynamicMaskVocab::cached_direct_slice_contained(std::uint32_t source, std::uint32_t terminal,
                                                                    std::uint32_t slice) const {
  std::lock_guard lock(projected_terminal_partition_cache->mutex);
  const auto& map = projected_terminal_partition_cache->value;
  const auto it = map.find(PartitionKey{source, terminal, slice | kSliceContainedTag});
  if (it == map.end()) return std::nullopt;
  return it->second;
}

SharedU32 DynamicMaskVocab::cache_pending_guard_blocked_mask(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> memories, std::vector<std::uint32_t> mask) const {
  PendingGuardMemories key(memories.begin(), memories.end());
  std::lock_guard lock(pending_guard_blocked_mask_cache->mutex);
  auto& map = pending_guard_blocked_mask_cache->value;
  if (const auto it = map.find(key); it != map.end()) return it->second;
  if (map.size() >= kBoundedCacheEntries) map.clear();
  auto shared = make_shared_u32(std::move(mask));
  map.emplace(std::move(key), shared);
  return shared;
}

SharedU32 DynamicMaskVocab::cached_pending_guard_blocked_mask(
    std::span<const std::pair<std::uint32_t, std::uint32_t>> memories) const {
  PendingGuardMemories key(memories.begin(), memories.end());
  std::lock_guard lock(pending_guard_blocked_mask_cache->mutex);
  const auto& map = pending_guard_blocked_mask_cache->value;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

void DynamicMaskVocab::cache_direct_regular_wide_frontier_index(std::shared_ptr<const void> node,
                                                                std::size_t index) const {
  const void* address = node.get();
  std::lock_guard lock(direct_regular_wide_frontier_index_cache->mutex);
  auto& map = direct_regular_wide_frontier_index_cache->value;
  // Every entry holds its node alive, so an unbounded map would keep every
  // frontier a long decode ever met; emptied when full, like the others.
  if (map.size() >= kBoundedCacheEntries && !map.contains(address)) map.clear();
  map[address] = WideFrontierIndexEntry{std::move(node), index};
}

std::optional<std::size_t> DynamicMaskVocab::cached_direct_regular_wide_frontier_index(const void* node) const {
  std::lock_guard lock(direct_regular_wide_frontier_index_cache->mutex);
  const auto& map = direct_regular_wide_frontier_index_cache->value;
  const auto it = map.find(node);
  if (it == map.end()) return std::nullopt;
  return it->second.index;
}

}  // namespace kestrix::runtime
