// The rewrites of terminal bodies and the string-enum terminal forms.
#include <gtest/gtest.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;

GrammarExpr L(const char* s) { return GrammarExpr::literal(s); }
GrammarExpr P(const char* s) { return GrammarExpr::pattern(s); }
GrammarExpr S(std::vector<GrammarExpr> items) { return GrammarExpr::sequence(std::move(items)); }

TEST(SimplifyTerminalExpr, JoinsLiteralsAndDropsEmptyParts) {
  struct Case {
    const char* what;
    GrammarExpr in;
    GrammarExpr out;
  };
  const Case cases[] = {
      {"literals around a nested sequence",
       S({L("a"), GrammarExpr::epsilon(), L("b"), S({L("c"), GrammarExpr::ref("X")}), L("")}),
       S({L("abc"), GrammarExpr::ref("X")})},
      {"nothing left", S({GrammarExpr::epsilon(), L("")}), GrammarExpr::epsilon()},
      {"one literal left", S({L("ab")}), L("ab")},
      {"literals on both sides of a reference", S({L("x"), GrammarExpr::ref("R"), L("y"), L("z")}),
       S({L("x"), GrammarExpr::ref("R"), L("yz")})},
      {"choice of one alternative", GrammarExpr::choice({S({L("a"), L("b")})}), L("ab")},
      {"choice keeps its order", GrammarExpr::choice({L("b"), S({L("a"), GrammarExpr::epsilon()})}),
       GrammarExpr::choice({L("b"), L("a")})},
      {"choice drops integers beside numbers",
       GrammarExpr::choice({GrammarExpr::ref("JSON_INTEGER"), GrammarExpr::ref("JSON_NUMBER")}),
       GrammarExpr::ref("JSON_NUMBER")},
      {"quantifier kept", GrammarExpr::quantified(S({L("a"), L("b")}), Quantifier::range(2, 3)),
       GrammarExpr::quantified(L("ab"), Quantifier::range(2, 3))},
      {"group kept", GrammarExpr::group(S({L("a"), P("-")})), GrammarExpr::group(L("a-"))},
      {"subtraction operands", GrammarExpr::subtract(S({L("a"), L("b")}), P("\\.")),
       GrammarExpr::subtract(L("ab"), L("."))},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_terminal_expr(c.in), c.out) << c.what;
}

TEST(SimplifyTerminalExpr, OnlyPlainOneCharacterPatternsBecomeLiterals) {
  struct Case {
    const char* pattern;
    const char* literal;  // nullptr: stays a raw pattern
  };
  const Case cases[] = {
      {"a", "a"},     {"-", "-"},     {"&", "&"},     {"#", "#"},    {" ", " "},    {"\\.", "."},
      {"\\[", "["},   {"\\\\", "\\"}, {"\\{", "{"},   {"\\-", "-"},  {".", nullptr}, {"\\d", nullptr},
      {"\\n", nullptr}, {"\\1", nullptr}, {"ab", nullptr}, {"\t", nullptr}, {"\x7f", nullptr}, {"\xc3\xa9", nullptr},
      {"$", nullptr}, {"(", nullptr}, {"|", nullptr}, {"^", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const GrammarExpr expected = c.literal ? L(c.literal) : P(c.pattern);
    EXPECT_EQ(simplify_terminal_expr(P(c.pattern)), expected) << c.pattern;
  }
}

TEST(SimplifyTerminalExpr, AutomatonSymbolsAreNotVisited) {
  grammar::ExprNFA nfa;
  nfa.symbols.push_back(P("-"));
  nfa.symbols.push_back(S({L("a"), L("b")}));
  const GrammarExpr in = GrammarExpr::expr_nfa(nfa);
  EXPECT_EQ(simplify_terminal_expr(in), in);
}

TEST(DirectTerminalRef, LooksThroughWrappersOnly) {
  const std::set<std::string> terminals{"T"};
  const GrammarExpr wrapped = GrammarExpr::group(GrammarExpr::group(GrammarExpr::ref("T")));
  ASSERT_TRUE(direct_terminal_ref(wrapped, terminals).has_value());
  EXPECT_EQ(*direct_terminal_ref(wrapped, terminals), "T");
  EXPECT_FALSE(direct_terminal_ref(GrammarExpr::quantified(GrammarExpr::ref("T"), Quantifier::optional()), terminals));
  EXPECT_FALSE(direct_terminal_ref(GrammarExpr::ref("N"), terminals));
  EXPECT_FALSE(direct_terminal_ref(S({GrammarExpr::ref("T"), L("x")}), terminals));
}

std::vector<Json> strings_of_length(std::size_t count, std::size_t length) {
  std::vector<Json> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s(length, 'a');
    // Distinct members; which letters does not matter.
    for (std::size_t j = 0, k = i; j < length && k > 0; ++j, k /= 26) s[j] = static_cast<char>('a' + k % 26);
    out.emplace_back(s);
  }
  return out;
}

SchemaAssertions string_only() {
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{SchemaType::String};
  return a;
}

TEST(LargeStringEnum, CountsMembersAndBytesAfterFiltering) {
  Lowerer lowerer;
  // 63 members of 1023 bytes in all (texts with quotes): 62 of 16 + 1 of 31.
  std::vector<Json> just_under = strings_of_length(62, 14);
  just_under.emplace_back(std::string(29, 'z'));
  std::vector<Json> at_limit = just_under;
  at_limit.back() = Json(std::string(30, 'z'));

  SchemaAssertions with_min_length = string_only();
  with_min_length.string = StringSchema{};
  with_min_length.string->min_length = 2;
  SchemaAssertions with_pattern = string_only();
  with_pattern.string = StringSchema{};
  with_pattern.string->pattern = "a";
  SchemaAssertions string_or_null;
  string_or_null.types = std::vector<SchemaType>{SchemaType::String, SchemaType::Null};
  std::vector<Json> with_integer = strings_of_length(70, 1);
  with_integer[5] = Json(5);
  std::vector<Json> mixed = strings_of_length(64, 1);
  mixed.emplace_back("long enough");

  struct Case {
    const char* what;
    SchemaAssertions assertions;
    std::vector<Json> values;
    std::optional<std::size_t> texts;  // nullopt: not large
  };
  const Case cases[] = {
      {"64 one-letter strings", string_only(), strings_of_length(64, 1), 64},
      {"63 members, 1023 bytes", string_only(), just_under, std::nullopt},
      {"63 members, 1024 bytes", string_only(), at_limit, 63},
      {"untyped", SchemaAssertions{}, strings_of_length(64, 1), 64},
      {"an integer member", string_only(), with_integer, std::nullopt},
      {"string or null", string_or_null, strings_of_length(64, 1), std::nullopt},
      {"short members skipped", with_min_length, mixed, std::nullopt},
      {"a pattern", with_pattern, strings_of_length(100, 1), std::nullopt},
      {"no values", string_only(), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = lowerer.large_string_enum_literals(c.assertions, c.values);
    ASSERT_TRUE(r.ok()) << c.what;
    ASSERT_EQ(r.value().has_value(), c.texts.has_value()) << c.what;
    if (c.texts) {
      EXPECT_EQ(r.value()->size(), *c.texts) << c.what;
    }
  }
}

TEST(LargeStringEnum, TextsAreTheWritersTextsInValueOrder) {
  Lowerer lowerer;
  std::vector<Json> values = strings_of_length(62, 1);
  values.emplace(values.begin(), "q\"\n");
  values.emplace_back("\xc3\xa9/");
  auto r = lowerer.large_string_enum_literals(string_only(), values);
  ASSERT_TRUE(r.ok() && r.value().has_value());
  EXPECT_EQ(r.value()->front(), "\"q\\\"\\n\"");
  EXPECT_EQ(r.value()->back(), "\"\xc3\xa9/\"");
}

TEST(FactoredSmallStringEnum, SharesTheOpeningQuote) {
  Lowerer lowerer;
  EXPECT_FALSE(lowerer.factored_small_string_enum_expr({Json("a")}));
  EXPECT_FALSE(lowerer.factored_small_string_enum_expr({Json("a"), Json(1)}));
  EXPECT_FALSE(lowerer.factored_small_string_enum_expr({Json("a"), Json("\xff")}));  // the writer refuses it
  EXPECT_EQ(lowerer.factored_small_string_enum_expr({Json("a"), Json("b\"c"), Json("a")}),
            S({L("\""), GrammarExpr::choice({L("a\""), L("b\\\"c\""), L("a\"")})}));
}

}  // namespace
}  // namespace kestrix::json_schema
