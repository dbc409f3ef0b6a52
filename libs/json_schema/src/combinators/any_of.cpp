// anyOf lowering. Placeholder: refused with the node's location until it lands.
#include "kestrix/json_schema/lowerer.h"
#include "lowering.h"

namespace kestrix::json_schema {

SchemaResult<GrammarExpr> Lowerer::lower_any_of(const Schema& schema, const SchemaAssertions&) {
  return base::Err{SchemaImportError::at(schema.location, "anyOf is not supported yet")};
}

}  // namespace kestrix::json_schema
