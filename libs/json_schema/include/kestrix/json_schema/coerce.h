// Treating every "oneOf" as an "anyOf": the grammar then also accepts values
// that match several branches, which exact-one semantics would refuse but a
// grammar cannot check.
#pragma once

#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

// A rewritten copy of a schema node (the input is not changed). Every
// array-valued "oneOf" reached through keyword positions becomes an "anyOf"
// (or an "anyOf" inside "allOf" when the node already has one); data under
// "enum", "const", "default" and "examples" and the member names of schema
// maps are never touched. Expects a document within kMaxJsonNestingDepth.
Json coerce_one_of_to_any_of_schema_node(const Json& node);

}  // namespace kestrix::json_schema
