// The default orders of merged groups.
//
// After merging, a layout only decides the order of the groups: groups that
// the same token sets (for tokens) or the same TSID entries (for TSIDs)
// touch should be neighbours, so the renumbered weights' ranges run
// together. A feature is one such shared thing, numbered by first meeting:
//   - TSIDs: one feature per distinct token-set content within one weight
//     (weights never share features), contributing to the groups its entry
//     covers after the TSIDs are renumbered by the group map;
//   - tokens: one feature per distinct set of groups some token set touches.
// The sketch orders sort groups by a four-slot min-hash of their features
// (cheap, approximate); the exact-profile orders sort by the full ascending
// feature list. The token sketch can be refined by a windowed 2-opt over
// exact feature overlaps (KESTRIX_LOCAL_PROFILE_2OPT).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/artifact/compaction.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"

namespace kestrix::artifact {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// Receives (feature, group) contributions.
class Collector {
 public:
  Collector(std::size_t groups, bool sketch) : sketch_(sketch), sketches_(groups), counts_(groups, 0), profiles_(groups) {}
  void add(std::uint32_t feature, std::size_t group) {
    if (sketch_) {
      const std::uint64_t x = feature;
      const std::uint64_t h[4] = {mix(x), mix(x ^ 0x9e3779b97f4a7c15ULL), mix(x ^ 0x3c6ef372fe94f82aULL),
                                  mix(x ^ 0xdaa66d2c7ddf743fULL)};
      for (int k = 0; k < 4; ++k) sketches_[group].slots[k] = std::min(sketches_[group].slots[k], h[k]);
      ++counts_[group];
    } else {
      profiles_[group].push_back(feature);
    }
  }
  std::vector<std::size_t> order() && {
    return sketch_ ? sketch_layout_from_group_sketches(std::move(sketches_), std::move(counts_))
                   : exact_profile_layout_from_group_profiles(std::move(profiles_));
  }
  std::vector<std::vector<std::uint32_t>>& profiles() { return profiles_; }

 private:
  bool sketch_;
  std::vector<GroupSketch> sketches_;
  std::vector<std::uint64_t> counts_;
  std::vector<std::vector<std::uint32_t>> profiles_;
};

void tsid_features(std::span<const Weight> weights, std::span<const std::uint32_t> groups, std::size_t group_count,
                   std::uint32_t token_count, Collector& out) {
  std::vector<std::uint32_t> identity_tokens(token_count);
  std::iota(identity_tokens.begin(), identity_tokens.end(), 0u);
  const PermutationContext ctx(groups, identity_tokens);
  const TokenSetImages none;
  std::uint32_t counter = 0;
  for (const Weight& source : weights) {
    const Weight w = permute_weight_with_caches(source, ctx, none, none);
    if (w.is_full() || w.is_empty()) continue;
    absl::flat_hash_map<RangeKey, std::uint32_t> by_content;
    for (const weight::WeightEntry& e : w.entries()) {
      auto [it, inserted] = by_content.try_emplace(rangeset_key(e.value), counter);
      if (inserted) ++counter;
      if (e.start >= group_count) continue;
      const std::size_t last = std::min<std::size_t>(e.end, group_count - 1);
      for (std::size_t g = e.start; g <= last; ++g) out.add(it->second, g);
    }
  }
}

// Returns whether any feature was found.
bool token_features(std::span<const Weight> weights, std::span<const std::uint32_t> groups, std::size_t group_count,
                    Collector& out) {
  const std::vector<PermRun> runs = permutation_runs(groups);
  absl::flat_hash_set<std::uintptr_t> seen_sets;
  absl::flat_hash_set<RangeKey> seen_keys;
  std::uint32_t counter = 0;
  for (const Weight& w : weights) {
    if (w.is_full() || w.is_empty()) continue;
    for (const weight::WeightEntry& e : w.entries()) {
      if (!seen_sets.insert(e.value.identity()).second) continue;
      RangeKey key = mapped_rangeset_key_with_runs(e.value, runs);
      if (key.empty() || !seen_keys.insert(key).second) continue;
      const std::uint32_t feature = counter++;
      for (const auto& [a, b] : key) {
        const std::size_t first = std::min<std::size_t>(a, group_count);
        const std::size_t last = std::min<std::size_t>(b, group_count - 1);
        for (std::size_t g = first; g <= last && g < group_count; ++g) out.add(feature, g);
      }
    }
  }
  return counter > 0;
}

std::size_t common_features(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t n = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

// Trimmed decimal with an optional '+'; `fallback` otherwise.
std::size_t env_count(std::string_view name, std::size_t fallback) {
  return static_cast<std::size_t>(base::env_u64(name, fallback));
}

void refine_token_order_2opt(std::span<const Weight> weights, std::span<const std::uint32_t> groups,
                             std::size_t group_count, std::vector<std::size_t>& order) {
  Collector exact(group_count, false);
  token_features(weights, groups, group_count, exact);
  const auto& profile = exact.profiles();
  const std::size_t d = order.size();
  if (d < 4) return;
  std::size_t window = env_count("KESTRIX_LOCAL_PROFILE_2OPT_WINDOW", 32);
  if (window < 2) window = 32;
  std::size_t passes = env_count("KESTRIX_LOCAL_PROFILE_2OPT_PASSES", 2);
  if (passes == 0) passes = 2;
  const bool timed = env_flag("KESTRIX_PROFILE_COMPILE");
  const auto t0 = Clock::now();
  auto sim = [&](std::size_t x, std::size_t y) {
    return static_cast<std::int64_t>(common_features(profile[x], profile[y]));
  };
  std::size_t reversals = 0;
  std::int64_t score_gain = 0;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    bool improved = false;
    for (std::size_t i = 0; i + 4 <= d; ++i) {
      const std::size_t a = order[i];
      const std::size_t b = order[i + 1];
      std::int64_t best = 0;
      std::size_t best_j = 0;
      for (std::size_t j = i + 2; j <= std::min(i + window, d - 2); ++j) {
        const std::size_t c = order[j];
        const std::size_t dd = order[j + 1];
        const std::int64_t gain = (sim(a, c) + sim(b, dd)) - (sim(a, b) + sim(c, dd));
        if (gain > best) {
          best = gain;
          best_j = j;
        }
      }
      if (best > 0) {
        std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i + 1), order.begin() + static_cast<std::ptrdiff_t>(best_j + 1));
        ++reversals;
        score_gain += best;
        improved = true;
      }
    }
    if (!improved) break;
  }
  if (timed) {
    base::DiagLine(base::diag_prefix::kProfile, "local_profile_2opt")
        .kv("groups", d)
        .kv("window", window)
        .kv("passes", passes)
        .kv("reversals", reversals)
        .kv("score_gain", score_gain)
        .ms("total_ms", std::chrono::duration<double, std::milli>(Clock::now() - t0).count())
        .to_stderr();
  }
}

}  // namespace

RangeKey mapped_rangeset_key_with_runs(const TokenSet& set, std::span<const PermRun> runs) {
  std::vector<std::uint32_t> targets;
  for (const ds::U32Range& r : set.ranges()) {
    auto it = std::partition_point(runs.begin(), runs.end(), [&](const PermRun& run) { return run.end < r.start; });
    for (; it != runs.end() && it->start <= r.end; ++it) targets.push_back(it->target);
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  RangeKey key;
  for (std::uint32_t t : targets) {
    if (!key.empty() && key.back().second + 1 == t) {
      key.back().second = t;
    } else {
      key.emplace_back(t, t);
    }
  }
  return key;
}

std::vector<std::size_t> sketch_layout_from_group_sketches(std::vector<GroupSketch> sketches,
                                                           std::vector<std::uint64_t> counts) {
  std::vector<std::size_t> order(sketches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = sketches[a].slots;
    const auto& y = sketches[b].slots;
    return std::tie(x[0], x[1], x[2], x[3], counts[b], a) < std::tie(y[0], y[1], y[2], y[3], counts[a], b);
  });
  return order;
}

std::vector<std::size_t> exact_profile_layout_from_group_profiles(std::vector<std::vector<std::uint32_t>> profiles) {
  std::vector<std::size_t> order(profiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return profiles[a] < profiles[b]; });
  return order;
}

std::vector<std::uint32_t> order_tsid_groups_sketch(std::span<const Weight> weights, std::vector<std::uint32_t> groups,
                                                    std::size_t group_count, std::uint32_t token_count) {
  if (group_count < 2 || weights.empty()) return groups;
  Collector c(group_count, true);
  tsid_features(weights, groups, group_count, token_count, c);
  const std::vector<std::size_t> order = std::move(c).order();
  return compose_group_layout(std::move(groups), order);
}

std::vector<std::uint32_t> order_tsid_groups_exact_profile(std::span<const Weight> weights,
                                                           std::vector<std::uint32_t> groups, std::size_t group_count,
                                                           std::uint32_t token_count) {
  if (group_count < 2 || weights.empty()) return groups;
  Collector c(group_count, false);
  tsid_features(weights, groups, group_count, token_count, c);
  const std::vector<std::size_t> order = std::move(c).order();
  return compose_group_layout(std::move(groups), order);
}

std::vector<std::uint32_t> order_token_groups_sketch(std::span<const Weight> weights, std::vector<std::uint32_t> groups,
                                                     std::size_t group_count) {
  if (group_count < 2) return groups;
  Collector c(group_count, true);
  if (!token_features(weights, groups, group_count, c)) return groups;
  std::vector<std::size_t> order = std::move(c).order();
  if (!order.empty() && env_flag("KESTRIX_LOCAL_PROFILE_2OPT")) refine_token_order_2opt(weights, groups, group_count, order);
  return compose_group_layout(std::move(groups), order);
}

std::vector<std::uint32_t> order_token_groups_exact_profile(std::span<const Weight> weights,
                                                            std::vector<std::uint32_t> groups, std::size_t group_count) {
  if (group_count < 2) return groups;
  Collector c(group_count, false);
  if (!token_features(weights, groups, group_count, c)) return groups;
  const std::vector<std::size_t> order = std::move(c).order();
  return compose_group_layout(std::move(groups), order);
}

}  // namespace kestrix::artifact
