// The pieces of the mask entry (ConstraintState::fill_mask and friends) that
// the evaluators and tests reach directly: the overlay predicates, the
// uncached static dispatcher and the dynamic equivalence self-check.
//
// This build has the dynamic road only. The static evaluators (single-path
// direct, indexed DAG, queue walk) and the segmented composition masks are
// not built: every step that needs them stops with the internal-invariant
// failure kStaticMaskEngineUnavailable, so a caller gets a clean error
// rather than a wrong mask.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/constraint_state.h"

namespace kestrix::runtime::mask {

inline constexpr const char* kStaticMaskEngineUnavailable = "static mask engine is not available";
inline constexpr const char* kMaskBufferTooSmall = "mask buffer is smaller than constraint mask";

// The number of words the engines compute: (body_max_original_token_id >> 5)
// + 1, or 0 when no token has bytes.
std::size_t body_word_count(const Constraint& c);

// The overlay's recursive parser layout: authoritative segmented components
// with links and recursive-capable boundaries.
bool has_recursive_parser_layout(const Constraint& c);
// Overlay present, authoritative, and components or a static baseline.
bool overlay_use_authoritative(const Constraint& c);
// Overlay present and authoritative, with components that all are
// dynamic-direct boundary shards.
bool overlay_all_dynamic_direct(const Constraint& c);
// Overlay present with at least one segmented component.
bool overlay_has_components(const Constraint& c);

// Timing and counters of one uncached static computation.
struct MaskInnerProfile {
  std::uint64_t total_ns = 0;
};

// The uncached static computation over `words` (single-path direct, then
// indexed DAG, then the queue walk). Not available in this build: stops with
// kStaticMaskEngineUnavailable.
std::optional<MaskInnerProfile> fill_mask_uncached_maybe_profile(const ConstraintState& state,
                                                                 std::span<std::uint32_t> words, bool force_profile);

// The self-check of static masks: when KESTRIX_ASSERT_DYNAMIC_MASK_EQUIVALENCE
// is on, runs check_dynamic_mask_equivalence.
void assert_dynamic_mask_equivalence(const ConstraintState& state, std::span<const std::uint32_t> words);
// Recomputes the body mask with the dynamic engine (under a strict-static
// permit) and stops with "dynamic/static mask mismatch at generation {}:
// differing_tokens={} first_differing_token_ids=[..] parser_state_keys=[..]"
// when `words` differ from it (or are not exactly the body words long).
void check_dynamic_mask_equivalence(const ConstraintState& state, std::span<const std::uint32_t> words);

// "[a, b, c]": the bracketed, comma-separated list of the diagnostics.
std::string bracketed_list(const std::vector<std::uint32_t>& values);

}  // namespace kestrix::runtime::mask
