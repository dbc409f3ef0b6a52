// Exact merges and the remap primitives of compaction.
//
// Token merge: the profile of a token is the set of distinct token sets
// (by identity) that contain it; tokens with equal profiles merge, classes
// numbered by first token. Profiles change only where a set's range starts
// or ends, so the merge sweeps over those events instead of over tokens and
// interns one profile per stretch. Three strategies give the same numbering:
//   - up to 64 sets: the profile is one word, used directly as the key;
//   - more: a multi-word sweep whose hash is the xor of the active sets'
//     hashes (updated per event, never recomputed), checked by exact word
//     comparison on lookup;
//   - or, with the sweep switched off, one dense row of words per token.
// The fused sweep records each class's profile so every set's image over
// the classes falls out without a second pass.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "kestrix/artifact/compaction.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"

namespace kestrix::artifact {

namespace {

std::string trimmed_lower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::uint64_t splitmix_finalise(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Distinct token sets of the weights by identity, in walk order.
std::vector<TokenSet> collect_sets(std::span<const Weight> weights) {
  std::vector<TokenSet> sets;
  absl::flat_hash_map<std::uintptr_t, bool> seen;
  for (const Weight& w : weights) {
    if (w.is_full() || w.is_empty()) continue;
    for (const weight::WeightEntry& e : w.entries()) {
      if (seen.try_emplace(e.value.identity(), true).second) sets.push_back(e.value);
    }
  }
  return sets;
}

struct WordEvent {
  std::size_t position;
  std::size_t word;
  std::uint64_t bit;
  std::uint64_t hash;
  bool enter;
};

std::vector<WordEvent> word_events(std::span<const TokenSet> sets, std::size_t t) {
  std::vector<WordEvent> events;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::uint64_t hash = splitmix_finalise(i + 0x9E3779B97F4A7C15ULL);
    for (const ds::U32Range& r : sets[i].ranges()) {
      const std::size_t s = std::min<std::size_t>(r.start, t);
      if (t == 0) break;
      const std::size_t e = std::min<std::size_t>(r.end, t - 1);
      if (s > e) continue;
      events.push_back({s, i / 64, std::uint64_t{1} << (i % 64), hash, true});
      if (e + 1 < t) events.push_back({e + 1, i / 64, std::uint64_t{1} << (i % 64), hash, false});
    }
  }
  return events;
}

void sort_events(std::vector<WordEvent>& events, std::size_t t) {
  if (t * 2 < events.size()) {
    std::vector<std::size_t> count(t + 1, 0);
    for (const WordEvent& e : events) ++count[e.position + 1];
    for (std::size_t i = 1; i <= t; ++i) count[i] += count[i - 1];
    std::vector<WordEvent> out(events.size());
    for (const WordEvent& e : events) out[count[e.position]++] = e;
    events = std::move(out);
    return;
  }
  std::sort(events.begin(), events.end(), [](const WordEvent& a, const WordEvent& b) {
    return std::tie(a.position, a.enter, a.word, a.bit) < std::tie(b.position, b.enter, b.word, b.bit);
  });
}

// Exact-compare intern table of multi-word profiles.
class ProfileTable {
 public:
  explicit ProfileTable(bool record) : record_(record) {}
  std::uint32_t intern(const std::vector<std::uint64_t>& words, std::uint64_t hash) {
    auto& bucket = buckets_[hash];
    for (const auto& [w, id] : bucket) {
      if (w == words) return id;
    }
    const auto id = static_cast<std::uint32_t>(next_++);
    bucket.emplace_back(words, id);
    if (record_) profiles_.push_back(words);
    return id;
  }
  std::size_t count() const { return next_; }
  const std::vector<std::vector<std::uint64_t>>& profiles() const { return profiles_; }

 private:
  bool record_;
  std::size_t next_ = 0;
  absl::flat_hash_map<std::uint64_t, std::vector<std::pair<std::vector<std::uint64_t>, std::uint32_t>>> buckets_;
  std::vector<std::vector<std::uint64_t>> profiles_;
};

// The multi-word sweep; `table` numbers the stretches.
Grouping sweep(std::span<const TokenSet> sets, std::size_t t, ProfileTable& table) {
  Grouping g;
  g.groups.assign(t, 0);
  std::vector<WordEvent> events = word_events(sets, t);
  if (events.empty()) {
    g.count = 1;
    return g;
  }
  sort_events(events, t);
  std::vector<std::uint64_t> active((sets.size() + 63) / 64, 0);
  std::uint64_t hash = 0;
  std::size_t q = 0;
  std::size_t i = 0;
  while (i < events.size()) {
    const std::size_t p = events[i].position;
    std::size_t j = i;
    while (j < events.size() && events[j].position == p) ++j;
    if (q < p) {
      const std::uint32_t c = table.intern(active, hash);
      std::fill(g.groups.begin() + static_cast<std::ptrdiff_t>(q), g.groups.begin() + static_cast<std::ptrdiff_t>(p), c);
      q = p;
    }
    for (std::size_t k = i; k < j; ++k) {
      if (!events[k].enter) {
        active[events[k].word] &= ~events[k].bit;
        hash ^= events[k].hash;
      }
    }
    for (std::size_t k = i; k < j; ++k) {
      if (events[k].enter) {
        active[events[k].word] |= events[k].bit;
        hash ^= events[k].hash;
      }
    }
    i = j;
  }
  if (q < t) {
    const std::uint32_t c = table.intern(active, hash);
    std::fill(g.groups.begin() + static_cast<std::ptrdiff_t>(q), g.groups.end(), c);
  }
  g.count = table.count();
  return g;
}

Grouping one_word(std::span<const TokenSet> sets, std::size_t t) {
  Grouping g;
  g.groups.assign(t, 0);
  std::vector<WordEvent> events = word_events(sets, t);
  if (events.empty()) {
    g.count = 1;
    return g;
  }
  std::sort(events.begin(), events.end(),
            [](const WordEvent& a, const WordEvent& b) { return std::tie(a.position, a.enter) < std::tie(b.position, b.enter); });
  absl::flat_hash_map<std::uint64_t, std::uint32_t> table;
  auto class_of = [&](std::uint64_t word) {
    return table.try_emplace(word, static_cast<std::uint32_t>(table.size())).first->second;
  };
  std::uint64_t active = 0;
  std::size_t q = 0;
  for (const WordEvent& e : events) {
    if (q < e.position) {
      const std::uint32_t c = class_of(active);
      std::fill(g.groups.begin() + static_cast<std::ptrdiff_t>(q), g.groups.begin() + static_cast<std::ptrdiff_t>(e.position), c);
      q = e.position;
    }
    if (e.enter) {
      active |= e.bit;
    } else {
      active &= ~e.bit;
    }
  }
  if (q < t) std::fill(g.groups.begin() + static_cast<std::ptrdiff_t>(q), g.groups.end(), class_of(active));
  g.count = table.size();
  return g;
}

Grouping dense_rows(std::span<const TokenSet> sets, std::size_t t) {
  const std::size_t words = (sets.size() + 63) / 64;
  // One row of words per token: refuse what would not fit in 1 GiB rather
  // than let the allocation take the machine down.
  constexpr std::size_t kMaxDenseBytes = std::size_t{1} << 30;
  if (words != 0 && t > kMaxDenseBytes / 8 / words) {
    base::fail_compilation_resource_limit(
        fmt::format("dense token profile rows need {} tokens x {} words", t, words));
  }
  std::vector<std::uint64_t> rows(t * words, 0);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (const ds::U32Range& r : sets[i].ranges()) {
      const std::size_t s = std::min<std::size_t>(r.start, t);
      const std::size_t e = std::min<std::size_t>(r.end, t - 1);
      for (std::size_t k = s; k <= e && k < t; ++k) rows[k * words + i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  ProfileTable table(false);
  Grouping g;
  g.groups.resize(t);
  std::vector<std::uint64_t> row(words);
  for (std::size_t k = 0; k < t; ++k) {
    std::copy(rows.begin() + static_cast<std::ptrdiff_t>(k * words),
              rows.begin() + static_cast<std::ptrdiff_t>((k + 1) * words), row.begin());
    std::uint64_t digest = 0;
    for (std::uint64_t w : row) digest = splitmix_finalise(digest ^ w);
    g.groups[k] = table.intern(row, digest);
  }
  g.count = table.count();
  return g;
}

}  // namespace

RangeKey rangeset_key(const TokenSet& set) {
  RangeKey key;
  key.reserve(set.num_ranges());
  for (const ds::U32Range& r : set.ranges()) key.emplace_back(r.start, r.end);
  return key;
}

bool env_flag(std::string_view name) {
  auto v = base::env_get(name);
  if (!v) return false;
  const std::string s = trimmed_lower(*v);
  return !(s.empty() || s == "0" || s == "false");
}

bool exact_token_merge_sweep_enabled() {
  auto v = base::env_get("KESTRIX_EXACT_TOKEN_MERGE_SWEEP");
  if (!v) return true;
  const std::string s = trimmed_lower(*v);
  return !(s.empty() || s == "0" || s == "false");
}

Grouping build_exact_token_merge_permutation(std::span<const Weight> weights, std::size_t token_count) {
  if (token_count == 0) return {};
  const std::vector<TokenSet> sets = collect_sets(weights);
  if (sets.empty()) return {std::vector<std::uint32_t>(token_count, 0), 1};
  if (sets.size() <= 64) return one_word(sets, token_count);
  if (exact_token_merge_sweep_enabled()) {
    ProfileTable table(false);
    return sweep(sets, token_count, table);
  }
  return dense_rows(sets, token_count);
}

FusedTokenMerge build_exact_token_merge_permutation_multiword_sweep_with_remaps(std::span<const TokenSet> sets,
                                                                                std::size_t token_count) {
  FusedTokenMerge out;
  ProfileTable table(true);
  out.grouping = sweep(sets, token_count, table);
  std::vector<std::vector<std::uint32_t>> classes(sets.size());
  const auto& profiles = table.profiles();
  for (std::size_t c = 0; c < profiles.size(); ++c) {
    for (std::size_t w = 0; w < profiles[c].size(); ++w) {
      std::uint64_t bits = profiles[c][w];
      while (bits) {
        const std::size_t k = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (k < sets.size()) classes[k].push_back(static_cast<std::uint32_t>(c));
      }
    }
  }
  // Every set gets an image; one that meets no token below the count maps
  // to the empty set, so later lookups never miss.
  for (std::size_t k = 0; k < sets.size(); ++k) {
    out.images.insert(sets[k], sets[k].identity(),
                      weight::shared_rangeset(weight::U32RangeSet::from_values(classes[k])));
  }
  return out;
}

Grouping build_profile_merge_permutation(std::span<const std::vector<std::uint32_t>> profiles) {
  Grouping g;
  const std::size_t n = profiles.size();
  if (n == 0) return g;
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return profiles[a] < profiles[b]; });
  g.groups.resize(n);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && profiles[ids[i]] != profiles[ids[i - 1]]) ++group;
    g.groups[ids[i]] = group;
  }
  g.count = std::size_t{group} + 1;
  return g;
}

std::vector<std::uint32_t> compose_group_layout(std::vector<std::uint32_t> groups, std::span<const std::size_t> order) {
  const std::size_t n = order.size();
  std::vector<std::uint32_t> position(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] >= n) id_map_index_out_of_range(order[i], n);
    position[order[i]] = static_cast<std::uint32_t>(i);
  }
  for (std::uint32_t& g : groups) {
    if (g >= n) id_map_index_out_of_range(g, n);
    g = position[g];
  }
  return groups;
}

std::vector<PermRun> permutation_runs(std::span<const std::uint32_t> remap) {
  std::vector<PermRun> runs;
  for (std::size_t i = 0; i < remap.size(); ++i) {
    if (!runs.empty() && runs.back().target == remap[i]) {
      runs.back().end = static_cast<std::uint32_t>(i);
    } else {
      runs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), remap[i]});
    }
  }
  return runs;
}

PermutationContext::PermutationContext(std::span<const std::uint32_t> tsid_remap,
                                       std::span<const std::uint32_t> token_remap)
    : tsid_runs(permutation_runs(tsid_remap)), token_runs(permutation_runs(token_remap)) {
  if (!tsid_remap.empty()) tsid_target_count = std::size_t{*std::max_element(tsid_remap.begin(), tsid_remap.end())} + 1;
  if (tsid_target_count != tsid_remap.size()) {
    tsid_bijective = false;
  } else {
    std::vector<bool> seen(tsid_target_count, false);
    for (std::uint32_t v : tsid_remap) {
      if (seen[v]) {
        tsid_bijective = false;
        break;
      }
      seen[v] = true;
    }
  }
  for (std::size_t i = 0; i < tsid_remap.size(); ++i) tsid_identity = tsid_identity && tsid_remap[i] == i;
  for (std::size_t i = 0; i < token_remap.size(); ++i) token_identity = token_identity && token_remap[i] == i;
}

}  // namespace kestrix::artifact
