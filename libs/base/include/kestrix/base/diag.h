// Diagnostic lines.
//
// Every profile, debug, validation and dump line of kestrix has one shape: a
// prefix, an event tag in square brackets, then space-separated key=value
// pairs, for example
//   [kestrix/profile][compile_summary] states=12 total_ms=3.214
// DiagLine builds such a line and writes it in one call, so lines from
// concurrent threads never interleave. There are no log levels: a line is
// printed exactly when the switch of its call site is on.
//
// The formatting itself lives in diag.cpp: this header is included by many
// units, and formatting in a template here would compile the formatting
// library's engine into each of them.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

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

  // Appends " key=value"; values print as fmt's "{}" prints them.
  DiagLine& kv(std::string_view key, std::string_view value);
  DiagLine& kv(std::string_view key, const std::string& value) { return kv(key, std::string_view(value)); }
  DiagLine& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
  DiagLine& kv(std::string_view key, bool value);
  DiagLine& kv(std::string_view key, char value);
  DiagLine& kv(std::string_view key, double value);
  DiagLine& kv(std::string_view key, float value);
  template <class V>
    requires(std::is_integral_v<V> && !std::is_same_v<V, bool> && !std::is_same_v<V, char>)
  DiagLine& kv(std::string_view key, V value) {
    if constexpr (std::is_signed_v<V>) {
      return kv_signed(key, value);
    } else {
      return kv_unsigned(key, value);
    }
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
  DiagLine& kv_signed(std::string_view key, long long value);
  DiagLine& kv_unsigned(std::string_view key, unsigned long long value);
  std::string text_;
};

}  // namespace kestrix::base
