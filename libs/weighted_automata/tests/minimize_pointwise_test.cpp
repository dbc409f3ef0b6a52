#include "kestrix/weighted_automata/minimize_pointwise.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"

namespace kestrix::weighted_automata {
namespace {

using base::testing::ScopedEnv;
using weight::TokenSet;
using weight::U32RangeSet;

constexpr std::uint32_t kMax = 0xffffffffu;

TokenSet tokens(std::uint32_t a, std::uint32_t b) { return weight::shared_rangeset(U32RangeSet::single(a, b)); }

Weight tsids(std::uint32_t a, std::uint32_t b, std::uint32_t ta = 0, std::uint32_t tb = 0) {
  return Weight::from_uniform(weight::U32Range{a, b}, U32RangeSet{{ta, tb}});
}

TEST(PointwiseRegions, OverlayOfCompatibleRegions) {
  struct Row {
    std::string name;
    TokenBehaviorRegion a, b, expected;
  };
  const std::vector<Row> rows = {
      {"touching ranges with one behaviour join", {{0, 4, 1}}, {{5, 9, 1}}, {{0, 9, 1}}},
      {"a gap keeps two ranges", {{0, 4, 1}}, {{6, 9, 1}}, {{0, 4, 1}, {6, 9, 1}}},
      {"a range inside another", {{0, 9, 1}}, {{3, 5, 1}}, {{0, 9, 1}}},
      {"on common tokens the first operand wins", {{0, 9, 1}}, {{3, 5, 2}}, {{0, 9, 1}}},
      {"interleaved ranges of two behaviours", {{0, 2, 1}, {6, 8, 2}}, {{3, 5, 2}, {8, 12, 2}},
       {{0, 2, 1}, {3, 12, 2}}},
      {"a range ending at u32::MAX is never extended", {{kMax, kMax, 1}}, {{5, 9, 1}}, {{5, 9, 1}, {kMax, kMax, 1}}},
      {"one side empty", {}, {{1, 2, 3}}, {{1, 2, 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(overlay_compatible_token_behavior_ranges(row.a, row.b), row.expected);
  }
}

TEST(PointwiseRegions, InterningAndTheDirectOverlayCache) {
  auto interner = PointwiseRegionInterner::with_direct_overlay_slots(1);
  const RegionRef a = interner.intern({{0, 4, 1}});
  const RegionRef b = interner.intern({{5, 9, 1}});
  const RegionRef c = interner.intern({{20, 30, 2}});
  EXPECT_EQ(interner.intern({{0, 4, 1}}), a);  // equal content, one handle
  EXPECT_EQ(interner.size(), 3u);
  // Same handle: no counter moves.
  EXPECT_EQ(interner.overlay_compatible(a, a), a);
  const RegionRef ab = interner.overlay_compatible(a, b);
  EXPECT_EQ(*ab, (TokenBehaviorRegion{{0, 9, 1}}));
  EXPECT_EQ(interner.overlay_compatible(b, a), ab);  // either order: a hit
  // One slot: another pair replaces the entry.
  interner.overlay_compatible(a, c);
  const DirectOverlayStats st = interner.overlay_stats();
  EXPECT_EQ(st.slots, 1u);
  EXPECT_EQ(st.hits, 1u);
  EXPECT_EQ(st.misses, 2u);
  EXPECT_EQ(st.replacements, 1u);

  auto plain = PointwiseRegionInterner::with_direct_overlay_slots(0);
  const RegionRef x = plain.intern({{0, 4, 1}});
  const RegionRef y = plain.intern({{5, 9, 1}});
  EXPECT_EQ(*plain.overlay_compatible(x, y), (TokenBehaviorRegion{{0, 9, 1}}));
  const DirectOverlayStats none = plain.overlay_stats();
  EXPECT_EQ(none.slots + none.hits + none.misses + none.replacements, 0u);
}

TEST(PointwiseRegions, OverlaySlotCountFromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> rows = {
      {std::nullopt, 256}, {"", 256},      {"abc", 256}, {"-3", 256},           {"0", 0},
      {"1", 1},            {" +5 ", 8},    {"256", 256}, {"300", 512},          {"65536", 65536},
      {"70000", 65536},    {"18446744073709551615", 65536}, {"99999999999999999999", 256},
  };
  for (const auto& [value, expected] : rows) {
    ScopedEnv env("KESTRIX_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", value);
    EXPECT_EQ(direct_overlay_slot_count(), expected) << value.value_or("unset");
  }
}

TEST(PointwiseRegions, BuildingARegionOfOneSegment) {
  PointwiseBehaviorInterner behaviors;
  auto regions = PointwiseRegionInterner::with_direct_overlay_slots(0);
  PointwiseRegionBuildCache cache;
  const TokenSet domain = tokens(5, 9);
  const TokenSet carried = tokens(7, 20);
  const std::vector<BehaviorInput> one = {{3, 11, carried}};
  // Tokens 5 and 6 have no behaviour: none, and nothing remembered.
  EXPECT_EQ(build_token_behavior_region(domain, nullptr, one, behaviors, regions, cache), std::nullopt);
  EXPECT_TRUE(cache.entries.empty());
  // With final tokens 5..6: two ranges of two behaviours.
  const TokenSet finals = tokens(5, 6);
  auto r = build_token_behavior_region(domain, &finals, one, behaviors, regions, cache);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(behaviors.behaviors().size(), 2u);
  EXPECT_EQ(behaviors.behaviors()[0], (PointwiseBehavior{true, {}}));
  EXPECT_EQ(behaviors.behaviors()[1], (PointwiseBehavior{false, {{3, 11}}}));
  EXPECT_EQ(**r, (TokenBehaviorRegion{{5, 6, 0}, {7, 9, 1}}));
  // The same inputs again: a cache hit with the same handle.
  auto again = build_token_behavior_region(domain, &finals, one, behaviors, regions, cache);
  EXPECT_EQ(again, r);
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.misses, 2u);
  // A domain up to u32::MAX: the cut point past it opens no interval.
  const TokenSet top = tokens(kMax - 1, kMax);
  auto t = build_token_behavior_region(top, &top, {}, behaviors, regions, cache);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(**t, (TokenBehaviorRegion{{kMax - 1, kMax, 0}}));
  // Decoding gives the token sets back per label and for the final weight.
  const DecodedPointwiseRegion d = decode_pointwise_region(**r, behaviors.behaviors());
  ASSERT_TRUE(d.final_tokens.has_value());
  EXPECT_EQ(*d.final_tokens, tokens(5, 6));
  ASSERT_EQ(d.transitions.size(), 1u);
  EXPECT_EQ(std::get<0>(d.transitions[0]), 3);
  EXPECT_EQ(std::get<1>(d.transitions[0]), 11u);
  EXPECT_EQ(std::get<2>(d.transitions[0]), tokens(7, 9));
}

TEST(PointwiseRegions, TsidRangeListsPushAndMerge) {
  auto interner = PointwiseRegionInterner::with_direct_overlay_slots(0);
  const RegionRef r = interner.intern({{0, 3, 0}});
  const RegionRef s = interner.intern({{2, 8, 0}});
  std::vector<PointwiseTsidRange> list;
  push_pointwise_tsid_range(list, 5, 4, r);  // start above end: nothing
  EXPECT_TRUE(list.empty());
  push_pointwise_tsid_range(list, 0, 4, s);
  push_pointwise_tsid_range(list, 5, 14, s);  // touches, same region: extended
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].end, 14u);
  const std::vector<PointwiseTsidRange> profile = {{r, 10, 20}};
  merge_pointwise_range_profile(list, profile, interner);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(std::tuple(list[0].start, list[0].end, list[0].region), std::tuple(0u, 9u, s));
  EXPECT_EQ(std::tuple(list[1].start, list[1].end), std::tuple(10u, 14u));
  EXPECT_EQ(*list[1].region, (TokenBehaviorRegion{{0, 8, 0}}));
  EXPECT_EQ(std::tuple(list[2].start, list[2].end, list[2].region), std::tuple(15u, 20u, r));
}

// Classes with hand-made profiles: final weights only, or one label.
struct ClassCase {
  Weight domain;
  ClassProfile profile;
};

ClassCase accepting(const Weight& domain, const Weight& final_weight) {
  return {domain, ClassProfile{{}, {}, final_weight}};
}

ClassCase carrying(const Weight& domain, std::int32_t label, std::uint32_t color, const Weight& w) {
  return {domain, ClassProfile{{{label, color}}, {{label, w}}, std::nullopt}};
}

std::optional<HybridColoring> pointwise(const std::vector<ClassCase>& classes, std::uint8_t order = 0,
                                        bool monotone = false, std::uint64_t max_cells = kMaxPointwiseCells) {
  std::vector<std::size_t> class_of;
  std::vector<Weight> domains;
  std::vector<ClassProfile> profiles;
  for (std::size_t c = 0; c < classes.size(); ++c) {
    class_of.push_back(c);
    domains.push_back(classes[c].domain);
    profiles.push_back(classes[c].profile);
  }
  return try_build_and_color_pointwise(classes.size(), class_of, domains, profiles, order, false, monotone, 256,
                                       max_cells);
}

TEST(PointwiseColoring, TableOfClassSets) {
  const Weight d03 = tsids(0, 3, 0, 1);
  const Weight d25 = tsids(2, 5, 0, 1);
  struct Row {
    std::string name;
    std::vector<ClassCase> classes;
    std::optional<std::vector<std::size_t>> colors;  // none: declines
  };
  const std::vector<Row> rows = {
      {"agreeing on the shared TSIDs: one group",
       {accepting(d03, d03), accepting(d25, d25)},
       std::vector<std::size_t>{0, 0}},
      {"accepting where the other carries a label: two groups",
       {accepting(d03, d03), carrying(d25, 1, 3, d25)},
       std::vector<std::size_t>{0, 1}},
      {"disjoint domains but one label to two colours: two groups",
       {carrying(tsids(0, 1), 4, 7, tsids(0, 1)), carrying(tsids(5, 6), 4, 8, tsids(5, 6))},
       std::vector<std::size_t>{0, 1}},
      {"an empty domain joins the first group",
       {accepting(d03, d03), carrying(d25, 1, 3, d25), accepting(Weight::empty(), Weight::empty())},
       std::vector<std::size_t>{0, 1, 0}},
      {"a domain token without behaviour declines",
       {accepting(d03, tsids(0, 3, 0, 0))},
       std::nullopt},
      {"a full domain declines", {accepting(Weight::all(), d03)}, std::nullopt},
      {"a full final weight declines", {accepting(d03, Weight::all())}, std::nullopt},
      {"a transition into an uncoloured state declines",
       {ClassCase{d03, ClassProfile{{}, {{1, d03}}, std::nullopt}}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    for (bool monotone : {false, true}) {
      SCOPED_TRACE(row.name + (monotone ? " (forward cursors)" : " (cut points)"));
      auto h = pointwise(row.classes, 0, monotone);
      ASSERT_EQ(h.has_value(), row.colors.has_value());
      if (!h) continue;
      EXPECT_EQ(h->colors, *row.colors);
      ASSERT_TRUE(h->builders.has_value());
      std::size_t groups = 0;
      for (std::size_t c : h->colors) groups = std::max(groups, c + 1);
      EXPECT_EQ(h->builders->size(), groups);
    }
  }
}

TEST(PointwiseColoring, BuildersHoldExactlyTheMembersDomainPairs) {
  // Two classes in one group: 0 accepts (t, 0..1) on TSIDs 0..3; 1 carries
  // label 2 to colour 9 on TSIDs 6..7. The builder unites them within their
  // domains only.
  const Weight d0 = tsids(0, 3, 0, 1);
  const Weight d1 = tsids(6, 7, 0, 2);
  const std::vector<ClassCase> classes = {accepting(d0, tsids(0, 9, 0, 1)),
                                          carrying(d1, 2, 9, tsids(0, 9, 0, 5))};
  auto h = pointwise(classes);
  ASSERT_TRUE(h && h->builders);
  EXPECT_EQ(h->colors, (std::vector<std::size_t>{0, 0}));
  const MergedStateBuilder& b = (*h->builders)[0];
  ASSERT_EQ(b.final_weights.size(), 1u);
  EXPECT_EQ(b.final_weights[0], d0);
  ASSERT_EQ(b.transitions.size(), 1u);
  EXPECT_EQ(b.transitions.at(2).first, 9u);
  ASSERT_EQ(b.transitions.at(2).second.size(), 1u);
  EXPECT_EQ(b.transitions.at(2).second[0], d1);
  // Switched off, colours only.
  for (const char* off : {"OFF ", " false", "0", "no"}) {
    ScopedEnv env("KESTRIX_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", off);
    auto plain = pointwise(classes);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->builders.has_value()) << off;
  }
  for (const char* on : {"1", "", "disabled"}) {
    ScopedEnv env("KESTRIX_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", on);
    EXPECT_TRUE(pointwise(classes)->builders.has_value()) << on;
  }
}

TEST(PointwiseColoring, ClassOrderAndTheCellBudget) {
  // Class 0 (one TSID) and class 1 (three TSIDs) disagree on TSID 1: in
  // index order class 0 opens group 0; ordered by profile size, class 1 does.
  const std::vector<ClassCase> classes = {accepting(tsids(1, 1), tsids(1, 1)), carrying(tsids(0, 2), 1, 3, tsids(0, 2))};
  auto h = pointwise(classes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->colors, (std::vector<std::size_t>{0, 1}));
  auto ordered = pointwise(classes, 1);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->colors, (std::vector<std::size_t>{1, 0}));
  // One cell per TSID of every class domain counts against the budget.
  auto r = base::catch_compilation_resource_limit([&] {
    return pointwise({accepting(tsids(0, 9), tsids(0, 9)), accepting(tsids(0, 9), tsids(0, 9))}, 0, false, 19);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "resource limit exceeded: pointwise minimiser colouring needs more than 19 TSID cells (2 classes)");
  EXPECT_TRUE(pointwise({accepting(tsids(0, 9), tsids(0, 9)), accepting(tsids(0, 9), tsids(0, 9))}, 0, false, 20));
}

TEST(TsidRangeColoring, RangesAndTheAutoFallBack) {
  std::vector<std::size_t> class_of = {0, 1, 1, 2};
  // Class 2 disagrees with class 0 on TSID 3 only.
  const std::vector<Weight> domains = {tsids(0, 3), tsids(10, 19), tsids(3, 5)};
  const std::vector<ClassProfile> profiles = {ClassProfile{{}, {}, tsids(0, 3)},
                                              ClassProfile{{}, {}, tsids(10, 19)},
                                              ClassProfile{{{1, 4}}, {{1, tsids(3, 5)}}, std::nullopt}};
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", std::nullopt);
  for (const char* mode : {"1", "auto"}) {
    ScopedEnv env("KESTRIX_POINTWISE_TSID_RANGES", mode);
    testing::internal::CaptureStderr();
    auto colors = try_build_and_color_pointwise_ranges(4, class_of, domains, profiles, 0, true, false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(colors.has_value());
    EXPECT_EQ(*colors, (std::vector<std::size_t>{0, 0, 0, 1})) << mode;
    // Three ranges covering 4 + 10 + 3 = 17 TSIDs: long enough for ranges.
    EXPECT_NE(err.find("[kestrix/profile][weighted_dwa_minimize_pointwise_ranges] candidates=4 classes=3 groups=2 "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("fallback"), std::string::npos);
  }
  // 3 ranges over 11 TSIDs (< 4 each on average) fall back under "auto" only.
  const std::vector<Weight> short_domains = {tsids(0, 3), tsids(10, 13), tsids(3, 5)};
  const std::vector<ClassProfile> short_profiles = {ClassProfile{{}, {}, tsids(0, 3)},
                                                    ClassProfile{{}, {}, tsids(10, 13)},
                                                    ClassProfile{{{1, 4}}, {{1, tsids(3, 5)}}, std::nullopt}};
  for (const auto& [mode, falls_back] : std::vector<std::pair<const char*, bool>>{{" AUTO ", true}, {"1", false}}) {
    ScopedEnv env("KESTRIX_POINTWISE_TSID_RANGES", mode);
    testing::internal::CaptureStderr();
    auto colors = try_build_and_color_pointwise_ranges(4, class_of, short_domains, short_profiles, 0, true, true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(colors.has_value());
    EXPECT_EQ(*colors, (std::vector<std::size_t>{0, 0, 0, 1})) << mode;
    EXPECT_EQ(err.find("[weighted_dwa_minimize_pointwise_ranges_fallback] candidates=4 classes=3 profile_ranges=3 "
                       "profile_tsid_cells=11 ") != std::string::npos,
              falls_back)
        << err;
  }
  // A full weight declines.
  const std::vector<ClassProfile> full = {ClassProfile{{}, {}, Weight::all()}};
  ScopedEnv env("KESTRIX_POINTWISE_TSID_RANGES", "1");
  EXPECT_EQ(try_build_and_color_pointwise_ranges(1, std::vector<std::size_t>{0}, std::vector<Weight>{tsids(0, 1)},
                                                 full, 0, false, false),
            std::nullopt);
}

// The hybrid colouring's choice among the class colourings, read from the
// profile tags it prints.
struct HybridInput {
  DWA dwa;
  std::vector<std::uint32_t> candidates;
  std::vector<Weight> domains;
  std::vector<std::uint32_t> colors;
  std::vector<std::vector<ProductiveTransition>> productive;
};

// `classes` candidates, each its own exact class (distinct final TSIDs),
// each with one transition into the coloured state `classes` whose weight
// has `entries` TSID ranges (one fewer for the first candidate when
// `one_short`): the work estimate is classes x entries (- 1).
HybridInput hybrid_input(std::uint32_t classes, std::uint32_t entries, bool one_short) {
  HybridInput in;
  for (std::uint32_t s = 0; s <= classes; ++s) in.dwa.add_state();
  in.colors.assign(classes + 1, 0xffffffffu);
  in.colors[classes] = 0;
  in.productive.resize(classes + 1);
  in.domains.resize(classes + 1);
  for (std::uint32_t s = 0; s < classes; ++s) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> items;
    const std::uint32_t k = one_short && s == 0 ? entries - 1 : entries;
    for (std::uint32_t i = 0; i < k; ++i) items.push_back({2 * i, {0}});
    const Weight w = Weight::from_per_tsid_token_sets(items);
    const Weight f = tsids(100000 + s, 100000 + s);
    in.dwa.add_transition(s, 0, classes, w);
    in.dwa.set_final_weight(s, f);
    in.productive[s] = {{w, 0, classes}};
    in.domains[s] = w.union_with(f);
    in.candidates.push_back(s);
  }
  return in;
}

std::string hybrid_tags(const HybridInput& in) {
  testing::internal::CaptureStderr();
  build_and_color_hybrid(in.dwa, in.candidates, in.domains, in.colors, in.productive, 0, false);
  const std::string err = testing::internal::GetCapturedStderr();
  std::string tags;
  for (std::size_t at = err.find("[kestrix/profile]["); at != std::string::npos;
       at = err.find("[kestrix/profile][", at + 1)) {
    const std::size_t start = at + 18;
    tags += err.substr(start, err.find(']', start) - start) + " ";
  }
  return tags;
}

TEST(HybridColoring, ChoosesAmongTheClassColourings) {
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  ScopedEnv pairwise("KESTRIX_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
  struct Row {
    std::string name;
    std::uint32_t classes, entries;
    bool one_short;
    std::optional<std::string> force, ranges;
    std::string expected;
  };
  const std::string shape = "weighted_dwa_minimize_hybrid_shape ";
  const std::string overlap =
      shape + "weighted_dwa_minimize_overlap_choice weighted_dwa_minimize_hybrid weighted_dwa_minimize_hybrid_detail ";
  const std::string pointwise = shape +
                                "weighted_dwa_minimize_pointwise weighted_dwa_minimize_pointwise_materialize "
                                "weighted_dwa_minimize_pointwise_preamble ";
  const std::string ranges =
      shape + "weighted_dwa_minimize_pointwise_ranges weighted_dwa_minimize_pointwise_preamble ";
  const std::vector<Row> rows = {
      {"64 classes, work 8192: overlap-indexed up front", 64, 128, false, std::nullopt, std::nullopt, overlap},
      {"64 classes, work 8191: pointwise", 64, 128, true, std::nullopt, std::nullopt, pointwise},
      {"65 classes, however much work: pointwise", 65, 200, false, std::nullopt, std::nullopt, pointwise},
      {"forced by the empty value", 20, 2, false, "", std::nullopt, overlap},
      {"forced by TRUE with blanks", 20, 2, false, " TRUE ", std::nullopt, overlap},
      {"forced by 1", 20, 2, false, "1", std::nullopt, overlap},
      {"yes does not force", 20, 2, false, "yes", std::nullopt, pointwise},
      {"on does not force", 20, 2, false, "on", std::nullopt, pointwise},
      {"ranges off: empty", 20, 2, false, std::nullopt, "", pointwise},
      {"ranges off: FALSE with blanks", 20, 2, false, std::nullopt, " FALSE ", pointwise},
      {"ranges off: 0", 20, 2, false, std::nullopt, "0", pointwise},
      {"ranges on: x", 20, 2, false, std::nullopt, "x", ranges},
      {"ranges on: 1", 20, 2, false, std::nullopt, "1", ranges},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv force("KESTRIX_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", row.force);
    ScopedEnv tsid_ranges("KESTRIX_POINTWISE_TSID_RANGES", row.ranges);
    EXPECT_EQ(hybrid_tags(hybrid_input(row.classes, row.entries, row.one_short)), row.expected);
  }
}

}  // namespace
}  // namespace kestrix::weighted_automata
