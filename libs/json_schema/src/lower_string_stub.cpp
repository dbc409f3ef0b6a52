// The string lowering is not in this library yet. Until it lands, a string
// schema without keywords is exactly the builtin JSON string, literal strings
// and keys are written with the one JSON writer, every string keyword is
// refused with the location of the schema that uses it, and no array string
// item is inlined. The string checks of literal satisfaction are real:
// patterns are searched through their translation into a lexer automaton
// (which already has search meaning); formats are not checked yet.
#include "ecma_pattern.h"
#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/lexer/assembly/driver.h"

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

namespace {

// Whether the automaton of a search pattern accepts the whole text.
base::Result<bool, std::string> search(const std::string& pattern, std::string_view text) {
  auto expr = ecma_search_pattern_expr(pattern);
  if (!expr.ok()) return base::err(expr.error().message);
  const lexer::DFA dfa = lexer::build_regex({expr.value()}).dfa;
  if (dfa.num_states() == 0) return false;
  std::uint32_t state = 0;
  for (char ch : text) {
    auto next = dfa.step(state, static_cast<std::uint8_t>(ch));
    if (!next) return false;
    state = *next;
  }
  return dfa.state(state).finalizers.contains(0);
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char ch : utf8) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

SchemaResult<bool> property_name_matches_pattern(const std::string& pattern, const std::string& name) {
  auto found = search(pattern, name);
  if (!found.ok()) {
    return schema_err(fmt::format("invalid patternProperties regex {}: {}", base::quote_debug(pattern), found.error()));
  }
  return found.value();
}

SchemaResult<bool> string_value_satisfies_schema(const Json& value, const StringSchema& string) {
  if (!value.is_string()) return true;
  const std::string& text = value.get_ref<const std::string&>();
  if (string.pattern) {
    auto found = search(*string.pattern, text);
    if (!found.ok()) {
      return schema_err(fmt::format("invalid string pattern {}: {}", base::quote_debug(*string.pattern), found.error()));
    }
    return found.value();
  }
  const std::size_t length = scalar_count(text);
  if (length < string.min_length) return false;
  if (string.max_length && length > *string.max_length) return false;
  return true;
}

}  // namespace kestrix::json_schema
