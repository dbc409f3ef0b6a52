// A JSON reader that keeps unsigned integers past 64 bits exact.
//
// nlohmann's tree parser turns such integers into doubles and loses bits, yet
// byte sets are written as two 128-bit numbers. This reader builds the same
// tree but stores every unsigned integer that does not fit 64 bits as a
// binary value holding its decimal digits; JSON text can never produce a
// binary value, so the marker cannot be forged. Nesting is capped so that a
// deep document fails cleanly instead of exhausting the stack later.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrix/base/result.h"
#include "kestrix/ds/u8set.h"

namespace kestrix::lexer::detail {

inline constexpr std::size_t kMaxJsonDepth = 512;

base::Result<nlohmann::json> parse_json_exact(std::string_view text);

// A U8Set from {"lo": n, "hi": n} (or [lo, hi]) where each half is a plain
// unsigned integer or an exact big integer from parse_json_exact.
base::Result<ds::U8Set> u8set_from_json_exact(const nlohmann::json& j);

// "invalid type: map, expected ..." style description of a value.
std::string describe(const nlohmann::json& j);

}  // namespace kestrix::lexer::detail
