// Rewriting weights and automata from local ids to global ids.
//
// Four weight remaps, from general to fast: the general one collects a
// (global TSID, token set) pair per global TSID and unions per TSID; the
// run-based one emits runs of consecutive global TSIDs directly and falls
// back to the general one only when runs overlap; the block-based one emits
// one range per entry. All of them drop entries whose tokens map to nothing,
// so the same weight comes out whichever applies.
#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/dwa_merge/merge.h"

namespace kestrix::dwa_merge {

namespace {

[[noreturn]] void offset_overflow() { base::fail_internal_invariant("global token offset overflow"); }

using Run = std::tuple<std::uint32_t, std::uint32_t, TokenSet>;

TokenSet full_image(const TokenRemap& remap) { return remap.all_global_tokens(); }

Weight full_weight_image(const TokenRemap& remap, std::uint32_t global_tsid_count) {
  TokenSet all = full_image(remap);
  if (global_tsid_count == 0 || all.is_empty()) return Weight::empty();
  return Weight::from_uniform({0, global_tsid_count - 1}, all.set());
}

}  // namespace

TokenSet TokenRemap::all_global_tokens() const {
  if (is_offset()) {
    if (count_ == 0) return TokenSet::empty();
    const std::uint64_t last = std::uint64_t{offset_} + count_ - 1;
    if (last > 0xffff'ffffULL) offset_overflow();
    return weight::shared_rangeset(weight::U32RangeSet::single(offset_, static_cast<std::uint32_t>(last)));
  }
  std::vector<std::uint32_t> all;
  for (const auto& l : *lists_) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return weight::shared_rangeset(weight::U32RangeSet::from_values(all));
}

TokenSet TokenRemap::map_tokens(const TokenSet& local, TokenSetCache& cache) const {
  if (const TokenSet* hit = cache.find(local.identity())) return *hit;
  weight::U32RangeSet out;
  if (is_offset()) {
    for (const ds::U32Range& r : local.ranges()) {
      const std::uint64_t a = std::uint64_t{r.start} + offset_;
      const std::uint64_t b = std::uint64_t{r.end} + offset_;
      if (b > 0xffff'ffffULL) offset_overflow();
      out.insert(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
    }
  } else {
    std::vector<std::uint32_t> values;
    for (const ds::U32Range& r : local.ranges()) {
      if (r.start >= lists_->size()) break;
      const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.end, lists_->size() - 1));
      for (std::uint32_t c = r.start;; ++c) {
        values.insert(values.end(), (*lists_)[c].begin(), (*lists_)[c].end());
        if (c == last) break;
      }
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    out = weight::U32RangeSet::from_values(values);
  }
  return cache.insert(local, weight::shared_rangeset(std::move(out)));
}

TsidRuns build_local_to_global_tsid_runs(const LocalToGlobal& tsids) {
  TsidRuns runs(tsids.size());
  for (std::size_t t = 0; t < tsids.size(); ++t) {
    for (std::uint32_t g : tsids[t]) {
      if (!runs[t].empty() && runs[t].back().second != 0xffff'ffffu && runs[t].back().second + 1 == g) {
        runs[t].back().second = g;
      } else {
        runs[t].emplace_back(g, g);
      }
    }
  }
  return runs;
}

Weight remap_weight_with_token_remap(const Weight& w, const LocalToGlobal& tsids, const TokenRemap& remap,
                                     std::uint32_t global_tsid_count, TokenSetCache& token_cache) {
  if (w.is_empty()) return w;
  if (w.is_full()) return full_weight_image(remap, global_tsid_count);
  std::vector<std::pair<std::uint32_t, TokenSet>> pairs;
  for (const weight::WeightEntry& e : w.entries()) {
    TokenSet mapped = remap.map_tokens(e.value, token_cache);
    if (mapped.is_empty() || e.start >= tsids.size()) continue;
    const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.end, tsids.size() - 1));
    for (std::uint32_t t = e.start;; ++t) {
      for (std::uint32_t g : tsids[t]) {
        if (g < global_tsid_count) pairs.emplace_back(g, mapped);
      }
      if (t == last) break;
    }
  }
  if (pairs.empty()) return Weight::empty();
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Weight::union_sorted_point_entries(pairs);
}

Weight remap_weight_cached(const Weight& w, const LocalToGlobal& tsids, const TokenRemap& remap,
                           std::uint32_t global_tsid_count, WeightCache& weight_cache, TokenSetCache& token_cache) {
  if (const Weight* hit = weight_cache.find(w)) return *hit;
  return weight_cache.insert(w, remap_weight_with_token_remap(w, tsids, remap, global_tsid_count, token_cache));
}

Weight remap_weight_cached_with_tsid_runs(const Weight& w, const LocalToGlobal& tsids, const TsidRuns& runs,
                                          const TokenRemap& remap, std::uint32_t global_tsid_count,
                                          WeightCache& weight_cache, TokenSetCache& token_cache) {
  if (const Weight* hit = weight_cache.find(w)) return *hit;
  auto compute = [&]() -> Weight {
    if (w.is_empty()) return w;
    if (w.is_full()) return full_weight_image(remap, global_tsid_count);
    absl::InlinedVector<Run, 16> triples;
    for (const weight::WeightEntry& e : w.entries()) {
      TokenSet mapped = remap.map_tokens(e.value, token_cache);
      if (mapped.is_empty() || e.start >= runs.size()) continue;
      const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.end, runs.size() - 1));
      for (std::uint32_t t = e.start;; ++t) {
        for (const auto& [a, b] : runs[t]) triples.emplace_back(a, b, mapped);
        if (t == last) break;
      }
    }
    if (triples.empty()) return Weight::empty();
    std::stable_sort(triples.begin(), triples.end(),
                     [](const Run& x, const Run& y) { return std::get<0>(x) < std::get<0>(y); });
    for (std::size_t i = 1; i < triples.size(); ++i) {
      if (std::get<0>(triples[i]) <= std::get<1>(triples[i - 1])) {
        return remap_weight_with_token_remap(w, tsids, remap, global_tsid_count, token_cache);
      }
    }
    return Weight::from_tsid_runs_shared(triples);
  };
  return weight_cache.insert(w, compute());
}

Weight remap_weight_with_contiguous_tsid_blocks_cached(const Weight& w,
                                                       std::span<const std::pair<std::uint32_t, std::uint32_t>> blocks,
                                                       const TokenRemap& remap, WeightCache& weight_cache,
                                                       TokenSetCache& token_cache) {
  if (const Weight* hit = weight_cache.find(w)) return *hit;
  auto compute = [&]() -> Weight {
    if (w.is_empty() || blocks.empty()) return Weight::empty();
    if (w.is_full()) {
      TokenSet all = remap.all_global_tokens();
      if (all.is_empty()) return Weight::empty();
      return Weight::from_uniform({blocks.front().first, blocks.back().second}, all.set());
    }
    std::vector<Run> runs;
    for (const weight::WeightEntry& e : w.entries()) {
      if (e.start >= blocks.size() || e.end >= blocks.size()) continue;
      TokenSet mapped = remap.map_tokens(e.value, token_cache);
      if (!mapped.is_empty()) runs.emplace_back(blocks[e.start].first, blocks[e.end].second, mapped);
    }
    return Weight::from_tsid_runs_shared(runs);
  };
  return weight_cache.insert(w, compute());
}

void profile_token_nwa_remap_detail(TokenNwaRemapDetail& d, const LocalToGlobal& tsids, const Weight& w) {
  if (w.is_empty() || !d.counted.try_emplace(w.ptr_key(), w).second) return;
  ++d.unique_weights;
  if (w.is_full()) {
    ++d.full_weights;
    for (const auto& l : tsids) d.global_tsid_expansions += l.size();
    return;
  }
  for (const weight::WeightEntry& e : w.entries()) {
    ++d.compact_entries;
    const std::uint64_t span = std::uint64_t{e.end} - e.start + 1;
    d.local_tsid_visits += span;
    std::uint64_t expansion = 0;
    for (std::uint64_t t = e.start; t <= e.end && t < tsids.size(); ++t) expansion += tsids[t].size();
    d.global_tsid_expansions += expansion;
    d.max_local_entry_span = std::max(d.max_local_entry_span, span);
    d.max_global_entry_expansion = std::max(d.max_global_entry_expansion, expansion);
  }
}

void remap_dwa_with_token_remap(DWA& dwa, const LocalToGlobal& tsids, const TokenRemap& remap,
                                std::uint32_t global_tsid_count) {
  const bool profile =
      base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  const TsidRuns runs = build_local_to_global_tsid_runs(tsids);
  WeightCache weights;
  TokenSetCache tokens;
  const std::uint32_t states = dwa.num_states();
  const std::size_t transitions = dwa.num_transitions();
  dwa.invalidate_graph_caches();
  std::size_t seen = 0;
  auto remap_one = [&](const Weight& w) {
    ++seen;
    return remap_weight_cached_with_tsid_runs(w, tsids, runs, remap, global_tsid_count, weights, tokens);
  };
  for (weighted_automata::DWAState& s : dwa.states) {
    if (s.final_weight) {
      Weight f = remap_one(*s.final_weight);
      if (f.is_empty()) {
        s.final_weight.reset();
      } else {
        s.final_weight = std::move(f);
      }
    }
    if (s.transitions.len() == 0) continue;
    weighted_automata::DwaRow& row = s.transitions.write();
    bool emptied = false;
    for (weighted_automata::DwaTransition& t : row.entries_mut()) {
      t.weight = remap_one(t.weight);
      emptied = emptied || t.weight.is_empty();
    }
    if (emptied) {
      weighted_automata::DwaRow kept;
      for (const weighted_automata::DwaTransition& t : row) {
        if (!t.weight.is_empty()) kept.insert_or_assign(t.label, t.target, t.weight);
      }
      row = std::move(kept);
    }
  }
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "terminal_weight_remap")
        .kv("states", states)
        .kv("transitions", transitions)
        .kv("weights_seen", seen)
        .kv("unique_weights", weights.size())
        .kv("weight_cache_hits", seen > weights.size() ? seen - weights.size() : 0)
        .kv("unique_token_sets", tokens.size())
        .to_stderr();
  }
}

void remap_nwa_with_maps(NWA& nwa, const LocalToGlobal& tsids, const TokenRemap& remap,
                         std::uint32_t global_tsid_count) {
  WeightCache weights;
  TokenSetCache tokens;
  nwa.transition_count_cache = base::OnceCell<std::size_t>();
  nwa.acyclic_cache = base::OnceCell<bool>();
  auto remap_one = [&](const Weight& w) {
    return remap_weight_cached(w, tsids, remap, global_tsid_count, weights, tokens);
  };
  auto remap_edges = [&](std::vector<std::pair<std::uint32_t, Weight>>& edges) {
    std::vector<std::pair<std::uint32_t, Weight>> kept;
    for (auto& [target, w] : edges) {
      Weight r = remap_one(w);
      if (!r.is_empty()) kept.emplace_back(target, std::move(r));
    }
    edges = std::move(kept);
  };
  for (weighted_automata::NWAState& s : nwa.states) {
    if (s.final_weight) {
      Weight f = remap_one(*s.final_weight);
      if (f.is_empty()) {
        s.final_weight.reset();
      } else {
        s.final_weight = std::move(f);
      }
    }
    for (auto it = s.transitions.begin(); it != s.transitions.end();) {
      remap_edges(it->second);
      it = it->second.empty() ? s.transitions.erase(it) : std::next(it);
    }
    remap_edges(s.epsilons);
  }
}

}  // namespace kestrix::dwa_merge
