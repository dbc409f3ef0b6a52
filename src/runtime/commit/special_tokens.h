// Special-token paths: a token id that the grammar binds to a terminal
// advances the parser by that terminal directly, without the lexer, from
// every map entry sitting at a token boundary. The token commit computes the
// path before its byte commit replaces the map, and merges it back after.
//
// Runtime product states (compact keys standing for sets of lexer states)
// arrive with composition; until then every key is a plain lexer state.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime::commit {

// The stacks after the token's special terminals, over every entry at the
// initial tokenizer state, merged; none when no stack survives.
std::optional<Gss> advance_special_token_paths(const Constraint& c, const ParserStateMap& map,
                                               std::uint32_t token_id);

// Puts the special stacks into the map at the initial tokenizer state,
// joining any stacks already there. Nothing to do for none or empty stacks.
base::Result<void> merge_special_token_paths(const Constraint& c, ParserStateMap& map,
                                             const std::optional<Gss>& special);

// Whether `token_id` has a special-token terminal that is not bound to a
// late grammar slot (the terminals a token commit may take).
bool has_unbound_special_terminal(const Constraint& c, std::uint32_t token_id);

}  // namespace kestrix::runtime::commit
