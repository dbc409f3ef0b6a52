// The non-template parts of the generic full walk: its environment
// settings, the reset coordinate of the configuration table, and the first
// bytes the single-byte root walk restricts the root to.
//
// The single-byte root walk: when a single root can only step a handful of
// first bytes, the walk visits just the root subtrees those bytes open
// (zeroing the output first, then setting what it allows). It pays off only
// when those subtrees are a small part of the trie, which the caller checks
// against the op count. The first bytes come, by preference, from the root's
// first-match terminal (its residual coordinate's steps), from the filtered
// configuration's next bytes, or from the exact physical state's
// transitions. The first rule would step the seed's covered first-match
// terminal's residual coordinate, but a seed records such a terminal only
// when another seed (at lexer state 0) covers it, and this walk takes one
// seed: the rule cannot apply, so it is left out and the next rule answers.
#include "runtime/dynamic_mask/full_walk.h"

#include <atomic>
#include <mutex>

#include "kestrix/base/env.h"

namespace kestrix::runtime::dynamic_mask {

FullWalkOptions FullWalkOptions::from_environment() {
  FullWalkOptions o;
  o.conditioned = switches::config_scalar_conditioned();
  o.dead_skip = switches::config_scalar_conditioned_dead_skip();
  o.initial_only = switches::config_scalar_conditioned_initial_only();
  o.skip_prefix_probes = switches::profile_skip_prefix_probes();
  o.budget = switches::prefix_probe_budget();
  o.single_byte_root_walk = !switches::disable_single_byte_root_walk();
  o.profile = switches::profile_config_transitions();
  return o;
}

namespace {
std::mutex g_override_mutex;
std::optional<FullWalkOptions> g_override;
std::atomic<bool> g_override_set{false};
}  // namespace

HotLaneCounts& hot_lane_counts() {
  thread_local HotLaneCounts counts;
  return counts;
}

FirstMatchCounts& first_match_counts() {
  thread_local FirstMatchCounts counts;
  return counts;
}

FullWalkOptions full_walk_options() {
  if (g_override_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  return FullWalkOptions::from_environment();
}

void set_full_walk_options_override(std::optional<FullWalkOptions> options) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = std::move(options);
  g_override_set.store(g_override.has_value(), std::memory_order_release);
}

base::Result<std::uint32_t> full_walk_reset_coordinate(FullWalkConfigTransitions& table,
                                                       const DynamicMaskVocab& vocabulary) {
  std::uint32_t state = vocabulary.mask_projection_state(0);
  if (vocabulary.mask_projection_to_determinized && state < vocabulary.mask_projection_to_determinized->size()) {
    state = (*vocabulary.mask_projection_to_determinized)[state];
  }
  auto config = table.scan().config_for_raw_start(state);
  if (!config.ok()) return base::err(std::move(config).error());
  return config.value();
}

std::uint32_t full_walk_flat_root_state(const DynamicMaskVocab& vocabulary) {
  std::uint32_t state = vocabulary.mask_projection_state(0);
  if (vocabulary.mask_projection_to_determinized && state < vocabulary.mask_projection_to_determinized->size()) {
    state = (*vocabulary.mask_projection_to_determinized)[state];
  }
  return state;
}

std::optional<std::uint32_t> full_walk_raw_state(const FullWalkConfigTransitions& table, std::uint32_t coordinate) {
  if (table.hot_enabled() && is_hot_coordinate(coordinate)) {
    const std::uint32_t h = coordinate & 0xFFu;
    if (h >= table.hot().states.size()) return std::nullopt;
    return table.hot().states[h];
  }
  if (is_raw_config(coordinate)) return coordinate & 0x7FFFFFFFu;
  return std::nullopt;
}

std::optional<ds::U8Set> full_walk_root_first_bytes(FullWalkConfigTransitions& table, const DynamicBranch& seed,
                                                    std::uint32_t root_coordinate) {
  DynamicNfaScanCache& scan = table.scan();
  // In an epsilon-free id space a plain coordinate is the lexer state itself.
  std::optional<std::uint32_t> root_state = full_walk_raw_state(table, root_coordinate);
  if (!root_state && scan.epsilon_free() && !is_hot_coordinate(root_coordinate)) root_state = root_coordinate;

  // First-match terminal: a single seed never records one (see the top of
  // this file); falls through.

  if (seed.filtered) {
    std::uint32_t c = root_coordinate;
    if (table.hot_enabled() && is_hot_coordinate(c) && root_state) {
      c = scan.epsilon_free() ? *root_state : raw_config_for_state(*root_state);
    }
    return scan.config_next_bytes(c);
  }
  const lexer::Tokenizer& tok = scan.tokenizer();
  if (seed.exact && *seed.exact < tok.num_states() && root_state == seed.exact) {
    ds::U8Set bytes;
    auto it = tok.transitions_from(*seed.exact);
    while (const auto p = it.next()) bytes.insert(p->first);
    return bytes;
  }
  return std::nullopt;
}

}  // namespace kestrix::runtime::dynamic_mask
