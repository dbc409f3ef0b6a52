// Passes over the terminal side of a flat grammar and over rule
// reachability, run by the preparation pipelines (prepare.h) and, for
// grammars given as a direct-regular automaton, by the dynamic compile
// directly (expansion, pruning, compaction, in that order).
//
// Terminals are looked up by their own id, never by list position: a
// grammar whose terminal ids differ from their positions keeps its meaning.
// When two terminals carry the same id, the first one in the list is the one
// every reference means (as terminal_display_name reads it).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "kestrix/grammar/flat.h"

namespace kestrix::grammar {

// The ids of the terminals that match the empty byte string, ascending.
std::set<std::uint32_t> nullable_terminals_for_grammar(const GrammarDef& grammar);

// Gives every terminal t of `nullable` a fresh nonterminal N(t) with the
// rules N(t): (empty) and N(t): t, appended after the existing rules, and
// replaces t by N(t) in every rule that existed before. Fresh ids start one
// past the larger of `start` and the largest nonterminal id in the rules.
void expand_nullable_terminals(GrammarDef& grammar, std::uint32_t start, const std::set<std::uint32_t>& nullable);

// The rules whose left side the start reaches, in their input order.
std::vector<Rule> prune_unreachable_rules(const std::vector<Rule>& rules, std::uint32_t start);

// Drops unused terminals, merges identical ones (same content, same
// ignore-terminal role, same lexer partition and isolation class) and
// renumbers the rest densely in order of first occurrence, rewriting every
// place that holds a terminal id. Returns false, changing nothing, when the
// terminals are already all used, numbered by position and pairwise
// different. Stops on a reference to a terminal id the list does not hold.
bool compact_unused_terminals(GrammarDef& grammar);

}  // namespace kestrix::grammar
