// The _kestrix module: start-up and registration.
//
// Start-up runs in a fixed order: the allocator option, then numpy (a failure
// stops the import), then the classes in their registration order, then
// __all__. Classes are registered here as their libraries land.
#include <nanobind/nanobind.h>

#include <string>

#include "kestrix/base/alloc.h"
#include "kestrix/version.h"

namespace nb = nanobind;

NB_MODULE(_kestrix, m) {
  kestrix::base::configure_allocator_at_startup();

  // Load numpy and make one empty int32 array: masks are numpy arrays, so a
  // module that cannot create them must not import.
  nb::module_ numpy = nb::module_::import_("numpy");
  nb::object empty = numpy.attr("empty")(0, nb::arg("dtype") = numpy.attr("int32"));
  (void)empty;

  m.doc() = "Native core of kestrix: grammar-constrained decoding masks.";
  const std::string_view version = kestrix::version();
  m.attr("__version__") = nb::str(version.data(), version.size());

  nb::list all;
  m.attr("__all__") = all;
}
