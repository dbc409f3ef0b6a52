// A parsed pattern cut into its top-level branches as JSON-string-body
// regex text, each with its anchoring, and the whole pattern as one body
// regex whose unanchored sides are extended with any string characters.
// The terminals that carry split branches are Lowerer methods (lowerer.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/pattern_reemit.h"
#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {

struct StringPatternBranch {
  std::string regex;  // the body between the quotes, escaped form
  bool start_anchored = false;
  bool end_anchored = false;
};

// One branch: outer anchors stripped (an anchor left inside is refused with
// "unsupported anchor inside string pattern: ..."), the rest re-emitted.
SchemaResult<StringPatternBranch> lower_string_pattern_branch_parts(const PatternNode& node, StringRole role);
// One part per top-level alternative (captures looked through); the first
// error wins.
SchemaResult<std::vector<StringPatternBranch>> lower_string_pattern_hir_branch_parts(const PatternNode& node,
                                                                                    StringRole role);
// The unanchored sides extended with "(?:C)*", C the string character regex
// of the calling thread's mode and the role.
std::string wrap_lowered_string_pattern_branch(std::string_view regex, bool start_anchored, bool end_anchored,
                                               StringRole role);
// The whole pattern (after preprocess_ascii_shorthand) as one body regex.
// Fails with "invalid string pattern {rewritten:?}: {reason}" and with the
// re-emission errors.
SchemaResult<std::string> string_pattern_as_body_regex(std::string_view pattern, StringRole role);

}  // namespace kestrix::json_schema
