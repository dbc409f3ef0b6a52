// Structural simplification of named-grammar rule bodies: nested sequences
// and choices spliced into their parents, Epsilon dropped from sequences,
// one-element sequences and choices collapsed, the empty choice (which
// derives nothing) propagated, and nested or degenerate quantifiers folded.
// The language of every rule is unchanged; no rule is added or removed.
#pragma once

#include <cstdint>

#include "kestrix/grammar/ast.h"

namespace kestrix::grammar {

struct SimplifyStats {
  std::uint64_t single_sequences = 0;
  std::uint64_t single_choices = 0;
  std::uint64_t flattened_sequences = 0;
  std::uint64_t flattened_choices = 0;
  std::uint64_t removed_epsilons = 0;
  std::uint64_t quantifier_rewrites = 0;

  friend bool operator==(const SimplifyStats&, const SimplifyStats&) = default;
};

// Every rule body, terminal rules included, in rule order.
SimplifyStats simplify_named_grammar_expressions(NamedGrammar& grammar);
// One bottom-up pass (not repeated to a fixed point). Group children are not
// visited. Recursion is one frame per level: trees are bounded by
// kMaxGrammarDepth where they enter.
GrammarExpr simplify_expr(GrammarExpr expr, SimplifyStats& stats);
// The simplified form of `item` under "?".
GrammarExpr simplify_optional(GrammarExpr item, SimplifyStats& stats);

}  // namespace kestrix::grammar
