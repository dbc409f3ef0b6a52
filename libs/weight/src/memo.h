// The per-thread memos of the weight algebra, and the process-wide
// generation counters that empty them lazily.
//
// Every memo is keyed by identities (addresses). An entry holds weak
// references to its operands, which keep their storage (and so their
// address) reserved: while an entry names an address, no new weight can be
// born there and be answered with the old result. A dead operand makes an
// entry removable; a dead result makes it useless.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestrix/weight/weight.h"

namespace kestrix::weight::memo {

enum class Op : std::uint8_t { Union = 0, Intersection = 1, Difference = 2 };

// Stores into either table of the operation memo between prunes of dead
// results.
inline constexpr std::uint64_t kPruneEvery = 1024;
// The operation memo's tables are bounded: a store into a table holding this
// many entries empties that table first. Results do not change; only
// recomputation does.
inline constexpr std::size_t kMaxOpEntries = std::size_t{1} << 18;
// The public intersection memo is emptied whole at this size.
inline constexpr std::size_t kMaxPublicIntersections = 262144;

std::atomic<std::uint64_t>& weight_op_generation();
std::atomic<std::uint64_t>& weight_hash_generation();

std::optional<Weight> lookup_weight_op(Op op, const Weight& a, const Weight& b);
void store_weight_op(Op op, const Weight& a, const Weight& b, const Weight& result);
std::optional<TokenSet> lookup_token_set_op(Op op, const TokenSet& a, const TokenSet& b);
void store_token_set_op(Op op, const TokenSet& a, const TokenSet& b, const TokenSet& result);

std::optional<Weight> lookup_public_intersection(const Weight& a, const Weight& b);
void store_public_intersection(const Weight& a, const Weight& b, const Weight& result);

std::uint64_t hash_memo_get_or_insert(const Weight& w);

struct ThreadMemoSizes {
  std::uint64_t weight_ops = 0;
  std::uint64_t token_set_ops = 0;
  std::uint64_t public_intersections = 0;
  std::uint64_t weight_hashes = 0;
  std::uint64_t stores_since_prune = 0;
};
// Sizes as they stand, without a generation check.
ThreadMemoSizes current_thread_sizes();

}  // namespace kestrix::weight::memo
