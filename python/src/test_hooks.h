// Entry points that exist only in test builds: they let the Python tests
// drive the exception conversion with every kind of C++ failure, which no
// public entry can yet be made to raise on purpose.
#pragma once

#include <nanobind/nanobind.h>

namespace kestrix::python {

void register_test_hooks(nanobind::module_& m);

}  // namespace kestrix::python
