// Minimisation of acyclic, epsilon-free, token-deterministic NWAs without
// determinising them.
//
// Token-deterministic: no epsilon edges, and the edges of one state on one
// label carry pairwise disjoint weights, so the automaton restricted to one
// (TSID, token) pair is deterministic. The minimiser trims every edge weight
// to what its target can still accept (the weight push), sorts the live
// reachable states into levels by height, merges the states of one level
// that agree on every pair both can accept (first fit, in state order), and
// rebuilds an NWA over the merged states. Output states are numbered level
// by level from height 0 (states without edges) upwards.
//
// KESTRIX_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED (present, any value) skips
// the push and takes a state's domain as the union of its final weight and
// edge weights; the input must then really be trimmed. Edges that would lead
// to a state without an output state are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::weighted_automata {

// The only error: "token-deterministic NWA minimization requires an acyclic
// epsilon-free automaton" (a cycle, an epsilon edge or a target out of
// range). Token-determinism itself is the caller's guarantee.
base::Result<NWA, Error> minimize_token_deterministic_nwa_owned(NWA nwa);

// No epsilon edge, and every label's edge weights pairwise disjoint.
bool is_token_deterministic_epsilon_free(const NWA& nwa);

// Kahn's order over labelled edges (FIFO, ascending ids first); nothing when
// a state has an epsilon edge, a target is out of range or there is a cycle.
std::optional<std::vector<std::uint32_t>> topo_order(const NWA& nwa);

// States reachable from the start list over labelled edges of any weight;
// start ids out of range are ignored.
std::vector<bool> reachable_from_starts(const NWA& nwa);

// The quotient of a union of source automata whose token domains are
// pairwise disjoint: for every (TSID, token) pair the edges and final weights
// of at most one source carry it, so states of equal height from different
// sources can share one output state without changing any word's weight
// for any pair, and sharing only within a height keeps the result acyclic.
// No weight is compared. `sources` gives each state's source (none: the
// state is never merged). Per height, states join the first group (in
// creation order) that holds no state of their source; start states, entered
// with the full weight rather than their source's pairs, only share with
// start states. Output states run
// height by height from 0 upwards, groups in creation order. The result
// means the same only when the sources really are disjoint: the caller's
// guarantee. Unreachable states are dropped.
//
// Errors: "token-deterministic NWA source metadata length mismatch" (checked
// first), "source-domain token NWA quotient requires an acyclic epsilon-free
// automaton".
//
// KESTRIX_PROFILE_TOKEN_NWA_QUOTIENT_PARTS (presence) prints how many parts
// each output edge united (1 to 7, and 8 or more).
base::Result<NWA, Error> quotient_disjoint_source_nwa_owned(NWA nwa,
                                                           std::span<const std::optional<std::size_t>> sources);

// Profile lines of this file: KESTRIX_PROFILE_COMPILE,
// KESTRIX_PROFILE_COMPILE_SUMMARY or KESTRIX_PROFILE_TOKEN_NWA_MINIMIZE
// present.
bool token_nwa_profile_enabled();

// 0 for a state without labelled edges, else 1 + the largest height of its
// targets. `order` is a topological order covering every state.
std::vector<std::uint32_t> heights(const NWA& nwa, std::span<const std::uint32_t> order);

}  // namespace kestrix::weighted_automata
