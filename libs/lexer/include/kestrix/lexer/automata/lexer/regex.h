// The regular-expression dialect of terminals: regular languages of byte
// strings only, no anchors, look-around, back-references or inline flags, and
// always full-match.
//
// parse_regex turns a pattern into an Expr and never fails: text that does
// not parse as a whole is taken as a literal (escapes removed). The grammar
// readers run validate_regular_regex first, so text they accept never
// reaches that fallback. Patterns are addressed by byte position.
//
// Two modes: byte mode ("." and negated classes are sets of single bytes)
// and UTF-8 mode (they stand for encodings of Unicode scalar values, and
// non-ASCII characters in classes stand for their encodings).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/limits.h"

namespace kestrix::lexer {

Expr parse_regex(std::string_view pattern, bool utf8);

// Success, or the message of the first construct outside the dialect in scan
// order (bare text; callers add their own context).
base::Result<void> validate_regular_regex(std::string_view pattern);

// The "\u" (four hex digits, surrogate pairs joined) or "\U" (eight) escape
// whose backslash is at `pos`: the scalar value and the position after it.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_unicode_escape(std::string_view text, std::size_t pos);

// ----- parts of the parse pass -----
struct ParsedRegex {
  Expr expr;
  // Where parsing stopped; one past the end signals the literal fallback.
  std::size_t end;
};
ParsedRegex parse_alternation(std::string_view p, std::size_t pos, bool utf8, std::size_t depth = 0);
ParsedRegex parse_sequence(std::string_view p, std::size_t pos, bool utf8, std::size_t depth = 0);
// The byte of the escape whose backslash is at `pos`, and the position after it.
std::pair<std::uint8_t, std::size_t> parse_escape_byte(std::string_view p, std::size_t pos);
// Exactly four hex digits at `pos`.
std::optional<std::pair<std::uint32_t, std::size_t>> parse_unicode_hex(std::string_view p, std::size_t pos);

struct ClassByte {
  std::uint8_t byte;
};
struct ClassChar {
  std::uint32_t scalar;
};
struct ClassEnd {};
using ClassAtom = std::variant<ClassByte, ClassChar, ClassEnd>;
std::pair<ClassAtom, std::size_t> parse_utf8_class_atom(std::string_view p, std::size_t pos);

// The character starting at `pos` and the position after it. Stops with
// "position must contain a UTF-8 character" when `pos` is not the start of a
// character inside the text.
std::pair<std::uint32_t, std::size_t> utf8_char_at(std::string_view p, std::size_t pos);
std::size_t utf8_char_end(std::string_view p, std::size_t pos);

// ----- UTF-8 class builders -----
using ByteRange = std::pair<std::uint8_t, std::uint8_t>;
// The standard split of a scalar range into sequences of byte ranges, in the
// order the splitting stack produces them.
std::vector<std::vector<ByteRange>> utf8_sequences(std::uint32_t first, std::uint32_t last);
// Every scalar's encoding except the excluded ASCII bytes.
Expr utf8_aware_negated_ascii_class(const U8Set& excluded);
Expr positive_utf8_class_expr(const U8Set& bytes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);
Expr utf8_range_expr(std::uint32_t first, std::uint32_t last);
Expr utf8_sequence_expr(const std::vector<ByteRange>& ranges);

// The position after `count` hex digits at `pos`, or "incomplete {} escape" /
// "invalid {} escape" naming the two-character escape.
base::Result<std::size_t> require_hex(std::string_view p, std::size_t pos, std::size_t count, std::string_view name);

}  // namespace kestrix::lexer
