// The pattern reader, its printer and the anchor stripping, checked on the
// trees themselves: each row gives a pattern and the tree printed back, so
// a wrong class, grouping or precedence shows as a different text.
#include <gtest/gtest.h>

#include "kestrix/json_schema/pattern_reemit.h"
#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {
namespace {

PatternNode parse_ok(const std::string& p) {
  auto t = parse_pattern(p);
  EXPECT_TRUE(t.ok()) << p << ": " << (t.ok() ? "" : t.error().message);
  return t.ok() ? t.value() : PatternNode();
}

TEST(PatternTree, ReadsAndPrintsBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"},
      {"a|b|", "a|b|"},
      {"ab*c", "ab*c"},
      {"(?:ab)+?", "(?:ab)+?"},
      {"(ab){2,}", "(ab){2,}"},
      {"(?<n>a){0,3}", "(?<n>a){0,3}"},
      {"a{3}", "a{3}"},
      {"[a-cx]", "[a-cx]"},
      {"[^a]", "[^a]"},
      {"[]", "[]"},
      {"[^]", "[^]"},
      {".", "[^\\u{A}\\u{D}\\u{2028}-\\u{2029}]"},
      {"\\D", "[^0-9]"},
      {"[\\w-]", "[\\-0-9A-Z_a-z]"},
      {"^a$", "^a$"},
      {"\\bx\\B", "\\bx\\B"},
      {"\\u00e9\\x41\\cJ", "\xC3\xA9" "A\\u{A}"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"a{,2}", "a\\{,2\\}"},
      {"\\.\\*\\/", "\\.\\*\\/"},
      {"(?:a|b)c", "(?:a|b)c"},
      {"[\\]\\-^]", "[\\-\\]-\\^]"},
  };
  for (const auto& [in, out] : cases) {
    const PatternNode t = parse_ok(in);
    EXPECT_EQ(print_pattern(t), out) << in;
    // The printed text reads back to the same tree.
    EXPECT_EQ(parse_ok(print_pattern(t)), t) << in;
  }
}

TEST(PatternTree, MatcherDialect) {
  const std::pair<const char*, const char*> cases[] = {
      {"^a.$", "\\Aa[^\\x{A}\\x{D}\\x{2028}-\\x{2029}]\\z"},
      {"(a)|[]", "(?:a)|[^\\x{0}-\\x{D7FF}\\x{E000}-\\x{10FFFF}]"},
      {"[^]", "[\\x{0}-\\x{D7FF}\\x{E000}-\\x{10FFFF}]"},
      {"\\t", "\\x{9}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(print_pattern(parse_ok(in), PatternSyntax::Re2), out) << in;
  EXPECT_EQ(print_pattern(PatternNode::char_class(PatternClass::bytes({{0x80, 0xFF}})), PatternSyntax::Re2),
            "(?-u:[\\x80-\\xFF])");
  EXPECT_EQ(print_pattern(PatternNode::assertion(PatternAssertion::StartLine), PatternSyntax::Re2), "(?m:^)");
}

TEST(PatternTree, ErrorsTellInvalidFromUnsupported) {
  using K = PatternParseError::Kind;
  const struct {
    std::string pattern;
    K kind;
    const char* message;
  } cases[] = {
      {"(?=a", K::Invalid, "unterminated group"},
      {"(?=a)[", K::Invalid, "unterminated character class"},
      {"a)", K::Invalid, "unmatched ')'"},
      {"*a", K::Invalid, "nothing to repeat"},
      {"a**", K::Invalid, "nothing to repeat"},
      {"^*", K::Invalid, "nothing to repeat"},
      {"a{3,2}", K::Invalid, "numbers out of order in {} quantifier"},
      {"[z-a]", K::Invalid, "range out of order in character class"},
      {"\\", K::Invalid, "\\ at end of pattern"},
      {"\\u{110000}", K::Invalid, "invalid Unicode escape"},
      {"(?i)a", K::Invalid, "invalid group"},
      {"\xFF", K::Invalid, "pattern is not valid UTF-8"},
      {"(?!a)b", K::Unsupported, "look-around assertions are not supported"},
      {"(?<=a)b", K::Unsupported, "look-around assertions are not supported"},
      {"(a)\\1", K::Unsupported, "back-references are not supported"},
      {"\\p{L}", K::Unsupported, "Unicode property classes are not supported"},
      {"a{100001}", K::Unsupported, "pattern too large to analyse"},
      {std::string(251, '(') + std::string(251, ')'), K::Unsupported, "groups nested too deeply to analyse"},
  };
  for (const auto& tc : cases) {
    auto r = parse_pattern(tc.pattern);
    ASSERT_FALSE(r.ok()) << tc.pattern;
    EXPECT_EQ(r.error().kind, tc.kind) << tc.pattern;
    EXPECT_EQ(r.error().message, tc.message) << tc.pattern;
  }
  // Deep but within the cap: read, and printed back whole.
  const std::string deep = std::string(250, '(') + "a" + std::string(250, ')');
  EXPECT_EQ(print_pattern(parse_ok(deep)), deep);
}

TEST(PatternTree, CapturesAreNumberedByOpeningParenthesis) {
  const PatternNode t = parse_ok("((a)(?:b)(c))");
  const auto* outer = t.as<pn::Capture>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->index, 1u);
  const auto* items = outer->inner->as<pn::Concat>();
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(items->items.size(), 3u);
  EXPECT_EQ(items->items[0].as<pn::Capture>()->index, 2u);
  EXPECT_EQ(items->items[2].as<pn::Capture>()->index, 3u);
}

TEST(PatternTree, StripOuterAnchors) {
  const struct {
    const char* pattern;
    const char* rest;
    bool start;
    bool end;
  } cases[] = {
      {"^abc$", "abc", true, true},
      {"abc$", "abc", false, true},
      {"(^abc$)", "abc", true, true},
      {"^a|^b", "a|b", true, false},
      {"^a|b", "^a|b", false, false},
      {"^a$|^b$", "a|b", true, true},
      {"^(a|b)$", "a|b", true, true},
      {"(^a)b", "(^a)b", false, false},
      {"^", "", true, false},
      {"^$", "", true, true},
  };
  for (const auto& tc : cases) {
    const StrippedPattern s = strip_outer_anchors(parse_ok(tc.pattern));
    EXPECT_EQ(print_pattern(s.tree), tc.rest) << tc.pattern;
    EXPECT_EQ(s.start_anchored, tc.start) << tc.pattern;
    EXPECT_EQ(s.end_anchored, tc.end) << tc.pattern;
  }
  // Line anchors count only for the ordinary variant.
  const PatternNode lines = PatternNode::concat({PatternNode::assertion(PatternAssertion::StartLine),
                                                 PatternNode::literal("a"),
                                                 PatternNode::assertion(PatternAssertion::EndLineCrlf)});
  const StrippedPattern any = strip_outer_anchors(lines);
  EXPECT_TRUE(any.start_anchored && any.end_anchored);
  EXPECT_EQ(any.tree, PatternNode::literal("a"));
  const StrippedPattern absolute = strip_outer_absolute_anchors(lines);
  EXPECT_FALSE(absolute.start_anchored || absolute.end_anchored);
  EXPECT_EQ(absolute.tree, lines);
}

TEST(PatternTree, CanMatchEmpty) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},      {"a", false},  {"a*", true},   {"(a?)", true}, {"a|", true},
      {"a|b", false},  {"^$", true},  {"[^]", false}, {"(?:a?b?)+", true}, {"a{0}", true},
  };
  for (const auto& [p, empty] : cases) EXPECT_EQ(hir_can_match_empty(parse_ok(p)), empty) << p;
  EXPECT_FALSE(hir_can_match_empty(PatternNode::alternation({})));
}

}  // namespace
}  // namespace kestrix::json_schema
