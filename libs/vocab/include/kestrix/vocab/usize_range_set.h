// UsizeRangeSet: a set of usize values held as sorted, disjoint, non-adjacent
// inclusive ranges, with its element count.
//
// The prefix tree keeps one per node for the ids in the node's subtree. Ids
// are caller-chosen usize values, so a set can hold every usize value, 2^64
// elements, which is one more than a u64 holds; the count is therefore 128
// bits wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrix::vocab {

using u128 = unsigned __int128;

struct UsizeRange {
  std::size_t start;  // inclusive
  std::size_t end;    // inclusive, start <= end
  friend bool operator==(const UsizeRange&, const UsizeRange&) = default;
};

class UsizeRangeSet {
 public:
  UsizeRangeSet() = default;

  // Builds the set from ranges given in any order, overlapping or not.
  static UsizeRangeSet from_ranges(std::vector<UsizeRange> ranges);
  // The union of several sets.
  static UsizeRangeSet union_of(std::span<const UsizeRangeSet* const> sets);

  void insert(std::size_t value) { insert_range(value, value); }
  // Inserts [start, end]; nothing when start > end.
  void insert_range(std::size_t start, std::size_t end);
  void union_with(const UsizeRangeSet& other);

  bool contains(std::size_t value) const;
  bool is_empty() const { return ranges_.empty(); }
  // The number of elements; 2^64 for the full set.
  u128 len() const { return len_; }
  std::span<const UsizeRange> ranges() const { return ranges_; }

  // Calls f(value) for every element, ascending.
  template <class F>
  void for_each(F&& f) const {
    for (const UsizeRange& r : ranges_) {
      for (std::size_t v = r.start;; ++v) {
        f(v);
        if (v == r.end) break;
      }
    }
  }

  friend bool operator==(const UsizeRangeSet& a, const UsizeRangeSet& b) { return a.ranges_ == b.ranges_; }

 private:
  // Sorts, merges overlapping and adjacent ranges, and recounts.
  void normalize();

  std::vector<UsizeRange> ranges_;
  u128 len_ = 0;
};

}  // namespace kestrix::vocab
