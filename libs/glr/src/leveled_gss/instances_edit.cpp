// The GSS templates for the library's accumulators (TerminalsDisallowed and
// NoAcc), instantiated once here (the headers declare them extern, so
// other units do not generate them again): popping, absorbing, the shifts,
// the in-place edits, isolation, fusing and virtual stacks. The node level,
// merging and building are in instances_build.cpp.
#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/glr/ds/leveled_gss/absorb.h"
#include "kestrix/glr/ds/leveled_gss/fuse.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/glr/ds/leveled_gss/isolate.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/shifts.h"
#include "kestrix/glr/ds/leveled_gss/virtual_stack.h"

namespace kestrix::glr::ds::leveled_gss {

KESTRIX_GSS_POP_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_POP_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_ABSORB_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_ABSORB_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_SHIFTS_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_SHIFTS_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_INPLACE_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_INPLACE_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_ISOLATE_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_ISOLATE_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_FUSE_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_FUSE_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_VIRTUAL_STACK_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_VIRTUAL_STACK_INSTANCES(, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
