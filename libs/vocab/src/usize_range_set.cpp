// Building and combining sorted usize range sets.
//
// Sets are kept normalised: ranges sorted by start, pairwise disjoint and
// never adjacent (a range never ends one below the next one's start), so equal
// sets have equal range lists. Every combination gathers the ranges, sorts
// them and sweeps once: O(r log r) in the number of ranges involved. The
// sweep's adjacency test is written as `start - 1 <= end` guarded by
// `start > 0`, since `end + 1` overflows for a range ending at the largest
// usize.
#include "kestrix/vocab/usize_range_set.h"

#include <algorithm>

namespace kestrix::vocab {

void UsizeRangeSet::normalize() {
  std::sort(ranges_.begin(), ranges_.end(),
            [](const UsizeRange& a, const UsizeRange& b) { return a.start < b.start; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const UsizeRange r = ranges_[i];
    if (out > 0) {
      UsizeRange& last = ranges_[out - 1];
      // Overlapping or adjacent: extend.
      if (r.start == 0 || r.start - 1 <= last.end) {
        last.end = std::max(last.end, r.end);
        continue;
      }
    }
    ranges_[out++] = r;
  }
  ranges_.resize(out);
  len_ = 0;
  for (const UsizeRange& r : ranges_) len_ += static_cast<u128>(r.end - r.start) + 1;
}

UsizeRangeSet UsizeRangeSet::from_ranges(std::vector<UsizeRange> ranges) {
  UsizeRangeSet s;
  s.ranges_ = std::move(ranges);
  std::erase_if(s.ranges_, [](const UsizeRange& r) { return r.start > r.end; });
  s.normalize();
  return s;
}

UsizeRangeSet UsizeRangeSet::union_of(std::span<const UsizeRangeSet* const> sets) {
  std::size_t total = 0;
  for (const UsizeRangeSet* s : sets) total += s->ranges_.size();
  UsizeRangeSet out;
  out.ranges_.reserve(total);
  for (const UsizeRangeSet* s : sets) out.ranges_.insert(out.ranges_.end(), s->ranges_.begin(), s->ranges_.end());
  out.normalize();
  return out;
}

void UsizeRangeSet::insert_range(std::size_t start, std::size_t end) {
  if (start > end) return;
  // Appending in order is the common case (ids arrive ascending); it skips the
  // sort.
  if (ranges_.empty() || (ranges_.back().end < start && start - 1 > ranges_.back().end)) {
    ranges_.push_back({start, end});
    len_ += static_cast<u128>(end - start) + 1;
    return;
  }
  ranges_.push_back({start, end});
  normalize();
}

void UsizeRangeSet::union_with(const UsizeRangeSet& other) {
  if (other.ranges_.empty()) return;
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  normalize();
}

bool UsizeRangeSet::contains(std::size_t value) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                             [](std::size_t v, const UsizeRange& r) { return v < r.start; });
  if (it == ranges_.begin()) return false;
  --it;
  return value <= it->end;
}

}  // namespace kestrix::vocab
