// Rebuilding one node of a grammar expression with its children replaced.
//
// The KEST lowering rewrites rule bodies in several passes (renaming
// references, making ignore tokens explicit, promoting lexical atoms) that
// differ only in what they do at references and atoms; the compound nodes
// are rebuilt the same way by all of them.
#pragma once

#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::grammar::kest {

// A copy of `e` whose direct children are `child(c)`, visited in order: inner
// expressions, members, left before right, separated-sequence items before
// the separator, automaton symbols. A rebuilt automaton keeps its states,
// start states and flags but drops its state names and cached deterministic
// form, which no longer describe the new symbols. Leaves are copied. The
// first failure of `child` is returned.
template <class F>
base::Result<GrammarExpr> rebuild_children(const GrammarExpr& e, F&& child) {
  using R = base::Result<GrammarExpr>;
#define KEST_CHILD(var, expr)                                          \
  auto var##_r = child(expr);                                          \
  if (!var##_r.ok()) return base::err(std::move(var##_r).error());     \
  GrammarExpr var = std::move(var##_r).value()
  if (const auto* g = e.as<gx::Group>()) {
    KEST_CHILD(inner, *g->inner);
    return R(GrammarExpr::group(std::move(inner)));
  }
  if (const auto* q = e.as<gx::Quantified>()) {
    KEST_CHILD(item, *q->item);
    return R(GrammarExpr::quantified(std::move(item), q->quantifier));
  }
  if (const auto* s = e.as<gx::Sequence>()) {
    std::vector<GrammarExpr> items;
    items.reserve(s->items.size());
    for (const auto& m : s->items) {
      KEST_CHILD(x, m);
      items.push_back(std::move(x));
    }
    return R(GrammarExpr::sequence(std::move(items)));
  }
  if (const auto* c = e.as<gx::Choice>()) {
    std::vector<GrammarExpr> items;
    items.reserve(c->items.size());
    for (const auto& m : c->items) {
      KEST_CHILD(x, m);
      items.push_back(std::move(x));
    }
    return R(GrammarExpr::choice(std::move(items)));
  }
  if (const auto* s = e.as<gx::Subtract>()) {
    KEST_CHILD(left, *s->left);
    KEST_CHILD(right, *s->right);
    return R(GrammarExpr::subtract(std::move(left), std::move(right)));
  }
  if (const auto* s = e.as<gx::Intersect>()) {
    KEST_CHILD(left, *s->left);
    KEST_CHILD(right, *s->right);
    return R(GrammarExpr::intersect(std::move(left), std::move(right)));
  }
  if (const auto* s = e.as<gx::SeparatedSequence>()) {
    std::vector<gx::SepItem> items;
    items.reserve(s->items.size());
    for (const auto& item : s->items) {
      KEST_CHILD(x, item.expr);
      items.push_back({std::move(x), item.quantifier});
    }
    KEST_CHILD(sep, *s->separator);
    return R(GrammarExpr::separated_sequence(std::move(items), std::move(sep), s->allow_empty));
  }
  if (const auto* a = e.as<gx::Automaton>()) {
    const ExprNFA& old = *a->nfa;
    ExprNFA fresh{old.nfa, {}, std::nullopt, std::nullopt, old.is_minimized, old.emit_direct,
                  old.emit_as_direct_regular};
    fresh.symbols.reserve(old.symbols.size());
    for (const auto& sym : old.symbols) {
      KEST_CHILD(x, sym);
      fresh.symbols.push_back(std::move(x));
    }
    return R(GrammarExpr::expr_nfa(std::move(fresh)));
  }
#undef KEST_CHILD
  return R(e);
}

// Whether some Ref in `e` satisfies `pred(name)`. Walks with an explicit
// stack, so it is safe on any depth.
template <class P>
bool any_ref(const GrammarExpr& e, P&& pred) {
  std::vector<const GrammarExpr*> stack{&e};
  while (!stack.empty()) {
    const GrammarExpr* cur = stack.back();
    stack.pop_back();
    if (const auto* r = cur->as<gx::Ref>()) {
      if (pred(r->name)) return true;
      continue;
    }
    for_each_child(*cur, [&](const GrammarExpr* c) { stack.push_back(c); });
  }
  return false;
}

}  // namespace kestrix::grammar::kest
