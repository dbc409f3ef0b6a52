// Terminal residual coordinates for test tokenizers. Compiled tokenizers
// carry none yet, so the tests that exercise the walks reading them attach
// their own, computed by a product walk of the tokenizer with each
// terminal's own DFA.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

// `tok` (deterministic, one terminal per pattern in order) with coordinates
// for every (state, terminal) pair the product walk reaches with one DFA
// state of the terminal; a state reached with two DFA states for one
// terminal gets none for it.
inline lexer::Tokenizer with_residual_coordinates(lexer::Tokenizer tok, const std::vector<std::string>& patterns) {
  std::vector<std::shared_ptr<const lexer::DFA>> dfas;
  std::vector<std::map<std::uint32_t, std::optional<std::uint32_t>>> cells(tok.num_states());
  for (std::uint32_t t = 0; t < patterns.size(); ++t) {
    auto dfa = std::make_shared<const lexer::DFA>(runtime::testing::regex_tokenizer({patterns[t]}).dfa());
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> todo{{0, 0}};
    while (!todo.empty()) {
      const auto [st, d] = todo.back();
      todo.pop_back();
      const lexer::DFAState& ds = dfa->states()[d];
      if (!(ds.finalizers.contains(0) || ds.possible_future_group_ids.contains(0)) || !seen.insert({st, d}).second) {
        continue;
      }
      auto [it, fresh] = cells[st].try_emplace(t, d);
      if (!fresh && it->second != d) it->second = std::nullopt;
      for (int b = 0; b < 256; ++b) {
        const auto s2 = tok.step(st, static_cast<std::uint8_t>(b));
        const auto d2 = dfa->step(d, static_cast<std::uint8_t>(b));
        if (s2 && d2) todo.emplace_back(*s2, *d2);
      }
    }
    dfas.push_back(std::move(dfa));
  }
  std::vector<lexer::TerminalResidualCoordinates::Row> rows(tok.num_states());
  for (std::uint32_t st = 0; st < rows.size(); ++st) {
    for (const auto& [t, d] : cells[st]) {
      if (d) rows[st].emplace_back(t, *d);
    }
  }
  tok.set_terminal_residual_coordinates(lexer::TerminalResidualCoordinates::from_rows_and_dfas(rows, dfas));
  return tok;
}

// A deterministic tokenizer over `patterns` with its coordinates attached.
inline std::shared_ptr<const lexer::Tokenizer> tokenizer_with_coordinates(const std::vector<std::string>& patterns) {
  return std::make_shared<const lexer::Tokenizer>(
      with_residual_coordinates(runtime::testing::regex_tokenizer(patterns), patterns));
}

}  // namespace kestrix::runtime::dynamic_mask::testing
