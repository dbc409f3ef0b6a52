// Applying a compaction: rewriting weights through run-encoded remaps and
// renumbering the id map with them.
//
// A remap is cut into runs of consecutive old ids with one new id, so a long
// token or TSID range costs a binary search and a walk over the runs it
// overlaps, not a step per id. Each distinct weight and token set is
// rewritten once; the images the planner computed are reused (directly when
// TSIDs keep their numbers), and only what it did not cover is permuted here.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/artifact/compaction.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"

namespace kestrix::artifact {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Calls f(run) for every run overlapping [a, b].
template <class F>
void for_each_overlapping_run(std::span<const PermRun> runs, std::uint32_t a, std::uint32_t b, F&& f) {
  auto it = std::partition_point(runs.begin(), runs.end(), [&](const PermRun& r) { return r.end < a; });
  for (; it != runs.end() && it->start <= b; ++it) f(*it);
}

using Point = std::pair<std::uint32_t, TokenSet>;

bool is_identity(std::span<const std::uint32_t> remap) {
  for (std::size_t i = 0; i < remap.size(); ++i) {
    if (remap[i] != i) return false;
  }
  return true;
}

bool parallel_pool() { return base::process_pool().num_threads() >= 2; }

}  // namespace

TokenSet permute_rangeset_with_runs(const TokenSet& set, std::span<const PermRun> runs) {
  std::vector<std::uint32_t> targets;
  for (const ds::U32Range& r : set.ranges()) {
    for_each_overlapping_run(runs, r.start, r.end, [&](const PermRun& run) { targets.push_back(run.target); });
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return weight::shared_rangeset_artifact_local(weight::U32RangeSet::from_values(targets));
}

TokenSet lookup_permuted_token_set(const TokenSet& set, std::span<const PermRun> runs, const TokenSetImages& first,
                                   const TokenSetImages& second) {
  if (const TokenSet* t = first.find(set.identity())) return *t;
  if (const TokenSet* t = second.find(set.identity())) return *t;
  return weight::shared_rangeset(permute_rangeset_with_runs(set, runs).set());
}

Weight permute_weight_with_caches(const Weight& w, const PermutationContext& ctx, const TokenSetImages& first,
                                  const TokenSetImages& second) {
  if (w.is_empty() || w.is_full()) return w;
  auto image = [&](const TokenSet& s) {
    return ctx.token_identity ? s : lookup_permuted_token_set(s, ctx.token_runs, first, second);
  };
  if (ctx.tsid_identity) {
    if (ctx.token_identity) return w;
    weight::CompactRangeBuilder b;
    for (const weight::WeightEntry& e : w.entries()) b.push(e.start, e.end, image(e.value));
    return b.finish();
  }
  std::vector<Point> points;
  for (const weight::WeightEntry& e : w.entries()) {
    TokenSet t = image(e.value);
    for_each_overlapping_run(ctx.tsid_runs, e.start, e.end, [&](const PermRun& run) { points.emplace_back(run.target, t); });
  }
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.first < b.first; });
  if (ctx.tsid_bijective) {
    weight::CompactRangeBuilder b;
    for (const auto& [tsid, set] : points) b.push(tsid, tsid, set);
    return b.finish();
  }
  return Weight::union_sorted_point_entries(points);
}

TokenSetImages build_missing_global_permuted_token_cache(std::span<const Weight> weights,
                                                         const PermutationContext& ctx, const TokenSetImages& known) {
  TokenSetImages out;
  if (ctx.token_identity) return out;
  std::vector<TokenSet> sets;
  absl::flat_hash_set<std::uintptr_t> seen;
  for (const Weight& w : weights) {
    if (w.is_full() || w.is_empty()) continue;
    for (const weight::WeightEntry& e : w.entries()) {
      if (known.contains(e.value.identity())) continue;
      if (seen.insert(e.value.identity()).second) sets.push_back(e.value);
    }
  }
  const bool profile = env_flag("KESTRIX_PROFILE_COMPILE");
  std::size_t source_ranges = 0;
  std::size_t overlap_runs = 0;
  if (profile) {
    for (const TokenSet& s : sets) {
      source_ranges += s.num_ranges();
      for (const ds::U32Range& r : s.ranges()) {
        for_each_overlapping_run(ctx.token_runs, r.start, r.end, [&](const PermRun&) { ++overlap_runs; });
      }
    }
  }
  const auto t0 = Clock::now();
  std::vector<TokenSet> images = base::parallel_map(sets.size(), parallel_pool(), [&](std::size_t i) {
    return weight::shared_rangeset(permute_rangeset_with_runs(sets[i], ctx.token_runs).set());
  });
  std::size_t output_ranges = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    output_ranges += images[i].num_ranges();
    out.insert(sets[i], sets[i].identity(), std::move(images[i]));
  }
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "mapped_compaction_token_remap")
        .kv("token_sets", sets.size())
        .kv("source_ranges", source_ranges)
        .kv("perm_runs", ctx.token_runs.size())
        .kv("overlap_runs", overlap_runs)
        .kv("output_ranges", output_ranges)
        .ms("remap_ms", ms_since(t0))
        .to_stderr();
  }
  return out;
}

PermutedWeights apply_permutations_to_weight_set_with_token_remaps(std::span<const Weight> weights,
                                                                   std::span<const std::uint32_t> tsid_remap,
                                                                   std::span<const std::uint32_t> token_remap,
                                                                   TokenSetImages images) {
  const PermutationContext ctx(tsid_remap, token_remap);
  PermutedWeights out;
  out.precomputed = std::make_shared<PrecomputedTokenCompaction>();
  out.precomputed->token_sets = std::move(images);
  const TokenSetImages none;
  absl::flat_hash_set<std::uintptr_t> results;
  for (const Weight& w : weights) {
    Weight r = permute_weight_with_caches(w, ctx, none, out.precomputed->token_sets);
    if (!out.precomputed->weights.contains(w.ptr_key())) out.precomputed->weights.insert(w, w.ptr_key(), r);
    if (results.insert(r.ptr_key()).second) out.weights.push_back(std::move(r));
  }
  return out;
}

PermutedWeights apply_permutations_to_weight_set_with_cache(std::span<const Weight> weights,
                                                            std::span<const std::uint32_t> tsid_remap,
                                                            std::span<const std::uint32_t> token_remap) {
  const PermutationContext ctx(tsid_remap, token_remap);
  TokenSetImages images = build_missing_global_permuted_token_cache(weights, ctx, TokenSetImages());
  return apply_permutations_to_weight_set_with_token_remaps(weights, tsid_remap, token_remap, std::move(images));
}

std::vector<Weight> apply_permutations_to_weight_set(std::span<const Weight> weights,
                                                     std::span<const std::uint32_t> tsid_remap,
                                                     std::span<const std::uint32_t> token_remap) {
  return apply_permutations_to_weight_set_with_cache(weights, tsid_remap, token_remap).weights;
}

std::vector<TokenSet> collect_token_sets_after_permutation(std::span<const Weight> weights,
                                                           std::span<const std::uint32_t> token_remap) {
  const std::vector<PermRun> runs = permutation_runs(token_remap);
  absl::flat_hash_set<std::uintptr_t> seen;
  std::vector<RangeKey> keys;
  std::vector<TokenSet> out;
  absl::flat_hash_set<RangeKey> key_seen;
  for (const Weight& w : weights) {
    if (w.is_full() || w.is_empty()) continue;
    for (const weight::WeightEntry& e : w.entries()) {
      if (!seen.insert(e.value.identity()).second) continue;
      TokenSet image = permute_rangeset_with_runs(e.value, runs);
      if (key_seen.insert(rangeset_key(image)).second) out.push_back(std::move(image));
    }
  }
  return out;
}

void apply_perm_to_id_map(ManyToOneIdMap& map, std::span<const std::uint32_t> remap, std::size_t new_count) {
  std::vector<std::vector<std::uint32_t>> old_members = std::move(map.internal_to_originals);
  std::vector<std::uint32_t> old_reps = std::move(map.representative_original_ids);
  for (std::uint32_t& c : map.original_to_internal) {
    if (c != kUnmapped && c < remap.size()) c = remap[c];
  }
  std::vector<std::size_t> sizes(new_count, 0);
  for (std::size_t i = 0; i < old_members.size() && i < remap.size(); ++i) {
    if (remap[i] < new_count) sizes[remap[i]] += old_members[i].size();
  }
  std::vector<std::vector<std::uint32_t>> members(new_count);
  for (std::size_t j = 0; j < new_count; ++j) members[j].reserve(sizes[j]);
  std::vector<std::uint32_t> reps(new_count, kUnmapped);
  for (std::size_t i = 0; i < old_members.size() && i < remap.size(); ++i) {
    const std::uint32_t j = remap[i];
    if (j >= new_count) continue;
    members[j].insert(members[j].end(), old_members[i].begin(), old_members[i].end());
    if (reps[j] == kUnmapped) {
      if (i >= old_reps.size()) id_map_index_out_of_range(i, old_reps.size());
      reps[j] = old_reps[i];
    }
  }
  map.internal_to_originals = std::move(members);
  map.representative_original_ids = std::move(reps);
}

void apply_perm_to_deferred_tokens(InternalIdMap& map, std::span<const std::uint32_t> remap, std::size_t new_count) {
  std::shared_ptr<const std::vector<std::uint32_t>> list = std::move(map.deferred_vocab_singleton_original_ids);
  map.deferred_vocab_singleton_original_ids.reset();
  if (!list) return;
  ManyToOneIdMap m;
  if (!list->empty()) m.original_to_internal.assign(std::size_t{*std::max_element(list->begin(), list->end())} + 1, kUnmapped);
  m.internal_to_originals.resize(new_count);
  m.representative_original_ids.assign(new_count, kUnmapped);
  for (std::size_t i = 0; i < list->size() && i < remap.size(); ++i) {
    const std::uint32_t j = remap[i];
    if (j >= new_count) continue;
    const std::uint32_t t = (*list)[i];
    m.original_to_internal[t] = j;
    m.internal_to_originals[j].push_back(t);
    if (m.representative_original_ids[j] == kUnmapped) m.representative_original_ids[j] = t;
  }
  map.vocab_tokens = std::move(m);
}

std::pair<std::size_t, std::size_t> count_unique_storage_for_weight_refs(std::span<const Weight* const> weights) {
  absl::flat_hash_set<std::uintptr_t> seen_weights;
  absl::flat_hash_set<std::uintptr_t> seen_sets;
  std::size_t entries = 0;
  std::size_t ranges = 0;
  for (const Weight* w : weights) {
    if (seen_weights.insert(w->ptr_key()).second) entries += w->num_entries();
    for (const weight::WeightEntry& e : w->entries()) {
      if (seen_sets.insert(e.value.identity()).second) ranges += e.value.num_ranges();
    }
  }
  return {entries, ranges};
}

CompactReport apply_compaction_plan_to_weight_refs(std::span<Weight* const> weights, InternalIdMap& id_map,
                                                   bool collect_stats, const DimensionCompaction& plan) {
  const bool profile = env_flag("KESTRIX_PROFILE_COMPILE");
  const auto t0 = Clock::now();
  const std::size_t tsids_before = id_map.tokenizer_states.num_classes();
  const std::size_t tokens_before = id_map.num_internal_tokens();
  const bool stats = collect_stats && weights.size() <= 4096;
  auto t = Clock::now();
  std::pair<std::size_t, std::size_t> before{};
  std::vector<const Weight*> ro(weights.begin(), weights.end());
  if (stats) before = count_unique_storage_for_weight_refs(ro);
  const double storage_before_ms = ms_since(t);

  t = Clock::now();
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> unique_ids;
  std::vector<Weight> unique;
  for (Weight* w : weights) {
    if (unique_ids.try_emplace(w->ptr_key(), static_cast<std::uint32_t>(unique.size())).second) unique.push_back(*w);
  }
  const double unique_ms = ms_since(t);

  const bool tsids_same = plan.num_tsids_after == tsids_before && is_identity(plan.tsid_remap);
  const bool tokens_same = plan.num_tokens_after == tokens_before && is_identity(plan.token_remap);
  t = Clock::now();
  if (!(tsids_same && tokens_same)) {
    const bool detail = env_flag("KESTRIX_PROFILE_COMPILE");
    const auto td = Clock::now();
    static const PrecomputedTokenCompaction kNothing;
    const PrecomputedTokenCompaction& pre = plan.precomputed ? *plan.precomputed : kNothing;
    const PermutationContext ctx(plan.tsid_remap, plan.token_remap);
    const bool direct = ctx.tsid_identity;
    std::optional<PermutationContext> second;
    if (!ctx.tsid_identity && !ctx.token_identity) {
      const std::vector<std::uint32_t> identity_tokens = [&] {
        std::vector<std::uint32_t> v(plan.token_remap.size());
        for (std::uint32_t i = 0; i < v.size(); ++i) v[i] = i;
        return v;
      }();
      second.emplace(plan.tsid_remap, identity_tokens);
    }
    bool all_covered = true;
    if (!ctx.token_identity) {
      for (const Weight& w : unique) {
        const bool covered = (direct || second) && pre.weights.contains(w.ptr_key());
        if (!covered) {
          all_covered = false;
          break;
        }
      }
    }
    auto tf = Clock::now();
    TokenSetImages fallback;
    if (!all_covered) fallback = build_missing_global_permuted_token_cache(unique, ctx, pre.token_sets);
    const double fallback_ms = ms_since(tf);
    tf = Clock::now();
    const TokenSetImages none;
    std::vector<Weight> results = base::parallel_map(unique.size(), parallel_pool(), [&](std::size_t i) {
      const Weight& w = unique[i];
      const Weight* planned = pre.weights.find(w.ptr_key());
      if (direct && planned) return *planned;
      if (second && planned) return permute_weight_with_caches(*planned, *second, none, none);
      return permute_weight_with_caches(w, ctx, pre.token_sets, fallback);
    });
    const double transform_ms = ms_since(tf);
    tf = Clock::now();
    const double map_ms = ms_since(tf);
    tf = Clock::now();
    for (Weight* w : weights) *w = results[unique_ids.at(w->ptr_key())];
    const double writeback_ms = ms_since(tf);
    if (detail) {
      base::DiagLine(base::diag_prefix::kProfile, "mapped_compaction_apply_detail")
          .kv("weights", weights.size())
          .kv("unique_weights", unique.size())
          .kv("planned_token_sets", pre.token_sets.size())
          .kv("planned_weight_remaps", pre.weights.size())
          .kv("direct_weight_remaps", direct)
          .kv("fallback_token_sets", fallback.size())
          .ms("fallback_cache_ms", fallback_ms)
          .ms("transform_ms", transform_ms)
          .ms("map_ms", map_ms)
          .ms("writeback_ms", writeback_ms)
          .ms("total_ms", ms_since(td))
          .to_stderr();
    }
  }
  const double apply_weights_ms = ms_since(t);

  t = Clock::now();
  if (!tsids_same) apply_perm_to_id_map(id_map.tokenizer_states, plan.tsid_remap, plan.num_tsids_after);
  if (!tokens_same) {
    if (id_map.deferred_vocab_singleton_original_ids) {
      apply_perm_to_deferred_tokens(id_map, plan.token_remap, plan.num_tokens_after);
    } else {
      apply_perm_to_id_map(id_map.vocab_tokens, plan.token_remap, plan.num_tokens_after);
    }
  }
  const double apply_id_map_ms = ms_since(t);

  t = Clock::now();
  std::pair<std::size_t, std::size_t> after{};
  if (stats) {
    std::vector<const Weight*> ro2(weights.begin(), weights.end());
    after = count_unique_storage_for_weight_refs(ro2);
  }
  const double storage_after_ms = ms_since(t);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "mapped_compaction_apply")
        .kv("weights", weights.size())
        .kv("unique_weights", unique.size())
        .kv("tsids_before", tsids_before)
        .kv("tsids_after", plan.num_tsids_after)
        .kv("tokens_before", tokens_before)
        .kv("tokens_after", plan.num_tokens_after)
        .ms("storage_before_ms", storage_before_ms)
        .ms("unique_ms", unique_ms)
        .ms("apply_weights_ms", apply_weights_ms)
        .ms("apply_id_map_ms", apply_id_map_ms)
        .ms("storage_after_ms", storage_after_ms)
        .ms("total_ms", ms_since(t0))
        .to_stderr();
  }
  CompactReport report;
  if (stats) {
    report.stats = CompactStats{tsids_before, plan.num_tsids_after, tokens_before, plan.num_tokens_after, before.second,
                                after.second};
  }
  report.tsid_remap = plan.tsid_remap;
  report.token_remap = plan.token_remap;
  return report;
}

}  // namespace kestrix::artifact
