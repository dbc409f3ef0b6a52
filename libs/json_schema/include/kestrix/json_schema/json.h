// The JSON value the schema importer reads. Objects keep their member order
// (the lowered grammars emit members in document order), and numbers keep the
// form they were read in: non-negative integer, negative integer or 64-bit
// float, so that `2` and `2.0` stay distinguishable where it matters.
//
// Around the value type this header holds what the importer needs beyond
// parsing: the equality the schema tree uses (stricter than the value type's
// own operator==, which calls 1 and 1.0 equal), the one writer whose text the
// lowered grammars must match byte for byte, and JSON pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::json_schema {

using Json = nlohmann::ordered_json;

// Nesting deeper than this many arrays and objects is refused by every reader
// of schema documents: the loader, the writer and the equality all recurse,
// and a document is untrusted input. Real schemas stay far below it (a few
// dozen levels). The loader recurses once per level at worst ({"not": ...}
// chains) and may do so on pool threads, whose stacks are a few MiB; 256
// levels leave a wide margin there even in sanitizer builds.
inline constexpr std::size_t kMaxJsonNestingDepth = 256;

// Json::parse of `text` (the same values, the same exceptions and messages; a
// repeated key keeps its first position and takes its last value) in time
// linear in the text. The value type's own parser finds each key of an object
// by a linear search of the members read so far, so an object of n members
// costs n^2 / 2 key comparisons: seconds for the 10^5 definitions of a
// generated document, before any size check could refuse it.
Json parse_json_keeping_order(std::string_view text);

// The three number forms plus the other kinds, in the order the schema
// tree's binary record numbers them. A non-negative integer stored in the
// value type's signed slot (a value built in code rather than parsed) counts
// as the non-negative form: the form follows the value, not the slot.
enum class JsonKind : std::uint32_t {
  Null = 0,
  Boolean = 1,
  Unsigned = 2,
  Negative = 3,
  Float = 4,
  String = 5,
  Array = 6,
  Object = 7,
};
JsonKind json_kind(const Json& value);

// JSON value equality as the schema tree defines it: same kind; numbers equal
// only in the same form with equal values (1 and 1.0 differ); strings
// bytewise; arrays elementwise in order; objects with the same member count
// where every key maps to an equal value, whatever the member order.
// Values nested deeper than kMaxJsonNestingDepth compare unequal.
bool json_equal(const Json& a, const Json& b);
// json_equal lifted to absent values (two absent values are equal) and to
// optional lists (equal lengths, elementwise json_equal).
bool optional_json_equal(const std::optional<Json>& a, const std::optional<Json>& b);
bool json_lists_equal(const std::optional<std::vector<Json>>& a, const std::optional<std::vector<Json>>& b);

// The number of nested arrays and objects around the deepest value (a scalar
// is 0, [] is 1, [[1]] is 2), counted without recursion and capped: the walk
// stops once the depth passes `cap`, returning cap + 1.
std::size_t json_nesting_depth(const Json& value, std::size_t cap = kMaxJsonNestingDepth);

// --- The writer -----------------------------------------------------------
//
// Compact text with no white space at all. Strings escape exactly the double
// quote, the backslash and the characters below U+0020 (as \b \f \n \r \t or
// \u00 with two lower-case hex digits); everything else, "/" and non-ASCII
// included, is written as it is. Numbers: an unsigned integer in decimal, a
// negative integer with its minus sign, a float as the shortest text that
// reads back to the same 64-bit value, positional when 1e-4 <= |v| < 1e15 and
// otherwise with a signed exponent of at least two digits (1e+15, 1e-05); an
// integral float keeps ".0" (1.0, -0.0, 100000000000000.0). The grammars lowered from
// "const" and "enum" accept exactly these bytes.
//
// Writing fails (nullopt) on a string that is not valid UTF-8, a float that
// is not finite, or nesting deeper than kMaxJsonNestingDepth; callers have a
// fixed stand-in for each case.
std::optional<std::string> write_json(const Json& value);
std::optional<std::string> write_json_string(std::string_view text);
std::optional<std::string> write_json_float(double value);
// The number's text in its stored form; nullopt for a non-number.
std::optional<std::string> write_json_number(const Json& value);

// The shortest decimal text that reads back as the same double, always in
// positional notation: "1" for 1.0, "0.5", "1000000000000000000000" for 1e21,
// "0.0000001" for 1e-7, "-0" for negative zero. Used where a number becomes
// part of a message or a numeric pattern. nullopt when not finite.
std::optional<std::string> shortest_positional_decimal(double value);

// --- JSON pointers (RFC 6901) -------------------------------------------

// One reference token escaped: "~" becomes "~0" first, then "/" becomes
// "~1"; nothing else changes and nothing is percent-encoded.
std::string escape_pointer_segment(std::string_view segment);

// The value a pointer selects, or nullptr when it selects nothing. `pointer`
// is the part after "#": empty for the whole document, else "/"-separated
// tokens in which "~1" is "/" and "~0" is "~" (any other "~" makes the
// pointer invalid). An object token names a member; an array token must be a
// decimal index without sign or leading zeros that is in range.
const Json* resolve_json_pointer(const Json& root, std::string_view pointer);

}  // namespace kestrix::json_schema
