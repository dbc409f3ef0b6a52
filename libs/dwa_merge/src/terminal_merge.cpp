// Uniting terminal DWAs built over local id maps into one DWA over a global
// map, so that every word gets the union of the weights the parts give it.
//
// Three roads, cheapest first:
//   - immediate: every part is a start state reading labels into a final
//     sink; the edge weights are remapped and united label by label;
//   - direct: no token belongs to two parts; the parts are DFAs over
//     disjoint tokens, so their product over tuples of states is the union
//     (mixed terms are empty) and nothing needs determinising;
//   - generic: the parts become NWAs side by side and are determinised.
// The generic union is also the reference the direct road is checked
// against under KESTRIX_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/dwa_merge/merge.h"
#include "kestrix/weighted_automata/determinize.h"
#include "kestrix/weighted_automata/equivalence.h"
#include "kestrix/weighted_automata/minimize.h"
#include "merge_limits.h"

namespace kestrix::dwa_merge {

namespace {

constexpr std::uint32_t kNone = artifact::kUnmapped;
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool profiling() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

DWA direct_union_disjoint_token_domain_dwas(std::span<const DWA> sources) {
  DWA out = DWA::with_start_state();
  using Tuple = std::vector<std::uint32_t>;
  absl::flat_hash_map<Tuple, std::uint32_t> ids;
  std::deque<Tuple> queue;
  Tuple start;
  for (const DWA& d : sources) start.push_back(d.start_state);
  ids.emplace(start, 0);
  queue.push_back(start);
  while (!queue.empty()) {
    Tuple tuple = std::move(queue.front());
    queue.pop_front();
    const std::uint32_t q = ids.at(tuple);
    std::vector<const Weight*> finals;
    std::map<std::int32_t, std::vector<std::tuple<std::size_t, std::uint32_t, const Weight*>>> labels;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::uint32_t s = tuple[k];
      if (s == kNone || s >= sources[k].states.size()) continue;
      const weighted_automata::DWAState& st = sources[k].states[s];
      if (st.final_weight) finals.push_back(&*st.final_weight);
      for (const weighted_automata::DwaTransition& t : st.transitions.read()) {
        labels[t.label].emplace_back(k, t.target, &t.weight);
      }
    }
    if (!finals.empty()) {
      Weight f = Weight::union_all(finals, [](const Weight* w) -> const Weight& { return *w; });
      if (!f.is_empty()) out.set_final_weight(q, std::move(f));
    }
    for (const auto& [label, list] : labels) {
      Weight w = Weight::union_all(list, [](const auto& e) -> const Weight& { return *std::get<2>(e); });
      if (w.is_empty()) continue;
      Tuple target(sources.size(), kNone);
      for (const auto& [k, t, _] : list) target[k] = t;
      auto [it, inserted] = ids.try_emplace(target, 0);
      if (inserted) {
        if (out.states.size() >= limits::kMaxUnionStates) {
          base::fail_compilation_resource_limit(
              fmt::format("direct terminal DWA union exceeds {} states", limits::kMaxUnionStates));
        }
        it->second = out.add_state();
        queue.push_back(target);
      }
      out.add_transition(q, label, it->second, std::move(w));
    }
  }
  return out;
}

LocalToGlobal token_lists_for(const LocalIdMapTerminalDwa& input, std::size_t i, const InternalIdMap& global,
                              const std::optional<std::vector<std::vector<std::uint32_t>>>& l2g) {
  if (l2g && i < l2g->size()) return build_direct_local_to_global_token_map((*l2g)[i]);
  return build_local_to_global_token_map(input.id_map, global.vocab_tokens.original_to_internal);
}

struct GenericUnion {
  NWA nwa;
  double to_nwa_ms = 0, tsid_ms = 0, token_ms = 0, remap_ms = 0, union_ms = 0;
};

GenericUnion generic_union(std::span<const LocalIdMapTerminalDwa> inputs, const InternalIdMap& global,
                           const std::optional<std::vector<std::vector<std::uint32_t>>>& l2g, bool local_lists_only) {
  GenericUnion g;
  std::vector<std::uint32_t> starts;
  const std::uint32_t global_tsids = global.tokenizer_states.num_classes();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto t = Clock::now();
    NWA part = inputs[i].dwa.to_nwa();
    g.to_nwa_ms += ms_since(t);
    t = Clock::now();
    const LocalToGlobal tsids = build_local_to_global_tsid_map(inputs[i].id_map, global);
    g.tsid_ms += ms_since(t);
    t = Clock::now();
    const LocalToGlobal tokens = local_lists_only
                                     ? build_local_to_global_token_map(inputs[i].id_map,
                                                                       global.vocab_tokens.original_to_internal)
                                     : token_lists_for(inputs[i], i, global, l2g);
    g.token_ms += ms_since(t);
    t = Clock::now();
    remap_nwa_with_maps(part, tsids, TokenRemap::lists(tokens), global_tsids);
    g.remap_ms += ms_since(t);
    t = Clock::now();
    starts = g.nwa.union_in_place(part, starts);
    g.union_ms += ms_since(t);
  }
  g.nwa.set_start_states(std::move(starts));
  return g;
}

DWA determinize_or_stop(const NWA& nwa, const char* message) {
  auto d = weighted_automata::determinize(nwa);
  if (!d.ok()) base::fail_internal_invariant(fmt::format("{}: {}", message, d.error().debug_string()));
  return std::move(d).value();
}

std::string trimmed_lower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<const InternalIdMap*> maps_of(const std::vector<LocalIdMapTerminalDwa>& inputs) {
  std::vector<const InternalIdMap*> maps;
  for (const auto& in : inputs) maps.push_back(&in.id_map);
  return maps;
}

// The builders read explicit token maps; a deferred side is written out.
void materialize_inputs(std::vector<LocalIdMapTerminalDwa>& inputs) {
  for (auto& in : inputs) in.id_map.materialize_deferred_vocab_singletons();
}

std::optional<LocalIdMapTerminalDwa> immediate_road(std::vector<LocalIdMapTerminalDwa>& inputs,
                                                    std::size_t num_raw_states, std::uint32_t max_token,
                                                    bool proven_disjoint) {
  const auto t0 = Clock::now();
  const std::vector<const InternalIdMap*> maps = maps_of(inputs);
  FastUnifiedGlobalIdMap fast =
      build_unified_global_id_map_fast(maps, num_raw_states, max_token, false, 0, proven_disjoint);
  const double id_map_ms = ms_since(t0);
  const auto t2 = Clock::now();
  const auto global_tsids = fast.id_map.tokenizer_states.num_classes();
  std::map<std::int32_t, std::vector<Weight>> by_label;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto edges = immediate_dwa_accepting_edges(inputs[i].dwa);
    if (!edges) return std::nullopt;
    const LocalToGlobal& tsids = fast.local_to_global_tsids[i];
    const TsidRuns runs = build_local_to_global_tsid_runs(tsids);
    const LocalToGlobal tokens = fast.token_lists_of(i);
    WeightCache wc;
    TokenSetCache tc;
    for (const auto& [label, w] : *edges) {
      Weight r = remap_weight_cached_with_tsid_runs(w, tsids, runs, TokenRemap::lists(tokens), global_tsids, wc, tc);
      if (!r.is_empty()) by_label[label].push_back(std::move(r));
    }
  }
  const double remap_ms = ms_since(t2);
  const auto t3 = Clock::now();
  DWA d = DWA::with_start_state();
  const std::uint32_t accept = d.add_state();
  d.set_final_weight(accept, Weight::all());
  for (const auto& [label, ws] : by_label) {
    Weight u = Weight::union_all(ws);
    if (!u.is_empty()) d.add_transition(0, label, accept, std::move(u));
  }
  const double union_ms = ms_since(t3);
  LocalIdMapTerminalDwa out{std::move(fast.id_map), std::move(d), {}};
  out.profile.total_ms = ms_since(t0);
  if (profiling()) {
    base::DiagLine(base::diag_prefix::kProfile, "immediate_terminal_dwa_merge")
        .kv("inputs", inputs.size())
        .ms("id_map_ms", id_map_ms)
        .ms("remap_ms", remap_ms)
        .ms("union_ms", union_ms)
        .kv("states", out.dwa.num_states())
        .kv("transitions", out.dwa.num_transitions())
        .kv("tsids", out.id_map.tokenizer_states.num_classes())
        .kv("tokens", out.id_map.num_internal_tokens())
        .ms("total_ms", out.profile.total_ms)
        .to_stderr();
  }
  return out;
}

}  // namespace

LocalToGlobal build_direct_local_to_global_token_map(std::span<const std::uint32_t> v) {
  LocalToGlobal out;
  out.reserve(v.size());
  for (std::uint32_t g : v) out.push_back(g == kNone ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{g});
  return out;
}

std::optional<DWA> try_merge_disjoint_token_domain_dwas(
    std::span<const LocalIdMapTerminalDwa> inputs, const InternalIdMap& global,
    const std::optional<std::vector<std::vector<std::uint32_t>>>& l2g, std::uint32_t max_original_token_id) {
  if (!inputs_have_disjoint_token_domains(inputs, max_original_token_id)) return std::nullopt;
  const bool profile = profiling();
  double maps_ms = 0, clone_ms = 0, remap_ms = 0;
  std::vector<DWA> remapped;
  const std::uint32_t global_tsids = global.tokenizer_states.num_classes();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto t = Clock::now();
    const LocalToGlobal tsids = build_local_to_global_tsid_map(inputs[i].id_map, global);
    std::optional<std::uint32_t> offset;
    LocalToGlobal lists;
    if (l2g && i < l2g->size()) {
      const auto& m = (*l2g)[i];
      bool contiguous = !m.empty() && m[0] != kNone;
      for (std::size_t k = 0; contiguous && k < m.size(); ++k) contiguous = m[k] != kNone && m[k] == m[0] + k;
      if (contiguous) {
        offset = m[0];
      } else {
        lists = build_direct_local_to_global_token_map(m);
      }
    }
    if (profile) {
      std::size_t pairs = 0, one = 0, fanout = 0;
      for (const auto& l : tsids) {
        pairs += l.size();
        one += l.size() == 1;
        fanout = std::max(fanout, l.size());
      }
      base::DiagLine(base::diag_prefix::kProfile, "direct_disjoint_terminal_dwa_maps")
          .kv("input", i)
          .kv("local_tsids", tsids.size())
          .kv("tsid_pairs", pairs)
          .kv("tsid_one_to_one", one)
          .kv("tsid_max_fanout", fanout)
          .kv("local_tokens", inputs[i].id_map.num_internal_tokens())
          .kv("token_offset", offset ? fmt::format("Some({})", *offset) : std::string("None"))
          .to_stderr();
    }
    maps_ms += ms_since(t);
    t = Clock::now();
    DWA copy = inputs[i].dwa;
    clone_ms += ms_since(t);
    t = Clock::now();
    if (!offset && !(l2g && i < l2g->size())) {
      lists = build_local_to_global_token_map(inputs[i].id_map, global.vocab_tokens.original_to_internal);
    }
    const TokenRemap remap =
        offset ? TokenRemap::offset(*offset, static_cast<std::uint32_t>(inputs[i].id_map.num_internal_tokens()))
               : TokenRemap::lists(lists);
    remap_dwa_with_token_remap(copy, tsids, remap, global_tsids);
    remap_ms += ms_since(t);
    remapped.push_back(std::move(copy));
  }
  if (remapped.empty()) base::fail_internal_invariant("assertion failed: !inputs.is_empty()");
  const auto t = Clock::now();
  DWA out = direct_union_disjoint_token_domain_dwas(remapped);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "direct_disjoint_terminal_dwa_union")
        .kv("inputs", inputs.size())
        .ms("build_maps_ms", maps_ms)
        .ms("clone_ms", clone_ms)
        .ms("remap_ms", remap_ms)
        .ms("union_ms", ms_since(t))
        .kv("states", out.num_states())
        .kv("transitions", out.num_transitions())
        .to_stderr();
  }
  return out;
}

std::optional<std::vector<std::pair<std::int32_t, Weight>>> immediate_dwa_accepting_edges(const DWA& dwa) {
  if (dwa.states.size() != 2 || dwa.start_state > 1) return std::nullopt;
  const auto& s = dwa.states[dwa.start_state];
  const auto& t = dwa.states[1 - dwa.start_state];
  if (s.final_weight && !s.final_weight->is_empty()) return std::nullopt;
  if (t.transitions.len() != 0 || !t.final_weight || t.final_weight->is_empty()) return std::nullopt;
  if (s.transitions.len() == 0) return std::nullopt;
  std::vector<std::pair<std::int32_t, Weight>> out;
  for (const weighted_automata::DwaTransition& e : s.transitions.read()) {
    if (e.label < 0 || e.target != 1 - dwa.start_state || e.weight.is_empty()) return std::nullopt;
    Weight w = e.weight.intersection(*t.final_weight);
    if (w.is_empty()) return std::nullopt;
    out.emplace_back(e.label, std::move(w));
  }
  return out;
}

bool merged_terminal_dwa_phase_enabled(std::string_view name, bool default_value) {
  auto v = base::env_get(name);
  if (!v) return default_value;
  const std::string s = trimmed_lower(*v);
  return !(s.empty() || s == "0" || s == "false");
}

DWA generic_global_union_determinization(std::span<const LocalIdMapTerminalDwa> inputs, const InternalIdMap& global,
                                         const std::optional<std::vector<std::vector<std::uint32_t>>>& l2g) {
  GenericUnion g = generic_union(inputs, global, l2g, false);
  return determinize_or_stop(g.nwa, "global terminal NWA reference determinization failed");
}

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_impl(std::vector<LocalIdMapTerminalDwa> inputs,
                                                           std::size_t num_raw_states,
                                                           std::uint32_t max_original_token_id, bool proven_disjoint) {
  if (inputs.empty()) base::fail_internal_invariant("merge_id_maps_and_terminal_dwas called with empty inputs");
  if (inputs.size() == 1) {
    LocalIdMapTerminalDwa out = std::move(inputs[0]);
    out.profile = {};
    return out;
  }
  materialize_inputs(inputs);
  bool all_immediate = true;
  for (const auto& in : inputs) {
    if (!immediate_dwa_accepting_edges(in.dwa)) {
      all_immediate = false;
      break;
    }
  }
  if (all_immediate) {
    if (auto out = immediate_road(inputs, num_raw_states, max_original_token_id, proven_disjoint)) return std::move(*out);
  }

  const auto t0 = Clock::now();
  const std::vector<const InternalIdMap*> maps = maps_of(inputs);
  UnifiedGlobalIdMap unified = build_unified_global_id_map(maps, num_raw_states, max_original_token_id);
  const double build_ms = ms_since(t0);
  const auto t2 = Clock::now();
  std::optional<DWA> direct =
      try_merge_disjoint_token_domain_dwas(inputs, unified.id_map, unified.local_to_global_tokens, max_original_token_id);
  const bool is_direct = direct.has_value();
  const bool profile = profiling();
  GenericUnion g;
  if (!is_direct) g = generic_union(inputs, unified.id_map, unified.local_to_global_tokens, false);
  const double remap_and_union_ms = ms_since(t2);
  const auto t3 = Clock::now();
  DWA d = is_direct ? std::move(*direct) : determinize_or_stop(g.nwa, "merge terminal NWA determinization failed");
  const double determinize_ms = ms_since(t3);
  const std::size_t det_states = d.num_states();
  const std::size_t det_transitions = d.num_transitions();
  if (is_direct && base::env_present("KESTRIX_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE")) {
    const DWA reference = generic_global_union_determinization(inputs, unified.id_map, unified.local_to_global_tokens);
    auto diff = weighted_automata::find_difference(d, reference);
    if (!diff.ok()) {
      base::fail_internal_invariant(fmt::format("direct global terminal DWA equivalence requires acyclic inputs: {}",
                                                diff.error().debug_string()));
    }
    if (diff.value()) {
      base::fail_internal_invariant(fmt::format("direct global terminal DWA differs from generic NWA union on labels Some([{}])",
                                                fmt::join(*diff.value(), ", ")));
    }
    if (profile) {
      base::DiagLine(base::diag_prefix::kProfile, "direct_global_terminal_dwa_equivalence").kv("result", "equivalent").to_stderr();
    }
  }
  const bool minimize = merged_terminal_dwa_phase_enabled("KESTRIX_MINIMIZE_MERGED_TERMINAL_DWA", !is_direct);
  auto t = Clock::now();
  if (minimize) d = weighted_automata::minimize_owned(std::move(d));
  const double minimize_ms = minimize ? ms_since(t) : 0.0;
  const std::size_t states_before = d.num_states();
  const std::size_t transitions_before = d.num_transitions();
  std::size_t ranges_before = 0, token_ranges_before = 0;
  if (profile) {
    ranges_before = d.stats().interned_ranges;
    const auto refs = artifact::weight_refs(d);
    token_ranges_before = artifact::count_interned_ranges_for_weight_refs(refs).second;
  }
  const std::size_t tsids_before = unified.id_map.tokenizer_states.num_classes();
  const std::size_t tokens_before = unified.id_map.num_internal_tokens();
  std::size_t tsids_after = tsids_before, tokens_after = tokens_before;
  const bool compact = merged_terminal_dwa_phase_enabled("KESTRIX_COMPACT_MERGED_TERMINAL_DWA", !is_direct);
  artifact::MappedArtifact<DWA> mapped{std::move(d), std::move(unified.id_map)};
  t = Clock::now();
  double compact_ms = 0;
  if (compact) {
    artifact::CompactReport report =
        profile ? artifact::compact_dimensions_fast_with_stats(mapped) : artifact::compact_dimensions_fast(mapped);
    compact_ms = ms_since(t);
    tsids_after = mapped.id_map.tokenizer_states.num_classes();
    tokens_after = mapped.id_map.num_internal_tokens();
  }
  LocalIdMapTerminalDwa out{std::move(mapped.id_map), std::move(mapped.artifact), {}};
  out.profile.compact_ms = compact_ms;
  out.profile.total_ms = ms_since(t0);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "terminal_dwa_global_merge")
        .kv("inputs", inputs.size())
        .ms("build_unified_global_id_map_ms", build_ms)
        .ms("remap_and_union_ms", remap_and_union_ms)
        .ms("to_nwa_ms", g.to_nwa_ms)
        .ms("build_tsid_map_ms", g.tsid_ms)
        .ms("build_token_map_ms", g.token_ms)
        .ms("remap_nwa_ms", g.remap_ms)
        .ms("union_ms", g.union_ms)
        .ms("determinize_ms", determinize_ms)
        .ms("minimize_ms", minimize_ms)
        .ms("compact_ms", compact_ms)
        .ms("total_ms", out.profile.total_ms)
        .kv("nwa_states_before_determinize", is_direct ? 0 : g.nwa.states.size())
        .kv("nwa_transitions_before_determinize", is_direct ? 0 : g.nwa.num_transitions())
        .kv("det_states", det_states)
        .kv("det_transitions", det_transitions)
        .kv("dwa_states_before_compact", states_before)
        .kv("dwa_transitions_before_compact", transitions_before)
        .kv("dwa_states_after_compact", out.dwa.num_states())
        .kv("dwa_transitions_after_compact", out.dwa.num_transitions())
        .to_stderr();
    const auto refs = artifact::weight_refs(out.dwa);
    base::DiagLine(base::diag_prefix::kProfile, "merged_terminal_dwa")
        .kv("minimize_enabled", minimize)
        .kv("compact_enabled", compact)
        .kv("states_before_compact", states_before)
        .kv("transitions_before_compact", transitions_before)
        .kv("interned_ranges_before_compact", ranges_before)
        .kv("token_ranges_before_compact", token_ranges_before)
        .kv("states_after_compact", out.dwa.num_states())
        .kv("transitions_after_compact", out.dwa.num_transitions())
        .kv("interned_ranges_after_compact", out.dwa.stats().interned_ranges)
        .kv("token_ranges_after_compact", artifact::count_interned_ranges_for_weight_refs(refs).second)
        .kv("tsids_before_compact", tsids_before)
        .kv("tsids_after_compact", tsids_after)
        .kv("tokens_before_compact", tokens_before)
        .kv("tokens_after_compact", tokens_after)
        .ms("compact_ms", compact_ms)
        .to_stderr();
  }
  return out;
}

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                      std::size_t num_raw_states, std::uint32_t max_original_token_id) {
  return merge_id_maps_and_terminal_dwas_impl(std::move(inputs), num_raw_states, max_original_token_id, false);
}

LocalIdMapTerminalDwa merge_id_maps_and_terminal_dwas_proven_disjoint(std::vector<LocalIdMapTerminalDwa> inputs,
                                                                      std::size_t num_raw_states,
                                                                      std::uint32_t max_original_token_id) {
  return merge_id_maps_and_terminal_dwas_impl(std::move(inputs), num_raw_states, max_original_token_id, true);
}

LocalIdMapTerminalDwa merge_local_id_maps_and_terminal_dwas(std::vector<LocalIdMapTerminalDwa> inputs,
                                                            std::size_t num_raw_states,
                                                            std::uint32_t max_original_token_id) {
  if (inputs.empty()) base::fail_internal_invariant("merge_local_id_maps_and_terminal_dwas called with empty inputs");
  if (inputs.size() == 1) {
    LocalIdMapTerminalDwa out = std::move(inputs[0]);
    out.profile = {};
    return out;
  }
  materialize_inputs(inputs);
  const std::vector<const InternalIdMap*> maps = maps_of(inputs);
  UnifiedGlobalIdMap unified = build_unified_global_id_map(maps, num_raw_states, max_original_token_id);
  std::optional<DWA> d =
      try_merge_disjoint_token_domain_dwas(inputs, unified.id_map, unified.local_to_global_tokens, max_original_token_id);
  if (!d) {
    GenericUnion g = generic_union(inputs, unified.id_map, std::nullopt, true);
    d = determinize_or_stop(g.nwa, "merge terminal NWA determinization failed");
  }
  const auto t = Clock::now();
  artifact::MappedArtifact<DWA> mapped{weighted_automata::minimize_owned(std::move(*d)), std::move(unified.id_map)};
  artifact::compact_dimensions_fast(mapped);
  LocalIdMapTerminalDwa out{std::move(mapped.id_map), std::move(mapped.artifact), {}};
  out.profile.compact_ms = ms_since(t);
  return out;
}

artifact::MappedArtifact<DWA> merge_mapped_dwas(std::vector<artifact::MappedArtifact<DWA>> inputs,
                                                std::size_t num_raw_states, std::uint32_t max_original_token_id) {
  if (inputs.empty()) base::fail_internal_invariant("merge_mapped_dwas called with empty inputs");
  std::vector<LocalIdMapTerminalDwa> units;
  for (auto& m : inputs) units.push_back(LocalIdMapTerminalDwa::from_mapped(std::move(m)));
  return merge_local_id_maps_and_terminal_dwas(std::move(units), num_raw_states, max_original_token_id).into_mapped();
}

}  // namespace kestrix::dwa_merge
