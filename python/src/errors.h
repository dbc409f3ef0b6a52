// The one place where C++ outcomes become Python exceptions.
//
// Library error values (base::Error, exact-token errors, checks made by the
// entry points themselves) become ValueError carrying exactly their display
// text. Everything else that unwinds out of an entry point (base::Stop, the
// guard payloads when they escape a guard, any std::exception, any other
// thrown value) becomes the module's panic exception, a BaseException
// subclass, so a broken invariant never aborts the host process and is not
// swallowed by a caller's `except Exception`.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "kestrix/base/error.h"
#include "kestrix/base/result.h"

namespace kestrix::python {

namespace nb = nanobind;

// Creates the panic exception type, adds it to the module as `PanicException`
// and installs the exception translator that every entry point goes through.
void install_error_conversion(nb::module_& m);

// The panic exception type (valid once install_error_conversion has run).
nb::handle panic_exception_type();

// ValueError with exactly this text: no prefix, no chaining.
[[noreturn]] void raise_value_error(std::string_view text);
// A library error value reaches Python as ValueError with its display text.
[[noreturn]] void api_error(const base::Error& error);

// Unwraps a library outcome or raises its error as ValueError.
template <class T>
T value_or_raise(base::Result<T, base::Error>&& result) {
  if (!result.ok()) api_error(result.error());
  return std::move(result).value();
}
// The outcome of an operation that yields nothing on success.
inline void string_result(const base::Result<void, base::Error>& result) {
  if (!result.ok()) api_error(result.error());
}

// Sets the Python error for the exception being handled, with the same rules
// as the translator; for code that must not let an exception escape (the
// module body).
void set_python_error_from_current_exception() noexcept;

}  // namespace kestrix::python
