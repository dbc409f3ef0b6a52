// Placeholder until literal satisfaction lands: every literal is taken to
// satisfy its keyword set, so "const" and "enum" lower all their values.
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<bool> Lowerer::json_literal_satisfies_assertions(const Json&, const SchemaAssertions&) { return true; }

SchemaResult<bool> Lowerer::json_literal_satisfies_assertions_without_enum_membership(const Json&,
                                                                                     const SchemaAssertions&) {
  return true;
}

}  // namespace kestrix::json_schema
