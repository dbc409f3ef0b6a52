// A cheap upper estimate of the number of automaton states a terminal
// expression compiles to, used to size expressions before deciding whether a
// vocabulary-synthesized form of a terminal is worth building.
#pragma once

#include <cstdint>

#include <absl/container/flat_hash_map.h>

#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

using u128 = unsigned __int128;

// Volumes of shared sub-expressions already estimated, keyed by the identity
// of the expression a `Shared` node refers to; lives for one top-level call.
using StateVolumeMemo = absl::flat_hash_map<const SharedExpr*, u128>;

// Per variant: literal length + 1; class 2; DFA its state count (at least 1);
// intersection and exclusion the product of the operands; sequence and
// choice 1 + the sum of the items; repeat body * (max + 1, or 2 when
// unbounded) + 1; shared the inner volume (memoised); epsilon 1. Every sum
// and product saturates at the largest u128.
u128 estimated_expression_state_volume_inner(const Expr& expr, StateVolumeMemo& memo);
u128 estimated_synthesis_state_volume(const Expr& expr);

}  // namespace kestrix::lexer
