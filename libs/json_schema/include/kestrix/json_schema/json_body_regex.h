// Building blocks that describe decoded characters by their written forms
// inside a JSON string body (raw, short escape, "\u" escape), as regex text
// in the lexer's byte dialect ("\xHH" is one byte) or as grammar
// expressions, and the stored one-character regexes of a JSON string body.
//
// A pattern speaks about decoded characters; the grammar matches the bytes
// between the quotes. Everything here is pure apart from reading the calling
// thread's compatibility mode, and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/compat_mode.h"

namespace kestrix::json_schema {

// ---- stored constants (src/json_body_regex.cpp) ---------------------------
// One written character of a JSON string body. Each begins with the same raw
// alternatives (printable ASCII but the quote and backslash, well-formed
// UTF-8 from U+0080, surrogates excluded) and differs in its escapes.
// The three string-character forms are the builtin terminals' regexes.
extern const std::string& kJsonStringCharRegexOrdinary;  // every JSON form (263 bytes)
extern const std::string& kJsonStringCharRegexCompat;    // no "\/", "\u" only for controls and DEL (275)
extern const std::string& kJsonStringCharRegexPartial;   // a "\u" cut short at the end (271)
// Any character but U+000A.
extern const std::string kJsonDotRegexOrdinary;  // 344 bytes
extern const std::string kJsonDotRegexCompat;    // 284
extern const std::string kJsonDotRegexRole2;     // 269: the partial form without "\n" and "\r"
// Raw UTF-8 of every character from U+0080 that is not Unicode white space.
extern const std::string kJsonNonAsciiNonWhitespaceRegex;  // 432 bytes
// Matches nothing. Written as a negated class of every byte: the terminal
// dialect reads "\S" inside brackets as the letter S, so the usual
// "[^\s\S]" would match almost anything there.
inline constexpr std::string_view kNeverMatchingRegex = "[^\\x00-\\xff]";

// ---- single characters -----------------------------------------------------
// The canonical written form of `c` (what a compact JSON writer emits), as
// bytes: "\"" -> backslash quote, control characters as short or "\u00xx"
// escapes, everything else raw UTF-8.
std::string canonical_json_escape(std::uint32_t c);
// Backslash before each of # $ & ( ) * + - . ? [ \ ] ^ { | } ~.
std::string regex_escape(std::string_view text);

std::string json_body_char_regex_for_decoded_char_in_mode(std::uint32_t c, JsonStringCompatMode mode);
grammar::GrammarExpr json_body_char_expr_for_decoded_char(std::uint32_t c);
std::string json_body_char_regex_for_pattern_literal_in_mode(std::uint32_t c, JsonStringCompatMode mode);
grammar::GrammarExpr json_body_char_expr_for_pattern_literal_in_mode(std::uint32_t c, JsonStringCompatMode mode);

// ---- "\u" escapes ----------------------------------------------------------
// "0".."9", "[Aa]".."[Ff]".
std::string hex_digit_exact_regex(std::uint8_t d);
std::string ascii_hex_digit_regex_fragment(std::uint8_t d);
// Hex-digit patterns covering lo..hi (16-bit), `depth` digits already fixed.
void push_hex_range_patterns(std::uint16_t lo, std::uint16_t hi, unsigned depth, std::vector<std::string>& out);
// The "\u" escapes of lo..hi (both at most U+FFFF); "[^\s\S]" when hi < lo.
std::string json_unicode_escape_range_regex_string(std::uint32_t lo, std::uint32_t hi);
void push_hex_nibble_class_range(std::uint8_t a, std::uint8_t b, std::vector<std::string>& out);
std::string hex_low_nibble_set_regex_fragment(const std::set<std::uint8_t>& nibbles);
// "\u00" escapes of a set of ASCII codes; nothing for the empty set.
std::optional<std::string> json_unicode_escape_regex_for_ascii_codes(const std::set<std::uint8_t>& codes);

// ---- raw characters --------------------------------------------------------
// Bracket-class items for the raw-writable code points of lo..hi (hi at most
// U+007F): all but the controls, the quote, the backslash and DEL.
void push_safe_raw_char_ranges(std::uint32_t lo, std::uint32_t hi, std::vector<std::string>& out);
std::string regex_char_class_range(std::uint32_t a, std::uint32_t b);
std::string escape_regex_class_char(std::uint32_t c);

// One UTF-8 sequence of byte ranges ([s, e] per byte position).
using Utf8ByteRanges = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
// lo..hi cut into UTF-8 byte-range sequences, surrogates left out, ascending.
std::vector<Utf8ByteRanges> utf8_sequences(std::uint32_t lo, std::uint32_t hi);
std::string utf8_sequence_to_regex_string(const Utf8ByteRanges& seq);
std::string unicode_range_to_utf8_regex_string(std::uint32_t lo, std::uint32_t hi);

}  // namespace kestrix::json_schema
