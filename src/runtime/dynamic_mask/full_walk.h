// The generic full walk: the token mask of one constraint state in a single
// depth-first pass over the vocabulary trie's pre-order op stream.
//
// Along every trie path the walk carries the lexer coordinates the path's
// bytes reach (in the id space of the transition table `T`) and the parser
// nodes the terminals completed on the way produced. A token whose path still
// has a live branch at its end, and whose end is an admissible token boundary
// (walk_endpoints.h), is allowed; a subtree where no branch survives is
// disallowed in one jump.
//
// Cost: one table cell per consumed byte of every live branch; dead subtrees
// are skipped whole (op index and token cursor recomputed from the child
// node), and probes after scalar steps prune subtrees whose coordinate can no
// longer end a token on its parser node. Parser work is the only part that
// can grow with the input, and it goes through the resource-limited advance
// of the parser cache.
//
// Tricky: the loop never recurses. The depth frames are the DFS stack; an
// edge-start op reloads the frame of its parent depth, so siblings never see
// each other's state. Branches carrying a prune guard always live in multi
// mode: the plain one- and two-branch modes hold no guard, and the walk never
// collapses a guarded branch into them (a guard is never dropped).
//
// The walk is a template over the table and two compile-time switches so the
// innermost loop is specialised once per call rather than branching per op:
//   ONE_ROOT         - the caller has exactly one seed. The single-root
//                      shortcuts (hot lane, word route, masters, direct first
//                      match) come later; today this form runs the general
//                      walk and the places where they go are marked
//                      "single-root shortcut".
//   DEFER_FINALIZER  - the deferred finalizer, likewise not built yet; the
//                      general stepping is used.
#pragma once

#include <cstdint>
#include <span>

#include "kestrix/base/result.h"
#include "kestrix/runtime/dynamic_mask_trie.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"

namespace kestrix::runtime::dynamic_mask {

struct DynamicBranch;  // runtime/dynamic_mask/seeding.h

// Mode words of a walk position. Table coordinates stay below 0xFFFFFFFC.
inline constexpr std::uint32_t kFullWalkSplitPair = 0xFFFFFFFCu;
inline constexpr std::uint32_t kFullWalkSharedPair = 0xFFFFFFFDu;
inline constexpr std::uint32_t kFullWalkMulti = 0xFFFFFFFEu;
inline constexpr std::uint32_t kFullWalkDead = 0xFFFFFFFFu;

// Computes the mask of `state` into `output` (bit i of word w is original
// token 32w + i) by walking `trie` from `seeds` with `table`.
//
// `trie` is the vocabulary's own trie or one of its leftover slice tries;
// token markers and subtree tables are taken from whichever owns it.
//
// Returns true when the mask was written; false when the walk declined (only
// the single-root shortcuts decline, none of which exists yet, so today the
// answer is always true); an error when the reset coordinate cannot be formed
// or a seed's guard cannot be built. Lexer-step errors are not returned: the
// table records them, and the caller's `table.finish()` reports them. On an
// error the output's content is unspecified.
template <class T, bool ONE_ROOT, bool DEFER_FINALIZER>
base::Result<bool> try_full_walk_mask_with_table(const ConstraintState& state, const DynamicMaskVocab& vocabulary,
                                                 const DynamicMaskTrie& trie, std::span<const DynamicBranch> seeds,
                                                 std::span<std::uint32_t> output, T& table);

}  // namespace kestrix::runtime::dynamic_mask

// The definition follows in the same header (template over the table).
