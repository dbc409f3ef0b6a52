// The forced-token query: which original tokens every continuation of the
// text so far must begin with. It works on copies of a state by trial masks
// and trial commits and never changes the state it is asked about.
//
// 1. An accepting state forces nothing (the sequence may end here).
// 2. Byte phase: while every allowed token begins with the same byte, that
//    byte is forced; commit it to a copy and go on (at most 10000 bytes).
//    An allowed token that carries no bytes (a special or end token, or an
//    empty byte string) is a different first step the model may take, so it
//    ends the phase: skipping it would report "a" as forced while a special
//    token is equally allowed.
// 3. Token phase: cut the forced bytes greedily into the longest vocabulary
//    tokens (lowest id among equals). A vocabulary token that begins with the
//    remaining bytes and is longer leaves the cut open and ends the phase,
//    since the model may prefer that longer token.
// 4. Token-commit phase, when 3 found nothing: while exactly one token is
//    allowed, report it and commit it to a copy, until the copy is rejected
//    or accepting (or the step bound is reached).
//
// The algorithm is written over a state type so that the mask and commit
// engines plug in through ForcedQueryState; the constraint state satisfies
// it once those engines land.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/guards.h"

namespace kestrix::runtime {

inline constexpr std::size_t kForcedMaxBytes = 10000;
// The token-commit phase ends by itself on rejection, acceptance or a
// choice; the bound only keeps a grammar that forces tokens forever from
// looping.
inline constexpr std::size_t kForcedMaxTokens = 10000;

template <class S>
concept ForcedQueryState = std::copy_constructible<S> && requires(const S& cs, S& s, std::uint32_t id,
                                                                  std::string_view bytes) {
  { cs.is_accepting() } -> std::convertible_to<bool>;
  { cs.is_rejected() } -> std::convertible_to<bool>;
  // Mask words over original ids: bit i of word w is token 32w + i.
  { cs.mask_for_forced() } -> std::convertible_to<std::vector<std::uint32_t>>;
  // The bytes of a token, nullptr when it carries none.
  { cs.forced_token_bytes(id) } -> std::convertible_to<const std::string*>;
  // Every (id, bytes) pair with bytes, ascending by id.
  { cs.forced_token_bytes_iter() } -> std::convertible_to<std::vector<std::pair<std::uint32_t, const std::string*>>>;
  s.forced_commit_bytes(bytes);
  { s.forced_commit_token(id) } -> std::convertible_to<bool>;
};

namespace detail {

template <class S>
std::string forced_bytes(const S& state) {
  std::string bytes;
  S c(state);
  while (bytes.size() < kForcedMaxBytes) {
    const std::vector<std::uint32_t> m = c.mask_for_forced();
    if (m.empty()) break;
    bool seen = false;
    bool differs = false;
    unsigned char first = 0;
    for (std::size_t w = 0; w < m.size() && !differs; ++w) {
      for (std::uint32_t bits = m[w]; bits != 0; bits &= bits - 1) {
        const auto id = static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(std::countr_zero(bits)));
        const std::string* b = c.forced_token_bytes(id);
        if (b == nullptr || b->empty()) {
          differs = true;  // a byteless token is another possible first step
          break;
        }
        const auto x = static_cast<unsigned char>((*b)[0]);
        if (!seen) {
          seen = true;
          first = x;
        } else if (x != first) {
          differs = true;
          break;
        }
      }
    }
    if (!seen || differs) break;
    bytes.push_back(static_cast<char>(first));
    c.forced_commit_bytes(std::string_view(&bytes.back(), 1));
    if (c.is_rejected()) {
      bytes.pop_back();
      break;
    }
  }
  return bytes;
}

template <class S>
std::vector<std::uint32_t> cut_into_tokens(const S& state, const std::string& bytes) {
  std::vector<std::uint32_t> ids;
  const auto vocab = state.forced_token_bytes_iter();
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::string_view rem = std::string_view(bytes).substr(pos);
    bool open = false;
    std::uint32_t best = 0;
    std::size_t best_len = 0;
    for (const auto& [id, b] : vocab) {
      if (b->empty()) continue;
      if (b->size() <= rem.size()) {
        if (rem.substr(0, b->size()) == *b && b->size() > best_len) {
          best = id;
          best_len = b->size();
        }
      } else if (std::string_view(*b).substr(0, rem.size()) == rem) {
        open = true;
      }
    }
    if (open || best_len == 0) break;
    ids.push_back(best);
    pos += best_len;
  }
  return ids;
}

}  // namespace detail

template <ForcedQueryState S>
std::vector<std::uint32_t> forced_tokens(const S& state) {
  if (state.is_accepting()) return {};
  const std::string bytes = detail::forced_bytes(state);
  if (!bytes.empty()) {
    std::vector<std::uint32_t> ids = detail::cut_into_tokens(state, bytes);
    if (!ids.empty()) return ids;
  }
  std::vector<std::uint32_t> ids;
  S c(state);
  while (ids.size() < kForcedMaxTokens) {
    const std::vector<std::uint32_t> m = c.mask_for_forced();
    std::size_t count = 0;
    std::uint32_t only = 0;
    for (std::size_t w = 0; w < m.size() && count < 2; ++w) {
      const int n = std::popcount(m[w]);
      if (n > 0 && count == 0) only = static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(std::countr_zero(m[w])));
      count += static_cast<std::size_t>(n);
    }
    if (count != 1) break;
    ids.push_back(only);
    if (!c.forced_commit_token(only)) base::fail_internal_invariant("forced token should be in vocabulary");
    if (c.is_rejected() || c.is_accepting()) break;
  }
  return ids;
}

}  // namespace kestrix::runtime
