#include "json_util.h"

#include <fmt/format.h>

namespace kestrix::ds::detail {

template <class Json>
std::string describe_json(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.template get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.template get<double>());
    case nlohmann::json::value_t::string:
      return "string " + nlohmann::json(v.template get<std::string>()).dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "unsupported value";
  }
}

template <class Json>
base::Result<std::uint64_t> json_unsigned(const Json& v, std::uint64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    const auto n = v.template get<std::uint64_t>();
    if (n > max) return base::err(fmt::format("invalid value: integer `{}`, expected {}", n, what));
    return n;
  }
  if (v.is_number_integer()) {
    // nlohmann stores non-negative integers as unsigned, so this one is negative.
    return base::err(fmt::format("invalid value: integer `{}`, expected {}", v.template get<std::int64_t>(), what));
  }
  return base::err(invalid_type(v, what));
}

template std::string describe_json(const nlohmann::json&);
template std::string describe_json(const nlohmann::ordered_json&);
template base::Result<std::uint64_t> json_unsigned(const nlohmann::json&, std::uint64_t, std::string_view);
template base::Result<std::uint64_t> json_unsigned(const nlohmann::ordered_json&, std::uint64_t,
                                                   std::string_view);

}  // namespace kestrix::ds::detail
