// The language of one lowered expression over the rules of a lowerer,
// resolved to a byte expression and compiled alone into a lexer automaton:
// the road a terminal takes, without the rest of the grammar.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/lexer/compile/nested_group_ops.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "pattern_match.h"

namespace kestrix::json_schema::testing {

class Matcher {
 public:
  Matcher(const grammar::GrammarExpr& e, const std::vector<grammar::NamedRule>& rules) {
    for (const grammar::NamedRule& rule : rules) bodies_.emplace(rule.name, &rule.expr);
    grammar::TerminalResolution state{bodies_, cache_, {}, 0};
    auto expr = grammar::grammar_expr_to_expr(e, state);
    if (!expr.ok()) {
      ADD_FAILURE() << "terminal resolution failed";
      return;
    }
    try {
      lexer::NestedGroupOpCache ops;
      dfa_.emplace(lexer::compile_expr_to_dfa(lexer::materialize_nested_group_ops(expr.value(), ops)));
    } catch (const base::InternalInvariantViolation& x) {
      ADD_FAILURE() << "compile failed: " << x.message();
    }
  }
  bool matches(std::string_view s) const { return dfa_ && dfa_->matches(s); }

 private:
  grammar::TerminalBodies bodies_;
  grammar::ResolvedCache cache_;
  std::optional<CompiledPattern> dfa_;
};

}  // namespace kestrix::json_schema::testing
