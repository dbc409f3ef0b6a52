// The string lowering is not in this library yet. Until it lands, a string
// schema without keywords is exactly the builtin JSON string, literal strings
// and keys are written with the one JSON writer, every string keyword is
// refused with the location of the schema that uses it, and no array string
// item is inlined. The string checks of literal satisfaction live in
// string_checks.cpp.
#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<GrammarExpr> Lowerer::lower_string(const StringSchema& string) {
  if (string == StringSchema{}) return r(std::string(kJsonString));
  return base::Err{SchemaImportError::at(current_location(), "string keywords are not supported yet")};
}

GrammarExpr Lowerer::lower_string_literal(const std::string& text) {
  return lit(write_json_string(text).value_or("\"\""));
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix(const std::string& prefix, const std::string& key) {
  return lit(prefix + write_json_string(key).value_or("\"\"") + ": ");
}

}  // namespace kestrix::json_schema
