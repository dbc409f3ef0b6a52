// Pieces of the weight algebra shared between the public operations and the
// caller-owned cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "kestrix/weight/weight.h"

namespace kestrix::weight::detail {

// The multiway union's cache of active-set unions: the identities of three
// or more token sets, in ascending address order, to their union. Each
// entry holds its key's token sets, so a key never names an address that
// was freed and reused while the cache lives.
struct TokenUnionCache {
  struct Value {
    std::vector<TokenSet> key_sets;
    TokenSet result;
  };
  absl::flat_hash_map<std::vector<std::uintptr_t>, Value> map;
};

// Multiway union of non-empty, non-full weights.
Weight union_all_multiway_impl_with_token_cache(std::span<const Weight* const> weights, bool coalesce,
                                                 TokenUnionCache& cache);
inline Weight union_all_multiway(std::span<const Weight* const> weights) {
  TokenUnionCache cache;
  return union_all_multiway_impl_with_token_cache(weights, false, cache);
}

// The union of several token sets (given in ascending identity order);
// nothing for no set, or for three or more that are all empty.
std::optional<TokenSet> union_active_token_sets(std::span<const TokenSet* const> sets, TokenUnionCache& cache);

// The single-TSID path: nothing unless every weight is one entry on one
// TSID other than u32::MAX.
std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight* const> weights);

// The shared steps of every union_all after filtering (no full, no empty
// input): sort and deduplicate, the single-TSID path, multiway from five
// weights on (always when `direct`), else a pairwise fold.
Weight union_all_after_filter(KeptWeights kept, bool direct,
                              const std::function<Weight(const Weight&, const Weight&)>& pairwise,
                              const std::function<Weight(std::span<const Weight* const>)>& multiway);

// The incremental (from 64 entries) and rescan sweeps, forced for tests.
enum class SweepChoice { Auto, Incremental, Rescan };
void force_multiway_sweep_for_tests(SweepChoice choice);

}  // namespace kestrix::weight::detail
