// The questions the dynamic walk asks of the tokenizer about virtual
// residual states, in one place. The tokenizer of this build installs no
// virtual runtime, so no state is a virtual residual: the answers below are
// those of a tokenizer without residual runtimes. When runtimes land, these
// forward to them and nothing else in the walk changes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::runtime::dynamic_mask {

// A position inside one virtual residual runtime, independent of state ids.
struct VirtualResidualDirectCoordinate {
  enum class Phase : std::uint8_t { Prefix, Body, Suffix, Complete };
  Phase phase = Phase::Prefix;
  std::uint64_t position_or_count = 0;  // Prefix/Suffix: bytes matched; Body: completed repetitions
  std::uint32_t body_state = 0;         // Body only
  std::uint32_t row = 0;
  std::uint32_t runtime = 0;
  friend bool operator==(const VirtualResidualDirectCoordinate&, const VirtualResidualDirectCoordinate&) = default;
};

// The terminal of the virtual residual runtime owning `state`, or none.
inline std::optional<std::uint32_t> virtual_residual_terminal_for_state(const lexer::Tokenizer&, std::uint32_t) {
  return std::nullopt;
}
inline std::optional<VirtualResidualDirectCoordinate> virtual_residual_direct_coordinate(const lexer::Tokenizer&,
                                                                                         std::uint32_t) {
  return std::nullopt;
}
// Tri-state: 1 yes, 0 no, 2 cannot tell (no runtime answers for it).
inline std::uint8_t virtual_residual_direct_coordinate_has_future(const lexer::Tokenizer&,
                                                                  const VirtualResidualDirectCoordinate&) {
  return 2;
}
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> virtual_residual_direct_coordinate_finite_mask_dense_key(
    const lexer::Tokenizer&, const VirtualResidualDirectCoordinate&, std::uint32_t /*max_token_len*/) {
  return std::nullopt;
}
// For a state no residual runtime owns: whether its possible-future set is
// not empty.
inline base::Result<bool> exact_dynamic_state_has_future(const lexer::Tokenizer& tok, std::uint32_t state) {
  return !tok.possible_future_terminals(state).is_empty();
}

}  // namespace kestrix::runtime::dynamic_mask
