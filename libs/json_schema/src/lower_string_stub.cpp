// Literal key-colons belong to the object-name lowering; until it lands a
// key is written with the one JSON writer, followed by ": ".
#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix(const std::string& prefix, const std::string& key) {
  return lit(prefix + write_json_string(key).value_or("\"\"") + ": ");
}

}  // namespace kestrix::json_schema
