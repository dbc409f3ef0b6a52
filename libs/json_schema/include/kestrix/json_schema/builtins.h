// The builtin JSON grammar every lowered schema starts from, and the
// expression constructors all lowerings build with.
//
// The builtins accept one layout of JSON text: compact, except for exactly
// one space after each item separator ", " and each key separator ": ". An
// unconstrained value of a type is a reference to one of these names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrix/grammar/ast.h"

namespace kestrix::json_schema {

inline constexpr std::string_view kJsonStringChar = "JSON_STRING_CHAR";
inline constexpr std::string_view kJsonQuote = "JSON_QUOTE";
inline constexpr std::string_view kJsonString = "JSON_STRING";
inline constexpr std::string_view kJsonKeyStringChar = "JSON_KEY_STRING_CHAR";
inline constexpr std::string_view kJsonKeyString = "JSON_KEY_STRING";
inline constexpr std::string_view kJsonAdditionalKeyStringChar = "JSON_ADDITIONAL_KEY_STRING_CHAR";
inline constexpr std::string_view kJsonAdditionalKeyString = "JSON_ADDITIONAL_KEY_STRING";
inline constexpr std::string_view kJsonItemSeparator = "JSON_ITEM_SEPARATOR";
inline constexpr std::string_view kJsonKeySeparator = "JSON_KEY_SEPARATOR";
inline constexpr std::string_view kJsonKeySuffix = "JSON_KEY_SUFFIX";
inline constexpr std::string_view kJsonInteger = "JSON_INTEGER";
inline constexpr std::string_view kJsonNumber = "JSON_NUMBER";
inline constexpr std::string_view kJsonBool = "JSON_BOOL";
inline constexpr std::string_view kJsonNull = "JSON_NULL";
inline constexpr std::string_view kJsonArray = "json_array";
inline constexpr std::string_view kJsonObject = "json_object";
inline constexpr std::string_view kJsonValue = "json_value";
// Shared integer atom terminals carry this prefix and their index.
inline constexpr std::string_view kJsonIntegerAtomPrefix = "JSON_INTEGER_ATOM_";

// The regex texts of the builtin terminals, in the lexer's byte dialect.
// The raw alternatives every one-character regex of a string body begins
// with: printable ASCII but the quote and backslash, every well-formed UTF-8
// encoding from U+0080 (surrogates excluded), then the opening of the escape
// class, which each form completes with its own escapes.
inline constexpr std::string_view kJsonStringCharRawAlternatives =
    R"RX((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\[)RX";
// A one-character regex: the raw alternatives, the quote, then `escape_tail`
// (the rest of the escape class and the forms after it).
std::string json_string_char_regex_with_escapes(std::string_view escape_tail);
// One JSON string character: every form JSON allows.
extern const std::string kJsonStringCharRegex;
// One JSON string character in the compatibility mode: no "\/" and "\u"
// escapes only for the controls and DEL.
extern const std::string kJsonCompatStringCharRegex;
// A character of an additional key, where a "\u" escape may be cut short at
// the end of the text (a key being typed).
extern const std::string kJsonAdditionalKeyCharRegex;
inline constexpr std::string_view kJsonIntegerRegex = "-?(0|[1-9][0-9]*)";
inline constexpr std::string_view kJsonNumberRegex = "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?";

// A reference to the rule `name`.
grammar::GrammarExpr r(std::string name);
// Exactly the bytes of `text`.
grammar::GrammarExpr lit(std::string text);
// No items: the empty expression; one: that item; else the sequence.
grammar::GrammarExpr seq(std::vector<grammar::GrammarExpr> items);
// Beside a top-level reference to JSON_NUMBER, top-level references to
// JSON_INTEGER and to integer atoms are dropped (the number covers them).
// One alternative left: that alternative; none: the choice that matches
// nothing.
grammar::GrammarExpr choice(std::vector<grammar::GrammarExpr> alternatives);
// A double quote, any number of `char_rule`, a double quote.
grammar::GrammarExpr quoted_repeated_char_rule_expr(std::string char_rule);

}  // namespace kestrix::json_schema
