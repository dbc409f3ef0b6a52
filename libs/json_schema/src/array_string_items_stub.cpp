// Placeholder until the string lowering lands: no string item schema is
// offered for a whole-array terminal, so every array lowers structurally
// (each item through lower_schema). The language is the same; only the
// lexer's share of the work is smaller.
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<std::optional<Lowerer::IsolatedArrayStringItem>> Lowerer::lower_isolated_array_string_item_expr(
    const Schema&) {
  return std::optional<IsolatedArrayStringItem>{};
}

SchemaResult<std::optional<Lowerer::InlineArrayStringItem>> Lowerer::lower_inline_bounded_array_string_item_expr(
    const Schema&) {
  return std::optional<InlineArrayStringItem>{};
}

}  // namespace kestrix::json_schema
