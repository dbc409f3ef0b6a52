// The parse pass of the regex dialect: a recursive-descent parser over byte
// positions that builds raw Expr trees (one U8Seq per literal character, Seq
// and Choice straight from the items; callers normalise afterwards).
//
// It never fails. Anything it cannot take reports a stop position short of
// the end (an unmatched ")") or one past the end (a "{" repetition or class
// cut off by the end, groups nested past kMaxRegexGroupDepth), and
// parse_regex then takes the whole pattern as a literal. Recursion depth is
// a few frames per group level, bounded by the group limit.
#include <algorithm>
#include <limits>

#include "kestrix/lexer/automata/lexer/regex.h"
#include "regex_internal.h"

namespace kestrix::lexer {

namespace {

constexpr std::uint8_t kBackslash = '\\';

U8Set digits() { return U8Set::from_range('0', '9'); }
U8Set space() {
  U8Set s = U8Set::from_range(9, 13);
  s.insert(32);
  return s;
}
U8Set word() {
  U8Set s = U8Set::from_range('0', '9');
  s |= U8Set::from_range('A', 'Z');
  s |= U8Set::from_range('a', 'z');
  s.insert('_');
  return s;
}

// The byte set of "\d", "\s", "\w" (or their capitals, negated = true).
std::optional<std::pair<U8Set, bool>> shorthand(char c) {
  switch (c) {
    case 'd':
      return std::pair{digits(), false};
    case 's':
      return std::pair{space(), false};
    case 'w':
      return std::pair{word(), false};
    case 'D':
      return std::pair{digits(), true};
    case 'S':
      return std::pair{space(), true};
    case 'W':
      return std::pair{word(), true};
    default:
      return std::nullopt;
  }
}

Expr byte_lit(std::uint8_t b) { return Expr::u8seq({b}); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii(char c) { return static_cast<std::uint8_t>(c) < 0x80; }

ParsedRegex fallback(std::string_view p) { return {Expr::epsilon(), p.size() + 1}; }

// A decimal run read with saturation: counts never wrap.
std::pair<std::uint64_t, std::size_t> digit_run(std::string_view p, std::size_t pos) {
  std::uint64_t v = 0;
  while (pos < p.size() && is_digit(p[pos])) {
    const std::uint64_t d = static_cast<std::uint64_t>(p[pos] - '0');
    v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : v * 10 + d;
    ++pos;
  }
  return {v, pos};
}

ParsedRegex parse_escape(std::string_view p, std::size_t pos, bool utf8) {
  if (pos + 1 >= p.size()) return {byte_lit(kBackslash), pos + 1};
  const char c = p[pos + 1];
  if (utf8) {
    if (auto u = decode_unicode_escape(p, pos)) return {Expr::u8seq(detail::utf8_encode(u->first)), u->second};
    if (!is_ascii(c)) {
      bool valid = false;
      auto [ch, end] = detail::lenient_char_at(p, pos + 1, &valid);
      return {Expr::u8seq(std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                                                    p.begin() + static_cast<std::ptrdiff_t>(end))),
              end};
    }
  }
  if (auto sh = shorthand(c)) {
    if (!sh->second) return {Expr::u8class(sh->first), pos + 2};
    if (utf8) return {utf8_aware_negated_ascii_class(sh->first), pos + 2};
    return {Expr::u8class(sh->first.complement()), pos + 2};
  }
  auto [b, end] = parse_escape_byte(p, pos);
  return {byte_lit(b), end};
}

// Whether the class starting after "[" at pos holds a non-ASCII character,
// an escaped one, or a decodable \u/\U escape before its first unescaped "]".
bool class_needs_unicode(std::string_view p, std::size_t pos) {
  while (pos < p.size() && p[pos] != ']') {
    if (p[pos] == '\\') {
      if (pos + 1 >= p.size()) return false;
      if (!is_ascii(p[pos + 1]) || decode_unicode_escape(p, pos)) return true;
      pos += 2;
      continue;
    }
    if (!is_ascii(p[pos])) return true;
    ++pos;
  }
  return false;
}

ParsedRegex parse_byte_class(std::string_view p, std::size_t pos, bool utf8) {
  bool negated = false;
  if (pos < p.size() && p[pos] == '^') {
    negated = true;
    ++pos;
  }
  U8Set set;
  bool first = true;
  while (pos < p.size()) {
    if (p[pos] == ']') {
      ++pos;
      break;
    }
    (void)first;
    first = false;
    std::uint8_t start;
    if (p[pos] == '\\') {
      if (pos + 1 >= p.size()) return fallback(p);
      if (auto sh = shorthand(p[pos + 1]); sh && !sh->second) {
        set |= sh->first;
        pos += 2;
        continue;
      }
      auto [b, end] = parse_escape_byte(p, pos);
      start = b;
      pos = end;
    } else {
      start = static_cast<std::uint8_t>(p[pos]);
      ++pos;
    }
    if (pos + 1 < p.size() && p[pos] == '-' && p[pos + 1] != ']') {
      std::uint8_t stop;
      if (p[pos + 1] == '\\') {
        if (pos + 2 >= p.size()) return fallback(p);
        auto [b, end] = parse_escape_byte(p, pos + 1);
        stop = b;
        pos = end;
      } else {
        stop = static_cast<std::uint8_t>(p[pos + 1]);
        pos += 2;
      }
      set.insert_range(start, stop);
    } else {
      set.insert(start);
    }
  }
  if (!negated) return {Expr::u8class(set), pos};
  if (utf8 && set.intersection(U8Set::from_range(0x80, 0xFF)).is_empty()) {
    return {utf8_aware_negated_ascii_class(set), pos};
  }
  return {Expr::u8class(set.complement()), pos};
}

// Every scalar outside the class, as positive ranges: the ASCII members of
// `bytes` and the scalar ranges are taken out of U+0000..U+10FFFF. A byte
// from 0x80 up (a "\x80" escape) is never a whole scalar, so it takes nothing
// out. The same language as "any scalar except the class", written without a
// subtraction, so every later stage sees plain byte ranges.
Expr negated_utf8_class_expr(const U8Set& bytes, std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  for (std::uint32_t b = 0; b < 0x80; ++b) {
    if (bytes.contains(static_cast<std::uint8_t>(b))) ranges.emplace_back(b, b);
  }
  std::sort(ranges.begin(), ranges.end());
  U8Set ascii;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> outside;
  std::uint32_t next = 0;  // the first scalar not yet known to be inside
  auto keep = [&](std::uint32_t lo, std::uint32_t hi) {
    if (lo < 0x80) {
      ascii.insert_range(static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(std::min<std::uint32_t>(hi, 0x7F)));
      if (hi < 0x80) return;
      lo = 0x80;
    }
    outside.emplace_back(lo, hi);
  };
  for (const auto& [lo, hi] : ranges) {
    if (lo > next) keep(next, lo - 1);
    if (hi >= next) next = hi + 1;
    if (next > 0x10FFFF) break;
  }
  if (next <= 0x10FFFF) keep(next, 0x10FFFF);
  return positive_utf8_class_expr(ascii, outside);
}

ParsedRegex parse_unicode_class(std::string_view p, std::size_t pos) {
  bool negated = false;
  if (pos < p.size() && p[pos] == '^') {
    negated = true;
    ++pos;
  }
  U8Set set;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  auto add_single = [&](const ClassAtom& a) {
    if (const auto* b = std::get_if<ClassByte>(&a)) set.insert(b->byte);
    if (const auto* c = std::get_if<ClassChar>(&a)) ranges.emplace_back(c->scalar, c->scalar);
  };
  while (pos < p.size()) {
    if (p[pos] == '\\' && pos + 1 < p.size()) {
      if (auto sh = shorthand(p[pos + 1]); sh && !sh->second) {
        set |= sh->first;
        pos += 2;
        continue;
      }
    }
    auto [atom, next] = parse_utf8_class_atom(p, pos);
    pos = next;
    if (std::holds_alternative<ClassEnd>(atom)) break;
    if (pos + 1 < p.size() && p[pos] == '-' && p[pos + 1] != ']') {
      auto [second, after] = parse_utf8_class_atom(p, pos + 1);
      pos = after;
      const auto* b1 = std::get_if<ClassByte>(&atom);
      const auto* c1 = std::get_if<ClassChar>(&atom);
      const auto* b2 = std::get_if<ClassByte>(&second);
      const auto* c2 = std::get_if<ClassChar>(&second);
      const ClassAtom dash = ClassByte{'-'};
      if (c1 && c2) {
        if (c2->scalar >= c1->scalar) {
          ranges.emplace_back(c1->scalar, c2->scalar);
        } else {
          add_single(atom);
          add_single(dash);
          add_single(second);
        }
      } else if (c1 && b2) {
        if (b2->byte < 0x80 && b2->byte >= c1->scalar) {
          ranges.emplace_back(c1->scalar, b2->byte);
        } else {
          add_single(atom);
          add_single(dash);
          add_single(second);
        }
      } else if (b1 && c2) {
        if (b1->byte < 0x80 && b1->byte <= c2->scalar) {
          ranges.emplace_back(b1->byte, c2->scalar);
        } else {
          add_single(atom);
          add_single(dash);
          add_single(second);
        }
      } else if (b1 && b2) {
        set.insert_range(b1->byte, b2->byte);
      } else {
        // The range end ran into the end of the class.
        add_single(atom);
        add_single(dash);
      }
      continue;
    }
    add_single(atom);
  }
  if (!negated) return {positive_utf8_class_expr(set, ranges), pos};
  return {negated_utf8_class_expr(set, std::move(ranges)), pos};
}

ParsedRegex parse_group(std::string_view p, std::size_t pos, bool utf8, std::size_t depth) {
  // pos is just after "(".
  if (depth >= kMaxRegexGroupDepth) return fallback(p);
  std::size_t start = pos;
  if (pos < p.size() && p[pos] == '?') {
    if (pos + 1 < p.size() && p[pos + 1] == ':') {
      start = pos + 2;
    } else {
      std::optional<std::size_t> name_at;
      if (pos + 1 < p.size() && p[pos + 1] == '<') name_at = pos + 2;
      if (pos + 2 < p.size() && p[pos + 1] == 'P' && p[pos + 2] == '<') name_at = pos + 3;
      if (name_at) {
        const std::size_t gt = p.find('>', *name_at);
        const std::size_t close = p.find(')', *name_at);
        if (gt != std::string_view::npos && (close == std::string_view::npos || close > gt)) start = gt + 1;
      }
    }
  }
  ParsedRegex inner = parse_alternation(p, start, utf8, depth + 1);
  if (inner.end > p.size()) return inner;
  if (inner.end < p.size() && p[inner.end] == ')') ++inner.end;
  return inner;
}

ParsedRegex parse_atom(std::string_view p, std::size_t pos, bool utf8, std::size_t depth) {
  const char c = p[pos];
  switch (c) {
    case '(':
      return parse_group(p, pos + 1, utf8, depth);
    case '.':
      return {utf8 ? utf8_aware_negated_ascii_class(U8Set()) : Expr::u8class(U8Set::full()), pos + 1};
    case '[':
      if (utf8 && class_needs_unicode(p, pos + 1)) return parse_unicode_class(p, pos + 1);
      return parse_byte_class(p, pos + 1, utf8);
    case '\\':
      return parse_escape(p, pos, utf8);
    default:
      break;
  }
  if (utf8 && !is_ascii(c)) {
    bool valid = false;
    const std::size_t end = detail::lenient_char_at(p, pos, &valid).second;
    return {Expr::u8seq(std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(pos),
                                                  p.begin() + static_cast<std::ptrdiff_t>(end))),
            end};
  }
  return {byte_lit(static_cast<std::uint8_t>(c)), pos + 1};
}

// Applies a quantifier at pos to `atom`, if one is there.
ParsedRegex parse_quantifier(std::string_view p, Expr atom, std::size_t pos) {
  if (pos >= p.size()) return {std::move(atom), pos};
  const char c = p[pos];
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  std::size_t end = pos + 1;
  bool past_end = false;
  if (c == '*') {
  } else if (c == '+') {
    min = 1;
  } else if (c == '?') {
    max = 1;
  } else if (c == '{') {
    auto [n, at] = digit_run(p, pos + 1);
    min = n;
    if (at >= p.size()) {
      past_end = true;
    } else if (p[at] == '}') {
      max = n;
    } else if (p[at] == ',') {
      if (at + 1 >= p.size() || p[at + 1] == '}') {
        // {n,}
      } else {
        auto [m, after] = digit_run(p, at + 1);
        if (after >= p.size() && after > at + 1) past_end = true;
        max = m;
        at = after;
      }
    }
    if (!past_end) {
      const std::size_t close = p.find('}', at);
      if (close == std::string_view::npos) {
        past_end = true;
      } else {
        end = close + 1;
      }
    }
  } else {
    return {std::move(atom), pos};
  }
  Expr rep = Expr::repeat(std::move(atom), min, max);
  if (past_end) return {std::move(rep), p.size() + 1};
  if (end < p.size() && p[end] == '?') ++end;
  return {std::move(rep), end};
}

}  // namespace

std::pair<std::uint8_t, std::size_t> parse_escape_byte(std::string_view p, std::size_t pos) {
  if (pos + 1 >= p.size()) return {kBackslash, pos + 1};
  const char c = p[pos + 1];
  switch (c) {
    case 'n':
      return {10, pos + 2};
    case 'r':
      return {13, pos + 2};
    case 't':
      return {9, pos + 2};
    case 'x':
      if (pos + 3 < p.size()) {
        auto hex = [](char h) -> std::uint8_t {
          if (h >= '0' && h <= '9') return static_cast<std::uint8_t>(h - '0');
          if (h >= 'a' && h <= 'f') return static_cast<std::uint8_t>(h - 'a' + 10);
          if (h >= 'A' && h <= 'F') return static_cast<std::uint8_t>(h - 'A' + 10);
          return 0;
        };
        return {static_cast<std::uint8_t>(hex(p[pos + 2]) * 16 + hex(p[pos + 3])), pos + 4};
      }
      break;
    default:
      break;
  }
  return {static_cast<std::uint8_t>(c), pos + 2};
}

std::pair<ClassAtom, std::size_t> parse_utf8_class_atom(std::string_view p, std::size_t pos) {
  if (pos >= p.size() || p[pos] == ']') return {ClassEnd{}, pos >= p.size() ? pos : pos + 1};
  if (p[pos] == '\\') {
    if (auto u = decode_unicode_escape(p, pos)) return {ClassChar{u->first}, u->second};
    if (pos + 1 >= p.size()) return {ClassByte{kBackslash}, pos + 1};
    if (!is_ascii(p[pos + 1])) {
      bool valid = false;
      auto [c, end] = detail::lenient_char_at(p, pos + 1, &valid);
      if (valid) return {ClassChar{c}, end};
      return {ClassByte{static_cast<std::uint8_t>(c)}, end};
    }
    auto [b, end] = parse_escape_byte(p, pos);
    return {ClassByte{b}, end};
  }
  if (!is_ascii(p[pos])) {
    bool valid = false;
    auto [c, end] = detail::lenient_char_at(p, pos, &valid);
    if (valid) return {ClassChar{c}, end};
    return {ClassByte{static_cast<std::uint8_t>(c)}, end};
  }
  return {ClassByte{static_cast<std::uint8_t>(p[pos])}, pos + 1};
}

ParsedRegex parse_sequence(std::string_view p, std::size_t pos, bool utf8, std::size_t depth) {
  if (pos >= p.size()) return {Expr::epsilon(), pos};
  std::vector<Expr> items;
  while (pos < p.size() && p[pos] != ')' && p[pos] != '|') {
    ParsedRegex atom = parse_atom(p, pos, utf8, depth);
    if (atom.end > p.size()) return atom;
    ParsedRegex item = parse_quantifier(p, std::move(atom.expr), atom.end);
    if (item.end > p.size()) return item;
    items.push_back(std::move(item.expr));
    pos = item.end;
  }
  if (items.empty()) return {Expr::epsilon(), pos};
  if (items.size() == 1) return {std::move(items[0]), pos};
  return {Expr::seq(std::move(items)), pos};
}

ParsedRegex parse_alternation(std::string_view p, std::size_t pos, bool utf8, std::size_t depth) {
  ParsedRegex first = parse_sequence(p, pos, utf8, depth);
  if (first.end >= p.size() || p[first.end] != '|') return first;
  std::vector<Expr> alts;
  alts.push_back(std::move(first.expr));
  pos = first.end;
  while (pos < p.size() && p[pos] == '|') {
    ParsedRegex next = parse_sequence(p, pos + 1, utf8, depth);
    if (next.end > p.size()) return next;
    alts.push_back(std::move(next.expr));
    pos = next.end;
  }
  return {Expr::choice(std::move(alts)), pos};
}

Expr parse_regex(std::string_view pattern, bool utf8) {
  ParsedRegex parsed = parse_alternation(pattern, 0, utf8, 0);
  if (parsed.end == pattern.size()) return std::move(parsed.expr);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(pattern[i]);
    if (b != kBackslash || i + 1 >= pattern.size()) {
      bytes.push_back(b);
      continue;
    }
    const char n = pattern[++i];
    bytes.push_back(n == 't' ? 9 : n == 'r' ? 13 : n == 'n' ? 10 : static_cast<std::uint8_t>(n));
  }
  return Expr::u8seq(std::move(bytes));
}

}  // namespace kestrix::lexer
