// The environment switches read on the road of ConstraintState::fill_mask,
// one function per variable with its rule. Unless marked "once", each is read
// at every call, so a test or an operator can flip it in a running process.
// The hot cells of the static evaluators live in profile.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrix::runtime::mask::switches {

// KESTRIX_DISABLE_BOUNDARY_VOCAB, presence.
bool disable_boundary_vocab();
// KESTRIX_STRICT_STATIC_TRAP_DYNAMIC, presence.
bool strict_static_trap_dynamic();
// KESTRIX_PROFILE_DYNAMIC_STATE_CACHE_GENERATION: the generation whose
// per-state cache lines are printed; see parse_profile_generation.
std::optional<std::uint64_t> profile_dynamic_state_cache_generation();
// The rule of that variable over its raw value (nullopt when unset): an
// unsigned 64-bit decimal with an optional leading '+', nothing else (no
// sign '-', no white space, no trailing characters, no overflow).
std::optional<std::uint64_t> parse_profile_generation(const std::optional<std::string>& value);
// KESTRIX_EXPERIMENT_SEGMENTED_PARSER_MASK, presence.
bool experiment_segmented_parser_mask();
// KESTRIX_VALIDATE_SEGMENTED_PARSER_MASK, presence.
bool validate_segmented_parser_mask();
// KESTRIX_PROFILE_LOOKAHEAD_FACTOR, presence.
bool profile_lookahead_factor();
// KESTRIX_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY, presence.
bool experiment_scoped_ignore_exact_overlay();
// KESTRIX_EXPERIMENT_STATIC_DYNAMIC_OVERLAY, presence.
bool experiment_static_dynamic_overlay();
// KESTRIX_ASSERT_DYNAMIC_MASK_EQUIVALENCE, once, bool_env.
bool dynamic_mask_equivalence_assert_enabled();
// KESTRIX_DISABLE_DYNAMIC_MASK_CACHE, once, presence (shared with the
// dynamic engine's result cache): whether fill_mask uses the per-state cache
// for Dynamic-backend states.
bool dynamic_state_mask_cache_enabled();

}  // namespace kestrix::runtime::mask::switches
