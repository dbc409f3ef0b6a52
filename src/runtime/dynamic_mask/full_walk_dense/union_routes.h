// The routes that walk several lexer states of one parser stack set as one
// root: over a cached subset table, or over the lazy-union table.
//
// What: the flat 16-bit dispatch hands its root branches here when they
// share one parser stack set (the same GSS object) and carry no pending
// guard memories; their lexer states, sorted and deduplicated, are the root
// set. A cached subset table that interned exactly that set is walked from
// its state; two to four states take the lazy-union table when its lock is
// free (a busy lock sends the call to the plain walk); other sets take the
// subset table stored for them, built here on a miss. The scalar dispatch
// takes the lazy-union table when no subset table for its dispatch roots
// is cached.
// Failure: a lazy walk that set the table's invalid flag is thrown away:
// the cache is cleared under the blocking lock and the caller's plain walk
// (flat 16-bit) or decline (scalar dispatch) follows, with the caller's
// words as they were. A lazy-union table that cannot be made (the roots'
// union does not fit) sends the flat 16-bit route on to the subset table,
// after clearing the cache when it was full. Errors of the walks are
// passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/scan_cache.h"
#include "runtime/dynamic_mask/seeding.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

// What the union routes did on the calling thread (tests and benchmarks).
struct UnionRouteCounts {
  std::uint64_t lazy_walks = 0;       // walks over the lazy-union table
  std::uint64_t subset_walks = 0;     // flat 16-bit root sets walked over a subset table
  std::uint64_t subset_builds = 0;    // subset tables built by the flat 16-bit route
  std::uint64_t busy = 0;             // lazy routes that found the lock taken
  std::uint64_t invalid_walks = 0;    // lazy walks dropped for the invalid flag
};
UnionRouteCounts& union_route_counts();

// Test and benchmark hook: the lazy-union route off (the flat 16-bit
// dispatch then takes the subset table for two to four states too, and the
// scalar dispatch builds the subset table for its roots on a miss).
// Process-wide; none restores the default (on).
void set_lazy_union_route_override(std::optional<bool> enabled);
bool lazy_union_route_enabled();

// The flat 16-bit dispatch's union routes for `roots` (the incoming root
// branches) from the restart state `initial`; none when no union route
// applies and the caller walks the plain table over `roots`.
std::optional<base::Result<bool>> try_flat16_union_route(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                         const DynamicMaskTrie& trie, const DynamicBranches& roots,
                                                         DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                                         const FastTokenizerTransitions::Flat16& flat,
                                                         std::uint32_t initial);

// The scalar dispatch's lazy route: the branches' configurations rewritten
// into lazy-union states over the dispatch roots `dispatch_roots`, walked
// into a scratch buffer that replaces `words` on success. False (words
// untouched) for a busy lock, a table that cannot be made, a set that
// cannot be interned, no branch left, a declined walk or a walk that set
// the invalid flag.
base::Result<bool> scalar_dispatch_lazy_route(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                              const DynamicMaskTrie& trie, const DynamicBranches& branches,
                                              DynamicNfaScanCache& scan, std::span<std::uint32_t> words,
                                              std::span<const std::uint32_t> dispatch_roots, bool profile,
                                              std::optional<std::span<const std::uint32_t>> scope = std::nullopt);

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
