// The grammar preparation passes, wired to the normalisers of the LR library.
//
// The preparation pipelines live in the grammar library, which comes before
// the LR library and so cannot call its normalisers directly; they take them
// as a value. This is where the compiler fills that value in.
#pragma once

#include "kestrix/grammar/prepare.h"

namespace kestrix::compiler {

// The normalisers that exist: the dynamic compile's normalisation and
// null-production inlining. The static road's fixed-point normaliser, hidden
// left-recursion check, nonterminal merging and right-recursion elimination
// arrive with the static engine; the pipelines that need them refuse with
// their own message until then.
grammar::GrammarNormalizers available_grammar_normalizers();

// The dynamic compile's preparation of a flat grammar.
grammar::GrammarDef prepare_dynamic_grammar(grammar::GrammarDef grammar, bool use_dynamic_normaliser = true);

}  // namespace kestrix::compiler
