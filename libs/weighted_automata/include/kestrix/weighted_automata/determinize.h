// Weighted determinisation: the subset construction that turns an acyclic
// NWA into a DWA giving every label word the same weight.
//
// A DWA state stands for a subset: the NWA states a word can reach, each
// with the union over the word's paths into it of the path weight. A
// subset's transition on a label carries the union of its members' edge
// contributions on that label; the target subset is the epsilon closure of
// those contributions grouped by target. A subset's final weight is the
// union over its members of member weight ∩ member final weight.
//
// Output numbering: state 0 is the start subset, the others follow in the
// order their subsets are first reached, expanding the queue breadth-first
// and the labels of one subset in ascending signed order. Equal subsets
// (same states, equal weights) are one state; subsets that differ only in
// weight are different states. The output depends on nothing but the NWA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::weighted_automata {

// Bounds of one determinisation. A construction that would pass either
// raises the compile resource limit ("resource limit exceeded: ...") and
// leaves nothing behind.
struct WeightedDeterminizeBudget {
  // Estimated bytes of the subsets, states and transitions built so far.
  // 1 GiB: a million DWA states with subsets of 16 members and a million
  // transitions cost about 600 MiB by the estimates in determinize.cpp, so
  // the automata of real grammars fit while an exponential blow-up stops
  // long before the machine runs out of memory.
  std::uint64_t memory_bytes = std::uint64_t{1} << 30;
  // NWA edge reads and epsilon-closure steps: 2^32, tens of seconds of work,
  // far past any real automaton yet a bound on a hostile one (the subset
  // construction reads each edge once per subset holding its source).
  std::uint64_t work = std::uint64_t{1} << 32;
};

// The DWA of an acyclic NWA. A cyclic NWA gives the error "weighted
// determinization currently supports only acyclic NWAs". An NWA without
// start states gives the one-state DWA of DWA::with_start_state. Every
// start state and edge target must be a state of the NWA.
//
// Fast paths (all give the same DWA, state numbers included, apart from
// singleton normalisation, which changes subsets but no word's weight):
//   - the labelled edges of each NWA state are grouped by edge weight, so a
//     member weight is intersected once per distinct edge weight;
//   - a label whose targets have no epsilon edges skips the closure: its
//     target subset is united per target directly (by sorted point unions
//     when every contribution holds a single TSID);
//   - a label with one contribution into a state without epsilon edges is a
//     direct singleton, answered from a (target, weight) cache; normalised,
//     its subset carries the full weight instead of the edge weight, so all
//     direct edges into one NWA state share one DWA state;
//   - waves: on a pool of two or more threads, up to a wave limit of queued
//     subsets are expanded together and their labels prepared in parallel.
//
// Environment (presence switches count whatever their value; a DISABLE
// switch wins over its twin; numbers are trimmed decimals with an optional
// leading '+', unparsable ones taking the default):
//   KESTRIX_PROFILE_DETERMINIZE: exactly "1" prints the profile lines.
//   KESTRIX_DETERMINIZE_NORMALIZE_SINGLETONS / KESTRIX_DISABLE_...: force
//     normalisation on or off; otherwise it is on from
//     KESTRIX_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES NWA states (16384).
//   KESTRIX_DETERMINIZE_PARALLEL_DIRECT_WAVES / KESTRIX_DISABLE_...: waves on
//     or off; otherwise on for NWAs of 128 states or more. Never on a pool of
//     one thread.
//   KESTRIX_DETERMINIZE_WAVE_MAX: subsets per wave (1000; 0 means 1000).
//   KESTRIX_DETERMINIZE_PARALLEL_DIRECT_LABELS: prepare labels in parallel
//     outside waves too.
//   KESTRIX_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS: when normalisation is
//     on, compare with an unnormalised run; a difference fails with
//     "normalized-singleton determinization differs on labels [..]".
//   KESTRIX_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE: compare with a run
//     without weight groups; a difference fails with "grouped-weight
//     determinization differs from the ordinary path on labels [..]".
base::Result<DWA, Error> determinize(const NWA& nwa, const WeightedDeterminizeBudget& budget = {});

// The construction itself, with its switches given rather than read (the
// wave and parallel-label switches are still read from the environment).
struct DeterminizeOptions {
  bool grouped = true;
  bool profile = false;
  bool normalize_direct_singletons = false;
};
base::Result<DWA, Error> determinize_with_options(const NWA& nwa, const DeterminizeOptions& options,
                                                  const WeightedDeterminizeBudget& budget = {});

// Whether determinize normalises direct singletons for an NWA of this size.
bool normalize_direct_singletons_enabled(std::size_t nwa_states);
// Subsets expanded per wave.
std::size_t determinize_wave_limit();

// The DWA of an acyclic NWA whose accepted words have at most two labels,
// built without subsets: the words of up to two labels that lead from each
// state to acceptance are computed bottom-up, those of the start states are
// united, and the language is written out as a trie of depth two. Every word
// weighs what determinize gives it, but edge weights come from accepted words
// only (a path that never accepts adds nothing to them).
//
// States: 0 the start (final with the empty word's weight); then one state
// per first label a, ascending, final with the weight of [a] and reached by
// an edge carrying the union of the weights of [a] and every [a, b]; one
// shared end state with the full final weight, numbered right after the
// state of the smallest first label with a two-label word, reached from s_a
// on b with the weight of [a, b]. So {[5], [7, 1], [9, 2]} give s_5 = 1,
// s_7 = 2, end = 3, s_9 = 4.
//
// Errors: "depth-2 weighted determinization supports only acyclic NWAs";
// "depth-2 determinization received an accepted path deeper than two labels"
// when a path of three or more labels accepts with a non-empty weight
// (one whose weight intersects to empty is ignored).
base::Result<DWA, Error> determinize_depth2(const NWA& nwa);

// The weighted epsilon closure of `weights` (NWA state -> weight): along an
// epsilon edge of weight e, a state of weight w passes w ∩ e to the target,
// where it is united with what the target already holds, until nothing
// grows. A state outside the NWA has no epsilon edges.
std::map<std::uint32_t, Weight> epsilon_closure(const NWA& nwa, std::map<std::uint32_t, Weight> weights);

// A canonical subset: entries ascending by NWA state, no empty weight.
using DeterminizedSubset = std::vector<std::pair<std::uint32_t, Weight>>;
DeterminizedSubset canonicalize(const std::map<std::uint32_t, Weight>& weights);

}  // namespace kestrix::weighted_automata
