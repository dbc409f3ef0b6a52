// The dense walk for walk tokenizers whose start is an epsilon state over
// deterministic dispatch roots.
//
// What: such a tokenizer has no flat rows of its own for the dense walk to
// start from (its start state is a set of states), but every state behind
// the start is an ordinary deterministic state with a flat row. The
// dispatch roots taken together are the root of one table over sets of
// states: the subset table stored for exactly those roots when some walk
// stored one (see subset16.h), else the lazy-union table (lazy_union.h),
// which interns only the sets the walk meets. Each pending root branch, a
// configuration of the scan cache, is rewritten into the table state of
// its physical states, and the dense walk runs over the table with the
// dispatch roots' state as its restart state. Roots with pending guard
// memories are dispatched one at a time without them and their blocked
// tokens cleared, since a remembered state is a configuration of the scan
// cache that the table does not number.
// When: tried first by the engine selection, for walk tokenizers with
// epsilon transitions and scalar deterministic dispatch.
// Cost: one pass over the branches' configurations; no table build (the
// lazy-union cache keeps what walks interned, for every state on the
// vocabulary).
// Failure: a decline (false) leaves the caller's words untouched and the
// front end goes on with its other engines: no dispatch roots, a
// configuration a cached subset table never reached, a busy lazy-union
// lock, a set the lazy-union cache cannot take, a lazy walk that met an
// invalid union, or any per-root decline. Errors of the scan cache, the
// blocked masks and the walk are passed on.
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

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

// `scope`: tokens the caller already allows (the walks may skip subtrees
// made only of them).
base::Result<bool> try_scalar_dispatch(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                       const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                       DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                       std::optional<std::span<const std::uint32_t>> scope = std::nullopt);

// The sorted physical states of configuration `config` without those with
// epsilon transitions; none when a state lies outside the tokenizer.
base::Result<std::optional<PhysicalStates>> dispatch_table_states(const DynamicNfaScanCache& scan,
                                                                 std::uint32_t config);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
