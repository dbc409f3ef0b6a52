// One terminal expression without top-level group operations to a one-group
// lexer DFA (group 0 is the expression), through a lexer NFA: Thompson
// construction with a shared trie for deterministic literal prefixes,
// bounded repeats in power-of-two blocks, embedded `Dfa` leaves; then epsilon
// cycles condensed, subset construction and minimisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/nfa.h"
#include "kestrix/lexer/limits.h"

namespace kestrix::lexer {

DFA compile_single_expr_dfa(const Expr& expr);
DFA compile_expr_to_dfa(const Expr& expr);

void append_prefix_shared_expressions(NFA& nfa, const std::vector<std::pair<std::uint32_t, Expr>>& items);
void append_compiled_expr(const Expr& expr, NFA& nfa, std::uint32_t from, std::uint32_t to);
// Embeds the DFA's group-0 language between two NFA states: its epsilon
// edges are kept and only states finalizing group 0 lead to `to`.
void append_dfa_expr(const DFA& dfa, NFA& nfa, std::uint32_t from, std::uint32_t to);

struct DeterministicPrefixAtom {
  std::variant<std::uint8_t, U8Set> atom;
  friend bool operator==(const DeterministicPrefixAtom&, const DeterministicPrefixAtom&) = default;
};

namespace deterministic_prefix {
Expr collect(const Expr& expr, std::vector<DeterministicPrefixAtom>& atoms);
}  // namespace deterministic_prefix

class RepeatCompiler {
 public:
  RepeatCompiler(const Expr& body, NFA& nfa) : body_(body), nfa_(nfa) {}
  std::uint32_t compile_power(std::uint64_t count, std::uint32_t target);
  std::uint32_t compile_exact(std::uint64_t count, std::uint32_t target);
  std::uint32_t compile_upto(std::uint64_t count, std::uint32_t target);

 private:
  const Expr& body_;
  NFA& nfa_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> power_cache_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint32_t> upto_cache_;
};

bool expr_accepts_empty(const Expr& expr);
U8Set expr_u8set(const Expr& expr);

}  // namespace kestrix::lexer
