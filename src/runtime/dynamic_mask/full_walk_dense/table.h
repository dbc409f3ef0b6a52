// The dense walk's table interface and its flat-table kinds.
//
// The walk is written once over a table kind T; a kind gives, for lexer
// states that are u32 ids below its state count:
//   entry(s, b)      a transition entry of T::Entry width: T::kDead (all
//                    ones) for no transition; otherwise the target in the
//                    low bits and T::kFinalizing (the top bit) when the
//                    target completes at least one terminal
//   finalizer_code   kNoFinalizer, kManyFinalizers, or the one terminal
//   continues(s)     the single completed terminal can still grow from s
//   matched_terminals(s), futures(s) (the terminals s can still complete),
//   sole_live_terminal(s),
//   proven_identity_byte_classes(s), continuation_witness_components(s)
//   tokenizer()      for possible future terminals
// The engine calls these directly; nothing goes through function tables.
//
// The flat kinds borrow the vocabulary's flat rows for one walk. Their
// arrays are checked once when the view is made (a row of 256 entries, a
// code and a continue flag per state, and a state count the encoding can
// address: at most 0x7FFF states for 16-bit entries, since a target of
// 0x8000 or more would read as finalizing); after that the hot loops index
// without checks, which is safe because every state the walk meets comes
// out of these rows or is a root or restart state the caller checked
// against the state count. Debug builds assert the bounds.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <absl/container/inlined_vector.h>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "runtime/dynamic_mask/full_walk_dense/model.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

inline constexpr std::uint32_t kNoFinalizer = FastTokenizerTransitions::kNoFinalizer;
inline constexpr std::uint32_t kManyFinalizers = FastTokenizerTransitions::kManyFinalizers;

using MatchedTerminals = absl::InlinedVector<std::uint32_t, 4>;
using WitnessComponents = absl::InlinedVector<std::uint32_t, 8>;

template <class T>
concept DenseWalkTable = requires(const T& t, std::uint32_t s, std::uint8_t b, typename T::Entry e) {
  { t.entry(s, b) } -> std::same_as<typename T::Entry>;
  { T::kDead } -> std::convertible_to<typename T::Entry>;
  { T::kFinalizing } -> std::convertible_to<typename T::Entry>;
  { T::target(e) } -> std::same_as<std::uint32_t>;
  { t.finalizer_code(s) } -> std::same_as<std::uint32_t>;
  { t.continues(s) } -> std::same_as<bool>;
  { t.matched_terminals(s) } -> std::same_as<MatchedTerminals>;
  { t.futures(s) } -> std::same_as<const ds::BitSet&>;
  { t.sole_live_terminal(s) } -> std::same_as<std::optional<std::uint32_t>>;
  { t.proven_identity_byte_classes(s) } -> std::same_as<std::optional<FullWalkIdentityByteClasses>>;
  { t.continuation_witness_components(s) } -> std::same_as<WitnessComponents>;
  { t.num_states() } -> std::same_as<std::uint32_t>;
  { t.tokenizer() } -> std::same_as<const lexer::Tokenizer&>;
};

// A flat table of E-wide entries (u16 or u32).
template <class E>
class FullWalkFlat {
  static_assert(std::is_same_v<E, std::uint16_t> || std::is_same_v<E, std::uint32_t>);

 public:
  using Entry = E;
  static constexpr E kDead = static_cast<E>(~E{0});
  static constexpr E kFinalizing = static_cast<E>(E{1} << (sizeof(E) * 8 - 1));
  static constexpr E kTargetMask = static_cast<E>(kFinalizing - 1);
  static constexpr std::string_view kName = sizeof(E) == 2 ? "FullWalkFlat16" : "FullWalkFlat32";

  // The view over `flat` for `tok`, or none when the arrays do not fit it.
  static std::optional<FullWalkFlat> make(const FastTokenizerTransitions::FlatN<E>& flat, const lexer::Tokenizer& tok) {
    if (!flat.transitions || !flat.finalizer_code || !flat.single_finalizer_continues) return std::nullopt;
    const std::uint64_t n = tok.num_states();
    if (n == 0 || n > kTargetMask || flat.transitions->size() != n * 256 || flat.finalizer_code->size() != n ||
        flat.single_finalizer_continues->size() != n) {
      return std::nullopt;
    }
    return FullWalkFlat(flat.transitions->data(), flat.finalizer_code->data(), flat.single_finalizer_continues->data(),
                        static_cast<std::uint32_t>(n), tok);
  }

  E entry(std::uint32_t s, std::uint8_t b) const {
    assert(s < num_states_);
    return transitions_[(std::size_t{s} << 8) | b];
  }
  static std::uint32_t target(E e) { return static_cast<std::uint32_t>(e & kTargetMask); }
  std::uint32_t finalizer_code(std::uint32_t s) const {
    assert(s < num_states_);
    return codes_[s];
  }
  bool continues(std::uint32_t s) const {
    assert(s < num_states_);
    return continues_[s] != 0;
  }
  MatchedTerminals matched_terminals(std::uint32_t s) const {
    const std::span<const std::uint32_t> m = tok_->matched_terminals_slice(s);
    return MatchedTerminals(m.begin(), m.end());
  }
  const ds::BitSet& futures(std::uint32_t s) const { return tok_->possible_future_terminals(s); }
  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t s) const { return physical_sole_live_terminal(*tok_, s); }
  std::optional<FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t s) const {
    FullWalkIdentityByteClasses c;
    for (unsigned b = 0; b < 256; ++b) {
      const E e = entry(s, static_cast<std::uint8_t>(b));
      if (e == kDead) continue;
      if (e == static_cast<E>(s)) c.identity.insert(static_cast<std::uint8_t>(b));
      if (e == static_cast<E>(s | kFinalizing)) c.finalizing_identity.insert(static_cast<std::uint8_t>(b));
    }
    return c;
  }
  WitnessComponents continuation_witness_components(std::uint32_t s) const { return WitnessComponents{s}; }
  std::uint32_t num_states() const { return num_states_; }
  const lexer::Tokenizer& tokenizer() const { return *tok_; }

 private:
  FullWalkFlat(const E* transitions, const std::uint32_t* codes, const std::uint8_t* continues, std::uint32_t n,
               const lexer::Tokenizer& tok)
      : transitions_(transitions), codes_(codes), continues_(continues), num_states_(n), tok_(&tok) {}

  const E* transitions_;
  const std::uint32_t* codes_;
  const std::uint8_t* continues_;
  std::uint32_t num_states_;
  const lexer::Tokenizer* tok_;
};

using FullWalkFlat16 = FullWalkFlat<std::uint16_t>;
using FullWalkFlat32 = FullWalkFlat<std::uint32_t>;

static_assert(DenseWalkTable<FullWalkFlat16>);
static_assert(DenseWalkTable<FullWalkFlat32>);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
