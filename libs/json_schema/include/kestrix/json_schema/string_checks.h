// Value checks of the string keywords, shared by literal satisfaction and the
// property-name rules. Patterns are ECMAScript regular expressions searched
// anywhere in the text (no implicit anchors), compiled on every call.
#pragma once

#include <string_view>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

// A non-string gives true. Otherwise the pattern must match somewhere, the
// length in Unicode scalar values must lie within the bounds and a
// recognised format's validation regex must match the whole text. Errors:
// "invalid string pattern {pattern:?}: {reason}" and "invalid recognized
// string format regex {format:?}: {reason}".
SchemaResult<bool> string_value_satisfies_schema(const Json& value, const StringSchema& string);

// Whether a "patternProperties" key (after preprocess_ascii_shorthand)
// matches somewhere in the property name.
SchemaResult<bool> property_name_matches_pattern(std::string_view pattern, std::string_view name);

}  // namespace kestrix::json_schema
