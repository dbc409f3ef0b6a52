// A fast word hasher for hot-path maps keyed by small integers and word
// sequences (multiply-rotate, one multiply per word). Not for untrusted keys
// where collisions could be forced; every cache that changes a result
// confirms equality on a hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrix::base {

class WordHasher {
 public:
  static constexpr std::uint64_t kSeed = 0x51'7c'c1'b7'27'22'0a'95ULL;
  WordHasher& add(std::uint64_t word) {
    h_ = (rotl(h_, 5) ^ word) * kSeed;
    return *this;
  }
  WordHasher& add_words(std::span<const std::uint64_t> words) {
    for (std::uint64_t w : words) add(w);
    return *this;
  }
  WordHasher& add_bytes(std::span<const std::uint8_t> bytes);
  std::uint64_t finish() const { return h_; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  std::uint64_t h_ = 0;
};

// Functor form for hash maps over integer keys.
struct WordHash {
  std::size_t operator()(std::uint64_t v) const { return WordHasher().add(v).finish(); }
};

}  // namespace kestrix::base
