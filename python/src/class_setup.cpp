// Class-object conventions shared by every binding file.
#include <string>

#include "bindings.h"
#include "convert.h"

namespace kestrix::python {

TypeNamePrefix::TypeNamePrefix(nb::module_& m, const char* module_part)
    : module_(m), saved_name_(m.attr("__name__")) {
  m.attr("__name__") = nb::str(module_part);
}

TypeNamePrefix::~TypeNamePrefix() {
  // Restoring cannot fail for a plain module attribute; a failure here
  // would leave only a wrong __name__, so it is not allowed to unwind.
  if (PyObject_SetAttrString(module_.ptr(), "__name__", saved_name_.ptr()) != 0) PyErr_Clear();
}

void forbid_construction(nb::handle type, const char* class_name) {
  // nanobind routes calls of the class object to a bound __init__; one that
  // always refuses gives the wording users see. The half-made instance is
  // never marked ready, so no destructor runs for it.
  std::string message = std::string("No constructor defined for ") + class_name;
  nb::cpp_function_def(
      [message](nb::handle, nb::args, nb::kwargs) { raise_type_error(message); },
      nb::scope(type), nb::name("__init__"), nb::is_method());
}

}  // namespace kestrix::python
