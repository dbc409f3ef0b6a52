// The planned roads of a string pattern: anchored prefix, complex anchored
// plan and unanchored split.
//
// What it computes: for ^P.* with a large maxLength, one small terminal for
// the quote and P followed by chunked character runs for the rest; for a
// complex anchored plan, a choice over its branches where a counted branch
// spells 0..n repetitions of its unit as a prefix, whole chunks of c units
// and one tail (each count exactly once, through a chain of one rule per
// chunk count); for an unanchored pattern without
// length keywords, one split expression per top-level branch.
//
// Cost: a few terminals per branch; the complex plan registers four pieces
// per counted branch whatever n is, which is the point: the chunk terminal
// holds c units instead of the lexer unrolling n. The chain of chunk counts
// adds n / c + 1 rules of at most three symbols.
//
// Tricky: a branch of a complex plan whose sub-pattern has no expression
// form drops the whole plan (the pieces already registered stay unused);
// the constrained terminal then takes over.
#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_length.h"
#include "kestrix/json_schema/preflight.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

using grammar::Quantifier;

// Patterns this long take the large-pattern re-emission in the standard
// mode, which never gives up on a class.
constexpr std::size_t kLargePatternBytes = 512;

GrammarExpr quote() { return lit("\""); }

}  // namespace

SchemaResult<std::optional<GrammarExpr>> Lowerer::lower_planned_pattern_string(const StringSchema& string,
                                                                               const std::string& name) {
  using Out = std::optional<GrammarExpr>;
  const JsonStringCompatMode mode = json_string_compat_mode();
  const JsonPatternPartitionKey key = JsonPatternPartitionKey::from(string);

  // Anchored prefix.
  if (!config.runtime_shared_pattern_values) {
    auto plan = anchored_prefix_any_suffix_bounded_pattern_plan(string);
    if (!plan.ok()) return base::Err{std::move(plan).error()};
    if (plan.value()) {
      const AnchoredPrefixPlan& p = *plan.value();
      if (p.hi < p.lo) {
        add_nonterminal_rule(name, choice({}));
        return Out{r(name)};
      }
      if (auto inner = check_no_inner_anchors(p.prefix); !inner.ok()) return base::Err{std::move(inner).error()};
      auto body = lower_decoded_regex_hir_to_json_body_regex_at_start(p.prefix, kStringRoleValue, true);
      if (!body.ok()) return base::Err{std::move(body).error()};
      std::string open = fresh_rule_name("json_string_anchored_prefix_open");
      add_pattern_terminal_rule_with_partition_key(open, seq({quote(), GrammarExpr::pattern(body.value())}), key);
      GrammarExpr tail = p.hi == p.lo ? seq({split_string_exact_expr(p.lo), quote()})
                                      : seq({split_string_exact_expr(p.lo), split_string_upto_close_expr(p.hi - p.lo)});
      add_nonterminal_rule(name, seq({r(open), std::move(tail)}));
      return Out{r(name)};
    }
  }

  // Complex anchored plan.
  auto complex = complex_anchored_pattern_plan(mode, config.split_complex_patterns, string);
  if (!complex.ok()) return base::Err{std::move(complex).error()};
  if (complex.value()) {
    const bool no_length = string.min_length == 0 && !string.max_length;
    const bool large = no_length && mode == JsonStringCompatMode::Standard &&
                       preprocess_ascii_shorthand(*string.pattern).size() >= kLargePatternBytes;
    auto lower_piece = [&](const PatternNode& tree, bool at_start) -> SchemaResult<std::optional<GrammarExpr>> {
      if (auto inner = check_no_inner_anchors(tree); !inner.ok()) return base::Err{std::move(inner).error()};
      if (large) {
        auto e = lower_large_ordinary_pattern_hir_expr(tree, at_start);
        if (!e.ok()) return base::Err{std::move(e).error()};
        return std::optional<GrammarExpr>{std::move(e).value()};
      }
      return lower_decoded_regex_hir_to_json_body_expr_at_start(tree, at_start);
    };
    std::vector<GrammarExpr> alts;
    bool dropped = false;
    for (const ComplexPatternBranch& branch : *complex.value()) {
      if (const auto* plain = std::get_if<PatternNode>(&branch)) {
        auto e = lower_piece(*plain, true);
        if (!e.ok()) return base::Err{std::move(e).error()};
        if (!e.value()) {
          dropped = true;
          break;
        }
        alts.push_back(add_complex_pattern_terminal("passthrough", seq({quote(), std::move(*e.value()), quote()}), key));
        continue;
      }
      const CountedPatternBranch& counted = std::get<CountedPatternBranch>(branch);
      auto ep = lower_piece(counted.prefix, true);
      if (!ep.ok()) return base::Err{std::move(ep).error()};
      auto eu = lower_piece(counted.unit, true);
      if (!eu.ok()) return base::Err{std::move(eu).error()};
      auto es = lower_piece(counted.suffix, false);
      if (!es.ok()) return base::Err{std::move(es).error()};
      if (!ep.value() || !eu.value() || !es.value()) {
        dropped = true;
        break;
      }
      const std::uint64_t n = counted.count;
      const std::uint64_t c = counted.chunk;
      const std::uint64_t q = n / c;
      const GrammarExpr& unit = *eu.value();
      GrammarExpr pr = add_complex_pattern_terminal("prefix", seq({quote(), *ep.value()}), key);
      GrammarExpr ch = add_complex_pattern_terminal("chunk", GrammarExpr::quantified(unit, Quantifier::range(c, c)), key);
      GrammarExpr ft = add_complex_pattern_terminal(
          "full_tail", seq({GrammarExpr::quantified(unit, Quantifier::range(0, c - 1)), *es.value(), quote()}), key);
      GrammarExpr fi = add_complex_pattern_terminal(
          "final_tail", seq({GrammarExpr::quantified(unit, Quantifier::range(0, n % c)), *es.value(), quote()}), key);
      // After the prefix: k whole chunks and the full tail for each k < q,
      // or q chunks and the final tail. The chain C_k = ft | ch C_{k+1}
      // (k < q), C_q = fi holds each count once in q + 1 small rules;
      // spelling every count as a sequence of its own took q^2/2 symbols.
      std::vector<std::string> chain(q + 1);
      for (std::string& link : chain) link = fresh_rule_name("json_string_complex_pattern_chunks");
      add_nonterminal_rule(chain[q], q == 0 ? choice({ft, fi}) : fi);
      for (std::uint64_t k = q; k-- > 0;) add_nonterminal_rule(chain[k], choice({ft, seq({ch, r(chain[k + 1])})}));
      alts.push_back(seq({pr, r(chain[0])}));
    }
    if (!dropped) {
      add_nonterminal_rule(name, choice(std::move(alts)));
      return Out{r(name)};
    }
  }

  // Unanchored split.
  auto split = lower_unanchored_pattern_string_split_expr(string);
  if (!split.ok()) return base::Err{std::move(split).error()};
  if (split.value()) {
    add_nonterminal_rule(name, std::move(*split.value()));
    return Out{r(name)};
  }
  return Out{};
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::lower_unanchored_pattern_string_split_expr(
    const StringSchema& string) {
  using Out = std::optional<GrammarExpr>;
  if (!string.pattern || string.min_length != 0 || string.max_length) return Out{};
  const std::string q = preprocess_ascii_shorthand(*string.pattern);
  auto tree = parse_pattern(q);
  if (!tree.ok()) {
    return schema_err(fmt::format("invalid string pattern {}: {}", base::quote_debug(q), tree.error().message));
  }
  if (json_string_compat_mode() == JsonStringCompatMode::Standard && q.size() >= kLargePatternBytes) {
    auto parts = lower_large_ordinary_pattern_hir_branch_expr_parts(tree.value());
    if (!parts.ok()) return base::Err{std::move(parts).error()};
    bool all_start = true;
    for (const PatternBranchPart& p : parts.value()) all_start = all_start && p.start_anchored;
    if (parts.value().empty() || all_start) return Out{};
    return Out{lower_string_pattern_split_expr_from_expr_branches(std::move(parts).value())};
  }
  auto parts = lower_string_pattern_hir_branch_parts(tree.value(), kStringRoleValue);
  if (!parts.ok()) return base::Err{std::move(parts).error()};
  bool all_start = true;
  for (const StringPatternBranch& p : parts.value()) all_start = all_start && p.start_anchored;
  if (all_start) return Out{};
  std::vector<GrammarExpr> alts;
  for (const StringPatternBranch& p : parts.value()) alts.push_back(lower_string_pattern_split_expr_from_regex_branch(p));
  return Out{choice(std::move(alts))};
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::constrained_pattern_base(const StringSchema& string, bool split,
                                                                           std::vector<std::string>& extras) {
  using Out = std::optional<GrammarExpr>;
  const std::string& ch = json_string_char_regex(json_string_compat_mode());
  std::string p = *string.pattern;
  if (string.max_length) {
    const std::string pre = preprocess_ascii_shorthand(p);
    const auto relation = pattern_length_envelope_relation(pre, string.min_length, *string.max_length);
    if (relation == PatternLengthRelation::Disjoint) return Out{};
    if (relation == PatternLengthRelation::Overlapping) {
      const PatternClamp clamp = clamp_absolute_single_fixed_width_repetition(pre, string.min_length, *string.max_length);
      if (clamp.kind == PatternClamp::Kind::NothingMatches) return Out{};
      if (clamp.kind == PatternClamp::Kind::Rewritten) {
        p = clamp.pattern;
      } else {
        const std::uint64_t score = pattern_max_length_complexity_score(pre, *string.max_length);
        const std::uint64_t limit = config.pattern_max_length_hard_complexity_limit;
        if (score > limit) {
          return schema_err(fmt::format(
              "pattern/maxLength requires an exact tokenizer product above the compiler structural budget "
              "(estimated complexity {}, limit {}); the length constraint was not dropped",
              score, limit));
        }
      }
    }
  }

  std::optional<GrammarExpr> base;
  if (split) {
    const std::string q = preprocess_ascii_shorthand(p);
    auto tree = parse_pattern(q);
    if (!tree.ok()) {
      return schema_err(fmt::format("invalid string pattern {}: {}", base::quote_debug(q), tree.error().message));
    }
    const StrippedPattern s = strip_outer_anchors(tree.value());
    const bool both = s.start_anchored && s.end_anchored;
    SchemaResult<std::optional<std::vector<PatternBranchPart>>> parts = std::optional<std::vector<PatternBranchPart>>{};
    if (json_string_compat_mode() == JsonStringCompatMode::Compat) {
      if (!hir_contains_pattern_non_whitespace_class(tree.value()) && !both) {
        parts = lower_string_pattern_hir_branch_expr_parts(tree.value());
      }
    } else if (q.size() < kLargePatternBytes) {
      if (!both) parts = lower_string_pattern_hir_branch_expr_parts(tree.value());
    } else {
      auto large = lower_large_ordinary_pattern_hir_branch_expr_parts(tree.value());
      if (!large.ok()) return base::Err{std::move(large).error()};
      parts = std::optional<std::vector<PatternBranchPart>>{std::move(large).value()};
    }
    if (!parts.ok()) return base::Err{std::move(parts).error()};
    if (parts.value()) {
      std::vector<GrammarExpr> alts;
      for (PatternBranchPart& part : *parts.value()) {
        alts.push_back(
            lower_string_pattern_split_expr_from_body_expr(std::move(part.expr), part.start_anchored, part.end_anchored));
      }
      base = choice(std::move(alts));
    }
  }
  if (!base) {
    auto body = string_pattern_as_body_regex(p, kStringRoleValue);
    if (!body.ok()) return base::Err{std::move(body).error()};
    base = GrammarExpr::pattern(quoted_body_regex(body.value()));
  }
  if (auto length = cheap_pattern_length_bound_body_regex(p, ch, string.min_length, string.max_length.has_value(),
                                                          string.max_length.value_or(0))) {
    extras.push_back(quoted_body_regex(*length));
  }
  return Out{std::move(*base)};
}

}  // namespace kestrix::json_schema
