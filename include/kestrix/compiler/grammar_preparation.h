// The grammar preparation passes, wired to the normalisers of the LR library.
//
// The preparation pipelines live in the grammar library, which comes before
// the LR library and so cannot call its normalisers directly; they take them
// as a value. This is where the compiler fills that value in.
#pragma once

#include "kestrix/grammar/prepare.h"

namespace kestrix::compiler {

// Every normaliser the pipelines call: the static road's fixed-point
// normaliser, the dynamic compile's normalisation, null-production
// inlining, the indirect left-recursion check, nonterminal merging and
// right-recursion elimination.
grammar::GrammarNormalizers available_grammar_normalizers();

// The dynamic compile's preparation of a flat grammar.
grammar::GrammarDef prepare_dynamic_grammar(grammar::GrammarDef grammar, bool use_dynamic_normaliser = true);

}  // namespace kestrix::compiler
