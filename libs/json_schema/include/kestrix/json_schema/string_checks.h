// Value checks of the string keywords, shared by literal satisfaction and the
// property-name rules. Patterns are ECMAScript regular expressions searched
// anywhere in the text (no implicit anchors), compiled on every call.
#pragma once

#include <string_view>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

// A non-string gives true. With a pattern, only the pattern decides; without
// one, the length in Unicode scalar values must lie within the bounds.
// Formats are not checked here yet: a string with any "format" passes.
SchemaResult<bool> string_value_satisfies_schema(const Json& value, const StringSchema& string);

// Whether a "patternProperties" key (after preprocess_ascii_shorthand)
// matches somewhere in the property name.
SchemaResult<bool> property_name_matches_pattern(std::string_view pattern, std::string_view name);

}  // namespace kestrix::json_schema
