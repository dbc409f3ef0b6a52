// Length analysis of parsed patterns: fixed lengths, length bounds, how a
// pattern's lengths relate to minLength/maxLength, folding the bounds into
// one repetition, and the complexity scores the string lowering compares
// with its limits. Lengths count decoded characters (Unicode scalar values),
// never written JSON bytes. Every count saturates at 2^64-1; nothing here
// reports an error (an unparsable pattern gives the value each function
// names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {

struct PatternLengthBounds {
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;  // absent: unbounded
  friend bool operator==(const PatternLengthBounds&, const PatternLengthBounds&) = default;
};

// The per-node summary of the complexity analysis.
struct PatternLengthComplexity {
  bool bounded = true;
  std::uint64_t max_len = 0;  // meaningful when bounded
  std::uint64_t min_len = 0;
  std::uint64_t score = 0;
  // Repetitions of non-empty items whose upper bound differs from the lower.
  std::uint64_t variable_repeats = 0;
  bool variable = false;
};

// How a pattern's lengths relate to [min, max].
enum class PatternLengthRelation : std::uint8_t {
  Disjoint = 0,       // no length satisfies both
  Inside = 1,         // every match already has a length in range
  Overlapping = 2,    // the range cuts into the lengths, or not anchored at both ends
  Undetermined = 255  // does not parse, or no bounds
};

// Every match has this many characters; absent for assertions, variable
// lengths, invalid UTF-8 and overflow.
std::optional<std::uint64_t> fixed_decoded_pattern_length(const PatternNode& node);
// Assertions count 0; absent on invalid UTF-8 or overflow.
std::optional<PatternLengthBounds> decoded_pattern_length_bounds(const PatternNode& node);
// Bottom-up summary under the length argument `l` (usually maxLength). A
// literal and a class both count as one item of length 1 here: the score
// measures repetition structure, not text.
PatternLengthComplexity pattern_hir_length_complexity(const PatternNode& node, std::uint64_t l);

// The score of the pattern without its outer anchors; 2^64-1 when the text
// does not parse.
std::uint64_t pattern_max_length_complexity_score(std::string_view pattern, std::uint64_t l);
// The cost of repeating the pattern as an array item: the score under the
// maximum (or the pattern's own maximum length) plus that length plus 3.
// Absent when the text does not parse, or without a maximum when the
// pattern is unbounded.
std::optional<std::uint64_t> pattern_array_repeat_complexity_score(std::string_view pattern, bool has_max,
                                                                   std::uint64_t max);
PatternLengthRelation pattern_length_envelope_relation(std::string_view pattern, std::uint64_t min, std::uint64_t max);

// The outcome of folding length bounds into the one variable repetition of
// an absolutely anchored pattern.
struct PatternClamp {
  enum class Kind : std::uint8_t { NotApplicable, NothingMatches, Rewritten };
  Kind kind = Kind::NotApplicable;
  std::string pattern;  // Rewritten: "^...$" with the repetition {lo,hi}
};
PatternClamp clamp_absolute_single_fixed_width_repetition(std::string_view pattern, std::uint64_t min,
                                                          std::uint64_t max);

// A body regex that enforces only [min, max], or absent when the pattern
// already implies the bounds (or there are none). The pattern is rewritten
// with preprocess_ascii_shorthand here.
std::optional<std::string> cheap_pattern_length_bound_body_regex(std::string_view pattern,
                                                                 std::string_view char_regex, std::uint64_t min,
                                                                 bool has_max, std::uint64_t max);

}  // namespace kestrix::json_schema
