// The free functions of the string lowering that need no pattern tree: the
// recognised "format" table, the plain anchored literal of a pattern, the
// written forms of one literal character, the regex of a run of JSON string
// characters and the process-wide settings of the unanchored pattern split.
// The Lowerer methods of the string road are declared in lowerer.h; the
// analyses over parsed patterns in pattern_length.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/compat_mode.h"

namespace kestrix::json_schema {

// ---- formats (src/string_formats.cpp) -------------------------------------

// The body regex (no quotes, no anchors) that validates a recognised format,
// compared byte for byte ("Date" is not "date"); nullopt for an absent or
// unknown name. "date" and "date-time" check the day count of every month.
std::optional<std::string_view> recognized_string_format_body_regex(const std::optional<std::string>& format);
// The same table for the grammar: "date" and "date-time" only check that the
// month is 01..12 and the day 01..31, which keeps their terminals small.
std::optional<std::string_view> recognized_string_format_body_regex_for_lowering(
    const std::optional<std::string>& format);

// ---- literal patterns (src/string_formats.cpp) ----------------------------

// The bytes between "^" and "$" when every one of them is printable ASCII
// other than a regex metacharacter or the double quote; nullopt otherwise
// (a space, an escape or any byte above 0x7E disqualifies the pattern).
std::optional<std::string> plain_fully_anchored_ascii_literal(std::string_view pattern);
// The written forms of one literal ASCII character inside a JSON string: raw
// (also "\/" for the slash in the standard mode) or a "\u00XX" escape with
// hex digits of either case. In the compatibility mode only the first
// character of a literal keeps the escape.
grammar::GrammarExpr plain_ascii_pattern_char_expr(std::uint8_t ch, JsonStringCompatMode compat, bool first);
// One hex digit 0..15 of a "\u" escape; letters in either case.
grammar::GrammarExpr exact_hex_digit_expr(std::uint8_t d);

// ---- character runs (src/string_formats.cpp) ------------------------------

// The JSON string character regex of the mode (the builtin's body).
const std::string& json_string_char_regex(JsonStringCompatMode mode);
// "(?:char_regex)" with the quantifier of [min, max]: "*", "+", "{min,}",
// "{n}" or "{min,max}".
std::string bounded_json_string_body_regex(std::string_view char_regex, std::uint64_t min,
                                           std::optional<std::uint64_t> max);
// A double quote, "(?:", the body, ")", a double quote.
std::string quoted_body_regex(std::string_view body);

// ---- unanchored split settings (src/pattern_length.cpp) -------------------

enum class UnanchoredPatternSplitMode : std::uint8_t { OpenMiddle = 0, ChunkedPrefixMiddle = 1 };

// Trimmed, ASCII-folded: "legacy", "openmiddle", "open_middle",
// "open-middle" / "chunk", "chunked", "chunked_prefix_middle",
// "chunked-prefix-middle"; anything else nullopt.
std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(std::string_view text);
// Read once per process: KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE,
// else the boolean KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE,
// else open-middle.
UnanchoredPatternSplitMode unanchored_pattern_split_mode();
UnanchoredPatternSplitMode unanchored_pattern_split_mode_from_env();
// Read once per process: KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE,
// 8 when unset, unparsable or 0.
std::uint64_t unanchored_pattern_prefix_chunk_size();
std::uint64_t unanchored_pattern_prefix_chunk_size_from_env();

// The prefix bytes followed by what `expr` matches, merged into a leading
// literal or a regex where possible (src/key_colon_literal.cpp).
grammar::GrammarExpr prepend_literal_prefix_to_expr(std::string prefix, grammar::GrammarExpr expr);

// The key-colon with split literal terminals: the item separator for ", "
// (any other prefix as a literal), the key text and the key separator, with
// the quotes outside the literal where merging is off.
grammar::GrammarExpr split_literal_key_colon_expr(const std::string& prefix, const std::string& key, bool merge_open,
                                                  bool merge_close);

}  // namespace kestrix::json_schema
