// Expression graphs to labelled automata: a label NFA whose edges carry
// whole terminal expressions (label i is symbol i) becomes one byte DFA that
// accepts the concatenations along accepting paths; accepting states have
// group 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/finite_automata/nfa.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

base::Result<DFA> compile_expression_labeled_nfa(const finite_automata::NFA& nfa, const std::vector<Expr>& symbols);
// Nothing means: take the byte NFA route.
base::Result<std::optional<DFA>> try_compile_expression_labeled_nfa_direct(const finite_automata::NFA& nfa,
                                                                           const std::vector<Expr>& symbols);
base::Result<DFA> compile_expression_labeled_nfa_via_byte_nfa(const finite_automata::NFA& nfa,
                                                              const std::vector<Expr>& symbols);

}  // namespace kestrix::lexer
