// Named-grammar expression simplification.
//
// Applies when a generator (the JSON Schema lowering) has built rule bodies
// mechanically and left wrappers that cost rules and states later: sequences
// of one item, choices inside choices, Epsilon padding, "x?" around "x*".
//
// One bottom-up pass: children first, then the node's own rule once. The
// empty choice derives nothing, so it absorbs a sequence (the remaining
// children are dropped unvisited) and disappears from a choice. Quantifier
// folding keeps exactly the language: (x+)? and (x?)+ are x*, (x+)+ is x+;
// ranges other than {0,1}, {0,0} and {1,1} are left alone, and a range
// without an upper bound is never turned into * or +.
//
// Cost: linear in the tree; moves, never copies, subtrees.
#include "kestrix/grammar/simplify.h"

#include <utility>
#include <vector>

namespace kestrix::grammar {
namespace {

GrammarExpr optional_rows(GrammarExpr s, SimplifyStats& stats);

bool is_empty_choice(const GrammarExpr& e) {
  const auto* c = e.as<gx::Choice>();
  return c != nullptr && c->items.empty();
}
bool is_epsilon(const GrammarExpr& e) { return e.kind() == GrammarExpr::Kind::Epsilon; }

// The quantifier kind of a quantified expression other than a range.
std::optional<Quantifier::Kind> simple_quantifier(const GrammarExpr& e) {
  const auto* q = e.as<gx::Quantified>();
  if (q == nullptr || q->quantifier.kind == Quantifier::Kind::Range) return std::nullopt;
  return q->quantifier.kind;
}

GrammarExpr requantify(GrammarExpr quantified, Quantifier q) {
  auto& v = std::get<gx::Quantified>(quantified.variant_mut());
  v.quantifier = q;
  return quantified;
}

GrammarExpr quantify_simplified(GrammarExpr s, Quantifier q, SimplifyStats& stats) {
  using K = Quantifier::Kind;
  switch (q.kind) {
    case K::Optional:
      return optional_rows(std::move(s), stats);
    case K::ZeroOrMore: {
      if (is_empty_choice(s) || is_epsilon(s)) {
        ++stats.quantifier_rewrites;
        return GrammarExpr::epsilon();
      }
      if (simple_quantifier(s)) {
        ++stats.quantifier_rewrites;
        return requantify(std::move(s), Quantifier::zero_or_more());
      }
      return GrammarExpr::quantified(std::move(s), q);
    }
    case K::OneOrMore: {
      if (is_empty_choice(s)) {
        ++stats.quantifier_rewrites;
        return s;
      }
      if (is_epsilon(s)) {
        ++stats.quantifier_rewrites;
        return GrammarExpr::epsilon();
      }
      if (auto k = simple_quantifier(s)) {
        ++stats.quantifier_rewrites;
        return requantify(std::move(s), *k == K::OneOrMore ? Quantifier::one_or_more() : Quantifier::zero_or_more());
      }
      return GrammarExpr::quantified(std::move(s), q);
    }
    case K::Range: {
      if (is_empty_choice(s)) {
        ++stats.quantifier_rewrites;
        return q.min == 0 ? GrammarExpr::epsilon() : std::move(s);
      }
      if (q.min == 0 && q.max == std::optional<std::uint64_t>(1)) {
        ++stats.quantifier_rewrites;
        return simplify_optional(std::move(s), stats);
      }
      if (q.min == 0 && q.max == std::optional<std::uint64_t>(0)) {
        ++stats.quantifier_rewrites;
        return GrammarExpr::epsilon();
      }
      if (q.min == 1 && q.max == std::optional<std::uint64_t>(1)) {
        ++stats.quantifier_rewrites;
        return s;
      }
      return GrammarExpr::quantified(std::move(s), q);
    }
  }
  return GrammarExpr::quantified(std::move(s), q);
}

// The "?" rows over an already simplified item.
GrammarExpr optional_rows(GrammarExpr s, SimplifyStats& stats) {
  using K = Quantifier::Kind;
  if (is_empty_choice(s) || is_epsilon(s)) {
    ++stats.quantifier_rewrites;
    return GrammarExpr::epsilon();
  }
  if (auto k = simple_quantifier(s)) {
    ++stats.quantifier_rewrites;
    if (*k == K::Optional) return s;
    return requantify(std::move(s), Quantifier::zero_or_more());
  }
  return GrammarExpr::quantified(std::move(s), Quantifier::optional());
}

}  // namespace

GrammarExpr simplify_optional(GrammarExpr item, SimplifyStats& stats) {
  return optional_rows(simplify_expr(std::move(item), stats), stats);
}

GrammarExpr simplify_expr(GrammarExpr expr, SimplifyStats& stats) {
  switch (expr.kind()) {
    case GrammarExpr::Kind::Sequence: {
      auto items = std::move(std::get<gx::Sequence>(expr.variant_mut()).items);
      std::vector<GrammarExpr> out;
      out.reserve(items.size());
      for (auto& child : items) {
        GrammarExpr s = simplify_expr(std::move(child), stats);
        if (auto* inner = std::get_if<gx::Sequence>(&s.variant_mut())) {
          ++stats.flattened_sequences;
          for (auto& x : inner->items) out.push_back(std::move(x));
        } else if (is_empty_choice(s)) {
          return s;
        } else if (is_epsilon(s)) {
          ++stats.removed_epsilons;
        } else {
          out.push_back(std::move(s));
        }
      }
      if (out.empty()) return GrammarExpr::epsilon();
      if (out.size() == 1) {
        ++stats.single_sequences;
        return std::move(out[0]);
      }
      return GrammarExpr::sequence(std::move(out));
    }
    case GrammarExpr::Kind::Choice: {
      auto items = std::move(std::get<gx::Choice>(expr.variant_mut()).items);
      std::vector<GrammarExpr> out;
      out.reserve(items.size());
      for (auto& child : items) {
        GrammarExpr s = simplify_expr(std::move(child), stats);
        if (auto* inner = std::get_if<gx::Choice>(&s.variant_mut())) {
          ++stats.flattened_choices;
          for (auto& x : inner->items) out.push_back(std::move(x));
        } else {
          out.push_back(std::move(s));
        }
      }
      if (out.size() == 1) {
        ++stats.single_choices;
        return std::move(out[0]);
      }
      return GrammarExpr::choice(std::move(out));
    }
    case GrammarExpr::Kind::Subtract: {
      auto& v = std::get<gx::Subtract>(expr.variant_mut());
      return GrammarExpr::subtract(simplify_expr(std::move(*v.left), stats), simplify_expr(std::move(*v.right), stats));
    }
    case GrammarExpr::Kind::Intersect: {
      auto& v = std::get<gx::Intersect>(expr.variant_mut());
      return GrammarExpr::intersect(simplify_expr(std::move(*v.left), stats),
                                    simplify_expr(std::move(*v.right), stats));
    }
    case GrammarExpr::Kind::SeparatedSequence: {
      auto& v = std::get<gx::SeparatedSequence>(expr.variant_mut());
      for (auto& item : v.items) item.expr = simplify_expr(std::move(item.expr), stats);
      *v.separator = simplify_expr(std::move(*v.separator), stats);
      return expr;
    }
    case GrammarExpr::Kind::ExprNFA: {
      auto& v = std::get<gx::Automaton>(expr.variant_mut());
      for (auto& sym : v.nfa->symbols) sym = simplify_expr(std::move(sym), stats);
      return expr;
    }
    case GrammarExpr::Kind::Quantified: {
      auto& v = std::get<gx::Quantified>(expr.variant_mut());
      const Quantifier q = v.quantifier;
      GrammarExpr s = simplify_expr(std::move(*v.item), stats);
      return quantify_simplified(std::move(s), q, stats);
    }
    default:
      return expr;
  }
}

SimplifyStats simplify_named_grammar_expressions(NamedGrammar& grammar) {
  SimplifyStats stats;
  for (auto& rule : grammar.rules) rule.expr = simplify_expr(std::move(rule.expr), stats);
  return stats;
}

}  // namespace kestrix::grammar
