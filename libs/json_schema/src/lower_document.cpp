// The document lowering driver. The lowerer (rule registry, builtins, schema
// dispatch) is not in this library yet, so every import that gets this far
// ends here with a plain error instead of a partial grammar.
#include "kestrix/json_schema/lower.h"

namespace kestrix::json_schema {

SchemaResult<JsonSchemaNamedGrammar> lower_document_with_runtime_pruning(const SchemaDocument&,
                                                                         const JsonSchemaConfig&, bool, bool) {
  return schema_err("JSON Schema lowering is not available in this build");
}

}  // namespace kestrix::json_schema
