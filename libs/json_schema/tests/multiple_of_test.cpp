// "multipleOf" expressions: the pattern texts, the literal choices at the
// 64-bit ends, and the languages of the patterns and of the remainder
// automaton against brute force.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/json_schema/multiple_of.h"
#include "support/pattern_match.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::CompiledPattern;

TEST(MultipleOf, PowerOfTenPatterns) {
  struct Case {
    bool is_signed;
    double multiple;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {true, 1, "-?(0|[1-9][0-9]*)"},
      {true, 100, "-?(0|[1-9][0-9]*00)"},
      {false, 10, "(0|[1-9][0-9]*0)"},
      {false, 1e19, "(0|[1-9][0-9]*0000000000000000000)"},
      {true, 20, std::nullopt},
      {true, 110, std::nullopt},
      {true, 15, std::nullopt},
      {true, 0.5, std::nullopt},
      {true, 1e20, std::nullopt},
      {true, std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(power_of_ten_multiple_regex(c.is_signed, c.multiple), c.expected) << c.multiple;
}

TEST(MultipleOf, DecimalPatterns) {
  struct Case {
    double multiple;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {0.25, "(?:0|[1-9][0-9]*)(?:\\.(?:0{1,2}|25|50{0,1}|75))?"},
      {0.5, "(?:0|[1-9][0-9]*)(?:\\.(?:0|5))?"},
      {0.1, "(?:0|[1-9][0-9]*)(?:\\.(?:[0-9]))?"},
      {0.01, "(?:0|[1-9][0-9]*)(?:\\.(?:[0-9]{1,2}))?"},
      {0.3, std::nullopt},
      {2.5, std::nullopt},
      {0.0625, std::nullopt},
      {1e-30, std::nullopt},
      {3, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_multiple_regex(c.multiple), c.expected) << c.multiple;
  EXPECT_EQ(decimal_fraction_prefix_regex("0", 3), "0{1,3}");
  EXPECT_EQ(decimal_fraction_prefix_regex("12", 3), "120{0,1}");
  EXPECT_EQ(decimal_fraction_prefix_regex("125", 3), "125");
}

// Decimal text of k / 1000, shortest form.
std::string milli_text(std::int64_t k) {
  const bool negative = k < 0;
  const std::int64_t mag = negative ? -k : k;
  std::string frac = fmt::format("{:03}", mag % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string text = std::to_string(mag / 1000);
  if (!frac.empty()) text += "." + frac;
  return (negative ? "-" : "") + text;
}

TEST(MultipleOf, DecimalAndPowerPatternsMatchBruteForce) {
  struct Case {
    std::optional<std::string> pattern;
    std::int64_t step_milli;  // the multiple in thousandths
    bool is_signed;
  };
  const Case cases[] = {
      {decimal_multiple_regex(0.25), 250, false}, {decimal_multiple_regex(0.125), 125, false},
      {decimal_multiple_regex(0.2), 200, false},  {decimal_multiple_regex(0.001), 1, false},
      {power_of_ten_multiple_regex(false, 10), 10000, false}, {power_of_ten_multiple_regex(true, 100), 100000, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.pattern.has_value());
    const CompiledPattern rx(*c.pattern);
    for (std::int64_t k = -30000; k <= 300000; k += (k < 3000 && k > -3000) ? 1 : 5) {
      const bool expected = k % c.step_milli == 0 && (k >= 0 || c.is_signed);
      EXPECT_EQ(rx.matches(milli_text(k)), expected) << *c.pattern << " on " << milli_text(k);
    }
    EXPECT_FALSE(rx.matches("00")) << *c.pattern;
    EXPECT_FALSE(rx.matches("1e3")) << *c.pattern;
  }
}

std::vector<std::string> literal_texts(const GrammarExpr& e) {
  std::vector<std::string> out;
  if (const auto* lit = e.as<grammar::gx::Literal>()) return {lit->bytes};
  const auto* choice = e.as<grammar::gx::Choice>();
  if (choice == nullptr) return {"<not a literal choice>"};
  for (const GrammarExpr& item : choice->items) {
    const auto* lit = item.as<grammar::gx::Literal>();
    out.push_back(lit != nullptr ? lit->bytes : "<not a literal>");
  }
  return out;
}

TEST(MultipleOf, BoundedIntegerChoices) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t lower, upper;
    bool integer;
    double multiple;
    std::optional<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {1, 4, true, 5, std::vector<std::string>{}},
      {-7, 7, true, 5, std::vector<std::string>{"-5", "0", "5"}},
      {-10, -10, true, 5, std::vector<std::string>{"-10"}},
      {0, 20000, true, 7, std::nullopt},
      {0, 100, false, 5, std::nullopt},
      {0, 100, true, 2.5, std::nullopt},
      {kMin, kMax, true, 9223372036854775808.0, std::vector<std::string>{"-9223372036854775808", "0"}},
      {kMax - 30, kMax, true, 1e19, std::vector<std::string>{}},
      {kMin, kMin + 3, true, 2, std::vector<std::string>{"-9223372036854775808", "-9223372036854775806"}},
      {0, 10, true, 18446744073709551616.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto e = bounded_integer_multiple_choice(c.lower, c.upper, c.integer, c.multiple);
    ASSERT_EQ(e.has_value(), c.expected.has_value()) << c.lower << ".." << c.upper << " by " << c.multiple;
    if (e) {
      EXPECT_EQ(literal_texts(*e), *c.expected) << c.lower << ".." << c.upper << " by " << c.multiple;
    }
  }
}

// The one multiple test that literal checks and literal choices share.
TEST(MultipleOf, MultipleTestIsExactForIntegersAndNeverRoundsToZero) {
  struct Case {
    double x, m;
    bool expected;
  };
  const Case doubles[] = {
      {9, 1e18, false},  {0, 1e18, true},     {-3e18, 1e18, true}, {1e-12, 0.1, false}, {0.3, 0.1, true},
      {0.35, 0.1, false}, {7, 0.5, true},     {7.25, 0.5, false},  {-4, 2, true},       {3, 2, false},
      {1, 1e10 + 0.5, false},
  };
  for (const Case& c : doubles) {
    EXPECT_EQ(double_is_multiple_of(c.x, c.m), c.expected) << c.x << " by " << c.m;
  }
  struct IntegerCase {
    __int128 v;
    double m;
    bool expected;
  };
  const IntegerCase integers[] = {
      {9, 1e18, false},
      {0, 1e30, true},
      {5, 1e30, false},
      {9007199254740995, 3, false},  // the double 2^53 + 4 would pass
      {-9007199254740996, 3, true},
      {1, 1e10 + 0.5, false},
      {3, 1.5, true},
      {static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()), 5, true},
  };
  for (const IntegerCase& c : integers) {
    EXPECT_EQ(integer_is_multiple_of(c.v, c.m), c.expected) << static_cast<double>(c.v) << " by " << c.m;
  }
}

TEST(MultipleOf, RemainderAutomatonMatchesBruteForce) {
  for (const std::uint64_t divisor : {1u, 2u, 3u, 7u, 10u, 12u, 4096u}) {
    const auto e = integer_modulo_expr(divisor);
    ASSERT_TRUE(e.ok()) << e.error();
    const auto* dfa = e.value().as<grammar::gx::LexerDfa>();
    ASSERT_NE(dfa, nullptr);
    const CompiledPattern rx(*dfa->dfa);
    for (std::int64_t v = -500; v <= 5000; ++v) {
      const bool divisible = (v < 0 ? -v : v) % static_cast<std::int64_t>(divisor) == 0;
      EXPECT_EQ(rx.matches(std::to_string(v)), divisible) << divisor << " on " << v;
    }
    EXPECT_TRUE(rx.matches("-0"));
    for (const char* bad : {"", "-", "00", "03", "-03", "--3", "+3"}) EXPECT_FALSE(rx.matches(bad)) << divisor << " on " << bad;
  }
  const auto three = integer_modulo_expr(3);
  const CompiledPattern rx(*three.value().as<grammar::gx::LexerDfa>()->dfa);
  EXPECT_TRUE(rx.matches("300000000000000000000000000000000003"));
  EXPECT_FALSE(rx.matches("300000000000000000000000000000000004"));

  const char* kBudget =
      "integer multipleOf={} exceeds the exact remainder-state budget of 4096; supply finite bounds or a supported "
      "compact divisor";
  for (const std::uint64_t divisor : {std::uint64_t{0}, std::uint64_t{4097}, std::uint64_t{5000}}) {
    const auto e = integer_modulo_expr(divisor);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), fmt::format(fmt::runtime(kBudget), divisor));
  }
}

}  // namespace
}  // namespace kestrix::json_schema
