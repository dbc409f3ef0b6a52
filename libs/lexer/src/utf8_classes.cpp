// UTF-8 helpers of the regex dialect: decoding characters and \u/\U escapes,
// and turning ranges of scalar values into expressions over bytes.
//
// The range split is the standard one: a stack of ranges, each cut at the
// surrogate block, at the encoding-length limits, and where its first and
// last values differ above a continuation-byte boundary, until first and last
// encode to equally long byte strings whose per-position ranges cover exactly
// the scalars in between. The number of sequences per range is small (at most
// a few dozen), so the cost is negligible.
#include <fmt/format.h>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "regex_internal.h"

namespace kestrix::lexer {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> hex_run(std::string_view p, std::size_t pos, std::size_t count) {
  if (pos > p.size() || p.size() - pos < count) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int h = hex_value(p[pos + i]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

std::size_t encode(std::uint32_t c, std::uint8_t out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

namespace detail {
std::vector<std::uint8_t> utf8_encode(std::uint32_t c) {
  std::uint8_t buf[4];
  const std::size_t n = encode(c, buf);
  return std::vector<std::uint8_t>(buf, buf + n);
}
}  // namespace detail

std::optional<std::pair<std::uint32_t, std::size_t>> parse_unicode_hex(std::string_view p, std::size_t pos) {
  auto v = hex_run(p, pos, 4);
  if (!v) return std::nullopt;
  return std::pair{*v, pos + 4};
}

std::optional<std::pair<std::uint32_t, std::size_t>> decode_unicode_escape(std::string_view p, std::size_t pos) {
  if (pos + 1 >= p.size() || p[pos] != '\\') return std::nullopt;
  if (p[pos + 1] == 'U') {
    auto v = hex_run(p, pos + 2, 8);
    if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
    return std::pair{*v, pos + 10};
  }
  if (p[pos + 1] != 'u') return std::nullopt;
  auto hi = parse_unicode_hex(p, pos + 2);
  if (!hi) return std::nullopt;
  if (hi->first < 0xD800 || hi->first > 0xDFFF) return std::pair{hi->first, pos + 6};
  if (hi->first > 0xDBFF) return std::nullopt;
  if (pos + 7 >= p.size() || p[pos + 6] != '\\' || p[pos + 7] != 'u') return std::nullopt;
  auto lo = parse_unicode_hex(p, pos + 8);
  if (!lo || lo->first < 0xDC00 || lo->first > 0xDFFF) return std::nullopt;
  return std::pair{0x10000 + ((hi->first - 0xD800) << 10) + (lo->first - 0xDC00), pos + 12};
}

namespace {
// The decoded character at pos, or nothing when pos does not start a
// well-formed character of the text.
std::optional<std::pair<std::uint32_t, std::size_t>> try_char_at(std::string_view p, std::size_t pos) {
  if (pos >= p.size()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(p[pos]);
  std::size_t n;
  std::uint32_t c;
  if (b0 < 0x80) return std::pair{std::uint32_t{b0}, pos + 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (p.size() - pos < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(p[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair{c, pos + n};
}
}  // namespace

std::pair<std::uint32_t, std::size_t> utf8_char_at(std::string_view p, std::size_t pos) {
  auto c = try_char_at(p, pos);
  if (!c) base::stop("position must contain a UTF-8 character");
  return *c;
}

std::size_t utf8_char_end(std::string_view p, std::size_t pos) { return utf8_char_at(p, pos).second; }

// Lenient forms for the parser: a byte that does not start a well-formed
// character (possible only in text that is not valid UTF-8, or after a "\x"
// escape consumed part of a character) is taken as that single byte.
std::pair<std::uint32_t, std::size_t> detail::lenient_char_at(std::string_view p, std::size_t pos, bool* valid) {
  auto c = try_char_at(p, pos);
  *valid = c.has_value();
  if (c) return *c;
  return {static_cast<std::uint8_t>(p[pos]), pos + 1};
}

std::vector<std::vector<ByteRange>> utf8_sequences(std::uint32_t first, std::uint32_t last) {
  std::vector<std::vector<ByteRange>> out;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{first, last}};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    bool emitted = false;
    while (!emitted) {
      if (s > e) break;
      if (s < 0xE000 && e > 0xD7FF) {
        stack.emplace_back(0xE000, e);
        e = 0xD7FF;
        continue;
      }
      bool cut = false;
      for (std::uint32_t m : {0x7Fu, 0x7FFu, 0xFFFFu}) {
        if (s <= m && m < e) {
          stack.emplace_back(m + 1, e);
          e = m;
          cut = true;
          break;
        }
      }
      if (cut) continue;
      if (e <= 0x7F) {
        out.push_back({{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(e)}});
        break;
      }
      for (std::uint32_t mask : {0x3Fu, 0xFFFu, 0x3FFFFu}) {
        if ((s & ~mask) != (e & ~mask)) {
          if ((s & mask) != 0) {
            stack.emplace_back((s | mask) + 1, e);
            e = s | mask;
            cut = true;
            break;
          }
          if ((e & mask) != mask) {
            stack.emplace_back(e & ~mask, e);
            e = (e & ~mask) - 1;
            cut = true;
            break;
          }
        }
      }
      if (cut) continue;
      std::uint8_t a[4], b[4];
      const std::size_t n = encode(s, a);
      encode(e, b);
      std::vector<ByteRange> seq;
      for (std::size_t i = 0; i < n; ++i) seq.emplace_back(a[i], b[i]);
      out.push_back(std::move(seq));
      emitted = true;
    }
  }
  return out;
}

Expr utf8_sequence_expr(const std::vector<ByteRange>& ranges) {
  std::vector<Expr> classes;
  for (auto [lo, hi] : ranges) classes.push_back(Expr::u8class(U8Set::from_range(lo, hi)));
  if (classes.size() == 1) return std::move(classes[0]);
  return Expr::seq(std::move(classes));
}

Expr utf8_range_expr(std::uint32_t first, std::uint32_t last) {
  std::vector<Expr> alts;
  for (const auto& seq : utf8_sequences(first, last)) alts.push_back(utf8_sequence_expr(seq));
  if (alts.size() == 1) return std::move(alts[0]);
  return Expr::choice(std::move(alts));
}

Expr utf8_aware_negated_ascii_class(const U8Set& excluded) {
  std::vector<Expr> alts;
  const U8Set ascii = U8Set::from_range(0, 0x7F).difference(excluded);
  if (!ascii.is_empty()) alts.push_back(Expr::u8class(ascii));
  const std::vector<std::vector<ByteRange>> multi = {
      {{0xC2, 0xDF}, {0x80, 0xBF}},
      {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}},
      {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}},
      {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}},
  };
  for (const auto& seq : multi) {
    std::vector<Expr> classes;
    for (auto [lo, hi] : seq) classes.push_back(Expr::u8class(U8Set::from_range(lo, hi)));
    alts.push_back(Expr::seq(std::move(classes)));
  }
  return Expr::choice(std::move(alts));
}

Expr positive_utf8_class_expr(const U8Set& bytes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
  std::vector<Expr> alts;
  if (!bytes.is_empty()) alts.push_back(Expr::u8class(bytes));
  for (auto [lo, hi] : ranges) alts.push_back(utf8_range_expr(lo, hi));
  if (alts.size() == 1) return std::move(alts[0]);
  return Expr::choice(std::move(alts));
}

base::Result<std::size_t> require_hex(std::string_view p, std::size_t pos, std::size_t count, std::string_view name) {
  if (pos > p.size() || p.size() - pos < count) return base::err(fmt::format("incomplete {} escape", name));
  for (std::size_t i = 0; i < count; ++i) {
    if (hex_value(p[pos + i]) < 0) return base::err(fmt::format("invalid {} escape", name));
  }
  return pos + count;
}

}  // namespace kestrix::lexer
