// Template bundles: for a family of terminals, each with a token-set
// weight, one weighted automaton over stack labels that gives every label
// word the union of the weights of exactly the terminals whose template DFA
// accepts the word. The parser DWA builder composes one per terminal family.
//
// Terminals with equal weights are grouped, and each group becomes one
// unweighted DFA (the terminal's own, or the union of the group's), so the
// determinisation sees one group per distinct weight. Groups that recur
// across families can be unioned once, in parallel, into a shared cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/parser_dwa/templates/bundle_determinize.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::parser_dwa::templates {

// Terminal id -> weight, ascending terminal id.
using TemplateFamily = std::map<std::uint32_t, weight::Weight>;
// Terminal list -> the union of those terminals' template DFAs.
using BundleGroupDfaCache = std::map<std::vector<std::uint32_t>, std::shared_ptr<const finite_automata::DFA>>;

struct BundleGroupDfaCachePlan {
  // Groups of two or more terminals met in two or more families, ascending.
  std::vector<std::vector<std::uint32_t>> groups;
  std::size_t multi_group_occurrences = 0;
  std::size_t repeated_groups = 0;
  std::size_t repeated_occurrences = 0;
  std::size_t repeated_terminal_occurrences = 0;
  std::size_t max_repeated_group_terminals = 0;
};

struct BundleBuildProfile {
  std::size_t terminals = 0;
  std::size_t weight_groups = 0;
  std::size_t single_entry_weights = 0;
  std::size_t single_tsid_weights = 0;
  std::size_t total_weight_outer_ranges = 0;
  double build_group_dfas_ms = 0;
  double union_groups_ms = 0;
  double determinize_bundle_ms = 0;
  BundleGroupDeterminizeProfile determinize;
  double minimize_ms = 0;
  double dwa_to_nwa_ms = 0;
  std::size_t result_dwa_states = 0;
  std::size_t result_dwa_transitions = 0;
  std::size_t result_nwa_states = 0;
  std::size_t result_nwa_transitions = 0;
  double total_ms = 0;
  bool minimize_skipped = false;
};

struct WeightGroup {
  weight::Weight weight;
  std::vector<std::uint32_t> terminals;
};

// KESTRIX_MINIMIZE_TEMPLATE_BUNDLES is on exactly for the value "1".
bool template_bundle_minimize_enabled();

// Terminals with a non-empty weight and a template DFA, grouped by equal
// weight, groups in order of their first terminal.
std::vector<WeightGroup> group_terminals_by_weight(const Templates& templates, const TemplateFamily& family);

// For a family of one terminal: its skeleton with the terminal's weight, or
// the empty bundle (one state, nothing else) when the weight is empty or
// there is no skeleton. None for any other family size.
std::optional<weighted_automata::NWA> build_single_terminal_bundle(const Templates& templates,
                                                                   const TemplateFamily& family);

// The production build; `cache` (optional) holds union DFAs of planned groups.
weighted_automata::NWA build_bundle_with_group_cache(const Templates& templates, const TemplateFamily& family,
                                                     const BundleGroupDfaCache* cache);
std::pair<weighted_automata::NWA, BundleBuildProfile> build_bundle_profiled(const Templates& templates,
                                                                            const TemplateFamily& family);

BundleGroupDfaCachePlan plan_bundle_group_dfa_cache(const Templates& templates,
                                                    std::span<const TemplateFamily> families);
// The planned unions, built in parallel unless macro parallelism is off.
BundleGroupDfaCache build_bundle_group_dfa_cache_from_plan(const Templates& templates, BundleGroupDfaCachePlan plan);

}  // namespace kestrix::parser_dwa::templates
