// The per-thread JSON string compatibility mode and its initial value.
//
// The executable-name rule exists so that test programs get the standard
// mode without setting anything; our own tests still set the variable
// explicitly and read the mode on a fresh thread, so they never depend on
// what the test binary is called.
#include "kestrix/json_schema/compat_mode.h"

#include <unistd.h>

#include <array>
#include <string>

#include "kestrix/base/env.h"
#include "kestrix/base/text.h"

namespace kestrix::json_schema {
namespace {

constexpr std::string_view kCompatVar = "KESTRIX_JSON_STRING_COMPAT";

struct ThreadMode {
  JsonStringCompatMode mode = JsonStringCompatMode::Standard;
  bool initialised = false;
};
thread_local ThreadMode tl_mode;

// The final path component of the running executable, when the platform
// tells us.
std::optional<std::string> executable_file_name() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

JsonStringCompatMode mode_of(bool on) { return on ? JsonStringCompatMode::Compat : JsonStringCompatMode::Standard; }

}  // namespace

bool compat_mode_enabled_from_env() {
  if (!base::env_present(kCompatVar)) return true;
  // A value that is not UTF-8 reads as text with replacement characters,
  // which is neither empty nor "0".
  auto v = base::env_get(kCompatVar);
  if (!v) return true;
  return !(v->empty() || *v == "0");
}

JsonStringCompatMode initial_compat_mode() {
  if (base::env_present(kCompatVar)) return mode_of(compat_mode_enabled_from_env());
  if (auto name = executable_file_name()) {
    const std::string folded = base::ascii_lower(*name);
    if (folded.find("test") != std::string::npos || folded.find("integration") != std::string::npos)
      return JsonStringCompatMode::Standard;
  }
  static const JsonStringCompatMode kProcessDefault = mode_of(compat_mode_enabled_from_env());
  return kProcessDefault;
}

JsonStringCompatMode json_string_compat_mode() {
  if (!tl_mode.initialised) {
    tl_mode.mode = initial_compat_mode();
    tl_mode.initialised = true;
  }
  return tl_mode.mode;
}

std::optional<bool> parse_env_bool(std::string_view text) {
  const std::string t = base::ascii_lower(base::trim_unicode_whitespace(text));
  if (t.empty()) return false;
  if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  return std::nullopt;
}

}  // namespace kestrix::json_schema
