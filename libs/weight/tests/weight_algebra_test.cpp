#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kestrix/base/guards.h"
#include "kestrix/weight/scoped_cache.h"
#include "src/algebra_internal.h"

namespace kestrix::weight {
namespace {

using namespace testing;

// Every operation on random weights equals the set model, and since every
// built result is interned in canonical form, it is the very handle of the
// model's canonical weight.
TEST(WeightAlgebra, AgreesWithTheSetModel) {
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 4000; ++iter) {
    const Weight a = random_weight(rng), b = random_weight(rng);
    const Model ma = model_of(a), mb = model_of(b);
    SCOPED_TRACE(a.debug_string() + " op " + b.debug_string());
    auto check = [&](const Weight& got, const Model& want, const char* op) {
      expect_canonical(got);
      ASSERT_EQ(model_of(got), want) << op << ": got " << got.debug_string();
      const Weight canonical = weight_of(want);
      EXPECT_TRUE(got == canonical) << op;
      EXPECT_TRUE(got.same_as(canonical)) << op << ": " << got.debug_string();
      EXPECT_EQ(got.structural_hash(), canonical.structural_hash()) << op;
    };
    check(a.union_with(b), model_union(ma, mb), "union");
    check(a.intersection(b), model_intersection(ma, mb), "intersection");
    check(a.intersection_uncached(b), model_intersection(ma, mb), "intersection_uncached");
    check(a.intersection_with_index(b.intersection_index()), model_intersection(ma, mb), "index");
    check(a.difference(b), model_difference(ma, mb), "difference");
    EXPECT_EQ(a.is_subset(b), model_subset(ma, mb));
    EXPECT_EQ(a.is_disjoint(b), model_disjoint(ma, mb));
    EXPECT_EQ(a == b, ma == mb);
    if (!a.is_full() && !b.is_full()) {
      check(a.union_uncached(b), model_union(ma, mb), "union_uncached");
      check(a.intersection_uncached_impl(b), model_intersection(ma, mb), "intersection_uncached_impl");
      check(a.difference_uncached(b), model_difference(ma, mb), "difference_uncached");
      if (b.num_entries() > 0) {
        const WeightEntry& e = b.entries()[0];
        check(a.intersect_single_parts(e.start, e.end, e.value), model_intersection(ma, model_of(w({{e.start, e.end, e.value}}))),
              "intersect_single_parts");
      }
    }
    // Many-way unions, through every entry point, on both sides of the
    // eight operands a union keeps inline (repeats of a and b included).
    std::vector<Weight> many;
    Model mu;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      many.push_back(k % 5 == 4 ? (k % 2 ? a : b) : random_weight(rng));
      mu = model_union(mu, model_of(many.back()));
    }
    check(Weight::union_all(many), mu, "union_all");
    check(Weight::union_all_direct(many), mu, "union_all_direct");
    check(Weight::union_all_reconstruction(many), mu, "union_all_reconstruction");
    ScopedWeightOpCache cache;
    check(cache.union_all(many), mu, "scoped union_all");
    check(cache.union_with(a, b), model_union(ma, mb), "scoped union");
    check(cache.intersection(a, b), model_intersection(ma, mb), "scoped intersection");
    check(cache.difference(a, b), model_difference(ma, mb), "scoped difference");
  }
}

struct Named {
  std::string name;
  std::function<Weight()> got;
  std::function<Weight()> want;
};

TEST(WeightAlgebra, WorkedCases) {
  const TokenSet A = ids({1, 2}), B = ids({2, 5}), C = ids({9}), D = ids({20});
  const std::vector<Named> cases = {
      {"union joins touching runs", [&] { return w({{0, 4, A}}).union_with(w({{5, 9, A}})); }, [&] { return w({{0, 9, A}}); }},
      {"union of overlapping entries",
       [&] { return w({{0, 9, A}}).union_with(w({{5, 14, B}})); },
       [&] { return w({{0, 4, A}, {5, 9, ids({1, 2, 5})}, {10, 14, B}}); }},
      {"union inside one entry",
       [&] { return w({{0, 9, A}}).union_with(w({{3, 5, B}})); },
       [&] { return w({{0, 2, A}, {3, 5, ids({1, 2, 5})}, {6, 9, A}}); }},
      {"union ending at u32::MAX without overflow",
       [&] { return w({{kMax - 5, kMax, A}}).union_with(w({{kMax - 2, kMax, B}})); },
       [&] { return w({{kMax - 5, kMax - 3, A}, {kMax - 2, kMax, ids({1, 2, 5})}}); }},
      {"five-way union, both sweeps",
       [&] {
         return Weight::union_all(std::vector<Weight>{w({{0, 9, A}}), w({{5, 14, B}}), w({{12, 20, C}}),
                                                      w({{30, 31, A}}), w({{40, 40, D}})});
       },
       [&] {
         return w({{0, 4, A}, {5, 9, ids({1, 2, 5})}, {10, 11, B}, {12, 14, ids({2, 5, 9})}, {15, 20, C},
                   {30, 31, A}, {40, 40, D}});
       }},
      {"intersection of overlapping entries",
       [&] { return w({{0, 9, A}}).intersection(w({{5, 14, B}})); }, [&] { return w({{5, 9, ids({2})}}); }},
      {"intersection drops TSIDs whose sets do not meet",
       [&] { return w({{0, 9, ids({1, 2, 3})}}).intersection(w({{0, 9, ids({4})}})); }, [] { return Weight::empty(); }},
      {"intersection joins equal pieces",
       [&] { return w({{0, 9, ids({1, 2})}}).intersection(w({{0, 4, ids({1, 2, 3})}, {5, 9, ids({1, 2, 4})}})); },
       [&] { return w({{0, 9, ids({1, 2})}}); }},
      {"difference splits",
       [&] { return w({{0, 9, ids({1, 2, 3})}}).difference(w({{5, 14, ids({2})}})); },
       [&] { return w({{0, 4, ids({1, 2, 3})}, {5, 9, ids({1, 3})}}); }},
      {"difference leaves the gap",
       [&] { return w({{0, 9, ids({1, 2})}}).difference(w({{3, 4, ids({1, 2, 7})}})); },
       [&] { return w({{0, 2, ids({1, 2})}, {5, 9, ids({1, 2})}}); }},
      {"full minus a non-empty weight is full (symbolic)",
       [&] { return Weight::all().difference(w({{0, 0, ids({0})}})); }, [] { return Weight::all(); }},
      {"complement of empty is full", [] { return Weight::empty().complement(); }, [] { return Weight::all(); }},
      {"complement of full is empty", [] { return Weight::all().complement(); }, [] { return Weight::empty(); }},
      {"complement of any other weight is empty", [&] { return w({{0, 0, ids({0})}}).complement(); },
       [] { return Weight::empty(); }},
      {"sparse override splits", [&] { return w({{0, 9, A}}).with_sparse_tsid_overrides(std::vector<std::pair<std::uint32_t, TokenSet>>{{4, B}}); },
       [&] { return w({{0, 3, A}, {4, 4, B}, {5, 9, A}}); }},
      {"sparse override with an empty set removes the TSID",
       [&] { return w({{0, 9, A}}).with_sparse_tsid_overrides(std::vector<std::pair<std::uint32_t, TokenSet>>{{4, TokenSet::empty()}}); },
       [&] { return w({{0, 3, A}, {5, 9, A}}); }},
      {"sparse override with an equal set rejoins",
       [&] { return w({{0, 9, A}}).with_sparse_tsid_overrides(std::vector<std::pair<std::uint32_t, TokenSet>>{{4, ids({1, 2})}}); },
       [&] { return w({{0, 9, A}}); }},
      {"sparse override adds an uncovered TSID",
       [&] { return Weight::empty().with_sparse_tsid_overrides(std::vector<std::pair<std::uint32_t, TokenSet>>{{3, A}, {7, TokenSet::empty()}}); },
       [&] { return w({{3, 3, A}}); }},
      {"range overrides against the full weight",
       [&] { return w({{0, 9, A}}).with_sparse_tsid_range_overrides_intersection(std::vector<TsidRun>{{3, 5, B}}, Weight::all()); },
       [&] { return w({{0, 2, A}, {3, 5, B}, {6, 9, A}}); }},
      {"range overrides intersected",
       [&] { return w({{0, 9, A}}).with_sparse_tsid_range_overrides_intersection(std::vector<TsidRun>{{3, 5, B}}, w({{0, 9, A}})); },
       [&] { return w({{0, 2, A}, {3, 5, ids({2})}, {6, 9, A}}); }},
      {"range overrides on an empty receiver keep the override tokens",
       [&] { return Weight::empty().with_sparse_tsid_range_overrides_intersection(std::vector<TsidRun>{{3, 5, B}}, Weight::all()); },
       [&] { return w({{3, 5, B}}); }},
      {"range override covering whole entries and parts of two",
       [&] { return w({{0, 3, A}, {4, 5, C}, {6, 7, D}, {8, 12, A}}).with_sparse_tsid_range_overrides_intersection(std::vector<TsidRun>{{2, 9, B}}, Weight::all()); },
       [&] { return w({{0, 1, A}, {2, 9, B}, {10, 12, A}}); }},
      {"lift joins runs of one coordinate set",
       [&] {
         return w({{0, 1, A}}).lift_sorted_coordinate_runs(
             std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>{{10, 12, 0}, {13, 15, 1}, {20, 22, 5}});
       },
       [&] { return w({{10, 15, A}}); }},
      {"union of sorted points",
       [&] {
         return Weight::union_sorted_point_entries(
             std::vector<std::pair<std::uint32_t, TokenSet>>{{3, A}, {3, C}, {4, A}, {5, TokenSet::empty()}});
       },
       [&] { return w({{3, 3, ids({1, 2, 9})}, {4, 4, A}}); }},
  };
  for (const Named& c : cases) {
    const Weight got = c.got();
    EXPECT_TRUE(got == c.want()) << c.name << ": " << got.debug_string() << " vs " << c.want().debug_string();
    expect_canonical(got);
  }
}

TEST(WeightAlgebra, HandlesComeBackWhereTheOperationPromises) {
  const Weight x = w({{0, 9, ids({1, 2})}, {20, 21, ids({3})}});
  const Weight y = w({{0, 30, ids({1, 2, 3})}, {40, 41, ids({3})}});
  const Weight e = Weight::empty(), f = Weight::all();
  const Weight local = finalize_weight_map_artifact_local(x.map());
  struct Case {
    const char* name;
    Weight got;
    const Weight& want;
  };
  const std::vector<Case> cases = {
      {"x ∪ x", x.union_with(x), x},
      {"x ∪ ∅", x.union_with(e), x},
      {"∅ ∪ x", e.union_with(x), x},
      {"∅ ∪ ∅", e.union_with(e), e},
      {"full ∪ ∅", f.union_with(e), f},
      {"x ∪ local full", x.union_with(finalize_weight_map_artifact_local(f.map())), f},
      {"x ∩ full", x.intersection(f), x},
      {"full ∩ x", f.intersection(x), x},
      {"full ∩ full", f.intersection(f), f},
      {"x ∩ ∅", x.intersection(e), e},
      {"full ∩ ∅", f.intersection(e), e},
      {"x ∩ x", x.intersection(x), x},
      {"x ∩ y where x lies inside y", x.intersection(y), x},
      {"x − ∅", x.difference(e), x},
      {"x − x", x.difference(x), e},
      {"x − full", x.difference(f), e},
      {"full − full", f.difference(f), e},
      {"full − ∅", f.difference(e), f},
      {"∅ − full", e.difference(f), e},
      {"x − disjoint tokens", x.difference(w({{0, 9, ids({5})}})), x},
      {"union_all of one and empties", Weight::union_all(std::vector<Weight>{e, x, e}), x},
      {"union_all with a full weight", Weight::union_all(std::vector<Weight>{x, f, y}), f},
      {"union_all of nothing", Weight::union_all(std::vector<Weight>{}), e},
      {"union_all of x five times", Weight::union_all(std::vector<Weight>(5, x)), x},
      {"union_all of x three times", Weight::union_all(std::vector<Weight>(3, x)), x},
      {"union of an artifact-local copy", local.union_with(x), x},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.got.same_as(c.want)) << c.name << ": " << c.got.debug_string();
  EXPECT_FALSE(local.same_as(x));
  EXPECT_TRUE(local == x);
}

TEST(WeightAlgebra, SubsetAndDisjointness) {
  const Weight e = Weight::empty(), f = Weight::all();
  const Weight one = w({{0, 9, ids({1})}});
  struct Case {
    Weight a, b;
    bool subset, disjoint;
  };
  const std::vector<Case> cases = {
      {e, e, true, true},
      {e, f, true, true},
      {one, f, true, false},
      {f, f, true, false},
      {f, one, false, false},
      {one, w({{0, 4, ids({1, 2})}, {5, 9, ids({1})}}), true, false},
      {one, w({{0, 4, ids({1, 2})}, {6, 9, ids({1})}}), false, false},
      {one, w({{5, 14, ids({2})}}), false, true},
      {w({{0, 9, ids({1, 2})}}), w({{9, 9, ids({2})}}), false, false},
      {one, one, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.is_subset(c.b), c.subset) << c.a.debug_string() << " ⊆ " << c.b.debug_string();
    EXPECT_EQ(c.a.is_disjoint(c.b), c.disjoint) << c.a.debug_string() << " # " << c.b.debug_string();
  }
}

TEST(WeightAlgebra, TokenSetOperationsReturnOperandHandles) {
  const TokenSet small = ids({2, 3}), big = ids({1, 2, 3, 4}), other = ids({9});
  const TokenSet copy = shared_rangeset_artifact_local(U32RangeSet::from_values(std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(shared_token_union(small, big).same_as(big));
  EXPECT_TRUE(shared_token_union(big, small).same_as(big));
  EXPECT_TRUE(shared_token_union(copy, small).same_as(small));  // equal content: the second operand
  EXPECT_TRUE(shared_token_intersection(small, big)->same_as(small));
  EXPECT_TRUE(shared_token_intersection(big, small)->same_as(small));
  EXPECT_TRUE(shared_token_intersection(copy, small)->same_as(copy));  // equal content: the first operand
  EXPECT_FALSE(shared_token_intersection(small, other).has_value());
  EXPECT_TRUE(shared_token_intersection(TokenSet::empty(), big)->is_empty());
}

TEST(WeightAlgebra, RangeOverridesRefuseTheFullReceiver) {
  try {
    (void)Weight::all().with_sparse_tsid_range_overrides_intersection(std::vector<TsidRun>{{0, 1, ids({1})}}, Weight::all());
    FAIL() << "expected an internal invariant stop";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "sparse TSID range overrides cannot rewrite the full weight");
  }
  // Without overrides it is the plain intersection.
  const Weight x = w({{0, 1, ids({1})}});
  EXPECT_TRUE(Weight::all().with_sparse_tsid_range_overrides_intersection({}, x).same_as(x));
}

// Every switch between algorithms gives the same weight on both sides.
TEST(WeightAlgebra, ThresholdsGiveEqualWeights) {
  std::mt19937 rng(99);
  // Multiway (five and more) against a pairwise fold, and the two sweeps.
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<Weight> ws;
    const int n = 5 + static_cast<int>(rng() % 30);  // 30 weights of up to 4 entries pass 64 entries
    for (int k = 0; k < n; ++k) ws.push_back(random_weight(rng));
    Weight fold = Weight::empty();
    for (const Weight& x : ws) fold = fold.union_with(x);
    detail::force_multiway_sweep_for_tests(detail::SweepChoice::Rescan);
    const Weight rescan = Weight::union_all_direct(ws);
    detail::force_multiway_sweep_for_tests(detail::SweepChoice::Incremental);
    const Weight incremental = Weight::union_all_direct(ws);
    detail::force_multiway_sweep_for_tests(detail::SweepChoice::Auto);
    const Weight automatic = Weight::union_all(ws);
    EXPECT_TRUE(rescan.same_as(fold)) << rescan.debug_string() << " vs " << fold.debug_string();
    EXPECT_TRUE(incremental.same_as(fold));
    EXPECT_TRUE(automatic.same_as(fold));
  }
  // Coalescing: four weights interleave single TSIDs of one token set and a
  // fifth covers them with another, 2048 entries and more or fewer.
  for (std::uint32_t per : {511u, 520u}) {
    const TokenSet A = ids({1}), B = ids({2});
    std::vector<Weight> ws;
    for (std::uint32_t k = 0; k < 4; ++k) {
      std::vector<TsidRun> runs;
      for (std::uint32_t i = 0; i < per; ++i) runs.emplace_back(4 * i + k, 4 * i + k, A);
      ws.push_back(w(runs));
    }
    ws.push_back(w({{0, 4 * per, B}}));
    const Weight plain = Weight::union_all(ws);
    const Weight coalesced = Weight::union_all_reconstruction(ws);
    EXPECT_TRUE(plain.same_as(coalesced));
    EXPECT_TRUE(plain == w({{0, 4 * per - 1, ids({1, 2})}, {4 * per, 4 * per, B}})) << plain.debug_string();
  }
}

TEST(WeightAlgebra, ActiveSetUnionOfEmptySetsIsNothing) {
  detail::TokenUnionCache cache;
  const TokenSet e1 = shared_rangeset_artifact_local({}), e2 = shared_rangeset_artifact_local({}),
                 e3 = shared_rangeset_artifact_local({});
  const TokenSet* sets[] = {&e1, &e2, &e3};
  EXPECT_FALSE(detail::union_active_token_sets(sets, cache).has_value());
  EXPECT_TRUE(cache.map.empty());
}

}  // namespace
}  // namespace kestrix::weight
