// Raw-regex hoisting out of inline automaton symbols.
//
// What: a nonterminal whose body is an inline expression automaton carries
// symbol expressions on its transitions. A raw regular expression among them
// cannot be matched by the parser; it must be a token. Hoisting moves each
// one into a terminal rule of its own ("json_fa_regex_symbol_{n}") and leaves
// a reference in its place.
//
// When: add_nonterminal_rule runs it on every symbol of an automaton body; an
// automaton nested inside a symbol gets the same treatment here.
//
// Cost: one walk per symbol; one terminal per occurrence. Equal patterns are
// not merged: each occurrence is numbered in depth-first order, so the names
// depend only on the expression.
//
// Tricky: an automaton's cached determinised form describes its symbols as
// they were. Once a symbol changes, the cache is stale: the marker is kept
// only when it was set and no symbol held a raw regex, and a cleared marker
// drops the cache (also when nothing was hoisted).
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace gx = grammar::gx;

bool Lowerer::expr_contains_raw_regex(const GrammarExpr& expr) const {
  // Depth first, children in order; an automaton's symbols are its children.
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (e->as<gx::Pattern>() != nullptr) return true;
    const std::size_t mark = stack.size();
    grammar::for_each_child(*e, [&](const GrammarExpr* child) { stack.push_back(child); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
  return false;
}

GrammarExpr Lowerer::hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr expr) {
  auto& v = expr.variant_mut();
  if (auto* p = std::get_if<gx::Pattern>(&v)) {
    std::string name = fresh_rule_name("json_fa_regex_symbol");
    add_terminal_rule(name, GrammarExpr::pattern(std::move(p->pattern)));
    return GrammarExpr::ref(std::move(name));
  }
  if (auto* g = std::get_if<gx::Group>(&v)) {
    *g->inner = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*g->inner));
  } else if (auto* s = std::get_if<gx::Sequence>(&v)) {
    for (GrammarExpr& item : s->items) item = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(item));
  } else if (auto* c = std::get_if<gx::Choice>(&v)) {
    for (GrammarExpr& item : c->items) item = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(item));
  } else if (auto* x = std::get_if<gx::Subtract>(&v)) {
    *x->left = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*x->left));
    *x->right = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*x->right));
  } else if (auto* x = std::get_if<gx::Intersect>(&v)) {
    *x->left = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*x->left));
    *x->right = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*x->right));
  } else if (auto* q = std::get_if<gx::Quantified>(&v)) {
    *q->item = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*q->item));
  } else if (auto* s = std::get_if<gx::SeparatedSequence>(&v)) {
    for (gx::SepItem& item : s->items) item.expr = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(item.expr));
    *s->separator = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(*s->separator));
  } else if (auto* a = std::get_if<gx::Automaton>(&v)) {
    grammar::ExprNFA& nfa = *a->nfa;
    bool keep = nfa.is_minimized;
    if (keep) {
      for (const GrammarExpr& symbol : nfa.symbols) {
        if (expr_contains_raw_regex(symbol)) {
          keep = false;
          break;
        }
      }
    }
    for (GrammarExpr& symbol : nfa.symbols) symbol = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(symbol));
    nfa.is_minimized = keep;
    if (!keep) nfa.minimized_dfa.reset();
  }
  return expr;
}

}  // namespace kestrix::json_schema
