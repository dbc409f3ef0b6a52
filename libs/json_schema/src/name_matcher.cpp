// Property names tested against patterns with an automaton engine.
//
// What: the pattern is read by our own reader (so every road agrees on what
// a pattern means), printed in the engine's dialect and compiled once; a
// name matches when the pattern matches somewhere inside it.
//
// Why this engine: patterns are untrusted and names are tested many times
// per schema. The engine runs in time linear in the name whatever the
// pattern, and its memory is capped: the budget below is the program limit
// plus the lazy-automaton cache, and the engine gives roughly two thirds of
// it to the program, the rest to the cache. A pattern whose program does
// not fit fails with the size-limit message that the key-colon lowering
// recognises.
//
// Tricky: the reader refuses what the engine could run (look-around and
// back-references have no linear-time form anyway), and the printed text
// never relies on the engine's defaults for "." or anchors.
#include "kestrix/json_schema/name_matcher.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {

CompiledPropertyPattern::CompiledPropertyPattern() = default;
CompiledPropertyPattern::~CompiledPropertyPattern() = default;
CompiledPropertyPattern::CompiledPropertyPattern(CompiledPropertyPattern&&) noexcept = default;
CompiledPropertyPattern& CompiledPropertyPattern::operator=(CompiledPropertyPattern&&) noexcept = default;

bool CompiledPropertyPattern::matches(std::string_view name) const {
  return regex && RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *regex);
}

bool is_compiled_regex_size_limit_error(std::string_view message) {
  return message.starts_with(kCompiledRegexSizeLimitPrefix);
}

base::Result<std::shared_ptr<const CompiledPropertyPattern>, std::string> compile_property_pattern(
    std::string_view pattern) {
  auto tree = parse_pattern(pattern);
  if (!tree.ok()) return base::err(tree.error().message);
  const std::string text = print_pattern(tree.value(), PatternSyntax::Re2);
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  options.set_never_capture(true);
  options.set_max_mem(kNameMatcherProgramLimit + kNameMatcherCacheLimit);
  auto compiled = std::make_shared<CompiledPropertyPattern>();
  compiled->pattern = std::string(pattern);
  compiled->regex = std::make_unique<RE2>(text, options);
  if (!compiled->regex->ok()) {
    if (compiled->regex->error_code() == RE2::ErrorPatternTooLarge)
      return base::err(fmt::format("{} of {} bytes", kCompiledRegexSizeLimitPrefix, kNameMatcherProgramLimit));
    return base::err(compiled->regex->error());
  }
  return std::shared_ptr<const CompiledPropertyPattern>(std::move(compiled));
}

}  // namespace kestrix::json_schema
