#include "kestrix/ds/range_set.h"

#include <cassert>

#include <fmt/format.h>

namespace kestrix::ds {

base::Result<U32Range, std::string> U32Range::checked(std::uint32_t start, std::uint32_t end) {
  if (start > end) return base::err(fmt::format("range start {} is above its end {}", start, end));
  return U32Range{start, end};
}

base::Result<U32Range, std::string> U32Range::from_start_count(std::uint32_t start, std::uint64_t count) {
  if (count == 0) return base::err(fmt::format("range of 0 ids from {} is empty", start));
  if (count - 1 > std::uint64_t{kU32Max} - start) {
    return base::err(fmt::format("range of {} ids from {} passes u32::MAX", count, start));
  }
  return U32Range{start, static_cast<std::uint32_t>(start + (count - 1))};
}

std::vector<U32Range> merge_sorted_ranges(std::span<const U32Range> sorted) {
  std::vector<U32Range> out;
  out.reserve(sorted.size());
  for (const U32Range& r : sorted) {
    if (!out.empty() && std::uint64_t{r.start} <= std::uint64_t{out.back().end} + 1) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

U32RangeSet::U32RangeSet(std::initializer_list<U32Range> ranges) {
  for (const U32Range& r : ranges) insert(r.start, r.end);
}

U32RangeSet U32RangeSet::from_canonical(std::vector<U32Range> ranges) {
#ifndef NDEBUG
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    assert(ranges[i].start <= ranges[i].end);
    if (i > 0) assert(std::uint64_t{ranges[i - 1].end} + 1 < ranges[i].start);
  }
#endif
  return U32RangeSet(std::move(ranges));
}

base::Result<U32RangeSet, std::string> U32RangeSet::from_ranges(std::span<const U32Range> ranges) {
  std::vector<U32Range> sorted(ranges.begin(), ranges.end());
  for (const U32Range& r : sorted) {
    if (r.start > r.end) return base::err(fmt::format("range start {} is above its end {}", r.start, r.end));
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const U32Range& a, const U32Range& b) { return a.start < b.start || (a.start == b.start && a.end < b.end); });
  return U32RangeSet(merge_sorted_ranges(sorted));
}

U32RangeSet U32RangeSet::from_values(std::span<const std::uint32_t> values) {
  std::vector<std::uint32_t> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  std::vector<U32Range> out;
  for (std::uint32_t x : v) {
    if (!out.empty() && std::uint64_t{x} <= std::uint64_t{out.back().end} + 1) {
      out.back().end = std::max(out.back().end, x);
    } else {
      out.push_back({x, x});
    }
  }
  return U32RangeSet(std::move(out));
}

std::uint64_t U32RangeSet::count() const {
  std::uint64_t n = 0;
  for (const U32Range& r : ranges_) n += r.len();
  return n;
}

bool U32RangeSet::contains(std::uint32_t v) const {
  auto it = std::partition_point(ranges_.begin(), ranges_.end(), [&](const U32Range& r) { return r.end < v; });
  return it != ranges_.end() && it->start <= v;
}

void U32RangeSet::insert(std::uint32_t start, std::uint32_t end) {
  if (start > end) return;
  if (ranges_.empty() || std::uint64_t{ranges_.back().end} + 1 < start) {
    ranges_.push_back({start, end});
    return;
  }
  // First range that ends at or after start - 1 (may touch on the left).
  auto first = std::partition_point(ranges_.begin(), ranges_.end(),
                                    [&](const U32Range& r) { return std::uint64_t{r.end} + 1 < start; });
  auto last = first;
  std::uint32_t lo = start, hi = end;
  while (last != ranges_.end() && std::uint64_t{last->start} <= std::uint64_t{end} + 1) {
    lo = std::min(lo, last->start);
    hi = std::max(hi, last->end);
    ++last;
  }
  if (first == last) {
    ranges_.insert(first, {start, end});
    return;
  }
  *first = {lo, hi};
  ranges_.erase(first + 1, last);
}

U32RangeSet U32RangeSet::union_with(const U32RangeSet& o) const {
  std::vector<U32Range> all;
  all.reserve(ranges_.size() + o.ranges_.size());
  std::merge(ranges_.begin(), ranges_.end(), o.ranges_.begin(), o.ranges_.end(), std::back_inserter(all),
             [](const U32Range& a, const U32Range& b) { return a.start < b.start; });
  return U32RangeSet(merge_sorted_ranges(all));
}

U32RangeSet U32RangeSet::intersection(const U32RangeSet& o) const {
  std::vector<U32Range> out;
  std::size_t i = 0, j = 0;
  while (i < ranges_.size() && j < o.ranges_.size()) {
    const U32Range& a = ranges_[i];
    const U32Range& b = o.ranges_[j];
    const std::uint32_t lo = std::max(a.start, b.start);
    const std::uint32_t hi = std::min(a.end, b.end);
    if (lo <= hi) out.push_back({lo, hi});
    if (a.end <= b.end) ++i;
    if (b.end <= a.end) ++j;
  }
  return U32RangeSet(std::move(out));
}

namespace {
// Walks this \ o range by range; `emit` returns false to stop early.
template <class Emit>
void for_each_difference(std::span<const U32Range> a, std::span<const U32Range> b, Emit&& emit) {
  std::size_t j = 0;
  for (const U32Range& r : a) {
    std::uint64_t cur = r.start;  // first id of r not yet decided
    const std::uint64_t end = r.end;
    while (j < b.size() && b[j].end < cur) ++j;
    std::size_t k = j;
    while (cur <= end) {
      if (k >= b.size() || b[k].start > end) {
        if (!emit(U32Range{static_cast<std::uint32_t>(cur), static_cast<std::uint32_t>(end)})) return;
        break;
      }
      if (b[k].start > cur) {
        if (!emit(U32Range{static_cast<std::uint32_t>(cur), b[k].start - 1})) return;
      }
      cur = std::uint64_t{b[k].end} + 1;
      if (b[k].end <= end) ++k;
    }
    j = k;  // b[k], when not passed, may still reach into the next range of a
  }
}
}  // namespace

U32RangeSet U32RangeSet::difference(const U32RangeSet& o) const {
  std::vector<U32Range> out;
  for_each_difference(ranges_, o.ranges_, [&](U32Range r) {
    out.push_back(r);
    return true;
  });
  return U32RangeSet(std::move(out));
}

std::optional<U32Range> U32RangeSet::first_difference_range(const U32RangeSet& o) const {
  std::optional<U32Range> first;
  for_each_difference(ranges_, o.ranges_, [&](U32Range r) {
    first = r;
    return false;
  });
  return first;
}

std::optional<U32Range> U32RangeSet::first_intersection_range(const U32RangeSet& o) const {
  std::size_t i = 0, j = 0;
  while (i < ranges_.size() && j < o.ranges_.size()) {
    const U32Range& a = ranges_[i];
    const U32Range& b = o.ranges_[j];
    const std::uint32_t lo = std::max(a.start, b.start);
    const std::uint32_t hi = std::min(a.end, b.end);
    if (lo <= hi) return U32Range{lo, hi};
    if (a.end <= b.end) ++i;
    if (b.end <= a.end) ++j;
  }
  return std::nullopt;
}

std::string U32RangeSet::to_string() const {
  std::string s = "{";
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("{}..={}", ranges_[i].start, ranges_[i].end);
  }
  s += "}";
  return s;
}

}  // namespace kestrix::ds
