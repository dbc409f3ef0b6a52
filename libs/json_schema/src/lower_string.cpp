// The entry of the string road: which grammar form one string keyword group
// gets.
//
// What it computes: the expression of one whole JSON string value. Roads, in
// the order they are tried: the builtin string (no keyword), chunked runs
// (long length-only bounds), a literal terminal (^literal$), an open prefix
// terminal followed by chunked runs (^P.* with a large maxLength), a choice
// over the pieces of a complex anchored pattern, a split of an unanchored
// pattern into branch terminals, and otherwise one constrained terminal that
// intersects pattern, length and format.
//
// Cost: the road choice itself is constant; each road registers a handful of
// rules. The point of the roads is to keep single terminals small: a
// terminal of a long bounded run or a long repetition unrolls into as many
// lexer states as its length.
//
// Tricky: names are taken before bodies are built, so the counter advances
// even when a road fails later; the terminal class is 2 for the whole
// pattern-or-format road and restored on every exit (the scope object does
// that, error returns included).
#include <fmt/format.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {

GrammarExpr Lowerer::lower_lazy_ordinary_bounded_string_terminal_expr(const StringSchema& string) {
  const std::string& ch = json_string_char_regex(json_string_compat_mode());
  GrammarExpr any = GrammarExpr::pattern(quoted_body_regex(bounded_json_string_body_regex(ch, 0, std::nullopt)));
  GrammarExpr bounded =
      GrammarExpr::pattern(quoted_body_regex(bounded_json_string_body_regex(ch, string.min_length, string.max_length)));
  return GrammarExpr::intersect(std::move(any), std::move(bounded));
}

SchemaResult<GrammarExpr> Lowerer::lower_string(const StringSchema& string) {
  if (string.max_length && *string.max_length < string.min_length) return choice({});
  const bool lazy = config.runtime_shared_pattern_values;
  bool small = true;
  if (string.max_length && !lazy) {
    const std::uint64_t max = *string.max_length;
    small = max <= small_string_threshold() || config.string_repeat_chunk >= max;
  }
  const bool date_like = string.format && (*string.format == "date" || *string.format == "date-time");
  if (string.pattern || date_like || recognized_string_format_body_regex(string.format)) {
    auto scope = terminal_class_scope(JsonTerminalPartitionClass::Pattern);
    return lower_pattern_or_format_string(string);
  }
  if (string.min_length == 0 && !string.max_length) return lower_string_expr(string);
  if (!small) return lower_string_expr(string);
  if (!string.max_length) {
    std::string name = fresh_rule_name("json_string_constrained");
    auto body = lower_constrained_string_terminal_expr_with_pattern_split(string, true);
    if (!body.ok()) return body;
    add_terminal_rule(name, std::move(body).value());
    return r(std::move(name));
  }
  std::string name = fresh_rule_name("json_string_constrained_bounded");
  GrammarExpr body;
  if (!string.format && lazy) {
    body = lower_lazy_ordinary_bounded_string_terminal_expr(string);
  } else {
    auto built = lower_constrained_string_terminal_expr_with_pattern_split(string, true);
    if (!built.ok()) return built;
    body = std::move(built).value();
  }
  add_terminal_rule(name, std::move(body));
  return r(std::move(name));
}

SchemaResult<GrammarExpr> Lowerer::lower_pattern_or_format_string(const StringSchema& string) {
  std::string name = fresh_rule_name(string.max_length ? "json_string_constrained_bounded" : "json_string_constrained");
  const JsonStringCompatMode mode = json_string_compat_mode();

  // Literal fast path: ^abc$ alone is a sequence of per-character choices,
  // cheaper than any regex terminal and exact about every spelling.
  if (string.pattern && !string.format && string.min_length == 0 && !string.max_length) {
    if (auto literal = plain_fully_anchored_ascii_literal(*string.pattern)) {
      std::vector<GrammarExpr> parts;
      parts.push_back(lit("\""));
      for (std::size_t i = 0; i < literal->size(); ++i) {
        parts.push_back(plain_ascii_pattern_char_expr(static_cast<std::uint8_t>((*literal)[i]), mode, i == 0));
      }
      parts.push_back(lit("\""));
      add_terminal_rule(name, seq(std::move(parts)));
      return r(std::move(name));
    }
  }

  if (string.pattern) {
    auto planned = lower_planned_pattern_string(string, name);
    if (!planned.ok()) return base::Err{std::move(planned).error()};
    if (planned.value()) return std::move(*planned.value());
  }

  auto body = lower_constrained_string_terminal_expr_with_pattern_split(string, true);
  if (!body.ok()) return body;
  add_terminal_rule(name, std::move(body).value());
  return r(std::move(name));
}

}  // namespace kestrix::json_schema
