// Right-linear compression: when every reference from one nonterminal rule
// to another stands in tail position, the nonterminal rules together are a
// finite automaton over grammar symbols. Compression builds that automaton
// (one state per compiled rule, one accepting final state, an epsilon edge
// per tail reference, one symbol edge per maximal sub-expression that refers
// to no compiled rule) and puts it in place of the rules, so the lowering
// emits it as the grammar's direct-regular automaton.
//
// Small rules that only combine terminals ("macros", at most 64 expression
// nodes once expanded) are expanded in place first, so they become parts of
// symbol edges rather than states.
//
// For grammars read from source text, compress_large_right_linear_grammar
// tries the whole grammar first and otherwise compresses one large
// right-linear region reached from one alternative of the start rule into a
// rule "__kestrix_regular_region_{}".
//
// Every failure to compress is an answer of false with the grammar as it
// was. Grammars that define one parser rule name twice are never compressed:
// replacing the rules by one automaton would have to pick one definition.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/expr_nfa.h"

namespace kestrix::grammar {

inline constexpr std::size_t kMaxMacroSize = 64;
inline constexpr std::size_t kLeastRightLinearParserRules = 32;

struct ExpandedMacro {
  GrammarExpr expansion;  // refers to terminal rules only
  std::size_t size = 0;   // expression nodes, at most kMaxMacroSize
};

using MacroTable = std::map<std::string, ExpandedMacro>;

class RightLinearBuilder {
 public:
  // Nothing when `names` is empty or lacks `start`. The start rule gets
  // state 0, the other names states 1.. in ascending byte order, then the
  // accepting final state.
  static std::optional<RightLinearBuilder> create(const std::set<std::string>& names, const std::string& start);

  // Whether `e` refers to a compiled rule, or holds a node this construction
  // cannot compile (a separated sequence or an automaton).
  bool has_parser_ref(const GrammarExpr& e) const;
  // Compiles `e` as paths from `from` to `to`; false when `e` is not
  // right-linear (edges added before the failure stay; the caller drops the
  // builder).
  bool compile(const GrammarExpr& e, std::uint32_t from, std::uint32_t to);

  std::optional<std::uint32_t> state_of(const std::string& name) const;
  std::uint32_t final_state() const { return final_state_; }
  ExprNFA finish() &&;

 private:
  RightLinearBuilder() = default;
  bool has_parser_ref_at(const GrammarExpr& e, std::size_t depth) const;
  bool compile_at(const GrammarExpr& e, std::uint32_t from, std::uint32_t to, std::size_t depth);

  ExprNfaBuilder builder_;
  std::unordered_map<std::string, std::uint32_t> state_of_;
  std::set<std::string> parser_rules_;
  std::uint32_t final_state_ = 0;
};

using RulesByName = std::unordered_map<std::string, const NamedRule*>;

MacroTable discover_macros(const RulesByName& rules, const std::unordered_set<std::string>& terminal_names,
                           const std::vector<std::string>& parser_names, const std::string& start);
std::optional<ExpandedMacro> expand_with_known_macros(const GrammarExpr& e,
                                                      const std::unordered_set<std::string>& terminal_names,
                                                      const MacroTable& macros);
GrammarExpr rewrite_macros(const GrammarExpr& e, const std::unordered_set<std::string>& terminal_names,
                           const MacroTable& macros);
// The names `e` refers to, terminal-rule names excepted (sorted).
std::set<std::string> nonterminal_dependencies(const GrammarExpr& e,
                                               const std::unordered_set<std::string>& terminal_names);

// Whole-grammar compression with a least number of parser rules.
bool compress_right_linear_grammar_impl(NamedGrammar& grammar, std::size_t least_parser_rules, bool profile);

// The entry for grammars read from source text (see the file comment).
// KESTRIX_GLR_TABLE_CONSTRUCTION naming a forced table construction and
// KESTRIX_DISABLE_RIGHT_LINEAR_COMPRESSION ("1", "on", "yes", "true", any
// case) turn it off.
bool compress_large_right_linear_grammar(NamedGrammar& grammar);

// Removes every rule whose name `start` does not reach.
void retain_reachable_rules(NamedGrammar& grammar);
// Adds the name of every Ref in `e`, automaton symbols included.
void referenced_names(const GrammarExpr& e, std::set<std::string>& names);

}  // namespace kestrix::grammar
