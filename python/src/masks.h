// Mask buffers at the Python boundary.
//
// A mask is a run of 32-bit words; token t is bit t % 32 of word t / 32,
// least significant bit first. The caller hands in a one-dimensional int32
// numpy array whose elements are those words bit for bit (an element of -1
// is a word with every bit set), or asks for a fresh bool array with one
// element per token.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>

namespace kestrix::python {

namespace nb = nanobind;

// The caller's mask array, borrowed for writing through the buffer protocol
// for as long as this object lives; the borrow is released on every path.
class BorrowedMask {
 public:
  // Checks that `array` is a one-dimensional numpy array with a dtype
  // equivalent to native int32 (else TypeError, to be prefixed by the
  // caller's argument()), then takes a writable buffer of it. A read-only
  // array, or one whose buffer cannot be exported for writing, raises the
  // panic exception naming the borrow failure.
  explicit BorrowedMask(nb::handle array);
  ~BorrowedMask();
  BorrowedMask(const BorrowedMask&) = delete;
  BorrowedMask& operator=(const BorrowedMask&) = delete;

  bool contiguous() const { return contiguous_; }
  std::size_t size() const { return static_cast<std::size_t>(view_.len) / sizeof(std::uint32_t); }

 private:
  friend std::span<std::uint32_t> bitmask_u32_view(BorrowedMask& mask);
  Py_buffer view_{};
  bool contiguous_ = false;
};

// A writable view of the borrowed elements as u32 words, or ValueError
// "Array must be contiguous: {}" when the array is not contiguous.
std::span<std::uint32_t> bitmask_u32_view(BorrowedMask& mask);

// The number of bits a `mask(size)` call returns: m + 1 (in 64 bits) without
// a size; s when s > m; otherwise ValueError "mask size {} is smaller than the
// constraint token range {}" with s and m + 1.
std::uint64_t resolved_mask_size(std::uint32_t largest_token_id, std::optional<std::uint64_t> size);

// A new bool array of n elements from w words: element i is bit i of the
// words, false where no word exists. The array owns its memory.
nb::object words_to_bool_array(std::span<const std::uint32_t> words, std::uint64_t n);

}  // namespace kestrix::python
