// The import front door: grammar source text of one kind to the grammar the
// compiler consumes.
//
// A road is put together from interchangeable function values: a Reader
// (source text to NamedGrammar) and an optional Transform (changes a read
// grammar in place; only the JSON Schema roads have one). The front door owns
// the order of the import steps (read, factor, transform, end-token start
// choice, lower), maps every import failure to an Error kind, and writes the
// import phase lines:
//   [kestrix/profile][import-phase-start] name={}
//   [kestrix/profile][import-phase-end] name={} elapsed_ms={:.3}
// when KESTRIX_PROFILE_COMPILE_SUMMARY is on (lenient switch, read on every
// call). A phase that fails writes no end line.
//
// Everything runs on the calling thread. The readers bound their own
// nesting, so deep input gives an error rather than exhausting the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrix/base/error.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::import {

// Source text (UTF-8) to a named grammar. Every reader reports its failure
// as GrammarParse with the underlying reader's message.
using Reader = std::function<base::Fallible<grammar::NamedGrammar>(std::string_view)>;
// Changes a read grammar in place.
using Transform = std::function<base::Fallible<void>(grammar::NamedGrammar&)>;

// ----- readers -----

base::Fallible<grammar::NamedGrammar> parse_ebnf_to_named(std::string_view source);
base::Fallible<grammar::NamedGrammar> parse_lark_to_named(std::string_view source);
// KEST text without open slots; a text declaring "extern grammar" is refused
// by the KEST reader.
base::Fallible<grammar::NamedGrammar> parse_kest_to_named(std::string_view source);
// JSON text (object key order kept) to a JSON value, then the JSON Schema
// conversion with configuration from the environment. A text that does not
// parse fails with "invalid JSON: {}" (the JSON reader's message). When
// KESTRIX_PROFILE_DYNAMIC_TOP is present writes
//   [kestrix/profile][json_parse_top] json_parse_ms={:.3} schema_to_named_ms={:.3}
base::Fallible<grammar::NamedGrammar> parse_json_schema_to_named(std::string_view source);
// As parse_json_schema_to_named, but with the conversion for the dynamic
// runtime (full vocabulary, or a vocabulary partition) and no json_parse_top
// line.
base::Fallible<grammar::NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view source);
base::Fallible<grammar::NamedGrammar> parse_json_schema_to_named_dynamic_vocab_partition(std::string_view source);

// The JSON Schema front end's finish (partitions, exact subtractions), its
// message as GrammarParse. Pair it with a JSON Schema reader only.
base::Fallible<void> prepare_json_schema_named(grammar::NamedGrammar& grammar);

// ----- steps -----

// Makes the grammar end with one of the given special tokens: appends the
// nonterminal rule "__kestrix_start_with_end_token" (or, when the name is
// taken, "__kestrix_start_with_end_token_{n}" for the first free n >= 2) whose
// body is the old start followed by `@token(id)` (one id) or a choice of
// `@token(id)` in ascending id order (duplicates dropped), and makes it the
// start. An empty list leaves the grammar unchanged. Cannot fail.
void append_end_token_choice(grammar::NamedGrammar& grammar, const std::vector<std::uint32_t>& end_token_ids);

// The import steps alone: read, factor, transform (when given), end-token
// choice, lower. Reader and transform errors pass unchanged; a lowering
// failure becomes GrammarParse. Phases: "lower_factored_named_grammar"
// around "parse_named", "factor_named_grammar", "transform_named_grammar"
// (only with a transform) and "ast_lower".
base::Fallible<grammar::GrammarDef> lower_factored_named_grammar(std::string_view source, const Reader& reader,
                                                                 const Transform* transform,
                                                                 const std::vector<std::uint32_t>& end_token_ids);

// Runs one import step and returns its result. It runs in place, on the
// calling thread and its stack: the readers and the lowering bound their
// nesting, so no larger stack is needed. Kept as a named seam so the roads
// that import KEST text read the same way.
template <class Step>
auto with_large_import_stack(Step&& step) -> std::invoke_result_t<Step&&> {
  return std::forward<Step>(step)();
}

// The first token id the KEST reader may give to the hidden terminal that
// stands for an "extern grammar" slot: 0 for a vocabulary without entries,
// the largest entry id + 1 when that fits in u32, else the smallest u32 that
// is no entry id. Only token entries count (exact-only ids do not). Fails
// with Compilation "every u32 token ID is occupied; no external-subgrammar
// placeholder is available".
base::Fallible<std::uint32_t> first_external_placeholder_token_id(const vocab::Vocab& vocab);

}  // namespace kestrix::import
