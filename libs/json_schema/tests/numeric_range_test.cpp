// Numeric intervals as pattern text: exact texts of the documented shapes,
// every error message, and the languages checked against brute force over
// grids of integers and decimals, compiled through the terminal regex dialect.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/json_schema/numeric_range.h"
#include "support/pattern_match.h"

namespace kestrix::json_schema {
namespace {

using testing::CompiledPattern;
using I = std::optional<std::int64_t>;
using F = std::optional<double>;
constexpr auto kNone = std::nullopt;

std::string ok_or_error(const RangePattern& r) { return r.ok() ? r.value() : "ERR " + r.error(); }

TEST(NumericRange, IntegerShapes) {
  struct Case {
    I lo, hi;
    const char* expected;
  };
  const Case cases[] = {
      {0, 9, "([0-9])"},
      {10, 29, "([1-2])[0-9]"},
      {3, 3, "(3)"},
      {5, 123, "(([5-9])|(([1-9])[0-9]|(12[0-3]|(1[0-1])[0-9])))"},
      {-20, -3, "(-(([3-9])|(2[0-0]|(1)[0-9])))"},
      {-5, 5, "(-([0-5])|([0-5]))"},
      {7, kNone, "(([7-9])|[1-9][0-9]{1,})"},
      {0, kNone, "(([0-9])|[1-9][0-9]{1,})"},
      {kNone, -12, "-((1[2-9]|([2-9])[0-9])|[1-9][0-9]{2,})"},
      {kNone, kNone, "-?(0|[1-9][0-9]*)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok_or_error(rx_int_range(c.lo, c.hi)), c.expected) << c.expected;
  }
}

TEST(NumericRange, FloatAndFractionShapes) {
  struct Case {
    F lo, hi;
    bool lo_inc, hi_inc;
    const char* expected;
  };
  const Case cases[] = {
      {kNone, kNone, true, true, "-?(0|[1-9][0-9]*)(\\.[0-9]+)?"},
      {1.5, 1.5, true, true, "(1\\.5)"},
      {1, 1.5, false, true, "(1\\.(0[0-9]*[1-9]|[1-4][0-9]*|5))"},
      {0.5, 2.25, true, true,
       "((0\\.[5-9][0-9]*)|((1)(\\.[0-9]+)?)|(2(\\.(2((5|[0-4][0-9]*))?|[0-1][0-9]*))?))"},
      {kNone, 0, false, true,
       "(-(((0\\.[0-9]*[1-9])|(([1-9])(\\.[0-9]+)?))|[1-9][0-9]{1,}(\\.[0-9]+)?)|0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok_or_error(rx_float_range(c.lo, c.hi, c.lo_inc, c.hi_inc)), c.expected) << c.expected;
  }
  EXPECT_EQ(ok_or_error(lexi_0_to_x("25", true)), "(2((5|[0-4][0-9]*))?|[0-1][0-9]*)");
  EXPECT_EQ(ok_or_error(lexi_x_to_9("25", false)), "(2(5[0-9]*[1-9]|[6-9][0-9]*)|[3-9][0-9]*)");
}

TEST(NumericRange, ErrorMessages) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    RangePattern result;
    const char* message;
  };
  const Case cases[] = {
      {rx_int_range(3, 2), "Invalid range: left (3) > right (2)"},
      {rx_float_range(2.5, 1, true, true), "Invalid range: left (2.5) > right (1)"},
      {rx_float_range(1.5, 1.5, false, true), "Empty range when left equals right and not both inclusive"},
      {rx_float_range(1.5, 1.5, true, false), "Empty range when left equals right and not both inclusive"},
      {rx_float_range(inf, kNone, true, true), "Infinite numbers not supported"},
      {rx_float_range(0, inf, true, true), "Infinite numbers not supported"},
      {nonneg_float_range(1, inf, true, true), "Infinite numbers not supported"},
      {nonneg_float_range(1, 1, true, true), "Unexpected equality of left and right string representations"},
      {lexi_0_to_x("0", false), "x0 must be greater than 0 for non-inclusive single character"},
      {lexi_0_to_x("", false), "Inclusive flag must be true for an empty string"},
      {lexi_range("1", "25", true, true), "ld and rd must have the same length"},
      {lexi_range("25", "25", true, false), "Empty range when ld equals rd and not both inclusive"},
      {rx_float_range(1e37, kNone, true, true), "Integer range bound 10000000000000000000000000000000000000 is too large"},
      {rx_float_range(1e300, kNone, true, true),
       "Failed to parse left integer part: number too large to fit in target type"},
  };
  for (const Case& c : cases) EXPECT_EQ(ok_or_error(c.result), std::string("ERR ") + c.message);

  struct Parse {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Parse parses[] = {
      {"", "cannot parse integer from empty string"},
      {".5", "cannot parse integer from empty string"},
      {"-", "invalid digit found in string"},
      {"1x", "invalid digit found in string"},
      {"999999999999999999999999999999999999999999", "number too large to fit in target type"},
      {"-999999999999999999999999999999999999999999", "number too small to fit in target type"},
      {"+12.5", nullptr},
  };
  for (const Parse& p : parses) {
    auto r = parse_decimal_integer(p.text, "right");
    if (p.error == nullptr) {
      EXPECT_TRUE(r.ok()) << p.text;
    } else {
      ASSERT_FALSE(r.ok()) << p.text;
      EXPECT_EQ(r.error(), fmt::format("Failed to parse right integer part: {}", p.error));
    }
  }
  EXPECT_EQ(decimal_fraction("1.25.7"), "25");
  EXPECT_EQ(decimal_fraction("12"), "");
}

// Every integer of a window, and the non-canonical spellings, against every
// interval with ends from a set that crosses digit-count and sign borders.
TEST(NumericRange, IntegerGridMatchesBruteForce) {
  const std::vector<I> ends = {kNone, -1001, -100, -99, -20, -10, -9, -1, 0, 1, 5, 9, 10, 19, 20, 99, 100, 123, 999, 1000};
  for (const I& lo : ends) {
    for (const I& hi : ends) {
      if (lo && hi && *lo > *hi) continue;
      const auto pattern = rx_int_range(lo, hi);
      ASSERT_TRUE(pattern.ok()) << pattern.error();
      const CompiledPattern rx(pattern.value());
      const std::string where = fmt::format("[{}, {}] {}", lo ? std::to_string(*lo) : "-inf",
                                            hi ? std::to_string(*hi) : "inf", pattern.value());
      for (std::int64_t v = -1200; v <= 1200; ++v) {
        const bool inside = (!lo || v >= *lo) && (!hi || v <= *hi);
        EXPECT_EQ(rx.matches(std::to_string(v)), inside) << where << " on " << v;
      }
      // "-0" is the one extra text: unbounded, or an interval spanning zero.
      const bool minus_zero = (!lo && !hi) || (lo && hi && *lo < 0 && *hi >= 0);
      EXPECT_EQ(rx.matches("-0"), minus_zero) << where;
      for (const char* bad : {"", "-", "00", "01", "-01", "+1", "1.0", "1e2", " 1"}) {
        EXPECT_FALSE(rx.matches(bad)) << where << " on '" << bad << "'";
      }
    }
  }
}

// Decimal text of k / 1000 in canonical form ("-1.25", "0.005", "3").
std::string milli_text(std::int64_t k) {
  const bool negative = k < 0;
  const std::int64_t mag = negative ? -k : k;
  std::string frac = fmt::format("{:03}", mag % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string text = std::to_string(mag / 1000);
  if (!frac.empty()) text += "." + frac;
  return (negative && mag != 0 ? "-" : "") + text;
}

TEST(NumericRange, DecimalGridMatchesBruteForce) {
  // Bounds in thousandths, so every bound and every grid value is exact.
  const std::vector<std::optional<std::int64_t>> ends = {kNone, -12500, -2250, -1000, -500, -5, 0,    5,
                                                         50,    500,    1000, 1250,  1500, 2000, 2250, 12500};
  const bool flags[] = {true, false};
  for (const auto& lo : ends) {
    for (const auto& hi : ends) {
      if (lo && hi && *lo > *hi) continue;
      for (const bool lo_inc : flags) {
        for (const bool hi_inc : flags) {
          if (lo && hi && *lo == *hi && !(lo_inc && hi_inc)) continue;
          F flo, fhi;
          if (lo) flo = static_cast<double>(*lo) / 1000.0;
          if (hi) fhi = static_cast<double>(*hi) / 1000.0;
          const auto pattern = rx_float_range(flo, fhi, lo_inc, hi_inc);
          const std::string where = fmt::format("{}{}, {}{}", lo_inc ? '[' : '(', lo ? milli_text(*lo) : "-inf",
                                                hi ? milli_text(*hi) : "inf", hi_inc ? ']' : ')');
          ASSERT_TRUE(pattern.ok()) << where << ": " << pattern.error();
          const CompiledPattern rx(pattern.value());
          auto inside = [&](std::int64_t k) {
            const bool above = !lo || (lo_inc ? k >= *lo : k > *lo);
            const bool below = !hi || (hi_inc ? k <= *hi : k < *hi);
            return above && below;
          };
          for (std::int64_t k = -14000; k <= 14000; k += (k > -3000 && k < 3000) ? 1 : 7) {
            const std::string text = milli_text(k);
            ASSERT_EQ(rx.matches(text), inside(k)) << where << " " << pattern.value() << " on " << text;
            // Longer spellings may be accepted, but only for values inside.
            const std::string padded = text.find('.') == std::string::npos ? text + ".0" : text + "0";
            if (rx.matches(padded)) {
              EXPECT_TRUE(inside(k)) << where << " " << pattern.value() << " on " << padded;
            }
          }
          for (const char* bad : {"", "-", ".5", "1.", "01", "1e0", "-.5", "00.5"}) {
            EXPECT_FALSE(rx.matches(bad)) << where << " on '" << bad << "'";
          }
        }
      }
    }
  }
}

// Bounds at the ends of the 64-bit range and at 10^18 and above lower
// exactly; values just outside are refused.
TEST(NumericRange, SixtyFourBitBoundsAreExact) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    I lo, hi;
    std::vector<const char*> accepted, rejected;
  };
  const Case cases[] = {
      {kMin, kMax,
       {"-9223372036854775808", "9223372036854775807", "0", "-0", "-1"},
       {"-9223372036854775809", "9223372036854775808", "10000000000000000000"}},
      {kMin, kNone, {"-9223372036854775808", "123456789012345678901234"}, {"-9223372036854775809"}},
      {kNone, kMax, {"9223372036854775807", "-99999999999999999999"}, {"9223372036854775808"}},
      {1000000000000000000, kNone,
       {"1000000000000000000", "9999999999999999999", "10000000000000000000"},
       {"999999999999999999", "-1000000000000000000"}},
      {kNone, -1000000000000000000, {"-1000000000000000000", "-10000000000000000000"}, {"-999999999999999999"}},
      {kMax, kMax, {"9223372036854775807"}, {"9223372036854775806", "9223372036854775808"}},
  };
  for (const Case& c : cases) {
    const auto pattern = rx_int_range(c.lo, c.hi);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    const CompiledPattern rx(pattern.value());
    for (const char* s : c.accepted) EXPECT_TRUE(rx.matches(s)) << pattern.value() << " on " << s;
    for (const char* s : c.rejected) EXPECT_FALSE(rx.matches(s)) << pattern.value() << " on " << s;
  }

  struct FloatCase {
    F lo, hi;
    std::vector<const char*> accepted, rejected;
  };
  const FloatCase float_cases[] = {
      {1e18, kNone, {"1000000000000000000", "1000000000000000000.5", "99999999999999999999.1"}, {"999999999999999999.9"}},
      {9.3e18, kNone, {"9300000000000000000", "10000000000000000000"}, {"9299999999999999999.99"}},
      {1e19, kNone, {"10000000000000000000", "100000000000000000000.25"}, {"9999999999999999999"}},
      {2e19, kNone, {"20000000000000000000", "20000000000000000000.5"}, {"19999999999999999999.9"}},
      {kNone, -1e18, {"-1000000000000000000", "-1000000000000000000.5"}, {"-999999999999999999.99"}},
      {9.99e17, kNone, {"999000000000000000"}, {"998999999999999999.9"}},
  };
  for (const FloatCase& c : float_cases) {
    const auto pattern = rx_float_range(c.lo, c.hi, true, true);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    const CompiledPattern rx(pattern.value());
    for (const char* s : c.accepted) EXPECT_TRUE(rx.matches(s)) << pattern.value() << " on " << s;
    for (const char* s : c.rejected) EXPECT_FALSE(rx.matches(s)) << pattern.value() << " on " << s;
  }
}

}  // namespace
}  // namespace kestrix::json_schema
