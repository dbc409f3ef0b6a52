// Epsilon elimination of acyclic NWAs: an equivalent NWA without epsilon
// edges, keeping every state and its id.
//
// An epsilon edge of weight e from p to q gives p every labelled edge and
// the final weight of q, each restricted to e. States are folded in reverse
// topological order, so each epsilon target is already epsilon-free when its
// sources copy it: a chain of k epsilon edges costs k folds, not one walk per
// path. Within one output state, edges of equal (label, target) are united
// into one and targets ascend within a label; edges and final weights of
// empty weight are dropped. Nothing is trimmed: unreachable states keep
// their ids and get their folded edges. The start list is copied unchanged.
#pragma once

#include "kestrix/base/result.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::weighted_automata {

// Errors, checked before anything is built: "epsilon target out of range" or
// "transition target out of range" for the first offending edge in state
// order (each state's epsilon edges before its labelled ones), then
// "epsilon elimination requires an acyclic NWA" for a cycle through any
// edges.
base::Result<NWA, Error> eliminate_acyclic_epsilons(const NWA& nwa);

}  // namespace kestrix::weighted_automata
