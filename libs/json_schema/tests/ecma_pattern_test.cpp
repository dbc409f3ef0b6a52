// The pattern translation against the meaning schemas give patterns: a name
// matches when the pattern matches somewhere inside it. Each row decides one
// name by product emptiness with the name's own automaton.
#include "../src/ecma_pattern.h"

#include <gtest/gtest.h>

#include "kestrix/lexer/automata/lexer/intersection.h"

namespace kestrix::json_schema {
namespace {

bool search_matches(const std::string& pattern, const std::string& name) {
  auto expr = ecma_search_pattern_expr(pattern);
  EXPECT_TRUE(expr.ok()) << pattern << ": " << (expr.ok() ? "" : expr.error().message);
  if (!expr.ok()) return false;
  const auto check = lexer::nfa_intersection_outcome(lexer::expr_to_nfa(expr.value()),
                                                     lexer::expr_to_nfa(lexer::Expr::literal(name)), 1000000);
  EXPECT_NE(check.outcome, lexer::IntersectionOutcome::BudgetExceeded) << pattern;
  return check.outcome == lexer::IntersectionOutcome::NonEmpty;
}

TEST(EcmaPattern, SearchMeaningTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"a", "xay", true},
      {"^a", "xa", false},
      {"a$", "ba", true},
      {"a$", "ab", false},
      {"^a|b$", "xb", true},
      {"^a|b$", "xa", false},
      {"^$", "", true},
      {"^$", "a", false},
      {".", "\n", false},
      {"^.$", "\xC3\xA9", true},
      {"^..$", "\xC3\xA9", false},
      {"^a.c$", "a\xE2\x80\xA8" "c", false},
      {"^[^]$", "\n", true},
      {"[]", "a", false},
      {"^[^a]$", "\xC3\xA9", true},
      {"^[^a]$", "a", false},
      {"^\\s$", "\xC2\xA0", true},
      {"^\\S+$", "a b", false},
      {"^\\D$", "7", false},
      {"^a{2,3}$", "aaaa", false},
      {"^a{2,}$", "aaaa", true},
      {"^a{2}?$", "aa", true},
      {"^(?:ab|cd)+$", "abcdab", true},
      {"^(?<word>ab)+$", "abab", true},
      {"^\\u00e9$", "\xC3\xA9", true},
      {"^\\ud83d\\ude00$", "\xF0\x9F\x98\x80", true},
      {"^\\u{1F600}$", "\xF0\x9F\x98\x80", true},
      {"^[\\w-]+$", "a-b", true},
      {"^[a-\\d]$", "-", true},
      {"^[\\b]$", "\b", true},
      {"^\\x41\\cJ$", "A\n", true},
      {"a{,2}", "a{,2}", true},
      {"^]}$", "]}", true},
      {"^\\.\\*$", ".*", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(search_matches(tc.pattern, tc.name), tc.matches) << tc.pattern;
}

TEST(EcmaPattern, InvalidAndUnsupportedAreToldApart) {
  struct Case {
    const char* pattern;
    EcmaPatternError::Kind kind;
    const char* message;
  };
  using K = EcmaPatternError::Kind;
  const Case cases[] = {
      {"(?=a", K::Invalid, "unterminated group"},
      {"(?=a)[", K::Invalid, "unterminated character class"},
      {"(?i)a", K::Invalid, "invalid group"},
      {"(?!a)b", K::Unsupported, "look-around assertions are not supported"},
      {"(?<=a)b", K::Unsupported, "look-around assertions are not supported"},
      {"(?<x>a)\\k<x", K::Invalid, "invalid named reference"},
      {"(?<x>a)\\k<x>", K::Unsupported, "back-references are not supported"},
      {"(^a)", K::Unsupported, "anchors inside the pattern are not supported"},
      {"\xFF", K::Invalid, "pattern is not valid UTF-8"},
  };
  for (const auto& tc : cases) {
    auto r = ecma_search_pattern_expr(tc.pattern);
    ASSERT_FALSE(r.ok()) << tc.pattern;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.pattern;
    EXPECT_EQ(r.error().message, tc.message) << tc.pattern;
  }
}

}  // namespace
}  // namespace kestrix::json_schema
