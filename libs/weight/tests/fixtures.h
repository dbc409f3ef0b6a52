// Small builders and a set model for the weight tests.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/weight/weight.h"

namespace kestrix::weight::testing {

constexpr std::uint32_t kMax = kReservedId;

inline TokenSet ts(std::initializer_list<U32Range> ranges) { return shared_rangeset(U32RangeSet(ranges)); }
inline TokenSet ids(std::initializer_list<std::uint32_t> v) {
  return shared_rangeset(U32RangeSet::from_values(std::vector<std::uint32_t>(v)));
}

using TsidRun = std::tuple<std::uint32_t, std::uint32_t, TokenSet>;
inline Weight w(std::vector<TsidRun> runs) { return Weight::from_tsid_runs_shared(runs); }

// The oracle: a set of (TSID, token) pairs plus a full flag; the full weight
// follows the symbolic rules.
struct Model {
  bool full = false;
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  friend bool operator==(const Model&, const Model&) = default;
};

inline Model model_of(const Weight& x) {
  Model m;
  if (x.is_full()) {
    m.full = true;
    return m;
  }
  for (const WeightEntry& e : x.entries()) {
    for (std::uint64_t t = e.start; t <= e.end; ++t) {
      for (const U32Range& r : e.value.ranges()) {
        for (std::uint64_t k = r.start; k <= r.end; ++k) {
          m.pairs.emplace(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(k));
        }
      }
    }
  }
  return m;
}

// The canonical interned weight of a model.
inline Weight weight_of(const Model& m) {
  if (m.full) return Weight::all();
  std::map<std::uint32_t, std::vector<std::uint32_t>> per;
  for (auto [t, k] : m.pairs) per[t].push_back(k);
  return Weight::from_per_tsid_token_sets(per);
}

inline std::string show(const Model& m) {
  if (m.full) return "FULL";
  std::string s;
  for (auto [t, k] : m.pairs) s += "(" + std::to_string(t) + "," + std::to_string(k) + ")";
  return s;
}

// Structural invariants of every weight the algebra builds: ascending
// disjoint entries, no empty token set, touching entries carry different
// token sets.
inline void expect_canonical(const Weight& x) {
  auto es = x.entries();
  for (std::size_t i = 0; i < es.size(); ++i) {
    EXPECT_LE(es[i].start, es[i].end);
    EXPECT_FALSE(es[i].value.is_empty()) << x.debug_string();
    if (i > 0) {
      EXPECT_LT(es[i - 1].end, es[i].start) << x.debug_string();
      if (std::uint64_t{es[i - 1].end} + 1 == es[i].start) {
        EXPECT_FALSE(es[i - 1].value.content_equals(es[i].value)) << x.debug_string();
      }
    }
  }
}

// Random weights whose ranges cluster at 0, the 64-bit word edges and
// u32::MAX, with the full and the empty weight among them.
inline Weight random_weight(std::mt19937& rng) {
  const int kind = static_cast<int>(rng() % 12);
  if (kind == 0) return Weight::all();
  if (kind == 1) return Weight::empty();
  static const std::uint32_t tsid_anchors[] = {0, 61, 64, 126, kMax - 9};
  static const std::uint32_t token_anchors[] = {0, 62, 127, kMax - 4};
  std::map<std::uint32_t, U32RangeSet> per;
  const int runs = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < runs; ++r) {
    U32RangeSet toks;
    const int parts = 1 + static_cast<int>(rng() % 2);
    for (int p = 0; p < parts; ++p) {
      const std::uint32_t a = token_anchors[rng() % 4] + static_cast<std::uint32_t>(rng() % 3);
      toks.insert(a, a + static_cast<std::uint32_t>(rng() % 3));
    }
    const std::uint64_t start = tsid_anchors[rng() % 5] + rng() % 6;
    const std::uint64_t len = 1 + rng() % 5;
    for (std::uint64_t t = start; t < start + len && t <= kMax; ++t) per[static_cast<std::uint32_t>(t)] = toks;
  }
  // TSID u32::MAX with token u32::MAX alone would be the full weight's shape.
  if (per.size() == 1 && per.begin()->first == kMax) per.erase(per.begin());
  return Weight::from_per_tsid_token_sets(per);
}

inline Model model_union(const Model& a, const Model& b) {
  if (a.full || b.full) return Model{true, {}};
  Model m = a;
  m.pairs.insert(b.pairs.begin(), b.pairs.end());
  return m;
}
inline Model model_intersection(const Model& a, const Model& b) {
  if (!a.full && a.pairs.empty()) return {};
  if (!b.full && b.pairs.empty()) return {};
  if (a.full) return b;
  if (b.full) return a;
  Model m;
  for (auto p : a.pairs) {
    if (b.pairs.count(p)) m.pairs.insert(p);
  }
  return m;
}
inline Model model_difference(const Model& a, const Model& b) {
  if (!a.full && a.pairs.empty()) return {};
  if (b.full) return {};
  if (b.pairs.empty()) return a;
  if (a.full) return Model{true, {}};
  Model m;
  for (auto p : a.pairs) {
    if (!b.pairs.count(p)) m.pairs.insert(p);
  }
  return m;
}
inline bool model_subset(const Model& a, const Model& b) {
  if (!a.full && a.pairs.empty()) return true;
  if (b.full) return true;
  if (a.full) return false;
  for (auto p : a.pairs) {
    if (!b.pairs.count(p)) return false;
  }
  return true;
}
inline bool model_disjoint(const Model& a, const Model& b) {
  if ((!a.full && a.pairs.empty()) || (!b.full && b.pairs.empty())) return true;
  if (a.full || b.full) return false;
  for (auto p : a.pairs) {
    if (b.pairs.count(p)) return false;
  }
  return true;
}

}  // namespace kestrix::weight::testing
