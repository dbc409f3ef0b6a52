// Lowering a loaded schema document into a named grammar.
#pragma once

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/error.h"

namespace kestrix::json_schema {

// Builds the lowering state from document-wide facts, installs the JSON
// builtins, lowers the root and finishes the grammar. `config` is copied into
// the lowering state; `early_rule_prune` drops rules the root cannot reach
// before finishing.
SchemaResult<JsonSchemaNamedGrammar> lower_document_with_runtime_pruning(const SchemaDocument& document,
                                                                         const JsonSchemaConfig& config,
                                                                         bool record_name_provenance,
                                                                         bool early_rule_prune);

}  // namespace kestrix::json_schema
