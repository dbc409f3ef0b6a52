// The generic walk's instances over FullWalkConfigTransitions (see walk_instances.h).
#include "runtime/dynamic_mask/full_walk.h"
#include "runtime/dynamic_mask/walk_instances.h"

namespace kestrix::runtime::dynamic_mask {

KESTRIX_WALK_INSTANCES(, FullWalkConfigTransitions)

}  // namespace kestrix::runtime::dynamic_mask
