// InitialPruneGuard: a root's pending terminal triples before the walk, and
// the tokens they block outright (the blocked output mask). See
// initial_prune_guard.cpp for the analysis and its fallbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/seeding.h"

namespace kestrix::runtime::dynamic_mask {

struct InitialPruneGuard {
  // Sorted, without duplicates; absent rather than empty.
  PendingTerminalTriples memories;

  // (s, s, t) for every pair of the accumulator: roots whose mask state is
  // the accumulator's own state.
  static InitialPruneGuard new_recursive(const glr::accumulator::TerminalsDisallowed& accumulator);

  // The tokens some triple blocks: reading the token's bytes from the
  // triple's mask state reaches a state that matches the triple's terminal.
  // `words` words in the caller's mask layout; absent when the guard has no
  // memories. Results are cached in the constraint's runtime vocabulary
  // under the (source state, terminal) pairs.
  base::Result<SharedU32> blocked_output_mask(const Constraint& constraint, std::size_t words) const;
  // The same against an explicit vocabulary (the one the mask request uses).
  base::Result<SharedU32> blocked_output_mask_for_vocab(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                                        std::size_t words) const;
};

}  // namespace kestrix::runtime::dynamic_mask
