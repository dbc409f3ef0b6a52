// The environment switches of the dynamic mask engine, one function per
// variable, so that the rule a variable follows and whether it is read once
// per process or at every use is visible in one place. Switches read once
// keep their first answer for the life of the process; the others follow the
// environment at every call.
//
// The parse rules are exposed as plain functions over the raw value (nullopt
// for unset) so that they can be checked without touching the read-once cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::runtime::dynamic_mask {

// ----- parse rules -----

// The lenient switch rule: unset (or not valid UTF-8) gives the default;
// otherwise trimmed and ASCII case-folded, "", "0", "no", "off" and "false"
// are false and every other value is true.
bool env_flag(std::string_view name, bool default_value);

// An unsigned 64-bit decimal with an optional leading '+', digits only (no
// white space), no overflow.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);
// The same after trimming white space at both ends.
std::optional<std::uint64_t> parse_trimmed_u64(std::string_view text);

// The hot scalar lane budget: trimmed; "", "0" or "false" (any case) give 0;
// "1" or "true" (any case) 32; other unsigned decimals their value; anything
// else 32. Unset gives 4.
std::uint64_t parse_scalar_conditioned_budget(const std::optional<std::string>& value);

// The prefix-probe budget of the full walk, which tells "no budget" apart
// from a budget of zero: trimmed; "", "0" or "false" (any case) give none;
// "1" or "true" (any case) 32; an unsigned decimal (optional leading '+') up
// to 4294967295 its value, so "00" is a budget of 0; anything else 32. Unset
// gives 4.
std::optional<std::uint32_t> parse_prefix_probe_budget(const std::optional<std::string>& value);

// Comma-separated terminal ids, each piece trimmed, unsigned decimal with an
// optional '+'; pieces that do not parse are skipped.
std::vector<std::uint32_t> parse_relevant_terminals(std::string_view value);

// ----- profile selector -----

struct DynamicMaskProfileSelector {
  bool all = false;
  std::optional<std::uint64_t> generation;

  static DynamicMaskProfileSelector from_environment();
  bool selects(std::uint64_t state_generation) const {
    return all || (generation.has_value() && *generation == state_generation);
  }
};

// Whether generation-scoped profile lines are printed for a state of this
// generation. The selector is filled once per process.
bool dynamic_mask_profile_enabled(std::uint64_t generation);

// The result cache is on unless KESTRIX_DISABLE_DYNAMIC_MASK_CACHE is present
// (any value, also ""). Read once per process.
bool dynamic_mask_cache_enabled();

// ----- every switch of the engine -----
// The functions below read their variable with its rule; "once" in the
// comment marks a read-once cell.
namespace switches {

bool assert_root_admission_memo();            // once, presence
bool boundary_pruned_fixed_vocabulary();      // once, flag, default on
bool bounded_high_raw_memo();                 // once, flag, default on
std::optional<std::uint64_t> diag_guarded_root_generation();  // each use, plain decimal
bool disable_config_master();                 // each use, presence
bool disable_direct_residual_word_slice();    // once, presence
bool disable_dynamic_terminal_observation_cache();  // each use, presence
bool disable_finite_exclusion_master();       // each use, presence
// The dense walk's one-root master proof (KESTRIX_DISABLE_GENERIC_MASTER_PROOF)
// and its several-root decision (KESTRIX_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER);
// read at each use so one process can compare walks with and without them.
bool disable_generic_master_proof();          // each use, presence
bool disable_precollapse_master();            // each use, presence
bool disable_generic_master_first_bytes();    // once, presence
bool diag_candidate_gates();                  // once, presence
bool disable_raw_terminal_radius();           // once, presence
bool full_walk_acceleration();                // once; off for the words 1/on/yes/true (trimmed, folded)
bool disable_parser_lexer_projection();       // each use, presence
bool disable_root_admission_memo();           // once, presence
bool disable_scalar_dispatch_full_walk();     // each use, presence
bool disable_single_byte_root_walk();         // once, presence
bool dynamic_use_cached_topology();           // once, exactly "1" or "true"
std::uint64_t config_master_max_residual_permille();  // each use, plain decimal, default 1000
bool config_scalar_conditioned();             // each use, presence
std::uint64_t config_scalar_conditioned_budget();     // once, see parse_scalar_conditioned_budget
std::optional<std::uint32_t> prefix_probe_budget();   // once, same variable, see parse_prefix_probe_budget
bool config_scalar_conditioned_dead_skip();   // each use, presence
bool config_scalar_conditioned_initial_only();  // once, presence
std::uint64_t direct_residual_word_slice_work_limit();  // each use, trimmed decimal, default 8192
bool direct_residual_defer_finalizer();       // each use, presence
std::uint64_t direct_residual_word_route_permille();    // once, trimmed decimal, default 500
bool dynamic_mask_cache_key_only();           // once, presence
bool dynamic_mask_cache_lookup_only();        // once, presence
std::uint64_t dynamic_mask_cache_min_store_us();  // once, plain decimal, default 20
bool virtual_dense_cache_key();               // each use, flag, default on
bool virtual_dense_cell_cache();              // each use, presence
bool hot_scalar_cache();                      // each use, flag, default on
bool hot_scalar_persist();                    // each use, flag, default off
bool physical_first_match_direct();           // each use, presence
bool profile_boundary_candidate_trie();       // each use, presence
bool profile_config_transitions();            // each use, presence
bool profile_dynamic_mask_blocked();          // each use, presence (the blocked-mask lines)
bool profile_prewalk_phases();                // once, presence
bool profile_proof_phases();                  // each use, presence
std::vector<std::uint32_t> profile_relevant_terminals();  // each use; empty when unset
bool profile_relevant_terminals_set();        // each use, presence of that list
bool profile_hot_scalar_cache();              // each use, presence
bool profile_master_profitability();          // each use, presence
bool profile_skip_prefix_probes();            // once, presence
bool profile_word_route();                    // each use, presence
bool strict_static_trap_dynamic();            // each use, presence

}  // namespace switches

}  // namespace kestrix::runtime::dynamic_mask
