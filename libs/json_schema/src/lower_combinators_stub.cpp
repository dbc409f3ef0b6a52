// The combinator lowering is not in this library yet. Until it lands,
// "allOf", "anyOf" and "oneOf" are refused with the location of the schema
// that uses them, and no allOf is merged.
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<GrammarExpr> Lowerer::lower_all_of(const Schema& schema, const SchemaAssertions&) {
  return base::Err{SchemaImportError::at(schema.location, "allOf is not supported yet")};
}

SchemaResult<GrammarExpr> Lowerer::lower_any_of(const Schema& schema, const SchemaAssertions&) {
  return base::Err{SchemaImportError::at(schema.location, "anyOf is not supported yet")};
}

SchemaResult<GrammarExpr> Lowerer::lower_one_of(const Schema& schema, const SchemaAssertions&) {
  return base::Err{SchemaImportError::at(schema.location, "oneOf is not supported yet")};
}

std::optional<Schema> Lowerer::merge_finite_string_union_with_exact_pattern(const std::vector<Schema>&) {
  return std::nullopt;
}

}  // namespace kestrix::json_schema
