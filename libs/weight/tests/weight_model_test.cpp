#include <map>
#include <string>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace kestrix::weight {
namespace {

using namespace testing;

TEST(WeightModel, SingletonsAndInterning) {
  EXPECT_TRUE(finalize_weight_map(WeightMap{}).same_as(Weight::empty()));
  EXPECT_TRUE(Weight().same_as(Weight::empty()));
  EXPECT_TRUE(shared_rangeset(U32RangeSet()).same_as(TokenSet::empty()));
  EXPECT_FALSE(shared_rangeset_artifact_local(U32RangeSet()).same_as(TokenSet::empty()));

  // The full weight's content, built from the interned sentinel, is the singleton.
  WeightMap full;
  full.insert(kMax, kMax, shared_rangeset(U32RangeSet::single(kMax, kMax)));
  EXPECT_TRUE(finalize_weight_map(full).same_as(Weight::all()));
  const Weight local_full = finalize_weight_map_artifact_local(full);
  EXPECT_TRUE(local_full.is_full());
  EXPECT_FALSE(local_full.same_as(Weight::all()));
  EXPECT_FALSE(Weight::all().is_empty());
  EXPECT_TRUE(Weight::all() == local_full);
  EXPECT_FALSE(Weight::all() == Weight::empty());

  const Weight x = w({{0, 3, ids({5, 6, 7, 8, 9, 12})}});
  const Weight again = w({{0, 3, ids({5, 6, 7, 8, 9, 12})}});
  EXPECT_TRUE(x.same_as(again));
  const Weight local = finalize_weight_map_artifact_local(x.map());
  EXPECT_FALSE(local.same_as(x));
  EXPECT_TRUE(local == x);
  EXPECT_EQ(x.debug_string(), "Weight((0..=3, 5..=9, 12..=12))");
  EXPECT_EQ(Weight::empty().debug_string(), "Weight()");
}

TEST(WeightModel, ReinterningAfterDeathBuildsAFreshValue) {
  {
    const Weight x = w({{7, 7, ids({77, 78})}});
    EXPECT_TRUE(w({{7, 7, ids({77, 78})}}).same_as(x));
    EXPECT_EQ(x.ref().strong_count(), 1u);
  }
  // The dead references cannot answer: a new value is made, which later
  // interning finds. A token set's bucket depends on its content only, so
  // the scan of that bucket drops the dead reference as it adds the new one.
  const WeightCacheStats before = weight_cache_stats();
  const Weight y = w({{7, 7, ids({77, 78})}});
  const WeightCacheStats after = weight_cache_stats();
  EXPECT_EQ(after.token_set_entries, before.token_set_entries);
  EXPECT_EQ(after.live_token_set_entries, before.live_token_set_entries + 1);
  EXPECT_EQ(after.live_weight_entries, before.live_weight_entries + 1);
  EXPECT_TRUE(y.same_as(w({{7, 7, ids({77, 78})}})));
  EXPECT_EQ(y.debug_string(), "Weight((7..=7, 77..=78))");
}

TEST(WeightModel, StructuralHash) {
  EXPECT_EQ(Weight::empty().structural_hash_cached(), 0u);
  EXPECT_EQ(Weight::all().structural_hash_cached(), 0x517cc1b727220a95u);
  const Weight x = w({{0, 3, ids({1})}, {9, 9, ids({2, 3})}});
  const Weight local = finalize_weight_map_artifact_local(x.map());
  EXPECT_EQ(x.structural_hash_cached(), local.structural_hash_cached());
  EXPECT_EQ(x.structural_hash_cached(), x.structural_hash());
  EXPECT_NE(x.structural_hash(), w({{0, 3, ids({1})}}).structural_hash());
  EXPECT_EQ(std::hash<Weight>()(x), std::hash<Weight>()(local));
}

TEST(WeightModel, ConstructorsJoinRunsAndDropEmptySets) {
  using Items = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
  const Weight a = Weight::from_per_tsid_token_sets(Items{{0, {5}}, {1, {5}}, {2, {7}}});
  EXPECT_EQ(a.debug_string(), "Weight((0..=1, 5..=5), (2..=2, 7..=7))");
  EXPECT_TRUE(a.entries()[0].value.same_as(ids({5})));
  EXPECT_TRUE(Weight::from_per_tsid_token_sets(Items{{0, {}}, {4, {}}}).same_as(Weight::empty()));
  EXPECT_EQ(Weight::from_per_tsid_token_sets(Items{{1, {3}}, {2, {}}, {3, {3}}}).num_entries(), 2u);
  // Other token collections: an ordered set and a bit word.
  EXPECT_TRUE(Weight::from_per_tsid_token_sets(std::map<std::uint32_t, std::set<std::uint32_t>>{{4, {1, 2}}})
                  .same_as(w({{4, 4, ids({1, 2})}})));
  EXPECT_TRUE(Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, std::uint64_t>>{{4, 0b110}})
                  .same_as(w({{4, 4, ids({1, 2})}})));

  const TokenSet s1 = ids({4});
  const TokenSet s2 = shared_rangeset_artifact_local(U32RangeSet::from_values(std::vector<std::uint32_t>{4}));
  const Weight b = Weight::from_per_tsid_shared(std::vector<std::pair<std::uint32_t, TokenSet>>{{3, s1}, {4, s2}});
  EXPECT_EQ(b.debug_string(), "Weight((3..=4, 4..=4))");

  // A run after one that ends at u32::MAX is never joined to it.
  CompactRangeBuilder builder;
  builder.push(kMax - 1, kMax, s1);
  builder.push(0, 0, s1);
  EXPECT_EQ(std::move(builder).finish().num_entries(), 2u);

  EXPECT_TRUE(Weight::from_uniform({0, 10}, U32RangeSet()).same_as(Weight::empty()));
  EXPECT_TRUE(Weight::from_uniform({5, 4}, U32RangeSet::single(1, 1)).same_as(Weight::empty()));
  EXPECT_TRUE(Weight::from_token_set_for_tsid(3, U32RangeSet::single(1, 1)).same_as(w({{3, 3, ids({1})}})));
}

TEST(WeightModel, CheckedRunsRefuseBadRanges) {
  using R = Weight::CheckedRun;
  struct Case {
    std::vector<R> runs;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{R{{0, 3}, {{5, 9}}}, R{{4, 4}, {{5, 9}}}}, ""},
      {{R{{kMax - 1, kMax}, {{kMax - 3, kMax}}}}, ""},
      {{R{{3, 2}, {{1, 1}}}}, "TSID range start 3 is above its end 2"},
      {{R{{0, 5}, {{1, 1}}}, R{{5, 6}, {{1, 1}}}}, "TSID range 5..=6 does not follow the previous run ending at 5"},
      {{R{{0, 0}, {{9, 3}}}}, "token range start 9 is above its end 3"},
  };
  for (const Case& c : cases) {
    auto r = Weight::from_checked_runs(c.runs);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      expect_canonical(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(Weight::from_checked_runs(cases[0].runs)->debug_string(), "Weight((0..=4, 5..=9))");
}

TEST(WeightModel, Queries) {
  const TokenSet A = ids({1}), B = ids({2});
  const Weight x = w({{0, 3, A}, {4, 6, B}, {9, 9, B}});
  const Weight f = Weight::all();
  EXPECT_EQ(x.tsid_coverage()->to_string(), "{0..=6, 9..=9}");
  EXPECT_EQ(*x.tsid_coverage_len(), 8u);
  EXPECT_FALSE(f.tsid_coverage().has_value());
  EXPECT_FALSE(f.compact_entries().has_value());
  EXPECT_EQ(Weight::empty().tsid_coverage_len(), 0u);
  EXPECT_EQ(x.tokens_for_tsid(5).to_string(), "{2..=2}");
  EXPECT_TRUE(x.tokens_for_tsid(7).empty());
  EXPECT_EQ(f.tokens_for_tsid(0).to_string(), "{4294967295..=4294967295}");
  EXPECT_EQ(f.token_set_for_tsid_ref(0), nullptr);
  EXPECT_NE(f.token_set_for_tsid_ref(kMax), nullptr);
  EXPECT_TRUE(x.shared_tokens_for_tsid(7).same_as(TokenSet::empty()));
  EXPECT_TRUE(x.shared_tokens_for_tsid(2).same_as(A));
  EXPECT_EQ(f.shared_tokens_for_tsid(3).count(), 1u);

  const Weight y = w({{0, 3, A}, {9, 9, B}});
  const std::vector<std::uint32_t> tsids = {2, 2, 9, kMax};
  const auto got = y.shared_tokens_for_sorted_tsids(tsids);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].same_as(A));
  EXPECT_TRUE(got[1].same_as(A));
  EXPECT_TRUE(got[2].same_as(B));
  EXPECT_TRUE(got[3].same_as(TokenSet::empty()));

  EXPECT_FALSE(f.single_tsid_shared_entry().has_value());
  EXPECT_FALSE(w({{5, 6, A}}).single_tsid_shared_entry().has_value());
  EXPECT_EQ(w({{5, 5, A}}).single_tsid_shared_entry()->first, 5u);
  EXPECT_EQ(std::get<0>(*f.single_compact_entry_parts()), kMax);

  std::uint64_t bounds[4] = {3, 9};
  std::size_t n = 2;
  insert_boundary(bounds, n, 7);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(bounds[1], 7u);
  insert_boundary(bounds, n, 9);
  EXPECT_EQ(n, 3u);
}

TEST(WeightModel, RemapJoinsEqualImagesAndDropsEmptyOnes) {
  const TokenSet A = ids({1}), B = ids({2}), C = ids({3});
  const Weight x = w({{0, 3, A}, {4, 6, B}, {7, 8, C}});
  const Weight r = x.remap_token_sets_preserving_tsid_ranges([&](const TokenSet& t) {
    if (t.same_as(C)) return TokenSet::empty();
    return ids({10});
  });
  EXPECT_EQ(r.debug_string(), "Weight((0..=6, 10..=10))");
  EXPECT_TRUE(x.remap_token_sets_preserving_tsid_ranges([](const TokenSet&) { return TokenSet::empty(); })
                  .same_as(Weight::empty()));
  EXPECT_TRUE(Weight::all().remap_token_sets_preserving_tsid_ranges([](const TokenSet&) { return TokenSet(); })
                  .same_as(Weight::all()));
}

}  // namespace
}  // namespace kestrix::weight
