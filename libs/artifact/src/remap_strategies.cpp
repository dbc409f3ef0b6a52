// Per-weight rewrites from local ids to common ids.
//
// Every strategy computes the same image (every (common TSID, common token)
// pair that a local pair of the weight splits into); they differ in cost.
// The identity, injective and run strategies keep the weight's TSID ranges
// or turn each into one run and never union token sets; the general one
// unions per common TSID and costs one slot per common TSID. Entries whose
// token set maps to nothing are dropped by all four, so an empty set never
// reaches a weight.
//
// Token sets are remapped once per weight (the per-weight cache) or once per
// batch (the global cache the batch driver builds when both run maps exist);
// a set missing from a given global cache is a broken invariant.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "kestrix/artifact/reconcile.h"
#include "kestrix/base/guards.h"

namespace kestrix::artifact {

namespace {

using Run = std::tuple<std::uint32_t, std::uint32_t, TokenSet>;

TokenSet from_values(std::vector<std::uint32_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return weight::shared_rangeset(weight::U32RangeSet::from_values(values));
}

TokenSet from_ranges(std::vector<ds::U32Range>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ds::U32Range& a, const ds::U32Range& b) { return a.start < b.start; });
  weight::U32RangeSet s;
  for (const ds::U32Range& r : ranges) s.insert(r.start, r.end);
  return weight::shared_rangeset(std::move(s));
}

const TokenSet& from_global(const TokenRemapCache& global, const TokenSet& source) {
  const TokenSet* t = global.find(source);
  if (!t) base::fail_internal_invariant("precomputed token remap must cover every source token set");
  return *t;
}

// Global cache, else the injective map, else the run map, else the lists.
TokenSet remap_in_token_order(const TokenSet& source, const InjectiveLocalMap* injective,
                              const DisjointRunLocalMap* runs, const TokenRemapCache* global,
                              const LocalToCommon& lists, TokenRemapCache& cache) {
  if (global) return from_global(*global, source);
  if (injective) return remap_token_set_with_injective_map(source, *injective, cache);
  if (runs) return remap_token_set_with_disjoint_runs(source, *runs, cache);
  return remap_token_set_with_general_map(source, lists, cache);
}

// Runs ascending by start, disjoint; joins and interning as the weight
// builder does.
Weight finish_runs(std::vector<Run>& runs, bool sorted) {
  if (!sorted) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return std::get<0>(a) < std::get<0>(b); });
  }
  return Weight::from_tsid_runs_shared(runs);
}

}  // namespace

TokenSet remap_token_set_with_general_map(const TokenSet& source, const LocalToCommon& lists, TokenRemapCache& cache) {
  if (const TokenSet* hit = cache.find(source)) return *hit;
  std::vector<std::uint32_t> out;
  for (const ds::U32Range& r : source.ranges()) {
    if (r.start >= lists.size()) break;
    const std::uint32_t end = std::min<std::uint64_t>(r.end, lists.size() - 1);
    for (std::uint32_t k = r.start;; ++k) {
      out.insert(out.end(), lists[k].begin(), lists[k].end());
      if (k == end) break;
    }
  }
  return cache.insert(source, from_values(out));
}

TokenSet remap_token_set_with_injective_map(const TokenSet& source, const InjectiveLocalMap& map,
                                            TokenRemapCache& cache) {
  if (const TokenSet* hit = cache.find(source)) return *hit;
  std::vector<std::uint32_t> out;
  const auto& ids = map.common_ids;
  for (const ds::U32Range& r : source.ranges()) {
    if (r.start >= ids.size()) break;
    const std::uint32_t end = std::min<std::uint64_t>(r.end, ids.size() - 1);
    for (std::uint32_t k = r.start;; ++k) {
      if (ids[k] != kUnmapped) out.push_back(ids[k]);
      if (k == end) break;
    }
  }
  return cache.insert(source, from_values(out));
}

TokenSet remap_local_token_range_with_disjoint_runs(std::uint32_t start, std::uint32_t end,
                                                    const DisjointRunLocalMap& map) {
  std::vector<ds::U32Range> out;
  if (map.has_spans()) {
    const auto& starts = *map.span_starts;
    const auto& ends = *map.span_ends;
    if (start < starts.size() && end < ends.size()) {
      const std::uint32_t s = starts[start];
      const std::uint32_t e = ends[end];
      if (s != kUnmapped && e != kUnmapped && s <= e) out.push_back({s, e});
    }
    return from_ranges(out);
  }
  if (start < map.runs.size()) {
    const std::uint32_t last = std::min<std::uint64_t>(end, map.runs.size() - 1);
    for (std::uint32_t k = start;; ++k) {
      for (const auto& [a, b] : map.runs[k]) out.push_back({a, b});
      if (k == last) break;
    }
  }
  return from_ranges(out);
}

TokenSet remap_token_set_with_disjoint_runs_uncached(const TokenSet& source, const DisjointRunLocalMap& map) {
  std::vector<ds::U32Range> out;
  for (const ds::U32Range& r : source.ranges()) {
    if (map.has_spans()) {
      const auto& starts = *map.span_starts;
      const auto& ends = *map.span_ends;
      if (r.start < starts.size() && r.end < ends.size()) {
        const std::uint32_t s = starts[r.start];
        const std::uint32_t e = ends[r.end];
        if (s != kUnmapped && e != kUnmapped && s <= e) out.push_back({s, e});
      }
      continue;
    }
    if (r.start >= map.runs.size()) break;
    const std::uint32_t last = std::min<std::uint64_t>(r.end, map.runs.size() - 1);
    for (std::uint32_t k = r.start;; ++k) {
      for (const auto& [a, b] : map.runs[k]) out.push_back({a, b});
      if (k == last) break;
    }
  }
  return from_ranges(out);
}

TokenSet remap_token_set_with_disjoint_runs(const TokenSet& source, const DisjointRunLocalMap& map,
                                            TokenRemapCache& cache) {
  if (const TokenSet* hit = cache.find(source)) return *hit;
  return cache.insert(source, remap_token_set_with_disjoint_runs_uncached(source, map));
}

TokenSet remap_token_set_with_precomputed_local_ranges(const TokenSet& source, const RangeRemapTable& table) {
  if (source.is_empty()) return TokenSet::empty();
  std::vector<ds::U32Range> out;
  for (const ds::U32Range& r : source.ranges()) {
    auto it = table.find(std::pair{r.start, r.end});
    if (it == table.end()) base::fail_internal_invariant("precomputed token-range remap must cover every source range");
    for (const ds::U32Range& x : it->second.ranges()) out.push_back(x);
  }
  return from_ranges(out);
}

Weight remap_weight_with_identity_tsids(const Weight& w, const InjectiveLocalMap* token_injective,
                                        const DisjointRunLocalMap* token_runs, const TokenRemapCache* global,
                                        const LocalToCommon& token_lists) {
  if (w.is_empty() || w.is_full()) return w;
  TokenRemapCache cache;
  return w.remap_token_sets_preserving_tsid_ranges([&](const TokenSet& s) {
    return remap_in_token_order(s, token_injective, token_runs, global, token_lists, cache);
  });
}

Weight remap_weight_with_injective_maps(const Weight& w, const InjectiveLocalMap& tsid_map,
                                        const InjectiveLocalMap& token_map, const TokenRemapCache* global,
                                        TokenRemapCache& cache) {
  if (w.is_empty() || w.is_full()) return w;
  std::vector<Run> points;
  const auto& ids = tsid_map.common_ids;
  for (const weight::WeightEntry& e : w.entries()) {
    TokenSet t = global ? from_global(*global, e.value) : remap_token_set_with_injective_map(e.value, token_map, cache);
    if (t.is_empty() || e.start >= ids.size()) continue;
    const std::uint32_t last = std::min<std::uint64_t>(e.end, ids.size() - 1);
    for (std::uint32_t k = e.start;; ++k) {
      if (ids[k] != kUnmapped) points.emplace_back(ids[k], ids[k], t);
      if (k == last) break;
    }
  }
  if (points.empty()) return Weight::empty();
  return finish_runs(points, tsid_map.monotone);
}

std::optional<Weight> remap_weight_with_disjoint_tsid_runs(const Weight& w, const DisjointRunLocalMap& tsid_map,
                                                           const InjectiveLocalMap* token_injective,
                                                           const DisjointRunLocalMap* token_runs,
                                                           const TokenRemapCache* global,
                                                           const LocalToCommon& token_lists, TokenRemapCache& cache) {
  if (w.is_empty()) return w;
  if (w.is_full()) return std::nullopt;
  std::vector<Run> runs;
  for (const weight::WeightEntry& e : w.entries()) {
    TokenSet t = remap_in_token_order(e.value, token_injective, token_runs, global, token_lists, cache);
    if (t.is_empty()) continue;
    if (tsid_map.has_spans()) {
      const auto& starts = *tsid_map.span_starts;
      const auto& ends = *tsid_map.span_ends;
      if (e.start < starts.size() && e.end < ends.size()) {
        const std::uint32_t cs = starts[e.start];
        const std::uint32_t ce = ends[e.end];
        if (cs != kUnmapped && ce != kUnmapped && cs <= ce) runs.emplace_back(cs, ce, t);
      }
      continue;
    }
    for (std::uint64_t k = e.start; k <= e.end; ++k) {
      if (k >= tsid_map.runs.size()) return std::nullopt;
      for (const auto& [a, b] : tsid_map.runs[k]) runs.emplace_back(a, b, t);
    }
  }
  return finish_runs(runs, tsid_map.monotone);
}

Weight remap_weight_general(const Weight& w, const LocalToCommon& tsid_lists, const LocalToCommon& token_lists,
                            std::size_t common_tsids) {
  if (w.is_empty()) return w;
  if (w.is_full()) {
    std::vector<std::uint32_t> tokens;
    for (const auto& l : token_lists) tokens.insert(tokens.end(), l.begin(), l.end());
    std::vector<std::uint32_t> tsids;
    for (const auto& l : tsid_lists) {
      for (std::uint32_t c : l) {
        if (c < common_tsids) tsids.push_back(c);
      }
    }
    if (tokens.empty() || tsids.empty()) return Weight::empty();
    std::sort(tsids.begin(), tsids.end());
    tsids.erase(std::unique(tsids.begin(), tsids.end()), tsids.end());
    const TokenSet all_tokens = from_values(tokens);
    std::vector<Run> runs;
    for (std::uint32_t c : tsids) runs.emplace_back(c, c, all_tokens);
    return Weight::from_tsid_runs_shared(runs);
  }
  std::vector<std::optional<TokenSet>> slots(common_tsids);
  bool any = false;
  TokenRemapCache cache;
  for (const weight::WeightEntry& e : w.entries()) {
    TokenSet t = remap_token_set_with_general_map(e.value, token_lists, cache);
    if (t.is_empty() || e.start >= tsid_lists.size()) continue;
    const std::uint32_t last = std::min<std::uint64_t>(e.end, tsid_lists.size() - 1);
    for (std::uint32_t k = e.start;; ++k) {
      for (std::uint32_t c : tsid_lists[k]) {
        if (c >= common_tsids) continue;
        any = true;
        slots[c] = slots[c] ? weight::shared_token_union(*slots[c], t) : t;
      }
      if (k == last) break;
    }
  }
  if (!any) return Weight::empty();
  std::vector<Run> runs;
  for (std::uint32_t c = 0; c < slots.size(); ++c) {
    if (slots[c]) runs.emplace_back(c, c, *slots[c]);
  }
  return Weight::from_tsid_runs_shared(runs);
}

}  // namespace kestrix::artifact
