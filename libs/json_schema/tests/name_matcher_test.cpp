// The property-name matcher: search meaning, refusals, its size limit, and
// agreement with our own reading of the pattern (the byte automaton of the
// preflight) over a set of sample names.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../src/ecma_pattern.h"
#include "kestrix/json_schema/name_matcher.h"
#include "kestrix/lexer/automata/lexer/intersection.h"

namespace kestrix::json_schema {
namespace {

std::shared_ptr<const CompiledPropertyPattern> compile_ok(const std::string& p) {
  auto c = compile_property_pattern(p);
  EXPECT_TRUE(c.ok()) << p << ": " << (c.ok() ? "" : c.error());
  return c.ok() ? c.value() : nullptr;
}

TEST(NameMatcher, SearchesInsideTheName) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"a", "xay", true},        {"^a", "xa", false},          {"a$", "ab", false},
      {"^$", "", true},          {"(^a)b", "abc", true},       {"(^a)b", "cab", false},
      {"\\bfoo\\b", "a foo", true}, {"\\bfoo\\b", "afoo", false}, {"^[^\xC3\xA9]$", "\xC3\xA9", false},
      {"^.$", "\xF0\x9F\x98\x80", true}, {"^.$", "\n", false},  {"[]", "a", false},
      {"^a{2,3}$", "aaaa", false}, {"^(?:ab|cd)+$", "abcdab", true}, {"^\\u00e9$", "\xC3\xA9", true},
  };
  for (const auto& tc : cases) {
    auto m = compile_ok(tc.pattern);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->matches(tc.name), tc.matches) << tc.pattern << " " << tc.name;
  }
}

TEST(NameMatcher, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"(?=a)", "look-around assertions are not supported"},
      {"a)", "unmatched ')'"},
      {"(a)\\1", "back-references are not supported"},
  };
  for (const auto& [p, message] : cases) {
    auto c = compile_property_pattern(p);
    ASSERT_FALSE(c.ok()) << p;
    EXPECT_EQ(c.error(), message);
  }
  std::string huge;
  // Distinct pieces: the engine merges equal alternatives and prefixes.
  for (int i = 0; i < 100; ++i) huge += fmt::format("[^{}{}]{{1000}}", static_cast<char>('A' + i % 26), i % 10);
  auto c = compile_property_pattern(huge);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "Compiled regex exceeds size limit of 10485760 bytes");
  EXPECT_TRUE(is_compiled_regex_size_limit_error(c.error()));
}

// Our own reading, decided by product emptiness with the name's automaton.
bool own_matches(const std::string& pattern, const std::string& name) {
  auto expr = ecma_search_pattern_expr(pattern);
  EXPECT_TRUE(expr.ok()) << pattern;
  if (!expr.ok()) return false;
  const auto check = lexer::nfa_intersection_outcome(lexer::expr_to_nfa(expr.value()),
                                                     lexer::expr_to_nfa(lexer::Expr::literal(name)), 1000000);
  return check.outcome == lexer::IntersectionOutcome::NonEmpty;
}

TEST(NameMatcher, AgreesWithOwnReading) {
  const char* patterns[] = {
      "a",         "^a",        "b$",         "^ab?$",      "^(?:a|bc)*$", "[^a]",      "^[a-c]{2}$", "^.b",
      "^\\s",      "\\S$",      "^\\D+$",     "a|^b|c$",    "^[^\\n]$",     "^\xC3\xA9", "[\xC3\xA0-\xC3\xBF]", "^$",
      "^a{0}b$",   "(a)(b)?c",  "^\\x61\\u0062$", "[\\-\\]]", "^\\W$",      "^[^]$",     "^(?:)$",     "[\\s\\S]{3}",
  };
  std::vector<std::string> names = {"", "\n", " ", "\xC3\xA9", "\xC3\xA9" "a", "\xE2\x80\xA8", "-", "]", "\xF0\x9F\x98\x80"};
  const char alphabet[] = {'a', 'b', 'c', ' ', '1'};
  for (const char x : alphabet) {
    names.push_back(std::string(1, x));
    for (const char y : alphabet) {
      names.push_back(std::string{x, y});
      for (const char z : alphabet) names.push_back(std::string{x, y, z});
    }
  }
  for (const char* p : patterns) {
    auto m = compile_ok(p);
    ASSERT_TRUE(m);
    for (const std::string& name : names) EXPECT_EQ(m->matches(name), own_matches(p, name)) << p << " on " << name;
  }
}

}  // namespace
}  // namespace kestrix::json_schema
