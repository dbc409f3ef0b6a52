// The switches of the mask road, each with the rule its table row gives.
#include "runtime/mask/switches.h"

#include "kestrix/base/env.h"
#include "runtime/dynamic_mask/switches.h"
#include "runtime/mask/profile.h"

namespace kestrix::runtime::mask::switches {

bool disable_boundary_vocab() { return base::env_present("KESTRIX_DISABLE_BOUNDARY_VOCAB"); }
bool strict_static_trap_dynamic() { return base::env_present("KESTRIX_STRICT_STATIC_TRAP_DYNAMIC"); }

std::optional<std::uint64_t> parse_profile_generation(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return dynamic_mask::parse_plain_u64(*value);
}
std::optional<std::uint64_t> profile_dynamic_state_cache_generation() {
  return parse_profile_generation(base::env_get("KESTRIX_PROFILE_DYNAMIC_STATE_CACHE_GENERATION"));
}

bool experiment_segmented_parser_mask() { return base::env_present("KESTRIX_EXPERIMENT_SEGMENTED_PARSER_MASK"); }
bool validate_segmented_parser_mask() { return base::env_present("KESTRIX_VALIDATE_SEGMENTED_PARSER_MASK"); }
bool profile_lookahead_factor() { return base::env_present("KESTRIX_PROFILE_LOOKAHEAD_FACTOR"); }
bool experiment_scoped_ignore_exact_overlay() {
  return base::env_present("KESTRIX_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY");
}
bool experiment_static_dynamic_overlay() { return base::env_present("KESTRIX_EXPERIMENT_STATIC_DYNAMIC_OVERLAY"); }
bool dynamic_mask_equivalence_assert_enabled() {
  return base::env_once([] { return profile::bool_env("KESTRIX_ASSERT_DYNAMIC_MASK_EQUIVALENCE"); });
}
bool dynamic_state_mask_cache_enabled() { return dynamic_mask::dynamic_mask_cache_enabled(); }

}  // namespace kestrix::runtime::mask::switches
