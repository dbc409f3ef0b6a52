// A parsed pattern re-emitted over the written JSON string body: the free
// translations to regex text (whole trees and single classes) and the class
// recognisers. The translations that may register shared character
// terminals are methods of the lowerer (lowerer.h, "pattern re-emission").
//
// The string role says for whom the body is written: 0 for a string value,
// 1 for property names of a non-empty pattern, 2 for property names of the
// empty pattern. It only changes how classes are written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {

using StringRole = std::uint8_t;
inline constexpr StringRole kStringRoleValue = 0;
inline constexpr StringRole kStringRolePatternName = 1;
inline constexpr StringRole kStringRoleEmptyPatternName = 2;

// Names of the shared character terminals of the expression form.
inline constexpr std::string_view kStringPatternDotChar = "JSON_STRING_PATTERN_DOT_CHAR";
inline constexpr std::string_view kStringPatternDigitChar = "JSON_STRING_PATTERN_DIGIT_CHAR";
inline constexpr std::string_view kStringPatternWhitespaceChar = "JSON_STRING_PATTERN_WHITESPACE_CHAR";
inline constexpr std::string_view kStringPatternNonWhitespaceChar = "JSON_STRING_PATTERN_NON_WHITESPACE_CHAR";

// ---- classes (src/class_reemit.cpp) -----------------------------------------
// Every written form of every member of `cls`, with the calling thread's
// mode. `with_unicode_escapes` adds "\u" escapes for members up to U+FFFF.
// An empty class gives "[^\s\S]".
std::string lower_decoded_class_to_json_body_regex_with_unicode_escapes(const PatternClass& cls, StringRole role,
                                                                        bool with_unicode_escapes);
bool is_unicode_digit_class(const PatternClass& cls);
bool is_unicode_dot_class(const PatternClass& cls);
bool is_unicode_non_decimal_digit_class(const PatternClass& cls);
bool is_unicode_pattern_whitespace_class(const PatternClass& cls);
bool is_unicode_pattern_non_whitespace_class(const PatternClass& cls);

// ---- trees (src/pattern_reemit.cpp) --------------------------------------------
// Anchor-free translation of a tree whose outer anchors the caller has
// stripped (strip_outer_anchors). A start or end assertion left inside is
// refused, never dropped: dropping it would widen the language. Errors:
// "string pattern literal is not valid UTF-8 after parsing: {}",
// "unsupported anchor inside string pattern: {assertion name}" and
// "unsupported zero-width assertion in string pattern: {assertion name}".
SchemaResult<std::string> lower_decoded_regex_hir_to_json_body_regex_at_start(const PatternNode& tree,
                                                                              StringRole role, bool at_start);

// The anchor check of the translations on its own, for callers that decide
// a road before translating: fails with "unsupported anchor inside string
// pattern: {name of the first anchor}".
SchemaResult<void> check_no_inner_anchors(const PatternNode& stripped_tree);

}  // namespace kestrix::json_schema
