// ConstraintState::fill_mask: the one entry of every mask request.
//
// What: checks the caller's buffer, answers a terminated state with zeros,
// then picks a road (an authoritative composition overlay, the Dynamic
// backend through the per-state cache, or the static computation) and ends
// every road with the token-bit finishing and the end-token bits.
// When: every mask request; prefill_mask_cache on a freshly started state.
// Cost: a cache hit is one lock and one body copy plus the finishing (one
// parser advance per special or empty-byte token, one acceptance test); a
// miss adds the engine's work.
// Tricky:
// - The engines see only the body words; the words past them are zeroed
//   here and carry nothing but end-token bits, which are set last so that no
//   engine or cached entry can leave a stale one.
// - The static evaluators and the segmented composition masks are not in
//   this build. Their steps keep their place in the flow and stop with the
//   internal-invariant failure "static mask engine is not available"; the
//   overlay predicates answer false because this build's overlays record no
//   segmented components, so no constraint reaches those steps except a
//   Static-backend state without a cached mask.
// - Environment switches of this road are read with one presence test per
//   call; the profiling clock runs only when its switch selects the state.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/commit/parser_backends.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/mask/entry.h"
#include "runtime/mask/switches.h"
#include "runtime/mask/token_bits.h"

namespace kestrix::runtime::mask {

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Whether some component's boundary is a dynamic-direct shard with prepared
// candidate tokens (none: the overlay records no components yet).
bool overlay_has_dynamic_direct_candidate_shard(const Constraint&) { return false; }

// The segmented single-path evaluator over the overlay's components.
bool try_fill_mask_segmented_single_paths(const ConstraintState&, std::span<std::uint32_t>) {
  base::fail_internal_invariant(kStaticMaskEngineUnavailable);
}

void dynamic_under_permit(const ConstraintState& state, std::span<std::uint32_t> body) {
  dynamic_mask::StrictStaticDynamicPermit permit;
  state.fill_mask_dynamic(body);
}

// The segmented answer's finishing, which is cached with it.
void finish_segmented_answer(const ConstraintState& state, std::span<std::uint32_t> body) {
  state.update_control_special_token_mask(body);
  state.clear_late_grammar_placeholder_mask(body);
  state.store_mask_cache_reuse_dense(body);
}

// The road of a constraint with an overlay. False hands the request on to
// the backend roads; true means `body` holds the finished body mask.
bool fill_authoritative_overlay(const ConstraintState& state, std::span<std::uint32_t> body) {
  const Constraint& c = state.constraint();
  const bool use_authoritative = overlay_use_authoritative(c);
  const bool all_dynamic_direct = overlay_all_dynamic_direct(c);
  const bool boundary_vocab_disabled = switches::disable_boundary_vocab();
  if (!boundary_vocab_disabled && overlay_has_dynamic_direct_candidate_shard(c)) {
    if (!use_authoritative) return false;
    if (state.try_fill_mask_from_cache(body)) {
      state.clear_late_grammar_placeholder_mask(body);
      return true;
    }
    if (all_dynamic_direct) {
      bool segmented = false;
      {
        dynamic_mask::StrictStaticDynamicPermit permit;
        segmented = try_fill_mask_segmented_single_paths(state, body);
      }
      if (segmented) {
        finish_segmented_answer(state, body);
        return true;
      }
      dynamic_under_permit(state, body);
      state.clear_late_grammar_placeholder_mask(body);
      return true;
    }
  } else {
    if (all_dynamic_direct) {
      // Every boundary is answered by the dynamic engine: no cache.
      dynamic_under_permit(state, body);
      state.clear_late_grammar_placeholder_mask(body);
      return true;
    }
    if (!use_authoritative) return false;
    if (state.try_fill_mask_from_cache(body)) {
      state.clear_late_grammar_placeholder_mask(body);
      return true;
    }
  }
  if (try_fill_mask_segmented_single_paths(state, body)) {
    finish_segmented_answer(state, body);
    return true;
  }
  if (switches::strict_static_trap_dynamic()) {
    base::fail_internal_invariant(
        "KESTRIX_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback 'authoritative_segmented_projection_decline' "
        "fired on a strict-static path");
  }
  state.fill_mask_dynamic(body);
  state.clear_late_grammar_placeholder_mask(body);
  return true;
}

void fill_dynamic_backend(const ConstraintState& state, std::span<std::uint32_t> body) {
  const bool cache = switches::dynamic_state_mask_cache_enabled();
  const auto selected = switches::profile_dynamic_state_cache_generation();
  const bool profiling = selected && *selected == state.generation;
  const auto t0 = profiling ? Clock::now() : Clock::time_point{};
  if (cache && state.try_fill_mask_from_cache(body)) {
    if (profiling) {
      fmt::print(stderr, "[kestrix/profile][dynamic_state_cache] generation={} local_hit=true local_us={:.1f}\n",
                 state.generation, us_since(t0));
    }
  } else {
    const double local_us = profiling ? us_since(t0) : 0;
    const auto t_dynamic = profiling ? Clock::now() : Clock::time_point{};
    state.fill_mask_dynamic(body);
    const double dynamic_us = profiling ? us_since(t_dynamic) : 0;
    const auto t_store = profiling ? Clock::now() : Clock::time_point{};
    if (cache) state.store_mask_cache_reuse_dense(body);
    if (profiling) {
      fmt::print(stderr,
                 "[kestrix/profile][dynamic_state_cache] generation={} local_hit=false local_us={:.1f} "
                 "dynamic_us={:.1f} store_us={:.1f}\n",
                 state.generation, local_us, dynamic_us, us_since(t_store));
    }
  }
  const auto t_clear = profiling ? Clock::now() : Clock::time_point{};
  state.clear_late_grammar_placeholder_mask(body);
  if (profiling) {
    fmt::print(stderr, "[kestrix/profile][dynamic_state_cache] generation={} clear_us={:.1f}\n", state.generation,
               us_since(t_clear));
  }
}

void fill_static_backend(const ConstraintState& state, std::span<std::uint32_t> body) {
  const Constraint& c = state.constraint();
  if (switches::experiment_segmented_parser_mask() && overlay_has_components(c) &&
      try_fill_mask_segmented_single_paths(state, body)) {
    // The flat-reference validation and this answer's finishing come with
    // the segmented evaluator.
    base::fail_internal_invariant(kStaticMaskEngineUnavailable);
  }
  if (!state.try_fill_mask_from_cache(body)) {
    // The lookahead-factored shadow and the uncached dispatcher.
    (void)fill_mask_uncached_maybe_profile(state, body, false);
    state.update_control_special_token_mask(body);
    if (control_terminal_condition(c)) state.store_mask_cache_reuse_dense(body);
  }
  // From here on a cache hit and a fresh answer are treated alike; nothing
  // below reaches the cache.
  if (c.static_dynamic_overlay && switches::experiment_scoped_ignore_exact_overlay()) {
    // The scoped-ignore additions belong to the static engine.
    base::fail_internal_invariant(kStaticMaskEngineUnavailable);
  }
  if (switches::experiment_static_dynamic_overlay()) dynamic_mask::or_mask_dynamic_additions(state, body);
  state.clear_late_grammar_placeholder_mask(body);
  assert_dynamic_mask_equivalence(state, body);
}

}  // namespace

std::size_t body_word_count(const Constraint& c) {
  const auto m = c.body_max_original_token_id();
  return m ? static_cast<std::size_t>(*m >> 5) + 1 : 0;
}

bool has_recursive_parser_layout(const Constraint& c) { return commit::backends::has_recursive_overlay(c); }

// This build's overlay metadata records neither segmented components nor
// the authoritative and baseline flags, so every overlay is a plain one.
bool overlay_use_authoritative(const Constraint&) { return false; }
bool overlay_all_dynamic_direct(const Constraint&) { return false; }
bool overlay_has_components(const Constraint&) { return false; }

std::optional<MaskInnerProfile> fill_mask_uncached_maybe_profile(const ConstraintState&, std::span<std::uint32_t>,
                                                                 bool) {
  // Single-path direct, indexed DAG and the queue walk are not built.
  base::fail_internal_invariant(kStaticMaskEngineUnavailable);
}

}  // namespace kestrix::runtime::mask

namespace kestrix::runtime {

void ConstraintState::fill_mask(std::span<std::uint32_t> words) const {
  if (words.size() < constraint().mask_len()) base::fail_internal_invariant(mask::kMaskBufferTooSmall);
  fill_body_mask(words);
}

void ConstraintState::fill_body_mask(std::span<std::uint32_t> words) const {
  const Constraint& c = constraint();
  if (terminated) {
    std::fill(words.begin(), words.end(), 0);
    return;
  }
  const std::size_t body_words = mask::body_word_count(c);
  // fill_mask checked the whole mask length; a direct caller gets the same
  // failure rather than an engine writing past its buffer.
  if (words.size() < body_words) base::fail_internal_invariant(mask::kMaskBufferTooSmall);
  std::fill(words.begin() + static_cast<std::ptrdiff_t>(body_words), words.end(), 0);
  const std::span<std::uint32_t> body = words.first(body_words);

  const bool overlay_answered = c.static_dynamic_overlay && mask::fill_authoritative_overlay(*this, body);
  if (!overlay_answered) {
    if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
      mask::fill_dynamic_backend(*this, body);
    } else {
      mask::fill_static_backend(*this, body);
    }
  }

  enforce_empty_byte_token_domain(words);
  if (c.has_end_tokens()) {
    const bool accepting = is_accepting();
    for (const std::uint32_t id : *c.end_tokens) {
      if (id / 32 >= words.size()) continue;
      const std::uint32_t bit = std::uint32_t{1} << (id % 32);
      if (accepting) {
        words[id / 32] |= bit;
      } else {
        words[id / 32] &= ~bit;
      }
    }
  }
}

std::vector<std::uint32_t> ConstraintState::mask() const {
  std::vector<std::uint32_t> words(constraint().mask_len(), 0);
  fill_mask(words);
  return words;
}

void ConstraintState::prefill_mask_cache() const {
  const Constraint& c = constraint();
  if (c.static_dynamic_overlay &&
      ((mask::overlay_has_components(c) && mask::switches::experiment_segmented_parser_mask()) ||
       mask::overlay_use_authoritative(c))) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(*mask_cache_lock);
    if (mask_cache && mask_cache->generation == generation) return;
  }
  std::vector<std::uint32_t> body(mask::body_word_count(c), 0);
  if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    fill_mask_dynamic(body);
  } else {
    (void)mask::fill_mask_uncached_maybe_profile(*this, body, false);
    update_control_special_token_mask(body);
  }
  store_mask_cache_reuse_dense(body);
}

}  // namespace kestrix::runtime
