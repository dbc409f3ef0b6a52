// Bundle-group determinisation: a list of (token-set weight, acyclic DFA
// over stack labels) groups becomes one DWA whose weight for a label word is
// the union of the weights of exactly the groups whose DFA accepts it.
//
// A subset construction over the product of the group DFAs: a bundle state
// is a set of (group, DFA state) members, at most one per group. An edge
// carries the union of the weights of the groups still alive after it, a
// state's final weight the union of its accepting groups. A group that has
// left a subset never comes back, so live sets only shrink along a path and
// the DWA's reading (intersection of the edge weights, then the final
// weight) is exactly the union over the accepting groups. States are
// numbered breadth first, labels visited in signed order (pushes first).
//
// One general construction and, for at most eight groups, variants that
// read every union off a table of the 2^n subset unions; all of them build
// the same automaton, state for state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::parser_dwa::templates {

// Where a group's DFA lives: borrowed from the templates (one terminal), shared
// with the group-DFA cache, or owned (a union built for one bundle).
class BundleGroupDfa {
 public:
  enum class Kind : std::uint8_t { Borrowed, Shared, Owned };
  static BundleGroupDfa borrowed(const finite_automata::DFA& dfa) { return BundleGroupDfa(&dfa); }
  static BundleGroupDfa shared(std::shared_ptr<const finite_automata::DFA> dfa) {
    return BundleGroupDfa(std::move(dfa));
  }
  static BundleGroupDfa owned(finite_automata::DFA dfa) { return BundleGroupDfa(std::move(dfa)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const finite_automata::DFA& dfa() const;

 private:
  template <class V>
  explicit BundleGroupDfa(V v) : v_(std::move(v)) {}
  std::variant<const finite_automata::DFA*, std::shared_ptr<const finite_automata::DFA>, finite_automata::DFA> v_;
};

struct BundleGroup {
  weight::Weight weight;
  BundleGroupDfa dfa;
};

struct BundleGroupDeterminizeProfile {
  double det_pop_ms = 0;
  double det_alive_ms = 0;
  double det_final_ms = 0;
  double det_collect_labels_ms = 0;
  double det_next_state_ms = 0;
  double det_edge_weight_ms = 0;
  double det_lookup_ms = 0;
  double det_add_transition_ms = 0;
  std::uint64_t det_states = 0;
  std::uint64_t det_labels = 0;
  std::uint64_t det_transitions = 0;
  std::uint64_t det_edge_subset_total = 0;
  std::uint64_t det_edge_subset_max = 0;
  std::uint64_t det_edge_cache_hits = 0;
  std::uint64_t det_edge_cache_misses = 0;
};

// (group id, DFA state)
using BundleMember = std::pair<std::uint32_t, std::uint32_t>;
// (label, group id, target DFA state)
using LabelTarget = std::tuple<std::int32_t, std::uint32_t, std::uint32_t>;
using LabelTargets = absl::InlinedVector<LabelTarget, 8>;

// The variant is chosen from the environment at every call (each variable
// counts only as set or unset): KESTRIX_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY,
// then KESTRIX_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS (both for at most eight
// groups), then KESTRIX_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE (at most eight
// groups, at least two pool threads, not called from a pool worker); else
// the general construction. No groups: one state without final weight.
weighted_automata::DWA determinize_bundle_groups(std::span<const BundleGroup> groups);
// Always the general construction, with its counters.
std::pair<weighted_automata::DWA, BundleGroupDeterminizeProfile> determinize_bundle_groups_profiled(
    std::span<const BundleGroup> groups);
// The fixed-key construction written straight into an NWA; none without
// groups or with more than eight.
std::optional<weighted_automata::NWA> determinize_bundle_groups_serial_small_fixed_nwa(
    std::span<const BundleGroup> groups);

// The members' transitions as (label, group, target), sorted by label
// (signed) then group: the triples of one label form one run.
void collect_label_targets(std::span<const BundleGroup> groups, std::span<const BundleMember> members,
                           LabelTargets& out);

// The variants behind determinize_bundle_groups, for one to eight groups.
weighted_automata::DWA determinize_bundle_groups_general(std::span<const BundleGroup> groups);
weighted_automata::DWA determinize_bundle_groups_serial_small_fixed(std::span<const BundleGroup> groups);
weighted_automata::DWA determinize_bundle_groups_serial_small(std::span<const BundleGroup> groups);
// Scans each breadth-first wave's states in parallel; numbering as the
// serial constructions. Falls back to the general construction with fewer
// than two pool threads or when called from a pool worker.
weighted_automata::DWA determinize_bundle_groups_parallel_small(std::span<const BundleGroup> groups);

}  // namespace kestrix::parser_dwa::templates
