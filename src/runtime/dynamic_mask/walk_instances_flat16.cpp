// The generic walk's instances over FullWalkFlat16 (see walk_instances.h).
#include "runtime/dynamic_mask/full_walk.h"
#include "runtime/dynamic_mask/walk_instances.h"

namespace kestrix::runtime::dynamic_mask {

KESTRIX_WALK_INSTANCES(, FullWalkFlat16)

}  // namespace kestrix::runtime::dynamic_mask
