// A millisecond clock for the profile lines of the terminal compiler and the
// tokenizer assembly; it reads the clock only when a profile switch asks.
#pragma once

#include <chrono>

namespace kestrix::lexer::detail {

class Stopwatch {
 public:
  explicit Stopwatch(bool on = true) : on_(on) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  double ms() const {
    if (!on_) return 0.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kestrix::lexer::detail
