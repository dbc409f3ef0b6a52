// The parsed model of one KEST text and the parser that builds it.
//
// The parser checks syntax only: names are not resolved and rules are not
// lowered here. Each sub-grammar block becomes a nested scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/import/kest_lexer.h"

namespace kestrix::grammar::kest {

// Scopes and parentheses nest by recursion; deeper input is refused.
inline constexpr std::size_t kMaxKestNestingDepth = 200;

enum class ScopedSymbolKind : std::uint8_t { Nonterminal, Terminal, InternalTerminal, ExternalTerminal, Subgrammar };

struct ParsedExternalTerminal {
  std::string name;
  std::vector<std::uint32_t> token_ids;  // bound later; empty after parsing
};

struct ParsedKestScope;

struct ParsedSubgrammar {
  std::string name;
  std::shared_ptr<ParsedKestScope> scope;  // absent for "extern grammar"
};

struct ParsedKestScope {
  std::vector<NamedRule> rules;
  std::vector<ParsedExternalTerminal> external_terminals;
  std::vector<ParsedSubgrammar> subgrammars;
  std::string start;
  std::optional<std::string> ignore;
  std::map<std::string, std::string> terminal_groups;
  std::map<std::string, std::string> literal_groups;
  std::optional<std::string> catch_all_group;
  std::optional<std::string> literals_group;
};

class KestParser {
 public:
  // Detects the "kest 1;" header; fails on a malformed one.
  static base::Result<KestParser> create(std::vector<Tok> tokens);

  bool versioned() const { return versioned_; }

  base::Result<ParsedKestScope> parse_root_scope();
  base::Result<ParsedKestScope> parse_scope(bool nested, const std::string& scope_name);
  base::Result<NamedRule> parse_rule(bool is_terminal, bool is_internal);

  base::Result<GrammarExpr> parse_nt_expr(bool is_terminal);
  base::Result<GrammarExpr> parse_nt_exclude(bool is_terminal);
  base::Result<GrammarExpr> parse_nt_seq(bool is_terminal);
  base::Result<GrammarExpr> parse_nt_postfix(bool is_terminal);
  base::Result<GrammarExpr> parse_nt_atom(bool is_terminal);

  base::Result<void> parse_lexer_group(ParsedKestScope& scope);

  // Automaton rule bodies, entered at the "{"; both take the closing "}".
  base::Result<ExprNFA> parse_v1_expr_nfa_body(bool is_terminal);
  base::Result<ExprNFA> parse_legacy_expr_nfa_body(bool is_terminal);

  // Each takes the next token, advancing whether or not it matches.
  base::Result<void> consume(const Tok& expected);
  base::Result<std::string> expect_ident();
  base::Result<std::uint64_t> expect_int();
  base::Result<void> consume_decl_eq();

  const Tok& peek(std::size_t ahead = 0) const;
  Tok next();

 private:
  explicit KestParser(std::vector<Tok> tokens, bool versioned) : tokens_(std::move(tokens)), versioned_(versioned) {}
  base::Result<std::optional<Quantifier>> parse_quantifier();
  base::Result<GrammarExpr> parse_separated_sequence(GrammarExpr separator, bool is_terminal);
  base::Result<void> enter();
  struct FaBuild;
  base::Result<std::uint32_t> state(FaBuild& fa);
  base::Result<void> start_or_accept(FaBuild& fa, bool is_start);

  std::vector<Tok> tokens_;
  std::size_t pos_ = 0;
  bool versioned_ = false;
  std::size_t depth_ = 0;
};

// Tokenizes the text and parses its root scope.
base::Result<ParsedKestScope> parse_kest_scope(std::string_view text);

}  // namespace kestrix::grammar::kest
