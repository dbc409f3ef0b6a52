// The binary record serialiser: fixed-width little-endian integers, lengths
// as u64, option tags as one byte (0 absent, 1 present) and variant indices
// as u32. Saved artifacts embed records in this form.
//
// Saved bytes are untrusted. RecordReader checks every read against the
// remaining input and never lets a caller size an allocation from a declared
// length before the remaining bytes could hold that many elements. Errors are
// sticky: the first failure is kept, every later read returns zero, and the
// caller checks ok() (or finish()) once at the end of a record. Loops driven
// by a checked count always terminate because the count was bounded by the
// input size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"

namespace kestrix::base {

class RecordWriter {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u16(std::uint16_t v) { put_le(v); }
  void u32(std::uint32_t v) { put_le(v); }
  void u64(std::uint64_t v) { put_le(v); }
  void i32(std::int32_t v) { put_le(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { put_le(static_cast<std::uint64_t>(v)); }
  void u128(unsigned __int128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void len(std::size_t n) { u64(static_cast<std::uint64_t>(n)); }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void variant(std::uint32_t index) { u32(index); }
  // A length-prefixed byte string.
  void bytes(std::span<const std::uint8_t> b) {
    len(b.size());
    raw(b);
  }
  void string(std::string_view s) {
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  // Bytes with no length prefix (fixed-size fields, magics).
  void raw(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) {
    raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }

  const std::vector<std::uint8_t>& data() const& { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }
  std::size_t size() const { return bytes_.size(); }

 private:
  template <class T>
  void put_le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> input) : in_(input) {}
  explicit RecordReader(std::string_view input)
      : in_(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()) {}

  std::uint8_t u8() { return get_le<std::uint8_t>("u8"); }
  bool boolean();
  std::uint16_t u16() { return get_le<std::uint16_t>("u16"); }
  std::uint32_t u32() { return get_le<std::uint32_t>("u32"); }
  std::uint64_t u64() { return get_le<std::uint64_t>("u64"); }
  std::int32_t i32() { return static_cast<std::int32_t>(get_le<std::uint32_t>("i32")); }
  std::int64_t i64() { return static_cast<std::int64_t>(get_le<std::uint64_t>("i64")); }
  unsigned __int128 u128() {
    const unsigned __int128 lo = u64();
    const unsigned __int128 hi = u64();
    return lo | (hi << 64);
  }
  double f64() {
    const std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // A u64 element count, refused unless the remaining input could hold that
  // many elements of at least `min_element_size` bytes each (use 1 for
  // elements whose encoding may be a single byte, 0 only for zero-sized ones,
  // which are then capped at the remaining size).
  std::size_t count(std::size_t min_element_size);
  bool option_tag();
  // A u32 variant index, refused unless below `variants`.
  std::uint32_t variant(std::uint32_t variants);
  std::vector<std::uint8_t> bytes();
  std::string string();
  // Exactly n bytes with no prefix; empty on failure.
  std::span<const std::uint8_t> raw(std::size_t n);

  // Records a failure of the caller's own validation (an id out of range, a
  // bad magic), keeping the first failure only.
  void fail(std::string message);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return ok() ? in_.size() - pos_ : 0; }
  bool at_end() const { return pos_ == in_.size(); }
  // Ok when no read failed and every byte was consumed.
  Result<void> finish();

 private:
  template <class T>
  T get_le(const char* what) {
    if (!need(sizeof(T), what)) return T{};
    T v{};
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return v;
  }
  bool need(std::size_t n, const char* what);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace kestrix::base
