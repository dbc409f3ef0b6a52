// BitSet: the set type of the whole system (terminals, lexer states, LR items,
// parser states, tokens of a partition), a fixed universe 0..len-1 held in
// 64-bit words, bit i in bit i % 64 of word i / 64.
//
// Sets of different lengths combine without error: every binary operation
// acts on the words both operands have (the "common words") and keeps the
// receiver's length and word count. Callers rely on the exact behaviour for
// mismatched lengths, so it is spelled out on each operation below.
//
// Invariant: the word count is ceil(len / 64) and the bits of the last word at
// positions len % 64 and above are clear. Constructors, complement, difference
// and truncate establish it; unions and intersections keep it as long as the
// argument has no bit at or past the receiver's length (they do not clear such
// bits afterwards). The record and JSON readers refuse data that breaks it, so
// a loaded set can never send an index past its words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <nlohmann/json_fwd.hpp>

#include "kestrix/base/record.h"
#include "kestrix/base/result.h"

namespace kestrix::ds {

// The set bits of one word, ascending, each offset by the index of the word's
// bit 0 (64 times the word's position).
class BitIter {
 public:
  BitIter(std::uint64_t word, std::uint64_t base) : word_(word), base_(base) {}
  std::optional<std::uint64_t> next() {
    if (word_ == 0) return std::nullopt;
    const std::uint64_t bit = static_cast<std::uint64_t>(std::countr_zero(word_));
    word_ &= word_ - 1;
    return base_ + bit;
  }

 private:
  std::uint64_t word_;
  std::uint64_t base_;
};

class BitSet {
 public:
  using Words = absl::InlinedVector<std::uint64_t, 1>;

  // The indices of the set bits in ascending order, for range-for. Zero words
  // are skipped; the length is not consulted.
  class OnesIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint64_t*;
    using reference = std::uint64_t;

    OnesIterator() = default;
    OnesIterator(const std::uint64_t* words, std::size_t count, std::size_t at)
        : words_(words), count_(count), at_(at) {
      if (at_ < count_) word_ = words_[at_];
      settle();
    }
    std::uint64_t operator*() const {
      return 64 * static_cast<std::uint64_t>(at_) + static_cast<std::uint64_t>(std::countr_zero(word_));
    }
    OnesIterator& operator++() {
      word_ &= word_ - 1;
      settle();
      return *this;
    }
    OnesIterator operator++(int) {
      OnesIterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const OnesIterator& a, const OnesIterator& b) {
      return a.at_ == b.at_ && a.word_ == b.word_;
    }

   private:
    void settle() {
      while (word_ == 0 && at_ < count_) {
        ++at_;
        if (at_ < count_) word_ = words_[at_];
      }
    }
    const std::uint64_t* words_ = nullptr;
    std::size_t count_ = 0;
    std::size_t at_ = 0;
    std::uint64_t word_ = 0;
  };

  struct OnesRange {
    OnesIterator first;
    OnesIterator last;
    OnesIterator begin() const { return first; }
    OnesIterator end() const { return last; }
  };

  // ----- constructors -----
  BitSet() = default;
  // All bits clear, ceil(len / 64) zero words.
  explicit BitSet(std::uint64_t len) : words_(word_count_for(len), 0), len_(len) {}
  static BitSet new_(std::uint64_t len) { return BitSet(len); }
  // Every bit 0..len-1 set.
  static BitSet all(std::uint64_t len);
  // The ids below len set; ids at or above len are ignored; repeats harmless.
  static BitSet from_sparse_u32(std::uint64_t len, std::span<const std::uint32_t> ids);
  // Nothing unless `words` has exactly ceil(len / 64) words and no bit at or
  // past len.
  static std::optional<BitSet> from_dense_words(std::uint64_t len, std::span<const std::uint64_t> words);

  static std::size_t word_count_for(std::uint64_t len) {
    return static_cast<std::size_t>(len / 64 + (len % 64 != 0 ? 1 : 0));
  }

  // ----- queries -----
  std::uint64_t len() const { return len_; }
  // False when i >= len.
  bool get(std::uint64_t i) const { return i < len_ && ((words_[i / 64] >> (i % 64)) & 1) != 0; }
  bool contains(std::uint64_t i) const { return get(i); }
  bool is_zero() const;
  bool is_empty() const { return is_zero(); }
  std::uint64_t count_ones() const;
  std::span<const std::uint64_t> words() const { return {words_.data(), words_.size()}; }
  // Writable words; a writer that sets bits past len breaks the invariant.
  std::span<std::uint64_t> words_mut() { return {words_.data(), words_.size()}; }
  // The range points into this set's words: iterating a temporary would
  // dangle, so rvalue sets cannot be iterated.
  OnesRange iter() const& {
    return {OnesIterator(words_.data(), words_.size(), 0),
            OnesIterator(words_.data(), words_.size(), words_.size())};
  }
  OnesRange iter_ones() const& { return iter(); }
  OnesRange iter() const&& = delete;
  OnesRange iter_ones() const&& = delete;
  // The set bits collected in ascending order.
  std::vector<std::uint64_t> to_vec() const;
  // No common word shares a bit; words past the shorter operand are not examined.
  bool is_disjoint(const BitSet& other) const;
  // No common word of self has a bit outside other; the receiver's words past
  // the argument's are not examined.
  bool is_subset_of_extended(const BitSet& other) const;

  // ----- in-place changes (only truncate changes the length) -----
  // Nothing when i >= len.
  void set(std::uint64_t i) {
    if (i < len_) words_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  void clear(std::uint64_t i) {
    if (i < len_) words_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }
  void clear_all();
  // Shrinks the universe; stops with "BitSet::truncate cannot grow the domain"
  // when new_len > len.
  void truncate(std::uint64_t new_len);
  void union_with(const BitSet& other);
  // As union_with; true when some word changed value.
  bool union_with_changed(const BitSet& other);
  // As union_with; returns exactly the newly added bits, as a set of the
  // receiver's length.
  BitSet union_with_delta(const BitSet& other);
  // self |= a & b over the words all three have; true when a & b was non-zero
  // in one of them, whether or not self already held those bits.
  bool union_intersection_with(const BitSet& a, const BitSet& b);
  // self &= other over the common words; the receiver's words past the
  // argument's keep their bits.
  void intersect_with(const BitSet& other);

  // ----- new sets built from a copy of the receiver (receiver's length) -----
  // The argument's words past the receiver's are ignored.
  BitSet union_(const BitSet& other) const;
  // The copy's words past the argument's keep the receiver's bits.
  BitSet intersection(const BitSet& other) const;
  // The copy's words past the argument's keep the receiver's bits; bits past
  // len are cleared.
  BitSet difference(const BitSet& other) const;
  BitSet complement() const;

  // ----- equality, hashing, debug form -----
  friend bool operator==(const BitSet& a, const BitSet& b) {
    return a.len_ == b.len_ && a.words_ == b.words_;
  }
  // Structural: the word count, each word, then the length.
  std::uint64_t hash() const;
  template <class H>
  friend H AbslHashValue(H h, const BitSet& s) {
    h = H::combine(std::move(h), s.words_.size());
    for (std::uint64_t w : s.words_) h = H::combine(std::move(h), w);
    return H::combine(std::move(h), s.len_);
  }
  // "BitSet { words: [1, 2], len: 70 }"
  std::string debug() const;

  // ----- saved forms (untrusted on the way in) -----
  // Binary record: a u64 word count, the words as u64, then len as u64.
  void write_record(base::RecordWriter& w) const;
  // Reads one record; on bad input records the failure in `r` (sticky) and
  // returns an empty set.
  static BitSet read_record(base::RecordReader& r);
  std::vector<std::uint8_t> to_record_bytes() const;
  // The whole input must be exactly one record.
  static base::Result<BitSet> from_record_bytes(std::span<const std::uint8_t> bytes);

  // JSON: {"words": [...], "len": n}. The reader also takes the two fields as
  // an array [words, len].
  nlohmann::ordered_json to_json() const;
  static base::Result<BitSet> from_json(const nlohmann::json& j);
  static base::Result<BitSet> from_json(const nlohmann::ordered_json& j);

  // A failure message when (words, len) break the invariant, else empty.
  static std::string check_words(std::uint64_t len, std::span<const std::uint64_t> words);

 private:
  std::uint64_t last_word_mask() const {
    return len_ % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (len_ % 64)) - 1;
  }
  void clear_tail() {
    if (len_ % 64 != 0 && !words_.empty()) words_.back() &= last_word_mask();
  }

  Words words_;
  std::uint64_t len_ = 0;
};

}  // namespace kestrix::ds

template <>
struct std::hash<kestrix::ds::BitSet> {
  std::size_t operator()(const kestrix::ds::BitSet& s) const { return static_cast<std::size_t>(s.hash()); }
};
