// Readers of the dynamic mask engine's environment switches (see switches.h).
#include "runtime/dynamic_mask/switches.h"

#include <charconv>

#include "kestrix/base/env.h"
#include "kestrix/base/text.h"

namespace kestrix::runtime::dynamic_mask {

bool env_flag(std::string_view name, bool default_value) { return base::env_switch(name, default_value); }

std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_trimmed_u64(std::string_view text) {
  return parse_plain_u64(base::trim_unicode_whitespace(text));
}

std::uint64_t parse_scalar_conditioned_budget(const std::optional<std::string>& value) {
  if (!value) return 4;
  const std::string word = base::ascii_lower(base::trim_unicode_whitespace(*value));
  if (word.empty() || word == "0" || word == "false") return 0;
  if (word == "1" || word == "true") return 32;
  return parse_plain_u64(word).value_or(32);
}

std::optional<std::uint32_t> parse_prefix_probe_budget(const std::optional<std::string>& value) {
  if (!value) return 4;
  const std::string word = base::ascii_lower(base::trim_unicode_whitespace(*value));
  if (word.empty() || word == "0" || word == "false") return std::nullopt;
  if (word == "1" || word == "true") return 32;
  const auto n = parse_plain_u64(word);
  if (!n || *n > 0xFFFFFFFFu) return 32;
  return static_cast<std::uint32_t>(*n);
}

std::vector<std::uint32_t> parse_relevant_terminals(std::string_view value) {
  std::vector<std::uint32_t> out;
  while (true) {
    const std::size_t comma = value.find(',');
    const auto id = parse_trimmed_u64(value.substr(0, comma));
    if (id && *id <= 0xFFFFFFFFu) out.push_back(static_cast<std::uint32_t>(*id));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

DynamicMaskProfileSelector DynamicMaskProfileSelector::from_environment() {
  DynamicMaskProfileSelector s;
  s.all = base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK");
  if (const auto v = base::env_get("KESTRIX_PROFILE_DYNAMIC_MASK_GENERATION")) s.generation = parse_plain_u64(*v);
  return s;
}

bool dynamic_mask_profile_enabled(std::uint64_t generation) {
  static const DynamicMaskProfileSelector selector = DynamicMaskProfileSelector::from_environment();
  return selector.selects(generation);
}

bool dynamic_mask_cache_enabled() {
  return !base::env_once([] { return base::env_present("KESTRIX_DISABLE_DYNAMIC_MASK_CACHE"); });
}

namespace switches {
namespace {

std::optional<std::uint64_t> plain_u64(std::string_view name) {
  const auto v = base::env_get(name);
  return v ? parse_plain_u64(*v) : std::nullopt;
}

}  // namespace

bool assert_root_admission_memo() {
  return base::env_once([] { return base::env_present("KESTRIX_ASSERT_ROOT_ADMISSION_MEMO"); });
}
bool boundary_pruned_fixed_vocabulary() {
  return base::env_once([] { return env_flag("KESTRIX_BOUNDARY_PRUNED_FIXED_VOCABULARY", true); });
}
bool bounded_high_raw_memo() {
  return base::env_once([] { return env_flag("KESTRIX_BOUNDED_HIGH_RAW_MEMO", true); });
}
std::optional<std::uint64_t> diag_guarded_root_generation() {
  return plain_u64("KESTRIX_DIAG_GUARDED_ROOT_GENERATION");
}
bool disable_config_master() { return base::env_present("KESTRIX_DISABLE_CONFIG_MASTER"); }
bool disable_direct_residual_word_slice() {
  return base::env_once([] { return base::env_present("KESTRIX_DISABLE_DIRECT_RESIDUAL_WORD_SLICE"); });
}
bool disable_dynamic_terminal_observation_cache() {
  return base::env_present("KESTRIX_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE");
}
bool disable_finite_exclusion_master() { return base::env_present("KESTRIX_DISABLE_FINITE_EXCLUSION_MASTER"); }
bool disable_generic_master_proof() { return base::env_present("KESTRIX_DISABLE_GENERIC_MASTER_PROOF"); }
bool disable_precollapse_master() { return base::env_present("KESTRIX_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER"); }
bool disable_generic_master_first_bytes() {
  return base::env_once([] { return base::env_present("KESTRIX_DISABLE_GENERIC_MASTER_FIRST_BYTES"); });
}
bool diag_candidate_gates() {
  return base::env_once([] { return base::env_present("KESTRIX_DIAG_CANDIDATE_GATES"); });
}
bool disable_raw_terminal_radius() {
  return base::env_once([] { return base::env_present("KESTRIX_DISABLE_RAW_TERMINAL_RADIUS"); });
}
bool full_walk_acceleration() {
  return !base::env_once([] { return base::env_true_word("KESTRIX_DISABLE_FULL_WALK_ACCELERATION"); });
}
bool disable_parser_lexer_projection() { return base::env_present("KESTRIX_DISABLE_PARSER_LEXER_PROJECTION"); }
bool disable_root_admission_memo() {
  return base::env_once([] { return base::env_present("KESTRIX_DISABLE_ROOT_ADMISSION_MEMO"); });
}
bool disable_scalar_dispatch_full_walk() { return base::env_present("KESTRIX_DISABLE_SCALAR_DISPATCH_FULL_WALK"); }
bool disable_single_byte_root_walk() {
  return base::env_once([] { return base::env_present("KESTRIX_DISABLE_SINGLE_BYTE_ROOT_WALK"); });
}
bool dynamic_use_cached_topology() {
  // Exact words only: no trimming, no case folding.
  return base::env_once([] {
    const auto v = base::env_get("KESTRIX_DYNAMIC_USE_CACHED_TOPOLOGY");
    return v && (*v == "1" || *v == "true");
  });
}
std::uint64_t config_master_max_residual_permille() {
  return plain_u64("KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE").value_or(1000);
}
bool config_scalar_conditioned() { return base::env_present("KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED"); }
std::uint64_t config_scalar_conditioned_budget() {
  return base::env_once([] {
    return parse_scalar_conditioned_budget(base::env_get("KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET"));
  });
}
std::optional<std::uint32_t> prefix_probe_budget() {
  return base::env_once([] {
    return parse_prefix_probe_budget(base::env_get("KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET"));
  });
}
bool config_scalar_conditioned_dead_skip() {
  return base::env_present("KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP");
}
bool config_scalar_conditioned_initial_only() {
  return base::env_once([] { return base::env_present("KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY"); });
}
std::uint64_t direct_residual_word_slice_work_limit() {
  const auto v = base::env_get("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_WORK_LIMIT");
  return (v ? parse_trimmed_u64(*v) : std::nullopt).value_or(8192);
}
bool direct_residual_defer_finalizer() {
  return base::env_present("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER");
}
std::uint64_t direct_residual_word_route_permille() {
  return base::env_once([] {
    const auto v = base::env_get("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE");
    return (v ? parse_trimmed_u64(*v) : std::nullopt).value_or(500);
  });
}
bool dynamic_mask_cache_key_only() {
  return base::env_once([] { return base::env_present("KESTRIX_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY"); });
}
bool dynamic_mask_cache_lookup_only() {
  return base::env_once([] { return base::env_present("KESTRIX_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY"); });
}
std::uint64_t dynamic_mask_cache_min_store_us() {
  return base::env_once([] { return plain_u64("KESTRIX_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US").value_or(20); });
}
bool virtual_dense_cache_key() { return env_flag("KESTRIX_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CACHE_KEY", true); }
bool virtual_dense_cell_cache() {
  return base::env_present("KESTRIX_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE");
}
bool hot_scalar_cache() { return env_flag("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", true); }
bool hot_scalar_persist() { return env_flag("KESTRIX_EXPERIMENT_HOT_SCALAR_PERSIST", false); }
bool physical_first_match_direct() { return base::env_present("KESTRIX_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT"); }
bool profile_boundary_candidate_trie() {
  return base::env_present("KESTRIX_PROFILE_DYNAMIC_BOUNDARY_CANDIDATE_TRIE");
}
bool profile_config_transitions() { return base::env_present("KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS"); }
bool profile_dynamic_mask_blocked() { return base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK"); }
bool profile_prewalk_phases() {
  return base::env_once([] { return base::env_present("KESTRIX_PROFILE_DYNAMIC_PREWALK_PHASES"); });
}
bool profile_proof_phases() { return base::env_present("KESTRIX_PROFILE_DYNAMIC_PROOF_PHASES"); }
std::vector<std::uint32_t> profile_relevant_terminals() {
  const auto v = base::env_get("KESTRIX_PROFILE_DYNAMIC_RELEVANT_TERMINALS");
  return v ? parse_relevant_terminals(*v) : std::vector<std::uint32_t>{};
}
bool profile_relevant_terminals_set() { return base::env_present("KESTRIX_PROFILE_DYNAMIC_RELEVANT_TERMINALS"); }
bool profile_hot_scalar_cache() { return base::env_present("KESTRIX_PROFILE_HOT_SCALAR_CACHE"); }
bool profile_master_profitability() { return base::env_present("KESTRIX_PROFILE_MASTER_PROFITABILITY"); }
bool profile_skip_prefix_probes() {
  return base::env_once([] { return base::env_present("KESTRIX_PROFILE_SKIP_PREFIX_PROBES"); });
}
bool profile_word_route() { return base::env_present("KESTRIX_PROFILE_WORD_ROUTE"); }
bool strict_static_trap_dynamic() { return base::env_present("KESTRIX_STRICT_STATIC_TRAP_DYNAMIC"); }

}  // namespace switches
}  // namespace kestrix::runtime::dynamic_mask
