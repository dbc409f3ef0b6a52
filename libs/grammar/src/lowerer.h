// The state of one lowering of a NamedGrammar to a GrammarDef, and the
// operations that fill it. One Lowerer exists per call; it borrows the
// grammar's rule bodies for its whole life and is dropped at the end.
//
// Hash maps here are only looked up, never iterated into a result, so ids,
// rule order and names never depend on hashing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/grammar/lower.h"

namespace kestrix::grammar {

// Recursive calls of the lowering (expression walks and the chains of rule
// references that resolution, subtraction and non-empty lowering follow)
// counted together; past it the lowering fails instead of exhausting the stack.
inline constexpr std::size_t kMaxLoweringDepth = 2000;
// Nonterminals one lowering may allocate: counted repetitions make
// O(count) nonterminals under the chain shapes, and counts come from input.
inline constexpr std::uint32_t kMaxLoweringNonterminals = 1u << 24;

using SymbolOpt = std::optional<Symbol>;

class Lowerer {
 public:
  explicit Lowerer(std::optional<LoweringOptions> opts) : options(opts) {}

  // ----- state -----
  std::vector<Rule> rules;
  std::vector<Terminal> terminals;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;
  std::unordered_map<std::string, std::uint32_t> pattern_terminal_ids;
  std::unordered_map<std::string, std::pair<std::uint32_t, std::string>> literal_terminal_ids;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> expr_terminal_ids;
  std::unordered_map<std::uint32_t, std::uint32_t> special_terminal_ids;
  std::unordered_map<std::string, std::uint32_t> nonterminal_ids;
  std::unordered_map<std::string, std::uint32_t> terminal_ids;
  std::unordered_set<std::string> internal_terminal_names;
  std::unordered_map<std::string, const GrammarExpr*> named_exprs;
  std::unordered_map<std::string, bool> rule_is_terminal;
  std::unordered_map<std::string, bool> nullable_rules;
  TerminalBodies terminal_bodies;
  ResolvedCache resolved_terminal_exprs;
  std::unordered_map<std::string, std::uint32_t> nonnullable_rule_ids;
  std::map<std::vector<std::string>, std::uint32_t> shared_literal_choices;
  std::unordered_map<std::uint64_t, std::vector<std::pair<GrammarExpr, Symbol>>> lowered_expr_memo;
  std::map<std::uint32_t, std::string> terminal_names;
  std::map<std::pair<Symbol, std::uint64_t>, std::uint32_t> repeat_exact_cache;
  std::map<std::tuple<Symbol, std::uint64_t, std::uint64_t>, std::uint32_t> repeat_range_cache;
  std::map<std::pair<Symbol, std::uint64_t>, std::uint32_t> repeat_max_cache;
  std::uint32_t next_nonterminal = 0;
  std::uint32_t anonymous_count = 0;
  bool memoize_lowering = false;
  std::optional<LoweringOptions> options;
  std::size_t walk_depth = 0;

  bool repeat_item_first() const { return options && options->repeat_item_first; }
  void emit_rule(std::uint32_t lhs, std::vector<Symbol> rhs) { rules.push_back({lhs, std::move(rhs)}); }

  // ----- ids -----
  std::uint32_t nonterminal_id(const std::string& name);
  std::uint32_t new_anonymous();
  // A block of n consecutive ids (automaton states); anonymous_count unchanged.
  std::uint32_t reserve_block(std::uint64_t n);

  // ----- terminals -----
  GResult<lexer::Expr> resolve_terminal_expr(const std::string* name, const GrammarExpr& e);
  std::uint32_t terminal_id(const std::string& name, const std::string& pattern, bool utf8);
  std::uint32_t literal_terminal_id(const std::string& bytes);
  std::uint32_t special_terminal_id(const std::string& name, std::uint32_t token);
  std::uint32_t register_terminal_expr(const std::string& name, lexer::Expr e);
  GResult<Symbol> anonymous_terminal_expr(const GrammarExpr& e);

  // ----- expressions -----
  GResult<Symbol> lower_expr_terminalish(const GrammarExpr& e);
  GResult<Symbol> lower_expr(const GrammarExpr& e);
  GResult<void> emit(std::uint32_t n, const GrammarExpr& e);
  GResult<void> emit_choice(std::uint32_t n, const std::vector<GrammarExpr>& alts);
  // True when emitting e into a nonterminal (emit, or emit_nonnullable_expr
  // when nonnullable) makes that nonterminal the loop of a repetition
  // (n -> n s). Such an expression must own its nonterminal: beside other
  // alternatives the loop would repeat those too.
  bool repeats_on_target(const GrammarExpr& e, bool nonnullable) const;

  // ----- direct-regular edges -----
  GResult<void> emit_direct_regular_expr(std::vector<DirectRegularState>& states, const GrammarExpr& e,
                                         std::uint32_t a, std::uint32_t b);

  // ----- repetition and separated sequences -----
  RepeatTreeShape repeat_shape() const;
  std::uint32_t repeat_exact_nonterminal(Symbol s, std::uint64_t n, RepeatTreeShape shape);
  std::uint32_t repeat_max_nonterminal(Symbol s, std::uint64_t m);
  std::uint32_t repeat_range_nonterminal(Symbol s, std::uint64_t min, std::uint64_t max, RepeatTreeShape shape);
  GResult<void> emit_repeat_range(std::uint32_t a, const GrammarExpr& item, std::uint64_t min,
                                  std::optional<std::uint64_t> max);
  std::vector<Symbol> repeat_rhs(std::uint32_t n, Symbol s) const;
  // (symbol, may-be-absent). Without a symbol nothing non-empty can stand:
  // may-be-absent then says whether the run is only ever absent (true) or
  // derives nothing at all (false).
  GResult<std::pair<SymbolOpt, bool>> lower_separated_sequence_inner(const std::vector<gx::SepItem>& items,
                                                                     std::size_t begin, std::size_t end,
                                                                     const GrammarExpr& separator,
                                                                     OrderedObjectShape shape);
  GResult<SymbolOpt> lower_sepseq_repetition_item_nonempty_symbol(const GrammarExpr& e, const GrammarExpr& separator,
                                                                  std::uint64_t min, std::optional<std::uint64_t> max);
  OrderedObjectShape object_shape() const;

  // ----- non-nullable lowering -----
  bool is_nullable(const GrammarExpr& e) const;
  GResult<void> emit_nonnullable_expr(std::uint32_t a, const GrammarExpr& e);
  GResult<SymbolOpt> lower_nonnullable_expr_symbol(const GrammarExpr& e);
  GResult<Symbol> lower_nonnullable_named_rule(const std::string& name);
  GResult<SymbolOpt> nonnullable_terminal_symbol(const GrammarExpr& e);
  GResult<void> emit_nonnullable_expr_nfa(std::uint32_t a, const ExprNFA& nfa);

  // ----- exact subtraction -----
  GResult<GrammarExpr> canonical_exact_expr(const GrammarExpr& e);
  GResult<std::vector<GrammarExpr>> exact_subtraction_alternatives(const std::string& left, const GrammarExpr& b);
  // No value when the expression is not an exact nonterminal subtraction.
  GResult<std::optional<GrammarExpr>> exact_nonterminal_subtraction_expr(const GrammarExpr& e);

  // ----- expression automata -----
  GResult<std::uint32_t> expr_nfa_state_nonterminals(std::uint64_t n, std::uint32_t start);
  GResult<std::vector<Symbol>> lower_expr_nfa_transition_symbols(const GrammarExpr& e);
  GResult<void> emit_expr_dfa_leftlinear(std::uint32_t a, const ExprNFA& nfa, const finite_automata::DFA& dfa);
  GResult<void> emit_expr_nfa(std::uint32_t a, const ExprNFA& nfa);
};

// Counts one recursive step of the lowering against kMaxLoweringDepth.
class DepthGuard {
 public:
  explicit DepthGuard(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool exceeded() const { return depth_ > kMaxLoweringDepth; }

 private:
  std::size_t& depth_;
};
std::string depth_message();

bool grammar_expr_is_nullable(const GrammarExpr& e, const std::unordered_map<std::string, bool>& nullable_rules);
std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& e);
std::optional<std::string> literal_bytes(const GrammarExpr& e);

// A `?`, `*` or `+` whose item is itself one of them (groups in between seen
// through) folded into one quantifier over the innermost item: (x+)+ is x+,
// (x?)? is x?, every other pair is x*. The language is the same, and the
// folded form has one loop instead of nested ones: nested loops derive each
// string in a number of ways that doubles with every level, and the parser
// keeps a stack for each way. Ranges are never folded.
struct FoldedQuantifier {
  Quantifier::Kind kind;
  const GrammarExpr* item;
};
// With `rules`, a reference to a nonterminal rule whose whole body is a
// quantifier folds like that quantifier written in place (`a: b*`, `b: c*`
// is `a: c*`), so nested loops spread over named rules fold too; each rule is
// looked through once, so a rule that quantifies itself ends the folding.
FoldedQuantifier fold_nested_quantifiers(Quantifier::Kind kind, const GrammarExpr& item,
                                         const Lowerer* rules = nullptr);
GResult<void> validate_expr_nfa_placement(const GrammarExpr& e, const std::string& rule_name);
std::string char_class_pattern(const gx::CharClass& c);

}  // namespace kestrix::grammar
