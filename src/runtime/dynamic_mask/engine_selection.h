// Walk engine selection: decides how the vocabulary walk of a seeded state
// runs (no walk, one guarded root at a time, or all roots in one engine) and
// which engine runs it. See engine_selection.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kestrix/base/result.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/scan_cache.h"
#include "runtime/dynamic_mask/seeding.h"

namespace kestrix::runtime::dynamic_mask {

// Runs the walk of `branches` into `out` (all of it is written on success
// with true). `known`: optional words whose set bits are tokens already
// settled for this output; only engines that can skip them read them.
// Success with false means an engine declined; the output is then not
// trustworthy. Every walker ends with the special-token finish.
base::Result<bool> try_full_walk_mask_in_output_scope(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                      const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                                      DynamicNfaScanCache& scan, std::span<std::uint32_t> out,
                                                      std::optional<std::span<const std::uint32_t>> known);

// Whether guarded roots may be walked together rather than one at a time:
// 2 to 8 branches, acceleration on, none transparent, no guarded branch on
// lexer state `s`, and every unguarded branch with an exact state on `s`.
bool joint_initial_guard_walk_enabled(const DynamicBranches& branches, std::uint32_t s);

}  // namespace kestrix::runtime::dynamic_mask
