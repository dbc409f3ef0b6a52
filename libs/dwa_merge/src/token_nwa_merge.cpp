// The token-deterministic NWA merge of a terminal family.
//
// With disjoint token domains, a word never carries the same token in two
// sources, so the sources need no determinisation: each is mapped into the
// global numbering, appended to one NWA, and the start states are fused into
// one (the union of their final weights and all their transitions). The
// merged NWA has about the sum of the sources' states. The preferred source
// (the one with most TSIDs) orders the global TSIDs, so its TSIDs map to
// contiguous blocks and its weights are rewritten one range per entry.
//
// On request the merge is followed by the source quotient (states of one
// height shared across sources) and the token-deterministic minimisation.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/dwa_merge/merge.h"
#include "kestrix/weighted_automata/determinize.h"
#include "kestrix/weighted_automata/equivalence.h"
#include "kestrix/weighted_automata/token_deterministic.h"

namespace kestrix::dwa_merge {

namespace {

constexpr std::uint32_t kNone = artifact::kUnmapped;
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::optional<std::uint32_t> contiguous_offset(std::span<const std::uint32_t> v) {
  if (v.empty() || v[0] == kNone) return std::nullopt;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (v[k] == kNone || v[k] != v[0] + k) return std::nullopt;
  }
  return v[0];
}

std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tsid_blocks(const LocalToGlobal& lists) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  std::uint64_t next = 0;
  for (const auto& l : lists) {
    if (l.empty() || l[0] != next) return std::nullopt;
    for (std::size_t k = 1; k < l.size(); ++k) {
      if (l[k] != l[k - 1] + 1) return std::nullopt;
    }
    blocks.emplace_back(l.front(), l.back());
    next = std::uint64_t{l.back()} + 1;
    if (next > 0xffff'ffffULL) return std::nullopt;
  }
  return blocks;
}

// Keeps the states reachable from the start states, renumbered in order,
// with their source tags.
void prune_unreachable_nwa_with_sources(NWA& nwa, std::vector<std::optional<std::size_t>>& tags) {
  std::vector<bool> reached(nwa.states.size(), false);
  std::deque<std::uint32_t> walk;
  for (std::uint32_t s : nwa.start_states) {
    if (s < reached.size() && !reached[s]) {
      reached[s] = true;
      walk.push_back(s);
    }
  }
  auto visit = [&](std::uint32_t t) {
    if (t < reached.size() && !reached[t]) {
      reached[t] = true;
      walk.push_back(t);
    }
  };
  while (!walk.empty()) {
    const std::uint32_t s = walk.front();
    walk.pop_front();
    for (const auto& [label, edges] : nwa.states[s].transitions) {
      for (const auto& [t, w] : edges) visit(t);
    }
    for (const auto& [t, w] : nwa.states[s].epsilons) visit(t);
  }
  std::vector<std::uint32_t> new_id(nwa.states.size(), kNone);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < reached.size(); ++s) {
    if (reached[s]) new_id[s] = next++;
  }
  std::vector<weighted_automata::NWAState> states;
  std::vector<std::optional<std::size_t>> kept_tags;
  for (std::size_t s = 0; s < reached.size(); ++s) {
    if (!reached[s]) continue;
    weighted_automata::NWAState st = std::move(nwa.states[s]);
    for (auto& [label, edges] : st.transitions) {
      for (auto& [t, w] : edges) t = new_id[t];
    }
    for (auto& [t, w] : st.epsilons) t = new_id[t];
    states.push_back(std::move(st));
    kept_tags.push_back(tags[s]);
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.start_states) starts.push_back(new_id[s]);
  nwa = NWA(std::move(states), std::move(starts));
  tags = std::move(kept_tags);
}

std::optional<std::size_t> preferred_source_from_env() {
  auto v = base::env_get("KESTRIX_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE");
  if (!v) return std::nullopt;
  auto n = base::parse_u64(*v);
  if (!n) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

}  // namespace

std::optional<TokenNwaMerge> try_merge_id_maps_and_token_deterministic_nwa_impl(
    std::span<const LocalIdMapTerminalDwa> given, std::size_t num_raw_states, std::uint32_t max_original_token_id,
    bool proven_disjoint) {
  if (given.size() < 2) return std::nullopt;
  // The builders read explicit token maps.
  std::vector<LocalIdMapTerminalDwa> copies;
  std::span<const LocalIdMapTerminalDwa> inputs = given;
  if (std::any_of(given.begin(), given.end(),
                  [](const auto& in) { return in.id_map.deferred_vocab_singleton_original_ids != nullptr; })) {
    copies.assign(given.begin(), given.end());
    for (auto& c : copies) c.id_map.materialize_deferred_vocab_singletons();
    inputs = copies;
  }
  if (!proven_disjoint) {
    if (!inputs_have_disjoint_token_domains(inputs, max_original_token_id)) return std::nullopt;
  } else if (base::env_present("KESTRIX_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS") &&
             !inputs_have_disjoint_token_domains(inputs, max_original_token_id)) {
    base::fail_internal_invariant("caller-proven token-NWA merge received overlapping vocabulary domains");
  }
  const auto t0 = Clock::now();
  std::size_t preferred = 0;
  if (auto p = preferred_source_from_env()) {
    preferred = *p;
  } else {
    std::uint32_t most = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].id_map.tokenizer_states.num_classes() >= most) {
        most = inputs[i].id_map.tokenizer_states.num_classes();
        preferred = i;
      }
    }
  }
  const auto t1 = Clock::now();
  std::vector<const InternalIdMap*> maps;
  for (const auto& in : inputs) maps.push_back(&in.id_map);
  InternalIdMap global;
  std::vector<LocalToGlobal> tsid_lists;
  std::vector<std::vector<std::uint32_t>> token_vectors;
  double id_map_ms = 0;
  if (proven_disjoint || base::env_present("KESTRIX_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP")) {
    FastUnifiedGlobalIdMap fast = build_unified_global_id_map_fast(maps, num_raw_states, max_original_token_id,
                                                                   preferred < inputs.size(), preferred, true);
    id_map_ms = ms_since(t1);
    if (!fast.concatenated) base::fail_internal_invariant("disjoint token domains must produce direct token maps");
    global = std::move(fast.id_map);
    tsid_lists = std::move(fast.local_to_global_tsids);
    token_vectors = std::move(*fast.concatenated);
  } else {
    UnifiedGlobalIdMap unified = build_unified_global_id_map(maps, num_raw_states, max_original_token_id);
    id_map_ms = ms_since(t1);
    global = std::move(unified.id_map);
    if (unified.local_to_global_tokens) token_vectors = std::move(*unified.local_to_global_tokens);
    for (const auto& in : inputs) tsid_lists.push_back(build_local_to_global_tsid_map(in.id_map, global));
  }
  const bool profile = base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> blocks;
  if (preferred < inputs.size()) blocks = tsid_blocks(tsid_lists[preferred]);
  const std::uint32_t global_tsids = global.tokenizer_states.num_classes();

  const auto t2 = Clock::now();
  double token_map_ms = 0, clone_ms = 0, remap_ms = 0, to_nwa_ms = 0, append_ms = 0, fuse_ms = 0;
  NWA merged;
  std::vector<std::optional<std::size_t>> tags;
  std::optional<std::uint32_t> fused;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::optional<TokenNwaRemapDetail> detail;
    if (base::env_present("KESTRIX_PROFILE_TOKEN_NWA_REMAP_DETAIL")) {
      detail.emplace();
      for (const weighted_automata::DWAState& s : inputs[i].dwa.states) {
        if (s.final_weight) profile_token_nwa_remap_detail(*detail, tsid_lists[i], *s.final_weight);
        for (const weighted_automata::DwaTransition& e : s.transitions.read()) {
          profile_token_nwa_remap_detail(*detail, tsid_lists[i], e.weight);
        }
      }
    }
    auto t = Clock::now();
    std::optional<std::uint32_t> offset;
    if (i < token_vectors.size()) offset = contiguous_offset(token_vectors[i]);
    token_map_ms += ms_since(t);
    t = Clock::now();
    DWA copy = inputs[i].dwa;
    clone_ms += ms_since(t);
    t = Clock::now();
    const auto local_tokens = static_cast<std::uint32_t>(inputs[i].id_map.num_internal_tokens());
    if (i == preferred && blocks && offset) {
      WeightCache wc;
      TokenSetCache tc;
      const TokenRemap remap = TokenRemap::offset(*offset, local_tokens);
      copy.invalidate_graph_caches();
      for (weighted_automata::DWAState& s : copy.states) {
        if (s.final_weight) {
          Weight f = remap_weight_with_contiguous_tsid_blocks_cached(*s.final_weight, *blocks, remap, wc, tc);
          if (f.is_empty()) {
            s.final_weight.reset();
          } else {
            s.final_weight = std::move(f);
          }
        }
        if (s.transitions.len() == 0) continue;
        weighted_automata::DwaRow row;
        for (const weighted_automata::DwaTransition& e : s.transitions.read()) {
          Weight w = remap_weight_with_contiguous_tsid_blocks_cached(e.weight, *blocks, remap, wc, tc);
          if (!w.is_empty()) row.insert_or_assign(e.label, e.target, std::move(w));
        }
        s.transitions = weighted_automata::DwaTransitionMap(std::move(row));
      }
    } else if (offset) {
      remap_dwa_with_token_remap(copy, tsid_lists[i], TokenRemap::offset(*offset, local_tokens), global_tsids);
    } else {
      const LocalToGlobal lists =
          i < token_vectors.size()
              ? build_direct_local_to_global_token_map(token_vectors[i])
              : build_local_to_global_token_map(inputs[i].id_map, global.vocab_tokens.original_to_internal);
      remap_dwa_with_token_remap(copy, tsid_lists[i], TokenRemap::lists(lists), global_tsids);
    }
    const double input_ms = ms_since(t);
    remap_ms += input_ms;
    if (profile) {
      std::size_t pairs = 0, runs = 0, fanout = 0;
      for (const auto& l : tsid_lists[i]) {
        pairs += l.size();
        fanout = std::max(fanout, l.size());
        for (std::size_t k = 0; k < l.size(); ++k) runs += k == 0 || l[k] != l[k - 1] + 1;
      }
      base::DiagLine(base::diag_prefix::kProfile, "token_deterministic_terminal_nwa_input")
          .kv("input", i)
          .kv("states", inputs[i].dwa.num_states())
          .kv("transitions", inputs[i].dwa.num_transitions())
          .kv("local_tsids", tsid_lists[i].size())
          .kv("tsid_pairs", pairs)
          .kv("tsid_runs", runs)
          .kv("tsid_max_fanout", fanout)
          .ms("remap_ms", input_ms)
          .to_stderr();
    }
    if (detail) {
      base::DiagLine(base::diag_prefix::kProfile, "token_nwa_remap_detail")
          .kv("input", i)
          .kv("unique_weights", detail->unique_weights)
          .kv("full_weights", detail->full_weights)
          .kv("compact_entries", detail->compact_entries)
          .kv("local_tsid_visits", detail->local_tsid_visits)
          .kv("global_tsid_expansions", detail->global_tsid_expansions)
          .kv("max_local_entry_span", detail->max_local_entry_span)
          .kv("max_global_entry_expansion", detail->max_global_entry_expansion)
          .to_stderr();
    }
    t = Clock::now();
    NWA part = copy.to_nwa();
    to_nwa_ms += ms_since(t);
    t = Clock::now();
    const std::vector<std::uint32_t> starts = merged.append_with_body(part);
    tags.resize(merged.states.size(), i);
    append_ms += ms_since(t);
    t = Clock::now();
    if (!starts.empty()) {
      const std::uint32_t s = starts.front();
      if (!fused) {
        fused = s;
        tags[s].reset();
      } else {
        const weighted_automata::NWAState src = merged.states[s];
        if (!src.epsilons.empty()) base::fail_internal_invariant("source DWA conversion must not create epsilon edges");
        weighted_automata::NWAState& f = merged.states[*fused];
        if (src.final_weight) f.final_weight = f.final_weight ? f.final_weight->union_with(*src.final_weight) : *src.final_weight;
        for (const auto& [label, edges] : src.transitions) {
          auto& dst = f.transitions[label];
          dst.insert(dst.end(), edges.begin(), edges.end());
        }
      }
    }
    fuse_ms += ms_since(t);
  }
  merged.set_start_states(fused ? std::vector<std::uint32_t>{*fused} : std::vector<std::uint32_t>{});
  merged.transition_count_cache = base::OnceCell<std::size_t>();
  merged.acyclic_cache = base::OnceCell<bool>();
  if (tags.size() != merged.states.size()) base::fail_internal_invariant("source tags follow the merged states");
  auto t = Clock::now();
  prune_unreachable_nwa_with_sources(merged, tags);
  const double prune_ms = ms_since(t);
  double source_quotient_ms = 0;
  double refine_ms = 0;
  const auto refine = [&](const char* failure) {
    t = Clock::now();
    auto m = weighted_automata::minimize_token_deterministic_nwa_owned(std::move(merged));
    if (!m.ok()) base::fail_internal_invariant(fmt::format("{}: {}", failure, m.error().debug_string()));
    merged = std::move(m).value();
    refine_ms = ms_since(t);
  };
  if (base::env_present("KESTRIX_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE")) {
    // States of different sources never read the same token, so states of one
    // height whose futures agree may share a state across sources.
    t = Clock::now();
    auto q = weighted_automata::quotient_disjoint_source_nwa_owned(std::move(merged), tags);
    if (!q.ok()) {
      base::fail_internal_invariant(
          fmt::format("token-deterministic source quotient failed: {}", q.error().debug_string()));
    }
    merged = std::move(q).value();
    source_quotient_ms = ms_since(t);
    if (base::env_present("KESTRIX_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT")) {
      refine("token-deterministic refinement after source quotient failed");
    }
  } else if (base::env_present("KESTRIX_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA")) {
    refine("token-deterministic terminal NWA minimization failed");
  }
  const double remap_and_union_ms = ms_since(t2);
  if (base::env_present("KESTRIX_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE")) {
    std::optional<std::vector<std::vector<std::uint32_t>>> l2g;
    if (!token_vectors.empty()) l2g = token_vectors;
    const DWA reference = generic_global_union_determinization(inputs, global, l2g);
    auto det = weighted_automata::determinize(merged);
    if (!det.ok()) {
      base::fail_internal_invariant(fmt::format("token-deterministic terminal NWA assertion determinization failed: {}",
                                                det.error().debug_string()));
    }
    auto diff = weighted_automata::find_difference(det.value(), reference);
    if (!diff.ok()) {
      base::fail_internal_invariant(fmt::format("token-deterministic terminal NWA equivalence requires acyclic inputs: {}",
                                                diff.error().debug_string()));
    }
    if (diff.value()) {
      base::fail_internal_invariant(
          fmt::format("token-deterministic terminal NWA differs from generic NWA union on labels Some([{}])",
                      fmt::join(*diff.value(), ", ")));
    }
    if (profile) {
      base::DiagLine(base::diag_prefix::kProfile, "token_deterministic_terminal_nwa_equivalence")
          .kv("result", "equivalent")
          .to_stderr();
    }
  }
  TokenNwaMerge out{std::move(merged), std::move(global), {}};
  out.profile.id_map_ms = id_map_ms;
  out.profile.total_ms = ms_since(t0);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "token_deterministic_terminal_nwa_merge")
        .kv("inputs", inputs.size())
        .ms("id_map_ms", id_map_ms)
        .ms("remap_and_union_ms", remap_and_union_ms)
        .ms("tsid_map_ms", 0.0)
        .ms("token_map_ms", token_map_ms)
        .ms("clone_ms", clone_ms)
        .ms("remap_ms", remap_ms)
        .ms("to_nwa_ms", to_nwa_ms)
        .ms("append_ms", append_ms)
        .ms("fuse_start_ms", fuse_ms)
        .ms("prune_ms", prune_ms)
        .ms("source_quotient_ms", source_quotient_ms)
        .ms("refine_ms", refine_ms)
        .kv("states", out.nwa.states.size())
        .kv("transitions", out.nwa.num_transitions())
        .ms("total_ms", out.profile.total_ms)
        .to_stderr();
  }
  return out;
}

std::optional<TokenNwaMerge> try_merge_id_maps_and_token_deterministic_nwa(std::span<const LocalIdMapTerminalDwa> inputs,
                                                                           std::size_t num_raw_states,
                                                                           std::uint32_t max_original_token_id) {
  return try_merge_id_maps_and_token_deterministic_nwa_impl(inputs, num_raw_states, max_original_token_id, false);
}

std::optional<TokenNwaMerge> try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(
    std::span<const LocalIdMapTerminalDwa> inputs, std::size_t num_raw_states, std::uint32_t max_original_token_id) {
  return try_merge_id_maps_and_token_deterministic_nwa_impl(inputs, num_raw_states, max_original_token_id, true);
}

}  // namespace kestrix::dwa_merge
