// Compact liveness rows: slot insertion, promotion and expansion.
#include "runtime/dynamic_mask/full_walk_dense/boundary_cache.h"

#include <fmt/format.h>

#include "kestrix/base/guards.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense::boundary_cache {

std::size_t FullWalkBoundaryDirectCache::dense_rows() const {
  std::size_t n = 0;
  for (const Row& r : rows_) n += r.dense.empty() ? 0 : 1;
  return n;
}

void FullWalkBoundaryDirectCache::store(std::uint32_t node, std::uint32_t state, std::uint8_t verdict) {
  if (node >= rows_.size()) {
    base::fail_internal_invariant(
        fmt::format("index out of bounds: the len is {} but the index is {}", rows_.size(), node));
  }
  Row& r = rows_[node];
  if (!r.dense.empty()) {
    if (state < r.dense.size()) r.dense[state] = verdict;
    return;
  }
  std::uint64_t& slot = r.slots[state & 15];
  // An empty slot is not an eviction: only overwriting another state is.
  if (slot != 0 && (slot >> 2) != state && r.evictions != 0xFFFF) ++r.evictions;
  slot = std::uint64_t{state} * 4 + verdict;
  if (r.evictions < kPromoteAfterEvictions || state >= domain_) return;
  const std::uint64_t left = promoted_ > kPromotionBudget ? 0 : kPromotionBudget - promoted_;
  if (domain_ > left) return;
  std::vector<std::uint8_t> dense(domain_, 0);
  for (const std::uint64_t s : r.slots) {
    if (s != 0 && (s >> 2) < domain_) dense[s >> 2] = static_cast<std::uint8_t>(s & 3);
  }
  promoted_ += domain_;
  r.dense = std::move(dense);
}

void FullWalkBoundaryDirectCache::expand_into(std::vector<std::vector<std::uint8_t>>& byte_rows) {
  if (byte_rows.size() != rows_.size()) {
    base::fail_internal_invariant(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                                              byte_rows.size(), rows_.size()));
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& r = rows_[i];
    if (!r.dense.empty()) {
      if (r.dense.size() != domain_) base::fail_internal_invariant("assertion failed: dense row covers the domain");
      byte_rows[i] = std::move(r.dense);
      continue;
    }
    std::vector<std::uint8_t>& out = byte_rows[i];
    out.resize(domain_, 0);
    for (const std::uint64_t s : r.slots) {
      if (s == 0) continue;
      if ((s >> 2) >= domain_) base::fail_internal_invariant("only cache states in this walk's fixed domain");
      out[s >> 2] = static_cast<std::uint8_t>(s & 3);
    }
  }
  rows_.clear();
  rows_.shrink_to_fit();
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense::boundary_cache
