#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "tests/expr_oracle.h"

namespace kestrix::lexer {
namespace {

using testing::matches;

Expr lit(std::string_view s) { return Expr::literal(s); }
// The raw parse of plain text: one literal per byte.
Expr lits(std::string_view s) {
  std::vector<Expr> items;
  for (char c : s) items.push_back(lit(std::string(1, c)));
  return Expr::seq(std::move(items));
}

TEST(RegexParse, Shapes) {
  EXPECT_EQ(parse_regex("abc", true), lits("abc"));
  EXPECT_EQ(parse_regex("a|", true), Expr::choice({lit("a"), Expr::epsilon()}));
  EXPECT_EQ(parse_regex("", true), Expr::epsilon());
  EXPECT_EQ(parse_regex("()", true), Expr::epsilon());
  EXPECT_EQ(parse_regex("a**", true), Expr::seq({Expr::repeat(lit("a"), 0, std::nullopt), lit("*")}));
  EXPECT_EQ(parse_regex("a*?", true), Expr::repeat(lit("a"), 0, std::nullopt));
  EXPECT_EQ(parse_regex("a{2,3}?", true), Expr::repeat(lit("a"), 2, 3));
  EXPECT_EQ(parse_regex("a{x}", true), Expr::repeat(lit("a"), 0, std::nullopt));
  EXPECT_EQ(parse_regex("a{2,x}", true), Expr::repeat(lit("a"), 2, 0));
  EXPECT_EQ(parse_regex("a{3,1}", true), Expr::repeat(lit("a"), 3, 1));
  EXPECT_EQ(parse_regex("a{2", true), lit("a{2"));
  EXPECT_EQ(parse_regex("a)b", true), lit("a)b"));
  // The fallback removes escapes: \t, \r, \n become control bytes, any
  // other escaped byte stands for itself, a final backslash stays.
  EXPECT_EQ(parse_regex("a)\\t\\r\\n\\q\\", true), lit("a)\t\r\nq\\"));
  EXPECT_EQ(parse_regex("(?=x)", true), Expr::seq({lit("?"), lit("="), lit("x")}));
  EXPECT_EQ(parse_regex("(?<n>x)", true), lit("x"));
  EXPECT_EQ(parse_regex("(?P<n>x)", true), lit("x"));
  EXPECT_EQ(parse_regex("[a\\", true), lit("[a\\"));
  EXPECT_EQ(parse_regex("\\b", true), lit("b"));
  EXPECT_EQ(parse_regex("[\\b]", true), Expr::u8class(U8Set::from_byte('b')));
  EXPECT_EQ(parse_regex("[z-a]", true), Expr::u8class(U8Set()));
  EXPECT_EQ(parse_regex("[]", true), Expr::u8class(U8Set()));
  EXPECT_EQ(parse_regex("\\u00e9", true), lit("\xC3\xA9"));
  // A negated character class is the positive ranges of every other scalar,
  // not a subtraction from "any scalar", so later stages see byte ranges only.
  EXPECT_EQ(parse_regex("[^\\x00-\\u00ff]", true), utf8_range_expr(0x100, 0x10FFFF));
  EXPECT_EQ(parse_regex("[^\\x00-\\x7f\\u0100-\\U0010ffff]", true), utf8_range_expr(0x80, 0xFF));
  EXPECT_EQ(parse_regex("\\u00e9", false), lits("u00e9"));
  EXPECT_EQ(parse_regex("\\ud83d\\ude00", true), lit("\xF0\x9F\x98\x80"));
  EXPECT_EQ(parse_regex("\\ud83d", true), lits("ud83d"));
  // Counts past 64 bits saturate instead of wrapping.
  EXPECT_EQ(parse_regex("a{99999999999999999999}", true), Expr::repeat(lit("a"), ~std::uint64_t{0}, ~std::uint64_t{0}));
  // Groups nested past the limit fall back to the literal.
  const std::string deep = std::string(kMaxRegexGroupDepth + 1, '(') + "a" + std::string(kMaxRegexGroupDepth + 1, ')');
  EXPECT_EQ(parse_regex(deep, true), lit(deep));
  const std::string ok = std::string(kMaxRegexGroupDepth, '(') + "a" + std::string(kMaxRegexGroupDepth, ')');
  EXPECT_EQ(parse_regex(ok, true), lit("a"));
}

struct MatchCase {
  const char* pattern;
  bool utf8;
  std::vector<std::string> yes;
  std::vector<std::string> no;
};

TEST(RegexParse, Languages) {
  const std::vector<MatchCase> cases = {
      {".", true, {"\n", "a", "\xC3\xA9", "\xF0\x9F\x98\x80"}, {"\x80", "\xFF", "", "ab"}},
      {".", false, {"\x80", "\xFF", "\n"}, {"", "ab"}},
      {"[^a]", true, {"b", "\xC3\xA9"}, {"a", "\xFF"}},
      {"[^\\x80]", true, {"\xFF", "a"}, {"\x80"}},
      // "\xHH" is one byte, so a negated class holding 0x80 to 0xFF is the
      // byte complement: here no byte at all, in either mode.
      {"[^\\x00-\\xff]", true, {}, {"a", "\xC4\x80", "\xFF"}},
      // With the character escape the class is every scalar from U+0100 up.
      {"[^\\x00-\\u00ff]",
       true,
       {"\xC4\x80", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"},
       {"a", "\xC3\xA9", "\xC3\xBF", "\xFF"}},
      {"[^]", true, {"a", "\xE2\x82\xAC"}, {"\xFF"}},
      {"[^]", false, {"\xFF", "a"}, {""}},
      {"[é-a]", true, {"\xC3\xA9", "-", "a"}, {"b", "\xC3\xA8"}},
      {"[à-é]", true, {"\xC3\xA0", "\xC3\xA9", "\xC3\xA2"}, {"\xC3\xAA", "a"}},
      {"[^à-é]", true, {"a", "\xC3\xAA"}, {"\xC3\xA2"}},
      {"[\\D]", true, {"D"}, {"1"}},
      {"[\\d-z]", true, {"5", "-", "z"}, {"y"}},
      {"\\D", true, {"a", "\xC3\xA9"}, {"5", "\xFF"}},
      {"\\D", false, {"a", "\xFF"}, {"5"}},
      {"\\w+\\s?", true, {"ab_9", "x "}, {"", " "}},
      {"a{2,3}", true, {"aa", "aaa"}, {"a", "aaaa"}},
      {"(ab|c)*d", true, {"d", "abcd", "ccabd"}, {"abc", "ad"}},
      {"(?:x)(?<n>y)", true, {"xy"}, {"x"}},
      {"\\x41\\t\\n", true, {"A\t\n"}, {"x41"}},
      {"\\xZZ", true, {std::string(1, '\0')}, {"xZZ"}},
      {"[\\u00e9]", true, {"\xC3\xA9"}, {"u"}},
      {"日本", true, {"日本"}, {"日"}},
      {"a\\", true, {"a\\"}, {"a"}},
  };
  for (const MatchCase& c : cases) {
    const Expr e = parse_regex(c.pattern, c.utf8);
    for (const auto& s : c.yes) EXPECT_TRUE(matches(e, s)) << c.pattern << " should match " << s;
    for (const auto& s : c.no) EXPECT_FALSE(matches(e, s)) << c.pattern << " should not match " << s;
  }
}

TEST(RegexValidate, Messages) {
  // A possessive or stacked quantifier is refused with its own message, never
  // read as a literal "+".
  const std::string kStacked =
      "regex quantifier follows another quantifier; possessive and stacked quantifiers are not supported (put the "
      "quantified item in a group to repeat it again)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"^a", "regex anchors are not supported; KEST regexes already use full-match semantics"},
      {"a$", "regex anchors are not supported; KEST regexes already use full-match semantics"},
      {"(?=x)", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?<!x)", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?i)x", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"(?<n", "unterminated named regex group"},
      {"(?<", "unterminated named regex group"},
      {"(?<>x)", "empty named regex group"},
      {"a)", "unmatched ')' in regex"},
      {"a}", "unmatched '}' in regex"},
      {"*a", "postfix regex quantifier has no preceding atom"},
      {"|*", "postfix regex quantifier has no preceding atom"},
      {"a**", kStacked},
      {"a++", kStacked},
      {"a{1,3}+", kStacked},
      {"a*?*", kStacked},
      {"a+{2}", kStacked},
      {"{2}", "bounded regex repetition has no preceding atom"},
      {"a{x}", "bounded regex repetition requires a lower bound"},
      {"a{99999999999999999999}", "regex repetition bound is too large"},
      {"a{1,99999999999999999999}", "regex repetition bound is too large"},
      {"a{2,x}", "unterminated or malformed bounded regex repetition"},
      {"a{2", "unterminated or malformed bounded regex repetition"},
      {"a{3,1}", "regex repetition upper bound 1 is smaller than lower bound 3"},
      {"[a\\", "trailing backslash in character class"},
      {"[ab", "unterminated character class"},
      {"a\\", "trailing backslash in regex"},
      {"(a)\\1", "regex backreferences are not supported"},
      {"\\b", "unsupported regex escape \\b"},
      {"\\x4", "incomplete \\x escape"},
      {"\\u00g9", "invalid \\u escape"},
      {"\\U0001F60", "incomplete \\U escape"},
      {"(a", "unterminated '(' group in regex"},
      {std::string(kMaxRegexGroupDepth + 1, '(') + std::string(kMaxRegexGroupDepth + 1, ')'),
       "regex groups are nested deeper than 128 levels"},
  };
  for (const auto& [pattern, message] : cases) {
    auto r = validate_regular_regex(pattern);
    ASSERT_FALSE(r.ok()) << pattern;
    EXPECT_EQ(r.error(), message) << pattern;
  }
  for (const char* good : {"", "a{2,}", "a{2}?", "[\\b]", "\\ud83d", "(?:a|b)+", "(?P<x>y)", "[]]", "\\.\\-", "a|b*",
                           "(a+)+", "a+?b*"}) {
    EXPECT_TRUE(validate_regular_regex(good).ok()) << good;
  }
}

TEST(RegexUnicode, DecodeEscapes) {
  EXPECT_EQ(decode_unicode_escape("\\U0001F600", 0), (std::pair<std::uint32_t, std::size_t>{0x1F600, 10}));
  EXPECT_FALSE(decode_unicode_escape("\\U00110000", 0).has_value());
  EXPECT_FALSE(decode_unicode_escape("\\U0000D800", 0).has_value());
  EXPECT_FALSE(decode_unicode_escape("\\ude00", 0).has_value());
  EXPECT_FALSE(decode_unicode_escape("\\u12", 0).has_value());
  EXPECT_THROW(utf8_char_at("\xC3\xA9", 1), base::Stop);
  EXPECT_EQ(utf8_char_end("a\xC3\xA9", 1), 3u);
}

TEST(RegexUnicode, RangeSplitShapes) {
  const Expr any = utf8_range_expr(0, 0x10FFFF);
  const auto* alts = any.as<expr::Choice>();
  ASSERT_NE(alts, nullptr);
  const auto expected = utf8_aware_negated_ascii_class(U8Set()).as<expr::Choice>()->items;
  ASSERT_EQ(alts->items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(alts->items[i], expected[i]) << i;
  EXPECT_EQ(utf8_range_expr(0x41, 0x41), Expr::u8class(U8Set::from_byte('A')));
}

// Every sequence's byte strings decode to distinct scalars inside the range,
// and together they cover every scalar of the range.
void check_split(std::uint32_t first, std::uint32_t last) {
  std::vector<bool> seen(0x110000, false);
  std::size_t covered = 0;
  for (const auto& seq : utf8_sequences(first, last)) {
    std::vector<std::uint8_t> cur(seq.size());
    std::function<void(std::size_t)> walk = [&](std::size_t i) {
      if (i == seq.size()) {
        std::string s(cur.begin(), cur.end());
        auto [c, end] = utf8_char_at(s, 0);
        ASSERT_EQ(end, s.size());
        ASSERT_TRUE(c >= first && c <= last) << c;
        ASSERT_FALSE(seen[c]) << c;
        seen[c] = true;
        ++covered;
        return;
      }
      for (unsigned b = seq[i].first; b <= seq[i].second; ++b) {
        cur[i] = static_cast<std::uint8_t>(b);
        walk(i + 1);
      }
    };
    walk(0);
  }
  std::size_t want = 0;
  for (std::uint32_t c = first; c <= last && c <= 0x10FFFF; ++c) want += (c < 0xD800 || c > 0xDFFF) ? 1 : 0;
  EXPECT_EQ(covered, want) << first << ".." << last;
}

TEST(RegexUnicode, RangeSplitIsExactOverAllScalars) {
  check_split(0, 0x10FFFF);
  for (auto [a, b] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0x41, 0x41}, {0x7F, 0x80}, {0x7FF, 0x800}, {0xD700, 0xE100}, {0xD800, 0xDFFF},
           {0xFFFF, 0x10000}, {0x3FF3, 0x12345}, {0x10FFFE, 0x10FFFF}, {0x123, 0x45678}}) {
    check_split(a, b);
  }
  EXPECT_TRUE(utf8_sequences(5, 4).empty());
}

}  // namespace
}  // namespace kestrix::lexer
