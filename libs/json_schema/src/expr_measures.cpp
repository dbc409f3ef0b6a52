// Placeholder until the terminal-expression measures land: the shortest
// match comes from the expression compiled alone (slow but exact), the
// longest and match-end probing are unknown, terminal bodies stay as
// written, and string enums stay choices of literals.
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/lexer/assembly/driver.h"

namespace kestrix::json_schema {

std::optional<std::size_t> expr_max_byte_len(const lexer::Expr&) { return std::nullopt; }
std::size_t expr_min_byte_len(const lexer::Expr& expr) {
  const lexer::DFA dfa = lexer::build_regex({expr}).dfa;
  return dfa.num_states() == 0 ? 0 : dfa.compute_min_match_byte_len().value_or(0);
}
std::optional<std::vector<std::size_t>> expr_match_ends_small(const lexer::Expr&, std::string_view, std::size_t) {
  return std::nullopt;
}

std::optional<std::string_view> direct_terminal_ref(const GrammarExpr& expr, const std::set<std::string>& terminals) {
  const auto* ref = expr.strip_groups().as<grammar::gx::Ref>();
  if (ref && terminals.contains(ref->name)) return std::string_view(ref->name);
  return std::nullopt;
}

GrammarExpr simplify_terminal_expr(GrammarExpr expr) { return expr; }

SchemaResult<std::optional<std::vector<std::string>>> Lowerer::large_string_enum_literals(const SchemaAssertions&,
                                                                                         const std::vector<Json>&) {
  return std::optional<std::vector<std::string>>{};
}

std::optional<GrammarExpr> Lowerer::factored_small_string_enum_expr(const std::vector<Json>&) { return std::nullopt; }

}  // namespace kestrix::json_schema
