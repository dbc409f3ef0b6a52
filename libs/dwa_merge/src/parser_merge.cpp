// Merging the parser DWAs of several parser families into one.
//
// Two families (the common case) are first put on one id map, then united
// either by determinising the union NWA or, for large pairs, by a direct
// product: a product state is a pair of source states together with the
// weights accumulated on each side, so no subset construction is needed.
// With the singleton shortcut, once one side is dead the walk jumps into a
// copy of the live side's automaton instead of building a product state per
// remaining state. Immediate families (one label into acceptance) can be
// kept apart as a top-accept overlay instead of being united.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/dwa_merge/merge.h"
#include "kestrix/weight/scoped_cache.h"
#include "kestrix/weighted_automata/determinize.h"
#include "kestrix/weighted_automata/equivalence.h"
#include "merge_limits.h"

namespace kestrix::dwa_merge {

namespace {

constexpr std::uint32_t kNone = artifact::kUnmapped;
using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
using Mapped = artifact::MappedArtifact<DWA>;

bool profiling() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

struct PairKey {
  std::uint32_t left;
  std::uint32_t right;
  Weight left_weight;
  Weight right_weight;
  friend bool operator==(const PairKey& a, const PairKey& b) {
    return a.left == b.left && a.right == b.right && a.left_weight == b.left_weight && a.right_weight == b.right_weight;
  }
  template <class H>
  friend H AbslHashValue(H h, const PairKey& k) {
    return H::combine(std::move(h), base::WordHasher()
                                        .add(k.left)
                                        .add(k.right)
                                        .add(k.left_weight.structural_hash_cached())
                                        .add(k.right_weight.structural_hash_cached())
                                        .finish());
  }
};

DWA raw_union(const std::vector<DWA>& dwas, const char* message) {
  NWA nwa;
  std::vector<std::uint32_t> starts;
  for (const DWA& d : dwas) starts = nwa.union_in_place(d.to_nwa(), starts);
  nwa.set_start_states(std::move(starts));
  auto r = weighted_automata::determinize(nwa);
  if (!r.ok()) base::fail_internal_invariant(fmt::format("{}: {}", message, r.error().debug_string()));
  return std::move(r).value();
}

void drop_empty_transitions(DWA& d) {
  for (weighted_automata::DWAState& s : d.states) {
    bool any = false;
    for (const weighted_automata::DwaTransition& t : s.transitions.read()) any = any || t.weight.is_empty();
    if (!any) continue;
    weighted_automata::DwaRow kept;
    for (const weighted_automata::DwaTransition& t : s.transitions.read()) {
      if (!t.weight.is_empty()) kept.insert_or_assign(t.label, t.target, t.weight);
    }
    s.transitions = weighted_automata::DwaTransitionMap(std::move(kept));
  }
  d.invalidate_graph_caches();
}

std::optional<TopAcceptOverlay> overlay_of(const DWA& d) {
  auto edges = immediate_dwa_accepting_edges(d);
  if (!edges) return std::nullopt;
  TopAcceptOverlay o;
  for (auto& [label, w] : *edges) o.emplace(label, std::move(w));
  return o;
}

}  // namespace

DWA union_two_parser_dwas_direct(DWA left, DWA right) {
  const auto nl = static_cast<std::uint32_t>(left.states.size());
  const auto nr = static_cast<std::uint32_t>(right.states.size());
  const std::uint32_t base = nl + nr;
  const bool shortcut = weighted_automata::normalize_direct_singletons_enabled(std::size_t{nl} + nr);
  drop_empty_transitions(left);
  drop_empty_transitions(right);
  weight::ScopedWeightOpCache ops;
  absl::flat_hash_map<PairKey, std::uint32_t> table;
  std::vector<weighted_automata::DWAState> pairs;
  std::deque<std::tuple<Weight, std::uint32_t, std::uint32_t, std::uint32_t, Weight>> queue;
  auto intern = [&](std::uint32_t l, std::uint32_t r, const Weight& wl, const Weight& wr) {
    auto [it, inserted] = table.try_emplace(PairKey{l, r, wl, wr}, 0);
    if (inserted) {
      if (pairs.size() >= limits::kMaxUnionStates) {
        base::fail_compilation_resource_limit(
            fmt::format("direct parser-family union exceeds {} states", limits::kMaxUnionStates));
      }
      it->second = base + static_cast<std::uint32_t>(pairs.size());
      pairs.emplace_back();
      queue.emplace_back(wl, it->second, l, r, wr);
    }
    return it->second;
  };
  const std::uint32_t start = intern(left.start_state, right.start_state, Weight::all(), Weight::all());
  while (!queue.empty()) {
    auto [wl, id, l, r, wr] = std::move(queue.front());
    queue.pop_front();
    const weighted_automata::DWAState* L = l == kNone ? nullptr : &left.states.at(l);
    const weighted_automata::DWAState* R = r == kNone ? nullptr : &right.states.at(r);
    weighted_automata::DWAState built;
    std::optional<Weight> fl;
    std::optional<Weight> fr;
    if (L && L->final_weight) {
      Weight x = ops.intersection(wl, *L->final_weight);
      if (!x.is_empty()) fl = std::move(x);
    }
    if (R && R->final_weight) {
      Weight x = ops.intersection(wr, *R->final_weight);
      if (!x.is_empty()) fr = std::move(x);
    }
    if (fl && fr) {
      built.final_weight = ops.union_with(*fl, *fr);
    } else if (fl) {
      built.final_weight = std::move(fl);
    } else if (fr) {
      built.final_weight = std::move(fr);
    }
    static const weighted_automata::DwaRow kEmptyRow;
    const weighted_automata::DwaRow& lrow = L ? L->transitions.read() : kEmptyRow;
    const weighted_automata::DwaRow& rrow = R ? R->transitions.read() : kEmptyRow;
    weighted_automata::DwaRow row;
    auto li = lrow.begin();
    auto ri = rrow.begin();
    while (li != lrow.end() || ri != rrow.end()) {
      std::int32_t label = 0;
      const weighted_automata::DwaTransition* a = nullptr;
      const weighted_automata::DwaTransition* b = nullptr;
      if (ri == rrow.end() || (li != lrow.end() && li->label < ri->label)) {
        a = &*li++;
        label = a->label;
      } else if (li == lrow.end() || ri->label < li->label) {
        b = &*ri++;
        label = b->label;
      } else {
        a = &*li++;
        b = &*ri++;
        label = a->label;
      }
      std::optional<Weight> ql;
      std::optional<Weight> qr;
      if (a) {
        Weight x = ops.intersection(wl, a->weight);
        if (!x.is_empty()) ql = std::move(x);
      }
      if (b) {
        Weight x = ops.intersection(wr, b->weight);
        if (!x.is_empty()) qr = std::move(x);
      }
      if (ql && qr) {
        const std::uint32_t target = intern(a->target, b->target, *ql, *qr);
        row.insert_or_assign(label, target, ops.union_with(*ql, *qr));
      } else if (ql) {
        const std::uint32_t target = shortcut ? a->target : intern(a->target, kNone, *ql, Weight::empty());
        row.insert_or_assign(label, target, *ql);
      } else if (qr) {
        const std::uint32_t target = shortcut ? b->target + nl : intern(kNone, b->target, Weight::empty(), *qr);
        row.insert_or_assign(label, target, *qr);
      }
    }
    built.transitions = weighted_automata::DwaTransitionMap(std::move(row));
    pairs[id - base] = std::move(built);
  }
  // All states: left, right (targets moved past the left ones), pairs.
  std::vector<weighted_automata::DWAState> all;
  all.reserve(std::size_t{base} + pairs.size());
  for (auto& s : left.states) all.push_back(std::move(s));
  for (auto& s : right.states) {
    weighted_automata::DwaRow row;
    for (const weighted_automata::DwaTransition& t : s.transitions.read()) row.insert_or_assign(t.label, t.target + nl, t.weight);
    s.transitions = weighted_automata::DwaTransitionMap(std::move(row));
    all.push_back(std::move(s));
  }
  for (auto& s : pairs) all.push_back(std::move(s));
  // Keep what the start reaches, renumbered in old-id order.
  std::vector<bool> reached(all.size(), false);
  std::deque<std::uint32_t> walk = {start};
  reached[start] = true;
  while (!walk.empty()) {
    const std::uint32_t s = walk.front();
    walk.pop_front();
    for (const weighted_automata::DwaTransition& t : all[s].transitions.read()) {
      if (t.target < all.size() && !reached[t.target]) {
        reached[t.target] = true;
        walk.push_back(t.target);
      }
    }
  }
  std::vector<std::uint32_t> new_id(all.size(), kNone);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < all.size(); ++s) {
    if (reached[s]) new_id[s] = next++;
  }
  DWA out;
  out.states.reserve(next);
  for (std::size_t s = 0; s < all.size(); ++s) {
    if (!reached[s]) continue;
    weighted_automata::DwaRow row;
    for (const weighted_automata::DwaTransition& t : all[s].transitions.read()) {
      row.insert_or_assign(t.label, new_id[t.target], t.weight);
    }
    out.states.push_back({weighted_automata::DwaTransitionMap(std::move(row)), std::move(all[s].final_weight)});
  }
  out.start_state = new_id[start];
  return out;
}

Mapped merge_mapped_parser_dwas(std::vector<Mapped> inputs, std::size_t num_raw_states,
                                std::uint32_t max_original_token_id) {
  if (inputs.empty()) base::fail_internal_invariant("merge_mapped_parser_dwas called with empty inputs");
  if (inputs.size() == 1) return std::move(inputs[0]);
  if (inputs.size() == 2) {
    const auto t0 = Clock::now();
    const bool i0 = immediate_dwa_accepting_edges(inputs[0].artifact).has_value();
    const bool i1 = immediate_dwa_accepting_edges(inputs[1].artifact).has_value();
    const auto t1 = Clock::now();
    std::vector<DWA> dwas;
    InternalIdMap map;
    if (i0 != i1) {
      const std::size_t first = i0 ? 1 : 0;
      auto p = artifact::pair_forced_common(std::move(inputs[first]), std::move(inputs[1 - first]));
      map = std::move(p.id_map);
      if (first == 0) {
        dwas.push_back(std::move(p.artifact.first));
        dwas.push_back(std::move(p.artifact.second));
      } else {
        dwas.push_back(std::move(p.artifact.second));
        dwas.push_back(std::move(p.artifact.first));
      }
    } else {
      auto r = artifact::reconcile_vec(std::move(inputs));
      map = std::move(r.id_map);
      dwas = std::move(r.artifact);
    }
    const double reconcile_ms = ms_since(t1);
    const std::size_t total = dwas[0].states.size() + dwas[1].states.size();
    const bool by_size = total >= 0x4000 && weighted_automata::normalize_direct_singletons_enabled(total);
    bool direct = false;
    if (!base::env_present("KESTRIX_DISABLE_DIRECT_TWO_PARSER_UNION")) {
      direct = by_size || base::env_present("KESTRIX_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION");
    }
    DWA result;
    double union_ms = 0;
    if (!direct) {
      const auto t2 = Clock::now();
      result = raw_union(dwas, "parser-family NWA union must determinize");
      union_ms = ms_since(t2);
    } else {
      std::optional<DWA> reference;
      if (base::env_present("KESTRIX_VALIDATE_DIRECT_TWO_PARSER_UNION")) {
        reference = raw_union(dwas, "parser-family reference NWA union must determinize");
      }
      const auto t2 = Clock::now();
      result = union_two_parser_dwas_direct(std::move(dwas[0]), std::move(dwas[1]));
      union_ms = ms_since(t2);
      if (reference) {
        auto diff = weighted_automata::find_difference(*reference, result);
        if (!diff.ok()) {
          base::fail_internal_invariant(
              fmt::format("direct parser-family union equivalence check failed: {}", diff.error().debug_string()));
        }
        if (diff.value()) {
          base::fail_internal_invariant(fmt::format(
              "direct parser-family union differs from generic union on labels Some([{}])", fmt::join(*diff.value(), ", ")));
        }
      }
    }
    if (profiling()) {
      base::DiagLine(base::diag_prefix::kProfile, "parser_dwa_merge")
          .kv("inputs", 2)
          .kv("mode", direct ? "direct_two_dwa" : "exact_raw_union")
          .ms("reconcile_ms", reconcile_ms)
          .ms("union_ms", union_ms)
          .kv("states", result.num_states())
          .kv("transitions", result.num_transitions())
          .ms("total_ms", ms_since(t0))
          .to_stderr();
    }
    return {std::move(result), std::move(map)};
  }
  std::vector<LocalIdMapTerminalDwa> units;
  for (auto& m : inputs) {
    units.push_back(LocalIdMapTerminalDwa::from_mapped(std::move(m)));
    units.back().id_map.materialize_deferred_vocab_singletons();
  }
  const auto t0 = Clock::now();
  std::vector<const InternalIdMap*> maps;
  for (const auto& u : units) maps.push_back(&u.id_map);
  UnifiedGlobalIdMap unified = build_unified_global_id_map(maps, num_raw_states, max_original_token_id);
  if (auto d = try_merge_disjoint_token_domain_dwas(units, unified.id_map, unified.local_to_global_tokens,
                                                    max_original_token_id)) {
    if (profiling()) {
      base::DiagLine(base::diag_prefix::kProfile, "parser_dwa_merge")
          .kv("inputs", units.size())
          .kv("mode", "direct_disjoint")
          .kv("states", d->num_states())
          .kv("transitions", d->num_transitions())
          .ms("total_ms", ms_since(t0))
          .to_stderr();
    }
    return {std::move(*d), std::move(unified.id_map)};
  }
  std::vector<Mapped> back;
  for (auto& u : units) back.push_back(std::move(u).into_mapped());
  return merge_mapped_dwas(std::move(back), num_raw_states, max_original_token_id);
}

std::pair<Mapped, std::optional<TopAcceptOverlay>> merge_mapped_parser_dwas_with_top_accept(
    std::vector<Mapped> inputs, std::size_t num_raw_states, std::uint32_t max_original_token_id) {
  using Overlay = artifact::MappedArtifact<TopAcceptOverlay>;
  const std::size_t n = inputs.size();
  if (n == 0) base::fail_internal_invariant("merge_mapped_parser_dwas_with_top_accept called with empty inputs");
  if (n == 1) return {std::move(inputs[0]), std::nullopt};
  const auto t0 = Clock::now();
  auto overlay_family = [](Mapped m) {
    auto o = overlay_of(m.artifact);
    if (!o) base::fail_internal_invariant("immediate parser shape was checked above");
    return Overlay{std::move(*o), std::move(m.id_map)};
  };
  if (n == 2) {
    const bool i0 = immediate_dwa_accepting_edges(inputs[0].artifact).has_value();
    const bool i1 = immediate_dwa_accepting_edges(inputs[1].artifact).has_value();
    if (!i0 && !i1) return {merge_mapped_parser_dwas(std::move(inputs), num_raw_states, max_original_token_id), std::nullopt};
    const std::size_t overlay_index = i0 ? 0 : 1;
    Overlay overlay = overlay_family(std::move(inputs[overlay_index]));
    auto p = artifact::pair_forced_common(std::move(inputs[1 - overlay_index]), std::move(overlay));
    if (profiling()) {
      base::DiagLine(base::diag_prefix::kProfile, "parser_dwa_merge")
          .kv("inputs", 2)
          .kv("mode", "top_accept_overlay")
          .kv("overlay_labels", p.artifact.second.size())
          .kv("states", p.artifact.first.num_states())
          .kv("transitions", p.artifact.first.num_transitions())
          .ms("total_ms", ms_since(t0))
          .to_stderr();
    }
    return {Mapped{std::move(p.artifact.first), p.id_map}, std::move(p.artifact.second)};
  }
  std::size_t k = 0;
  for (const auto& m : inputs) k += immediate_dwa_accepting_edges(m.artifact).has_value();
  if (k == 0 || k == n) return {merge_mapped_parser_dwas(std::move(inputs), num_raw_states, max_original_token_id), std::nullopt};
  std::vector<Mapped> primaries;
  std::optional<Overlay> gathered;
  for (auto& m : inputs) {
    if (!immediate_dwa_accepting_edges(m.artifact)) {
      primaries.push_back(std::move(m));
      continue;
    }
    Overlay next = overlay_family(std::move(m));
    if (!gathered) {
      gathered = std::move(next);
      continue;
    }
    auto p = artifact::pair_forced_common(std::move(*gathered), std::move(next));
    TopAcceptOverlay folded = std::move(p.artifact.first);
    for (auto& [label, w] : p.artifact.second) {
      auto [it, inserted] = folded.try_emplace(label, w);
      if (!inserted) it->second = it->second.union_with(w);
    }
    gathered = Overlay{std::move(folded), std::move(p.id_map)};
  }
  Mapped primary = primaries.size() == 1
                       ? std::move(primaries[0])
                       : merge_mapped_parser_dwas(std::move(primaries), num_raw_states, max_original_token_id);
  if (!gathered) base::fail_internal_invariant("at least one immediate parser family was counted");
  auto p = artifact::pair_forced_common(std::move(primary), std::move(*gathered));
  if (profiling()) {
    base::DiagLine(base::diag_prefix::kProfile, "parser_dwa_merge")
        .kv("inputs", n)
        .kv("mode", "multi_top_accept_overlay")
        .kv("overlay_families", k)
        .kv("primary_families", n - k)
        .kv("overlay_labels", p.artifact.second.size())
        .kv("states", p.artifact.first.num_states())
        .kv("transitions", p.artifact.first.num_transitions())
        .ms("total_ms", ms_since(t0))
        .to_stderr();
  }
  return {Mapped{std::move(p.artifact.first), p.id_map}, std::move(p.artifact.second)};
}

}  // namespace kestrix::dwa_merge
