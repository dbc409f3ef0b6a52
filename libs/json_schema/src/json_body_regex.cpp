// Written forms of decoded characters inside a JSON string body.
//
// What: the canonical escape of a character, its regex text (and, for
// pattern literals in the standard mode, its "\u" form as well), the "\u"
// escapes of a code-point range as hex-digit patterns, the raw UTF-8 of a
// range as byte-range sequences, and the stored one-character regexes.
//
// When: every pattern, class and literal that becomes a string terminal is
// assembled from these pieces (pattern_reemit.cpp, class_reemit.cpp), and the
// builtin string character uses the stored regexes.
//
// Cost: a range of "\u" escapes gives at most a few dozen alternatives (the
// whole BMP gives 31); alternatives are never merged across digit positions,
// which keeps the text predictable at the price of some length.
//
// Tricky: hex digits accept both cases ("[Aa]"), since a writer may use
// either; the canonical form itself is lower case. Regex bytes are written
// "\xhh" in lower case, which the lexer dialect reads as one byte in both
// its modes.
#include "kestrix/json_schema/json_body_regex.h"

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"

namespace kestrix::json_schema {

using grammar::GrammarExpr;

namespace {

std::string utf8(std::uint32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// The standard mode accepts every written form, so a literal also gets its
// "\u" escape (in either case) when its canonical form is something else: a
// short escape, or the raw character. DEL gets it in both modes: the string
// character of the builtins never takes DEL raw, only as "\u007f".
bool has_pattern_literal_unicode_form(std::uint32_t c, JsonStringCompatMode mode) {
  return (mode == JsonStringCompatMode::Standard && c <= 0xFFFF) || c == 0x7F;
}

std::string byte_regex(std::uint8_t b) { return fmt::format("\\x{:02x}", b); }

}  // namespace

const std::string& kJsonStringCharRegexOrdinary = kJsonStringCharRegex;
const std::string& kJsonStringCharRegexCompat = kJsonCompatStringCharRegex;
const std::string& kJsonStringCharRegexPartial = kJsonAdditionalKeyCharRegex;
const std::string kJsonDotRegexOrdinary =
    json_string_char_regex_with_escapes(R"RX(/\\bfrt]|\\u(?:[1-9A-Fa-f][0-9A-Fa-f]{3}|0[1-9A-Fa-f][0-9A-Fa-f]{2}|00[1-9A-Fa-f][0-9A-Fa-f]|000[0-9B-Fb-f])))RX");
const std::string kJsonDotRegexCompat = json_string_char_regex_with_escapes(R"RX(\\bfrt]|\\u00(?:0[0-9B-Fb-f]|1[0-9A-Fa-f]|7[Ff])))RX");
const std::string kJsonDotRegexRole2 = json_string_char_regex_with_escapes(R"RX(/\\bft]|\\u(?:[0-9A-Fa-f]{0,3})?$))RX");
const std::string kJsonNonAsciiNonWhitespaceRegex =
    R"RX((?:\xC2[\x80-\x84\x86-\x9F\xA1-\xBF]|[\xC3-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|\xE1[\x80-\x99\x9B-\xBF][\x80-\xBF]|\xE1\x9A[\x81-\xBF]|\xE2\x80[\x8B-\xA7\xAA-\xAE\xB0-\xBF]|\xE2\x81[\x80-\x9E\xA0-\xBF]|\xE2[\x82-\xBF][\x80-\xBF]|\xE3\x80[\x81-\xBF]|\xE3[\x81-\xBF][\x80-\xBF]|[\xE4-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}))RX";

std::string canonical_json_escape(std::uint32_t c) {
  switch (c) {
    case 0x22: return "\\\"";
    case 0x5C: return "\\\\";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    default: break;
  }
  if (c < 0x20) return fmt::format("\\u{:04x}", c);
  return utf8(c);
}

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view kMeta = "#$&()*+-.?[\\]^{|}~";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string json_body_char_regex_for_decoded_char_in_mode(std::uint32_t c, JsonStringCompatMode mode) {
  std::string s = regex_escape(canonical_json_escape(c));
  if (c == '/' && mode == JsonStringCompatMode::Standard) return "(?:" + s + "|\\\\/)";
  return s;
}

GrammarExpr json_body_char_expr_for_decoded_char(std::uint32_t c) {
  return GrammarExpr::pattern(json_body_char_regex_for_decoded_char_in_mode(c, json_string_compat_mode()));
}

std::string json_body_char_regex_for_pattern_literal_in_mode(std::uint32_t c, JsonStringCompatMode mode) {
  std::string base = json_body_char_regex_for_decoded_char_in_mode(c, mode);
  if (!has_pattern_literal_unicode_form(c, mode)) return base;
  std::string out = "(?:" + base + "|\\\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex_digit_exact_regex(static_cast<std::uint8_t>((c >> shift) & 0xF));
  return out + ")";
}

GrammarExpr json_body_char_expr_for_pattern_literal_in_mode(std::uint32_t c, JsonStringCompatMode mode) {
  GrammarExpr base = GrammarExpr::pattern(json_body_char_regex_for_decoded_char_in_mode(c, mode));
  if (!has_pattern_literal_unicode_form(c, mode)) return base;
  std::vector<GrammarExpr> escape;
  escape.push_back(GrammarExpr::literal("\\u"));
  for (int shift = 12; shift >= 0; shift -= 4)
    escape.push_back(GrammarExpr::pattern(hex_digit_exact_regex(static_cast<std::uint8_t>((c >> shift) & 0xF))));
  return choice({std::move(base), GrammarExpr::sequence(std::move(escape))});
}

std::string hex_digit_exact_regex(std::uint8_t d) {
  if (d < 10) return std::string(1, static_cast<char>('0' + d));
  const char upper = static_cast<char>('A' + (d - 10));
  const char lower = static_cast<char>('a' + (d - 10));
  return std::string{'[', upper, lower, ']'};
}

std::string ascii_hex_digit_regex_fragment(std::uint8_t d) { return hex_digit_exact_regex(d); }

void push_hex_range_patterns(std::uint16_t lo, std::uint16_t hi, unsigned depth, std::vector<std::string>& out) {
  if (hi < lo) return;
  if (depth >= 4) {
    out.emplace_back();
    return;
  }
  const unsigned shift = 4 * (3 - depth);
  const auto a = static_cast<std::uint8_t>((lo >> shift) & 0xF);
  const auto b = static_cast<std::uint8_t>((hi >> shift) & 0xF);
  const std::string ha = hex_digit_exact_regex(a);
  if (a == b) {
    std::vector<std::string> tail;
    push_hex_range_patterns(lo, hi, depth + 1, tail);
    for (const auto& p : tail) out.push_back(ha + p);
    return;
  }
  const auto mask = static_cast<std::uint16_t>((1u << shift) - 1);
  {
    std::vector<std::string> tail;
    push_hex_range_patterns(lo, static_cast<std::uint16_t>(lo | mask), depth + 1, tail);
    for (const auto& p : tail) out.push_back(ha + p);
  }
  if (a + 1 < b) {
    std::string middle;
    if (a + 2 == b) {
      middle = hex_digit_exact_regex(static_cast<std::uint8_t>(a + 1));
    } else {
      middle = "(?:";
      for (unsigned d = a + 1u; d < b; ++d) {
        if (d != a + 1u) middle += '|';
        middle += hex_digit_exact_regex(static_cast<std::uint8_t>(d));
      }
      middle += ')';
    }
    const unsigned rest = 3 - depth;
    if (rest >= 2) middle += fmt::format("[0-9A-Fa-f]{{{}}}", rest);
    else if (rest == 1) middle += "[0-9A-Fa-f]";
    out.push_back(std::move(middle));
  }
  {
    std::vector<std::string> tail;
    push_hex_range_patterns(static_cast<std::uint16_t>(hi & ~mask), hi, depth + 1, tail);
    const std::string hb = hex_digit_exact_regex(b);
    for (const auto& p : tail) out.push_back(hb + p);
  }
}

std::string json_unicode_escape_range_regex_string(std::uint32_t lo, std::uint32_t hi) {
  std::vector<std::string> patterns;
  if (lo <= hi && hi <= 0xFFFF)
    push_hex_range_patterns(static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi), 0, patterns);
  if (patterns.empty()) return std::string(kNeverMatchingRegex);
  if (patterns.size() == 1) return "\\\\u" + patterns.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += '|';
    out += "\\\\u" + patterns[i];
  }
  return out + ")";
}

void push_hex_nibble_class_range(std::uint8_t a, std::uint8_t b, std::vector<std::string>& out) {
  if (a <= 9 && b >= 10) {
    push_hex_nibble_class_range(a, 9, out);
    push_hex_nibble_class_range(10, b, out);
    return;
  }
  if (b <= 9) {
    if (a == b) out.emplace_back(1, static_cast<char>('0' + a));
    else out.push_back(std::string{static_cast<char>('0' + a), '-', static_cast<char>('0' + b)});
    return;
  }
  const char ua = static_cast<char>('A' + (a - 10)), ub = static_cast<char>('A' + (b - 10));
  const char la = static_cast<char>('a' + (a - 10)), lb = static_cast<char>('a' + (b - 10));
  if (a == b) out.push_back(std::string{ua, la});
  else out.push_back(std::string{ua, '-', ub, la, '-', lb});
}

std::string hex_low_nibble_set_regex_fragment(const std::set<std::uint8_t>& nibbles) {
  if (nibbles.size() == 1) return hex_digit_exact_regex(*nibbles.begin());
  std::vector<std::string> items;
  auto it = nibbles.begin();
  while (it != nibbles.end()) {
    const std::uint8_t start = *it;
    std::uint8_t end = start;
    ++it;
    while (it != nibbles.end() && *it == end + 1) {
      end = *it;
      ++it;
    }
    push_hex_nibble_class_range(start, end, items);
  }
  std::string out = "[";
  for (const auto& s : items) out += s;
  return out + "]";
}

std::optional<std::string> json_unicode_escape_regex_for_ascii_codes(const std::set<std::uint8_t>& codes) {
  if (codes.empty()) return std::nullopt;
  std::vector<std::string> groups;
  auto it = codes.begin();
  while (it != codes.end()) {
    const std::uint8_t high = static_cast<std::uint8_t>(*it >> 4);
    std::set<std::uint8_t> lows;
    while (it != codes.end() && (*it >> 4) == high) {
      lows.insert(static_cast<std::uint8_t>(*it & 0xF));
      ++it;
    }
    groups.push_back(hex_digit_exact_regex(high) + hex_low_nibble_set_regex_fragment(lows));
  }
  std::string body;
  if (groups.size() == 1) {
    body = groups.front();
  } else {
    body = "(?:";
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (i) body += '|';
      body += groups[i];
    }
    body += ')';
  }
  return "\\\\u00" + body;
}

void push_safe_raw_char_ranges(std::uint32_t lo, std::uint32_t hi, std::vector<std::string>& out) {
  auto writable = [](std::uint32_t c) { return c >= 0x20 && c != 0x22 && c != 0x5C && c != 0x7F; };
  std::uint32_t c = lo;
  while (c <= hi) {
    if (!writable(c)) {
      ++c;
      continue;
    }
    const std::uint32_t start = c;
    while (c + 1 <= hi && writable(c + 1)) ++c;
    out.push_back(regex_char_class_range(start, c));
    ++c;
  }
}

std::string regex_char_class_range(std::uint32_t a, std::uint32_t b) {
  std::string ea = escape_regex_class_char(a);
  std::string eb = escape_regex_class_char(b);
  if (ea == eb) return ea;
  return ea + "-" + eb;
}

std::string escape_regex_class_char(std::uint32_t c) {
  switch (c) {
    case '-': return "\\-";
    case '\\': return "\\\\";
    case ']': return "\\]";
    case '^': return "\\^";
    default: return regex_escape(utf8(c));
  }
}

namespace {

void split_utf8(std::uint32_t lo, std::uint32_t hi, std::vector<Utf8ByteRanges>& out) {
  if (lo > hi) return;
  if (lo <= 0xDFFF && hi >= 0xD800) {
    if (lo < 0xD800) split_utf8(lo, 0xD7FF, out);
    if (hi > 0xDFFF) split_utf8(0xE000, hi, out);
    return;
  }
  for (const std::uint32_t max : {0x7Fu, 0x7FFu, 0xFFFFu}) {
    if (lo <= max && hi > max) {
      split_utf8(lo, max, out);
      split_utf8(max + 1, hi, out);
      return;
    }
  }
  const std::string a = utf8(lo);
  const std::string b = utf8(hi);
  for (std::size_t i = 1; i < a.size(); ++i) {
    const std::uint32_t m = (1u << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        split_utf8(lo, lo | m, out);
        split_utf8((lo | m) + 1, hi, out);
        return;
      }
      if ((hi & m) != m) {
        split_utf8(lo, (hi & ~m) - 1, out);
        split_utf8(hi & ~m, hi, out);
        return;
      }
    }
  }
  Utf8ByteRanges seq;
  for (std::size_t i = 0; i < a.size(); ++i)
    seq.emplace_back(static_cast<std::uint8_t>(a[i]), static_cast<std::uint8_t>(b[i]));
  out.push_back(std::move(seq));
}

}  // namespace

std::vector<Utf8ByteRanges> utf8_sequences(std::uint32_t lo, std::uint32_t hi) {
  std::vector<Utf8ByteRanges> out;
  split_utf8(lo, std::min<std::uint32_t>(hi, 0x10FFFF), out);
  return out;
}

std::string utf8_sequence_to_regex_string(const Utf8ByteRanges& seq) {
  std::string out;
  for (const auto& [s, e] : seq) {
    if (s == e) out += byte_regex(s);
    else out += "[" + byte_regex(s) + "-" + byte_regex(e) + "]";
  }
  return out;
}

std::string unicode_range_to_utf8_regex_string(std::uint32_t lo, std::uint32_t hi) {
  const auto seqs = utf8_sequences(lo, hi);
  if (seqs.empty()) return std::string(kNeverMatchingRegex);
  if (seqs.size() == 1) return utf8_sequence_to_regex_string(seqs.front());
  std::string out = "(?:";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (i) out += '|';
    out += utf8_sequence_to_regex_string(seqs[i]);
  }
  return out + ")";
}

}  // namespace kestrix::json_schema
