// TerminalSet: a set of terminal bits 0..width-1 (the FIRST and FOLLOW sets of
// a nonterminal, the LALR lookaheads of an item). It is a sorted list of bits
// while that is the smaller form, and a dense bit set once it holds more than
// one bit in 32 of its width; it never goes back. An empty set holds no
// storage at all.
//
// Grammars with many terminals (one per object key, one per keyword) have
// tens of thousands of nonterminals and items whose sets hold a few bits
// each: dense sets there cost nonterminals (or items) x terminals bits, most
// of them zero, and were the largest allocation of a table build. Sets that
// do fill up (FIRST along a chain of optional members) still take one bit per
// terminal.
//
// The width is passed to every operation that can grow the set rather than
// stored in it: all the sets of one table have the same width, and an empty
// set stays three words.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix/ds/bitset.h"

namespace kestrix::glr::analysis {

class TerminalSet {
 public:
  bool is_empty() const { return dense_.len() == 0 ? sparse_.empty() : dense_.is_zero(); }
  // Adds the sorted, distinct bits (each below the width); returns whether
  // the set grew. `scratch` is working room the caller keeps between calls.
  bool add_sorted(const std::vector<std::uint32_t>& bits, std::uint64_t width, std::vector<std::uint32_t>& scratch);
  // Adds another set of the same width; returns whether this one grew.
  bool add(const TerminalSet& other, std::uint64_t width, std::vector<std::uint32_t>& scratch);

  // Calls f(bit) for every bit in ascending order.
  template <class F>
  void for_each(F&& f) const {
    if (dense_.len() == 0) {
      for (std::uint32_t bit : sparse_) f(static_cast<std::uint64_t>(bit));
    } else {
      for (std::uint64_t bit : dense_.iter_ones()) f(bit);
    }
  }
  // Whether pred(bit) holds for some bit; stops at the first that does.
  template <class P>
  bool any_of(P&& pred) const {
    if (dense_.len() == 0) {
      for (std::uint32_t bit : sparse_) {
        if (pred(static_cast<std::uint64_t>(bit))) return true;
      }
      return false;
    }
    for (std::uint64_t bit : dense_.iter_ones()) {
      if (pred(bit)) return true;
    }
    return false;
  }

  // The bits in ascending order.
  std::vector<std::uint64_t> to_vec() const;
  // The same bits as a dense set of the given width.
  ::kestrix::ds::BitSet to_bitset(std::uint64_t width) const;

 private:
  void make_dense(std::uint64_t width);
  std::vector<std::uint32_t> sparse_;  // used while dense_ has length 0
  ::kestrix::ds::BitSet dense_;
};

}  // namespace kestrix::glr::analysis
