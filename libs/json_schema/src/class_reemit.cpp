// A character class of a parsed pattern re-emitted over the written JSON
// string body, as regex text or as a grammar expression, and the
// recognisers of the shorthand classes that share one terminal each.
//
// What: the regex form lists, per range, the raw-writable ASCII members as
// one bracket class, the non-ASCII members as raw UTF-8 sequences, the "\u"
// escapes (standard mode, or the empty-pattern name role) and the escaped
// forms of the specials (quote, backslash, controls, the slash escape).
//
// When: pattern_reemit.cpp calls it for every class node.
//
// Tricky: members must never gain written forms that decode to a character
// outside the class. Two shortcuts would do exactly that and are kept exact
// here: the blanket "every non-ASCII non-space character" alternative is
// added only when the class really holds all of those characters (so
// "[^é]" rejects é), and the recognisers compare whole sets, not a few
// probe characters (so "[^0-9x]" is not taken for "any non-digit").
//
// Cost: a range gives at most a few dozen alternatives; a negated class of a
// few members gives a regex of a few kilobytes in the standard mode, which
// the lexer compiles once per terminal.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json_body_regex.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_reemit.h"

namespace kestrix::json_schema {

using grammar::GrammarExpr;

namespace {

// Unicode white space, in the order the whitespace terminal lists it.
constexpr std::array<std::uint32_t, 25> kWhitespace = {
    0x20,   0x0A,   0x0D,   0x09,   0x0B,   0x0C,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
// Characters whose canonical written form differs from a plain raw byte or
// whose escapes the bracket class cannot carry, followed by the non-ASCII
// white space.
constexpr std::array<std::uint32_t, 27> kSpecials = {
    0x22,   0x2F,   0x5C,   0x0A,   0x0D,   0x09,   0x08,   0x0C,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
    0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
// A Greek letter, a CJK ideograph and an emoji: a class holding all three is
// taken to be a "most of Unicode" class.
constexpr std::array<std::uint32_t, 3> kSamples = {0x03C0, 0x4E2D, 0x1F600};

template <std::size_t N>
bool contains_all(const PatternClass& c, const std::array<std::uint32_t, N>& cps) {
  return std::all_of(cps.begin(), cps.end(), [&](std::uint32_t cp) { return c.contains(cp); });
}

bool is_numeric(std::uint32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

PatternClass whitespace_set() {
  std::vector<PatternRange> r;
  for (const std::uint32_t c : kWhitespace) r.push_back({c, c});
  return PatternClass::unicode(std::move(r));
}

// Every scalar from U+0080 that is not white space (surrogates aside).
bool holds_all_non_ascii_non_whitespace(const PatternClass& c) {
  PatternClass need = PatternClass::unicode({{0x80, 0xD7FF}, {0xE000, 0x10FFFF}});
  for (const PatternRange& w : whitespace_set().ranges) {
    std::vector<PatternRange> out;
    for (const PatternRange& r : need.ranges) {
      if (w.hi < r.lo || w.lo > r.hi) {
        out.push_back(r);
        continue;
      }
      if (r.lo < w.lo) out.push_back({r.lo, w.lo - 1});
      if (r.hi > w.hi) out.push_back({w.hi + 1, r.hi});
    }
    need.ranges = std::move(out);
  }
  for (const PatternRange& r : need.ranges) {
    // The class is canonical, so a covering range must hold r whole.
    auto it = std::upper_bound(c.ranges.begin(), c.ranges.end(), r.lo,
                               [](std::uint32_t v, const PatternRange& x) { return v < x.lo; });
    if (it == c.ranges.begin()) return false;
    --it;
    if (it->hi < r.hi) return false;
  }
  return true;
}

std::string raw_byte_range(std::uint32_t lo, std::uint32_t hi) {
  Utf8ByteRanges seq{{static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(hi)}};
  return utf8_sequence_to_regex_string(seq);
}

}  // namespace

bool is_unicode_digit_class(const PatternClass& c) {
  if (c.kind != PatternClass::Kind::Unicode || c.ranges.size() < 10) return false;
  if (!(c.ranges.front() == PatternRange{0x30, 0x39})) return false;
  return std::all_of(c.ranges.begin(), c.ranges.end(), [](const PatternRange& r) {
    return r.hi - r.lo == 9 && is_numeric(r.lo) && is_numeric(r.hi);
  });
}

bool is_unicode_dot_class(const PatternClass& c) {
  return c.kind == PatternClass::Kind::Unicode && c.ranges.size() == 2 && c.ranges[0] == PatternRange{0, 9} &&
         c.ranges[1] == PatternRange{0x0B, 0x10FFFF};
}

bool is_unicode_non_decimal_digit_class(const PatternClass& c) {
  if (c.kind != PatternClass::Kind::Unicode) return false;
  return c == PatternClass::unicode({{'0', '9'}}).negated();
}

bool is_unicode_pattern_whitespace_class(const PatternClass& c) {
  return c.kind == PatternClass::Kind::Unicode && c == whitespace_set();
}

bool is_unicode_pattern_non_whitespace_class(const PatternClass& c) {
  return c.kind == PatternClass::Kind::Unicode && c == whitespace_set().negated();
}

std::string lower_decoded_class_to_json_body_regex_with_unicode_escapes(const PatternClass& cls, StringRole role,
                                                                        bool with_unicode_escapes) {
  const JsonStringCompatMode mode = json_string_compat_mode();
  const bool compat = mode == JsonStringCompatMode::Compat;
  const bool unicode = cls.kind == PatternClass::Kind::Unicode;
  if (unicode && is_unicode_digit_class(cls)) {
    if (compat) return "[0-9]";
    std::set<std::uint8_t> digits;
    for (std::uint8_t d = '0'; d <= '9'; ++d) digits.insert(d);
    return "(?:[0-9]|" + *json_unicode_escape_regex_for_ascii_codes(digits) + ")";
  }
  // DEL counts as a control: the compatibility forms write it only as
  // "\u007f", so without the escapes it would have no written form at all.
  const bool has_control = (!cls.ranges.empty() && cls.ranges.front().lo < 0x20) || cls.contains(0x7F);
  const bool has_samples = unicode && contains_all(cls, kSamples);
  bool ascii_escapes = true;
  const std::string* dot = &kJsonDotRegexOrdinary;
  if (compat) {
    dot = role == kStringRoleEmptyPatternName ? &kJsonDotRegexRole2 : &kJsonDotRegexCompat;
    ascii_escapes = (role == kStringRolePatternName && has_samples) || (role == kStringRoleValue && has_control);
  }
  if (unicode && is_unicode_dot_class(cls)) return *dot;

  std::vector<std::string> alternatives;
  std::vector<std::string> raw_items;
  std::set<std::uint8_t> escape_codes;
  for (const PatternRange& r : cls.ranges) {
    if (r.lo <= 0x7F) {
      const std::uint32_t h = std::min<std::uint32_t>(r.hi, 0x7F);
      push_safe_raw_char_ranges(r.lo, h, raw_items);
      if (ascii_escapes)
        for (std::uint32_t c = r.lo; c <= h; ++c) escape_codes.insert(static_cast<std::uint8_t>(c));
    }
    if (r.hi >= 0x80) {
      const std::uint32_t lo = std::max<std::uint32_t>(r.lo, 0x80);
      alternatives.push_back(unicode ? unicode_range_to_utf8_regex_string(lo, r.hi) : raw_byte_range(lo, r.hi));
    }
    if (with_unicode_escapes) {
      if (!unicode) {
        alternatives.push_back(json_unicode_escape_range_regex_string(r.lo, r.hi));
      } else if (r.lo <= std::min<std::uint32_t>(r.hi, 0xFFFF)) {
        alternatives.push_back(json_unicode_escape_range_regex_string(r.lo, std::min<std::uint32_t>(r.hi, 0xFFFF)));
      }
    }
  }
  if (!raw_items.empty()) {
    std::string items = "[";
    for (const auto& it : raw_items) items += it;
    alternatives.push_back(items + "]");
  }
  if (auto esc = json_unicode_escape_regex_for_ascii_codes(escape_codes)) alternatives.push_back(*esc);
  for (const std::uint32_t cp : kSpecials) {
    if (!unicode && cp >= 0x80) continue;
    if (cls.contains(cp)) alternatives.push_back(json_body_char_regex_for_decoded_char_in_mode(cp, mode));
  }
  // Redundant with the raw sequences above, but a single well-known
  // alternative; only where it adds no character outside the class.
  if (has_samples && holds_all_non_ascii_non_whitespace(cls)) alternatives.push_back(kJsonNonAsciiNonWhitespaceRegex);
  if (alternatives.empty()) return std::string(kNeverMatchingRegex);
  if (alternatives.size() == 1) return alternatives.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i) out += '|';
    out += alternatives[i];
  }
  return out + ")";
}

GrammarExpr Lowerer::string_pattern_dot_char_ref() {
  if (!has_rule(kStringPatternDotChar)) {
    const bool compat = json_string_compat_mode() == JsonStringCompatMode::Compat;
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(std::string(kStringPatternDotChar),
                      GrammarExpr::pattern(compat ? kJsonDotRegexCompat : kJsonDotRegexOrdinary));
  }
  return r(std::string(kStringPatternDotChar));
}

GrammarExpr Lowerer::string_pattern_digit_char_ref() {
  if (!has_rule(kStringPatternDigitChar)) {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(std::string(kStringPatternDigitChar), GrammarExpr::pattern("[0-9]"));
  }
  return r(std::string(kStringPatternDigitChar));
}

GrammarExpr Lowerer::string_pattern_whitespace_char_ref() {
  if (!has_rule(kStringPatternWhitespaceChar)) {
    const bool compat = json_string_compat_mode() == JsonStringCompatMode::Compat;
    std::vector<GrammarExpr> alts;
    for (const std::uint32_t c : kWhitespace) alts.push_back(json_body_char_expr_for_decoded_char(c));
    if (compat) {
      alts.push_back(seq({lit("\\u000"), GrammarExpr::char_class("9A-Da-d", false, false)}));
    } else {
      // The standard mode accepts every written form, "\u" escapes included.
      for (const std::uint32_t c : kWhitespace) {
        if (c <= 0xFFFF) alts.push_back(GrammarExpr::pattern(json_unicode_escape_range_regex_string(c, c)));
      }
    }
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(std::string(kStringPatternWhitespaceChar), choice(std::move(alts)));
  }
  return r(std::string(kStringPatternWhitespaceChar));
}

std::optional<GrammarExpr> Lowerer::lower_decoded_class_to_json_body_expr(const PatternClass& cls) {
  const bool compat = json_string_compat_mode() == JsonStringCompatMode::Compat;
  if (is_unicode_digit_class(cls)) return string_pattern_digit_char_ref();
  if (is_unicode_non_decimal_digit_class(cls)) {
    GrammarExpr digits = string_pattern_digit_char_ref();
    // In the standard mode a digit may also be written "\u0030".."\u0039".
    if (!compat) digits = choice({std::move(digits), GrammarExpr::pattern("\\\\u003[0-9]")});
    return GrammarExpr::subtract(r(std::string(kJsonStringChar)), std::move(digits));
  }
  if (is_unicode_pattern_whitespace_class(cls)) return string_pattern_whitespace_char_ref();
  if (is_unicode_pattern_non_whitespace_class(cls)) {
    if (!has_rule(kStringPatternNonWhitespaceChar)) {
      GrammarExpr ws = string_pattern_whitespace_char_ref();
      TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
      add_terminal_rule(std::string(kStringPatternNonWhitespaceChar),
                        GrammarExpr::subtract(r(std::string(kJsonStringChar)), std::move(ws)));
    }
    return r(std::string(kStringPatternNonWhitespaceChar));
  }
  if (!compat) return std::nullopt;
  if (is_unicode_dot_class(cls)) return string_pattern_dot_char_ref();
  std::string regex = lower_decoded_class_to_json_body_regex_with_unicode_escapes(cls, kStringRoleValue, false);
  if (regex == kNeverMatchingRegex) return std::nullopt;
  return GrammarExpr::pattern(std::move(regex));
}

}  // namespace kestrix::json_schema
