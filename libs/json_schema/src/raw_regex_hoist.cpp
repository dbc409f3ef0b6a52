// Placeholder until raw-regex hoisting lands: automaton symbols keep their
// raw regexes.
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

bool Lowerer::expr_contains_raw_regex(const GrammarExpr& expr) const {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (e->as<grammar::gx::Pattern>()) return true;
    grammar::for_each_child(*e, [&](const GrammarExpr* child) { stack.push_back(child); });
  }
  return false;
}

GrammarExpr Lowerer::hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr expr) { return expr; }

}  // namespace kestrix::json_schema
