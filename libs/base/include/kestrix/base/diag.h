// Diagnostic lines.
//
// Every profile, debug, validation and dump line of kestrix has one shape: a
// prefix, an event tag in square brackets, then space-separated key=value
// pairs, for example
//   [kestrix/profile][compile_summary] states=12 total_ms=3.214
// DiagLine builds such a line and writes it in one call, so lines from
// concurrent threads never interleave. There are no log levels: a line is
// printed exactly when the switch of its call site is on.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrix::base {

namespace diag_prefix {
inline constexpr std::string_view kProfile = "[kestrix/profile]";
inline constexpr std::string_view kDebug = "[kestrix/debug]";
inline constexpr std::string_view kValidate = "[kestrix/validate]";
inline constexpr std::string_view kDump = "[kestrix/dump]";
// Grammar-pass timings and build events use their own prefixes.
inline constexpr std::string_view kGrammarPassProfile = "[kestrix-profile]";
inline constexpr std::string_view kBuildEvent = "[kestrix-build-event]";
}  // namespace diag_prefix

class DiagLine {
 public:
  DiagLine(std::string_view prefix, std::string_view event);
  // A prefix-only line with no event tag (build events, grammar passes).
  explicit DiagLine(std::string_view prefix);

  template <class V>
  DiagLine& kv(std::string_view key, const V& value) {
    fmt::format_to(std::back_inserter(text_), " {}={}", key, value);
    return *this;
  }
  // A duration in milliseconds with three decimals ("total_ms=1.250").
  DiagLine& ms(std::string_view key, double milliseconds);
  // A floating value with a chosen number of decimals.
  DiagLine& fixed(std::string_view key, double value, int decimals);

  const std::string& text() const { return text_; }

  void to_stderr() const;
  void to_stdout() const;
  // Appends the line to the file named by the environment variable
  // `file_variable` when it is set (and the file can be opened for
  // appending); otherwise writes it to standard output.
  void to_file_or_stdout(std::string_view file_variable) const;

 private:
  std::string text_;
};

}  // namespace kestrix::base
