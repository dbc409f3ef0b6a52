// Length analysis of parsed patterns and the complexity scores of pattern ∩
// length terminals.
//
// What it computes: fixed lengths and [min, max] bounds in decoded
// characters, the relation of a pattern's lengths to the length keywords,
// the rewrite of ^...X{lo,hi}...$ into the counted repetition the bounds
// allow, and a score that grows with what the lexer product of the pattern
// and a length bound L costs: every variable repetition contributes one
// state set per length it can take, and two variable items side by side
// multiply (the k²·(L+1) term).
//
// When it applies: before the constrained string terminal is built, and for
// array items whose pattern might be repeated in one terminal.
//
// Cost: one parse and one walk per call (the array score walks twice);
// nothing is cached. The walk recurses, bounded by the reader's nesting cap.
//
// Tricky: every sum and product saturates at 2^64-1 or makes the answer
// absent, as each function says; patterns come from untrusted schemas and a
// {99999}{99999} nest must not wrap into a small score.
#include "kestrix/json_schema/pattern_length.h"

#include <limits>

#include "kestrix/json_schema/preflight.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > kMax - b) return std::nullopt;
  return a + b;
}
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return std::nullopt;
  return a * b;
}

// Scalar count of well-formed UTF-8, or absent.
std::optional<std::uint64_t> utf8_chars(std::string_view bytes) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    ++n;
  }
  return n;
}

const PatternNode& through_captures(const PatternNode& node) {
  const PatternNode* n = &node;
  while (const auto* c = n->as<pn::Capture>()) n = &*c->inner;
  return *n;
}

}  // namespace

std::optional<std::uint64_t> fixed_decoded_pattern_length(const PatternNode& raw) {
  const PatternNode& node = through_captures(raw);
  if (node.as<pn::Empty>()) return 0;
  if (node.as<PatternClass>()) return 1;
  if (const auto* l = node.as<pn::Literal>()) return utf8_chars(l->bytes);
  if (node.as<pn::Assertion>()) return std::nullopt;
  if (const auto* r = node.as<pn::Repetition>()) {
    if (!r->max || *r->max != r->min) return std::nullopt;
    auto f = fixed_decoded_pattern_length(*r->inner);
    if (!f) return std::nullopt;
    return checked_mul(r->min, *f);
  }
  if (const auto* c = node.as<pn::Concat>()) {
    std::uint64_t sum = 0;
    for (const PatternNode& item : c->items) {
      auto f = fixed_decoded_pattern_length(item);
      if (!f) return std::nullopt;
      auto s = checked_add(sum, *f);
      if (!s) return std::nullopt;
      sum = *s;
    }
    return sum;
  }
  if (const auto* a = node.as<pn::Alternation>()) {
    std::optional<std::uint64_t> common;
    for (const PatternNode& item : a->items) {
      auto f = fixed_decoded_pattern_length(item);
      if (!f || (common && *common != *f)) return std::nullopt;
      common = f;
    }
    return common;
  }
  return std::nullopt;
}

std::optional<PatternLengthBounds> decoded_pattern_length_bounds(const PatternNode& raw) {
  const PatternNode& node = through_captures(raw);
  if (node.as<pn::Empty>() || node.as<pn::Assertion>()) return PatternLengthBounds{0, 0};
  if (node.as<PatternClass>()) return PatternLengthBounds{1, 1};
  if (const auto* l = node.as<pn::Literal>()) {
    auto n = utf8_chars(l->bytes);
    if (!n) return std::nullopt;
    return PatternLengthBounds{*n, *n};
  }
  if (const auto* r = node.as<pn::Repetition>()) {
    auto inner = decoded_pattern_length_bounds(*r->inner);
    if (!inner) return std::nullopt;
    auto lo = checked_mul(inner->min, r->min);
    if (!lo) return std::nullopt;
    PatternLengthBounds out{*lo, std::nullopt};
    if (inner->max && r->max) {
      auto hi = checked_mul(*inner->max, *r->max);
      if (!hi) return std::nullopt;
      out.max = *hi;
    }
    return out;
  }
  if (const auto* c = node.as<pn::Concat>()) {
    PatternLengthBounds out{0, 0};
    for (const PatternNode& item : c->items) {
      auto b = decoded_pattern_length_bounds(item);
      if (!b) return std::nullopt;
      auto lo = checked_add(out.min, b->min);
      if (!lo) return std::nullopt;
      out.min = *lo;
      if (out.max && b->max) {
        auto hi = checked_add(*out.max, *b->max);
        if (!hi) return std::nullopt;
        out.max = *hi;
      } else {
        out.max.reset();
      }
    }
    return out;
  }
  if (const auto* a = node.as<pn::Alternation>()) {
    if (a->items.empty()) return PatternLengthBounds{0, 0};
    PatternLengthBounds out{kMax, 0};
    for (const PatternNode& item : a->items) {
      auto b = decoded_pattern_length_bounds(item);
      if (!b) return std::nullopt;
      out.min = std::min(out.min, b->min);
      if (out.max && b->max) {
        out.max = std::max(*out.max, *b->max);
      } else {
        out.max.reset();
      }
    }
    return out;
  }
  return std::nullopt;
}

PatternLengthComplexity pattern_hir_length_complexity(const PatternNode& raw, std::uint64_t l) {
  const PatternNode& node = through_captures(raw);
  PatternLengthComplexity out;
  if (node.as<pn::Literal>() || node.as<PatternClass>()) {
    out.max_len = 1;
    out.min_len = 1;
    return out;
  }
  if (const auto* c = node.as<pn::Concat>()) {
    std::uint64_t k = 0;
    for (const PatternNode& item : c->items) {
      const PatternLengthComplexity s = pattern_hir_length_complexity(item, l);
      out.bounded = out.bounded && s.bounded;
      out.max_len = sat_add(out.max_len, s.max_len);
      out.min_len = sat_add(out.min_len, s.min_len);
      out.variable_repeats = sat_add(out.variable_repeats, s.variable_repeats);
      out.variable = out.variable || s.variable;
      out.score = sat_add(out.score, s.score);
      if (s.variable) ++k;
    }
    if (k >= 2) out.score = sat_add(out.score, sat_mul(sat_mul(k, k), sat_add(l, 1)));
    return out;
  }
  if (const auto* a = node.as<pn::Alternation>()) {
    out.min_len = a->items.empty() ? 0 : kMax;
    for (const PatternNode& item : a->items) {
      const PatternLengthComplexity s = pattern_hir_length_complexity(item, l);
      out.bounded = out.bounded && s.bounded;
      out.max_len = std::max(out.max_len, s.max_len);
      out.min_len = std::min(out.min_len, s.min_len);
      out.variable_repeats = sat_add(out.variable_repeats, s.variable_repeats);
      out.variable = out.variable || s.variable;
      out.score = sat_add(out.score, s.score);
    }
    if (!a->items.empty()) out.score = sat_add(out.score, a->items.size() - 1);
    return out;
  }
  if (const auto* r = node.as<pn::Repetition>()) {
    const PatternLengthComplexity c = pattern_hir_length_complexity(*r->inner, l);
    const bool exact = r->max && *r->max == r->min;
    const std::uint64_t cap = c.min_len == 0 ? l : l / c.min_len;
    const std::uint64_t top = r->max ? std::min<std::uint64_t>(cap, *r->max) : cap;
    const std::uint64_t f = (top > r->min ? top - r->min : 0) + 1;
    out.score = sat_mul(f, c.score);
    if (!exact && c.min_len > 0) out.score = sat_add(out.score, f);
    if (!exact && c.variable_repeats > 0) {
      out.score = sat_add(out.score, sat_mul(sat_mul(f, sat_add(c.variable_repeats, 1)), sat_add(l, 1)));
    }
    out.variable_repeats = c.variable_repeats;
    if (!exact && c.min_len > 0) out.variable_repeats = sat_add(out.variable_repeats, 1);
    out.variable = exact ? c.variable : true;
    out.min_len = sat_mul(c.min_len, r->min);
    out.bounded = r->max.has_value() && c.bounded;
    out.max_len = sat_mul(c.max_len, r->max.value_or(0));
    return out;
  }
  // Empty and zero-width assertions: nothing to match, nothing to score.
  return out;
}

std::uint64_t pattern_max_length_complexity_score(std::string_view pattern, std::uint64_t l) {
  auto tree = parse_pattern(pattern);
  if (!tree.ok()) return kMax;
  return pattern_hir_length_complexity(strip_outer_anchors(tree.value()).tree, l).score;
}

std::optional<std::uint64_t> pattern_array_repeat_complexity_score(std::string_view pattern, bool has_max,
                                                                   std::uint64_t max) {
  auto tree = parse_pattern(pattern);
  if (!tree.ok()) return std::nullopt;
  const PatternNode stripped = strip_outer_anchors(tree.value()).tree;
  const PatternLengthComplexity own = pattern_hir_length_complexity(stripped, 0);
  if (!has_max && !own.bounded) return std::nullopt;
  const std::uint64_t l = has_max ? max : own.max_len;
  return sat_add(sat_add(pattern_hir_length_complexity(stripped, l).score, l), 3);
}

PatternLengthRelation pattern_length_envelope_relation(std::string_view pattern, std::uint64_t min,
                                                       std::uint64_t max) {
  auto tree = parse_pattern(pattern);
  if (!tree.ok()) return PatternLengthRelation::Undetermined;
  const StrippedPattern s = strip_outer_absolute_anchors(tree.value());
  const auto bounds = decoded_pattern_length_bounds(s.tree);
  if (!bounds) return PatternLengthRelation::Undetermined;
  if (bounds->min > max) return PatternLengthRelation::Disjoint;
  if (s.start_anchored && s.end_anchored && bounds->max) {
    if (*bounds->max < min) return PatternLengthRelation::Disjoint;
    if (bounds->min >= min && *bounds->max <= max) return PatternLengthRelation::Inside;
  }
  return PatternLengthRelation::Overlapping;
}

PatternClamp clamp_absolute_single_fixed_width_repetition(std::string_view pattern, std::uint64_t min,
                                                          std::uint64_t max) {
  const PatternClamp not_applicable{};
  auto tree = parse_pattern(pattern);
  if (!tree.ok()) return not_applicable;
  const StrippedPattern s = strip_outer_absolute_anchors(tree.value());
  if (!s.start_anchored || !s.end_anchored) return not_applicable;

  const bool is_concat = s.tree.as<pn::Concat>() != nullptr;
  std::vector<PatternNode> items = is_concat ? s.tree.as<pn::Concat>()->items : std::vector<PatternNode>{s.tree};
  if (items.empty()) return not_applicable;

  std::uint64_t fixed = 0;
  std::optional<std::size_t> target;
  std::uint64_t width = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* rep = items[i].as<pn::Repetition>();
    if (rep && !(rep->max && *rep->max == rep->min)) {
      if (target) return not_applicable;
      const auto w = fixed_decoded_pattern_length(*rep->inner);
      if (!w || *w == 0) return not_applicable;
      target = i;
      width = *w;
      continue;
    }
    const auto f = fixed_decoded_pattern_length(items[i]);
    if (!f) return not_applicable;
    const auto sum = checked_add(fixed, *f);
    if (!sum) return not_applicable;
    fixed = *sum;
  }
  if (!target) return not_applicable;
  const pn::Repetition& rep = *items[*target].as<pn::Repetition>();
  if (max < fixed) return PatternClamp{PatternClamp::Kind::NothingMatches, {}};
  const std::uint64_t j = (max - fixed) / width;
  const std::uint64_t new_hi = rep.max ? std::min<std::uint64_t>(j, *rep.max) : j;
  const std::uint64_t short_by = min > fixed ? min - fixed : 0;
  const std::uint64_t need = short_by / width + (short_by % width != 0 ? 1 : 0);
  const std::uint64_t new_lo = std::max<std::uint64_t>(rep.min, need);
  if (new_lo > new_hi) return PatternClamp{PatternClamp::Kind::NothingMatches, {}};
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  if (need > kU32 || new_hi > kU32) return not_applicable;

  items[*target] = PatternNode::repetition(*rep.inner, static_cast<std::uint32_t>(new_lo),
                                           static_cast<std::uint32_t>(new_hi), rep.greedy);
  std::vector<PatternNode> anchored;
  anchored.reserve(items.size() + 2);
  anchored.push_back(PatternNode::assertion(PatternAssertion::StartText));
  for (PatternNode& item : items) anchored.push_back(std::move(item));
  anchored.push_back(PatternNode::assertion(PatternAssertion::EndText));
  return PatternClamp{PatternClamp::Kind::Rewritten, print_pattern(PatternNode::concat(std::move(anchored)))};
}

std::optional<std::string> cheap_pattern_length_bound_body_regex(std::string_view pattern,
                                                                 std::string_view char_regex, std::uint64_t min,
                                                                 bool has_max, std::uint64_t max) {
  if (min == 0 && !has_max) return std::nullopt;
  const std::optional<std::uint64_t> hi = has_max ? std::optional<std::uint64_t>(max) : std::nullopt;
  const std::string rewritten = preprocess_ascii_shorthand(pattern);
  if (rewritten == ".*") return bounded_json_string_body_regex(char_regex, min, hi);
  if (has_max && pattern_length_envelope_relation(rewritten, min, max) == PatternLengthRelation::Inside) {
    return std::nullopt;
  }
  return bounded_json_string_body_regex(char_regex, min, hi);
}

}  // namespace kestrix::json_schema
