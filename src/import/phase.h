// The import phase lines and the timers of the import roads.
#pragma once

#include <chrono>
#include <string_view>

namespace kestrix::import::detail {

// Milliseconds since `start`, as the profile lines print them.
inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Whether the import phase lines are on (KESTRIX_PROFILE_COMPILE_SUMMARY,
// lenient, read at each call).
bool import_phase_lines_enabled();

// One named phase. Opening writes the start line when enabled; `end` writes
// the end line with the elapsed time. A phase that fails is simply never
// ended, so it leaves no end line: that is how a reader of the lines tells a
// failed phase from a finished one.
class ImportPhase {
 public:
  ImportPhase(bool enabled, std::string_view name);
  void end();

 private:
  bool enabled_;
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kestrix::import::detail
