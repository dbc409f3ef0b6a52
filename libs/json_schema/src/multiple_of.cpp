// "multipleOf" as grammar expressions.
//
// Three shapes, cheapest first, chosen by number lowering: a pattern when the
// multiples have a digit-level description (10^k: trailing zeros; 1/k for k
// dividing a power of ten: a finite set of fraction tails), a literal choice
// when an interval holds few multiples, and otherwise an exact automaton over
// the decimal digits that tracks the remainder of the prefix read so far
// (r -> (10 r + digit) mod divisor). That automaton has one state per
// remainder, so divisors are capped at kRemainderStateBudget.
//
// Tricky: interval ends are 64-bit and multiples up to 2^64, so the first
// multiple and the count are computed in 128 bits; nothing here wraps.
#include "kestrix/json_schema/multiple_of.h"

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using Wide = __int128;

constexpr double kTwoTo64 = 18446744073709551616.0;

// The multiple as an exact unsigned 64-bit integer, when it is one (>= 1).
std::optional<std::uint64_t> exact_u64(double multiple) {
  if (!std::isfinite(multiple) || multiple < 1.0 || multiple >= kTwoTo64) return std::nullopt;
  if (multiple != std::trunc(multiple)) return std::nullopt;
  const auto m = static_cast<std::uint64_t>(multiple);
  if (static_cast<double>(m) != multiple) return std::nullopt;
  return m;
}

std::string wide_text(Wide v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                   : static_cast<unsigned __int128>(v);
  std::string out;
  while (mag != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  }
  return negative ? "-" + out : out;
}

// The quotient test for a multiple that is not an exact integer: decimal
// multiples such as 0.1 are not exact binary fractions, so 0.3 / 0.1 only
// comes near 3. The quotient must round to a non-zero integer: a tolerance
// on a quotient near 0 would admit every value much smaller than m.
bool quotient_near_integer(double x, double m) {
  if (x == 0.0) return true;
  const double q = x / m;
  const double r = std::trunc(q + std::copysign(0.49999999999999994, q));
  return r != 0.0 && std::fabs(q - r) <= 1e-9;
}

}  // namespace

bool double_is_multiple_of(double x, double m) {
  if (!std::isfinite(x) || !std::isfinite(m) || !(m > 0.0)) return false;
  // fmod is exact on doubles, so integral operands need no tolerance.
  if (x == std::trunc(x) && m == std::trunc(m)) return std::fmod(x, m) == 0.0;
  return quotient_near_integer(x, m);
}

bool integer_is_multiple_of(Wide v, double m) {
  if (!std::isfinite(m) || !(m > 0.0)) return false;
  if (m == std::trunc(m)) {
    if (m >= kTwoTo64) return v == 0;
    const auto divisor = static_cast<unsigned __int128>(static_cast<std::uint64_t>(m));
    const unsigned __int128 mag = v < 0 ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                        : static_cast<unsigned __int128>(v);
    return mag % divisor == 0;
  }
  return quotient_near_integer(static_cast<double>(v), m);
}

std::optional<std::string> power_of_ten_multiple_regex(bool is_signed, double multiple) {
  if (!std::isfinite(multiple) || multiple < 1.0 || multiple != std::trunc(multiple)) return std::nullopt;
  const std::uint64_t m = multiple >= kTwoTo64 ? UINT64_MAX : static_cast<std::uint64_t>(multiple);
  const char* sign = is_signed ? "-?" : "";
  if (m == 1) return fmt::format("{}(0|[1-9][0-9]*)", sign);
  std::uint64_t p = 1;
  std::size_t k = 0;
  while (p < m && p <= UINT64_MAX / 10) {
    p *= 10;
    ++k;
  }
  if (p != m) return std::nullopt;
  return fmt::format("{}(0|[1-9][0-9]*{})", sign, std::string(k, '0'));
}

std::string decimal_fraction_prefix_regex(std::string_view prefix, std::size_t width) {
  if (prefix.size() >= width) return std::string(prefix);
  if (prefix == "0") return fmt::format("0{{1,{}}}", width);
  return fmt::format("{}0{{0,{}}}", prefix, width - prefix.size());
}

std::optional<std::string> decimal_multiple_regex(double multiple) {
  if (!std::isfinite(multiple) || multiple <= 0.0 || multiple == std::trunc(multiple)) return std::nullopt;
  const auto text = shortest_positional_decimal(multiple);
  if (!text || text->find_first_of("eE") != std::string::npos) return std::nullopt;
  if (text->size() < 3 || (*text)[0] != '0' || (*text)[1] != '.') return std::nullopt;
  const std::string digits = text->substr(2);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::size_t d = digits.size();
  if (d > 19) return std::nullopt;  // 10^d must fit 64 bits
  std::uint64_t scale = 1;
  for (std::size_t i = 0; i < d; ++i) scale *= 10;
  std::uint64_t n = 0;
  for (const char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  if (n == 0 || n >= scale || scale % n != 0) return std::nullopt;

  std::string body;
  if (n == 1) {
    body = d == 1 ? "[0-9]" : fmt::format("[0-9]{{1,{}}}", d);
  } else {
    // Bounded by the three-digit cap: at most 1000 / n tails.
    if (d > 3) return std::nullopt;
    std::set<std::string> tails;
    for (std::uint64_t t = 0; t < scale; t += n) {
      std::string tail = fmt::format("{:0{}}", t, d);
      while (!tail.empty() && tail.back() == '0') tail.pop_back();
      tails.insert(tail.empty() ? "0" : tail);
    }
    bool first = true;
    for (const std::string& tail : tails) {
      if (!first) body += '|';
      first = false;
      body += decimal_fraction_prefix_regex(tail, d);
    }
  }
  return fmt::format("(?:0|[1-9][0-9]*)(?:\\.(?:{}))?", body);
}

std::optional<GrammarExpr> bounded_integer_multiple_choice(std::int64_t lower, std::int64_t upper, bool integer,
                                                           double multiple) {
  if (!integer) return std::nullopt;
  const auto m64 = exact_u64(multiple);
  if (!m64) return std::nullopt;
  const Wide m = static_cast<Wide>(*m64);
  const Wide lo = lower;
  Wide q = lo / m;
  if (lo % m != 0 && lo > 0) q += 1;  // ceiling; truncation already rounds negatives up
  const Wide first = q * m;
  if (static_cast<Wide>(upper) < first) return choice({});
  const Wide count = (static_cast<Wide>(upper) - first) / m + 1;
  if (count > static_cast<Wide>(kMaxMultipleLiterals)) return std::nullopt;
  std::vector<GrammarExpr> literals;
  literals.reserve(static_cast<std::size_t>(count));
  for (Wide i = 0; i < count; ++i) literals.push_back(GrammarExpr::literal(wide_text(first + i * m)));
  return choice(std::move(literals));
}

base::Result<GrammarExpr> integer_modulo_expr(std::uint64_t divisor) {
  if (divisor < 1 || divisor > kRemainderStateBudget) {
    return base::err(fmt::format(
        "integer multipleOf={} exceeds the exact remainder-state budget of {}; supply finite bounds or a supported "
        "compact divisor",
        divisor, kRemainderStateBudget));
  }
  grammar::ExprNfaBuilder builder;
  const std::uint32_t start = 0;
  const std::uint32_t minus = builder.add_state();
  const std::uint32_t zero = builder.add_state();
  const std::uint32_t r0 = builder.add_state();
  for (std::uint64_t r = 1; r < divisor; ++r) builder.add_state();
  std::int32_t digit[10];
  for (int k = 0; k < 10; ++k) digit[k] = builder.add_symbol(GrammarExpr::literal(std::string(1, static_cast<char>('0' + k))));
  const std::int32_t dash = builder.add_symbol(GrammarExpr::literal("-"));
  auto rem = [&](std::uint64_t r) { return r0 + static_cast<std::uint32_t>(r); };

  builder.add_labeled_transition(start, dash, minus);
  builder.add_labeled_transition(start, digit[0], zero);
  builder.add_labeled_transition(minus, digit[0], zero);
  for (std::uint64_t k = 1; k < 10; ++k) {
    builder.add_labeled_transition(start, digit[k], rem(k % divisor));
    builder.add_labeled_transition(minus, digit[k], rem(k % divisor));
  }
  for (std::uint64_t r = 0; r < divisor; ++r) {
    for (std::uint64_t k = 0; k < 10; ++k) builder.add_labeled_transition(rem(r), digit[k], rem((10 * r + k) % divisor));
  }
  builder.nfa.states[zero].is_accepting = true;
  builder.nfa.states[r0].is_accepting = true;

  auto [nfa, symbols] = std::move(builder).into_nfa_and_symbols();
  std::vector<lexer::Expr> byte_symbols;
  byte_symbols.reserve(symbols.size());
  for (const GrammarExpr& symbol : symbols) {
    const auto* literal = symbol.as<grammar::gx::Literal>();
    if (literal == nullptr) {
      base::fail_internal_invariant(
          "internal error: entered unreachable code: the remainder automaton uses literal-byte labels only");
    }
    byte_symbols.push_back(lexer::Expr::literal(literal->bytes));
  }
  auto dfa = grammar::compile_expression_labeled_nfa(nfa, byte_symbols);
  if (!dfa.ok()) return base::err(dfa.error());
  return GrammarExpr::lexer_dfa(std::move(dfa.value()));
}

}  // namespace kestrix::json_schema
