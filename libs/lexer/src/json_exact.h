// The lexer's own uses of the exact JSON reader (see
// kestrix/lexer/json_exact.h): the tree alone, and byte sets read from it.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrix/base/result.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/lexer/json_exact.h"

namespace kestrix::lexer::detail {

// The tree of parse_json_exact_document; duplicate keys are not refused here.
base::Result<nlohmann::json> parse_json_exact(std::string_view text);

// A U8Set from {"lo": n, "hi": n} (or [lo, hi]) where each half is a plain
// unsigned integer or an exact big integer from parse_json_exact.
base::Result<ds::U8Set> u8set_from_json_exact(const nlohmann::json& j);

// "invalid type: map, expected ..." style description of a value.
std::string describe(const nlohmann::json& j);

}  // namespace kestrix::lexer::detail
