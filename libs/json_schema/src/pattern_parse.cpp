// Reader of JSON Schema patterns (ECMAScript regular expressions over
// Unicode text) into the pattern tree.
//
// When: every pattern road of the importer (string terminals, the
// property-name matcher, the preflight's disjointness check) starts here,
// after preprocess_ascii_shorthand.
//
// What: recursive descent over the ECMAScript pattern grammar with the
// lenient reading browsers use for stray "{", "}" and "]", legacy octal
// escapes and "\c" without a letter. Characters are Unicode scalars; "\u"
// escapes join surrogate pairs; a lone surrogate becomes a class of itself
// (it has no UTF-8 form, consumers skip it). Runs of literal characters in a
// sequence merge into one literal node.
//
// Tricky: syntax errors and unsupported constructs are told apart, and the
// whole text is read before deciding, so a pattern with a look-ahead and a
// syntax error later on is invalid, not unsupported. Look-around and
// back-references are read (to find syntax errors after them) and dropped.
//
// Cost: linear in the pattern. Group nesting is capped at
// kMaxPatternNesting, which also bounds every recursive walk of the tree;
// past it reading stops and the pattern is unsupported. Counted repetitions
// above kMaxPatternRepeat are unsupported rather than clamped.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/pattern_tree.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::json_schema {
namespace {

using Ranges = std::vector<PatternRange>;

constexpr std::uint32_t kMaxScalar = 0x10FFFF;

Ranges digits() { return {{'0', '9'}}; }
Ranges word() { return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}; }
// ECMAScript's white space and line terminators.
Ranges space() {
  return {{0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
          {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
}
Ranges line_terminators() { return {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}}; }
Ranges complement(Ranges r) { return PatternClass::unicode(std::move(r)).negated().ranges; }

using base::append_utf8;

PatternNode literal_char(std::uint32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) return PatternNode::char_class(PatternClass::unicode({{c, c}}));
  std::string s;
  append_utf8(s, c);
  return PatternNode::literal(std::move(s));
}

// Adjacent literals merge; one item stands alone; none is the empty node.
PatternNode make_concat(std::vector<PatternNode> items) {
  std::vector<PatternNode> out;
  for (PatternNode& it : items) {
    const auto* lit = it.as<pn::Literal>();
    if (lit && !out.empty()) {
      if (const auto* prev = out.back().as<pn::Literal>()) {
        out.back() = PatternNode::literal(prev->bytes + lit->bytes);
        continue;
      }
    }
    out.push_back(std::move(it));
  }
  if (out.empty()) return PatternNode::empty();
  if (out.size() == 1) return std::move(out.front());
  return PatternNode::concat(std::move(out));
}

class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  base::Result<PatternNode, PatternParseError> run() {
    PatternNode tree = disjunction();
    if (!stopped_ && pos_ < p_.size()) fail_invalid(p_[pos_] == ')' ? "unmatched ')'" : "unexpected character");
    if (invalid_) return base::Err<PatternParseError>{{PatternParseError::Kind::Invalid, *invalid_}};
    if (unsupported_) return base::Err<PatternParseError>{{PatternParseError::Kind::Unsupported, *unsupported_}};
    return tree;
  }

 private:
  std::string_view p_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::uint32_t next_capture_ = 1;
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
  // A valid pattern may nest deeper than we follow; it is not read further.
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

  PatternNode disjunction() {
    std::vector<PatternNode> alts;
    do {
      alts.push_back(sequence());
    } while (!stopped_ && eat('|'));
    if (alts.size() == 1) return std::move(alts.front());
    return PatternNode::alternation(std::move(alts));
  }

  PatternNode sequence() {
    std::vector<PatternNode> items;
    while (!at_end() && !stopped_ && peek() != '|' && peek() != ')') {
      const char c = peek();
      if (c == '^' || c == '$') {
        ++pos_;
        items.push_back(PatternNode::assertion(c == '^' ? PatternAssertion::StartText : PatternAssertion::EndText));
        continue;
      }
      std::optional<PatternNode> atom = read_atom();
      if (stopped_) break;
      if (!atom) continue;
      if (atom->as<pn::Assertion>()) {
        items.push_back(std::move(*atom));
        continue;
      }
      quantify(*atom);
      items.push_back(std::move(*atom));
    }
    return make_concat(std::move(items));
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

  bool braced_quantifier_ahead() {
    const std::size_t save = pos_;
    const bool yes = braced_quantifier().has_value();
    pos_ = save;
    return yes;
  }

  // Reads a quantifier after an atom, if any, and wraps the atom.
  void quantify(PatternNode& atom) {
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
    const bool greedy = !eat('?');
    if (peek() == '*' || peek() == '+' || peek() == '?' || (peek() == '{' && braced_quantifier_ahead())) {
      fail_invalid("nothing to repeat");
      return;
    }
    if (lo > kMaxPatternRepeat || (hi && *hi > kMaxPatternRepeat)) {
      unsupported("pattern too large to analyse");
      return;
    }
    std::optional<std::uint32_t> max;
    if (hi) max = static_cast<std::uint32_t>(*hi);
    atom = PatternNode::repetition(std::move(atom), static_cast<std::uint32_t>(lo), max, greedy);
  }

  // An atom, an assertion node, or nothing (a construct the tree does not
  // hold, already recorded, or a syntax error).
  std::optional<PatternNode> read_atom() {
    const char c = peek();
    switch (c) {
      case '.':
        ++pos_;
        return PatternNode::char_class(PatternClass::unicode(complement(line_terminators())));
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
        return literal_char('{');
      case '[':
        return read_class();
      case '(':
        return read_group();
      case '\\':
        return read_escape();
      default:
        return literal_char(next_scalar());
    }
  }

  std::optional<PatternNode> read_group() {
    ++pos_;
    if (++depth_ > kMaxPatternNesting) {
      abandon("groups nested too deeply to analyse");
      return std::nullopt;
    }
    bool assertion = false;
    bool capturing = true;
    std::optional<std::string> name;
    if (eat('?')) {
      capturing = false;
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
          name = std::string(p_.substr(name_start, pos_ - name_start));
          capturing = true;
          ++pos_;
        }
      } else {
        fail_invalid("invalid group");
        return std::nullopt;
      }
    }
    const std::uint32_t index = capturing ? next_capture_++ : 0;
    PatternNode inner = disjunction();
    --depth_;
    if (stopped_) return std::nullopt;
    if (!eat(')')) {
      fail_invalid("unterminated group");
      return std::nullopt;
    }
    if (assertion) {
      unsupported("look-around assertions are not supported");
      // Quantifiers on look-ahead are allowed in the lenient reading.
      PatternNode dummy;
      quantify(dummy);
      return std::nullopt;
    }
    if (capturing) return PatternNode::capture(std::move(inner), index, std::move(name));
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

  struct Escape {
    Ranges set;
    std::optional<std::uint32_t> single;  // one character, usable as a range end
    std::optional<PatternAssertion> assertion;
  };

  // The escape after a backslash; `in_class` reads "\b" as backspace.
  // Nothing for unsupported escapes (recorded) and syntax errors.
  std::optional<Escape> escape(bool in_class) {
    if (at_end()) {
      fail_invalid("\\ at end of pattern");
      return std::nullopt;
    }
    auto one = [](std::uint32_t v) { return Escape{{{v, v}}, v, std::nullopt}; };
    auto set = [](Ranges r) { return Escape{std::move(r), std::nullopt, std::nullopt}; };
    const char c = p_[pos_];
    switch (c) {
      case 'd': ++pos_; return set(digits());
      case 'D': ++pos_; return set(complement(digits()));
      case 'w': ++pos_; return set(word());
      case 'W': ++pos_; return set(complement(word()));
      case 's': ++pos_; return set(space());
      case 'S': ++pos_; return set(complement(space()));
      case 't': ++pos_; return one(9);
      case 'n': ++pos_; return one(10);
      case 'v': ++pos_; return one(11);
      case 'f': ++pos_; return one(12);
      case 'r': ++pos_; return one(13);
      case 'b':
        ++pos_;
        if (in_class) return one(8);
        return Escape{{}, std::nullopt, PatternAssertion::WordBoundary};
      case 'B':
        ++pos_;
        if (in_class) return one('B');
        return Escape{{}, std::nullopt, PatternAssertion::NotWordBoundary};
      case 'c': {
        ++pos_;
        const char l = peek();
        if ((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z')) {
          ++pos_;
          return one(static_cast<std::uint32_t>(l) % 32);
        }
        // No letter: a backslash and a "c", read as two characters.
        return Escape{{{'\\', '\\'}, {'c', 'c'}}, std::nullopt, std::nullopt};
      }
      case 'x': {
        ++pos_;
        if (auto v = hex_digits(2)) return one(*v);
        return one('x');
      }
      case 'u': {
        ++pos_;
        if (auto v = unicode_escape()) return one(*v);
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
        return one('k');
      case '0':
        ++pos_;
        if (peek() >= '0' && peek() <= '9') {
          // A legacy octal escape; up to two more octal digits.
          std::uint32_t v = 0;
          for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
            v = v * 8 + static_cast<std::uint32_t>(p_[pos_++] - '0');
          return one(v);
        }
        return one(0);
      default:
        if (c >= '1' && c <= '9') {
          if (in_class) {
            ++pos_;
            return one(static_cast<std::uint32_t>(c - '0'));
          }
          while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
          unsupported("back-references are not supported");
          return std::nullopt;
        }
        return one(next_scalar());
    }
  }

  std::optional<PatternNode> read_escape() {
    ++pos_;
    auto e = escape(/*in_class=*/false);
    if (!e) return std::nullopt;
    if (e->assertion) return PatternNode::assertion(*e->assertion);
    if (e->single) return literal_char(*e->single);
    // "\c" without a letter stands for two literal characters.
    if (e->set.size() == 2 && e->set[0].lo == '\\' && e->set[1].lo == 'c') return PatternNode::literal("\\c");
    return PatternNode::char_class(PatternClass::unicode(std::move(e->set)));
  }

  // One class atom: a set, and the single character when it can end a range.
  std::optional<Escape> class_atom() {
    if (peek() == '\\') {
      ++pos_;
      const char c = peek();
      auto e = escape(/*in_class=*/true);
      if (!e) return std::nullopt;
      const bool is_class_escape = c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S';
      if (is_class_escape) e->single.reset();
      return e;
    }
    const std::uint32_t s = next_scalar();
    return Escape{{{s, s}}, s, std::nullopt};
  }

  std::optional<PatternNode> read_class() {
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
          set.push_back({*a->single, *b->single});
        } else {
          // A class escape at either end makes the dash literal.
          set.insert(set.end(), a->set.begin(), a->set.end());
          set.push_back({'-', '-'});
          set.insert(set.end(), b->set.begin(), b->set.end());
        }
        continue;
      }
      set.insert(set.end(), a->set.begin(), a->set.end());
    }
    PatternClass cls = PatternClass::unicode(std::move(set));
    return PatternNode::char_class(negated ? cls.negated() : std::move(cls));
  }
};

}  // namespace

base::Result<PatternNode, PatternParseError> parse_pattern(std::string_view pattern) {
  if (!base::is_valid_utf8(pattern))
    return base::Err<PatternParseError>{{PatternParseError::Kind::Invalid, "pattern is not valid UTF-8"}};
  return Reader(pattern).run();
}

}  // namespace kestrix::json_schema
