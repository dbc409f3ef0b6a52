// ByteSet256: a set of byte values as four 64-bit words, bit b % 64 of word
// b / 64 standing for byte b. A plain 32-byte value; the prefix tree keeps one
// per node for the bytes on the edges below it, so a walk can tell with four
// word tests whether a subtree can contain a byte it looks for.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kestrix::vocab {

struct ByteSet256 {
  std::array<std::uint64_t, 4> words{};

  static ByteSet256 from_bytes(std::span<const std::uint8_t> bytes) {
    ByteSet256 s;
    for (std::uint8_t b : bytes) s.insert(b);
    return s;
  }
  static ByteSet256 of(std::initializer_list<std::uint8_t> bytes) {
    ByteSet256 s;
    for (std::uint8_t b : bytes) s.insert(b);
    return s;
  }

  void insert(std::uint8_t b) { words[b >> 6] |= std::uint64_t{1} << (b & 63); }
  bool contains(std::uint8_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
  bool is_empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  bool intersects(const ByteSet256& o) const {
    return ((words[0] & o.words[0]) | (words[1] & o.words[1]) | (words[2] & o.words[2]) |
            (words[3] & o.words[3])) != 0;
  }
  ByteSet256& operator|=(const ByteSet256& o) {
    for (int i = 0; i < 4; ++i) words[i] |= o.words[i];
    return *this;
  }
  friend bool operator==(const ByteSet256&, const ByteSet256&) = default;
};

}  // namespace kestrix::vocab
