// Finishing a lowered JSON Schema grammar for compilation, run by the caller
// after factoring: exact subtractions lowered when switched on, and the final
// lexer partitions settled from the resolved terminal expressions, so that
// terminals with equal expressions share a partition, pattern terminals
// outside a family optionally get one partition per expression, and every
// anonymous literal lands in the literal partition.
#pragma once

#include <map>
#include <string>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/error.h"
#include "kestrix/json_schema/partitions.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::json_schema {

using ResolvedTerminalExprs = std::map<std::string, lexer::Expr>;

// Exact subtractions when enabled, then the full finish unless the
// partitions of the lowering can be reused: reuse is on
// (KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS), exact subtractions are off,
// pattern singletons are on, the grammar has terminal partitions and none of
// them is "json_patterns"; reuse only reassigns the anonymous literals.
grammar::GResult<void> prepare_named_grammar(grammar::NamedGrammar& grammar);
// Exact subtractions when enabled, then always the full finish.
grammar::GResult<ResolvedTerminalExprs> prepare_named_grammar_for_lowering(grammar::NamedGrammar& grammar);
// Only the partitions, exact subtractions left in place, no profile line.
grammar::GResult<void> prepare_named_grammar_for_dump(grammar::NamedGrammar& grammar);

// The full finish: exact subtractions when enabled, the partitions, and one
// "[kestrix/profile][json_schema_prepare_named]" line when profiling.
grammar::GResult<ResolvedTerminalExprs> prepare_named_grammar_impl(grammar::NamedGrammar& grammar);

// Settles the partitions from the previous assignment and the resolved
// expressions; drops the catch-all partition.
grammar::GResult<ResolvedTerminalExprs> finalize_lexer_partitions_with_options(grammar::NamedGrammar& grammar,
                                                                               bool pattern_singletons);

}  // namespace kestrix::json_schema
