// Lexers for the dynamic-mask tests: tokenizers whose reset state dispatches
// by epsilon edges to one component per terminal (so walks see sets of
// states), the constraint around them, and a brute-force run of the lexer
// as an NFA to check configurations against.
#pragma once

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

// State 0 has an epsilon edge to the start of each pattern's component;
// pattern i matches terminal i. Each (from pattern, to pattern) pair in
// `chains` adds an epsilon edge from the state the first pattern reaches on
// its first byte `via` to the second pattern's start, so states in the middle
// of a component have epsilon edges too.
struct Chain {
  std::uint32_t from;
  char via;
  std::uint32_t to;
};

inline lexer::Tokenizer epsilon_tokenizer(const std::vector<std::string>& patterns,
                                          const std::vector<Chain>& chains = {}) {
  const auto n = static_cast<std::uint32_t>(patterns.size());
  lexer::DFA root(1);
  root.ensure_group_capacity(n);
  root.overwrite_state_metadata(0, lexer::BitSet(n), lexer::BitSet(n));
  std::vector<std::uint32_t> starts;
  for (std::uint32_t i = 0; i < n; ++i) {
    const lexer::Tokenizer one = runtime::testing::regex_tokenizer({patterns[i]});
    const std::uint32_t g = i;
    const std::uint32_t base = root.append_rebased_component(one.dfa(), std::span<const std::uint32_t>(&g, 1));
    starts.push_back(base);
    root.add_epsilon_transition(0, base);
  }
  for (const Chain& c : chains) {
    const auto mid = root.step(starts[c.from], static_cast<std::uint8_t>(c.via));
    if (mid) root.add_epsilon_transition(*mid, starts[c.to]);
  }
  root.recompute_possible_futures();
  return lexer::Tokenizer::from_parts(std::move(root), n, nullptr);
}

inline std::shared_ptr<Constraint> constraint_for(std::shared_ptr<const lexer::Tokenizer> tok) {
  auto c = std::make_shared<Constraint>();
  c->tokenizer = tok;
  c->tokenizer_has_epsilon_transitions = tok->has_epsilon_transitions();
  c->tokenizer_fast_transitions = FastTokenizerTransitions::for_constraint(*tok);
  return c;
}

using States = std::vector<std::uint32_t>;

inline States closure(const lexer::Tokenizer& tok, std::uint32_t s) {
  const auto c = tok.singleton_epsilon_closure(s);
  return States(c.begin(), c.end());
}

// One byte of the lexer run as an NFA: step every state, close every target.
inline States nfa_step(const lexer::Tokenizer& tok, const States& from, std::uint8_t byte) {
  std::set<std::uint32_t> out;
  for (std::uint32_t s : from) {
    const std::uint32_t t = tok.get_transition(s, byte);
    if (t == lexer::kNoTransition) continue;
    for (std::uint32_t c : closure(tok, t)) out.insert(c);
  }
  return States(out.begin(), out.end());
}

inline std::vector<std::uint32_t> matched_union(const lexer::Tokenizer& tok, const States& states) {
  std::set<std::uint32_t> out;
  for (std::uint32_t s : states) {
    for (std::uint64_t t : tok.matched_terminal_bitset(s).iter()) out.insert(static_cast<std::uint32_t>(t));
  }
  return {out.begin(), out.end()};
}

}  // namespace kestrix::runtime::dynamic_mask::testing
