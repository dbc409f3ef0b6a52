// JSON Schema pattern text to a lexer byte expression with search meaning.
//
// When: the compatibility-mode preflight compares pattern-property patterns
// for disjointness, and the lexer's own dialect (full-match, no anchors)
// differs from the ECMAScript syntax schemas use. Rather than a second regex
// engine we translate each pattern into an Expr over UTF-8 bytes and let the
// lexer's automata decide.
//
// What: a recursive-descent reader of the ECMAScript pattern grammar (with
// the lenient literal reading of stray "{", "}" and "]" that browsers use).
// Characters are Unicode scalars; a class is a sorted list of scalar ranges
// turned into UTF-8 byte alternatives (surrogates have no encoding and are
// dropped). Each top-level alternative is padded with "any characters" on
// every side that is not anchored by a leading "^" or trailing "$".
//
// Tricky: syntax errors and unsupported constructs are told apart. The whole
// text is read before deciding, so a pattern with a look-ahead and a syntax
// error later on is invalid, not unsupported. Anchors anywhere but the two
// ends of a top-level alternative, look-around, back-references, word
// boundaries and property classes are unsupported.
//
// Cost: linear in the pattern; group nesting is capped, and the unrolled
// size of counted repetitions is estimated and capped, so no pattern can make
// the later automaton large.
#include "ecma_pattern.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/json_schema/limits.h"
#include "kestrix/base/text.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::json_schema {
namespace {

using lexer::Expr;
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t kMaxScalar = 0x10FFFF;
constexpr std::size_t kMaxGroupDepth = 128;

Ranges normalise(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (auto [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

Ranges complement(const Ranges& r0) {
  Ranges r = normalise(r0);
  Ranges out;
  std::uint32_t next = 0;
  for (auto [lo, hi] : r) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxScalar) out.emplace_back(next, kMaxScalar);
  return out;
}

Ranges digits() { return {{'0', '9'}}; }
Ranges word() { return normalise({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}); }
Ranges space() {
  return normalise({{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
                    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}});
}
Ranges line_terminators() { return normalise({{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}}); }

// A translated fragment and its estimated automaton size.
struct Fragment {
  Expr expr;
  std::uint64_t size = 1;
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

Fragment class_fragment(const Ranges& r0) {
  Ranges r;
  for (auto [lo, hi] : normalise(r0)) {
    // Surrogates have no UTF-8 encoding.
    if (hi < 0xD800 || lo > 0xDFFF) {
      r.emplace_back(lo, hi);
      continue;
    }
    if (lo < 0xD800) r.emplace_back(lo, 0xD7FF);
    if (hi > 0xDFFF) r.emplace_back(0xE000, hi);
  }
  // An empty byte class matches nothing (the lexer compiles an empty choice
  // as the empty string).
  if (r.empty()) return {Expr::u8class(lexer::U8Set()), 1};
  lexer::U8Set ascii;
  Ranges wide;
  for (auto [lo, hi] : r) {
    if (lo < 0x80) {
      ascii |= (lexer::U8Set::from_range(static_cast<std::uint8_t>(lo),
                                                        static_cast<std::uint8_t>(std::min<std::uint32_t>(hi, 0x7F))));
      if (hi >= 0x80) wide.emplace_back(0x80, hi);
    } else {
      wide.emplace_back(lo, hi);
    }
  }
  Expr e = lexer::positive_utf8_class_expr(ascii, wide);
  return {std::move(e), 1 + 4 * wide.size()};
}

Fragment any_char_fragment() { return class_fragment({{0, kMaxScalar}}); }

class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  base::Result<Expr, EcmaPatternError> run() {
    std::vector<Fragment> alts;
    do {
      alts.push_back(top_alternative());
      if (stopped_) break;
    } while (eat('|'));
    if (!stopped_ && pos_ < p_.size()) fail_invalid(p_[pos_] == ')' ? "unmatched ')'" : "unexpected character");
    if (invalid_) return base::Err<EcmaPatternError>{{EcmaPatternError::Kind::Invalid, *invalid_}};
    std::uint64_t total = 0;
    std::vector<Expr> out;
    for (auto& a : alts) {
      total = sat_add(total, a.size);
      out.push_back(std::move(a.expr));
    }
    if (!unsupported_ && total > kMaxPatternAutomatonSize) unsupported("pattern too large to analyse");
    if (unsupported_) return base::Err<EcmaPatternError>{{EcmaPatternError::Kind::Unsupported, *unsupported_}};
    return lexer::make_choice(std::move(out));
  }

 private:
  std::string_view p_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<std::string> invalid_;
  std::optional<std::string> unsupported_;
  // Reading ended early: a syntax error, or nesting too deep to follow.
  bool stopped_ = false;

  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return at_end() ? '\0' : p_[pos_]; }
  bool eat(char c) {
    if (!at_end() && p_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void fail_invalid(std::string m) {
    if (!invalid_) invalid_ = std::move(m);
    stopped_ = true;
    pos_ = p_.size();
  }
  // A valid pattern may nest deeper than we follow; it is not analysed.
  void abandon(std::string m) {
    unsupported(std::move(m));
    stopped_ = true;
    pos_ = p_.size();
  }
  void unsupported(std::string m) {
    if (!unsupported_) unsupported_ = std::move(m);
  }

  std::uint32_t next_scalar() {
    auto [c, end] = lexer::utf8_char_at(p_, pos_);
    pos_ = end;
    return c;
  }

  // One top-level alternative with its anchors and search padding.
  Fragment top_alternative() {
    const bool start_anchor = eat('^');
    std::vector<Fragment> items = sequence(/*top=*/true);
    bool end_anchor = false;
    if (!items.empty() && end_anchor_at_back_) {
      end_anchor = true;
      end_anchor_at_back_ = false;
    }
    std::vector<Expr> seq;
    std::uint64_t size = 0;
    if (!start_anchor) {
      Fragment any = any_char_fragment();
      size = sat_add(size, any.size);
      seq.push_back(Expr::repeat(std::move(any.expr), 0, std::nullopt));
    }
    for (auto& it : items) {
      size = sat_add(size, it.size);
      seq.push_back(std::move(it.expr));
    }
    if (!end_anchor) {
      Fragment any = any_char_fragment();
      size = sat_add(size, any.size);
      seq.push_back(Expr::repeat(std::move(any.expr), 0, std::nullopt));
    }
    return {lexer::make_seq(std::move(seq)), size};
  }
  bool end_anchor_at_back_ = false;

  Fragment disjunction() {
    std::vector<Expr> alts;
    std::uint64_t size = 0;
    do {
      std::vector<Fragment> items = sequence(/*top=*/false);
      std::vector<Expr> seq;
      for (auto& it : items) {
        size = sat_add(size, it.size);
        seq.push_back(std::move(it.expr));
      }
      alts.push_back(lexer::make_seq(std::move(seq)));
    } while (!stopped_ && eat('|'));
    return {lexer::make_choice(std::move(alts)), std::max<std::uint64_t>(size, 1)};
  }

  std::vector<Fragment> sequence(bool top) {
    std::vector<Fragment> items;
    while (!at_end() && !stopped_ && peek() != '|' && peek() != ')') {
      const char c = peek();
      if (c == '^') {
        ++pos_;
        unsupported("anchors inside the pattern are not supported");
        continue;
      }
      if (c == '$') {
        ++pos_;
        if (top && (at_end() || peek() == '|')) {
          end_anchor_at_back_ = true;
          // An empty alternative "$" still anchors; mark with an empty item.
          if (items.empty()) items.push_back({Expr::epsilon(), 1});
          return items;
        }
        unsupported("anchors inside the pattern are not supported");
        continue;
      }
      std::optional<Fragment> atom = read_atom();
      if (stopped_) break;
      if (!atom) continue;  // an assertion: no characters
      quantify(*atom);
      items.push_back(std::move(*atom));
    }
    return items;
  }

  std::optional<std::uint64_t> read_number() {
    std::size_t start = pos_;
    std::uint64_t v = 0;
    bool overflow = false;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(peek() - '0');
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      else v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return overflow ? UINT64_MAX : v;
  }

  // A "{n}", "{n,}" or "{n,m}" at pos_: its bounds, or nothing (and pos_
  // unchanged) when the brace is a literal.
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> braced_quantifier() {
    const std::size_t save = pos_;
    if (!eat('{')) return std::nullopt;
    auto lo = read_number();
    if (!lo) {
      pos_ = save;
      return std::nullopt;
    }
    std::optional<std::uint64_t> hi = lo;
    if (eat(',')) hi = read_number();
    if (!eat('}')) {
      pos_ = save;
      return std::nullopt;
    }
    return std::make_pair(*lo, hi);
  }

  void quantify(Fragment& atom) {
    std::uint64_t lo = 0;
    std::optional<std::uint64_t> hi;
    const char c = peek();
    if (c == '*') {
      ++pos_;
    } else if (c == '+') {
      ++pos_;
      lo = 1;
    } else if (c == '?') {
      ++pos_;
      hi = 1;
    } else if (auto b = braced_quantifier()) {
      lo = b->first;
      hi = b->second;
      if (hi && *hi < lo) {
        fail_invalid("numbers out of order in {} quantifier");
        return;
      }
    } else {
      return;
    }
    eat('?');  // a lazy quantifier matches the same strings
    if (peek() == '*' || peek() == '+' || peek() == '?' || (peek() == '{' && braced_quantifier_ahead())) {
      fail_invalid("nothing to repeat");
      return;
    }
    const std::uint64_t copies = std::max<std::uint64_t>(hi.value_or(lo), 1);
    atom.size = sat_add(sat_mul(atom.size, copies), 1);
    atom.expr = Expr::repeat(std::move(atom.expr), lo, hi);
  }

  bool braced_quantifier_ahead() {
    const std::size_t save = pos_;
    const bool yes = braced_quantifier().has_value();
    pos_ = save;
    return yes;
  }

  // An atom, or nothing for a zero-width assertion (already recorded as
  // unsupported).
  std::optional<Fragment> read_atom() {
    const char c = peek();
    switch (c) {
      case '.':
        ++pos_;
        return class_fragment(complement(line_terminators()));
      case '*':
      case '+':
      case '?':
        fail_invalid("nothing to repeat");
        return std::nullopt;
      case '{':
        if (braced_quantifier_ahead()) {
          fail_invalid("nothing to repeat");
          return std::nullopt;
        }
        ++pos_;
        return literal('{');
      case '[':
        return read_class();
      case '(':
        return read_group();
      case '\\':
        return read_escape();
      default:
        return literal(next_scalar());
    }
  }

  static Fragment literal(std::uint32_t c) { return class_fragment({{c, c}}); }

  std::optional<Fragment> read_group() {
    ++pos_;
    if (++depth_ > kMaxGroupDepth) {
      abandon("groups nested too deeply to analyse");
      return std::nullopt;
    }
    bool assertion = false;
    if (eat('?')) {
      if (eat(':')) {
      } else if (eat('=') || eat('!')) {
        assertion = true;
      } else if (eat('<')) {
        if (eat('=') || eat('!')) {
          assertion = true;
        } else {
          const std::size_t name_start = pos_;
          while (!at_end() && peek() != '>') ++pos_;
          if (at_end() || pos_ == name_start) {
            fail_invalid("invalid group name");
            return std::nullopt;
          }
          ++pos_;
        }
      } else {
        fail_invalid("invalid group");
        return std::nullopt;
      }
    }
    Fragment inner = disjunction();
    --depth_;
    if (stopped_) return std::nullopt;
    if (!eat(')')) {
      fail_invalid("unterminated group");
      return std::nullopt;
    }
    if (assertion) {
      unsupported("look-around assertions are not supported");
      // Quantifiers on assertions are allowed in the lenient reading.
      Fragment dummy{Expr::epsilon(), 1};
      quantify(dummy);
      return std::nullopt;
    }
    return inner;
  }

  std::optional<std::uint32_t> hex_digits(std::size_t n) {
    if (p_.size() - pos_ < n) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char h = p_[pos_ + i];
      int d = -1;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += n;
    return v;
  }

  // "\u" escapes: four digits (a surrogate pair joined), or "{...}".
  std::optional<std::uint32_t> unicode_escape() {
    if (eat('{')) {
      std::uint32_t v = 0;
      std::size_t digits = 0;
      while (!at_end() && peek() != '}') {
        auto d = hex_digits(1);
        if (!d || (v = v * 16 + *d) > kMaxScalar) return std::nullopt;
        ++digits;
      }
      if (!eat('}') || digits == 0) return std::nullopt;
      return v;
    }
    auto v = hex_digits(4);
    if (!v) return std::nullopt;
    if (*v >= 0xD800 && *v <= 0xDBFF && p_.substr(pos_, 2) == "\\u") {
      const std::size_t save = pos_;
      pos_ += 2;
      auto lo = hex_digits(4);
      if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) return 0x10000 + ((*v - 0xD800) << 10) + (*lo - 0xDC00);
      pos_ = save;
    }
    return v;
  }

  // The escape after a backslash as a character set; `in_class` reads "\b"
  // as backspace. Nothing for assertions and unsupported escapes.
  std::optional<Ranges> escape_set(bool in_class) {
    if (at_end()) {
      fail_invalid("\\ at end of pattern");
      return std::nullopt;
    }
    const char c = p_[pos_];
    switch (c) {
      case 'd': ++pos_; return digits();
      case 'D': ++pos_; return complement(digits());
      case 'w': ++pos_; return word();
      case 'W': ++pos_; return complement(word());
      case 's': ++pos_; return space();
      case 'S': ++pos_; return complement(space());
      case 't': ++pos_; return Ranges{{9, 9}};
      case 'n': ++pos_; return Ranges{{10, 10}};
      case 'v': ++pos_; return Ranges{{11, 11}};
      case 'f': ++pos_; return Ranges{{12, 12}};
      case 'r': ++pos_; return Ranges{{13, 13}};
      case 'b':
        ++pos_;
        if (in_class) return Ranges{{8, 8}};
        unsupported("word boundaries are not supported");
        return std::nullopt;
      case 'B':
        ++pos_;
        if (in_class) return Ranges{{'B', 'B'}};
        unsupported("word boundaries are not supported");
        return std::nullopt;
      case 'c': {
        ++pos_;
        const char l = peek();
        if ((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z')) {
          ++pos_;
          const std::uint32_t v = static_cast<std::uint32_t>(l) % 32;
          return Ranges{{v, v}};
        }
        return Ranges{{'\\', '\\'}, {'c', 'c'}};
      }
      case 'x': {
        ++pos_;
        if (auto v = hex_digits(2)) return Ranges{{*v, *v}};
        return Ranges{{'x', 'x'}};
      }
      case 'u': {
        ++pos_;
        if (auto v = unicode_escape()) return Ranges{{*v, *v}};
        fail_invalid("invalid Unicode escape");
        return std::nullopt;
      }
      case 'p':
      case 'P':
        ++pos_;
        if (eat('{')) {
          while (!at_end() && peek() != '}') ++pos_;
          if (!eat('}')) {
            fail_invalid("invalid property name");
            return std::nullopt;
          }
        }
        unsupported("Unicode property classes are not supported");
        return std::nullopt;
      case 'k':
        ++pos_;
        if (!in_class && eat('<')) {
          while (!at_end() && peek() != '>') ++pos_;
          if (!eat('>')) {
            fail_invalid("invalid named reference");
            return std::nullopt;
          }
          unsupported("back-references are not supported");
          return std::nullopt;
        }
        return Ranges{{'k', 'k'}};
      case '0':
        ++pos_;
        if (peek() >= '0' && peek() <= '9') {
          // A legacy octal escape; read up to two more octal digits.
          std::uint32_t v = 0;
          for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i) v = v * 8 + static_cast<std::uint32_t>(p_[pos_++] - '0');
          return Ranges{{v, v}};
        }
        return Ranges{{0, 0}};
      default:
        if (c >= '1' && c <= '9') {
          if (in_class) {
            ++pos_;
            const std::uint32_t v = static_cast<std::uint32_t>(c - '0');
            return Ranges{{v, v}};
          }
          while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
          unsupported("back-references are not supported");
          return std::nullopt;
        }
        {
          const std::uint32_t s = next_scalar();
          return Ranges{{s, s}};
        }
    }
  }

  std::optional<Fragment> read_escape() {
    ++pos_;
    auto set = escape_set(/*in_class=*/false);
    if (!set) return std::nullopt;
    return class_fragment(*set);
  }

  // One class atom: a single scalar (usable as a range end) or a set.
  struct ClassAtom {
    Ranges set;
    std::optional<std::uint32_t> single;
  };
  std::optional<ClassAtom> class_atom() {
    if (peek() == '\\') {
      ++pos_;
      const char c = peek();
      auto set = escape_set(/*in_class=*/true);
      if (!set) return std::nullopt;
      const bool is_class_escape =
          c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S' || c == 'p' || c == 'P';
      if (!is_class_escape && set->size() == 1 && set->front().first == set->front().second)
        return ClassAtom{*set, set->front().first};
      return ClassAtom{*set, std::nullopt};
    }
    const std::uint32_t s = next_scalar();
    return ClassAtom{{{s, s}}, s};
  }

  std::optional<Fragment> read_class() {
    ++pos_;
    const bool negated = eat('^');
    Ranges set;
    while (true) {
      if (at_end()) {
        fail_invalid("unterminated character class");
        return std::nullopt;
      }
      if (eat(']')) break;
      auto a = class_atom();
      if (stopped_) return std::nullopt;
      if (!a) continue;  // an unsupported escape inside a class
      if (peek() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        auto b = class_atom();
        if (stopped_) return std::nullopt;
        if (!b) continue;
        if (a->single && b->single) {
          if (*b->single < *a->single) {
            fail_invalid("range out of order in character class");
            return std::nullopt;
          }
          set.emplace_back(*a->single, *b->single);
        } else {
          // A class escape at either end makes the dash literal.
          set.insert(set.end(), a->set.begin(), a->set.end());
          set.emplace_back('-', '-');
          set.insert(set.end(), b->set.begin(), b->set.end());
        }
        continue;
      }
      set.insert(set.end(), a->set.begin(), a->set.end());
    }
    return class_fragment(negated ? complement(set) : set);
  }
};

}  // namespace

base::Result<lexer::Expr, EcmaPatternError> ecma_search_pattern_expr(std::string_view pattern) {
  if (!base::is_valid_utf8(pattern))
    return base::Err<EcmaPatternError>{{EcmaPatternError::Kind::Invalid, "pattern is not valid UTF-8"}};
  return Reader(pattern).run();
}

}  // namespace kestrix::json_schema
