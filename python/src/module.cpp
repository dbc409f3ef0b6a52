// The _kestrix module: start-up and registration.
//
// Start-up runs in a fixed order: the allocator option, then numpy (a failure
// stops the import), then the classes in their registration order, then
// __all__. Classes are registered here as their libraries land.
#include <nanobind/nanobind.h>

#include <nanobind/stl/string.h>

#include <string>

#include "bindings.h"
#include "errors.h"
#include "kestrix/base/alloc.h"
#include "kestrix/version.h"

#ifdef KESTRIX_PYTHON_TEST_HOOKS
#include "test_hooks.h"
#endif

namespace nb = nanobind;
namespace py = kestrix::python;

namespace {

void module_body(nb::module_& m) {
  kestrix::base::configure_allocator_at_startup();

  // Load numpy and make one empty int32 array: masks are numpy arrays, so a
  // module that cannot create them must not import.
  nb::module_ numpy = nb::module_::import_("numpy");
  nb::object empty = numpy.attr("empty")(0, nb::arg("dtype") = numpy.attr("int32"));
  (void)empty;

  m.doc() = "";
  const std::string_view version = kestrix::version();
  m.attr("__version__") = nb::str(version.data(), version.size());

  // The public API classes first, then the vocabulary and constraint
  // classes, each in its fixed order.
  {
    py::TypeNamePrefix prefix(m, "kestrix");
    py::register_grammar(m);
    py::register_exact_tokens(m);
    py::register_options(m);
  }
  py::register_vocab(m);
  py::register_constraint(m);

#ifdef KESTRIX_PYTHON_TEST_HOOKS
  py::register_test_hooks(m);
#endif

  nb::list all;
  for (const char* name : {"Grammar", "ExactToken", "ExactTokens", "Optimization", "BoundaryTriggerDetail", "Vocab",
                           "Constraint", "ConstraintState"}) {
    all.append(name);
  }
  m.attr("__all__") = all;
}

// The body runs once per process: type objects are created once and live
// for the process. The interpreter creates a new module object when the
// module is imported again (after removal from sys.modules); that object is
// given the first one's contents, so both hold the very same classes.
void adopt_first_module(nb::module_& m, nb::handle first) {
  nb::dict source = nb::borrow<nb::dict>(PyModule_GetDict(first.ptr()));
  nb::dict target = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
  for (auto [key, value] : source) {
    const std::string name = nb::cast<std::string>(key);
    // The import system's own attributes describe this module object.
    if (name == "__name__" || name == "__spec__" || name == "__loader__" || name == "__file__" ||
        name == "__package__") {
      continue;
    }
    target[key] = value;
  }
}

nb::handle g_first_module;

}  // namespace

NB_MODULE(_kestrix, m) {
  if (g_first_module.is_valid()) {
    adopt_first_module(m, g_first_module);
    return;
  }
  // Installed before anything else runs, so that even a stop during
  // start-up reaches Python as the panic exception (wrapped by the import
  // machinery in an ImportError).
  py::install_error_conversion(m);
  // The option classes hold their members as class attributes, a cycle
  // between each type and its instances that lives until the process ends,
  // as the module does; nanobind would report it as a leak at exit.
  nb::set_leak_warnings(false);
  try {
    module_body(m);
  } catch (...) {
    py::set_python_error_from_current_exception();
    throw nb::python_error();
  }
  g_first_module = m.inc_ref();
}
