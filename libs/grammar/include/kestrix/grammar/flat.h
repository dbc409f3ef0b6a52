// The flat grammar: numbered nonterminals, productions over numbered
// symbols, the terminal table, display names, the ignore terminal, lexer
// partitions and, for grammars given as an automaton over terminals, a
// direct-regular automaton. The lowering produces it; the preparation passes
// rewrite it; the analysis, the LR table and the tokenizer read it.
//
// A terminal carries its own id; its position in `terminals` need not equal
// it, so every consumer maps by id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrix/base/record.h"
#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::grammar {

struct Symbol {
  enum class Kind : std::uint32_t { Terminal = 0, Nonterminal = 1 };
  Kind kind = Kind::Terminal;
  std::uint32_t id = 0;

  static Symbol terminal(std::uint32_t id) { return {Kind::Terminal, id}; }
  static Symbol nonterminal(std::uint32_t id) { return {Kind::Nonterminal, id}; }
  bool is_terminal() const { return kind == Kind::Terminal; }
  bool is_nonterminal() const { return kind == Kind::Nonterminal; }
  friend bool operator==(const Symbol&, const Symbol&) = default;
  friend auto operator<=>(const Symbol&, const Symbol&) = default;
};

struct Rule {
  std::uint32_t lhs = 0;
  std::vector<Symbol> rhs;
  friend bool operator==(const Rule&, const Rule&) = default;
};

namespace term {
struct Literal {
  std::uint32_t id = 0;
  std::string bytes;
};
struct Pattern {
  std::uint32_t id = 0;
  std::string pattern;
  bool utf8 = false;
};
struct Expr {
  std::uint32_t id = 0;
  lexer::Expr expr;
};
struct SpecialToken {
  std::uint32_t id = 0;
  std::uint32_t token_id = 0;
};
}  // namespace term

class Terminal {
 public:
  enum class Kind : std::uint8_t { Literal, Pattern, Expr, SpecialToken };
  using Variant = std::variant<term::Literal, term::Pattern, term::Expr, term::SpecialToken>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, Terminal>>>
  Terminal(V&& v) : v_(std::forward<V>(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }
  std::uint32_t id() const;
  void set_id(std::uint32_t id);
  // Literal bytes decoded lossily, the pattern text, the expression's debug
  // form, or "@token({})".
  std::string name() const;
  // Whether the terminal matches the empty byte string.
  bool is_nullable() const;

 private:
  Variant v_;
};

struct DirectRegularState {
  bool is_accepting = false;
  std::map<std::uint32_t, std::vector<std::uint32_t>> transitions;
  std::vector<std::uint32_t> epsilons;
  friend bool operator==(const DirectRegularState&, const DirectRegularState&) = default;
};

struct DirectRegularAutomaton {
  std::vector<DirectRegularState> states;
  std::vector<std::uint32_t> start_states;
  friend bool operator==(const DirectRegularAutomaton&, const DirectRegularAutomaton&) = default;
};

struct GrammarDef {
  std::vector<Rule> rules;
  std::uint32_t start = 0;
  std::vector<Terminal> terminals;
  std::map<std::uint32_t, std::string> nonterminal_names;
  std::map<std::uint32_t, std::string> terminal_names;
  std::optional<std::uint32_t> ignore_terminal;
  std::map<std::uint32_t, std::string> lexer_partitions;
  std::map<std::uint32_t, std::uint32_t> residual_isolation_classes;
  bool requires_global_terminal_observation = false;
  std::optional<DirectRegularAutomaton> direct_regular_automaton;
};

// One more than the largest nonterminal id in any rule (lhs or rhs); 0
// without rules.
std::uint32_t num_nonterminals(const GrammarDef& g);
// Whether the start derives the empty byte string, terminals that match the
// empty string counting as empty.
bool start_is_nullable(const GrammarDef& g);
// terminal_names, else the name of the first terminal with that id, else "T{}".
std::string terminal_display_name(const GrammarDef& g, std::uint32_t id);

// JSON form (read only). Errors carry the reader's message; the public API
// wraps them as "invalid GrammarDef JSON: {}".
base::Result<GrammarDef> grammar_def_from_json(std::string_view text);

// Binary record forms, embedded by larger records.
void write_symbol(base::RecordWriter& w, const Symbol& s);
Symbol read_symbol(base::RecordReader& r);
void write_rules(base::RecordWriter& w, std::span<const Rule> rules);
std::vector<Rule> read_rules(base::RecordReader& r);
void write_direct_regular_automaton(base::RecordWriter& w, const DirectRegularAutomaton& a);
DirectRegularAutomaton read_direct_regular_automaton(base::RecordReader& r);

}  // namespace kestrix::grammar
