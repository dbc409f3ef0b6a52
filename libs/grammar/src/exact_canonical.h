// The canonical exact form that decides which alternatives an exact
// subtraction removes: groups dropped, references to nonterminal rules
// replaced by their canonical bodies (one level of re-entry stays a
// reference). Shared by the lowering and the named-grammar pass, each with
// its own view of the rules.
#pragma once

#include <string>
#include <unordered_map>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/error.h"

namespace kestrix::grammar {

struct ExactRuleView {
  const std::unordered_map<std::string, const GrammarExpr*>& bodies;
  const std::unordered_map<std::string, bool>& is_terminal;
  // Counted against kMaxLoweringDepth across nested calls.
  std::size_t& depth;
};

// A fresh path set and memo per call.
GResult<GrammarExpr> canonical_exact_form(const GrammarExpr& e, const ExactRuleView& view);

}  // namespace kestrix::grammar
