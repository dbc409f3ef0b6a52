// The front door of the dynamic mask engine: whole masks, additive fills
// (optionally limited to candidate tokens), and the shared entry for
// recursively composed constraints. See entry.cpp for the flow.
//
// Mask words: bit i of word w is original token 32w + i. The engine computes
// the first `body_words` words (tokens with bytes, and special tokens); words
// past them carry only end tokens and byteless tokens, which belong to the
// caller: every entry zeroes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/constraint_state.h"

namespace kestrix::runtime::dynamic_mask {

// Whether the constraint takes its dynamic masks through the recursive
// drivers rather than the unified walk. Such constraints need a composition
// overlay with segmented parser components; this build's overlays carry
// none, so no constraint qualifies yet.
bool uses_recursive_provider_coordinates(const Constraint& constraint);

// The number of words the engine computes: (largest body token id) / 32 + 1,
// or 0 without body tokens.
std::size_t dynamic_mask_body_words(const Constraint& constraint);

// The per-thread strict-static permit: while it is above zero, a
// constraint with the Static backend may use the dynamic engine without
// tripping the strict-static trap. The composition layer raises it around
// the fills it allows; until that layer exists it lives here.
std::uint32_t strict_static_permit_dynamic_depth();
class StrictStaticDynamicPermit {
 public:
  StrictStaticDynamicPermit();
  ~StrictStaticDynamicPermit();
  StrictStaticDynamicPermit(const StrictStaticDynamicPermit&) = delete;
  StrictStaticDynamicPermit& operator=(const StrictStaticDynamicPermit&) = delete;
};

// The whole mask of the state in the first body words; the rest zeroed.
// Stops on a buffer shorter than the body ("mask buffer is smaller than
// constraint mask") and on any engine error ("unbounded dynamic mask
// generation cannot time out: \"...\"").
void fill_mask_dynamic(const ConstraintState& state, std::span<std::uint32_t> mask);
// ORs the dynamically allowed tokens into the first body words.
void or_mask_dynamic_additions(const ConstraintState& state, std::span<std::uint32_t> mask);
// The same, each word ANDed with the candidate word first (words past the
// candidate buffer are not restricted).
void or_mask_dynamic_candidate_additions(const ConstraintState& state, std::span<std::uint32_t> mask,
                                         std::span<const std::uint32_t> candidates);

// The shared recursive entry: false (declined, nothing touched) for a
// constraint that does not use recursive provider coordinates.
base::Result<bool> try_fill_recursive_mask_shared(const ConstraintState& state, std::span<std::uint32_t> mask);

// The core of the three non-recursive entries. On an error the caller's
// words are exactly as they were before the call, apart from the zeroed
// tail past the body (the walk runs in scratch and is copied on success).
base::Result<void> fill_mask_dynamic_impl(const ConstraintState& state, std::span<std::uint32_t> mask,
                                          bool additive, std::optional<std::span<const std::uint32_t>> candidates);

// The state's whole mask over `constraint.mask_len()` words (end-token bits
// clear), for queries that try masks on copies of a state.
std::vector<std::uint32_t> dynamic_mask_for_forced(const ConstraintState& state);

}  // namespace kestrix::runtime::dynamic_mask
