#include "kestrix/json_schema/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrix::json_schema {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

TEST(JsonEqual, NumbersCompareByFormAndValue) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},  // the value type's own == says equal
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"0", "0.0", false},
      {"0.5", "0.5", true},
      {"1e2", "100.0", true},
      {"null", "null", true},
      {"true", "true", true},
      {"true", "false", false},
      {"\"a\"", "\"a\"", true},
      {"\"1\"", "1", false},
      {"[1, [2]]", "[1, [2]]", true},
      {"[1, 2]", "[2, 1]", false},
      {"[1]", "[1, 1]", false},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},  // member order is not compared
      {R"({"a": 1})", R"({"a": 1.0})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // A non-negative integer built in code is the same number as a parsed one.
  EXPECT_TRUE(json_equal(Json(5), parse("5")));
}

// The order-keeping parser reads what the value type's parser reads: the
// same members in the same order, the same number forms, and on a repeated
// key the first position with the last value, in small and in indexed
// (large) objects alike.
TEST(JsonParse, SameValuesAsTheValueTypeParser) {
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(39 - i) + "\": " + std::to_string(i) + ", ";
  large += R"("k7": [1, {"k7": 2, "a": 3, "k7": 4}], "z": null})";
  const std::string texts[] = {
      R"({"b": 1, "a": 2.0, "c": [true, null, "x"], "d": {"e": -3, "f": 18446744073709551615}})",
      R"({"a": 1, "b": 2, "a": {"x": [3]}})",
      R"([[], {}, [[{}]], "\u00e9"])",
      "7",
      large,
  };
  for (const std::string& text : texts) {
    const Json expected = Json::parse(text);
    const Json got = parse_json_keeping_order(text);
    EXPECT_EQ(got.dump(), expected.dump()) << text;
    EXPECT_TRUE(json_equal(got, expected)) << text;
  }
  const Json dup = parse_json_keeping_order(large);
  EXPECT_EQ(dup.begin().key(), "k39");
  EXPECT_EQ(dup.size(), 41u);
  EXPECT_EQ(dup["k7"].dump(), R"([1,{"k7":4,"a":3}])");
}

TEST(JsonParse, ErrorsAreTheValueTypeParserErrors) {
  for (const char* text : {"{\"a\": }", "[1, 2", "1e400", "", "{\"a\": 1} x"}) {
    std::string expected;
    try {
      (void)Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty()) << text;
    try {
      (void)parse_json_keeping_order(text);
      ADD_FAILURE() << "parsed " << text;
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(std::string(e.what()), expected) << text;
    }
  }
}

TEST(JsonWriter, TextIsTheContractOfTheLoweredGrammars) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {parse("1"), "1"},
      {parse("1.0"), "1.0"},
      {parse("-0.0"), "-0.0"},
      {parse("-7"), "-7"},
      {parse("18446744073709551615"), "18446744073709551615"},
      {parse("-9223372036854775808"), "-9223372036854775808"},
      {parse("0.1"), "0.1"},
      {parse("1.5e300"), "1.5e+300"},
      {parse("1e-5"), "1e-05"},
      {parse("0.0001"), "0.0001"},
      {parse("1e14"), "100000000000000.0"},
      {parse("1e15"), "1e+15"},
      {parse("123456.789"), "123456.789"},
      {Json(5e-324), "5e-324"},
      {Json(0.30000000000000004), "0.30000000000000004"},
      {parse(R"("a\"b\\c/d")"), R"("a\"b\\c/d")"},
      {parse(R"("\b\f\n\r\t\u0001\u001f\u007f")"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {parse(R"("é☃😀")"), "\"é☃😀\""},
      {parse(R"({"b": [1, 2.5, null], "a": {"x": true}})"), R"({"b":[1,2.5,null],"a":{"x":true}})"},
      {parse("[]"), "[]"},
      {parse("{}"), "{}"},
  };
  for (const auto& c : cases) {
    const auto text = write_json(c.value);
    ASSERT_TRUE(text.has_value()) << c.text;
    EXPECT_EQ(*text, c.text);
    // Whatever the writer prints reads back to an equal value.
    EXPECT_TRUE(json_equal(Json::parse(*text), c.value)) << *text;
  }
}

TEST(JsonWriter, RefusesWhatItCannotWrite) {
  EXPECT_FALSE(write_json(Json(std::numeric_limits<double>::infinity())).has_value());
  EXPECT_FALSE(write_json(Json(std::nan(""))).has_value());
  EXPECT_FALSE(write_json_string("\xff").has_value());
  EXPECT_FALSE(write_json(Json::array({Json(std::string("\xc3"))})).has_value());
  Json deep = Json::array();
  for (std::size_t i = 0; i < kMaxJsonNestingDepth + 5; ++i) deep = Json::array({std::move(deep)});
  EXPECT_FALSE(write_json(deep).has_value());
}

TEST(JsonWriter, ShortestPositionalDecimal) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{1.0, "1"},       {0.5, "0.5"},   {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
                        {-0.0, "-0"},     {-2.25, "-2.25"}, {123.456, "123.456"},         {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_positional_decimal(c.value), c.text) << c.text;
  EXPECT_FALSE(shortest_positional_decimal(std::numeric_limits<double>::infinity()).has_value());
}

TEST(JsonPointer, EscapeAndResolve) {
  EXPECT_EQ(escape_pointer_segment("x/y~z"), "x~1y~0z");
  EXPECT_EQ(escape_pointer_segment("~1"), "~01");  // "~" first, so no double decoding
  const Json doc = parse(R"({"a/b": {"c~d": [10, 11, {"": 7}]}, "0": "zero", "%25": 1})");
  struct Case {
    const char* pointer;
    const char* expected;  // nullptr: unresolvable
  };
  const Case cases[] = {
      {"", nullptr},  // checked separately below: the whole document
      {"/a~1b/c~0d/1", "11"},
      {"/a~1b/c~0d/2/", "7"},
      {"/0", "\"zero\""},
      {"/%25", "1"},  // no percent-decoding
      {"/a~1b/c~0d/01", nullptr},
      {"/a~1b/c~0d/-1", nullptr},
      {"/a~1b/c~0d/+1", nullptr},
      {"/a~1b/c~0d/3", nullptr},
      {"/a~1b/c~0d/99999999999999999999999", nullptr},
      {"/a~2b", nullptr},
      {"/a~", nullptr},
      {"/a/b", nullptr},
      {"a", nullptr},
      {"/0/x", nullptr},
  };
  EXPECT_EQ(resolve_json_pointer(doc, ""), &doc);
  for (const auto& c : cases) {
    if (std::string(c.pointer).empty()) continue;
    const Json* found = resolve_json_pointer(doc, c.pointer);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr) << c.pointer;
    } else {
      ASSERT_NE(found, nullptr) << c.pointer;
      EXPECT_TRUE(json_equal(*found, parse(c.expected))) << c.pointer;
    }
  }
}

TEST(JsonNestingDepth, CountsContainersWithoutRecursing) {
  EXPECT_EQ(json_nesting_depth(parse("1")), 0u);
  EXPECT_EQ(json_nesting_depth(parse("[]")), 1u);
  EXPECT_EQ(json_nesting_depth(parse(R"({"a": [[1], {"b": {}}]})")), 4u);
  // Far deeper than any stack could recurse; the measure stops at the cap.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const Json value = Json::parse(deep);
  EXPECT_EQ(json_nesting_depth(value, 100), 101u);
}

}  // namespace
}  // namespace kestrix::json_schema
