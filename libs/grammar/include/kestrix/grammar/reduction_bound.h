// The run-time reduction-length bound: a reduction pops one parser state per
// right-side symbol, so right sides longer than L are split into chains of
// fresh nonterminals ("{}__prefix_{}", and "{}__tail" for a left-recursive
// rule) whose rules have at most L symbols each.
#pragma once

#include <cstddef>

#include "kestrix/grammar/flat.h"

namespace kestrix::grammar {

// The default of KESTRIX_MAX_RUNTIME_REDUCTION_LEN.
inline constexpr std::size_t kDefaultMaxRuntimeReductionLen = 5;

// Returns true when the rules were rewritten. L below 2 leaves them alone.
bool bound_runtime_reduction_length(GrammarDef& grammar, std::size_t max_reduction_len);

}  // namespace kestrix::grammar
