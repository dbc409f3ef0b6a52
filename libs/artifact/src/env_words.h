// The switch rule of the reconcile variables: on unless the value, trimmed
// of white space, is "0" or "false" in any letter case (unset and the empty
// value are on). Read on every call.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "kestrix/base/env.h"

namespace kestrix::artifact::detail {

inline bool env_off_word(std::string_view name) {
  auto v = base::env_get(name);
  if (!v) return false;
  std::string_view s = *v;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "0" || lower == "false";
}

}  // namespace kestrix::artifact::detail
