// Exception conversion at the Python boundary.
//
// nanobind itself turns nb::python_error (an exception already set in the
// interpreter) and its builtin exceptions (nb::type_error, nb::value_error,
// ...) into Python errors before any translator runs. Every other C++
// exception reaches the translator installed here. It catches everything, so
// nanobind's fallback translator, which would map std::exception subclasses
// to assorted built-in errors, never sees an exception of ours.
#include "errors.h"

#include <exception>
#include <new>
#include <string>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"

namespace kestrix::python {

namespace {

PyObject* g_panic_type = nullptr;

void raise_panic(const std::string& message) {
  PyErr_SetString(g_panic_type != nullptr ? g_panic_type : PyExc_SystemError, message.c_str());
}

void translate(const std::exception_ptr& exception, void*) {
  try {
    std::rethrow_exception(exception);
  } catch (const base::Stop& stop) {
    raise_panic(stop.message());
  } catch (const base::InternalInvariantViolation& violation) {
    // Guards around compiles turn this into an error value; one that
    // reaches the boundary escaped every guard and is a stop.
    raise_panic(violation.message());
  } catch (const base::CompilationResourceLimit& limit) {
    raise_panic("resource limit exceeded: " + limit.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& other) {
    raise_panic(other.what());
  } catch (...) {
    raise_panic("unknown C++ exception at the Python boundary");
  }
}

}  // namespace

void install_error_conversion(nb::module_& m) {
  if (g_panic_type == nullptr) {
    // The type object lives for the process, like the module itself.
    g_panic_type = PyErr_NewExceptionWithDoc(
        "kestrix.PanicException",
        "Raised when the native core stops on an internal failure. It derives from BaseException so\n"
        "that it is not caught by `except Exception`; the process goes on.",
        PyExc_BaseException, nullptr);
    if (g_panic_type == nullptr) throw nb::python_error();
    nb::register_exception_translator(translate, nullptr);
  }
  m.attr("PanicException") = nb::handle(g_panic_type);
}

nb::handle panic_exception_type() { return nb::handle(g_panic_type); }

void raise_value_error(std::string_view text) {
  PyErr_SetObject(PyExc_ValueError, nb::str(text.data(), text.size()).ptr());
  throw nb::python_error();
}

void api_error(const base::Error& error) { raise_value_error(error.display()); }

void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    translate(std::current_exception(), nullptr);
  }
}

}  // namespace kestrix::python
