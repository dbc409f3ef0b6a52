// Exact alternative subtraction: `a - b` where `a` names a nonterminal rule
// is resolved on the grammar, not on bytes. The top-level alternatives of
// a's body that are structurally the same as an alternative of b are
// removed; each alternative of b removes at most one of a.
//
// Alternatives are compared in a canonical form: groups dropped and
// references to nonterminal rules replaced by their canonical bodies (one
// level of re-entry stays a reference), so two alternatives written through
// different rule names still compare equal. Canonicalisation follows rule
// references, so it counts against the lowering's depth limit.
#include <fmt/format.h>

#include "exact_canonical.h"
#include "lowerer.h"

namespace kestrix::grammar {

namespace {

struct Canon {
  const ExactRuleView& l;
  std::unordered_set<std::string> path;
  std::unordered_map<std::string, GrammarExpr> memo;

  GResult<GrammarExpr> run(const GrammarExpr& e0) {
    DepthGuard guard(l.depth);
    if (guard.exceeded()) return gerr(depth_message());
    const GrammarExpr& e = e0.strip_groups();
    auto list = [&](const std::vector<GrammarExpr>& items) -> GResult<std::vector<GrammarExpr>> {
      std::vector<GrammarExpr> out;
      for (const auto& c : items) {
        auto r = run(c);
        if (!r.ok()) return base::Err{std::move(r).error()};
        out.push_back(std::move(r).value());
      }
      return out;
    };
    return std::visit(
        [&](const auto& v) -> GResult<GrammarExpr> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, gx::Ref>) {
            auto term = l.is_terminal.find(v.name);
            if (term != l.is_terminal.end() && term->second) return e;
            auto body = l.bodies.find(v.name);
            if (body == l.bodies.end()) return e;
            if (auto m = memo.find(v.name); m != memo.end()) return m->second;
            if (path.count(v.name)) return e;
            path.insert(v.name);
            auto r = run(*body->second);
            path.erase(v.name);
            if (!r.ok()) return r;
            memo.emplace(v.name, r.value());
            return r;
          } else if constexpr (std::is_same_v<T, gx::Sequence>) {
            auto items = list(v.items);
            if (!items.ok()) return base::Err{std::move(items).error()};
            return GrammarExpr::sequence(std::move(items).value());
          } else if constexpr (std::is_same_v<T, gx::Choice>) {
            auto items = list(v.items);
            if (!items.ok()) return base::Err{std::move(items).error()};
            return GrammarExpr::choice(std::move(items).value());
          } else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
            auto a = run(*v.left);
            if (!a.ok()) return a;
            auto b = run(*v.right);
            if (!b.ok()) return b;
            if constexpr (std::is_same_v<T, gx::Subtract>)
              return GrammarExpr::subtract(std::move(a).value(), std::move(b).value());
            else
              return GrammarExpr::intersect(std::move(a).value(), std::move(b).value());
          } else if constexpr (std::is_same_v<T, gx::Quantified>) {
            auto a = run(*v.item);
            if (!a.ok()) return a;
            return GrammarExpr::quantified(std::move(a).value(), v.quantifier);
          } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
            std::vector<gx::SepItem> items;
            for (const auto& it : v.items) {
              auto a = run(it.expr);
              if (!a.ok()) return a;
              items.push_back({std::move(a).value(), it.quantifier});
            }
            auto sep = run(*v.separator);
            if (!sep.ok()) return sep;
            return GrammarExpr::separated_sequence(std::move(items), std::move(sep).value(), v.allow_empty);
          } else if constexpr (std::is_same_v<T, gx::Automaton>) {
            ExprNFA a;
            a.nfa = v.nfa->nfa;
            a.state_names = v.nfa->state_names;
            a.emit_direct = v.nfa->emit_direct;
            a.emit_as_direct_regular = v.nfa->emit_as_direct_regular;
            auto syms = list(v.nfa->symbols);
            if (!syms.ok()) return base::Err{std::move(syms).error()};
            a.symbols = std::move(syms).value();
            return GrammarExpr::expr_nfa(std::move(a));
          } else {
            return e;
          }
        },
        e.variant());
  }
};

}  // namespace

GResult<GrammarExpr> canonical_exact_form(const GrammarExpr& e, const ExactRuleView& view) {
  Canon c{view, {}, {}};
  return c.run(e);
}

GResult<GrammarExpr> Lowerer::canonical_exact_expr(const GrammarExpr& e) {
  return canonical_exact_form(e, ExactRuleView{named_exprs, rule_is_terminal, walk_depth});
}

GResult<std::vector<GrammarExpr>> Lowerer::exact_subtraction_alternatives(const std::string& left,
                                                                          const GrammarExpr& b) {
  DepthGuard guard(walk_depth);
  if (guard.exceeded()) return gerr(depth_message());
  if (const auto* r = b.as<gx::Ref>()) {
    auto term = rule_is_terminal.find(r->name);
    if (term == rule_is_terminal.end() || term->second)
      return gerr(fmt::format("{} - {} requires {} to name a nonterminal rule", left, r->name, r->name));
    auto body = named_exprs.find(r->name);
    if (body == named_exprs.end())
      return gerr(fmt::format("unknown rule referenced in exact alternative subtraction: {}", r->name));
    return top_level_alternatives(*body->second);
  }
  if (const auto* g = b.as<gx::Group>()) return top_level_alternatives(*g->inner);
  if (const auto* c = b.as<gx::Choice>()) {
    std::vector<GrammarExpr> out;
    for (const auto& item : c->items) {
      auto part = exact_subtraction_alternatives(left, item);
      if (!part.ok()) return part;
      for (auto& x : part.value()) out.push_back(std::move(x));
    }
    return out;
  }
  return std::vector<GrammarExpr>{b};
}

GResult<std::optional<GrammarExpr>> Lowerer::exact_nonterminal_subtraction_expr(const GrammarExpr& e) {
  const auto* sub = e.as<gx::Subtract>();
  if (!sub) return std::optional<GrammarExpr>{};
  const auto* ref = sub->left->strip_groups().as<gx::Ref>();
  if (!ref) return std::optional<GrammarExpr>{};
  auto term = rule_is_terminal.find(ref->name);
  if (term == rule_is_terminal.end() || term->second) return std::optional<GrammarExpr>{};
  auto body = named_exprs.find(ref->name);
  if (body == named_exprs.end())
    return gerr(fmt::format("unknown nonterminal referenced in exact alternative subtraction: {}", ref->name));
  std::vector<GrammarExpr> L = top_level_alternatives(*body->second);
  std::vector<GrammarExpr> C;
  for (const auto& alt : L) {
    auto c = canonical_exact_expr(alt);
    if (!c.ok()) return base::Err{std::move(c).error()};
    C.push_back(std::move(c).value());
  }
  auto R = exact_subtraction_alternatives(ref->name, *sub->right);
  if (!R.ok()) return base::Err{std::move(R).error()};
  for (const auto& r : R.value()) {
    auto c = canonical_exact_expr(r);
    if (!c.ok()) return base::Err{std::move(c).error()};
    for (std::size_t i = 0; i < C.size(); ++i) {
      if (C[i] == c.value()) {
        C.erase(C.begin() + static_cast<std::ptrdiff_t>(i));
        L.erase(L.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  if (L.size() == 1) return std::optional<GrammarExpr>(std::move(L[0]));
  return std::optional<GrammarExpr>(GrammarExpr::choice(std::move(L)));
}

}  // namespace kestrix::grammar
