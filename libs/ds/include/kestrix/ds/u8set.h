// U8Set: a set of byte values 0..255 as a 256-bit map, a plain 32-byte value
// with no heap storage. Byte classes of terminal expressions, first-byte sets
// and the bytes of a vocabulary partition are all U8Sets.
//
// The bits are held as four u64 words in byte order (byte b is bit b % 64 of
// word b / 64); the saved forms name the two 128-bit halves `lo` (bytes
// 0..127) and `hi` (bytes 128..255), which are the same bits.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrix/base/record.h"
#include "kestrix/base/result.h"

namespace kestrix::ds {

using u128 = unsigned __int128;

// Decimal text of a u128 (JSON numbers past 64 bits are written by hand since
// nlohmann holds at most 64-bit integers).
std::string u128_to_decimal(u128 v);
// Plain decimal digits only (no sign, no exponent), refused past 2^128 - 1.
base::Result<u128> parse_u128_decimal(std::string_view text);

// The members of a set, ascending. Holds its own copy of the bits.
class U8SetIter {
 public:
  explicit U8SetIter(std::array<std::uint64_t, 4> words) : w_(words) {}
  std::optional<std::uint8_t> next() {
    for (std::size_t i = 0; i < 4; ++i) {
      if (w_[i] != 0) {
        const int bit = std::countr_zero(w_[i]);
        w_[i] &= w_[i] - 1;
        return static_cast<std::uint8_t>(64 * i + static_cast<std::size_t>(bit));
      }
    }
    return std::nullopt;
  }

  // Range-for support.
  class Iterator;
  struct Sentinel {};
  Iterator begin() const;
  Sentinel end() const { return {}; }

 private:
  std::array<std::uint64_t, 4> w_;
};

// Compares equal to the sentinel once drained.
class U8SetIter::Iterator {
 public:
  explicit Iterator(std::array<std::uint64_t, 4> words) : it_(words) { cur_ = it_.next(); }
  std::uint8_t operator*() const { return *cur_; }
  Iterator& operator++() {
    cur_ = it_.next();
    return *this;
  }
  friend bool operator==(const Iterator& a, Sentinel) { return !a.cur_.has_value(); }

 private:
  U8SetIter it_;
  std::optional<std::uint8_t> cur_;
};

inline U8SetIter::Iterator U8SetIter::begin() const { return Iterator(w_); }

class U8Set {
 public:
  using Words = std::array<std::uint64_t, 4>;

  constexpr U8Set() = default;
  static constexpr U8Set empty() { return U8Set(); }
  static constexpr U8Set full() { return U8Set(Words{~0ULL, ~0ULL, ~0ULL, ~0ULL}); }
  static constexpr U8Set from_byte(std::uint8_t b) {
    U8Set s;
    s.insert(b);
    return s;
  }
  // Repeats harmless; the empty slice gives the empty set.
  static U8Set from_bytes(std::span<const std::uint8_t> bytes);
  static U8Set from_bytes(std::string_view bytes) {
    return from_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // Every byte first..last inclusive; empty when first > last.
  static constexpr U8Set from_range(std::uint8_t first, std::uint8_t last) {
    U8Set s;
    s.insert_range(first, last);
    return s;
  }
  static constexpr U8Set from_words(Words words) { return U8Set(words); }
  static constexpr U8Set from_halves(u128 lo, u128 hi) {
    return U8Set(Words{static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(lo >> 64),
                       static_cast<std::uint64_t>(hi), static_cast<std::uint64_t>(hi >> 64)});
  }

  constexpr const Words& words() const { return w_; }
  constexpr u128 lo() const { return static_cast<u128>(w_[0]) | (static_cast<u128>(w_[1]) << 64); }
  constexpr u128 hi() const { return static_cast<u128>(w_[2]) | (static_cast<u128>(w_[3]) << 64); }

  constexpr bool contains(std::uint8_t b) const { return ((w_[b >> 6] >> (b & 63)) & 1) != 0; }
  constexpr void insert(std::uint8_t b) { w_[b >> 6] |= std::uint64_t{1} << (b & 63); }
  constexpr void remove(std::uint8_t b) { w_[b >> 6] &= ~(std::uint64_t{1} << (b & 63)); }
  // Adds every byte first..last inclusive; nothing when first > last.
  constexpr void insert_range(std::uint8_t first, std::uint8_t last) {
    for (unsigned b = first; b <= last; ++b) insert(static_cast<std::uint8_t>(b));
  }

  constexpr bool is_empty() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
  constexpr bool intersects(const U8Set& o) const {
    return ((w_[0] & o.w_[0]) | (w_[1] & o.w_[1]) | (w_[2] & o.w_[2]) | (w_[3] & o.w_[3])) != 0;
  }
  constexpr bool is_disjoint(const U8Set& o) const { return !intersects(o); }
  constexpr bool is_subset_of(const U8Set& o) const { return difference(o).is_empty(); }
  constexpr std::size_t count() const {
    return static_cast<std::size_t>(std::popcount(w_[0]) + std::popcount(w_[1]) + std::popcount(w_[2]) +
                                    std::popcount(w_[3]));
  }
  constexpr std::size_t len() const { return count(); }
  // The lowest member, or nothing for the empty set.
  constexpr std::optional<std::uint8_t> first() const {
    for (std::size_t i = 0; i < 4; ++i) {
      if (w_[i] != 0) return static_cast<std::uint8_t>(64 * i + static_cast<std::size_t>(std::countr_zero(w_[i])));
    }
    return std::nullopt;
  }

  constexpr U8Set union_(const U8Set& o) const {
    return U8Set(Words{w_[0] | o.w_[0], w_[1] | o.w_[1], w_[2] | o.w_[2], w_[3] | o.w_[3]});
  }
  constexpr U8Set intersection(const U8Set& o) const {
    return U8Set(Words{w_[0] & o.w_[0], w_[1] & o.w_[1], w_[2] & o.w_[2], w_[3] & o.w_[3]});
  }
  // Bytes of this set not in `o`.
  constexpr U8Set difference(const U8Set& o) const {
    return U8Set(Words{w_[0] & ~o.w_[0], w_[1] & ~o.w_[1], w_[2] & ~o.w_[2], w_[3] & ~o.w_[3]});
  }
  constexpr U8Set complement() const { return U8Set(Words{~w_[0], ~w_[1], ~w_[2], ~w_[3]}); }
  constexpr U8Set operator|(const U8Set& o) const { return union_(o); }
  constexpr U8Set operator&(const U8Set& o) const { return intersection(o); }
  constexpr U8Set operator-(const U8Set& o) const { return difference(o); }
  constexpr U8Set operator~() const { return complement(); }
  constexpr U8Set& operator|=(const U8Set& o) { return *this = union_(o); }
  constexpr U8Set& operator&=(const U8Set& o) { return *this = intersection(o); }
  constexpr U8Set& operator-=(const U8Set& o) { return *this = difference(o); }

  U8SetIter iter() const { return U8SetIter(w_); }
  U8SetIter::Iterator begin() const { return U8SetIter::Iterator(w_); }
  U8SetIter::Sentinel end() const { return {}; }
  std::vector<std::uint8_t> to_vec() const;

  friend constexpr bool operator==(const U8Set& a, const U8Set& b) = default;
  std::uint64_t hash() const;
  template <class H>
  friend H AbslHashValue(H h, const U8Set& s) {
    return H::combine(std::move(h), s.w_[0], s.w_[1], s.w_[2], s.w_[3]);
  }
  // "U8Set([3, 64, 200])" up to 16 members, "U8Set(17 bytes)" past that.
  std::string debug() const;

  // Binary record: lo then hi, each 16 bytes little-endian: 32 bytes, byte v
  // at bit v % 8 of byte v / 8. Every 32-byte pattern is a valid set.
  void write_record(base::RecordWriter& w) const;
  static U8Set read_record(base::RecordReader& r);
  std::vector<std::uint8_t> to_record_bytes() const;
  static base::Result<U8Set> from_record_bytes(std::span<const std::uint8_t> bytes);

  // JSON: {"lo": n, "hi": n} with both halves as exact unsigned integers. The
  // text forms keep all 128 bits; a parsed nlohmann tree cannot (it turns
  // integers past 64 bits into floating point), so the tree reader accepts only
  // halves that fit in 64 bits and refuses the rest rather than lose bits.
  std::string to_json_text() const;
  void append_json(std::string& out) const;
  static base::Result<U8Set> from_json_text(std::string_view text);
  static base::Result<U8Set> from_json(const nlohmann::json& j);
  static base::Result<U8Set> from_json(const nlohmann::ordered_json& j);

 private:
  explicit constexpr U8Set(Words w) : w_(w) {}
  Words w_{};
};

}  // namespace kestrix::ds

template <>
struct std::hash<kestrix::ds::U8Set> {
  std::size_t operator()(const kestrix::ds::U8Set& s) const { return static_cast<std::size_t>(s.hash()); }
};
