// The option enums: small classes with fixed values.
//
// Members are class attributes created once with the class, each an
// instance of its own class. An instance equals its value (and any integer,
// bool or numpy integer of that value) and converts to it with int(); it is
// not an index, has no ordering, no hash and no truth slot of its own, so a
// plain int is never mistaken for an option where an option is required.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nanobind/stl/string.h>

#include "bindings.h"

namespace kestrix::python {

namespace {

struct Member {
  const char* name;
  std::uint8_t value;
};

template <class T>
struct OptionClass;

template <>
struct OptionClass<PyOptimization> {
  static constexpr const char* kName = "Optimization";
  static constexpr const char* kDoc =
      "Preferred compilation/runtime trade-off; accepted-language semantics are unchanged.";
  static constexpr std::array<Member, 4> kMembers{
      {{"AUTO", 0}, {"FAST_BUILD", 1}, {"BALANCED", 2}, {"FAST_RUNTIME", 3}}};
};

template <>
struct OptionClass<PyBoundaryTriggerDetail> {
  static constexpr const char* kName = "BoundaryTriggerDetail";
  static constexpr const char* kDoc = "Optional boundary-query metadata, built before compile or link returns.";
  static constexpr std::array<Member, 3> kMembers{{{"NONE", 0}, {"TOKENS", 1}, {"EXACT", 2}}};
};

template <class T>
std::string member_repr(const T& self) {
  for (const Member& member : OptionClass<T>::kMembers) {
    if (member.value == self.value) return std::string(OptionClass<T>::kName) + "." + member.name;
  }
  // Unreachable: instances are only the members made below.
  return std::string(OptionClass<T>::kName) + "(" + std::to_string(self.value) + ")";
}

// The other operand's value: another instance of the same class, or any
// object whose __index__ fits in 64 signed bits. Anything else (floats,
// strings, None, the other option classes) is not comparable, and any
// conversion error is dropped.
template <class T>
bool comparable_value(nb::handle other, std::int64_t& value) {
  if (other.type().is(nb::type<T>())) {
    value = nb::cast<const T&>(other).value;
    return true;
  }
  if (!PyIndex_Check(other.ptr())) return false;
  PyObject* index = PyNumber_Index(other.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  value = v;
  return true;
}

template <class T>
void register_option_class(nb::module_& m) {
  using Info = OptionClass<T>;
  nb::class_<T> cls(m, Info::kName, nb::is_final(), Info::kDoc);
  forbid_construction(cls, Info::kName);
  for (const Member& member : Info::kMembers) cls.attr(member.name) = nb::cast(T{member.value});
  cls.def("__repr__", &member_repr<T>);
  cls.def("__int__", [](const T& self) { return static_cast<int>(self.value); });
  cls.def(
      "__eq__",
      [](const T& self, nb::handle other) -> nb::object {
        std::int64_t value = 0;
        if (!comparable_value<T>(other, value)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(value == self.value);
      },
      nb::arg("other").none());
  cls.def(
      "__ne__",
      [](const T& self, nb::handle other) -> nb::object {
        std::int64_t value = 0;
        if (!comparable_value<T>(other, value)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(value != self.value);
      },
      nb::arg("other").none());
  // Equality without a hash: instances are unhashable.
  cls.attr("__hash__") = nb::none();
}

}  // namespace

void register_options(nb::module_& m) {
  register_option_class<PyOptimization>(m);
  register_option_class<PyBoundaryTriggerDetail>(m);
}

}  // namespace kestrix::python
