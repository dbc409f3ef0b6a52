// Placeholder until the literal lowering lands: a value's text in the one
// JSON layout, with ", " between items and members and ": " after keys.
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

GrammarExpr Lowerer::lower_json_literal(const Json& value) {
  if (value.is_string()) return lower_string_literal(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::vector<GrammarExpr> items{lit("[")};
    bool first = true;
    for (const auto& item : value) {
      if (!first) items.push_back(item_separator_expr());
      first = false;
      items.push_back(lower_json_literal(item));
    }
    items.push_back(lit("]"));
    return seq(std::move(items));
  }
  if (value.is_object()) {
    std::vector<GrammarExpr> items;
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      items.push_back(lower_literal_key_colon_with_prefix(first ? "{" : ", ", it.key()));
      first = false;
      items.push_back(lower_json_literal(it.value()));
    }
    if (first) items.push_back(lit("{"));
    items.push_back(lit("}"));
    return seq(std::move(items));
  }
  return lit(write_json(value).value_or("null"));
}

}  // namespace kestrix::json_schema
