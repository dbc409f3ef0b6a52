// Planning a dimension compaction.
//
// Tokens first: merged by equal profiles of token sets, then ordered (or
// left in merge order), and every token set's image over the new tokens
// computed once. Then TSIDs: the profile of a TSID is, per weight covering
// it, the class of its token set after token remapping (classes unique per
// weight, equal within a weight for equal content), so two TSIDs merge
// exactly when no weight can tell them apart once tokens are merged. The
// images and (when the TSID order needs them) the token-remapped weights go
// into the plan, so applying it recomputes nothing.
//
// Expensive plans run on a dedicated pool ("kestrix-compact-{}") unless the
// caller is already a pool worker: a worker never waits on another pool.
//
// The globally exact and almost-optimal orders are not built here; their
// switches are not read and every plan takes the default road.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/artifact/compaction.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"

namespace kestrix::artifact {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A thread count past any machine's is a typing slip, not a request.
constexpr std::uint64_t kMaxCompactionThreads = 256;

std::vector<std::uint32_t> identity_remap(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

template <class F>
auto run_with_compaction_thread_pool(F&& f) -> decltype(f()) {
  if (base::thread_in_any_pool()) return f();
  static const std::pair<bool, std::size_t> wanted = compaction_thread_count();
  if (!wanted.first) return f();
  base::ThreadPool& pool = base::dedicated_pool("kestrix-compact", wanted.second);
  return pool.install(std::forward<F>(f));
}

// Per-TSID profiles of per-weight token-set classes.
std::vector<std::vector<std::uint32_t>> tsid_profiles(std::span<const Weight> unique, std::size_t tsids,
                                                      const PermutationContext& ctx, const TokenSetImages& images) {
  std::vector<std::vector<std::uint32_t>> profiles(tsids);
  std::uint32_t counter = 0;
  for (const Weight& w : unique) {
    if (w.is_full() || w.is_empty()) continue;
    absl::flat_hash_map<std::uintptr_t, std::uint32_t> by_identity;
    absl::flat_hash_map<RangeKey, std::uint32_t> by_content;
    for (const weight::WeightEntry& e : w.entries()) {
      std::uint32_t cls = 0;
      if (auto it = by_identity.find(e.value.identity()); it != by_identity.end()) {
        cls = it->second;
      } else {
        const TokenSet* image = &e.value;
        if (!ctx.token_identity) {
          image = images.find(e.value.identity());
          if (!image) base::fail_internal_invariant("token plan must remap every source token set");
        }
        auto [c, inserted] = by_content.try_emplace(rangeset_key(*image), counter);
        if (inserted) ++counter;
        cls = c->second;
        by_identity.emplace(e.value.identity(), cls);
      }
      if (e.start >= tsids) continue;
      const std::size_t last = std::min<std::size_t>(e.end, tsids - 1);
      for (std::size_t t = e.start; t <= last; ++t) profiles[t].push_back(cls);
    }
  }
  return profiles;
}

}  // namespace

std::pair<bool, std::size_t> compaction_thread_count() {
  const std::uint64_t n = std::min(base::env_u64("KESTRIX_COMPACTION_THREADS", 0), kMaxCompactionThreads);
  if (n > 0) return {n >= 2, static_cast<std::size_t>(n)};
  const std::size_t p = base::available_parallelism();
  if (p == 0) return {false, 0};
  return {p >= 2, std::min<std::size_t>(p, 16)};
}

DimensionCompaction build_dimension_compaction(std::span<const Weight> unique, std::size_t references,
                                               std::uint32_t tsid_count, std::uint32_t token_count,
                                               PlanOptions options) {
  const bool exact_orders = options.expensive_layout && options.reorder_groups &&
                            (references > 4 * unique.size() || env_flag("KESTRIX_FORCE_EXACT_PROFILE_LAYOUT"));
  const bool profile = env_flag("KESTRIX_PROFILE_COMPILE");
  const auto t0 = Clock::now();
  const bool fused = !options.reorder_groups && options.identity_tsids_if_unmerged && options.skip_tsid_merge;

  // Token merge.
  auto t = Clock::now();
  Grouping tokens;
  std::optional<TokenSetImages> images;
  bool merged = false;
  if (fused) {
    if (token_count == 0) {
      images.emplace();
      merged = true;
    } else {
      std::vector<TokenSet> sets;
      absl::flat_hash_set<std::uintptr_t> seen;
      for (const Weight& w : unique) {
        if (w.is_full() || w.is_empty()) continue;
        for (const weight::WeightEntry& e : w.entries()) {
          if (seen.insert(e.value.identity()).second) sets.push_back(e.value);
        }
      }
      if (sets.size() >= 65 && exact_token_merge_sweep_enabled()) {
        FusedTokenMerge f = build_exact_token_merge_permutation_multiword_sweep_with_remaps(sets, token_count);
        tokens = std::move(f.grouping);
        images = std::move(f.images);
        merged = true;
      }
    }
  }
  if (!merged) tokens = build_exact_token_merge_permutation(unique, token_count);
  const double token_merge_ms = ms_since(t);

  t = Clock::now();
  std::vector<std::uint32_t> token_remap;
  if (!options.reorder_groups) {
    token_remap = std::move(tokens.groups);
  } else if (exact_orders) {
    token_remap = order_token_groups_exact_profile(unique, std::move(tokens.groups), tokens.count);
  } else {
    token_remap = order_token_groups_sketch(unique, std::move(tokens.groups), tokens.count);
  }
  const double token_order_ms = ms_since(t);

  const std::vector<std::uint32_t> identity_tsids = identity_remap(tsid_count);
  const PermutationContext ctx(identity_tsids, token_remap);
  t = Clock::now();
  if (!images) images = build_missing_global_permuted_token_cache(unique, ctx, TokenSetImages());
  const double token_remap_ms = ms_since(t);

  t = Clock::now();
  Grouping tsids;
  if (options.skip_tsid_merge) {
    tsids = {identity_tsids, tsid_count};
  } else if (tsid_count > 0) {
    tsids = build_profile_merge_permutation(tsid_profiles(unique, tsid_count, ctx, *images));
  }
  const double tsid_merge_ms = ms_since(t);

  t = Clock::now();
  const bool materialized = options.reorder_groups && tsids.count != tsid_count;
  DimensionCompaction plan;
  if (materialized) {
    PermutedWeights w = apply_permutations_to_weight_set_with_token_remaps(unique, identity_tsids, token_remap,
                                                                           std::move(*images));
    plan.tsid_remap = exact_orders ? order_tsid_groups_exact_profile(w.weights, std::move(tsids.groups), tsids.count,
                                                                     static_cast<std::uint32_t>(tokens.count))
                                   : order_tsid_groups_sketch(w.weights, std::move(tsids.groups), tsids.count,
                                                              static_cast<std::uint32_t>(tokens.count));
    plan.precomputed = std::move(w.precomputed);
  } else {
    auto pre = std::make_shared<PrecomputedTokenCompaction>();
    pre->token_sets = std::move(*images);
    plan.precomputed = std::move(pre);
    plan.tsid_remap = options.identity_tsids_if_unmerged && tsids.count == tsid_count ? identity_tsids
                                                                                      : std::move(tsids.groups);
  }
  const double tsid_order_ms = ms_since(t);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "mapped_compaction_default_detail")
        .kv("unique_weights", unique.size())
        .kv("num_tsids", tsid_count)
        .kv("num_tokens", token_count)
        .kv("merged_tokens", tokens.count)
        .kv("merged_tsids", tsids.count)
        .kv("fused_token_compaction", fused)
        .ms("token_merge_ms", token_merge_ms)
        .ms("token_order_ms", token_order_ms)
        .ms("token_remap_ms", token_remap_ms)
        .ms("tsid_merge_ms", tsid_merge_ms)
        .ms("tsid_order_ms", tsid_order_ms)
        .kv("materialized_token_weights", materialized)
        .ms("total_ms", ms_since(t0))
        .to_stderr();
  }
  plan.token_remap = std::move(token_remap);
  plan.num_tsids_after = tsids.count;
  plan.num_tokens_after = tokens.count;
  return plan;
}

CompactPlan plan_compaction_for_weight_refs(std::span<const Weight* const> weights, const InternalIdMap& id_map,
                                            PlanOptions options) {
  const bool profile = env_flag("KESTRIX_PROFILE_COMPILE");
  const auto t0 = Clock::now();
  const std::uint32_t tsids = id_map.tokenizer_states.num_classes();
  const auto tokens = static_cast<std::uint32_t>(id_map.num_internal_tokens());
  auto t = Clock::now();
  std::vector<Weight> unique;
  absl::flat_hash_set<std::uintptr_t> seen;
  for (const Weight* w : weights) {
    if (seen.insert(w->ptr_key()).second) unique.push_back(*w);
  }
  const double unique_ms = ms_since(t);
  t = Clock::now();
  auto build = [&] { return build_dimension_compaction(unique, weights.size(), tsids, tokens, options); };
  DimensionCompaction plan = options.expensive_layout ? run_with_compaction_thread_pool(build) : build();
  const double build_ms = ms_since(t);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "mapped_compaction_plan")
        .kv("weights", weights.size())
        .kv("unique_weights", unique.size())
        .kv("tsids_before", tsids)
        .kv("tsids_after", plan.num_tsids_after)
        .kv("tokens_before", tokens)
        .kv("tokens_after", plan.num_tokens_after)
        .kv("expensive_layout", options.expensive_layout)
        .ms("unique_ms", unique_ms)
        .ms("build_ms", build_ms)
        .ms("total_ms", ms_since(t0))
        .to_stderr();
  }
  return plan;
}

}  // namespace kestrix::artifact
