// JSON Schema pattern text to a lexer byte expression with search meaning.
//
// When: the compatibility-mode preflight compares pattern-property patterns
// for disjointness, and the literal checks test names against patterns; the
// lexer's own dialect (full-match, no anchors) differs from the ECMAScript
// syntax schemas use. Rather than a second regex engine we translate each
// parsed pattern (pattern_tree.h) into an Expr over UTF-8 bytes and let the
// lexer's automata decide.
//
// What: a class becomes UTF-8 byte alternatives (surrogates have no encoding
// and are dropped). Each top-level alternative is padded with "any
// characters" on every side that is not anchored by a leading start or a
// trailing end assertion.
//
// Tricky: the reader already tells syntax errors from unsupported
// constructs; here only assertions are left to refuse: anchors anywhere but
// the two ends of a top-level alternative, and word boundaries. Captures
// are not looked through for anchors ("(^a)" is refused).
//
// Cost: linear in the tree. Capture groups nest at most kMaxAnalysedGroupDepth
// here (non-capturing groups leave no node behind),
// and the unrolled size of counted repetitions is estimated and capped, so
// no pattern can make the later automaton large.
#include "ecma_pattern.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/json_schema/limits.h"
#include "kestrix/json_schema/pattern_tree.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::json_schema {
namespace {

using lexer::Expr;

constexpr std::size_t kMaxAnalysedGroupDepth = 128;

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

Fragment class_fragment(const std::vector<PatternRange>& r0) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> r;
  for (auto [lo, hi] : r0) {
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
  std::vector<std::pair<std::uint32_t, std::uint32_t>> wide;
  for (auto [lo, hi] : r) {
    if (lo < 0x80) {
      ascii |= lexer::U8Set::from_range(static_cast<std::uint8_t>(lo),
                                        static_cast<std::uint8_t>(std::min<std::uint32_t>(hi, 0x7F)));
      if (hi >= 0x80) wide.emplace_back(0x80, hi);
    } else {
      wide.emplace_back(lo, hi);
    }
  }
  Expr e = lexer::positive_utf8_class_expr(ascii, wide);
  return {std::move(e), 1 + 4 * wide.size()};
}

Fragment any_char_fragment() { return class_fragment({{0, 0x10FFFF}}); }

class Translator {
 public:
  std::optional<std::string> unsupported;

  Fragment node(const PatternNode& n, std::size_t depth) {
    if (depth > kMaxAnalysedGroupDepth) {
      refuse("groups nested too deeply to analyse");
      return {Expr::epsilon(), 1};
    }
    return std::visit([&](const auto& x) { return visit(x, depth); }, n.variant());
  }

 private:
  void refuse(std::string m) {
    if (!unsupported) unsupported = std::move(m);
  }

  Fragment visit(const pn::Empty&, std::size_t) { return {Expr::epsilon(), 1}; }
  Fragment visit(const pn::Literal& l, std::size_t) {
    std::uint64_t chars = 0;
    for (const char c : l.bytes) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return {Expr::literal(l.bytes), std::max<std::uint64_t>(chars, 1)};
  }
  Fragment visit(const PatternClass& c, std::size_t) { return class_fragment(c.ranges); }
  Fragment visit(const pn::Assertion& a, std::size_t) {
    if (a.kind == PatternAssertion::WordBoundary || a.kind == PatternAssertion::NotWordBoundary) {
      refuse("word boundaries are not supported");
    } else {
      refuse("anchors inside the pattern are not supported");
    }
    return {Expr::epsilon(), 1};
  }
  Fragment visit(const pn::Repetition& r, std::size_t depth) {
    Fragment f = node(*r.inner, depth);
    const std::uint64_t copies = std::max<std::uint64_t>(r.max.value_or(r.min), 1);
    std::optional<std::uint64_t> hi;
    if (r.max) hi = *r.max;
    return {Expr::repeat(std::move(f.expr), r.min, hi), sat_add(sat_mul(f.size, copies), 1)};
  }
  Fragment visit(const pn::Capture& c, std::size_t depth) { return node(*c.inner, depth + 1); }
  Fragment visit(const pn::Concat& c, std::size_t depth) {
    std::vector<Expr> seq;
    std::uint64_t size = 0;
    for (const PatternNode& it : c.items) {
      Fragment f = node(it, depth);
      size = sat_add(size, f.size);
      seq.push_back(std::move(f.expr));
    }
    return {lexer::make_seq(std::move(seq)), std::max<std::uint64_t>(size, 1)};
  }
  Fragment visit(const pn::Alternation& a, std::size_t depth) {
    std::vector<Expr> alts;
    std::uint64_t size = 0;
    for (const PatternNode& it : a.items) {
      Fragment f = node(it, depth);
      size = sat_add(size, f.size);
      alts.push_back(std::move(f.expr));
    }
    return {lexer::make_choice(std::move(alts)), std::max<std::uint64_t>(size, 1)};
  }
};

bool is_assertion(const PatternNode& n, PatternAssertion kind) {
  const auto* a = n.as<pn::Assertion>();
  return a && a->kind == kind;
}

// One top-level alternative with its anchors and search padding.
Fragment top_alternative(const PatternNode& alt, Translator& t) {
  bool start = false;
  bool end = false;
  std::vector<const PatternNode*> items;
  if (const auto* c = alt.as<pn::Concat>()) {
    for (const PatternNode& it : c->items) items.push_back(&it);
  } else {
    items.push_back(&alt);
  }
  if (!items.empty() && is_assertion(*items.front(), PatternAssertion::StartText)) {
    start = true;
    items.erase(items.begin());
  }
  if (!items.empty() && is_assertion(*items.back(), PatternAssertion::EndText)) {
    end = true;
    items.pop_back();
  }
  std::vector<Expr> seq;
  std::uint64_t size = 0;
  auto pad = [&] {
    Fragment any = any_char_fragment();
    size = sat_add(size, any.size);
    seq.push_back(Expr::repeat(std::move(any.expr), 0, std::nullopt));
  };
  if (!start) pad();
  for (const PatternNode* it : items) {
    Fragment f = t.node(*it, 0);
    size = sat_add(size, f.size);
    seq.push_back(std::move(f.expr));
  }
  if (!end) pad();
  return {lexer::make_seq(std::move(seq)), size};
}

}  // namespace

base::Result<lexer::Expr, EcmaPatternError> ecma_search_pattern_expr(std::string_view pattern) {
  auto tree = parse_pattern(pattern);
  if (!tree.ok()) {
    const PatternParseError& e = tree.error();
    const auto kind = e.kind == PatternParseError::Kind::Invalid ? EcmaPatternError::Kind::Invalid
                                                                  : EcmaPatternError::Kind::Unsupported;
    return base::Err<EcmaPatternError>{{kind, e.message}};
  }
  Translator t;
  std::vector<Expr> out;
  std::uint64_t total = 0;
  auto add = [&](const PatternNode& alt) {
    Fragment f = top_alternative(alt, t);
    total = sat_add(total, f.size);
    out.push_back(std::move(f.expr));
  };
  if (const auto* a = tree.value().as<pn::Alternation>()) {
    for (const PatternNode& alt : a->items) add(alt);
  } else {
    add(tree.value());
  }
  if (!t.unsupported && total > kMaxPatternAutomatonSize) t.unsupported = "pattern too large to analyse";
  if (t.unsupported) return base::Err<EcmaPatternError>{{EcmaPatternError::Kind::Unsupported, *t.unsupported}};
  return lexer::make_choice(std::move(out));
}

}  // namespace kestrix::json_schema
