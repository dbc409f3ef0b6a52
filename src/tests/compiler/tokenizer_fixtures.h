// Small grammars for the compile tokenizer tests: only the terminal table,
// partitions and residual classes matter to the tokenizer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::compiler::testing {

inline grammar::Terminal literal(std::string bytes) { return grammar::term::Literal{0, std::move(bytes)}; }
inline grammar::Terminal pattern(std::string text) { return grammar::term::Pattern{0, std::move(text), false}; }
inline grammar::Terminal expression(lexer::Expr e) { return grammar::term::Expr{0, std::move(e)}; }
inline grammar::Terminal special(std::uint32_t token) { return grammar::term::SpecialToken{0, token}; }

// Terminals get ids equal to their positions.
inline grammar::GrammarDef grammar_of(std::vector<grammar::Terminal> terminals,
                                      std::map<std::uint32_t, std::string> partitions = {},
                                      std::map<std::uint32_t, std::uint32_t> classes = {}) {
  grammar::GrammarDef g;
  for (std::size_t i = 0; i < terminals.size(); ++i) terminals[i].set_id(static_cast<std::uint32_t>(i));
  g.terminals = std::move(terminals);
  g.lexer_partitions = std::move(partitions);
  g.residual_isolation_classes = std::move(classes);
  return g;
}

// The (terminal, width) matches of a whole run from the start state, sorted.
inline std::vector<std::pair<std::uint32_t, std::uint64_t>> matches_of(const lexer::Tokenizer& t, std::string_view s) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const auto& m : t.execute_from_state(s, 0).matches) out.emplace_back(m.id, m.width);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kestrix::compiler::testing
