// The JSON value the schema importer reads. Objects keep their member order
// (the lowered grammars emit members in document order), and numbers keep the
// form they were read in: non-negative integer, negative integer or 64-bit
// float, so that `2` and `2.0` stay distinguishable where it matters.
#pragma once

#include <nlohmann/json.hpp>

namespace kestrix::json_schema {

using Json = nlohmann::ordered_json;

}  // namespace kestrix::json_schema
