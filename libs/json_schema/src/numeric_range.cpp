// Numeric intervals as regular-expression text.
//
// Integers: the classic digit-by-digit split. An interval is cut at powers of
// ten until both ends have the same digit count, then split on the first
// differing digit into a ragged low end, a ragged high end and a full middle
// block that recurses on the leading digits. Signs are handled by negating
// into the non-negative half. Work and output are linear in the digit count.
//
// Numbers: the integer part and the fraction are handled apart. The fraction
// ranges (lexi_*) compare digit strings as the fractions 0.d1d2..., which is
// lexicographic order once trailing zeros are ignored; the patterns accept
// every canonical fraction text (no trailing zero) of the range and may accept
// some non-canonical texts of in-range values, never a text of a value
// outside the range.
//
// Tricky: bounds come from schemas written for 64-bit integers, so -2^63 and
// bounds of 10^18 and more are common. The arithmetic runs in 128 bits so that
// negating -2^63 and the break point 10^19 above a 19-digit bound stay exact;
// float bounds go through their shortest decimal text, never through a
// rounded binary value, so 0.1 means one tenth.
#include "kestrix/json_schema/numeric_range.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {
namespace {

constexpr WideInt kWideMax = static_cast<WideInt>((static_cast<unsigned __int128>(1) << 127) - 1);

std::size_t digit_count(WideInt nonneg) { return wide_int_text(nonneg).size(); }

// 10^n, or nullopt when it does not fit.
std::optional<WideInt> power_of_ten(std::size_t n) {
  WideInt p = 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (p > kWideMax / 10) return std::nullopt;
    p *= 10;
  }
  return p;
}

std::string strip_trailing_zeros(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && s[end - 1] == '0') --end;
  return std::string(s.substr(0, end));
}

// The decimal text of a finite float with -0 read as 0: comparisons treat
// negative zero as zero, and so must the texts built from the bounds.
std::optional<std::string> float_text(double v) {
  if (v == 0.0) v = 0.0;
  return shortest_positional_decimal(v);
}

std::string float_text_or_raw(double v) {
  if (auto t = float_text(v)) return *t;
  return fmt::format("{}", v);
}

}  // namespace

std::string wide_int_text(WideInt value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // Work on the unsigned magnitude so that the smallest value negates.
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(value)
                                   : static_cast<unsigned __int128>(value);
  std::string out;
  while (mag != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string mk_or(std::vector<std::string> parts) {
  if (parts.size() == 1) return std::move(parts.front());
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '|';
    out += parts[i];
  }
  out += ')';
  return out;
}

RangePattern rx_int_range(std::optional<std::int64_t> lower, std::optional<std::int64_t> upper) {
  std::optional<WideInt> lo;
  std::optional<WideInt> hi;
  if (lower) lo = *lower;
  if (upper) hi = *upper;
  return rx_int_range_wide(lo, hi);
}

RangePattern rx_int_range_wide(std::optional<WideInt> lo, std::optional<WideInt> hi) {
  // Keeping the recursion within the range where negation and the break
  // points cannot overflow: every caller stays far inside it.
  constexpr WideInt kLimit = kWideMax / 100;
  for (const auto& bound : {lo, hi}) {
    if (bound && (*bound > kLimit || *bound < -kLimit)) {
      return base::err(fmt::format("Integer range bound {} is too large", wide_int_text(*bound)));
    }
  }
  if (!lo && !hi) return std::string("-?(0|[1-9][0-9]*)");
  if (!lo) {
    if (*hi >= 0) {
      auto non_negative = rx_int_range_wide(WideInt{0}, *hi);
      if (!non_negative.ok()) return non_negative;
      auto negative = rx_int_range_wide(std::nullopt, WideInt{-1});
      if (!negative.ok()) return negative;
      return mk_or({std::move(non_negative.value()), std::move(negative.value())});
    }
    auto magnitude = rx_int_range_wide(-*hi, std::nullopt);
    if (!magnitude.ok()) return magnitude;
    return "-" + magnitude.value();
  }
  if (!hi) {
    if (*lo < 0) {
      auto negative = rx_int_range_wide(*lo, WideInt{-1});
      if (!negative.ok()) return negative;
      auto non_negative = rx_int_range_wide(WideInt{0}, std::nullopt);
      if (!non_negative.ok()) return non_negative;
      return mk_or({std::move(negative.value()), std::move(non_negative.value())});
    }
    const std::size_t n = digit_count(*lo);
    const auto p = power_of_ten(n);
    if (!p) {
      return base::err(
          fmt::format("Failed to parse max value for left {}: number too large to fit in target type", wide_int_text(*lo)));
    }
    auto same_width = rx_int_range_wide(*lo, *p - 1);
    if (!same_width.ok()) return same_width;
    return mk_or({std::move(same_width.value()), fmt::format("[1-9][0-9]{{{},}}", n)});
  }
  if (*lo > *hi) {
    return base::err(fmt::format("Invalid range: left ({}) > right ({})", wide_int_text(*lo), wide_int_text(*hi)));
  }
  if (*hi < 0) {
    auto magnitude = rx_int_range_wide(-*hi, -*lo);
    if (!magnitude.ok()) return magnitude;
    return "(-" + magnitude.value() + ")";
  }
  if (*lo < 0) {
    auto negative = rx_int_range_wide(WideInt{0}, -*lo);
    if (!negative.ok()) return negative;
    auto non_negative = rx_int_range_wide(WideInt{0}, *hi);
    if (!non_negative.ok()) return non_negative;
    return "(-" + negative.value() + "|" + non_negative.value() + ")";
  }
  const std::string L = wide_int_text(*lo);
  const std::string H = wide_int_text(*hi);
  if (L.size() < H.size()) {
    const auto p = power_of_ten(L.size());
    if (!p) return base::err("Overflow when calculating break point");
    auto low = rx_int_range_wide(*lo, *p - 1);
    if (!low.ok()) return low;
    auto high = rx_int_range_wide(*p, *hi);
    if (!high.ok()) return high;
    return mk_or({std::move(low.value()), std::move(high.value())});
  }
  if (*lo == *hi) return "(" + L + ")";
  const std::size_t k = L.size() - 1;
  const std::string_view lead_l = std::string_view(L).substr(0, k);
  const std::string_view lead_h = std::string_view(H).substr(0, k);
  if (lead_l == lead_h) return fmt::format("({}[{}-{}])", lead_l, L[k], H[k]);

  std::vector<std::string> parts;
  WideInt a = *lo / 10;
  WideInt b = *hi / 10;
  if (L[k] != '0') {
    parts.push_back(fmt::format("{}[{}-9]", lead_l, L[k]));
    a += 1;
  }
  if (H[k] != '9') {
    parts.push_back(fmt::format("{}[0-{}]", lead_h, H[k]));
    b -= 1;
  }
  if (a <= b) {
    auto middle = rx_int_range_wide(a, b);
    if (!middle.ok()) return middle;
    parts.push_back(middle.value() + "[0-9]");
  }
  return mk_or(std::move(parts));
}

RangePattern lexi_x_to_9(std::string_view x, bool inclusive) {
  if (x.empty()) return std::string(inclusive ? "[0-9]*" : "[0-9]*[1-9]");
  if (x.size() == 1 && inclusive) return fmt::format("[{}-9][0-9]*", x[0]);
  const char c = x[0];
  auto rest = lexi_x_to_9(x.substr(1), inclusive);
  if (!rest.ok()) return rest;
  std::vector<std::string> parts{std::string(1, c) + rest.value()};
  if (c != '9') parts.push_back(fmt::format("[{}-9][0-9]*", static_cast<char>(c + 1)));
  return mk_or(std::move(parts));
}

RangePattern lexi_0_to_x(std::string_view x, bool inclusive) {
  if (x.empty()) {
    if (inclusive) return std::string();
    return base::err("Inclusive flag must be true for an empty string");
  }
  const char c = x[0];
  std::vector<std::string> parts;
  if (x.size() == 1) {
    if (!inclusive) {
      if (c == '0') return base::err("x0 must be greater than 0 for non-inclusive single character");
      return fmt::format("[0-{}][0-9]*", static_cast<char>(c - 1));
    }
    parts.emplace_back(1, c);
  } else {
    auto rest = lexi_0_to_x(x.substr(1), inclusive);
    if (!rest.ok()) return rest;
    // A string that stops right after c is below x as well.
    parts.push_back(std::string(1, c) + "(" + rest.value() + ")?");
  }
  if (c != '0') parts.push_back(fmt::format("[0-{}][0-9]*", static_cast<char>(c - 1)));
  return mk_or(std::move(parts));
}

RangePattern lexi_range(std::string_view ld, std::string_view rd, bool ld_inclusive, bool rd_inclusive) {
  if (ld.size() != rd.size()) return base::err("ld and rd must have the same length");
  if (ld == rd) {
    if (ld_inclusive && rd_inclusive) return std::string(ld);
    return base::err("Empty range when ld equals rd and not both inclusive");
  }
  const char l0 = ld[0];
  const char r0 = rd[0];
  if (l0 == r0) {
    auto rest = lexi_range(ld.substr(1), rd.substr(1), ld_inclusive, rd_inclusive);
    if (!rest.ok()) return rest;
    const std::string_view ld_rest = ld.substr(1);
    const bool rest_all_zero = std::all_of(ld_rest.begin(), ld_rest.end(), [](char ch) { return ch == '0'; });
    // With an inclusive lower end of c000..., the string that stops at c is
    // that lower end itself.
    if (ld_inclusive && rest_all_zero) return std::string(1, l0) + "(" + rest.value() + ")?";
    return std::string(1, l0) + rest.value();
  }
  if (l0 > r0) return base::err("ld and rd must be in ascending order");
  auto low = lexi_x_to_9(strip_trailing_zeros(ld.substr(1)), ld_inclusive);
  if (!low.ok()) return low;
  std::vector<std::string> parts{std::string(1, l0) + low.value()};
  if (l0 + 1 < r0) parts.push_back(fmt::format("[{}-{}][0-9]*", static_cast<char>(l0 + 1), static_cast<char>(r0 - 1)));
  const std::string t = strip_trailing_zeros(rd.substr(1));
  if (t.empty()) {
    if (rd_inclusive) parts.emplace_back(1, r0);
  } else {
    auto high = lexi_0_to_x(t, rd_inclusive);
    if (!high.ok()) return high;
    parts.push_back(std::string(1, r0) + "(" + high.value() + ")?");
  }
  return mk_or(std::move(parts));
}

base::Result<WideInt> parse_decimal_integer(std::string_view text, std::string_view side) {
  const std::size_t dot = text.find('.');
  std::string_view s = dot == std::string_view::npos ? text : text.substr(0, dot);
  auto fail = [&](std::string_view why) {
    return base::Err<std::string>{fmt::format("Failed to parse {} integer part: {}", side, why)};
  };
  if (s.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return fail("invalid digit found in string");
  }
  // Accumulate toward the sign so that the most negative value parses.
  WideInt value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const int d = c - '0';
    if (negative) {
      if (value < (-kWideMax - 1 + d) / 10) return fail("number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (kWideMax - d) / 10) return fail("number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  return value;
}

std::string decimal_fraction(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view rest = text.substr(dot + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

RangePattern nonneg_float_range(double left, double right, bool left_inclusive, bool right_inclusive) {
  const auto L = float_text(left);
  const auto R = float_text(right);
  if (!L || !R) return base::err("Infinite numbers not supported");
  if (*L == *R) return base::err("Unexpected equality of left and right string representations");
  auto li_r = parse_decimal_integer(*L, "left");
  if (!li_r.ok()) return base::err(li_r.error());
  auto ri_r = parse_decimal_integer(*R, "right");
  if (!ri_r.ok()) return base::err(ri_r.error());
  WideInt li = li_r.value();
  const WideInt ri = ri_r.value();
  std::string lf = decimal_fraction(*L);
  std::string rf = decimal_fraction(*R);

  if (li == ri) {
    const bool left_integral = lf.empty();
    const std::size_t width = std::max(lf.size(), rf.size());
    lf.resize(width, '0');
    rf.resize(width, '0');
    auto fraction = lexi_range(lf, rf, left_inclusive, right_inclusive);
    if (!fraction.ok()) return fraction;
    const std::string point = "\\." + fraction.value();
    // The integer alone is the inclusive lower end when that end is integral.
    if (left_inclusive && left_integral) return fmt::format("({}({})?)", wide_int_text(li), point);
    return fmt::format("({}{})", wide_int_text(li), point);
  }
  if (li > ri) return base::err(fmt::format("Invalid range: left ({}) > right ({})", *L, *R));

  std::vector<std::string> parts;
  if (!lf.empty() || !left_inclusive) {
    auto low = lexi_x_to_9(lf, left_inclusive);
    if (!low.ok()) return low;
    parts.push_back(fmt::format("({}\\.{})", wide_int_text(li), low.value()));
    li += 1;
  }
  if (li < ri) {
    auto middle = rx_int_range_wide(li, ri - 1);
    if (!middle.ok()) return middle;
    parts.push_back(fmt::format("({}(\\.[0-9]+)?)", middle.value()));
  }
  if (!rf.empty()) {
    auto high = lexi_0_to_x(rf, right_inclusive);
    if (!high.ok()) return high;
    parts.push_back(fmt::format("({}(\\.{})?)", wide_int_text(ri), high.value()));
  } else if (right_inclusive) {
    parts.push_back(fmt::format("{}(\\.0+)?", wide_int_text(ri)));
  }
  if (parts.empty()) return base::err("Empty range when left equals right and not both inclusive");
  return mk_or(std::move(parts));
}

RangePattern rx_float_range(std::optional<double> lo, std::optional<double> hi, bool lo_inclusive,
                            bool hi_inclusive) {
  if (lo && *lo == 0.0) lo = 0.0;
  if (hi && *hi == 0.0) hi = 0.0;
  if (!lo && !hi) return std::string("-?(0|[1-9][0-9]*)(\\.[0-9]+)?");
  if (!lo) {
    const double h = *hi;
    if (h == 0.0) {
      auto positive = rx_float_range(0.0, std::nullopt, false, false);
      if (!positive.ok()) return positive;
      std::string negative = "-" + positive.value();
      if (hi_inclusive) return mk_or({std::move(negative), "0"});
      return negative;
    }
    if (h > 0.0) {
      auto positive = rx_float_range(0.0, std::nullopt, false, false);
      if (!positive.ok()) return positive;
      auto low = rx_float_range(0.0, h, true, hi_inclusive);
      if (!low.ok()) return low;
      return mk_or({"-" + positive.value(), std::move(low.value())});
    }
    if (h < 0.0) {
      auto magnitude = rx_float_range(-h, std::nullopt, hi_inclusive, false);
      if (!magnitude.ok()) return magnitude;
      return "-" + magnitude.value();
    }
    return base::err("Infinite numbers not supported");
  }
  if (!hi) {
    const double l = *lo;
    if (l < 0.0) {
      auto negative = rx_float_range(l, 0.0, lo_inclusive, false);
      if (!negative.ok()) return negative;
      auto positive = rx_float_range(0.0, std::nullopt, true, false);
      if (!positive.ok()) return positive;
      return mk_or({std::move(negative.value()), std::move(positive.value())});
    }
    const auto text = float_text(l);
    if (!text) return base::err("Infinite numbers not supported");
    // The digit count comes from the exact decimal text, not from a value
    // saturated to 64 bits: 1e19 has 20 digits and its block ends at 1e20.
    const std::size_t d = std::min(text->find('.'), text->size());
    const double p = std::pow(10.0, static_cast<double>(d));
    auto same_width = rx_float_range(l, p, lo_inclusive, false);
    if (!same_width.ok()) return same_width;
    return mk_or({std::move(same_width.value()), fmt::format("[1-9][0-9]{{{},}}(\\.[0-9]+)?", d)});
  }
  const double l = *lo;
  const double h = *hi;
  if (l > h) {
    return base::err(fmt::format("Invalid range: left ({}) > right ({})", float_text_or_raw(l), float_text_or_raw(h)));
  }
  if (l == h) {
    if (!(lo_inclusive && hi_inclusive)) return base::err("Empty range when left equals right and not both inclusive");
    const auto text = float_text(l);
    if (!text) return base::err("Infinite numbers not supported");
    std::string escaped;
    for (const char c : *text) {
      if (c == '.') escaped += "\\.";
      else escaped.push_back(c);
    }
    return "(" + escaped + ")";
  }
  if (h < 0.0) {
    auto magnitude = rx_float_range(-h, -l, hi_inclusive, lo_inclusive);
    if (!magnitude.ok()) return magnitude;
    return "(-" + magnitude.value() + ")";
  }
  if (l < 0.0) {
    auto negative = rx_float_range(0.0, -l, false, lo_inclusive);
    if (!negative.ok()) return negative;
    std::vector<std::string> parts{"(-" + negative.value() + ")"};
    if (!(h == 0.0 && !hi_inclusive)) {
      auto positive = rx_float_range(0.0, h, true, hi_inclusive);
      if (!positive.ok()) return positive;
      parts.push_back(std::move(positive.value()));
    }
    return mk_or(std::move(parts));
  }
  return nonneg_float_range(l, h, lo_inclusive, hi_inclusive);
}

}  // namespace kestrix::json_schema
