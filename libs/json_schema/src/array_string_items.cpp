// The string item forms the array lowering asks for.
//
// What it computes: for an array whose items are a plain string schema, an
// item expression the array lowering can repeat inside one terminal (the
// isolated form, with the pattern's repeat complexity so the caller can
// refuse an over-large product) or place inline between separators (the
// inline form, with the terminal class it belongs to). Anything that is not
// a plain string schema gives no form and the array lowers item by item.
//
// Cost: the isolated form builds one constrained terminal body; the inline
// form at most one run of shared character terminals.
//
// Tricky: a complex anchored plan means the item needs its own chunked
// rules, so neither form is offered; a format with a maxLength makes the
// isolated body unusable for the whole-array terminal (`format_bounded`).
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_length.h"
#include "kestrix/json_schema/string_lowering.h"
#include "kestrix/json_schema/string_pattern_split.h"

namespace kestrix::json_schema {
namespace {

// A keyword set that says "a string" and nothing else the item forms cannot
// carry. The inline form does not look at "not" and the number keywords.
const SchemaAssertions* plain_string_item(const Schema& item, bool isolated) {
  const SchemaAssertions* a = item.as_assertions();
  if (a == nullptr) return nullptr;
  if (a->enum_values || a->const_value || a->object || a->array) return nullptr;
  if (!a->all_of.empty() || !a->any_of.empty() || !a->one_of.empty()) return nullptr;
  if (isolated && (a->not_schema || a->number)) return nullptr;
  if (!a->types || a->types->empty()) return nullptr;
  for (const SchemaType t : *a->types) {
    if (t != SchemaType::String) return nullptr;
  }
  if (!a->string) return nullptr;
  return a;
}

}  // namespace

SchemaResult<std::optional<Lowerer::InlineArrayStringItem>> Lowerer::lower_inline_bounded_array_string_item_expr(
    const Schema& items) {
  using Out = std::optional<InlineArrayStringItem>;
  const SchemaAssertions* a = plain_string_item(items, false);
  if (a == nullptr) return Out{};
  const StringSchema& s = *a->string;
  const JsonStringCompatMode mode = json_string_compat_mode();
  if (s.pattern) {
    if (mode == JsonStringCompatMode::Compat) return Out{};
    auto plan = complex_anchored_pattern_plan(JsonStringCompatMode::Standard, config.split_complex_patterns, s);
    if (!plan.ok()) return base::Err{std::move(plan).error()};
    if (plan.value()) return Out{};
    if (s.min_length != 0 || s.max_length || s.format) return Out{};
    auto body = string_pattern_as_body_regex(*s.pattern, kStringRoleValue);
    if (!body.ok()) return base::Err{std::move(body).error()};
    return Out{InlineArrayStringItem{GrammarExpr::pattern(quoted_body_regex(body.value())),
                                     JsonTerminalPartitionClass::Pattern}};
  }
  if (auto f = recognized_string_format_body_regex_for_lowering(s.format)) {
    if (s.min_length != 0 || s.max_length) return Out{};
    return Out{InlineArrayStringItem{GrammarExpr::pattern(quoted_body_regex(*f)), JsonTerminalPartitionClass::Pattern}};
  }
  const bool lazy = config.runtime_shared_pattern_values;
  const std::uint64_t c = config.string_repeat_chunk;
  bool bounded = false;
  if (!s.max_length) {
    bounded = true;
  } else if (!s.format && lazy) {
    return Out{};
  } else {
    bounded = lazy || *s.max_length <= small_string_threshold() || (*s.max_length <= c && s.min_length <= c);
  }
  if (!bounded) return Out{};
  return Out{InlineArrayStringItem{lower_string_expr(s), JsonTerminalPartitionClass::Other}};
}

SchemaResult<std::optional<Lowerer::IsolatedArrayStringItem>> Lowerer::lower_isolated_array_string_item_expr(
    const Schema& items) {
  using Out = std::optional<IsolatedArrayStringItem>;
  const SchemaAssertions* a = plain_string_item(items, true);
  if (a == nullptr) return Out{};
  const StringSchema& s = *a->string;
  auto plan = complex_anchored_pattern_plan(json_string_compat_mode(), config.split_complex_patterns, s);
  if (!plan.ok()) return base::Err{std::move(plan).error()};
  if (plan.value()) return Out{};
  IsolatedArrayStringItem out;
  if (!s.pattern) {
    if (!recognized_string_format_body_regex_for_lowering(s.format)) return Out{};
    out.forbids_whole_array_terminal = s.max_length.has_value();
  } else {
    out.repeat_complexity =
        pattern_array_repeat_complexity_score(*s.pattern, s.max_length.has_value(), s.max_length.value_or(0));
  }
  auto body = lower_constrained_string_terminal_expr_with_pattern_split(s, false);
  if (!body.ok()) return base::Err{std::move(body).error()};
  out.expr = std::move(body).value();
  return Out{std::move(out)};
}

}  // namespace kestrix::json_schema
