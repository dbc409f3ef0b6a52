// The object lowering is not in this library yet. Until it lands, an object
// schema without keywords is exactly the builtin JSON object and every
// object keyword is refused with the location of the schema that uses it.
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<GrammarExpr> Lowerer::lower_object_internal(const ObjectSchema& object) {
  if (object == ObjectSchema{}) return r(std::string(kJsonObject));
  return base::Err{SchemaImportError::at(current_location(), "object keywords are not supported yet")};
}

}  // namespace kestrix::json_schema
