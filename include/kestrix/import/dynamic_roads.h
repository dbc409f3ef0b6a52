// The import front door for the dynamic engine: a grammar source read as in
// front_door.h, split into dynamic alternatives, and every alternative
// lowered and compiled by the dynamic pipeline into one DynamicConstraint.
//
// The split: a grammar whose start rule is a choice of two or more
// alternatives and which holds an embedded regular region (a nonterminal
// rule whose whole body is an inline automaton emitted directly but not as
// the direct-regular automaton) becomes one grammar per alternative, each
// without the rules its start no longer reaches. An alternative that is a
// bare reference to a directly emitted automaton rule starts at that rule,
// whose automaton then becomes the grammar's direct-regular automaton.
//
// KESTRIX_PROFILE_DYNAMIC_TOP (presence, read on every call) writes the
// dynamic_import_top, dynamic_alternatives_top and dynamic_top lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/error.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/import/front_door.h"
#include "kestrix/runtime/dynamic_constraint.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::import {

// read, then dynamic_named_alternatives_from_named. Reader errors pass
// unchanged.
base::Fallible<std::vector<grammar::NamedGrammar>> dynamic_named_alternatives(
    std::string_view source, const Reader& reader, const Transform* transform,
    const std::vector<std::uint32_t>& end_token_ids);

// factor, transform (when given), split (see above), and the end-token
// choice on every alternative. Transform errors pass unchanged.
base::Fallible<std::vector<grammar::NamedGrammar>> dynamic_named_alternatives_from_named(
    grammar::NamedGrammar grammar, const Transform* transform, const std::vector<std::uint32_t>& end_token_ids);

// The dynamic compile of an EBNF, Lark or JSON Schema source: alternatives,
// then per alternative `lower` (failure as GrammarParse) and the dynamic
// compile (finalised run-time tables, the ordinary dynamic parser backend
// unless KESTRIX_DYNAMIC_TEMPLATE_DFA asks otherwise), joined in order.
// Compile errors pass unchanged.
base::Fallible<runtime::DynamicConstraint> compile_dynamic_from_source(
    std::string_view source, const vocab::Vocab& vocab, glr::table::GlrTableConstruction construction,
    const Reader& reader, const Transform* transform, const std::vector<std::uint32_t>& end_token_ids);

// KEST text with exact-token bindings (binding name, token ids) for the
// dynamic engine; every "extern grammar" declaration becomes a late-grammar
// placeholder of the result through its hidden linker terminal. Runs the
// import through with_large_import_stack.
base::Fallible<runtime::DynamicConstraint> dynamic_constraint_from_kest_grammar_with_subgrammars_and_bindings(
    std::string_view source, const vocab::Vocab& vocab,
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& bindings);

}  // namespace kestrix::import
