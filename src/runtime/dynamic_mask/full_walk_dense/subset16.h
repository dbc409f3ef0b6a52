// The dense walk over sets of lexer states: a subset table over the flat
// 16-bit rows.
//
// What: a subset construction seeded with a list of root states and
// unfolded breadth-first as deep as the longest token. Every set of two or
// more physical states a walk can reach from the roots becomes one state of
// the table, numbered from the tokenizer's state count on, with its own row
// of 256 transition words and the lexer facts the walk asks (finalizer code,
// continue flag, matched and future terminals). Physical states keep their
// ids and their rows stay in the flat table. One walk from such a root
// replaces a walk that would carry each root state as its own branch.
// When: built once per vocabulary and root list, kept in the vocabulary's
// subset16 cache and read by every constraint state on it.
// Cost: at most kMaxSubsets states of a 1 KiB row each; rows only for states
// first reached above the depth bound, since no walk steps further.
// Tricky: a target set that holds a state the rows do not cover (an epsilon
// state, or one past the table) makes the whole build yield nothing: the
// caller then walks without the table.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/ds/bitset.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/table.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

inline constexpr std::uint32_t kMaxSubsets = 4096;

// A walk-table entry of the subset table: all ones for no transition, else
// the target in bits 0..30 and bit 31 when the target completes a terminal.
inline constexpr std::uint32_t kSubsetDead = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSubsetFinalizing = 0x80000000u;

// Builds the table for `roots` (any order, duplicates allowed) over the
// 16-bit rows of `tok`; `depth_bound` is the length of the longest token.
// None when a set past kMaxSubsets would be needed, when a reached set holds
// a state outside the rows or with epsilon transitions, or when the roots
// are empty or a single state outside the rows.
std::optional<DynamicDenseSubset16> build_dense_subset16(const lexer::Tokenizer& tok,
                                                         std::span<const std::uint16_t> flat16,
                                                         std::span<const std::uint32_t> roots,
                                                         std::uint32_t depth_bound);

// The table's state for a sorted duplicate-free list of physical states:
// the state itself for one, the subset state whose members are exactly the
// list for more; none when the table never reached that set.
std::optional<std::uint32_t> dense_subset16_state_for(const DynamicDenseSubset16& table,
                                                      std::span<const std::uint32_t> sorted_states);

// The walk's view: physical states answered from the flat rows and the
// tokenizer, subset states from the shared table.
class FullWalkCachedSubset16 {
 public:
  using Entry = std::uint32_t;
  static constexpr std::uint32_t kDead = kSubsetDead;
  static constexpr std::uint32_t kFinalizing = kSubsetFinalizing;

  // None when the flat rows or metadata do not cover the tokenizer's states
  // or the table was built for another state count.
  static std::optional<FullWalkCachedSubset16> make(const FastTokenizerTransitions::Flat16& flat,
                                                    const lexer::Tokenizer& tok,
                                                    std::shared_ptr<const DynamicDenseSubset16> table);

  std::uint32_t entry(std::uint32_t s, std::uint8_t b) const {
    if (s < base_) {
      const std::uint16_t e = flat_[(std::size_t{s} << 8) | b];
      if (e == 0xFFFF) return kDead;
      return static_cast<std::uint32_t>(e & 0x7FFF) | ((e & 0x8000) ? kFinalizing : 0u);
    }
    assert(s - base_ < rows_->size());
    return (*(*rows_)[s - base_])[b];
  }
  static std::uint32_t target(std::uint32_t e) { return e & 0x7FFFFFFFu; }
  std::uint32_t finalizer_code(std::uint32_t s) const {
    return s < base_ ? codes_[s] : table_->finalizer_code[s - base_];
  }
  bool continues(std::uint32_t s) const {
    return s < base_ ? continues_[s] != 0 : table_->single_finalizer_continues[s - base_] != 0;
  }
  MatchedTerminals matched_terminals(std::uint32_t s) const;
  const ds::BitSet& futures(std::uint32_t s) const;
  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t s) const;
  std::optional<FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t s) const;
  WitnessComponents continuation_witness_components(std::uint32_t s) const;
  std::uint32_t num_states() const { return base_ + static_cast<std::uint32_t>(table_->rows.size()); }
  const lexer::Tokenizer& tokenizer() const { return *tok_; }
  const DynamicDenseSubset16& table() const { return *table_; }

 private:
  FullWalkCachedSubset16() = default;
  std::size_t subset_index(std::uint32_t s) const;

  const std::uint16_t* flat_ = nullptr;
  const std::uint32_t* codes_ = nullptr;
  const std::uint8_t* continues_ = nullptr;
  std::uint32_t base_ = 0;
  const lexer::Tokenizer* tok_ = nullptr;
  std::shared_ptr<const DynamicDenseSubset16> table_;
  const std::vector<std::unique_ptr<std::array<std::uint32_t, 256>>>* rows_ = nullptr;
};

static_assert(DenseWalkTable<FullWalkCachedSubset16>);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
