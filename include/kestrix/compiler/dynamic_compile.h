// The dynamic compile: one lowered flat grammar and one vocabulary become a
// DynamicConstraint of one alternative, run by the dynamic mask engine. Its
// three products (the tokenizer, the LR table and the dynamic-mask
// vocabulary) do not depend on each other and are built concurrently, then
// assembled serially in a fixed order, so neither the thread count nor the
// profiling switches change the result.
//
// Two roads: the early-overlap road for large grammars (the tokenizer is
// built while the parser side prepares the grammar and builds the table, and
// built again only if the parser side renumbers terminals) and the ordinary
// road (full preparation first, then three lanes; a tiny grammar runs its
// lanes on the one-thread compile pool).
#pragma once

#include <cstdint>

#include "kestrix/base/error.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/runtime/dynamic_constraint.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::compiler {

// Compiles `grammar` for `vocab`. `finalize_runtime` builds the vocabulary's
// dynamic-mask vocabulary and the run-time tables (false leaves the default
// vocabulary and an unfinalised constraint for callers that finish it
// themselves); `ordinary` keeps the LR table as the parser (false asks for
// the template parser backend, which does not exist yet: the Compilation
// error "the template parser backend is not available yet"). Tokenizer
// failures come back unchanged; a prepared grammar outside the table's
// normal form stops with "[kestrix] grammar precondition violations:\n{}".
base::Fallible<runtime::DynamicConstraint> compile_dynamic_owned_impl(
    grammar::GrammarDef grammar, const vocab::Vocab& vocab, glr::table::GlrTableConstruction construction,
    bool finalize_runtime, bool ordinary);

// The refusal of a grammar that derives no string at all (no document could
// ever be accepted): the Compilation error "the grammar derives no string:
// start rule {name} can never be completed" (the name left out when the
// start has none). Both roads of compile_dynamic_owned_impl check it first,
// then drop the rules that can never finish a sentence
// (grammar::drop_unproductive) before the rest of the preparation.
base::Error empty_language_error(const grammar::GrammarDef& grammar);

// ----- the road and schedule choices (exposed for their tests) -----

inline constexpr std::uint64_t kEarlyOverlapCostBudget = 65536;

// Charges the expression tree against `remaining`, node before children (a
// shared sub-expression at every reference). True when a node's cost is at
// least what remains, and then `remaining` is 0.
bool consume_early_overlap_cost(const lexer::Expr& expr, std::uint64_t& remaining);
// Whether the terminals, charged in index order, leave the budget strictly
// positive.
bool early_overlap_terminals_fit_budget(const grammar::GrammarDef& grammar);
// Every condition of the early-overlap road (switches included).
bool takes_early_overlap_road(const grammar::GrammarDef& grammar);
// At most 16 terminals, at most 64 rules, and no direct-regular automaton or
// one of at most 64 states.
bool is_tiny_dynamic_grammar(const grammar::GrammarDef& grammar);
// Tiny, no large bounded repeat, total volume at most 4096 and largest at
// most 2048.
bool is_tiny_single_thread(bool tiny, bool large_repeat, unsigned __int128 total_volume,
                           unsigned __int128 max_volume);

}  // namespace kestrix::compiler
