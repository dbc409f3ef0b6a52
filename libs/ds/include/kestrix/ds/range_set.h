// Sorted sets and maps of inclusive u32 ranges: the token sets and TSID maps
// of the static engine.
//
// U32RangeSet is canonical: its ranges ascend, and no two overlap or touch (a
// range ending at e is never followed by one starting at e + 1), so equal
// sets have equal range lists and a set compares and hashes by its ranges.
// Ranges may end at u32::MAX; every "one past the end" is computed in 64
// bits so that it never wraps.
//
// U32RangeMap<V> maps disjoint ascending ranges to values. Inserting a range
// replaces the parts of older entries it overlaps, and an inserted range that
// touches an entry whose value is equal (by the caller's predicate) joins it,
// on either side; the map therefore keeps one entry per maximal run of equal
// values whatever the insertion order.
//
// The header stays free of heavy dependencies: the weight library includes
// it from headers that most of the engine sees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"

namespace kestrix::ds {

inline constexpr std::uint32_t kU32Max = 0xffff'ffffu;

// An inclusive range [start, end]; well formed when start <= end.
struct U32Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  std::uint64_t len() const { return std::uint64_t{end} - start + 1; }
  bool contains(std::uint32_t v) const { return start <= v && v <= end; }
  friend bool operator==(const U32Range&, const U32Range&) = default;

  // The range [start, end], refused when start is above end.
  static base::Result<U32Range, std::string> checked(std::uint32_t start, std::uint32_t end);
  // The `count` ids from `start` on; refused when count is 0 or the last id
  // would pass u32::MAX (never wrapped or clipped).
  static base::Result<U32Range, std::string> from_start_count(std::uint32_t start, std::uint64_t count);
};

class U32RangeSet {
 public:
  U32RangeSet() = default;
  U32RangeSet(std::initializer_list<U32Range> ranges);

  // Adopts ranges that are already canonical (ascending, disjoint, not
  // touching, each well formed). Checked only in debug builds.
  static U32RangeSet from_canonical(std::vector<U32Range> ranges);
  // Any list of well-formed ranges in any order; overlapping and touching
  // ranges merge. A range with start above end is refused with a message.
  static base::Result<U32RangeSet, std::string> from_ranges(std::span<const U32Range> ranges);
  // Ids in any order, repeats allowed.
  static U32RangeSet from_values(std::span<const std::uint32_t> values);
  static U32RangeSet single(std::uint32_t start, std::uint32_t end) { return from_canonical({{start, end}}); }

  bool empty() const { return ranges_.empty(); }
  std::size_t num_ranges() const { return ranges_.size(); }
  std::span<const U32Range> ranges() const { return ranges_; }
  // The number of ids (a u64: the full range holds 2^32).
  std::uint64_t count() const;
  bool contains(std::uint32_t v) const;
  std::optional<std::uint32_t> min() const {
    return ranges_.empty() ? std::nullopt : std::optional<std::uint32_t>(ranges_.front().start);
  }
  std::optional<std::uint32_t> max() const {
    return ranges_.empty() ? std::nullopt : std::optional<std::uint32_t>(ranges_.back().end);
  }

  // Adds [start, end] (ignored when start > end). Appending in ascending
  // order costs O(1); an insert elsewhere shifts the ranges after it.
  void insert(std::uint32_t start, std::uint32_t end);
  void insert(std::uint32_t v) { insert(v, v); }

  U32RangeSet union_with(const U32RangeSet& o) const;
  U32RangeSet intersection(const U32RangeSet& o) const;
  U32RangeSet difference(const U32RangeSet& o) const;
  // The first range of this minus o, computed lazily: nothing exactly when
  // this is a subset of o.
  std::optional<U32Range> first_difference_range(const U32RangeSet& o) const;
  // The first range of the intersection: nothing exactly when disjoint.
  std::optional<U32Range> first_intersection_range(const U32RangeSet& o) const;
  bool is_subset_of(const U32RangeSet& o) const { return !first_difference_range(o).has_value(); }
  bool intersects(const U32RangeSet& o) const { return first_intersection_range(o).has_value(); }

  friend bool operator==(const U32RangeSet&, const U32RangeSet&) = default;
  std::string to_string() const;  // "{0..=3, 7..=7}"

 private:
  explicit U32RangeSet(std::vector<U32Range> r) : ranges_(std::move(r)) {}
  std::vector<U32Range> ranges_;
};

// Merges ranges sorted by start into canonical form (touching ranges join).
std::vector<U32Range> merge_sorted_ranges(std::span<const U32Range> sorted_by_start);

template <class V>
class U32RangeMap {
 public:
  struct Entry {
    std::uint32_t start;
    std::uint32_t end;
    V value;
  };

  U32RangeMap() = default;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::span<const Entry> entries() const { return entries_; }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // The index of the entry holding `key`, or nothing.
  std::optional<std::size_t> find_index(std::uint32_t key) const {
    auto it = std::partition_point(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.end < key; });
    if (it == entries_.end() || it->start > key) return std::nullopt;
    return static_cast<std::size_t>(it - entries_.begin());
  }
  const V* find(std::uint32_t key) const {
    auto i = find_index(key);
    return i ? &entries_[*i].value : nullptr;
  }

  // Maps [start, end] to value, replacing what it overlaps; joins the entry
  // ending at start - 1 when `eq` finds its value equal. Ignored when
  // start > end.
  template <class Eq>
  void insert(std::uint32_t start, std::uint32_t end, V value, Eq&& eq) {
    if (start > end) return;
    // Fast path: appending past the last entry.
    if (entries_.empty() || entries_.back().end < start) {
      if (!entries_.empty() && entries_.back().end != kU32Max && entries_.back().end + 1 == start &&
          eq(entries_.back().value, value)) {
        entries_.back().end = end;
        return;
      }
      entries_.push_back(Entry{start, end, std::move(value)});
      return;
    }
    // First entry that ends at or after start.
    auto first = std::partition_point(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return e.end < start; });
    std::vector<Entry> middle;
    if (first != entries_.end() && first->start < start) {
      middle.push_back(Entry{first->start, start - 1, first->value});
    }
    auto last = first;
    while (last != entries_.end() && last->start <= end) ++last;
    std::optional<Entry> tail;
    if (last != first) {
      Entry& l = *(last - 1);
      if (l.end > end) tail = Entry{end + 1, l.end, l.value};
    }
    middle.push_back(Entry{start, end, std::move(value)});
    if (tail) middle.push_back(std::move(*tail));
    const std::size_t at = static_cast<std::size_t>(first - entries_.begin());
    entries_.erase(first, last);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(middle.begin()),
                    std::make_move_iterator(middle.end()));
    // Join equal neighbours on both sides, so that the map stays one entry
    // per maximal run whatever the insertion order.
    std::size_t ins = at + (middle.front().start == start ? 0 : 1);
    if (ins + 1 < entries_.size()) {
      Entry& cur = entries_[ins];
      Entry& right = entries_[ins + 1];
      if (cur.end != kU32Max && cur.end + 1 == right.start && eq(cur.value, right.value)) {
        cur.end = right.end;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(ins + 1));
      }
    }
    if (ins > 0) {
      Entry& left = entries_[ins - 1];
      Entry& cur = entries_[ins];
      if (left.end != kU32Max && left.end + 1 == cur.start && eq(left.value, cur.value)) {
        left.end = cur.end;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(ins));
      }
    }
  }

  // Appends an entry past the last one without any check but a debug one;
  // for builders that already produce disjoint ascending runs.
  void push_back_unchecked(std::uint32_t start, std::uint32_t end, V value) {
    entries_.push_back(Entry{start, end, std::move(value)});
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kestrix::ds
