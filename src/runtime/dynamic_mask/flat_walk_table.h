// FullWalkFlat16 / FullWalkFlat32: the generic walk's transition table over
// the mask tokenizer's precomputed flat rows, one row of 256 entries per
// lexer state.
//
// With a flat table a walk coordinate is exactly one lexer state of the walk
// tokenizer: no interned configurations, no raw-config coordinates, no hot
// ids. That is why the flat rows exist only for tokenizers without epsilon
// transitions and without virtual runtimes (a step gives at most one state).
//
// An entry holds the target state with the table's top bit set when the
// target completes some terminal, and all ones for "no transition". So a
// step is one indexed load, one test for all ones and one test of the top
// bit; the finalizer code is loaded only for flagged targets.
//
// A table owns nothing: it borrows the vocabulary's arrays and the walk
// tokenizer for one mask request. `make` checks once that the arrays fit the
// tokenizer (rows for every state, a code and a continue flag per state);
// after that, lookups read without checks: every state the walk meets comes
// out of these rows or is the walk's root or reset state, all of them states
// of the same tokenizer.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/scan_cache.h"

namespace kestrix::runtime::dynamic_mask {

template <class E>
class FullWalkFlat {
  static_assert(std::is_same_v<E, std::uint16_t> || std::is_same_v<E, std::uint32_t>);

 public:
  using Entry = E;
  static constexpr E kNone = static_cast<E>(~E{0});
  static constexpr E kFlag = static_cast<E>(E{1} << (sizeof(E) * 8 - 1));
  static constexpr E kTarget = static_cast<E>(kFlag - 1);

  // The table over `flat` for the walk tokenizer `tok`, or none when the
  // arrays do not fit it (a vocabulary whose flat rows were built for
  // another tokenizer: the caller then walks configurations instead).
  static std::optional<FullWalkFlat> make(const FastTokenizerTransitions::FlatN<E>& flat,
                                          const lexer::Tokenizer& tok, const DynamicMaskVocab& vocab) {
    if (!flat.transitions || !flat.finalizer_code || !flat.single_finalizer_continues) return std::nullopt;
    const std::uint64_t n = tok.num_states();
    if (n == 0 || n > kTarget || flat.transitions->size() != n * 256 || flat.finalizer_code->size() != n ||
        flat.single_finalizer_continues->size() != n) {
      return std::nullopt;
    }
    return FullWalkFlat(flat.transitions->data(), flat.finalizer_code->data(), flat.single_finalizer_continues->data(),
                        static_cast<std::uint32_t>(n), tok, vocab);
  }

  // ----- stepping -----
  E raw(std::uint32_t state, std::uint8_t byte) const {
    assert(state < num_states_);
    return transitions_[std::size_t{state} * 256 + byte];
  }
  static bool negative(E entry) { return (entry & kFlag) != 0; }
  std::optional<CellStep> cell(std::uint32_t state, std::uint8_t byte) const {
    const E e = raw(state, byte);
    if (e == kNone) return std::nullopt;
    return CellStep{static_cast<std::uint32_t>(e & kTarget), (e & kFlag) != 0};
  }

  // ----- walk table interface -----
  // -1: no terminal; the terminal when exactly one; -2: several.
  std::int64_t finalizer_code(std::uint32_t state) const {
    assert(state < num_states_);
    const std::uint32_t code = finalizer_code_[state];
    if (code == FastTokenizerTransitions::kNoFinalizer) return -1;
    if (code == FastTokenizerTransitions::kManyFinalizers) return -2;
    return code;
  }
  TerminalList matched_terminals(std::uint32_t state) const {
    const std::span<const std::uint32_t> s = tok_->matched_terminals_slice(state);
    return TerminalList(s.begin(), s.end());
  }
  bool future_contains(std::uint32_t state, std::uint32_t terminal) const {
    return tok_->possible_future_terminals(state).contains(terminal);
  }
  bool future_intersects(std::uint32_t state, const lexer::BitSet& terminals) const {
    return !tok_->possible_future_terminals(state).is_disjoint(terminals);
  }
  bool single_finalizer_continues(std::uint32_t state) const {
    assert(state < num_states_);
    return continues_[state] != 0;
  }
  // A flat tokenizer has no residual runtimes, so no direct coordinates:
  // prune memories are plain (state, terminal) pairs.
  std::optional<DirectPruneCoordinates> direct_prune_coordinates(std::uint32_t, std::uint32_t) const {
    return std::nullopt;
  }
  // The vocabulary's projection state whose members are the union of the
  // given states' members, or none.
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> states) const {
    if (states.empty()) return std::nullopt;
    bool same = true;
    for (std::uint32_t s : states) same = same && s == states[0];
    if (same) return states[0];
    return vocab_->mask_projection_state_for_projection_states(states);
  }
  // A restart after a terminal is always at the root state: the flat walk
  // does not narrow it to the parser's terminals.
  std::uint32_t parser_initial_state(std::uint32_t state, const lexer::BitSet&) const { return state; }
  // Never narrowed to a short list: the boundary test reads the future set.
  std::optional<TerminalList> small_future_terminals(std::uint32_t) const { return std::nullopt; }

  std::uint32_t num_states() const { return num_states_; }
  const lexer::Tokenizer& tokenizer() const { return *tok_; }

 private:
  FullWalkFlat(const E* transitions, const std::uint32_t* codes, const std::uint8_t* continues, std::uint32_t n,
               const lexer::Tokenizer& tok, const DynamicMaskVocab& vocab)
      : transitions_(transitions), finalizer_code_(codes), continues_(continues), num_states_(n), tok_(&tok),
        vocab_(&vocab) {}

  const E* transitions_;
  const std::uint32_t* finalizer_code_;
  const std::uint8_t* continues_;
  std::uint32_t num_states_;
  const lexer::Tokenizer* tok_;
  const DynamicMaskVocab* vocab_;
};

using FullWalkFlat16 = FullWalkFlat<std::uint16_t>;
using FullWalkFlat32 = FullWalkFlat<std::uint32_t>;

template <class T>
inline constexpr bool kFullWalkFlatTable = false;
template <class E>
inline constexpr bool kFullWalkFlatTable<FullWalkFlat<E>> = true;

}  // namespace kestrix::runtime::dynamic_mask
