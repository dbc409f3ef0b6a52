// Test-build-only entry points (see test_hooks.h).
#include "test_hooks.h"

#include <new>
#include <stdexcept>
#include <string>

#include "convert.h"
#include "errors.h"
#include "kestrix/base/error.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"

namespace kestrix::python {

namespace nb = nanobind;

void register_test_hooks(nb::module_& m) {
  // _raise_for_test(kind, message): throws the named C++ failure from inside
  // an entry point.
  m.def(
      "_raise_for_test",
      [](nb::handle kind_arg, nb::handle message_arg) {
        const std::string kind = argument("kind", [&] { return to_str(kind_arg); });
        const std::string message = argument("message", [&] { return to_str(message_arg); });
        if (kind == "stop") base::stop(message);
        if (kind == "error") api_error(base::Error::state(message));
        if (kind == "invariant") base::fail_internal_invariant(message);
        if (kind == "resource_limit") base::fail_compilation_resource_limit(message);
        if (kind == "std") throw std::runtime_error(message);
        if (kind == "bad_alloc") throw std::bad_alloc();
        if (kind == "other") throw 42;
        raise_value_error("unknown kind " + kind);
      },
      nb::arg("kind").none(), nb::arg("message").none());
}

}  // namespace kestrix::python
