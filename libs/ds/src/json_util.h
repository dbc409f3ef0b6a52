// Helpers shared by the JSON readers of this library: the wording of their
// type and length errors, and strict conversions of JSON numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrix/base/result.h"

namespace kestrix::ds::detail {

// How an unexpected JSON value is named in "invalid type" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
template <class Json>
std::string describe_json(const Json& v);

template <class Json>
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

// A JSON integer in [0, max], or the message naming `what`.
template <class Json>
base::Result<std::uint64_t> json_unsigned(const Json& v, std::uint64_t max, std::string_view what);

}  // namespace kestrix::ds::detail
