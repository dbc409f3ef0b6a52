// Token-bit finishing: the bits no automaton walk can decide.
//
// What: special tokens (vocabulary tokens bound to a grammar terminal) are
// set when the parser can take their terminal now; placeholder tokens of
// late-grammar slots are always cleared; tokens without bytes survive only
// as usable special tokens.
// When: after every engine answer (fill_mask), and at the end of the dynamic
// engine's walks.
// Cost: one parser advance per special (or empty-byte) token examined; a
// scan of the special pairs per empty-byte token, which lists are short.
// Tricky: the control update only ever sets bits (an engine may already have
// set a special token's bit for reasons of its own); a token listed in
// consecutive pairs is advanced once, because the advance takes all of its
// terminals together.
#include "runtime/mask/token_bits.h"

#include "kestrix/base/guards.h"
#include "runtime/commit/parser_backends.h"
#include "runtime/commit/special_tokens.h"
#include "runtime/dynamic_mask/parser_admission.h"

namespace kestrix::runtime::mask {

namespace {

void clear_bit(std::span<std::uint32_t> words, std::uint32_t token) {
  if (token / 32 < words.size()) words[token / 32] &= ~(std::uint32_t{1} << (token % 32));
}
bool test_bit(std::span<const std::uint32_t> words, std::uint32_t token) {
  return token / 32 < words.size() && ((words[token / 32] >> (token % 32)) & 1) != 0;
}

// The parser takes the token's special terminals from the state's stacks
// and keeps at least one stack.
bool special_token_usable(const ConstraintState& state, std::uint32_t token) {
  const auto advanced = commit::advance_special_token_paths(state.constraint(), state.parser_states, token);
  return advanced && !advanced->is_empty();
}

// Whether a template parser carries control programs past its control
// start. The template parser of this build has no composition to read (no
// constraint holds one yet), so it has none.
bool template_has_control_programs(const Constraint&) { return false; }

}  // namespace

bool control_terminal_condition(const Constraint& c) {
  if (c.template_parser != nullptr) return template_has_control_programs(c) || commit::backends::has_recursive_overlay(c);
  if (!c.table.has_table()) base::fail_internal_invariant(kLrRuntimeAccessForbidden);
  return !c.table.table->control_terminals.empty() || commit::backends::has_recursive_overlay(c);
}

bool control_update_gate(const Constraint& c) {
  return c.template_parser != nullptr || control_terminal_condition(c);
}

bool empty_byte_condition(const Constraint& c) {
  return c.template_parser != nullptr || c.runtime_backend == ConstraintRuntimeBackend::Dynamic ||
         commit::backends::has_recursive_overlay(c);
}

void update_control_special_token_mask(const ConstraintState& state, std::span<std::uint32_t> words) {
  const Constraint& c = state.constraint();
  if (c.special_token_terminals.empty() || !control_update_gate(c)) return;
  dynamic_mask::update_special_token_mask(state, words);
}

void clear_late_grammar_placeholder_mask(const ConstraintState& state, std::span<std::uint32_t> words) {
  const Constraint& c = state.constraint();
  for (const SpecialTokenTerminal& pair : c.special_token_terminals) {
    if (c.is_late_grammar_slot_terminal(pair.terminal_id)) clear_bit(words, pair.token_id);
  }
  enforce_empty_byte_token_domain(state, words);
}

void enforce_empty_byte_token_domain(const ConstraintState& state, std::span<std::uint32_t> words) {
  const Constraint& c = state.constraint();
  if (!c.empty_byte_token_ids || c.empty_byte_token_ids->empty() || !empty_byte_condition(c)) return;
  for (const std::uint32_t token : *c.empty_byte_token_ids) {
    if (!test_bit(words, token)) continue;
    // The first pair of the token that is not a placeholder decides.
    bool special = false;
    for (const SpecialTokenTerminal& pair : c.special_token_terminals) {
      if (pair.token_id == token && !c.is_late_grammar_slot_terminal(pair.terminal_id)) {
        special = true;
        break;
      }
    }
    if (!special || !special_token_usable(state, token)) clear_bit(words, token);
  }
}

}  // namespace kestrix::runtime::mask

namespace kestrix::runtime {

void ConstraintState::update_control_special_token_mask(std::span<std::uint32_t> words) const {
  mask::update_control_special_token_mask(*this, words);
}
void ConstraintState::clear_late_grammar_placeholder_mask(std::span<std::uint32_t> words) const {
  mask::clear_late_grammar_placeholder_mask(*this, words);
}
void ConstraintState::enforce_empty_byte_token_domain(std::span<std::uint32_t> words) const {
  mask::enforce_empty_byte_token_domain(*this, words);
}

}  // namespace kestrix::runtime
