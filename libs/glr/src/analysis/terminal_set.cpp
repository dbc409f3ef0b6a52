// TerminalSet: the two forms and the switch between them.
//
// A list turns dense when it passes width / 32 bits, which is where the list
// (32 bits a member) outgrows the bit set (one bit a terminal). Growth is
// reported exactly in both forms, so worklists over these sets re-queue a set
// only when it really changed.
#include "kestrix/glr/analysis/terminal_set.h"

#include <algorithm>
#include <iterator>

namespace kestrix::glr::analysis {

void TerminalSet::make_dense(std::uint64_t width) {
  dense_ = ::kestrix::ds::BitSet::from_sparse_u32(width, sparse_);
  sparse_ = {};
}

bool TerminalSet::add_sorted(const std::vector<std::uint32_t>& bits, std::uint64_t width,
                             std::vector<std::uint32_t>& scratch) {
  if (bits.empty()) return false;
  if (dense_.len() != 0) {
    bool changed = false;
    for (std::uint32_t bit : bits) {
      if (!dense_.get(bit)) {
        dense_.set(bit);
        changed = true;
      }
    }
    return changed;
  }
  scratch.clear();
  std::set_union(sparse_.begin(), sparse_.end(), bits.begin(), bits.end(), std::back_inserter(scratch));
  if (scratch.size() == sparse_.size()) return false;
  sparse_.swap(scratch);
  if (sparse_.size() > width / 32) make_dense(width);
  return true;
}

bool TerminalSet::add(const TerminalSet& other, std::uint64_t width, std::vector<std::uint32_t>& scratch) {
  if (other.dense_.len() == 0) return add_sorted(other.sparse_, width, scratch);
  if (dense_.len() == 0) {
    make_dense(width);
    dense_.union_with(other.dense_);
    return true;  // `other` holds more bits than a sorted list can
  }
  return dense_.union_with_changed(other.dense_);
}

std::vector<std::uint64_t> TerminalSet::to_vec() const {
  std::vector<std::uint64_t> out;
  for_each([&](std::uint64_t bit) { out.push_back(bit); });
  return out;
}

::kestrix::ds::BitSet TerminalSet::to_bitset(std::uint64_t width) const {
  if (dense_.len() != 0) return dense_;
  return ::kestrix::ds::BitSet::from_sparse_u32(width, sparse_);
}

}  // namespace kestrix::glr::analysis
