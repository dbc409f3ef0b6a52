// Minimisation of acyclic weighted DWAs with forward-domain don't-cares.
//
// The minimiser shrinks an acyclic DWA without changing the weight of any
// label word. Each state has a forward domain: the (TSID, token) pairs on
// which its behaviour counts. Pairs outside it can never reach an accepting
// end through the state, so two states may become one when they agree on
// the pairs that lie in both their domains. That relation is not
// transitive, so states are grouped by greedy colouring, height by height
// (height = length of the longest path to a sink), each height once every
// lower height is coloured; every colour becomes one output state whose
// weights are the unions of its members' weights.
//
// Output numbering: height 0 first, then upwards; the start state is the
// only state of the largest height and so becomes the last output state.
//
// Two modes:
//   - ordinary: weights are pushed first (every transition weight cut down
//     to what its target can still accept), and the forward domain of a
//     state is what some word from it accepts;
//   - path-conditioned: no pushing; the forward domain of a non-start state
//     is the union of the weights entering it (the start state's is full).
//     Merging restricts each member's weights to its own domain, so pairs a
//     member never sees cannot leak into words that reach another member.
//
// Environment:
//   KESTRIX_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT (presence): skip the
//     direct path for automata of at most 192 states.
//   KESTRIX_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS (presence): in
//     path-conditioned mode, compare the result with the input by
//     find_difference and stop on any difference.
//   KESTRIX_WEIGHT_UNION_COALESCE_TOKEN_RANGES (read once per process):
//     merged weights are united with token-range coalescing unless unset or
//     "", "0" or "false".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/weighted_automata/dwa.h"

namespace kestrix::weighted_automata {

// ----- entry points -----

// A copy of the automaton, minimised when it has states and is acyclic
// (the argument's acyclicity cache is filled).
DWA minimize(const DWA& dwa);
// Minimised when it has states and is acyclic, else returned unchanged.
DWA minimize_owned(DWA dwa);
DWA minimize_owned_path_conditioned(DWA dwa);
// The class order tunes colourings for large heights; 0 turns it off.
DWA minimize_owned_with_pointwise_class_order(DWA dwa, std::uint8_t pointwise_class_order);
// Without the pre-tests: a cyclic automaton still comes back unchanged
// because it has no topological order.
DWA minimize_acyclic_owned(DWA dwa);
DWA minimize_acyclic_owned_impl(DWA dwa, std::uint8_t pointwise_class_order, bool path_conditioned);

// ----- building blocks, exposed for their tests -----

// Kahn's order: in-degree-0 states ascending first, then each state once its
// last incoming transition is processed. None for a cycle. Targets outside
// the automaton are ignored.
std::optional<std::vector<std::uint32_t>> compute_topo_order(const DWA& dwa);

struct PushedWeights {
  std::vector<std::uint32_t> order;
  bool changed = false;
  std::vector<Weight> forward_domains;
};
// Cuts every transition weight down to the target's forward domain and
// removes transitions into states that accept nothing. None (and the
// automaton untouched) for a cycle.
std::optional<PushedWeights> push_weights(DWA& dwa);

// a ∩ b through a per-pass memo keyed by the two identities. The memo holds
// its results; the caller keeps the operands alive while the memo lives.
struct IdentityPairHash {
  std::size_t operator()(const std::pair<std::uintptr_t, std::uintptr_t>& k) const {
    return static_cast<std::size_t>(k.first * 0x9e3779b97f4a7c15ull ^ (k.second + 0x7f4a7c15ull + (k.first << 6)));
  }
};
using IntersectionMemo = std::unordered_map<std::pair<std::uintptr_t, std::uintptr_t>, Weight, IdentityPairHash>;
Weight memoized_intersection(IntersectionMemo& memo, const Weight& a, const Weight& b,
                             const weight::WeightIntersectionIndex* index_of_b);

// Comparisons of weights on a domain. They sweep the stored entries and
// build no restricted weight (a full argument is settled first).
// a ∩ domain == b ∩ domain.
bool weights_equal_on_domain(const Weight& a, const Weight& b, const Weight& domain);
// x ∩ y ∩ z holds a token.
bool token_sets_intersect_three(const weight::TokenSet& x, const weight::TokenSet& y, const weight::TokenSet& z);
// a ∩ d1 ∩ d2 == b ∩ d1 ∩ d2.
bool weights_equal_on_domain_intersection(const Weight& a, const Weight& b, const Weight& d1, const Weight& d2);
// w ∩ d1 ∩ d2 is empty.
bool weight_is_disjoint_from_domain_intersection(const Weight& w, const Weight& d1, const Weight& d2);
// Two label-sorted (label, weight) lists agree on d1 ∩ d2 label by label, a
// label missing on one side counting as the empty weight.
bool sorted_weights_compatible_on_domain_intersection(std::span<const std::pair<std::int32_t, Weight>> left,
                                                      std::span<const std::pair<std::int32_t, Weight>> right,
                                                      const Weight& d1, const Weight& d2);

struct ProductiveTransition {
  Weight weight;
  std::int32_t label = 0;
  std::uint32_t target = 0;
};

// The transitions and final weights that one output state collects.
struct MergedStateBuilder {
  std::vector<Weight> final_weights;
  // label -> (target colour, weights to unite), in label order.
  std::map<std::int32_t, std::pair<std::uint32_t, std::vector<Weight>>> transitions;

  // The first colour recorded for a label stays.
  void add_transition(std::int32_t label, std::uint32_t target_color, Weight weight);
};

// Adds the state's final weight and its transitions into coloured targets
// with non-empty weights. When `restrict_to` is given, every weight is
// intersected with it first.
void merge_state_into_builder(std::uint32_t state, std::size_t local, const DWA& dwa,
                              const std::vector<std::uint32_t>& colors, std::vector<MergedStateBuilder>& builders,
                              std::size_t builder_base, const Weight* restrict_to = nullptr);

// Builder i becomes output state i; every weight is the union of what was
// collected, and empty unions drop the final weight or the transition.
DWA reconstruct_dwa(std::size_t start, const std::vector<std::uint32_t>& colors,
                    std::vector<MergedStateBuilder> builders);

// The union of the weights (with token-range coalescing when switched on).
Weight batch_build_weight(std::vector<Weight> weights);
// The coalescing switch as the environment gives it now; batch_build_weight
// keeps the answer of its first call for the life of the process.
bool read_token_range_coalescing_switch();

// One state as the class colourings see it, all lists sorted by label.
struct ClassProfile {
  // Productive transitions into coloured targets.
  std::vector<std::pair<std::int32_t, std::uint32_t>> target_colors;
  // Every productive transition.
  std::vector<std::pair<std::int32_t, Weight>> weights;
  std::optional<Weight> final_weight;
};
ClassProfile build_class_profile(std::uint32_t state, const std::vector<std::uint32_t>& colors,
                                 const std::vector<std::vector<ProductiveTransition>>& productive, const DWA& dwa);

struct HybridColoring {
  // Local colour per candidate, in candidate order.
  std::vector<std::size_t> colors;
  // When present, one ready builder per local colour.
  std::optional<std::vector<MergedStateBuilder>> builders;
};

// The colouring of one height on the general path. Small candidate sets
// (at most 16, or at most 64 with narrow domains) are coloured pairwise;
// larger ones are first split into exact classes (states that cannot be
// told apart at all, ordered by their first state), and the classes are
// coloured by one of three merges:
//   - the overlap-indexed greedy merge, which indexes each group's members
//     by the TSIDs their domains cover and summarises large groups: chosen
//     up front for at most 64 classes whose profile weights hold 8192 TSID
//     ranges or more (the token-behaviour colourings would walk them all);
//   - otherwise the pointwise colouring (minimize_pointwise.h), which also
//     hands back ready merged-state builders, or with
//     KESTRIX_POINTWISE_TSID_RANGES on the TSID-range colouring;
//   - a token-behaviour colouring that declines hands over to the
//     overlap-indexed merge.
//
//   KESTRIX_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL (presence): always take
//     the class road.
//   KESTRIX_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED ("", "1" or "true",
//     trimmed, any letter case): choose the overlap-indexed merge up front.
//   KESTRIX_POINTWISE_TSID_RANGES (on unless unset, "", "0" or "false",
//     trimmed, any letter case; "auto" lets short ranges go pointwise): the
//     TSID-range colouring instead of the pointwise one.
//   KESTRIX_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS: the pointwise overlay
//     cache's slot count (see direct_overlay_slot_count).
//   KESTRIX_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT ("0", "no",
//     "off" or "false"): pointwise colours without ready builders.
//   KESTRIX_PROFILE_COMPILE / KESTRIX_PROFILE_COMPILE_SUMMARY (presence):
//     profile lines of every stage on standard error.
HybridColoring build_and_color_hybrid(const DWA& dwa, const std::vector<std::uint32_t>& candidates,
                                      const std::vector<Weight>& forward_domains,
                                      const std::vector<std::uint32_t>& colors,
                                      const std::vector<std::vector<ProductiveTransition>>& productive,
                                      std::uint8_t pointwise_class_order, bool monotone_pointwise);

// Greedy colouring: each candidate joins the first colour all of whose
// members it is compatible with, else opens a new one. Colour indices per
// candidate, in candidate order.
std::vector<std::size_t> build_and_color_pairwise_greedy(
    const DWA& dwa, const std::vector<std::uint32_t>& candidates, const std::vector<Weight>& forward_domains,
    const std::vector<std::uint32_t>& colors, const std::vector<std::vector<ProductiveTransition>>& productive);

}  // namespace kestrix::weighted_automata
