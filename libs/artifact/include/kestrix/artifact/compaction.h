// Dimension compaction: renumbering an artifact's TSIDs and internal token
// ids so its weights store fewer, longer ranges.
//
// Ids that no weight can tell apart are merged (tokens with equal profiles
// of token sets, TSIDs with equal profiles of per-weight set classes), and
// the merged groups are laid out so that ids touched by the same sets get
// neighbouring numbers. The planner computes the renumbering (a
// DimensionCompaction) from a list of weights without changing anything;
// the apply step rewrites the weights and the id map together.
//
// Identities (addresses of shared content) key every cache here; the plan
// holds the token-set images it computed, keyed by identity, so it is valid
// only while the planned weights are alive, which the callers guarantee by
// applying right after planning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/artifact/id_maps.h"
#include "kestrix/weight/weight.h"

namespace kestrix::artifact {

using weight::TokenSet;
using weight::Weight;

// ----- plan records -----

// Identity-keyed images; each entry holds its source handle so the key's
// address stays reserved while the entry lives.
template <class Image, class Source>
class IdentityMap {
 public:
  const Image* find(std::uintptr_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.second;
  }
  void insert(const Source& source, std::uintptr_t key, Image image) {
    map_.try_emplace(key, source, std::move(image));
  }
  bool contains(std::uintptr_t key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : map_) f(k, v.second);
  }

 private:
  absl::flat_hash_map<std::uintptr_t, std::pair<Source, Image>> map_;
};

using TokenSetImages = IdentityMap<TokenSet, TokenSet>;
using WeightImages = IdentityMap<Weight, Weight>;

struct PrecomputedTokenCompaction {
  TokenSetImages token_sets;
  WeightImages weights;
};

struct DimensionCompaction {
  std::vector<std::uint32_t> tsid_remap;
  std::vector<std::uint32_t> token_remap;
  std::shared_ptr<const PrecomputedTokenCompaction> precomputed;
  std::size_t num_tsids_after = 0;
  std::size_t num_tokens_after = 0;
};
using CompactPlan = DimensionCompaction;

struct CompactStats {
  std::size_t tsids_before = 0;
  std::size_t tsids_after = 0;
  std::size_t tokens_before = 0;
  std::size_t tokens_after = 0;
  std::size_t token_ranges_before = 0;
  std::size_t token_ranges_after = 0;
  friend bool operator==(const CompactStats&, const CompactStats&) = default;
};

struct CompactReport {
  std::optional<CompactStats> stats;
  std::vector<std::uint32_t> tsid_remap;
  std::vector<std::uint32_t> token_remap;
};

using RangeKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
RangeKey rangeset_key(const TokenSet& set);

// The compaction switch rule: off when unset, empty, "0" or "false" (any
// case, trimmed); on for every other value, "no" and "off" included.
bool env_flag(std::string_view name);

// ----- merges and remap primitives -----

struct PermRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t target = 0;
  friend bool operator==(const PermRun&, const PermRun&) = default;
};

std::vector<PermRun> permutation_runs(std::span<const std::uint32_t> remap);

struct PermutationContext {
  std::vector<PermRun> tsid_runs;
  std::vector<PermRun> token_runs;
  std::size_t tsid_target_count = 0;
  bool tsid_identity = true;
  bool tsid_bijective = true;
  bool token_identity = true;
  PermutationContext(std::span<const std::uint32_t> tsid_remap, std::span<const std::uint32_t> token_remap);
};

struct Grouping {
  std::vector<std::uint32_t> groups;
  std::size_t count = 0;
};

// Tokens merged exactly when the same token sets contain them; classes
// numbered by first token.
Grouping build_exact_token_merge_permutation(std::span<const Weight> weights, std::size_t token_count);
// The sweep over sets collected by the caller (at least 65), also giving
// every set's image over the classes.
struct FusedTokenMerge {
  Grouping grouping;
  TokenSetImages images;
};
FusedTokenMerge build_exact_token_merge_permutation_multiword_sweep_with_remaps(std::span<const TokenSet> sets,
                                                                                std::size_t token_count);
bool exact_token_merge_sweep_enabled();
// Ids with equal profiles share a group; groups in ascending profile order.
Grouping build_profile_merge_permutation(std::span<const std::vector<std::uint32_t>> profiles);
// Each id's group replaced by the group's position in `order`.
std::vector<std::uint32_t> compose_group_layout(std::vector<std::uint32_t> groups, std::span<const std::size_t> order);

// ----- renumbering id maps, storage counts -----

void apply_perm_to_id_map(ManyToOneIdMap& map, std::span<const std::uint32_t> remap, std::size_t new_count);
// Rebuilds a deferred token side straight in its renumbered form.
void apply_perm_to_deferred_tokens(InternalIdMap& map, std::span<const std::uint32_t> remap, std::size_t new_count);
// (entries of the distinct weights, ranges of their distinct token sets).
std::pair<std::size_t, std::size_t> count_unique_storage_for_weight_refs(std::span<const Weight* const> weights);
inline std::pair<std::size_t, std::size_t> count_interned_ranges_for_weight_refs(std::span<const Weight* const> weights) {
  return count_unique_storage_for_weight_refs(weights);
}

// ----- rewriting weights through remaps -----

TokenSet permute_rangeset_with_runs(const TokenSet& set, std::span<const PermRun> runs);
TokenSet lookup_permuted_token_set(const TokenSet& set, std::span<const PermRun> runs, const TokenSetImages& first,
                                   const TokenSetImages& second);
Weight permute_weight_with_caches(const Weight& w, const PermutationContext& ctx, const TokenSetImages& first,
                                  const TokenSetImages& second);
TokenSetImages build_missing_global_permuted_token_cache(std::span<const Weight> weights,
                                                         const PermutationContext& ctx, const TokenSetImages& known);
struct PermutedWeights {
  std::vector<Weight> weights;  // distinct results, first occurrence order
  std::shared_ptr<PrecomputedTokenCompaction> precomputed;
};
PermutedWeights apply_permutations_to_weight_set_with_token_remaps(std::span<const Weight> weights,
                                                                   std::span<const std::uint32_t> tsid_remap,
                                                                   std::span<const std::uint32_t> token_remap,
                                                                   TokenSetImages images);
PermutedWeights apply_permutations_to_weight_set_with_cache(std::span<const Weight> weights,
                                                            std::span<const std::uint32_t> tsid_remap,
                                                            std::span<const std::uint32_t> token_remap);
std::vector<Weight> apply_permutations_to_weight_set(std::span<const Weight> weights,
                                                     std::span<const std::uint32_t> tsid_remap,
                                                     std::span<const std::uint32_t> token_remap);
std::vector<TokenSet> collect_token_sets_after_permutation(std::span<const Weight> weights,
                                                           std::span<const std::uint32_t> token_remap);

// ----- layouts -----

std::vector<std::uint32_t> order_tsid_groups_sketch(std::span<const Weight> weights, std::vector<std::uint32_t> groups,
                                                    std::size_t group_count, std::uint32_t token_count);
std::vector<std::uint32_t> order_tsid_groups_exact_profile(std::span<const Weight> weights,
                                                           std::vector<std::uint32_t> groups, std::size_t group_count,
                                                           std::uint32_t token_count);
std::vector<std::uint32_t> order_token_groups_sketch(std::span<const Weight> weights, std::vector<std::uint32_t> groups,
                                                     std::size_t group_count);
std::vector<std::uint32_t> order_token_groups_exact_profile(std::span<const Weight> weights,
                                                            std::vector<std::uint32_t> groups, std::size_t group_count);
RangeKey mapped_rangeset_key_with_runs(const TokenSet& set, std::span<const PermRun> runs);
struct GroupSketch {
  std::uint64_t slots[4] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
};
std::vector<std::size_t> sketch_layout_from_group_sketches(std::vector<GroupSketch> sketches,
                                                           std::vector<std::uint64_t> counts);
std::vector<std::size_t> exact_profile_layout_from_group_profiles(std::vector<std::vector<std::uint32_t>> profiles);

// ----- planning and applying -----

struct PlanOptions {
  bool expensive_layout = false;
  bool reorder_groups = false;
  bool identity_tsids_if_unmerged = false;
  bool skip_tsid_merge = false;
};

CompactPlan plan_compaction_for_weight_refs(std::span<const Weight* const> weights, const InternalIdMap& id_map,
                                            PlanOptions options);
DimensionCompaction build_dimension_compaction(std::span<const Weight> unique, std::size_t references,
                                               std::uint32_t tsid_count, std::uint32_t token_count,
                                               PlanOptions options);
// (whether a pool is wanted, its thread count); KESTRIX_COMPACTION_THREADS
// when it parses to n > 0, else the machine's parallelism capped at 16.
std::pair<bool, std::size_t> compaction_thread_count();

CompactReport apply_compaction_plan_to_weight_refs(std::span<Weight* const> weights, InternalIdMap& id_map,
                                                   bool collect_stats, const DimensionCompaction& plan);

}  // namespace kestrix::artifact
