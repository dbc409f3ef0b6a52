// Possible-match original tokens: whether any vocabulary token could still
// complete a terminal that is pending in a tokenizer state.
//
// The dynamic engine's initial prune guard asks this before falling back to
// scanning token bytes through the lexer, so only a "certainly empty" answer
// may skip work; anything unproven answers "cannot tell".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/constraint.h"

namespace kestrix::runtime {

// Bounded lexer reachability: some(true) when no path of at most
// `max_token_len` bytes from `state` reaches a state matching `terminal`;
// some(false) when one does; none when the search met a state it cannot
// follow (epsilon transitions, or a state owned by a virtual lexer runtime).
// A virtual state is never called empty unless proven.
std::optional<bool> bounded_possible_match_reachability(const lexer::Tokenizer& tok, std::uint32_t state,
                                                        std::uint32_t terminal, std::size_t max_token_len);

// The longest vocabulary token of the constraint in bytes; 0 without tokens.
std::size_t max_token_byte_len(const Constraint& c);

// some(true): certainly no original token possibly matches the terminal
// from the state; some(false): certainly some does; none: cannot tell.
// Only the lexer verdict and the completeness of the possible-match weights
// are read here; reading the weights' token sets comes with the weight
// views, so until then a non-empty lexer verdict answers none.
std::optional<bool> possible_match_original_tokens_definitely_empty(const Constraint& c, std::uint32_t state,
                                                                    std::uint32_t terminal);

// "Some(true)", "Some(false)" or "None".
std::string debug_verdict(std::optional<bool> v);

}  // namespace kestrix::runtime
