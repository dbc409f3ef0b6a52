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

// 0 for a state without labelled edges, else 1 + the largest height of its
// targets. `order` is a topological order covering every state.
std::vector<std::uint32_t> heights(const NWA& nwa, std::span<const std::uint32_t> order);

}  // namespace kestrix::weighted_automata
