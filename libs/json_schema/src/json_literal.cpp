// Lowering of one JSON value ("const", or one member of "enum") to the
// expression whose only sentence is that value in the one JSON layout the
// lowered grammars accept: compact, with ", " between items and members and
// ": " after keys, members in document order.
//
// Cost: linear in the value; no rule is registered here (the string lowering
// may register key-colon rules).
//
// Tricky: numbers are written in the form they were read in, so the constant
// 1.0 accepts "1.0" and not "1"; the writer's text is the contract. Strings
// and keys go through the string lowering, which decides how quotes join the
// surrounding terminals. Arrays and objects stay one flat sequence per level
// with nested values as nested sequences. The loader bounds nesting, so the
// recursion is bounded too.
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

GrammarExpr Lowerer::lower_json_literal(const Json& value) {
  switch (json_kind(value)) {
    case JsonKind::Null:
      return lit("null");
    case JsonKind::Boolean:
      return lit(value.get<bool>() ? "true" : "false");
    case JsonKind::Unsigned:
    case JsonKind::Negative:
    case JsonKind::Float:
      return lit(write_json_number(value).value_or("null"));
    case JsonKind::String:
      return lower_string_literal(value.get_ref<const std::string&>());
    case JsonKind::Array: {
      std::vector<GrammarExpr> parts;
      parts.reserve(2 * value.size() + 1);
      parts.push_back(lit("["));
      bool first = true;
      for (const Json& item : value) {
        if (!first) parts.push_back(item_separator_expr());
        first = false;
        parts.push_back(lower_json_literal(item));
      }
      parts.push_back(lit("]"));
      return GrammarExpr::sequence(std::move(parts));
    }
    case JsonKind::Object: {
      std::vector<GrammarExpr> parts;
      parts.reserve(3 * value.size() + 1);
      parts.push_back(lit("{"));
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) parts.push_back(item_separator_expr());
        first = false;
        parts.push_back(lower_literal_key_colon_with_prefix("", it.key()));
        parts.push_back(lower_json_literal(it.value()));
      }
      parts.push_back(lit("}"));
      return GrammarExpr::sequence(std::move(parts));
    }
  }
  return lit("null");
}

}  // namespace kestrix::json_schema
