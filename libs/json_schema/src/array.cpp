// Placeholder until the array lowering lands: an array without keywords is
// the builtin JSON array; anything else is refused.
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<GrammarExpr> Lowerer::lower_array(const ArraySchema& array) {
  const ArraySchema bare;
  if (array.prefix_items.empty() && array.min_items == 0 && !array.max_items && array.items->is_true()) {
    return r(std::string(kJsonArray));
  }
  (void)bare;
  return base::Err{SchemaImportError::at(current_location(), "array keywords are not supported yet")};
}

}  // namespace kestrix::json_schema
