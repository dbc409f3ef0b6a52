// Putting automata built over local id maps onto one global id map.
//
// A global class stands for a distinct tuple of the sources' local classes
// (u32::MAX where a source leaves the id unmapped, a legal component that
// sorts last); classes are numbered in ascending order of their tuples, so
// the numbering depends only on the inputs. When no token belongs to two
// sources the token classes are simply the sources' classes laid end to
// end, which is the same numbering without building tuples.
//
// Weights are then rewritten from local to global ids: a local pair (t, c)
// becomes every global (g, G) with g inside t and G inside c. Every remap
// memoises by the identity of weights and token sets, which the automaton
// being remapped keeps alive for the whole call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/dwa_merge/types.h"
#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::dwa_merge {

using weight::TokenSet;
using weight::Weight;
using weighted_automata::NWA;

// Per local id, the ascending global ids it stands for.
using LocalToGlobal = std::vector<std::vector<std::uint32_t>>;

struct UnifiedGlobalIdMap {
  InternalIdMap id_map;
  // Present when the token domains were disjoint: per source, the global
  // token of each local token (u32::MAX for a local class without tokens).
  std::optional<std::vector<std::vector<std::uint32_t>>> local_to_global_tokens;
};

// Stops (invariant) on no inputs; one input comes back as it is.
InternalIdMap merge_internal_id_maps_only(std::span<const InternalIdMap* const> inputs, std::size_t num_raw_states,
                                          std::uint32_t max_original_token_id);
UnifiedGlobalIdMap build_unified_global_id_map(std::span<const InternalIdMap* const> inputs,
                                               std::size_t num_raw_states, std::uint32_t max_original_token_id);
LocalToGlobal build_local_to_global_tsid_map(const InternalIdMap& local, const InternalIdMap& global);
LocalToGlobal build_local_to_global_token_map(const InternalIdMap& local,
                                              std::span<const std::uint32_t> global_original_to_internal);
bool inputs_have_disjoint_token_domains(std::span<const LocalIdMapTerminalDwa> inputs,
                                        std::uint32_t max_original_token_id);

// ----- token remaps and weight remapping -----

// Identity-keyed caches that hold their keys' values alive.
class TokenSetCache {
 public:
  const TokenSet* find(std::uintptr_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.second;
  }
  const TokenSet& insert(const TokenSet& source, TokenSet image) {
    return map_.try_emplace(source.identity(), source, std::move(image)).first->second.second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<std::uintptr_t, std::pair<TokenSet, TokenSet>> map_;
};

class WeightCache {
 public:
  const Weight* find(const Weight& w) const {
    auto it = map_.find(w.ptr_key());
    return it == map_.end() ? nullptr : &it->second.second;
  }
  const Weight& insert(const Weight& source, Weight image) {
    return map_.try_emplace(source.ptr_key(), source, std::move(image)).first->second.second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<std::uintptr_t, std::pair<Weight, Weight>> map_;
};

class TokenRemap {
 public:
  static TokenRemap lists(const LocalToGlobal& lists) { return TokenRemap(&lists, 0, 0); }
  static TokenRemap offset(std::uint32_t offset, std::uint32_t count) { return TokenRemap(nullptr, offset, count); }

  bool is_offset() const { return lists_ == nullptr; }
  // Every global token the source can produce. Stops with "global token
  // offset overflow" when an offset block passes u32::MAX.
  TokenSet all_global_tokens() const;
  TokenSet map_tokens(const TokenSet& local, TokenSetCache& cache) const;

 private:
  TokenRemap(const LocalToGlobal* l, std::uint32_t o, std::uint32_t c) : lists_(l), offset_(o), count_(c) {}
  const LocalToGlobal* lists_;
  std::uint32_t offset_;
  std::uint32_t count_;
};

using TsidRuns = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
TsidRuns build_local_to_global_tsid_runs(const LocalToGlobal& tsids);

// The general remap. Entries whose tokens map to nothing are dropped, as the
// run and block remaps drop them.
Weight remap_weight_with_token_remap(const Weight& w, const LocalToGlobal& tsids, const TokenRemap& remap,
                                     std::uint32_t global_tsid_count, TokenSetCache& token_cache);
Weight remap_weight_cached(const Weight& w, const LocalToGlobal& tsids, const TokenRemap& remap,
                           std::uint32_t global_tsid_count, WeightCache& weight_cache, TokenSetCache& token_cache);
Weight remap_weight_cached_with_tsid_runs(const Weight& w, const LocalToGlobal& tsids, const TsidRuns& runs,
                                          const TokenRemap& remap, std::uint32_t global_tsid_count,
                                          WeightCache& weight_cache, TokenSetCache& token_cache);
Weight remap_weight_with_contiguous_tsid_blocks_cached(const Weight& w,
                                                       std::span<const std::pair<std::uint32_t, std::uint32_t>> blocks,
                                                       const TokenRemap& remap, WeightCache& weight_cache,
                                                       TokenSetCache& token_cache);
// In place; transitions and final weights that become empty are removed.
void remap_dwa_with_token_remap(DWA& dwa, const LocalToGlobal& tsids, const TokenRemap& remap,
                                std::uint32_t global_tsid_count);
void remap_nwa_with_maps(NWA& nwa, const LocalToGlobal& tsids, const TokenRemap& remap,
                         std::uint32_t global_tsid_count);

}  // namespace kestrix::dwa_merge
