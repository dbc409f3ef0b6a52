// The liveness memo of the dense parser cache in its compact form: per
// parser node a row of 16 direct-mapped slots, promoted to one byte per
// lexer state for a node that keeps evicting, within a byte budget for the
// whole walk.
//
// Why: a byte row per node costs one byte per lexer state whatever the node
// meets; with thousands of lexer states and many nodes that is most of a
// walk's memory. A node usually meets a handful of lexer states, so 16 slots
// (152 bytes a row) answer almost every lookup. A node that meets many
// states evicts often: after 64 evictions it gets a dense row, as long as
// the walk's promoted bytes stay within 64 KiB.
//
// Slot k holds a lexer state s with s mod 16 = k as s * 4 + verdict (1 dead,
// 2 live); 0 is an empty slot. An overwritten verdict reads 0 (unknown) and
// is computed again. Every stored state lies below the domain D (the
// tokenizer's physical states); the parser cache stores nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrix::runtime::dynamic_mask::full_walk_dense::boundary_cache {

// The row size the storage profile line counts: 16 slots, the dense array's
// pointer and length, the counter.
inline constexpr std::uint64_t kRowBytes = 152;
inline constexpr std::uint16_t kPromoteAfterEvictions = 64;
inline constexpr std::uint64_t kPromotionBudget = 65536;

struct Row {
  std::array<std::uint64_t, 16> slots{};
  std::vector<std::uint8_t> dense;  // empty until promoted
  std::uint16_t evictions = 0;
};

class FullWalkBoundaryDirectCache {
 public:
  explicit FullWalkBoundaryDirectCache(std::uint64_t domain) : domain_(domain) {}

  void push_row() { rows_.emplace_back(); }
  std::size_t row_count() const { return rows_.size(); }
  std::uint64_t domain() const { return domain_; }
  std::uint64_t promoted() const { return promoted_; }
  std::size_t dense_rows() const;
  const Row& row(std::size_t i) const { return rows_[i]; }

  // 0 unknown, 1 dead, 2 live.
  std::uint8_t read(std::uint32_t node, std::uint32_t state) const {
    const Row& r = rows_[node];
    if (!r.dense.empty()) return state < r.dense.size() ? r.dense[state] : 0;
    const std::uint64_t slot = r.slots[state & 15];
    return (slot >> 2) == state && slot != 0 ? static_cast<std::uint8_t>(slot & 3) : 0;
  }
  // Stores verdict 1 or 2; `node` must be a row of the cache.
  void store(std::uint32_t node, std::uint32_t state, std::uint8_t verdict);

  // Writes every row into the node's byte row of `domain` bytes (a dense
  // array is moved over), then empties the cache. `byte_rows` must have one
  // entry per row.
  void expand_into(std::vector<std::vector<std::uint8_t>>& byte_rows);

 private:
  std::vector<Row> rows_;
  std::uint64_t domain_ = 0;
  std::uint64_t promoted_ = 0;
};

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense::boundary_cache
