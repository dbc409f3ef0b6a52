#include "kestrix/json_schema/preflight.h"

#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <string>

#include "kestrix/json_schema/limits.h"
#include "support/env_guard.h"

namespace kestrix::json_schema {
namespace {

using testing::ScopedEnv;

SchemaSizeMetrics metrics_of(const char* text) {
  SchemaSizeMetrics m;
  collect_metrics(Json::parse(text), m);
  return m;
}

TEST(SchemaPreflight, CountsValuesAndKeywords) {
  EXPECT_EQ(metrics_of("true"), (SchemaSizeMetrics{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(metrics_of(R"j({"a": [1, 2]})j"), (SchemaSizeMetrics{4, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(metrics_of(R"j({"anyOf": {}})j"), (SchemaSizeMetrics{2, 2, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(metrics_of(R"j({"$ref": 3})j"), (SchemaSizeMetrics{2, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(metrics_of(R"j({"$defs": {"a": {}, "b": {}}, "definitions": 1, "oneOf": [{}, {}], "allOf": [{}],
                           "properties": {"anyOf": {"enum": [{"anyOf": [1, 2, 3]}]}}})j"),
            (SchemaSizeMetrics{18, 10, 4, 0, 2, 3, 2, 1}));
}

TEST(SchemaPreflight, SaturatingCountersStayAtTheTop) {
  SchemaSizeMetrics m;
  m.nodes = UINT64_MAX;
  collect_metrics(Json::parse("[1]"), m);
  EXPECT_EQ(m.nodes, UINT64_MAX);
  EXPECT_EQ(m.arrays, 1u);
}

TEST(SchemaPreflight, ParsesTheNodeLimit) {
  const char* bad = "KESTRIX_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got ";
  const std::pair<const char*, std::variant<std::uint64_t, std::string>> cases[] = {
      {" 5 ", std::uint64_t{5}},
      {"+7", std::uint64_t{7}},
      {"", std::uint64_t{100000}},
      {"  ", std::uint64_t{100000}},
      {"0", std::string(bad) + "\"0\""},
      {"-1", std::string(bad) + "\"-1\""},
      {"1e5", std::string(bad) + "\"1e5\""},
      {"+", std::string(bad) + "\"+\""},
      {" 123456789012345678901", std::string(bad) + "\" 123456789012345678901\""},
      {"\t+-3", std::string(bad) + "\"\\t+-3\""},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_max_nodes_limit(text);
    if (const auto* n = std::get_if<std::uint64_t>(&expected)) {
      ASSERT_TRUE(r.ok()) << text;
      EXPECT_EQ(r.value(), *n);
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().message, std::get<std::string>(expected));
    }
  }
}

TEST(SchemaPreflight, NodeLimitIsInclusive) {
  ScopedEnv allow("KESTRIX_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  ScopedEnv limit("KESTRIX_JSON_SCHEMA_MAX_NODES", "4");
  EXPECT_TRUE(check_schema_size(Json::parse(R"j({"a": [1, 2]})j")).ok());
  auto r = check_schema_size(Json::parse(R"j({"anyOf": [{"$ref": "#"}, 2]})j"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "schema too large: nodes=5 limit=4 objects=2 arrays=1 refs=1 definitions=0 anyOf_branches=2 "
            "oneOf_branches=0 allOf_branches=0. Set KESTRIX_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise "
            "KESTRIX_JSON_SCHEMA_MAX_NODES.");
}

TEST(SchemaPreflight, AllowLargeBypassesEvenABadLimit) {
  ScopedEnv limit("KESTRIX_JSON_SCHEMA_MAX_NODES", "zero");
  const Json doc = Json::parse("[1, 2, 3]");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"FALSE", false}, {"Off", false}, {"  ", false},
      {"yes", true},         {"2", true},      {"true", true},
  };
  for (const auto& [value, passes] : cases) {
    ScopedEnv allow("KESTRIX_JSON_SCHEMA_ALLOW_LARGE", value);
    auto r = check_schema_size(doc);
    EXPECT_EQ(r.ok(), passes) << value.value_or("<unset>");
    if (!r.ok()) {
      EXPECT_EQ(r.error().message,
                "KESTRIX_JSON_SCHEMA_MAX_NODES must be a positive integer node limit, got \"zero\"");
    }
  }
}

TEST(SchemaPreflight, DeepNestingGivesTheDepthError) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  for (int i = 0; i < 100000; ++i) deep += "]";
  const Json doc = Json::parse(deep);
  auto r = preflight_schema(doc, JsonStringCompatMode::Compat);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "#: JSON nesting exceeds the depth limit of 256");

  std::string at_limit;
  for (std::size_t i = 0; i < kMaxJsonNestingDepth; ++i) at_limit += "[";
  for (std::size_t i = 0; i < kMaxJsonNestingDepth; ++i) at_limit += "]";
  EXPECT_TRUE(check_schema_depth(Json::parse(at_limit)).ok());
  EXPECT_FALSE(check_schema_depth(Json::parse("[" + at_limit + "]")).ok());
}

TEST(SchemaPreflight, SizeCheckRunsBeforeThePatternWalk) {
  ScopedEnv allow("KESTRIX_JSON_SCHEMA_ALLOW_LARGE", std::nullopt);
  ScopedEnv limit("KESTRIX_JSON_SCHEMA_MAX_NODES", "2");
  const Json doc = Json::parse(R"j({"patternProperties": {"a": {}, "b": {}}})j");
  auto r = preflight_schema(doc, JsonStringCompatMode::Compat);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("schema too large: nodes=4 limit=2")) << r.error().message;
}

TEST(SchemaPreflight, PatternWalkOnlyInCompatibilityMode) {
  const Json doc = Json::parse(R"j({"properties": {"x": {"patternProperties": {"a": {}, "b": {}}}}})j");
  EXPECT_TRUE(preflight_schema(doc, JsonStringCompatMode::Standard).ok());
  auto r = preflight_schema(doc, JsonStringCompatMode::Compat);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "patternProperty regexes /a/ and /b/ are not disjoint");
  // A property declared under the name "patternProperties" turns the walk off.
  const Json k8s = Json::parse(R"j({"properties": {"patternProperties": {"additionalProperties": {}, "type": "object"}},
                                    "patternProperties": {"a": {}, "b": {}}})j");
  EXPECT_TRUE(contains_kubernetes_schema_props_pattern_overlap(k8s));
  EXPECT_TRUE(preflight_schema(k8s, JsonStringCompatMode::Compat).ok());
  EXPECT_FALSE(contains_kubernetes_schema_props_pattern_overlap(doc));
}

TEST(SchemaPreflight, PatternPropertiesDisjointness) {
  const std::pair<const char*, const char*> cases[] = {
      {R"j({"^a": {}, "^b": {}})j", nullptr},
      {R"j({"a": {}, "b": {}})j", "patternProperty regexes /a/ and /b/ are not disjoint"},
      {R"j({"^x-": {}, "^[a-z]+$": {}})j", nullptr},
      {R"j({"^\\d+$": {}, "^[a-z]+$": {}, "^_": {}})j", nullptr},
      {R"j({"^\\d+$": {}, "^[a-z]+$": {}, "^[0-9a-f]{2}$": {}})j",
       "patternProperty regexes /^\\d+$/ and /^[0-9a-f]{2}$/ are not disjoint"},
      {R"j({"^(foo|bar)$": {}, "^ba": {}})j", "patternProperty regexes /^(foo|bar)$/ and /^ba/ are not disjoint"},
      {R"j({"^é$": {}, "^\\u00e9$": {}})j", "patternProperty regexes /^é$/ and /^\\u00e9$/ are not disjoint"},
      {R"j({"^a$": {}, "^a.$": {}, "^[^a]": {}})j", nullptr},
      {R"j({"(?=a)": {}, "^b": {}})j",
       "can't determine if patternProperty regexes /(?=a)/ and /^b/ are disjoint: look-around assertions are not "
       "supported"},
      {R"j({"^a": {}, "(a)\\1": {}})j",
       "can't determine if patternProperty regexes /^a/ and /(a)\\1/ are disjoint: back-references are not "
       "supported"},
      {R"j({"^a": {}, "[a-": {}, "(": {}})j", "invalid patternProperties regex \"[a-\": unterminated character class"},
      {R"j({"^a": {}, "b": {}, "x{2,1}": {}})j",
       "invalid patternProperties regex \"x{2,1}\": numbers out of order in {} quantifier"},
      {R"j({"^a": {}, "^[z-a]": {}})j", "invalid patternProperties regex \"^[z-a]\": range out of order in character class"},
      // One member: nothing is compiled, even an invalid pattern.
      {R"j({"(": {}})j", nullptr},
      {R"("not an object")", nullptr},
  };
  for (const auto& [object, message] : cases) {
    auto r = check_pattern_properties_object(Json::parse(object));
    if (message == nullptr) {
      EXPECT_TRUE(r.ok()) << object << ": " << (r.ok() ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok()) << object;
      EXPECT_EQ(r.error().message, message) << object;
    }
  }
}

TEST(SchemaPreflight, PatternWorkIsBounded) {
  // Two patterns whose product is far larger than one pair's budget.
  const Json big = Json::parse(R"j({"x.{50}y$": {}, "x.{50}z$": {}})j");
  auto r = check_pattern_properties_object(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "can't determine if patternProperty regexes /x.{50}y$/ and /x.{50}z$/ are disjoint");
  // Hundreds of disjoint patterns: the shared budget runs out long before
  // the quadratic number of pairs is tested.
  Json many = Json::object();
  for (int i = 0; i < 400; ++i) many["^" + std::string(60, 'a') + std::to_string(i) + "$"] = Json::object();
  auto m = walk_schema_for_pattern_properties(Json::object({{"patternProperties", many}}));
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().message.starts_with("can't determine if patternProperty regexes")) << m.error().message;
}

TEST(SchemaPreflight, WalkFindsPatternPropertiesByNameInDocumentOrder) {
  const Json doc = Json::parse(R"j({"enum": [{"patternProperties": {"p": {}, "q": {}}}],
                                   "patternProperties": {"x": {"patternProperties": {"r": {}, "s": {}}}, "^y": {}}})j");
  auto r = walk_schema_for_pattern_properties(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "patternProperty regexes /x/ and /^y/ are not disjoint");
}

TEST(SchemaPreflight, HostilePatternsGiveCleanOutcomes) {
  std::string deep_groups(200, '(');
  deep_groups += "a" + std::string(200, ')');
  const std::pair<std::string, const char*> cases[] = {
      {"\\", "invalid patternProperties regex \"\\\\\": \\ at end of pattern"},
      {"a)", "invalid patternProperties regex \"a)\": unmatched ')'"},
      {"(?<", "invalid patternProperties regex \"(?<\": invalid group name"},
      {"*", "invalid patternProperties regex \"*\": nothing to repeat"},
      {"a**", "invalid patternProperties regex \"a**\": nothing to repeat"},
      {"\\u{110000}", "invalid patternProperties regex \"\\\\u{110000}\": invalid Unicode escape"},
      {"a{99999999999999999999}", "can't determine if patternProperty regexes /^z/ and /a{99999999999999999999}/ "
                                  "are disjoint: pattern too large to analyse"},
      {"\\bword", "can't determine if patternProperty regexes /^z/ and /\\bword/ are disjoint: word boundaries "
                   "are not supported"},
      {"a$b", "can't determine if patternProperty regexes /^z/ and /a$b/ are disjoint: anchors inside the pattern "
              "are not supported"},
      {"\\p{L}", "can't determine if patternProperty regexes /^z/ and /\\p{L}/ are disjoint: Unicode property "
                  "classes are not supported"},
      {"^(?:x|y)[^\\d]{0,3}$", nullptr},
      {"^[\\u0041-\\u005a]\\x41$", nullptr},
  };
  for (const auto& [pattern, message] : cases) {
    Json object = Json::object();
    object["^z"] = Json::object();
    object[pattern] = Json::object();
    auto r = check_pattern_properties_object(object);
    if (message == nullptr) {
      EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.ok()) << pattern;
      EXPECT_EQ(r.error().message, message) << pattern;
    }
  }
}

TEST(SchemaPreflight, DeeplyNestedGroupsAreNotAnalysed) {
  std::string deep(200, '(');
  deep += "a" + std::string(200, ')');
  auto r = check_pattern_properties_object(Json::object({{"^z", Json::object()}, {deep, Json::object()}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "can't determine if patternProperty regexes /^z/ and /" + deep +
                                   "/ are disjoint: groups nested too deeply to analyse");
}

TEST(SchemaPreflight, ShorthandPreprocessing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(a\dz)", "a[0-9]z"},         {R"([\d_])", "[0-9_]"},   {R"(\w+)", "[A-Za-z0-9_]+"},
      {R"(\\d)", R"(\\d)"},           {R"(\D\s)", R"(\D\s)"},   {"a\\", "a\\"},
      {R"(\[\d)", R"(\[[0-9])"},      {R"([\]\w])", R"([\]A-Za-z0-9_])"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(preprocess_ascii_shorthand(in), out) << in;
}

}  // namespace
}  // namespace kestrix::json_schema
