// Walk engine selection: decides how the vocabulary walk of a seeded state
// runs (no walk, one guarded root at a time, or all roots in one engine) and
// which engine runs it. See engine_selection.cpp.
#pragma once

#include <array>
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

// Which engine takes a walk that is not split per guarded root. `Automatic`
// is the library's own choice; the others force one engine so that tests
// and benchmarks can compare engines on the same requests. A forced flat
// walk (generic or dense) still needs flat rows that fit the walk tokenizer
// (an epsilon-free tokenizer with 16- or 32-bit rows), and the dense walk a
// trie of parent depth at most 254; without them the next engine answers.
// `Automatic` takes the dense walk wherever it applies. Process-wide, read
// at every walk.
enum class WalkEngineRoute : std::uint8_t { Automatic, ConfigWalk, FlatWalk, DenseWalk };
void set_walk_engine_route(WalkEngineRoute route);
WalkEngineRoute walk_engine_route();

// The walks each generic engine ran on the calling thread, by engine and by
// one root (index 1) or several (index 0): what tests read to see which
// engine served their requests.
enum class WalkEngine : std::uint8_t {
  Config = 0,
  Flat16 = 1,
  Flat32 = 2,
  DenseFlat16 = 3,
  DenseFlat32 = 4,
  ScalarDispatch = 5
};
struct WalkEngineCounts {
  std::array<std::array<std::uint64_t, 2>, 6> walks{};
  std::uint64_t of(WalkEngine e, bool one_root) const { return walks[static_cast<std::size_t>(e)][one_root ? 1 : 0]; }
};
WalkEngineCounts& walk_engine_counts();

}  // namespace kestrix::runtime::dynamic_mask
