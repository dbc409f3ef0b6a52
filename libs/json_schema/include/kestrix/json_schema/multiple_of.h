// Expressions for "multipleOf": patterns for the multiples of a power of ten
// and of a decimal fraction 1/k, literal choices for the multiples inside a
// bounded integer interval, and an exact remainder automaton for integer
// divisors up to kRemainderStateBudget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::json_schema {

// The remainder automaton has divisor + 3 states and 10 * divisor + 21
// edges; beyond this many remainders an unbounded "multipleOf" is refused
// rather than compiled. Fixed, not a setting: grammars must not depend on it.
inline constexpr std::uint64_t kRemainderStateBudget = 4096;
// More multiples than this inside a bounded interval use a pattern or the
// remainder automaton instead of a literal choice.
inline constexpr std::uint64_t kMaxMultipleLiterals = 2048;

// The multiples of 10^k (k >= 0) with an optional "-?" when `is_signed`;
// nullopt when `multiple` is not a power of ten of at least 1.
std::optional<std::string> power_of_ten_multiple_regex(bool is_signed, double multiple);
// The non-negative multiples of 1/k for a divisor k of a power of ten (0.5,
// 0.25, 0.1, 0.001, ...); nullopt for anything else (0.3, 2.5, 0.0625).
std::optional<std::string> decimal_multiple_regex(double multiple);
// The fraction texts that begin with `prefix` and may be padded with zeros
// up to `width` digits.
std::string decimal_fraction_prefix_regex(std::string_view prefix, std::size_t width);
// The choice of the decimal literals of the multiples of an integral
// `multiple` in [lower, upper]; nullopt when not integer, the multiple is not
// a usable integer, or there are more than kMaxMultipleLiterals of them.
std::optional<grammar::GrammarExpr> bounded_integer_multiple_choice(std::int64_t lower, std::int64_t upper,
                                                                   bool integer, double multiple);
// Whether x is a multiple of m (m > 0). Integral x and m are tested
// exactly; otherwise the quotient must lie within 1e-9 of a non-zero integer
// (0 is a multiple of everything, and a quotient that merely rounds to 0 is
// no multiple: 9 is not a multiple of 1e18).
bool double_is_multiple_of(double x, double m);
// The same for an exact integer v: exact remainders for integral m (below
// 2^64; beyond it only 0 passes), the quotient test otherwise.
bool integer_is_multiple_of(__int128 v, double m);

// An optional "-", then "0" or a decimal integer without leading zero that
// the divisor divides ("-0" included), as a compiled lexer automaton.
base::Result<grammar::GrammarExpr> integer_modulo_expr(std::uint64_t divisor);

}  // namespace kestrix::json_schema
