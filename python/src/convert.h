// Argument conversion at the Python boundary.
//
// Entry points take their parameters as plain Python objects and convert them
// here, so that every refusal has the exception type and text users are
// promised: a TypeError of a named parameter reads "argument '{}': {}",
// while OverflowError and ValueError pass unprefixed. nanobind's own typed
// casters would raise "incompatible function arguments" for all of them.
//
// Every converter raises by throwing nb::python_error with the Python error
// set, which nanobind turns back into the pending exception.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrix::python {

namespace nb = nanobind;

[[noreturn]] void raise_type_error(std::string_view text);
// str(obj) as UTF-8 (for messages).
std::string str_of(nb::handle obj);

// Runs one parameter's conversion; a TypeError it raises is re-raised as
// TypeError "argument '{name}': {text}", any other error passes unchanged.
template <class F>
auto argument(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return std::forward<F>(convert)();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_TypeError)) throw;
    std::string text = str_of(error.value());
    raise_type_error("argument '" + std::string(name) + "': " + text);
  }
}

// A token id or other unsigned 32-bit value: any object with __index__ whose
// value lies in 0..4294967295. Not an integer: the interpreter's TypeError;
// outside the signed 64-bit range: the interpreter's OverflowError; otherwise
// out of range: OverflowError "out of range integral type conversion
// attempted".
std::uint32_t to_u32(nb::handle obj);
// A signed 64-bit value through __index__ (interpreter errors unchanged).
std::int64_t to_i64(nb::handle obj);
// A size: an integer through __index__ in 0..2^64-1.
std::uint64_t to_size(nb::handle obj);
// True, False or a numpy boolean scalar; ints, None and the rest are refused.
bool to_flag(nb::handle obj);
// The bytes of a `bytes` object (or subclass), read in place: the view lives
// as long as the object does.
std::span<const std::uint8_t> bytes_view(nb::handle obj);
// Copies the bytes of a `bytes` object (or subclass).
std::vector<std::uint8_t> bytes_copy(nb::handle obj);
// A `str`.
std::string to_str(nb::handle obj);
// A list of token ids: any sequence but `str` (list, tuple, range, ...),
// each element converted with to_u32.
std::vector<std::uint32_t> to_id_list(nb::handle obj);
// A `dict` (or subclass).
nb::dict to_dict(nb::handle obj);

// The native value of an instance of exactly the bound class T; anything
// else (None included) is a TypeError naming the expected class.
template <class T>
T& instance_of(nb::handle obj, const char* class_name) {
  if (!obj.is_valid() || !nb::type_check(obj.type()) || !obj.type().is(nb::type<T>())) {
    raise_type_error(std::string("expected ") + class_name + ", got " +
                     nb::type_name(obj.type()).c_str());
  }
  return nb::cast<T&>(obj);
}

}  // namespace kestrix::python
