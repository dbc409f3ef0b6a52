// The written-form building blocks: exact texts where callers and stored
// grammars depend on them, and what the texts match through the terminal
// dialect where the text alone would not show a fault.
#include <gtest/gtest.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json_body_regex.h"
#include "support/pattern_match.h"

namespace kestrix::json_schema {
namespace {

using M = JsonStringCompatMode;

// Terminal regexes are read in the grammar's UTF-8 mode.
testing::CompiledPattern terminal(const std::string& regex) {
  return testing::CompiledPattern(lexer::compile_single_expr_dfa(lexer::parse_regex(regex, true)));
}

TEST(JsonBodyRegex, StoredConstants) {
  EXPECT_EQ(kJsonStringCharRawAlternatives.size(), 234u);
  const std::pair<const std::string*, std::size_t> lengths[] = {
      {&kJsonStringCharRegexOrdinary, 263}, {&kJsonStringCharRegexCompat, 275}, {&kJsonStringCharRegexPartial, 271},
      {&kJsonDotRegexOrdinary, 344},        {&kJsonDotRegexCompat, 284},        {&kJsonDotRegexRole2, 269},
      {&kJsonNonAsciiNonWhitespaceRegex, 432},
  };
  for (const auto& [text, n] : lengths) EXPECT_EQ(text->size(), n) << *text;

  const struct {
    const std::string* regex;
    const char* written;
    bool accepted;
  } cases[] = {
      {&kJsonDotRegexOrdinary, "\\n", false},     {&kJsonDotRegexOrdinary, "\\u000A", false},
      {&kJsonDotRegexOrdinary, "\\u000b", true},  {&kJsonDotRegexOrdinary, "\\/", true},
      {&kJsonDotRegexOrdinary, "\\u0041", true},  {&kJsonDotRegexCompat, "\\u0041", false},
      {&kJsonDotRegexCompat, "\\/", false},       {&kJsonDotRegexCompat, "\\u001f", true},
      {&kJsonDotRegexCompat, "\\r", true},        {&kJsonDotRegexRole2, "\\r", false},
      {&kJsonDotRegexRole2, "\\t", true},         {&kJsonNonAsciiNonWhitespaceRegex, "\xC3\xA9", true},
      {&kJsonNonAsciiNonWhitespaceRegex, "\xC2\xA0", false}, {&kJsonNonAsciiNonWhitespaceRegex, "\xE3\x80\x80", false},
      {&kJsonNonAsciiNonWhitespaceRegex, "\xE2\x80\xAF", false}, {&kJsonNonAsciiNonWhitespaceRegex, "\xF0\x9F\x98\x80", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(terminal(*tc.regex).matches(tc.written), tc.accepted) << tc.written;
  // Nothing at all, not even a byte the letters of "\S" would suggest.
  const auto never = terminal(std::string(kNeverMatchingRegex));
  for (const char* s : {"", "S", " ", "a", "\xC3\xA9"}) EXPECT_FALSE(never.matches(s)) << s;
}

TEST(JsonBodyRegex, DecodedCharacters) {
  const struct {
    std::uint32_t c;
    M mode;
    const char* regex;
  } cases[] = {
      {'/', M::Standard, "(?:/|\\\\/)"},
      {'/', M::Compat, "/"},
      {'"', M::Compat, "\\\\\""},
      {'\\', M::Compat, "\\\\\\\\"},
      {0x01, M::Compat, "\\\\u0001"},
      {'\n', M::Compat, "\\\\n"},
      {'.', M::Compat, "\\."},
      {0xE9, M::Compat, "\xC3\xA9"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(json_body_char_regex_for_decoded_char_in_mode(tc.c, tc.mode), tc.regex) << tc.c;
}

TEST(JsonBodyRegex, PatternLiterals) {
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode('J', M::Standard), "(?:J|\\\\u004[Aa])");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode('J', M::Compat), "J");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode(0x1F600, M::Standard), "\xF0\x9F\x98\x80");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode('"', M::Standard), "(?:\\\\\"|\\\\u0022)");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode('"', M::Compat), "\\\\\"");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode('\n', M::Standard), "(?:\\\\n|\\\\u000[Aa])");
  EXPECT_EQ(json_body_char_regex_for_pattern_literal_in_mode(0x7F, M::Compat), "(?:\x7F|\\\\u007[Ff])");
  const auto j = terminal(json_body_char_regex_for_pattern_literal_in_mode(0xE9, M::Standard));
  for (const char* s : {"\xC3\xA9", "\\u00e9", "\\u00E9"}) EXPECT_TRUE(j.matches(s)) << s;
  EXPECT_FALSE(j.matches("\\u00e8"));
}

TEST(JsonBodyRegex, UnicodeEscapeRanges) {
  EXPECT_EQ(json_unicode_escape_range_regex_string('a', 'c'), "(?:\\\\u0061|\\\\u0062|\\\\u0063)");
  EXPECT_EQ(json_unicode_escape_range_regex_string('a', 'a'), "\\\\u0061");
  EXPECT_EQ(json_unicode_escape_range_regex_string('b', 'a'), kNeverMatchingRegex);
  std::vector<std::string> all, printable;
  push_hex_range_patterns(0, 0xFFFF, 0, all);
  push_hex_range_patterns(0x20, 0x7E, 0, printable);
  EXPECT_EQ(all.size(), 31u);
  EXPECT_EQ(printable.size(), 7u);
  // Every code point of a range in both cases, nothing next to it.
  const auto r = terminal(json_unicode_escape_range_regex_string(0x00FF, 0x1234));
  for (const char* s : {"\\u00ff", "\\u00FF", "\\u0100", "\\u0fff", "\\u1000", "\\u1234", "\\u11aB"})
    EXPECT_TRUE(r.matches(s)) << s;
  for (const char* s : {"\\u00fe", "\\u1235", "\\u2000", "\\u00f"}) EXPECT_FALSE(r.matches(s)) << s;

  std::set<std::uint8_t> digits;
  for (std::uint8_t d = '0'; d <= '9'; ++d) digits.insert(d);
  EXPECT_EQ(json_unicode_escape_regex_for_ascii_codes(digits), "\\\\u003[0-9]");
  EXPECT_EQ(json_unicode_escape_regex_for_ascii_codes({}), std::nullopt);
  EXPECT_EQ(json_unicode_escape_regex_for_ascii_codes({0x01, 0x41, 0x4F}), "\\\\u00(?:01|4[1Ff])");
  EXPECT_EQ(hex_low_nibble_set_regex_fragment({0, 1, 2, 3, 10, 11}), "[0-3A-Ba-b]");
  EXPECT_EQ(hex_low_nibble_set_regex_fragment({12}), "[Cc]");
  std::vector<std::string> items;
  push_hex_nibble_class_range(8, 12, items);
  EXPECT_EQ(items, (std::vector<std::string>{"8-9", "A-Ca-c"}));
}

TEST(JsonBodyRegex, RawCharacters) {
  std::vector<std::string> items;
  push_safe_raw_char_ranges(0, 0x7F, items);
  EXPECT_EQ(items, (std::vector<std::string>{" -!", "\\#-\\[", "\\]-\\~"}));
  EXPECT_EQ(regex_char_class_range('-', '-'), "\\-");
  EXPECT_EQ(escape_regex_class_char('^'), "\\^");
  EXPECT_EQ(escape_regex_class_char('\\'), "\\\\");

  const auto seqs = utf8_sequences(0x80, 0x10FFFF);
  ASSERT_EQ(seqs.size(), 8u);
  const std::uint8_t leads[] = {0xC2, 0xE0, 0xE1, 0xED, 0xEE, 0xF0, 0xF1, 0xF4};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(seqs[i].front().first, leads[i]) << i;
  EXPECT_EQ(seqs[3], (Utf8ByteRanges{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}));
  EXPECT_EQ(unicode_range_to_utf8_regex_string(0xE9, 0xE9), "\\xc3\\xa9");
  EXPECT_EQ(unicode_range_to_utf8_regex_string(0x80, 0x7FF), "[\\xc2-\\xdf][\\x80-\\xbf]");
  const auto r = terminal(unicode_range_to_utf8_regex_string(0x7FF, 0x10000));
  for (const char* s : {"\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF0\x90\x80\x80"})
    EXPECT_TRUE(r.matches(s)) << s;
  for (const char* s : {"\xDF\xBE", "\xED\xA0\x80", "\xF0\x90\x80\x81"}) EXPECT_FALSE(r.matches(s)) << s;
}

}  // namespace
}  // namespace kestrix::json_schema
