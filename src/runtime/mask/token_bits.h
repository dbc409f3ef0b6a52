// The token-bit finishing steps as free functions over a state, so that the
// dynamic engine's walkers (which hold a ConstraintState) and the mask entry
// share one body. The ConstraintState members of the same names call these.
//
// All work on the caller's words; a token whose word index is at or past the
// span's end is skipped.
#pragma once

#include <cstdint>
#include <span>

#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/constraint_state.h"

namespace kestrix::runtime::mask {

// The control-update gate: a template parser, or the control-terminal
// condition. Stops with the LR access message when neither a template parser
// nor a retained LR table exists.
bool control_update_gate(const Constraint& c);
// Template control programs, LR control terminals, or a recursive layout
// (the condition under which fill_mask caches the control-updated mask).
bool control_terminal_condition(const Constraint& c);
// A template parser, the Dynamic backend, or a recursive layout.
bool empty_byte_condition(const Constraint& c);

void update_control_special_token_mask(const ConstraintState& state, std::span<std::uint32_t> words);
void clear_late_grammar_placeholder_mask(const ConstraintState& state, std::span<std::uint32_t> words);
void enforce_empty_byte_token_domain(const ConstraintState& state, std::span<std::uint32_t> words);

}  // namespace kestrix::runtime::mask
