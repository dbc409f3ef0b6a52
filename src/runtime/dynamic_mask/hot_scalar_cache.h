// FullWalkHotScalarCache: up to 253 plain lexer states get a one-byte hot id
// and a 256-byte row of successor codes, so that a walk branch sitting on a
// hot state steps by one table read with no hashing. Callers decide which
// states may become hot (no epsilon edges, not virtual, matching nothing);
// the cache itself only hands out ids.
//
// A cache can be kept per thread between walks of the same tokenizer and
// state generation (the persist store below).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::runtime::dynamic_mask {

struct FullWalkHotScalarCache {
  // Row cell codes: 0..252 the successor's hot id, then these three.
  static constexpr std::uint8_t kEscape = 253;       // successor exists, not hot: ask the slow path
  static constexpr std::uint8_t kDead = 254;         // no transition
  static constexpr std::uint8_t kNotComputed = 255;
  static constexpr std::size_t kMaxHotIds = 253;

  using Row = std::array<std::uint8_t, 256>;

  std::vector<std::uint32_t> states;  // hot id -> lexer state
  std::vector<Row> rows;              // hot id -> per byte cell code
  absl::flat_hash_map<std::uint32_t, std::uint8_t> index;
  std::uint64_t misses = 0;  // cells met not computed (counted by the walk)
  std::uint64_t slow = 0;    // slow-path answers that were not hot

  // The hot id of `state`, made when new; none once 253 ids exist.
  std::optional<std::uint8_t> intern(std::uint32_t state);
};

// Key of a persisted cache: the tokenizer (held weakly, so a tokenizer that
// died and another one allocated at its address never share a cache) and the
// constraint state's generation.
struct HotPersistKey {
  std::weak_ptr<const lexer::Tokenizer> tokenizer;
  std::uint64_t generation = 0;
};

// The calling thread's store. take removes and returns the cache stored under
// the key (none when absent); put stores a cache, replacing one already there.
std::optional<FullWalkHotScalarCache> take_persisted_hot_cache(const HotPersistKey& key);
void put_persisted_hot_cache(const HotPersistKey& key, FullWalkHotScalarCache cache);
// Number of caches in the calling thread's store (tests).
std::size_t persisted_hot_cache_count();

}  // namespace kestrix::runtime::dynamic_mask
