// Writing a NamedGrammar as KEST text (the unversioned form, "::=").
//
// Used to show the grammar a front end lowers to. The writer cannot fail.
// When every name is a KEST identifier the text reads back to the same
// grammar, except for three constructs written as descriptive text: a
// precompiled lexer automaton ("LexerDfa"), an automaton nested inside an
// expression, and an automaton edge whose label has no symbol.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/grammar/ast.h"

namespace kestrix::grammar::kest {

std::string to_kest(const NamedGrammar& grammar);

// (group name, member texts), ascending by group name.
using LexerGroupDump = std::vector<std::pair<std::string, std::vector<std::string>>>;
LexerGroupDump lexer_groups_for_dump(const NamedGrammar& grammar);

// The four expression levels, loosest first.
std::string dump_nt_expr(const GrammarExpr& e);
std::string dump_set_operand(const GrammarExpr& e);
std::string dump_nt_seq(const GrammarExpr& e);
std::string dump_nt_postfix(const GrammarExpr& e);
std::string dump_nt_atom(const GrammarExpr& e);
std::string dump_quantifier(const Quantifier& q);

// The bytes in double quotes, escaped.
std::string format_literal(std::string_view bytes);
std::string escape_bytes_for_delimiter(std::string_view bytes, char delimiter);

// The lines between the braces of an "fa" block.
std::string dump_expr_nfa(const ExprNFA& nfa);

}  // namespace kestrix::grammar::kest
