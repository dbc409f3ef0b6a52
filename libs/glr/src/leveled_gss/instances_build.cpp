// The GSS templates for the library's accumulators (TerminalsDisallowed and
// NoAcc), instantiated once here (the headers declare them extern, so
// other units do not generate them again): the node level, promotion,
// merging, building and the walks. The operations built on them are in
// instances_edit.cpp.
#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/promote.h"
#include "kestrix/glr/ds/leveled_gss/upper.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"

namespace kestrix::glr::ds::leveled_gss {

KESTRIX_GSS_UPPER_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_UPPER_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_PROMOTE_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_PROMOTE_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_MERGE_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_MERGE_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_BUILD_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_BUILD_INSTANCES(, accumulator::NoAcc)
KESTRIX_GSS_WALKS_INSTANCES(, accumulator::TerminalsDisallowed)
KESTRIX_GSS_WALKS_INSTANCES(, accumulator::NoAcc)

}  // namespace kestrix::glr::ds::leveled_gss
