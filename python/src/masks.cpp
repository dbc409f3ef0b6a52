// Mask buffers and numpy conversion.
//
// The caller's array is read only through public interfaces: its type, shape
// and dtype through numpy's Python attributes, its memory through the buffer
// protocol with a writable request, which is also what refuses read-only
// arrays and keeps the memory pinned while a state writes into it. The
// interpreter lock is held throughout, so no other Python code can resize or
// free the array while it is borrowed.
//
// Expansion to booleans allocates one byte per token; a size whose buffer
// cannot be allocated raises MemoryError before any word is read.
#include "masks.h"

#include <nanobind/ndarray.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "convert.h"
#include "errors.h"

namespace kestrix::python {

namespace {

// numpy's own name for the failure the contiguity check reports.
constexpr const char* kNotContiguous = "NotContiguousError";

bool is_native_int32(nb::handle numpy, nb::handle dtype) {
  // Equivalent to int32 in the machine's byte order: a byte-swapped int32,
  // uint32 or int64 is not.
  nb::object native = numpy.attr("dtype")("=i4");
  int equal = PyObject_RichCompareBool(dtype.ptr(), native.ptr(), Py_EQ);
  if (equal < 0) throw nb::python_error();
  return equal == 1;
}

}  // namespace

BorrowedMask::BorrowedMask(nb::handle array) {
  nb::module_ numpy = nb::module_::import_("numpy");
  int is_array = PyObject_IsInstance(array.ptr(), numpy.attr("ndarray").ptr());
  if (is_array < 0) throw nb::python_error();
  if (is_array == 0) raise_type_error(std::string("expected numpy.ndarray, got ") + nb::type_name(array.type()).c_str());
  if (nb::cast<long>(array.attr("ndim")) != 1) {
    raise_type_error("expected a one-dimensional array, got " + std::to_string(nb::cast<long>(array.attr("ndim"))) +
                     " dimensions");
  }
  if (!is_native_int32(numpy, array.attr("dtype"))) {
    raise_type_error(std::string("expected an int32 array, got dtype ") + str_of(array.attr("dtype")));
  }
  if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
    nb::python_error cause;
    std::string why = str_of(cause.value());
    PyErr_SetString(panic_exception_type().ptr(), ("mask array cannot be borrowed for writing: " + why).c_str());
    throw nb::python_error();
  }
  contiguous_ = PyBuffer_IsContiguous(&view_, 'A') == 1;
}

BorrowedMask::~BorrowedMask() {
  if (view_.obj != nullptr) PyBuffer_Release(&view_);
}

std::span<std::uint32_t> bitmask_u32_view(BorrowedMask& mask) {
  if (!mask.contiguous()) raise_value_error(std::string("Array must be contiguous: ") + kNotContiguous);
  return {static_cast<std::uint32_t*>(mask.view_.buf), mask.size()};
}

std::uint64_t resolved_mask_size(std::uint32_t largest_token_id, std::optional<std::uint64_t> size) {
  const std::uint64_t range = std::uint64_t{largest_token_id} + 1;
  if (!size) return range;
  if (*size > largest_token_id) return *size;
  raise_value_error("mask size " + std::to_string(*size) + " is smaller than the constraint token range " +
                    std::to_string(range));
}

nb::object words_to_bool_array(std::span<const std::uint32_t> words, std::uint64_t n) {
  std::unique_ptr<bool[]> bits(new (std::nothrow) bool[n == 0 ? 1 : n]());
  if (!bits) throw std::bad_alloc();
  const std::uint64_t w = words.size();
  const std::uint64_t whole = std::min<std::uint64_t>(w, n / 32);
  for (std::uint64_t k = 0; k < whole; ++k) {
    const std::uint32_t word = words[k];
    for (unsigned b = 0; b < 32; ++b) bits[k * 32 + b] = ((word >> b) & 1u) != 0;
  }
  const std::uint64_t tail = n % 32;
  if (tail != 0 && n / 32 < w) {
    const std::uint32_t word = words[n / 32];
    for (unsigned b = 0; b < tail; ++b) bits[(n / 32) * 32 + b] = ((word >> b) & 1u) != 0;
  }
  // The capsule becomes the array's base and frees the buffer with it.
  bool* data = bits.release();
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<bool*>(p); });
  std::size_t shape[1] = {static_cast<std::size_t>(n)};
  return nb::ndarray<nb::numpy, bool, nb::ndim<1>>(data, 1, shape, owner).cast();
}

}  // namespace kestrix::python
