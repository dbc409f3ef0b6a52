// Environment reading rules of the table builders that the shared helpers do
// not cover. Each variable is read at its point of use, on every build.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/base/env.h"

namespace kestrix::glr::table::env {

inline std::optional<std::string> trimmed_lower(std::string_view name) {
  auto v = base::env_get(name);
  if (!v) return std::nullopt;
  std::string s = *v;
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(static_cast<unsigned char>(s[i]))) ++i;
  s.erase(0, i);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// True unless the value is 0/no/off/false (unset and empty are true).
inline bool negative_flag(std::string_view name) {
  const auto v = trimmed_lower(name);
  return !v || !(*v == "0" || *v == "no" || *v == "off" || *v == "false");
}

inline bool profiling() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

// Trimmed decimal u32 with an optional '+'; nothing on any parse failure.
inline std::optional<std::uint32_t> state_limit(std::string_view name) {
  const auto v = trimmed_lower(name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace kestrix::glr::table::env
