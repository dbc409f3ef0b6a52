// Choice factoring of named grammars: merges repeated definitions of a rule
// name into one rule, and in underscore-named nonterminal rules moves the
// alternatives that reference no recursive rule into one shared helper rule
// and groups member-shaped alternatives (key ":" value) by their value, so
// the rules carry fewer top-level alternatives. The language is unchanged;
// every input rule name survives once; all other grammar fields pass
// through. It never fails.
//
// Rules that are an operand of an exact subtraction (`_a - _b`) are left
// unfactored, as is the right operand of a subtraction whose left operand is
// a rule reference: exact subtraction compares top-level alternatives, which
// factoring would fold into a helper reference.
//
// KESTRIX_PROFILE_NAMED_FACTORING (presence, read at every call) prints one
// timing line.
#pragma once

#include "kestrix/grammar/ast.h"

namespace kestrix::grammar {

NamedGrammar factor_named_grammar(NamedGrammar grammar);

// Whether `e` holds a CharClass, Pattern, LexerDfa or AnyByte anywhere,
// automaton symbols and separated-sequence parts included.
bool contains_regex_features(const GrammarExpr& e);

}  // namespace kestrix::grammar
