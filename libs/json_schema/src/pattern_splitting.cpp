// Which string schemas qualify for the two split plans, and their pieces.
//
// What it computes: for ^P.* with a maxLength too large for one terminal,
// the prefix P and the character range left after it (P then becomes one
// small terminal and the rest chunked runs); for patterns whose top-level
// branches are all fully anchored, a description of each branch that holds
// one large counted repetition of a variable-width unit as prefix, unit,
// suffix, count n and chunk size c, so the repetition can be cut into
// chunks of c units instead of one terminal unrolled n times.
//
// When it applies: the string road asks for both plans before the
// constrained terminal; a mismatch anywhere means no plan, never an error
// (only an unparsable pattern is an error).
//
// Cost: one parse and a few walks of the tree. The thresholds (at least 24
// repetitions, count × unit nodes of at least 256, chunks of at least 8 and
// about n/32) keep the chunked form for repetitions that would otherwise
// make large terminals.
//
// Tricky: a repetition with a lower bound or a fixed-width unit is never
// cut (a fixed-width unit unrolls cheaply), and two qualifying repetitions
// in one branch make the plan ambiguous: cutting one would leave the other.
#include "kestrix/json_schema/pattern_splitting.h"

#include <fmt/format.h>

#include <limits>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_length.h"
#include "kestrix/json_schema/preflight.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }

const PatternNode& through_captures(const PatternNode& node) {
  const PatternNode* n = &node;
  while (const auto* c = n->as<pn::Capture>()) n = &*c->inner;
  return *n;
}

PatternNode concat_of(std::vector<PatternNode> items) {
  if (items.empty()) return PatternNode::empty();
  if (items.size() == 1) return std::move(items.front());
  return PatternNode::concat(std::move(items));
}

bool valid_utf8(std::string_view bytes) { return base::is_valid_utf8(bytes); }

// Scalars of valid UTF-8: every byte that does not continue a sequence.
std::uint64_t char_count(std::string_view bytes) {
  std::uint64_t n = 0;
  for (const char c : bytes) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::uint64_t hir_node_count(const PatternNode& node) {
  if (const auto* r = node.as<pn::Repetition>()) return sat_add(1, hir_node_count(*r->inner));
  if (const auto* c = node.as<pn::Capture>()) return sat_add(1, hir_node_count(*c->inner));
  const std::vector<PatternNode>* items = nullptr;
  if (const auto* c = node.as<pn::Concat>()) items = &c->items;
  if (const auto* a = node.as<pn::Alternation>()) items = &a->items;
  if (items == nullptr || items->empty()) return 1;
  std::uint64_t n = 1;
  for (const PatternNode& item : *items) n = sat_add(n, hir_node_count(item));
  return n;
}

std::vector<PatternNode> top_level_branches(const PatternNode& node) {
  const PatternNode& inner = through_captures(node);
  if (const auto* a = inner.as<pn::Alternation>()) return a->items;
  return {inner};
}

std::optional<DecodedCharBounds> decoded_char_bounds(const PatternNode& raw) {
  const PatternNode& node = through_captures(raw);
  if (node.as<pn::Empty>() || node.as<pn::Assertion>()) return DecodedCharBounds{true, 0, 0};
  if (const auto* l = node.as<pn::Literal>()) {
    if (!valid_utf8(l->bytes)) return std::nullopt;
    const std::uint64_t k = char_count(l->bytes);
    return DecodedCharBounds{true, k, k};
  }
  if (node.as<PatternClass>()) return DecodedCharBounds{true, 1, 1};
  if (const auto* r = node.as<pn::Repetition>()) {
    auto b = decoded_char_bounds(*r->inner);
    if (!b) return std::nullopt;
    DecodedCharBounds out;
    if (r->max) {
      out.finite = b->finite;
      out.max = sat_mul(b->max, *r->max);
    } else {
      out.finite = b->finite && b->max == 0;
      out.max = 0;
    }
    out.min = sat_mul(b->min, r->min);
    return out;
  }
  if (const auto* c = node.as<pn::Concat>()) {
    DecodedCharBounds out{true, 0, 0};
    for (const PatternNode& item : c->items) {
      auto b = decoded_char_bounds(item);
      if (!b) return std::nullopt;
      out.finite = out.finite && b->finite;
      out.max = sat_add(out.max, b->max);
      out.min = sat_add(out.min, b->min);
    }
    return out;
  }
  if (const auto* a = node.as<pn::Alternation>()) {
    DecodedCharBounds out{true, 0, a->items.empty() ? 0 : kMax};
    for (const PatternNode& item : a->items) {
      auto b = decoded_char_bounds(item);
      if (!b) return std::nullopt;
      out.finite = out.finite && b->finite;
      out.max = std::max(out.max, b->max);
      out.min = std::min(out.min, b->min);
    }
    return out;
  }
  return std::nullopt;
}

bool repetition_is_complex(std::uint64_t count, const PatternNode& unit) {
  const auto b = decoded_char_bounds(unit);
  if (!b || (b->finite && b->min == b->max)) return false;
  return sat_mul(count, hir_node_count(unit)) >= 256;
}

RepeatSearch extract_unique_repeat(const PatternNode& raw) {
  const PatternNode& node = through_captures(raw);
  if (const auto* r = node.as<pn::Repetition>()) {
    if (r->min != 0 || !r->max || *r->max < 24) return {};
    const auto b = decoded_char_bounds(*r->inner);
    if (!b || b->min < 1 || !repetition_is_complex(*r->max, *r->inner)) return {};
    RepeatSearch out;
    out.kind = RepeatSearch::Kind::Found;
    out.context.unit = *r->inner;
    out.context.count = *r->max;
    return out;
  }
  if (const auto* c = node.as<pn::Concat>()) {
    RepeatSearch found;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c->items.size(); ++i) {
      RepeatSearch child = extract_unique_repeat(c->items[i]);
      if (child.kind == RepeatSearch::Kind::Ambiguous) return child;
      if (child.kind == RepeatSearch::Kind::Found) {
        if (found.kind == RepeatSearch::Kind::Found) return RepeatSearch{RepeatSearch::Kind::Ambiguous, {}};
        found = std::move(child);
        at = i;
      }
    }
    if (found.kind != RepeatSearch::Kind::Found) return {};
    std::vector<PatternNode> before(c->items.begin(), c->items.begin() + static_cast<std::ptrdiff_t>(at));
    for (PatternNode& n : found.context.before) before.push_back(std::move(n));
    std::vector<PatternNode> after = std::move(found.context.after);
    for (std::size_t i = at + 1; i < c->items.size(); ++i) after.push_back(c->items[i]);
    found.context.before = std::move(before);
    found.context.after = std::move(after);
    return found;
  }
  return {};
}

SchemaResult<std::optional<ComplexAnchoredPlan>> analyze_complex_anchored_pattern(
    std::string_view pattern, std::uint64_t min_length, std::optional<std::uint64_t> max_length) {
  auto tree = parse_pattern(pattern);
  if (!tree.ok()) {
    return schema_err(fmt::format("invalid string pattern {}: {}", base::quote_debug(pattern), tree.error().message));
  }
  ComplexAnchoredPlan plan;
  bool counted = false;
  bool all_finite = true;
  std::uint64_t smallest_min = kMax;
  std::uint64_t largest_max = 0;
  const std::vector<PatternNode> branches = top_level_branches(tree.value());
  for (const PatternNode& branch : branches) {
    StrippedPattern s = strip_outer_anchors(branch);
    if (!s.start_anchored || !s.end_anchored) return std::optional<ComplexAnchoredPlan>{};
    const auto b = decoded_char_bounds(s.tree);
    if (!b) return std::optional<ComplexAnchoredPlan>{};
    smallest_min = std::min(smallest_min, b->min);
    largest_max = std::max(largest_max, b->max);
    all_finite = all_finite && b->finite;
    RepeatSearch found = extract_unique_repeat(s.tree);
    if (found.kind == RepeatSearch::Kind::Ambiguous) return std::optional<ComplexAnchoredPlan>{};
    if (found.kind == RepeatSearch::Kind::NotFound) {
      plan.emplace_back(std::move(s.tree));
      continue;
    }
    const std::uint64_t n = found.context.count;
    const std::uint64_t c = std::min<std::uint64_t>(n, std::max<std::uint64_t>(8, n / 32 + (n % 32 != 0 ? 1 : 0)));
    plan.emplace_back(CountedPatternBranch{concat_of(std::move(found.context.before)), std::move(found.context.unit),
                                           concat_of(std::move(found.context.after)), n, c});
    counted = true;
  }
  if (!counted) return std::optional<ComplexAnchoredPlan>{};
  if (branches.empty()) smallest_min = 0;
  if (min_length > smallest_min) return std::optional<ComplexAnchoredPlan>{};
  if (max_length && (!all_finite || largest_max > *max_length)) return std::optional<ComplexAnchoredPlan>{};
  return std::optional<ComplexAnchoredPlan>{std::move(plan)};
}

bool is_dot_like_unicode_class(const PatternClass& cls) {
  return cls.kind == PatternClass::Kind::Unicode && cls.ranges.size() == 2 && cls.ranges[0] == PatternRange{0, 9} &&
         cls.ranges[1] == PatternRange{0x0B, 0x10FFFF};
}

SchemaResult<std::optional<ComplexAnchoredPlan>> Lowerer::complex_anchored_pattern_plan(JsonStringCompatMode mode,
                                                                                        bool split_complex,
                                                                                        const StringSchema& string) {
  if (!string.pattern || !split_complex || mode == JsonStringCompatMode::Compat) {
    return std::optional<ComplexAnchoredPlan>{};
  }
  if (string.format && (*string.format == "date" || *string.format == "date-time")) {
    return std::optional<ComplexAnchoredPlan>{};
  }
  if (recognized_string_format_body_regex(string.format)) return std::optional<ComplexAnchoredPlan>{};
  return analyze_complex_anchored_pattern(preprocess_ascii_shorthand(*string.pattern), string.min_length,
                                          string.max_length);
}

SchemaResult<std::optional<AnchoredPrefixPlan>> Lowerer::anchored_prefix_any_suffix_bounded_pattern_plan(
    const StringSchema& string) {
  const std::optional<AnchoredPrefixPlan> none;
  if (!string.pattern || !string.max_length) return none;
  if (string.format && (*string.format == "date" || *string.format == "date-time" ||
                        recognized_string_format_body_regex(string.format))) {
    return none;
  }
  const std::uint64_t max = *string.max_length;
  const std::uint64_t c = config.string_repeat_chunk;
  if (!(max > small_string_threshold() && (c < max || string.min_length > std::max<std::uint64_t>(c, 1)))) return none;
  const std::string q = preprocess_ascii_shorthand(*string.pattern);
  if (pattern_max_length_complexity_score(q, max) > config.pattern_max_length_complexity_limit) return none;
  auto tree = parse_pattern(q);
  if (!tree.ok()) {
    return schema_err(
        fmt::format("invalid string pattern {}: {}", base::quote_debug(*string.pattern), tree.error().message));
  }
  const StrippedPattern s = strip_outer_anchors(tree.value());
  if (!s.start_anchored || s.end_anchored) return none;
  PatternNode prefix;
  const PatternNode* last = nullptr;
  if (s.tree.as<pn::Repetition>()) {
    last = &s.tree;
  } else if (const auto* cat = s.tree.as<pn::Concat>(); cat && !cat->items.empty()) {
    prefix = concat_of(std::vector<PatternNode>(cat->items.begin(), cat->items.end() - 1));
    last = &cat->items.back();
  } else {
    return none;
  }
  const auto* rep = last->as<pn::Repetition>();
  if (!rep || rep->min != 0 || rep->max) return none;
  const auto* cls = rep->inner->as<PatternClass>();
  if (!cls || !is_dot_like_unicode_class(*cls)) return none;
  const auto fixed = fixed_decoded_pattern_length(prefix);
  if (!fixed) return none;
  AnchoredPrefixPlan plan{std::move(prefix), 0, 0};
  if (max < *fixed) {
    plan.lo = 1;
    plan.hi = 0;
  } else {
    plan.hi = max - *fixed;
    plan.lo = string.min_length > *fixed ? string.min_length - *fixed : 0;
  }
  return std::optional<AnchoredPrefixPlan>{std::move(plan)};
}

}  // namespace kestrix::json_schema
