// Lowering of the grammar tree to the flat grammar, and the terminal
// resolution that readers and the JSON Schema front end share with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/finite_automata/nfa.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::grammar {

enum class RepeatTreeShape : std::uint8_t { Balanced, Left, Right, Countdown, LeftBalanced };
enum class OrderedObjectShape : std::uint8_t { Balanced, Left, Right, LeftBalanced };

struct LoweringOptions {
  OrderedObjectShape ordered_object_shape = OrderedObjectShape::Left;
  RepeatTreeShape repeat_tree_shape = RepeatTreeShape::Balanced;
  bool repeat_item_first = false;
};

GResult<GrammarDef> lower(const NamedGrammar& grammar);
GResult<GrammarDef> lower_with_resolved_terminal_exprs(const NamedGrammar& grammar,
                                                       std::map<std::string, lexer::Expr> resolved);
GResult<GrammarDef> lower_with_resolved_terminal_exprs_impl(
    const NamedGrammar& grammar, std::optional<std::map<std::string, lexer::Expr>> resolved,
    std::optional<LoweringOptions> options);

std::size_t grammar_expr_node_count(const GrammarExpr& e);
void collect_terminal_rule_refs(const GrammarExpr& e, std::unordered_set<std::string>& names);

// Environment-selected shapes (read at each call).
RepeatTreeShape repeat_tree_shape_from_env();
OrderedObjectShape comma_sep_shape();
std::uint64_t left_repeat_range_back_bucket();
std::uint64_t right_repeat_range_front_bucket();

// ----- terminal resolution -----
using ResolvedCache = std::unordered_map<std::string, std::shared_ptr<const lexer::SharedExpr>>;
using TerminalBodies = std::unordered_map<std::string, const GrammarExpr*>;

struct TerminalResolution {
  const TerminalBodies& bodies;
  ResolvedCache& cache;
  std::unordered_set<std::string> visiting;
  std::size_t depth = 0;
};

// The byte-level expression of a grammar expression that describes bytes,
// references to terminal rules resolved and shared through the cache.
GResult<lexer::Expr> grammar_expr_to_expr(const GrammarExpr& e, TerminalResolution& state);
GResult<std::map<std::string, lexer::Expr>> resolved_named_terminal_exprs(const std::vector<NamedRule>& rules);
GResult<std::vector<lexer::Expr>> resolve_terminal_subexpressions(const std::vector<NamedRule>& rules,
                                                                  const std::vector<GrammarExpr>& exprs);
// A regular-expression text matching exactly this byte.
std::string regex_escape_byte(std::uint8_t b);
std::string regex_escape_bytes(std::string_view bytes);

// Compiles an automaton over labelled terminal expressions (the body of a
// terminal rule given as an automaton) into one lexer DFA: checks the
// automaton ("NFA start state {} is out of range", ...) and runs the terminal
// expression compiler of the lexer library.
base::Result<std::shared_ptr<const lexer::DFA>> compile_expression_labeled_nfa(
    const finite_automata::NFA& nfa, const std::vector<lexer::Expr>& symbols);

}  // namespace kestrix::grammar
