// Length analysis of patterns and the split plans: fixed lengths, bounds,
// envelopes, clamps, complexity scores, the split settings, the complex
// anchored plan and the anchored-prefix plan.
#include <gtest/gtest.h>

#include <limits>

#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_length.h"
#include "kestrix/json_schema/pattern_splitting.h"
#include "kestrix/json_schema/string_lowering.h"
#include "support/env_guard.h"

namespace kestrix::json_schema {
namespace {

PatternNode tree(const char* pattern) {
  auto t = parse_pattern(pattern);
  EXPECT_TRUE(t.ok()) << pattern;
  return t.ok() ? t.value() : PatternNode::empty();
}

TEST(PatternLength, FixedLengthsAndBounds) {
  struct Case {
    const char* pattern;
    std::optional<std::uint64_t> fixed;
    std::optional<PatternLengthBounds> bounds;
  };
  const Case cases[] = {
      {"abc", 3, PatternLengthBounds{3, 3}},
      {"\xC3\xA9x", 2, PatternLengthBounds{2, 2}},
      {"a|b", 1, PatternLengthBounds{1, 1}},
      {"a|bc", std::nullopt, PatternLengthBounds{1, 2}},
      {"a\\bc", std::nullopt, PatternLengthBounds{2, 2}},
      {"(?:ab){3}", 6, PatternLengthBounds{6, 6}},
      {"[a-z]{2,5}", std::nullopt, PatternLengthBounds{2, 5}},
      {"x+", std::nullopt, PatternLengthBounds{1, std::nullopt}},
      {"(a)(b|cd)*", std::nullopt, PatternLengthBounds{1, std::nullopt}},
      {"", 0, PatternLengthBounds{0, 0}},
  };
  for (const Case& c : cases) {
    const PatternNode t = tree(c.pattern);
    EXPECT_EQ(fixed_decoded_pattern_length(t), c.fixed) << c.pattern;
    EXPECT_EQ(decoded_pattern_length_bounds(t), c.bounds) << c.pattern;
  }
  // Counts past 2^64 give no answer instead of wrapping around.
  const PatternNode huge = PatternNode::repetition(
      PatternNode::repetition(PatternNode::repetition(tree("[a-z]{100000}"), 100000, 100000), 100000, 100000), 100000,
      100000);
  EXPECT_EQ(fixed_decoded_pattern_length(huge), std::nullopt);
  EXPECT_EQ(decoded_pattern_length_bounds(huge), std::nullopt);
}

TEST(PatternLength, ComplexityScores) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(pattern_max_length_complexity_score("[a-z]+", 100), 100u);
  EXPECT_EQ(pattern_max_length_complexity_score("^[a-z]+[0-9]+$", 100), 604u);
  EXPECT_EQ(pattern_max_length_complexity_score("(?:[a-z]+,)*", 100), 15453u);
  EXPECT_EQ(pattern_max_length_complexity_score("abc", 100), 0u);
  EXPECT_EQ(pattern_max_length_complexity_score("a|b|c", 100), 2u);
  EXPECT_EQ(pattern_max_length_complexity_score("(", 100), kMax);
  EXPECT_EQ(pattern_max_length_complexity_score("(?:(?:(?:a+)+)+)+", kMax), kMax);
  // The array score: the score under the maximum, plus the maximum and 3.
  EXPECT_EQ(pattern_array_repeat_complexity_score("[a-z]+", true, 100), std::optional<std::uint64_t>(203));
  EXPECT_EQ(pattern_array_repeat_complexity_score("^[a-z]{2,4}$", false, 0), std::optional<std::uint64_t>(3 + 4 + 3));
  EXPECT_EQ(pattern_array_repeat_complexity_score("[a-z]+", false, 0), std::nullopt);
  EXPECT_EQ(pattern_array_repeat_complexity_score(")", true, 5), std::nullopt);
}

TEST(PatternLength, EnvelopeRelations) {
  using R = PatternLengthRelation;
  struct Case {
    const char* pattern;
    std::uint64_t min, max;
    R expected;
  };
  const Case cases[] = {
      {"^[a-z]{3,5}$", 4, 10, R::Overlapping}, {"^[a-z]{3,5}$", 1, 10, R::Inside},
      {"^[a-z]{3,5}$", 6, 10, R::Disjoint},    {"[a-z]{3,5}", 1, 10, R::Overlapping},
      {"[a-z]{3,5}", 0, 2, R::Disjoint},       {"^[a-z]+$", 0, 10, R::Overlapping},
      {"(", 0, 10, R::Undetermined},           {"^(?:ab)+$", 3, 7, R::Overlapping},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_length_envelope_relation(c.pattern, c.min, c.max), c.expected) << c.pattern;
}

TEST(PatternLength, ClampsOneVariableRepetition) {
  using K = PatternClamp::Kind;
  struct Case {
    const char* pattern;
    std::uint64_t min, max;
    K kind;
    const char* rebuilt;  // the rewritten pattern's language in a second pattern
  };
  const Case cases[] = {
      {"^ab[0-9]{1,}$", 4, 6, K::Rewritten, "^ab[0-9]{2,4}$"},
      {"^ab[0-9]{1,}$", 0, 1, K::NothingMatches, ""},
      {"^a*b*$", 0, 5, K::NotApplicable, ""},
      {"^(?:ab)+$", 3, 7, K::Rewritten, "^(?:ab){2,3}$"},
      {"^[a-z]{2,}x$", 0, 2, K::NothingMatches, ""},
      {"ab[0-9]+", 0, 6, K::NotApplicable, ""},
      {"^ab[0-9]+$", 0, 100000000000, K::NotApplicable, ""},
  };
  for (const Case& c : cases) {
    const PatternClamp got = clamp_absolute_single_fixed_width_repetition(c.pattern, c.min, c.max);
    EXPECT_EQ(got.kind, c.kind) << c.pattern;
    if (c.kind == K::Rewritten) {
      EXPECT_TRUE(got.pattern.starts_with("^")) << got.pattern;
      EXPECT_TRUE(got.pattern.ends_with("$")) << got.pattern;
      EXPECT_EQ(tree(got.pattern.c_str()), tree(c.rebuilt)) << got.pattern;
    }
  }
}

TEST(PatternLength, CheapLengthRegex) {
  const std::string ch = "C";
  EXPECT_EQ(cheap_pattern_length_bound_body_regex(".*", ch, 2, false, 0), std::optional<std::string>("(?:C){2,}"));
  EXPECT_EQ(cheap_pattern_length_bound_body_regex(".*", ch, 0, false, 0), std::nullopt);
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^[a-z]{3}$", ch, 3, true, 3), std::nullopt);
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^[a-z]+$", ch, 0, true, 9), std::optional<std::string>("(?:C){0,9}"));
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("^\\d{3}$", ch, 0, true, 3), std::nullopt);
  EXPECT_EQ(cheap_pattern_length_bound_body_regex("x", ch, 1, false, 0), std::optional<std::string>("(?:C)+"));
}

TEST(PatternLength, SplitSettings) {
  using M = UnanchoredPatternSplitMode;
  EXPECT_EQ(parse_unanchored_pattern_split_mode("  Open-Middle \t"), M::OpenMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("CHUNKED"), M::ChunkedPrefixMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("legacy"), M::OpenMiddle);
  EXPECT_EQ(parse_unanchored_pattern_split_mode("2"), std::nullopt);
  EXPECT_EQ(parse_unanchored_pattern_split_mode(""), std::nullopt);
  {
    testing::ScopedEnv a("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE", "2");
    testing::ScopedEnv b("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE", "yes");
    EXPECT_EQ(unanchored_pattern_split_mode_from_env(), M::ChunkedPrefixMiddle);
  }
  {
    testing::ScopedEnv a("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE", "open_middle");
    testing::ScopedEnv b("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE", "1");
    EXPECT_EQ(unanchored_pattern_split_mode_from_env(), M::OpenMiddle);
  }
  for (const auto& [value, expected] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"+16", 16}, {"0", 8}, {"-1", 8}, {" 3 ", 3}, {"x", 8}}) {
    testing::ScopedEnv k("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE", value);
    EXPECT_EQ(unanchored_pattern_prefix_chunk_size_from_env(), expected) << value;
  }
}

// ---- plans -------------------------------------------------------------------

TEST(PatternPlans, CountedRepetitionSearch) {
  EXPECT_EQ(hir_node_count(tree("(?:[a-z]+,)")), 4u);
  EXPECT_EQ(top_level_branches(tree("(a|bc)")).size(), 2u);
  struct Case {
    const char* pattern;
    RepeatSearch::Kind kind;
  };
  using K = RepeatSearch::Kind;
  const Case cases[] = {
      {"(?:[a-z]+,){0,100}", K::Found},       {"(?:[a-z]+,){0,23}", K::NotFound},
      {"(?:[a-z]+,){1,100}", K::NotFound},    {"(?:[a-z]{3}){0,100}", K::NotFound},
      {"(?:[a-z]+,){0,50}", K::NotFound},     {"(?:a+,){0,100}(?:b+,){0,100}", K::Ambiguous},
      {"x(?:[a-z]+,){0,100}y", K::Found},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_unique_repeat(tree(c.pattern)).kind, c.kind) << c.pattern;
}

TEST(PatternPlans, ComplexAnchoredPlans) {
  auto plan = analyze_complex_anchored_pattern("^(?:[a-z]+,){0,100}$", 0, std::nullopt);
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(plan.value());
  ASSERT_EQ(plan.value()->size(), 1u);
  const auto& counted = std::get<CountedPatternBranch>(plan.value()->front());
  EXPECT_EQ(counted.count, 100u);
  EXPECT_EQ(counted.chunk, 8u);
  EXPECT_EQ(counted.prefix, PatternNode::empty());
  EXPECT_EQ(counted.suffix, PatternNode::empty());

  auto two = analyze_complex_anchored_pattern("^x(?:[a-z]+,){0,100}y$|^z$", 0, std::nullopt);
  ASSERT_TRUE(two.ok() && two.value());
  ASSERT_EQ(two.value()->size(), 2u);
  EXPECT_EQ(std::get<CountedPatternBranch>((*two.value())[0]).prefix, PatternNode::literal("x"));
  EXPECT_EQ(std::get<PatternNode>((*two.value())[1]), PatternNode::literal("z"));

  auto big = analyze_complex_anchored_pattern("^(?:[a-z]+,){0,1000}$", 0, std::nullopt);
  EXPECT_EQ(std::get<CountedPatternBranch>(big.value()->front()).chunk, 32u);
  auto small = analyze_complex_anchored_pattern("^(?:[a-z]+,[a-z]+,[a-z]+,[a-z]+,[a-z]+,[a-z]+,){0,24}$", 0,
                                                std::nullopt);
  EXPECT_EQ(std::get<CountedPatternBranch>(small.value()->front()).chunk, 8u);

  for (const auto& [pattern, min, max] : std::vector<std::tuple<const char*, std::uint64_t, std::optional<std::uint64_t>>>{
           {"^(?:[a-z]+,){0,100}$|abc", 0, std::nullopt},
           {"^(?:a+,){0,100}(?:b+,){0,100}$", 0, std::nullopt},
           {"^x(?:[a-z]+,){0,100}$", 2, std::nullopt},
           {"^(?:[a-z]+,){0,100}$", 0, 1000},
           {"^(?:[a-z]{1,3},){0,100}$", 0, 399},
           {"^abc$", 0, std::nullopt}}) {
    auto none = analyze_complex_anchored_pattern(pattern, min, max);
    ASSERT_TRUE(none.ok()) << pattern;
    EXPECT_FALSE(none.value()) << pattern;
  }
  auto fits = analyze_complex_anchored_pattern("^(?:[a-z]{1,3},){0,100}$", 0, 400);
  EXPECT_TRUE(fits.ok() && fits.value());

  auto bad = analyze_complex_anchored_pattern("(", 0, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("invalid string pattern \"(\": ")) << bad.error().message;
}

struct PlanFixture {
  explicit PlanFixture(JsonSchemaConfig c = {})
      : doc(load_document(Json::parse(R"({"type": "string"})")).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, c, false)) {}
  SchemaDocument doc;
  Lowerer lowerer;
};

StringSchema pattern_schema(const char* pattern, std::uint64_t min, std::optional<std::uint64_t> max,
                            std::optional<std::string> format = {}) {
  StringSchema s;
  s.pattern = pattern;
  s.min_length = min;
  s.max_length = max;
  s.format = std::move(format);
  return s;
}

TEST(PatternPlans, AnchoredPrefixPlans) {
  PlanFixture f;
  struct Case {
    StringSchema schema;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> lo_hi;
  };
  const Case cases[] = {
      {pattern_schema("^abc[^\\n]*", 0, 100), std::pair<std::uint64_t, std::uint64_t>{0, 97}},
      {pattern_schema("^abc[^\\n]*", 50, 100), std::pair<std::uint64_t, std::uint64_t>{47, 97}},
      {pattern_schema("^[^\\n]*", 0, 100), std::pair<std::uint64_t, std::uint64_t>{0, 100}},
      {pattern_schema("^abc.*$", 0, 100), std::nullopt},
      {pattern_schema("abc.*", 0, 100), std::nullopt},
      {pattern_schema("^abc[\\s\\S]*", 0, 100), std::nullopt},
      {pattern_schema("^abc.*", 0, 64), std::nullopt},
      {pattern_schema("^abc.*", 0, 100, "email"), std::nullopt},
      {pattern_schema("^a+.*", 0, 100), std::nullopt},
      {pattern_schema("^abc.*", 0, std::nullopt), std::nullopt},
  };
  for (const Case& c : cases) {
    auto plan = f.lowerer.anchored_prefix_any_suffix_bounded_pattern_plan(c.schema);
    ASSERT_TRUE(plan.ok()) << *c.schema.pattern;
    ASSERT_EQ(plan.value().has_value(), c.lo_hi.has_value()) << *c.schema.pattern;
    if (c.lo_hi) {
      EXPECT_EQ(plan.value()->lo, c.lo_hi->first) << *c.schema.pattern;
      EXPECT_EQ(plan.value()->hi, c.lo_hi->second) << *c.schema.pattern;
    }
  }
  // A prefix longer than maxLength: a plan that nothing fits.
  auto tight = f.lowerer.anchored_prefix_any_suffix_bounded_pattern_plan(pattern_schema(
      "^0123456789012345678901234567890123456789012345678901234567890123456789[^\\n]*", 0, 65));
  ASSERT_TRUE(tight.ok() && tight.value());
  EXPECT_GT(tight.value()->lo, tight.value()->hi);
  auto bad = f.lowerer.anchored_prefix_any_suffix_bounded_pattern_plan(pattern_schema("^(x.*", 0, 100));
  // The complexity score of an unparsable pattern is past any limit, so the
  // plan is declined before the parse.
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad.value());
  EXPECT_TRUE(is_dot_like_unicode_class(PatternClass::unicode({{0, 9}, {0x0B, 0x10FFFF}})));
  EXPECT_FALSE(is_dot_like_unicode_class(PatternClass::unicode({{0, 0x10FFFF}})));
}

}  // namespace
}  // namespace kestrix::json_schema
