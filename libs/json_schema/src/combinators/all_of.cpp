// allOf lowering. Placeholder: refused with the node's location until it lands.
#include "kestrix/json_schema/lowerer.h"
#include "lowering.h"

namespace kestrix::json_schema {

SchemaResult<GrammarExpr> Lowerer::lower_all_of(const Schema& schema, const SchemaAssertions&) {
  return base::Err{SchemaImportError::at(schema.location, "allOf is not supported yet")};
}

}  // namespace kestrix::json_schema
