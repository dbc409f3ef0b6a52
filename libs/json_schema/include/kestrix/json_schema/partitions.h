// The lexer partitions of lowered JSON grammars: which terminals the
// tokenizer builds together. Literal terminals, pattern terminals (one
// partition, one per pattern family, or one per expression) and the rest.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrix::json_schema {

// Ordered so that joining two classes (terminals sharing one expression)
// gives the larger.
enum class JsonTerminalPartitionClass : std::uint8_t { Other = 0, Literal = 1, Pattern = 2 };

inline JsonTerminalPartitionClass join(JsonTerminalPartitionClass a, JsonTerminalPartitionClass b) {
  return a < b ? b : a;
}

inline constexpr std::string_view kJsonOtherPartition = "json_other";
inline constexpr std::string_view kJsonLiteralsPartition = "json_literals";
inline constexpr std::string_view kJsonPatternsPartition = "json_patterns";
// With pattern singletons: "json_pattern_" and the first terminal's name.
inline constexpr std::string_view kJsonPatternPrefix = "json_pattern_";
// "json_pattern_family_" and a decimal family index.
inline constexpr std::string_view kJsonPatternFamilyPrefix = "json_pattern_family_";

}  // namespace kestrix::json_schema
