// String keyword checks on values: the pattern goes through the
// property-name matcher (our reader, then an automaton engine with fixed
// memory limits), so inner anchors and word boundaries are decided exactly
// and no pattern runs on a backtracking engine. Nothing is cached: these run
// only for "const"/"enum" literals and property names, a handful per schema.
#include "kestrix/json_schema/string_checks.h"

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/name_matcher.h"
#include "kestrix/json_schema/preflight.h"

namespace kestrix::json_schema {
namespace {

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
    return m.value();
  }
  const std::uint64_t length = scalar_count(text);
  if (length < string.min_length) return false;
  if (string.max_length && length > *string.max_length) return false;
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
