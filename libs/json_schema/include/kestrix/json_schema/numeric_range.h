// Intervals of numbers as regular-expression text over JSON number text.
//
// Number lowering places these texts in pattern expressions of the grammar:
// integer schemas get exact patterns (the decimal texts, without leading
// zeros, of exactly the integers of the interval, plus "-0" when the interval
// is unbounded or spans zero from both sides), number schemas get patterns
// that accept the shortest positional text of every value in the interval and
// no text of a value outside it. Exponent notation is never accepted.
//
// Everything here is string building; every operation returns the pattern or
// an error message that the lowering passes on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"

namespace kestrix::json_schema {

// Integer parts are carried in 128 bits: the 64-bit schema bounds, their
// negations (-2^63 included) and the break points one digit above them
// (10^19) all fit, and so do the integer parts of float bounds up to ~1.7e38.
using WideInt = __int128;

using RangePattern = base::Result<std::string>;

// One element unchanged; otherwise "(a|b|...)". Callers never pass an empty list.
std::string mk_or(std::vector<std::string> parts);

// Both bounds inclusive; an absent bound is unbounded.
RangePattern rx_int_range(std::optional<std::int64_t> lower, std::optional<std::int64_t> upper);
// The same over 128-bit bounds (the float ranges call it with integer parts).
RangePattern rx_int_range_wide(std::optional<WideInt> lower, std::optional<WideInt> upper);

RangePattern rx_float_range(std::optional<double> lower, std::optional<double> upper, bool lower_inclusive,
                            bool upper_inclusive);
// 0 <= left < right.
RangePattern nonneg_float_range(double left, double right, bool left_inclusive, bool right_inclusive);

// Fraction digit strings (the digits after the point, "" reading as 0).
RangePattern lexi_range(std::string_view ld, std::string_view rd, bool ld_inclusive, bool rd_inclusive);
RangePattern lexi_0_to_x(std::string_view x, bool inclusive);
RangePattern lexi_x_to_9(std::string_view x, bool inclusive);

// The part before the first "." as a signed decimal integer with optional
// sign; `side` ("left" or "right") names the bound in the message.
base::Result<WideInt> parse_decimal_integer(std::string_view text, std::string_view side);
// The characters after the first "." up to the next "." or the end.
std::string decimal_fraction(std::string_view text);

std::string wide_int_text(WideInt value);

}  // namespace kestrix::json_schema
