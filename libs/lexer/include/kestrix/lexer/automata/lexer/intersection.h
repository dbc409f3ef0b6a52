// Whether two byte automata accept a common string, under a work budget.
//
// Deciding that two patterns never match the same text is a product
// emptiness question. It is asked over lexer NFAs (epsilon edges and
// overlapping labels allowed) so that no subset construction, whose cost
// small input can make exponential, runs before the bounded product; DFAs
// already built can be compared directly.
#pragma once

#include <cstdint>

#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/nfa.h"

namespace kestrix::lexer {

enum class IntersectionOutcome : std::uint8_t {
  Empty,           // no string is accepted by both
  NonEmpty,        // some string is accepted by both
  BudgetExceeded,  // the product grew past the budget before deciding
};

struct IntersectionCheck {
  IntersectionOutcome outcome = IntersectionOutcome::Empty;
  // Work units charged, at most the budget.
  std::uint64_t spent = 0;
};

// A state of an automaton accepts when it carries any finalizer. The budget
// counts product states explored plus one unit per 64 label pairs compared
// (a product state with wide fan-out costs more than one unit).
IntersectionCheck nfa_intersection_outcome(const NFA& a, const NFA& b, std::uint64_t budget);

// The same question over two lexer DFAs (state 0 the start, epsilon edges
// followed, any finalizer accepting); the budget counts product states
// explored plus one unit per 64 bytes compared.
IntersectionCheck dfa_intersection_outcome(const DFA& a, const DFA& b, std::uint64_t budget);

// The epsilon-condensed lexer NFA of one expression, accepting (group 0)
// exactly its strings. Stops with the resource-limit error when the
// expression needs more states than the lexer's NFA budget.
NFA expr_to_nfa(const Expr& expr);

}  // namespace kestrix::lexer
