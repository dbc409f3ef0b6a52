// One lexer terminal for a string schema: pattern ∩ length ∩ format.
//
// What it computes: the body of a terminal that accepts exactly the JSON
// strings (quotes included) allowed by every string keyword at once. The
// base is the pattern over the written JSON string body (or, with `split`,
// a choice of its branch pieces); the length bound and the format are
// separate quoted regexes intersected with it, so the lexer enforces all of
// them in one automaton without this code having to rewrite the pattern.
//
// When it applies: the last road of the string lowering, the property-value
// string path and the isolated array-item path.
//
// Cost: building is linear in the pattern; the expense is the lexer product
// of the intersection. A pattern whose repetitions the length bound cuts
// into can make that product huge, so the complexity score of the pattern
// under maxLength is checked first and a schema past the hard limit is
// refused with an error: the length constraint is never dropped silently.
//
// Tricky: a repetition the bounds can be folded into (^ab[0-9]+$ with
// maxLength 6) is rewritten to a counted repetition instead, and the
// rewritten text, not the schema's, is the one lowered from then on.
#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

// The body regex of a format as the grammar lowers it.
std::optional<std::string_view> format_body(const StringSchema& string) {
  return recognized_string_format_body_regex_for_lowering(string.format);
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_constrained_string_terminal_expr_with_pattern_split(
    const StringSchema& string, bool split) {
  const std::string& ch = json_string_char_regex(json_string_compat_mode());
  if (!string.pattern && string.min_length == 0 && !string.max_length) {
    if (auto f = format_body(string)) return GrammarExpr::pattern(quoted_body_regex(*f));
  }

  GrammarExpr base;
  std::vector<std::string> extras;
  if (!string.pattern) {
    base = GrammarExpr::pattern(quoted_body_regex(bounded_json_string_body_regex(ch, string.min_length, string.max_length)));
  } else {
    auto built = constrained_pattern_base(string, split, extras);
    if (!built.ok()) return base::Err{std::move(built).error()};
    if (!built.value()) return choice({});
    base = std::move(*built.value());
  }
  if (auto f = format_body(string)) extras.push_back(quoted_body_regex(*f));

  GrammarExpr result = std::move(base);
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (i > 0) {
      std::string part = fresh_rule_name("json_string_constrained_part");
      add_terminal_rule(part, std::move(result));
      result = r(std::move(part));
    }
    result = GrammarExpr::intersect(std::move(result), GrammarExpr::pattern(extras[i]));
  }
  return result;
}

}  // namespace kestrix::json_schema
