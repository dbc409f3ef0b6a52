// The JSON Schema importer's front door: a parsed schema document in, the
// named grammar of the compact JSON texts it admits out.
//
// Stages, in order: depth check, feature scan, optional oneOf-to-anyOf
// coercion, preflight limits, loading into the schema tree, lowering. The
// first failing stage ends the import with its error; no partial grammar is
// returned. Everything runs on the calling thread (loading may fan out over
// the pool) and nothing is kept between calls.
#pragma once

#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

// Configuration from the environment; no name provenance, no early pruning.
SchemaResult<grammar::NamedGrammar> schema_to_named_grammar(const Json& document);

// The caller's configuration; no name provenance, no early pruning.
SchemaResult<grammar::NamedGrammar> schema_to_named_grammar_with_config(const Json& document,
                                                                        const JsonSchemaConfig& config);

// For the dynamic runtime: configuration from the environment with the
// runtime flags set (`runtime_dynamic_full_vocab` unless compiling for a
// vocabulary partition), and early rule pruning unless
// KESTRIX_DISABLE_EARLY_JSON_RULE_PRUNE is present (any value).
SchemaResult<grammar::NamedGrammar> schema_to_named_grammar_for_runtime_dynamic(const Json& document,
                                                                                bool vocab_partition);

// The pipeline behind the three entry points.
SchemaResult<JsonSchemaNamedGrammar> schema_to_named_grammar_with_config_runtime_impl(
    const Json& document, const JsonSchemaConfig& config, bool record_name_provenance, bool early_rule_prune);

}  // namespace kestrix::json_schema
