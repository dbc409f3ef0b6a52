// The matcher for property names against "patternProperties" patterns and
// for literal checks: a pattern is parsed by our own reader, printed in the
// matcher's dialect and compiled by an automaton engine with fixed memory
// limits, so no untrusted pattern ever runs on a backtracking engine.
// A name matches when the pattern matches somewhere inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrix/base/result.h"

namespace re2 {
class RE2;
}

namespace kestrix::json_schema {

// The matcher's limits: compiled program, lazy-automaton cache, nesting.
inline constexpr std::int64_t kNameMatcherProgramLimit = 10485760;
inline constexpr std::int64_t kNameMatcherCacheLimit = 2097152;
inline constexpr int kNameMatcherNestingLimit = 250;
// Every size-limit failure starts with this text; callers test for it.
inline constexpr std::string_view kCompiledRegexSizeLimitPrefix = "Compiled regex exceeds size limit";

struct CompiledPropertyPattern {
  std::string pattern;  // as given (after preprocess_ascii_shorthand)
  std::unique_ptr<re2::RE2> regex;

  CompiledPropertyPattern();
  ~CompiledPropertyPattern();
  CompiledPropertyPattern(CompiledPropertyPattern&&) noexcept;
  CompiledPropertyPattern& operator=(CompiledPropertyPattern&&) noexcept;

  // Unanchored search over the UTF-8 name.
  bool matches(std::string_view name) const;
};

// Errors: the reader's message for a pattern that is not a regex or that
// the tree cannot hold; "Compiled regex exceeds size limit of 10485760
// bytes" past the program limit; the engine's own message otherwise.
base::Result<std::shared_ptr<const CompiledPropertyPattern>, std::string> compile_property_pattern(
    std::string_view pattern);

bool is_compiled_regex_size_limit_error(std::string_view message);

}  // namespace kestrix::json_schema
