// The two terminal forms of string enums.
//
// What: an enum of many strings becomes one terminal of its JSON texts (the
// lexer handles a large alternation far better than the parser); a small one
// becomes an opening quote followed by a choice of "body + closing quote"
// literals, so members share the quote and the lexer sees short literals.
//
// When: the assertion lowering asks large_string_enum_literals first and
// falls back to factored_small_string_enum_expr. Both read the texts through
// the one JSON writer, so a member matches exactly the bytes the writer
// produces for it and nothing else (no alternative escapes).
//
// Cost: one write per member.
//
// Tricky: members that the sibling string keywords refuse are skipped before
// counting, so an enum can stop being large once filtered. A pattern beside
// the enum makes it never large: checking every member against a pattern is
// left to the general lowering.
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

constexpr std::size_t kLargeEnumMinMembers = 64;
constexpr std::size_t kLargeEnumMinBytes = 1024;

// Unicode scalar values of valid UTF-8 (every byte that does not continue a
// sequence starts one).
std::uint64_t scalar_count(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The string keywords' verdict on one member when no pattern is present: the
// length bounds. Formats are not checked here: members with a "format" are
// kept (the format's body regex belongs to the string lowering).
bool string_member_allowed(const std::string& text, const StringSchema& string) {
  const std::uint64_t n = scalar_count(text);
  if (n < string.min_length) return false;
  if (string.max_length && n > *string.max_length) return false;
  return true;
}

bool applicable(const SchemaAssertions& a) {
  if (a.const_value || !a.all_of.empty() || !a.any_of.empty() || !a.one_of.empty()) return false;
  if (a.object || a.array || a.number) return false;
  if (a.types && !(a.types->size() == 1 && a.types->front() == SchemaType::String)) return false;
  if (a.string && a.string->pattern) return false;
  return true;
}

}  // namespace

SchemaResult<std::optional<std::vector<std::string>>> Lowerer::large_string_enum_literals(
    const SchemaAssertions& assertions, const std::vector<Json>& values) {
  using Out = std::optional<std::vector<std::string>>;
  if (!applicable(assertions)) return Out{};
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (const Json& value : values) {
    if (!value.is_string()) return Out{};
    const auto& text = value.get_ref<const std::string&>();
    if (assertions.string && !string_member_allowed(text, *assertions.string)) continue;
    std::string written = write_json_string(text).value_or("\"\"");
    total += written.size();
    texts.push_back(std::move(written));
  }
  if (texts.size() >= kLargeEnumMinMembers || total >= kLargeEnumMinBytes) return Out{std::move(texts)};
  return Out{};
}

std::optional<GrammarExpr> Lowerer::factored_small_string_enum_expr(const std::vector<Json>& values) {
  if (values.size() < 2) return std::nullopt;
  std::vector<grammar::GrammarExpr> alternatives;
  alternatives.reserve(values.size());
  for (const Json& value : values) {
    if (!value.is_string()) return std::nullopt;
    auto written = write_json_string(value.get_ref<const std::string&>());
    if (!written || written->size() < 2 || (*written)[0] != '"') return std::nullopt;
    alternatives.push_back(grammar::GrammarExpr::literal(written->substr(1)));
  }
  std::vector<grammar::GrammarExpr> parts;
  parts.push_back(grammar::GrammarExpr::literal("\""));
  parts.push_back(choice(std::move(alternatives)));
  return grammar::GrammarExpr::sequence(std::move(parts));
}

}  // namespace kestrix::json_schema
