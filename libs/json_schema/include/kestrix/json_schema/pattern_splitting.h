// Syntax-tree analyses behind the two split plans of the string lowering:
// the anchored-prefix plan (^P.* with a large maxLength) and the complex
// anchored plan (fully anchored branches holding one large counted
// repetition of a variable-width unit, cut into fixed-size chunks).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {

// Length bounds for the plans: finite when the node has an upper bound.
struct DecodedCharBounds {
  bool finite = true;
  std::uint64_t max = 0;
  std::uint64_t min = 0;
};

// The node is `before`, then `unit` 0..count times, then `after`.
struct RepeatContext {
  std::vector<PatternNode> before;
  PatternNode unit;
  std::vector<PatternNode> after;
  std::uint64_t count = 0;
};

struct RepeatSearch {
  enum class Kind : std::uint8_t { NotFound, Ambiguous, Found };
  Kind kind = Kind::NotFound;
  RepeatContext context;  // when Found
};

struct CountedPatternBranch {
  PatternNode prefix;
  PatternNode unit;
  PatternNode suffix;
  std::uint64_t count = 0;  // n
  std::uint64_t chunk = 0;  // c, 1 <= c <= n
};

// Plain: the branch without its anchors.
using ComplexPatternBranch = std::variant<PatternNode, CountedPatternBranch>;
// In branch order; at least one counted branch.
using ComplexAnchoredPlan = std::vector<ComplexPatternBranch>;

struct AnchoredPrefixPlan {
  PatternNode prefix;
  std::uint64_t lo = 0;  // characters after the prefix; lo > hi: nothing fits
  std::uint64_t hi = 0;
};

std::uint64_t hir_node_count(const PatternNode& node);
std::vector<PatternNode> top_level_branches(const PatternNode& node);
std::optional<DecodedCharBounds> decoded_char_bounds(const PatternNode& node);
bool repetition_is_complex(std::uint64_t count, const PatternNode& unit);
RepeatSearch extract_unique_repeat(const PatternNode& node);
// Fails only with "invalid string pattern {pattern:?}: {reason}".
SchemaResult<std::optional<ComplexAnchoredPlan>> analyze_complex_anchored_pattern(
    std::string_view pattern, std::uint64_t min_length, std::optional<std::uint64_t> max_length);
// The class "." matches without the dot-all flag: U+0000-U+0009 and
// U+000B-U+10FFFF.
bool is_dot_like_unicode_class(const PatternClass& cls);

}  // namespace kestrix::json_schema
