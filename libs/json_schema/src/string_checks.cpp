// String keyword checks on values: the pattern goes through the
// property-name matcher (our reader, then an automaton engine with fixed
// memory limits), so inner anchors and word boundaries are decided exactly
// and no pattern runs on a backtracking engine; lengths count scalars; a
// recognised format's validation regex must match the whole text. Nothing is
// cached: these run only for "const"/"enum" literals and property names, a
// handful per schema. A format automaton that would blow the compile budget
// is reported as an error, not a crash.
#include "kestrix/json_schema/string_checks.h"

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/json_schema/name_matcher.h"
#include "kestrix/json_schema/preflight.h"
#include "kestrix/json_schema/string_lowering.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::json_schema {
namespace {

// Whether the automaton of `expr` accepts the whole of `text`; the error is
// the compile budget's message.
base::Result<bool> whole_match(const lexer::Expr& expr, std::string_view text) {
  auto dfa = base::catch_compilation_resource_limit([&] { return lexer::compile_single_expr_dfa(expr); });
  if (!dfa.ok()) return base::err(dfa.error());
  const lexer::DFA& d = dfa.value();
  const std::uint32_t zero = 0;
  lexer::StateList cur = d.epsilon_closure({&zero, 1});
  for (const char c : text) {
    if (cur.empty()) return false;
    cur = d.step_all(cur, static_cast<std::uint8_t>(c));
  }
  for (const std::uint32_t s : cur) {
    if (!d.state(s).finalizers.is_empty()) return true;
  }
  return false;
}

// Search-match of a pattern; the error is the reader's or the engine's.
base::Result<bool> search_matches(std::string_view pattern, std::string_view text) {
  auto matcher = compile_property_pattern(pattern);
  if (!matcher.ok()) return base::err(matcher.error());
  return matcher.value()->matches(text);
}

std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

SchemaResult<bool> string_value_satisfies_schema(const Json& value, const StringSchema& string) {
  if (!value.is_string()) return true;
  const std::string& text = value.get_ref<const std::string&>();
  if (string.pattern) {
    auto m = search_matches(*string.pattern, text);
    if (!m.ok()) {
      return schema_err(fmt::format("invalid string pattern {}: {}", base::quote_debug(*string.pattern), m.error()));
    }
    if (!m.value()) return false;
  }
  const std::uint64_t length = scalar_count(text);
  if (length < string.min_length) return false;
  if (string.max_length && length > *string.max_length) return false;
  if (auto format = recognized_string_format_body_regex(string.format)) {
    // The format tables are in the terminal dialect, which always matches
    // the whole text: that is the anchoring a format check needs.
    auto m = whole_match(lexer::parse_regex(*format, true), text);
    if (!m.ok()) {
      return schema_err(
          fmt::format("invalid recognized string format regex {}: {}", base::quote_debug(*string.format), m.error()));
    }
    return m.value();
  }
  return true;
}

SchemaResult<bool> property_name_matches_pattern(std::string_view pattern, std::string_view name) {
  auto m = search_matches(preprocess_ascii_shorthand(pattern), name);
  if (!m.ok()) {
    return schema_err(fmt::format("invalid patternProperties regex {}: {}", base::quote_debug(pattern), m.error()));
  }
  return m.value();
}

}  // namespace kestrix::json_schema
