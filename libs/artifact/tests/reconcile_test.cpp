#include "kestrix/artifact/reconcile.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"

namespace kestrix::artifact {
namespace {

constexpr std::uint32_t X = kUnmapped;
using Ids = std::vector<std::uint32_t>;
using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;

ManyToOneIdMap map_of(Ids o2i) {
  std::uint32_t n = 0;
  for (std::uint32_t c : o2i) {
    if (c != X) n = std::max(n, c + 1);
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), n);
}

// The (raw lexer state, original token) pairs a weight stands for.
Pairs denote(const Weight& w, InternalIdMap map) {
  map.materialize_deferred_vocab_singletons();
  Pairs out;
  if (w.is_full()) return out;
  const auto& states = map.tokenizer_states.internal_to_originals;
  const auto& tokens = map.vocab_tokens.internal_to_originals;
  for (const weight::WeightEntry& e : w.entries()) {
    for (std::uint64_t t = e.start; t <= e.end && t < states.size(); ++t) {
      for (const ds::U32Range& r : e.value.ranges()) {
        for (std::uint64_t k = r.start; k <= r.end && k < tokens.size(); ++k) {
          for (std::uint32_t s : states[t]) {
            for (std::uint32_t o : tokens[k]) out.emplace(s, o);
          }
        }
      }
    }
  }
  return out;
}

InternalIdMap random_map(std::mt19937& rng) {
  auto dim = [&](std::size_t max_len, std::uint32_t max_classes) {
    Ids o2i(1 + rng() % max_len);
    const std::uint32_t classes = 1 + rng() % max_classes;
    for (auto& c : o2i) c = rng() % 5 == 0 ? X : rng() % classes;
    return map_of(std::move(o2i));
  };
  InternalIdMap m;
  m.tokenizer_states = dim(8, 4);
  m.vocab_tokens = dim(12, 6);
  return m;
}

Weight random_weight(const InternalIdMap& m, std::mt19937& rng) {
  std::vector<std::pair<std::uint32_t, weight::U32RangeSet>> items;
  const std::uint32_t tsids = std::max<std::uint32_t>(1, m.tokenizer_states.num_classes());
  const auto tokens = static_cast<std::uint32_t>(std::max<std::size_t>(1, m.num_internal_tokens()));
  for (std::uint32_t t = 0; t < tsids; ++t) {
    if (rng() % 3 == 0) continue;
    weight::U32RangeSet s;
    for (std::uint32_t k = 0; k < tokens; ++k) {
      if (rng() % 2) s.insert(k, k);
    }
    items.emplace_back(t, std::move(s));
  }
  return Weight::from_per_tsid_token_sets(items);
}

std::vector<Weight*> slots(std::vector<Weight>& ws) {
  std::vector<Weight*> out;
  for (auto& w : ws) out.push_back(&w);
  return out;
}

TEST(Reconcile, MeaningIsPreservedOnEveryRoad) {
  enum class Road { InPlace, IntoCommon, Forced };
  for (Road road : {Road::InPlace, Road::IntoCommon, Road::Forced}) {
    SCOPED_TRACE(static_cast<int>(road));
    std::mt19937 rng(17);
    for (int iter = 0; iter < 200; ++iter) {
      InternalIdMap lmap = random_map(rng);
      InternalIdMap rmap = iter % 4 == 0 ? lmap : random_map(rng);
      if (iter % 5 == 1) {
        // A deferred token side: tokens 7, 2, 9 as singletons.
        lmap.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{7, 2, 9});
      }
      std::vector<Weight> left;
      std::vector<Weight> right;
      for (int i = 0; i < 3; ++i) left.push_back(random_weight(lmap, rng));
      for (int i = 0; i < 3; ++i) right.push_back(random_weight(rmap, rng));
      left.push_back(left[0]);  // the same handle twice
      std::vector<Pairs> want;
      for (const Weight& w : left) want.push_back(denote(w, lmap));
      for (const Weight& w : right) want.push_back(denote(w, rmap));
      auto ls = slots(left);
      auto rs = slots(right);
      InternalIdMap common;
      switch (road) {
        case Road::InPlace: {
          InternalIdMap l = lmap;
          InternalIdMap r = rmap;
          reconcile_weight_id_maps(ls, l, rs, r);
          ASSERT_EQ(l, r);
          common = l;
          break;
        }
        case Road::IntoCommon:
          common = reconcile_weight_id_maps_into_common(ls, lmap, rs, rmap);
          break;
        case Road::Forced:
          common = reconcile_weight_id_maps_into_forced_common(ls, lmap, rs, rmap);
          break;
      }
      std::vector<Pairs> got;
      for (const Weight& w : left) got.push_back(denote(w, common));
      for (const Weight& w : right) got.push_back(denote(w, common));
      ASSERT_EQ(got, want) << iter;
      EXPECT_TRUE(left[0].same_as(left[3]));
    }
  }
}

TEST(Reconcile, RefinementTest) {
  struct Case {
    const char* name;
    Ids a;
    Ids b;
    bool allow_unmapped;
    bool refines;
  };
  const Case cases[] = {
      {"finer", {0, 0, 1}, {0, 0, 0}, true, true},
      {"coarser", {0, 0, 0}, {0, 0, 1}, true, false},
      {"shorter", {0, 1}, {0, 1, 1}, true, false},
      {"unmapped on both sides, tokens", {0, X}, {0, X}, true, true},
      {"unmapped on both sides, lexer states", {0, X}, {0, X}, false, false},
      {"a class half outside the other domain", {0, 0}, {0, X}, true, false},
      {"a class wholly outside the other domain", {0, 0, 1, 1}, {0, 0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(many_to_one_id_map_refines(map_of(c.a), c.b, c.allow_unmapped), c.refines);
  }
}

TEST(Reconcile, ShortcutsRewriteOnlyOneSide) {
  const Weight wl = Weight::from_uniform({0, 1}, weight::U32RangeSet{{0, 0}});
  const Weight wr = Weight::from_uniform({0, 0}, weight::U32RangeSet{{0, 0}});
  InternalIdMap fine;
  fine.tokenizer_states = map_of({0, 1});
  fine.vocab_tokens = map_of({0});
  InternalIdMap coarse;
  coarse.tokenizer_states = map_of({0, 0});
  coarse.vocab_tokens = map_of({0});
  struct Case {
    const char* name;
    InternalIdMap left;
    InternalIdMap right;
    bool right_empty;
    bool left_changed;
    bool right_changed;
  };
  const Case cases[] = {
      {"left refines right", fine, coarse, false, false, true},
      {"right refines left", coarse, fine, false, true, false},
      {"equal maps keep both", fine, fine, false, false, false},
      {"empty right takes the left map", coarse, fine, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Weight> left = {wl};
    std::vector<Weight> right;
    if (!c.right_empty) right.push_back(wr);
    InternalIdMap l = c.left;
    InternalIdMap r = c.right;
    auto ls = slots(left);
    auto rs = slots(right);
    reconcile_weight_id_maps(ls, l, rs, r);
    EXPECT_EQ(l, r);
    EXPECT_EQ(!left[0].same_as(wl), c.left_changed);
    if (c.right_empty) {
      EXPECT_EQ(r, c.left);
    } else {
      EXPECT_EQ(!right[0].same_as(wr), c.right_changed);
    }
  }
}

// Each special strategy agrees with the general one wherever it applies.
TEST(Reconcile, StrategiesAgreeWithTheGeneralRewrite) {
  std::mt19937 rng(23);
  for (int iter = 0; iter < 300; ++iter) {
    // Local ids 0..5 into common ids 0..11: each local id a run of 0 to 2
    // consecutive common ids, in increasing or shuffled order.
    LocalToCommon tsid_lists(6);
    LocalToCommon token_lists(6);
    auto fill = [&](LocalToCommon& lists, bool single) {
      std::vector<std::uint32_t> order = {0, 1, 2, 3, 4, 5};
      if (rng() % 2) std::shuffle(order.begin(), order.end(), rng);
      for (std::uint32_t k : order) {
        const std::uint32_t len = single ? rng() % 2 : rng() % 3;
        for (std::uint32_t j = 0; j < len; ++j) lists[k].push_back(2 * k + j);
      }
    };
    const bool single = iter % 2 == 0;
    fill(tsid_lists, single);
    fill(token_lists, single);
    std::vector<std::pair<std::uint32_t, weight::U32RangeSet>> items;
    for (std::uint32_t t = 0; t < 6; ++t) {
      if (rng() % 3 == 0) continue;
      weight::U32RangeSet s;
      for (std::uint32_t k = 0; k < 6; ++k) {
        if (rng() % 2) s.insert(k, k);
      }
      items.emplace_back(t, std::move(s));
    }
    const Weight w = Weight::from_per_tsid_token_sets(items);
    const Weight want = remap_weight_general(w, tsid_lists, token_lists, 12);
    auto tinj = InjectiveLocalMap::from_local_to_common(tsid_lists, 12);
    auto kinj = InjectiveLocalMap::from_local_to_common(token_lists, 12);
    auto truns = DisjointRunLocalMap::from_local_to_common(tsid_lists, 12);
    auto kruns = DisjointRunLocalMap::from_local_to_common(token_lists, 12);
    ASSERT_TRUE(truns && kruns);
    if (tinj && kinj) {
      TokenRemapCache cache;
      EXPECT_EQ(remap_weight_with_injective_maps(w, *tinj, *kinj, nullptr, cache), want) << iter;
    }
    TokenRemapCache cache;
    auto runs = remap_weight_with_disjoint_tsid_runs(w, *truns, nullptr, &*kruns, nullptr, token_lists, cache);
    ASSERT_TRUE(runs);
    EXPECT_EQ(*runs, want) << iter;
    // Identity TSIDs against the general rewrite with identity TSID lists.
    LocalToCommon identity(6);
    for (std::uint32_t t = 0; t < 6; ++t) identity[t] = {t};
    EXPECT_EQ(remap_weight_with_identity_tsids(w, nullptr, &*kruns, nullptr, token_lists),
              remap_weight_general(w, identity, token_lists, 6));
  }
}

TEST(Reconcile, StrategyEdgeCases) {
  const Weight full = Weight::all();
  const Weight empty = Weight::empty();
  const LocalToCommon split = {{5, 9}};
  const LocalToCommon token3 = {{}, {}, {}, {7}};
  // One local TSID into 5 and 9; token 3 into 7: two separate entries.
  const Weight w = Weight::from_uniform({0, 0}, weight::U32RangeSet{{3, 3}});
  const Weight got = remap_weight_general(w, split, token3, 10);
  EXPECT_EQ(got, Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, weight::U32RangeSet>>{
                     {5, weight::U32RangeSet{{7, 7}}}, {9, weight::U32RangeSet{{7, 7}}}}));
  EXPECT_EQ(got.num_entries(), 2u);
  // Two local TSIDs into one common TSID: the union.
  const Weight two = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, weight::U32RangeSet>>{
      {0, weight::U32RangeSet{{1, 1}}}, {1, weight::U32RangeSet{{2, 2}}}});
  EXPECT_EQ(remap_weight_general(two, {{4}, {4}}, {{0}, {1}, {2}}, 5), Weight::from_uniform({4, 4}, weight::U32RangeSet{{1, 2}}));
  // A token set that maps to nothing disappears (the general rewrite included).
  EXPECT_TRUE(remap_weight_general(w, {{0}}, {{0}}, 1).is_empty());
  // The empty weight is returned as is; the full weight expands only in the
  // general rewrite.
  EXPECT_TRUE(remap_weight_general(empty, split, token3, 10).same_as(empty));
  EXPECT_EQ(remap_weight_general(full, split, token3, 10),
            Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, weight::U32RangeSet>>{
                {5, weight::U32RangeSet{{7, 7}}}, {9, weight::U32RangeSet{{7, 7}}}}));
  EXPECT_TRUE(remap_weight_general(full, split, {{}}, 10).is_empty());
  EXPECT_TRUE(remap_weight_with_identity_tsids(full, nullptr, nullptr, nullptr, token3).same_as(full));
  auto runs = DisjointRunLocalMap::from_local_to_common({{0, 2}}, 3);
  TokenRemapCache cache;
  EXPECT_FALSE(remap_weight_with_disjoint_tsid_runs(full, *runs, nullptr, nullptr, nullptr, token3, cache));
  // A local TSID past the end of the runs hands the weight to the general rewrite.
  const Weight far = Weight::from_uniform({0, 3}, weight::U32RangeSet{{3, 3}});
  EXPECT_FALSE(remap_weight_with_disjoint_tsid_runs(far, *runs, nullptr, nullptr, nullptr, token3, cache));
  // Uncovered sets in a given global cache are a broken invariant.
  TokenRemapCache global;
  std::string message;
  try {
    (void)remap_weight_with_identity_tsids(w, nullptr, nullptr, &global, token3);
  } catch (const base::InternalInvariantViolation& v) {
    message = v.message();
  }
  EXPECT_EQ(message, "precomputed token remap must cover every source token set");
}

TEST(Reconcile, BatchDeduplicatesAndTheGlobalCacheIsExact) {
  // Long ranges over many sets take the range table road of the global cache.
  LocalToCommon tsids(4);
  for (std::uint32_t t = 0; t < 4; ++t) tsids[t] = {t + 1};
  LocalToCommon tokens(20000);
  for (std::uint32_t k = 0; k < 20000; ++k) tokens[k] = {k + 3};
  std::vector<Weight> ws;
  for (std::uint32_t i = 0; i < 200; ++i) {
    ws.push_back(Weight::from_uniform({i % 4, i % 4}, weight::U32RangeSet{{i * 50, i * 50 + 99}}));
  }
  ws.push_back(ws[0]);
  std::vector<Weight> before = ws;
  setenv("KESTRIX_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE", "", 1);
  auto s = slots(ws);
  remap_weights_with_maps(s, tsids, tokens, 5);
  unsetenv("KESTRIX_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE");
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::uint32_t t = (i % 200) % 4;
    const std::uint32_t k = (i % 200) * 50;
    EXPECT_EQ(ws[i], Weight::from_uniform({t + 1, t + 1}, weight::U32RangeSet{{k + 3, k + 102}})) << i;
  }
  EXPECT_TRUE(ws[0].same_as(ws[200]));
  // Identity maps leave every handle in place.
  LocalToCommon id4 = {{0}, {1}, {2}, {3}};
  std::vector<Weight> same = before;
  auto ss = slots(same);
  remap_weights_with_maps(ss, id4, {{0}, {1}}, 4);
  for (std::size_t i = 0; i < same.size(); ++i) EXPECT_TRUE(same[i].same_as(before[i]));
}

}  // namespace
}  // namespace kestrix::artifact
