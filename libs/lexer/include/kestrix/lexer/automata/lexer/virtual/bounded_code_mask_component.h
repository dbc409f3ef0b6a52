// A bounded-code terminal prepared for a vocabulary's direct mask tokenizer.
//
// Its full DFA would count every code up to max; a mask only ever reads one
// token, so once the longest token is known the terminal is finished into the
// finite mask DFA of a window wide enough that no token can cross more codes
// than the window tells apart, then expanded to an ordinary byte DFA.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code_oracle.h"

namespace kestrix::lexer {

class PreparedBoundedCodeMaskComponent {
 public:
  explicit PreparedBoundedCodeMaskComponent(BoundedCodeIntersectionOracle oracle) : oracle_(std::move(oracle)) {}

  const BoundedCodeIntersectionOracle& oracle() const { return oracle_; }

  // The byte DFA (and its start state) exact for every string of at most
  // `longest_token_bytes` bytes: a token crosses at most
  // ceil(n / shortest code) + 1 code boundaries.
  std::optional<std::pair<DFA, std::uint32_t>> finish_for_vocab_conservative(std::uint64_t longest_token_bytes) &&;
  // The same for a known count of crossed code boundaries; `started` and
  // `horizon_ms` only feed the profile line.
  std::optional<std::pair<DFA, std::uint32_t>> finish_with_crossed_boundaries(
      std::uint64_t crossed, std::chrono::steady_clock::time_point started, double horizon_ms) &&;

 private:
  BoundedCodeIntersectionOracle oracle_;
};

// None when the expression has no bounded-code oracle.
std::optional<PreparedBoundedCodeMaskComponent> prepare_bounded_code_mask_component(const Expr& expr);

}  // namespace kestrix::lexer
