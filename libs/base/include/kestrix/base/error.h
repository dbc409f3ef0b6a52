// Error: the one error value that crosses the library's boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrix/base/result.h"

namespace kestrix::base {

enum class ErrorKind : std::uint8_t {
  GrammarParse = 0,
  Compilation = 1,
  InternalInvariant = 2,
  Serialization = 3,
  State = 4,
};

// The kind's name as the debug form spells it ("GrammarParse", ...).
std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error grammar_parse(std::string m) { return {ErrorKind::GrammarParse, std::move(m)}; }
  static Error compilation(std::string m) { return {ErrorKind::Compilation, std::move(m)}; }
  static Error internal_invariant(std::string m) { return {ErrorKind::InternalInvariant, std::move(m)}; }
  static Error serialization(std::string m) { return {ErrorKind::Serialization, std::move(m)}; }
  static Error state(std::string m) { return {ErrorKind::State, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Grammar parse error: {}" and the other display texts.
  std::string display() const;
  // Kind(\"escaped message\"), used where a result that must not fail is unwrapped.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::Compilation;
  std::string message_;
};

template <class T>
using Fallible = Result<T, Error>;

// Unwraps a result that must not fail; a failure stops with its debug form.
template <class T>
T expect_ok(Result<T, Error>&& r, std::string_view what) {
  if (!r.ok()) stop(std::string(what) + ": " + r.error().debug());
  return std::move(r).value();
}

}  // namespace kestrix::base
