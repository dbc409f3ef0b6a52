// Unproductive symbols: what can never finish a sentence.
//
// A nonterminal is productive when one of its rules has only terminals that
// match some byte string and productive nonterminals on its right side. A
// terminal whose language is empty (an empty character class, an empty
// alternation, an intersection of disjoint languages) matches nothing, so a
// rule that uses it derives nothing either. Left in the grammar, such a rule
// keeps its prefix reachable in the LR table: the mask would allow tokens
// that start a sentence which can never be finished.
#pragma once

#include <cstdint>
#include <set>

#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::grammar {

// Whether no byte string is in the expression's language. Decided by
// structure where it can be (an empty class, an empty choice, a sequence
// holding an empty part, a counted repeat with a maximum below its minimum);
// intersections, exclusions and embedded automata are decided by building
// the automaton under a small work budget, and an expression whose automaton
// would pass that budget counts as non-empty (keeping a rule is always safe
// for the language, it only costs the dead prefix).
bool expr_language_is_empty(const lexer::Expr& e);
// Literals and special tokens always match something.
bool terminal_language_is_empty(const Terminal& t);
// The ids of the terminals that match nothing (the first terminal of an id
// is the one its references mean).
std::set<std::uint32_t> empty_language_terminals(const GrammarDef& grammar);

// Whether the grammar derives at least one byte string: through its rules,
// or through its direct-regular automaton when it has one.
bool derives_some_string(const GrammarDef& grammar);

// Removes every rule whose left side is unproductive or whose right side
// holds an unproductive nonterminal or an empty-language terminal, and every
// edge of the direct-regular automaton that reads an empty-language terminal
// or leads to a state from which no accepting state can be reached. The
// language is unchanged. When the grammar derives nothing at all it is left
// as it is (callers refuse it; see derives_some_string) and false comes
// back; otherwise the answer says whether anything was removed. Linear in
// the size of the grammar.
bool drop_unproductive(GrammarDef& grammar);

}  // namespace kestrix::grammar
