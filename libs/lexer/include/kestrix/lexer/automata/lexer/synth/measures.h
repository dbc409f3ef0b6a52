// Small measures used when terminals are compiled twice (from the full
// expression and from one synthesized for a vocabulary) and when the
// assembly records per-terminal residual coordinates: the node count of an
// expression, and, over a DFA with one group, whether a state can still lead
// to a match and how many more bytes a match can take from each state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

// Every node counts 1 plus its children (both operands of Intersect and
// Exclude, the items of Seq and Choice, the Repeat body, the inner expression
// of Shared), saturating at the largest size_t. A shared node reached many
// times is counted each time but measured once.
std::size_t expr_structural_size(const Expr& e);

// Group 0 is in the state's finalizers (it accepts) or in its possible futures.
bool single_group_dfa_state_is_live(const DFA& dfa, std::uint32_t state);

// Per state, for a live state the length of the longest path through live
// states to an accepting one, none for a state that is not live; none for the
// whole DFA when a cycle among live states makes some match unbounded (or a
// live state has no way to acceptance).
std::optional<std::vector<std::optional<std::uint32_t>>> single_group_dfa_max_remaining(const DFA& dfa);

}  // namespace kestrix::lexer
