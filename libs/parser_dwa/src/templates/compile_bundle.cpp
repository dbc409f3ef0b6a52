// Template bundles: grouping a family by weight, the group DFAs (borrowed,
// cached or unioned here), the determinisation and the NWA the parser DWA
// builder composes.
//
// A family of one terminal never determinises: its bundle is the terminal's
// NWA skeleton with the weight put in. Larger families determinise one group
// per distinct weight; the plan counts how often each multi-terminal group
// recurs across the families of one build, and only groups seen at least
// twice are worth unioning ahead of time.
#include "kestrix/parser_dwa/templates/compile_bundle.h"

#include <algorithm>
#include <chrono>

#include <absl/container/flat_hash_map.h>

#include "kestrix/base/env.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/parser_dwa/templates/settings.h"
#include "kestrix/parser_dwa/templates/subset_union.h"
#include "kestrix/weighted_automata/minimize.h"

namespace kestrix::parser_dwa::templates {

using finite_automata::DFA;
using weighted_automata::DWA;
using weighted_automata::NWA;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

NWA empty_bundle() { return NWA(std::vector<weighted_automata::NWAState>(1), {0}); }

DFA union_of_terminals(const Templates& templates, const std::vector<std::uint32_t>& terminals) {
  std::vector<const DFA*> dfas;
  for (std::uint32_t t : terminals) {
    if (auto it = templates.dfas.find(t); it != templates.dfas.end()) dfas.push_back(&it->second);
  }
  return union_unweighted_dfas(dfas);
}

// One pair per weight group: the terminal's own DFA, the cached union of the
// group, or a union built here. `union_ms` adds the time of the unions built.
std::vector<BundleGroup> group_list(const Templates& templates, const std::vector<WeightGroup>& weight_groups,
                                    const BundleGroupDfaCache* cache, double* union_ms) {
  std::vector<BundleGroup> out;
  out.reserve(weight_groups.size());
  for (const WeightGroup& wg : weight_groups) {
    if (wg.terminals.size() == 1) {
      out.push_back({wg.weight, BundleGroupDfa::borrowed(templates.dfas.at(wg.terminals[0]))});
      continue;
    }
    if (cache != nullptr && !cache->empty()) {
      if (auto it = cache->find(wg.terminals); it != cache->end()) {
        out.push_back({wg.weight, BundleGroupDfa::shared(it->second)});
        continue;
      }
    }
    const Clock::time_point t0 = Clock::now();
    out.push_back({wg.weight, BundleGroupDfa::owned(union_of_terminals(templates, wg.terminals))});
    if (union_ms != nullptr) *union_ms += ms_between(t0, Clock::now());
  }
  return out;
}

}  // namespace

bool template_bundle_minimize_enabled() { return base::env_get("KESTRIX_MINIMIZE_TEMPLATE_BUNDLES") == "1"; }

std::vector<WeightGroup> group_terminals_by_weight(const Templates& templates, const TemplateFamily& family) {
  // Weights compare by content and hash alike when equal; the groups are
  // listed by first terminal, so the order never depends on the map.
  absl::flat_hash_map<weight::Weight, std::size_t> index;
  std::vector<WeightGroup> groups;
  for (const auto& [t, w] : family) {
    if (w.is_empty() || !templates.dfas.contains(t)) continue;
    auto [it, fresh] = index.try_emplace(w, groups.size());
    if (fresh) groups.push_back({w, {}});
    groups[it->second].terminals.push_back(t);
  }
  return groups;
}

std::optional<NWA> build_single_terminal_bundle(const Templates& templates, const TemplateFamily& family) {
  if (family.size() != 1) return std::nullopt;
  const auto& [t, w] = *family.begin();
  const auto skeleton = templates.skeletons.find(t);
  if (w.is_empty() || skeleton == templates.skeletons.end()) return empty_bundle();
  return instantiate_weighted_nwa_from_skeleton(skeleton->second, w);
}

NWA build_bundle_with_group_cache(const Templates& templates, const TemplateFamily& family,
                                  const BundleGroupDfaCache* cache) {
  if (auto single = build_single_terminal_bundle(templates, family)) return std::move(*single);
  const bool minimize = template_bundle_minimize_enabled();
  const bool fixed_nwa = base::env_present("KESTRIX_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA");
  if (base::env_present("KESTRIX_EXPERIMENT_SMALL_BUNDLE_UNGROUPED") && family.size() <= 8 && !minimize) {
    std::vector<BundleGroup> ungrouped;
    for (const auto& [t, w] : family) {
      auto it = templates.dfas.find(t);
      if (w.is_empty() || it == templates.dfas.end()) continue;
      ungrouped.push_back({w, BundleGroupDfa::borrowed(it->second)});
    }
    if (ungrouped.size() >= 2 && fixed_nwa) {
      if (auto nwa = determinize_bundle_groups_serial_small_fixed_nwa(ungrouped)) return std::move(*nwa);
    }
  }
  const std::vector<WeightGroup> weight_groups = group_terminals_by_weight(templates, family);
  const std::vector<BundleGroup> groups = group_list(templates, weight_groups, cache, nullptr);
  if (fixed_nwa && !minimize) {
    if (auto nwa = determinize_bundle_groups_serial_small_fixed_nwa(groups)) return std::move(*nwa);
  }
  DWA dwa = determinize_bundle_groups(groups);
  if (weight_groups.size() >= 2 && minimize) dwa = weighted_automata::minimize_owned(std::move(dwa));
  return dwa_to_nwa(dwa);
}

std::pair<NWA, BundleBuildProfile> build_bundle_profiled(const Templates& templates, const TemplateFamily& family) {
  const Clock::time_point start = Clock::now();
  BundleBuildProfile p;
  p.terminals = family.size();
  if (auto single = build_single_terminal_bundle(templates, family)) {
    p.result_nwa_states = single->states.size();
    p.result_nwa_transitions = single->num_transitions();
    p.total_ms = ms_between(start, Clock::now());
    return {std::move(*single), p};
  }
  const std::vector<WeightGroup> weight_groups = group_terminals_by_weight(templates, family);
  p.weight_groups = weight_groups.size();
  for (const WeightGroup& wg : weight_groups) {
    if (wg.weight.single_compact_entry_parts()) p.single_entry_weights += 1;
    if (wg.weight.single_tsid_shared_entry()) p.single_tsid_weights += 1;
    p.total_weight_outer_ranges += wg.weight.num_entries();
  }
  Clock::time_point t0 = Clock::now();
  const std::vector<BundleGroup> groups = group_list(templates, weight_groups, nullptr, &p.union_groups_ms);
  p.build_group_dfas_ms = ms_between(t0, Clock::now());
  t0 = Clock::now();
  auto [dwa, det] = determinize_bundle_groups_profiled(groups);
  p.determinize_bundle_ms = ms_between(t0, Clock::now());
  p.determinize = det;
  t0 = Clock::now();
  const bool minimize = template_bundle_minimize_enabled();
  p.minimize_skipped = !minimize;
  if (weight_groups.size() >= 2 && minimize) dwa = weighted_automata::minimize_owned(std::move(dwa));
  p.minimize_ms = ms_between(t0, Clock::now());
  p.result_dwa_states = dwa.states.size();
  p.result_dwa_transitions = dwa.num_transitions();
  t0 = Clock::now();
  NWA nwa = dwa_to_nwa(dwa);
  p.dwa_to_nwa_ms = ms_between(t0, Clock::now());
  p.result_nwa_states = nwa.states.size();
  p.result_nwa_transitions = nwa.num_transitions();
  p.total_ms = ms_between(start, Clock::now());
  return {std::move(nwa), p};
}

BundleGroupDfaCachePlan plan_bundle_group_dfa_cache(const Templates& templates,
                                                    std::span<const TemplateFamily> families) {
  BundleGroupDfaCachePlan plan;
  std::map<std::vector<std::uint32_t>, std::size_t> counts;
  for (const TemplateFamily& family : families) {
    for (WeightGroup& wg : group_terminals_by_weight(templates, family)) {
      if (wg.terminals.size() < 2) continue;
      plan.multi_group_occurrences += 1;
      counts[std::move(wg.terminals)] += 1;
    }
  }
  for (auto& [terminals, n] : counts) {
    if (n < 2) continue;
    plan.repeated_groups += 1;
    plan.repeated_occurrences += n;
    plan.repeated_terminal_occurrences += n * terminals.size();
    plan.max_repeated_group_terminals = std::max(plan.max_repeated_group_terminals, terminals.size());
    plan.groups.push_back(terminals);
  }
  return plan;
}

BundleGroupDfaCache build_bundle_group_dfa_cache_from_plan(const Templates& templates, BundleGroupDfaCachePlan plan) {
  const bool serial = macro_parallelism_disabled();
  std::vector<double> item_ms(serial ? plan.groups.size() : 0);
  auto unions = base::parallel_map(plan.groups.size(), !serial, [&](std::size_t i) {
    const Clock::time_point t0 = Clock::now();
    auto dfa = std::make_shared<const DFA>(union_of_terminals(templates, plan.groups[i]));
    if (serial) item_ms[i] = ms_between(t0, Clock::now());
    return dfa;
  });
  if (serial) report_macro_item_timings("template_bundle_group_dfa_cache", item_ms);
  BundleGroupDfaCache cache;
  for (std::size_t i = 0; i < plan.groups.size(); ++i) cache.emplace(std::move(plan.groups[i]), std::move(unions[i]));
  return cache;
}

}  // namespace kestrix::parser_dwa::templates
