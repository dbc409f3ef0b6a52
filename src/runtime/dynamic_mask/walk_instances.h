// The generic walk's instances the engine selection calls, each compiled in
// a unit of its own (walk_instances_config.cpp, walk_instances_flat16.cpp,
// walk_instances_flat32.cpp): twelve instances of one large template in the
// selection's unit made it the slowest unit of the build and its critical
// path. Including this header stops a unit from instantiating them again.
#pragma once

#include <cstdint>

#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_walk_table.h"
#include "runtime/dynamic_mask/full_walk.h"

#define KESTRIX_WALK_INSTANCE(KIND, T, ONE_ROOT, DEFER)                                                     \
  KIND template base::Result<bool> try_full_walk_mask_with_table<T, ONE_ROOT, DEFER>(                       \
      const ConstraintState& state, const DynamicMaskVocab& vocabulary, const DynamicMaskTrie& trie,          \
      std::span<const DynamicBranch> seeds, std::span<std::uint32_t> output, T& table);

#define KESTRIX_WALK_INSTANCES(KIND, T)          \
  KESTRIX_WALK_INSTANCE(KIND, T, true, true)     \
  KESTRIX_WALK_INSTANCE(KIND, T, true, false)    \
  KESTRIX_WALK_INSTANCE(KIND, T, false, true)    \
  KESTRIX_WALK_INSTANCE(KIND, T, false, false)

namespace kestrix::runtime::dynamic_mask {

KESTRIX_WALK_INSTANCES(extern, FullWalkConfigTransitions)
KESTRIX_WALK_INSTANCES(extern, FullWalkFlat16)
KESTRIX_WALK_INSTANCES(extern, FullWalkFlat32)

}  // namespace kestrix::runtime::dynamic_mask
