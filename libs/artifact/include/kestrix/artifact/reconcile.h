// Bringing weights written over different id maps onto one map.
//
// A weight names (local TSID, local token) pairs; on a common map that
// refines the local one each local id splits into a list of common ids, and
// the image of a weight is every (common TSID, common token) pair its local
// pairs split into. The rewrite of one weight picks the cheapest strategy the
// lists allow:
//   - identity TSIDs: only token sets change, TSID ranges stay;
//   - injective maps on both sides: each local id has at most one image;
//   - disjoint runs: each local id's images are runs of consecutive ids, so
//     a whole local range maps to one range when the runs abut (spans);
//   - general: per common TSID, the union of what lands there.
// A batch deduplicates weights by handle, and when both run maps exist it
// remaps every distinct token set once for the whole batch.
//
// Reconciling two groups of weights: when one map refines the other, the
// finer map is the common map and only the coarser side is rewritten;
// otherwise the coarsest common refinement is built and both are. Deferred
// token maps are materialised on entry, so no token set is read under the
// wrong map. Results are computed before any slot is written, so a stop
// half-way leaves the weights as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/artifact/common_id_map.h"
#include "kestrix/artifact/id_maps.h"
#include "kestrix/weight/weight.h"

namespace kestrix::artifact {

using weight::TokenSet;
using weight::Weight;

// Token-set remaps keyed by the source set's identity. Each entry holds the
// source handle too, so its address cannot be reused while the key lives.
class TokenRemapCache {
 public:
  const TokenSet* find(const TokenSet& source) const {
    auto it = map_.find(source.identity());
    return it == map_.end() ? nullptr : &it->second.second;
  }
  const TokenSet& insert(const TokenSet& source, TokenSet image) {
    return map_.try_emplace(source.identity(), source, std::move(image)).first->second.second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  absl::flat_hash_map<std::uintptr_t, std::pair<TokenSet, TokenSet>> map_;
};

using RangeRemapTable = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, TokenSet>;

// ----- token-set strategies -----
TokenSet remap_token_set_with_general_map(const TokenSet& source, const LocalToCommon& lists, TokenRemapCache& cache);
TokenSet remap_token_set_with_injective_map(const TokenSet& source, const InjectiveLocalMap& map,
                                            TokenRemapCache& cache);
TokenSet remap_token_set_with_disjoint_runs(const TokenSet& source, const DisjointRunLocalMap& map,
                                            TokenRemapCache& cache);
TokenSet remap_token_set_with_disjoint_runs_uncached(const TokenSet& source, const DisjointRunLocalMap& map);
TokenSet remap_local_token_range_with_disjoint_runs(std::uint32_t start, std::uint32_t end,
                                                    const DisjointRunLocalMap& map);
TokenSet remap_token_set_with_precomputed_local_ranges(const TokenSet& source, const RangeRemapTable& table);

// ----- weight strategies -----
Weight remap_weight_with_identity_tsids(const Weight& w, const InjectiveLocalMap* token_injective,
                                        const DisjointRunLocalMap* token_runs, const TokenRemapCache* global,
                                        const LocalToCommon& token_lists);
Weight remap_weight_with_injective_maps(const Weight& w, const InjectiveLocalMap& tsid_map,
                                        const InjectiveLocalMap& token_map, const TokenRemapCache* global,
                                        TokenRemapCache& cache);
// None: the general strategy handles this weight.
std::optional<Weight> remap_weight_with_disjoint_tsid_runs(const Weight& w, const DisjointRunLocalMap& tsid_map,
                                                           const InjectiveLocalMap* token_injective,
                                                           const DisjointRunLocalMap* token_runs,
                                                           const TokenRemapCache* global,
                                                           const LocalToCommon& token_lists, TokenRemapCache& cache);
// The full weight becomes the image of the local domain. Common TSIDs whose
// contributions are all empty are left out, as every other strategy does.
Weight remap_weight_general(const Weight& w, const LocalToCommon& tsid_lists, const LocalToCommon& token_lists,
                            std::size_t common_tsids);

// ----- batches -----
// The remapped weight of every slot, in slot order; the slots are not
// written.
std::vector<Weight> remap_weights_computed(std::span<Weight* const> weights, const LocalToCommon& tsid_local_to_common,
                                           const LocalToCommon& token_local_to_common, std::size_t common_tsids);
// Rewrites every slot in place.
void remap_weights_with_maps(std::span<Weight* const> weights, const LocalToCommon& tsid_local_to_common,
                             const LocalToCommon& token_local_to_common, std::size_t common_tsids);

// ----- reconciling maps -----
// A refines the map whose array is `b`: every class of A lies inside one
// class of B or entirely outside B's domain.
bool many_to_one_id_map_refines(const ManyToOneIdMap& a, std::span<const std::uint32_t> b, bool allow_unmapped);
// Lexer states without unmapped ids, tokens with.
bool internal_id_map_refines(const InternalIdMap& a, const InternalIdMap& b);

// `common` must refine `local`.
void remap_weights_into_existing_common(std::span<Weight* const> weights, const InternalIdMap& local,
                                        const InternalIdMap& common);
// Both sides end on one map; both maps are replaced by it.
void reconcile_weight_id_maps(std::span<Weight* const> left, InternalIdMap& left_map, std::span<Weight* const> right,
                              InternalIdMap& right_map);
// As above, the maps unchanged and the common map returned.
InternalIdMap reconcile_weight_id_maps_into_common(std::span<Weight* const> left, const InternalIdMap& left_map,
                                                   std::span<Weight* const> right, const InternalIdMap& right_map);
// Always through a newly built common map.
InternalIdMap reconcile_weight_id_maps_into_forced_common(std::span<Weight* const> left, const InternalIdMap& left_map,
                                                          std::span<Weight* const> right,
                                                          const InternalIdMap& right_map);

}  // namespace kestrix::artifact
