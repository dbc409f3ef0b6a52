// Argument conversion at the Python boundary: the helpers of convert.h.
#include "convert.h"

#include <limits>

namespace kestrix::python {

namespace {

std::string type_name_of(nb::handle obj) { return nb::type_name(obj.type()).c_str(); }

// The object's integer value through __index__, as a new reference.
nb::object index_of(nb::handle obj) {
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) throw nb::python_error();
  return nb::steal(index);
}

[[noreturn]] void raise_overflow(const char* text) {
  PyErr_SetString(PyExc_OverflowError, text);
  throw nb::python_error();
}

}  // namespace

void raise_type_error(std::string_view text) {
  PyErr_SetObject(PyExc_TypeError, nb::str(text.data(), text.size()).ptr());
  throw nb::python_error();
}

std::string str_of(nb::handle obj) {
  nb::object text = nb::steal(PyObject_Str(obj.ptr()));
  if (!text.is_valid()) throw nb::python_error();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

std::int64_t to_i64(nb::handle obj) {
  nb::object index = index_of(obj);
  long long value = PyLong_AsLongLong(index.ptr());
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

std::uint32_t to_u32(nb::handle obj) {
  std::int64_t value = to_i64(obj);
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    raise_overflow("out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t to_size(nb::handle obj) {
  nb::object index = index_of(obj);
  unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return value;
}

bool to_flag(nb::handle obj) {
  if (obj.is(Py_True)) return true;
  if (obj.is(Py_False)) return false;
  // numpy's boolean scalar is taken by its truth value; numpy is loaded at
  // start-up, so the import is a dictionary lookup.
  nb::object numpy_bool = nb::module_::import_("numpy").attr("bool_");
  if (PyObject_IsInstance(obj.ptr(), numpy_bool.ptr()) == 1) {
    int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  raise_type_error("expected bool, got " + type_name_of(obj));
}

std::span<const std::uint8_t> bytes_view(nb::handle obj) {
  if (!PyBytes_Check(obj.ptr())) raise_type_error("expected bytes, got " + type_name_of(obj));
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
  return {data, static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr()))};
}

std::vector<std::uint8_t> bytes_copy(nb::handle obj) {
  std::span<const std::uint8_t> view = bytes_view(obj);
  return {view.begin(), view.end()};
}

std::string to_str(nb::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) raise_type_error("expected str, got " + type_name_of(obj));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

std::vector<std::uint32_t> to_id_list(nb::handle obj) {
  // A str passes the sequence check but is never a list of ids.
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_type_error("expected a sequence of token IDs, got " + type_name_of(obj));
  }
  Py_ssize_t length = PySequence_Size(obj.ptr());
  if (length < 0) throw nb::python_error();
  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(length));
  // Iterating (rather than indexing up to the length read above) stays
  // correct for sequences whose length changes while they are read.
  nb::object iterator = nb::steal(PyObject_GetIter(obj.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    nb::object element = nb::steal(item);
    ids.push_back(to_u32(element));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return ids;
}

nb::dict to_dict(nb::handle obj) {
  if (!PyDict_Check(obj.ptr())) raise_type_error("expected dict, got " + type_name_of(obj));
  return nb::borrow<nb::dict>(obj);
}

}  // namespace kestrix::python
