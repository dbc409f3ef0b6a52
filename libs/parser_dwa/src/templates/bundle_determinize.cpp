// Bundle-group determinisation (see the header for what the automaton
// means).
//
// Cost: one bundle state per reachable combination of group DFA states, and
// per state one sort of its members' outgoing triples. The weights are the
// expensive part: every edge needs the union of the weights of its run's
// groups. The general construction remembers each union by its group bitset
// (and, with the index switched on, assembles large unions from partial
// ones); for at most eight groups the variants compute the 2^n unions once
// up front and every weight is a table lookup.
//
// Identity of bundle states: a single member is keyed by the pair itself
// (no list allocated), any other member list by its content. The fixed-key
// variants key by an eight-slot array instead, which identifies exactly the
// same states, so every variant numbers its states alike.
#include "kestrix/parser_dwa/templates/bundle_determinize.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/parser_dwa/templates/subset_union.h"

namespace kestrix::parser_dwa::templates {

using finite_automata::DFA;
using weighted_automata::DWA;
using weighted_automata::NWA;

const DFA& BundleGroupDfa::dfa() const {
  switch (v_.index()) {
    case 0:
      return *std::get<0>(v_);
    case 1:
      return *std::get<1>(v_);
    default:
      return std::get<2>(v_);
  }
}

namespace {

using Clock = std::chrono::steady_clock;
using Members = absl::InlinedVector<BundleMember, 8>;
using GroupIds = absl::InlinedVector<std::size_t, 8>;
using FixedKey = std::array<std::uint32_t, 8>;
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

const finite_automata::DFAState& member_state(std::span<const BundleGroup> groups, std::uint32_t g, std::uint32_t s) {
  if (g >= groups.size()) base::fail_internal_invariant(fmt::format("bundle member group {} is not below {}", g, groups.size()));
  const DFA& dfa = groups[g].dfa.dfa();
  if (s >= dfa.states.size()) {
    base::fail_internal_invariant(fmt::format("bundle member state {} is not a state of group {}'s DFA", s, g));
  }
  return dfa.states[s];
}

// Every group at its start state. A DFA without states accepts nothing and
// has no start to stand on, so it takes no part.
Members initial_members(std::span<const BundleGroup> groups) {
  checked_u32(groups.size(), "bundle group id");
  Members m;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const DFA& dfa = groups[g].dfa.dfa();
    if (!dfa.states.empty()) m.emplace_back(static_cast<std::uint32_t>(g), dfa.start_state);
  }
  return m;
}

// Entry j: the union of the weights of the groups whose bit is set in j.
std::vector<weight::Weight> subset_weight_table(std::span<const BundleGroup> groups) {
  std::vector<weight::Weight> table(std::size_t{1} << groups.size(), weight::Weight::empty());
  for (std::size_t j = 1; j < table.size(); ++j) {
    table[j] = table[j & (j - 1)].union_with(groups[static_cast<std::size_t>(std::countr_zero(j))].weight);
  }
  return table;
}

// Weights of the general construction: the subset-union cache.
struct CachedWeights {
  std::vector<weight::Weight> weights;
  std::optional<std::vector<std::pair<std::uint32_t, TokenSet>>> entries;
  SubsetUnionCache cache;
  std::optional<SubsetUnionIndex> index;

  explicit CachedWeights(std::span<const BundleGroup> groups) {
    weights.reserve(groups.size());
    for (const BundleGroup& g : groups) weights.push_back(g.weight);
    std::vector<std::pair<std::uint32_t, TokenSet>> single;
    for (const weight::Weight& w : weights) {
      auto e = w.single_tsid_shared_entry();
      if (!e) break;
      single.push_back(std::move(*e));
    }
    if (single.size() == weights.size()) entries = std::move(single);
    if (template_bundle_subset_union_index_enabled()) index = SubsetUnionIndex::create(weights);
  }
  weight::Weight operator()(const GroupIds& ids, const GroupBitset& bits, std::uint16_t) {
    std::optional<std::span<const std::pair<std::uint32_t, TokenSet>>> e;
    if (entries) e = std::span<const std::pair<std::uint32_t, TokenSet>>(*entries);
    return cached_subset_union(cache, bits, ids, weights, index ? &*index : nullptr, e);
  }
};

// Weights of the small variants: the 2^n table.
struct TableWeights {
  std::vector<weight::Weight> table;
  weight::Weight operator()(const GroupIds&, const GroupBitset&, std::uint16_t mask) const { return table[mask]; }
};

template <class Weigh>
DWA subset_construction(std::span<const BundleGroup> groups, Weigh& weigh, BundleGroupDeterminizeProfile* prof) {
  const std::size_t n = groups.size();
  const bool small = n <= 8;
  DWA dwa = DWA::with_start_state();
  absl::flat_hash_map<BundleMember, std::uint32_t> singles;
  absl::flat_hash_map<Members, std::uint32_t> subsets;
  std::deque<std::pair<std::uint32_t, Members>> queue;
  Members init = initial_members(groups);
  if (init.size() == 1) {
    singles.emplace(init[0], 0);
  } else {
    subsets.emplace(init, 0);
  }
  queue.emplace_back(0, std::move(init));
  LabelTargets out;
  auto now = [&] { return prof != nullptr ? Clock::now() : Clock::time_point(); };
  while (!queue.empty()) {
    auto [s, members] = std::move(queue.front());
    queue.pop_front();
    Clock::time_point t0 = now();
    if (prof != nullptr) {
      prof->det_states += 1;
      const Clock::time_point t1 = now();
      prof->det_pop_ms += ms_between(t0, t1);
      prof->det_alive_ms += ms_between(t1, now());
      t0 = now();
    }
    {
      GroupIds accepting;
      GroupBitset bits(n);
      std::uint16_t mask = 0;
      for (const auto& [g, st] : members) {
        if (!member_state(groups, g, st).is_accepting) continue;
        accepting.push_back(g);
        bits.set(g);
        if (small) mask = static_cast<std::uint16_t>(mask | (1u << g));
      }
      weight::Weight w = weigh(accepting, bits, mask);
      if (!w.is_empty()) dwa.set_final_weight(s, std::move(w));
    }
    if (prof != nullptr) {
      const Clock::time_point t1 = now();
      prof->det_final_ms += ms_between(t0, t1);
      t0 = t1;
    }
    collect_label_targets(groups, members, out);
    if (prof != nullptr) {
      const Clock::time_point t1 = now();
      prof->det_collect_labels_ms += ms_between(t0, t1);
    }
    for (std::size_t i = 0; i < out.size();) {
      const std::int32_t label = std::get<0>(out[i]);
      std::size_t j = i;
      while (j < out.size() && std::get<0>(out[j]) == label) ++j;
      const std::size_t k = j - i;
      t0 = now();
      GroupIds ids;
      GroupBitset bits(n);
      Members targets;
      std::uint16_t mask = 0;
      for (std::size_t x = i; x < j; ++x) {
        const auto& [l, g, t] = out[x];
        ids.push_back(g);
        bits.set(g);
        if (small) mask = static_cast<std::uint16_t>(mask | (1u << g));
        if (k >= 2) targets.emplace_back(g, t);
      }
      if (prof != nullptr) {
        const Clock::time_point t1 = now();
        prof->det_next_state_ms += ms_between(t0, t1);
        t0 = t1;
        prof->det_labels += 1;
        prof->det_edge_subset_total += k;
        prof->det_edge_subset_max = std::max<std::uint64_t>(prof->det_edge_subset_max, k);
        if constexpr (requires { weigh.cache; }) {
          if (!weigh.cache.empty() && weigh.cache.contains(bits)) {
            prof->det_edge_cache_hits += 1;
          } else {
            prof->det_edge_cache_misses += 1;
          }
        }
      }
      weight::Weight w = weigh(ids, bits, mask);
      const bool empty = w.is_empty();
      if (prof != nullptr) {
        const Clock::time_point t1 = now();
        prof->det_edge_weight_ms += ms_between(t0, t1);
        t0 = t1;
      }
      if (empty) {
        i = j;
        continue;
      }
      std::uint32_t id;
      if (k == 1) {
        const BundleMember single{std::get<1>(out[i]), std::get<2>(out[i])};
        auto [it, fresh] = singles.try_emplace(single, 0);
        if (fresh) {
          it->second = dwa.add_state();
          queue.emplace_back(it->second, Members{single});
        }
        id = it->second;
      } else {
        if (targets.size() != k) base::fail_internal_invariant("non-singleton bundle state is populated");
        auto [it, fresh] = subsets.try_emplace(targets, 0);
        if (fresh) {
          it->second = dwa.add_state();
          queue.emplace_back(it->second, std::move(targets));
        }
        id = it->second;
      }
      if (prof != nullptr) {
        const Clock::time_point t1 = now();
        prof->det_lookup_ms += ms_between(t0, t1);
        t0 = t1;
      }
      dwa.add_transition(s, label, id, std::move(w));
      if (prof != nullptr) {
        prof->det_transitions += 1;
        prof->det_add_transition_ms += ms_between(t0, now());
      }
      i = j;
    }
  }
  return dwa;
}

struct DwaSink {
  DWA out = DWA::with_start_state();
  std::uint32_t add_state() { return out.add_state(); }
  void final_weight(std::uint32_t s, const weight::Weight& w) { out.set_final_weight(s, w); }
  void edge(std::uint32_t s, std::int32_t l, std::uint32_t t, const weight::Weight& w) { out.add_transition(s, l, t, w); }
};

struct NwaSink {
  NWA out{std::vector<weighted_automata::NWAState>(1), {0}};
  std::uint32_t add_state() {
    const std::uint32_t id = checked_u32(out.states.size(), "bundle NWA state id");
    out.states.emplace_back();
    return id;
  }
  void final_weight(std::uint32_t s, const weight::Weight& w) { out.states[s].final_weight = w; }
  void edge(std::uint32_t s, std::int32_t l, std::uint32_t t, const weight::Weight& w) {
    out.states[s].transitions[l] = {{t, w}};
  }
};

template <class Sink>
void fixed_key_construction(std::span<const BundleGroup> groups, Sink& sink) {
  const std::vector<weight::Weight> table = subset_weight_table(groups);
  FixedKey init;
  init.fill(kAbsent);
  for (const auto& [g, st] : initial_members(groups)) init[g] = st;
  absl::flat_hash_map<FixedKey, std::uint32_t> ids;
  ids.emplace(init, 0);
  std::deque<std::pair<std::uint32_t, FixedKey>> queue{{0, init}};
  LabelTargets out;
  while (!queue.empty()) {
    const auto [s, key] = queue.front();
    queue.pop_front();
    out.clear();
    std::uint32_t final_mask = 0;
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      if (key[g] == kAbsent) continue;
      const auto& st = member_state(groups, g, key[g]);
      if (st.is_accepting) final_mask |= 1u << g;
      for (const auto& [label, target] : st.transitions) out.emplace_back(label, g, target);
    }
    std::sort(out.begin(), out.end());
    if (final_mask != 0 && !table[final_mask].is_empty()) sink.final_weight(s, table[final_mask]);
    for (std::size_t i = 0; i < out.size();) {
      const std::int32_t label = std::get<0>(out[i]);
      FixedKey next;
      next.fill(kAbsent);
      std::uint32_t mask = 0;
      std::size_t j = i;
      for (; j < out.size() && std::get<0>(out[j]) == label; ++j) {
        const auto& [l, g, t] = out[j];
        if (g > 7) base::fail_internal_invariant(fmt::format("fixed bundle key has no slot for group {}", g));
        next[g] = t;
        mask |= 1u << g;
      }
      i = j;
      if (table[mask].is_empty()) continue;
      auto [it, fresh] = ids.try_emplace(next, 0);
      if (fresh) {
        it->second = sink.add_state();
        queue.emplace_back(it->second, next);
      }
      sink.edge(s, label, it->second, table[mask]);
    }
  }
}

struct ScannedEdge {
  Members targets;
  std::int32_t label = 0;
  std::uint16_t mask = 0;
};
struct ScannedState {
  std::vector<ScannedEdge> edges;
  std::uint32_t id = 0;
  std::uint16_t final_mask = 0;
};

}  // namespace

void collect_label_targets(std::span<const BundleGroup> groups, std::span<const BundleMember> members,
                           LabelTargets& out) {
  out.clear();
  for (const auto& [g, s] : members) {
    for (const auto& [label, target] : member_state(groups, g, s).transitions) out.emplace_back(label, g, target);
  }
  std::sort(out.begin(), out.end(), [](const LabelTarget& a, const LabelTarget& b) {
    return std::pair(std::get<0>(a), std::get<1>(a)) < std::pair(std::get<0>(b), std::get<1>(b));
  });
}

DWA determinize_bundle_groups_general(std::span<const BundleGroup> groups) {
  CachedWeights weigh(groups);
  return subset_construction(groups, weigh, nullptr);
}

std::pair<DWA, BundleGroupDeterminizeProfile> determinize_bundle_groups_profiled(std::span<const BundleGroup> groups) {
  BundleGroupDeterminizeProfile prof;
  if (groups.empty()) return {DWA::with_start_state(), prof};
  CachedWeights weigh(groups);
  DWA dwa = subset_construction(groups, weigh, &prof);
  return {std::move(dwa), prof};
}

DWA determinize_bundle_groups_serial_small(std::span<const BundleGroup> groups) {
  if (groups.empty() || groups.size() > 8) return determinize_bundle_groups_general(groups);
  TableWeights weigh{subset_weight_table(groups)};
  return subset_construction(groups, weigh, nullptr);
}

DWA determinize_bundle_groups_serial_small_fixed(std::span<const BundleGroup> groups) {
  if (groups.empty() || groups.size() > 8) return determinize_bundle_groups_general(groups);
  DwaSink sink;
  fixed_key_construction(groups, sink);
  return std::move(sink.out);
}

std::optional<NWA> determinize_bundle_groups_serial_small_fixed_nwa(std::span<const BundleGroup> groups) {
  if (groups.empty() || groups.size() > 8) return std::nullopt;
  NwaSink sink;
  fixed_key_construction(groups, sink);
  return std::move(sink.out);
}

DWA determinize_bundle_groups_parallel_small(std::span<const BundleGroup> groups) {
  const Clock::time_point start = Clock::now();
  if (groups.empty() || groups.size() > 8 || base::thread_in_any_pool() || base::process_pool().num_threads() < 2) {
    return determinize_bundle_groups_general(groups);
  }
  const std::size_t n = groups.size();
  const std::vector<weight::Weight> table = subset_weight_table(groups);
  DWA dwa = DWA::with_start_state();
  absl::flat_hash_map<BundleMember, std::uint32_t> singles;
  absl::flat_hash_map<Members, std::uint32_t> subsets;
  Members init = initial_members(groups);
  if (init.size() == 1) {
    singles.emplace(init[0], 0);
  } else {
    subsets.emplace(init, 0);
  }
  std::vector<std::pair<std::uint32_t, Members>> frontier{{0, std::move(init)}};
  std::size_t waves = 0;
  std::size_t max_frontier = 0;
  while (!frontier.empty()) {
    waves += 1;
    max_frontier = std::max(max_frontier, frontier.size());
    const std::vector<ScannedState> scanned = base::parallel_map(frontier.size(), true, [&](std::size_t f) {
      const auto& [id, members] = frontier[f];
      ScannedState out;
      out.id = id;
      for (const auto& [g, st] : members) {
        if (member_state(groups, g, st).is_accepting) out.final_mask = static_cast<std::uint16_t>(out.final_mask | (1u << g));
      }
      LabelTargets triples;
      collect_label_targets(groups, members, triples);
      for (std::size_t i = 0; i < triples.size();) {
        ScannedEdge e;
        e.label = std::get<0>(triples[i]);
        for (; i < triples.size() && std::get<0>(triples[i]) == e.label; ++i) {
          e.targets.emplace_back(std::get<1>(triples[i]), std::get<2>(triples[i]));
          e.mask = static_cast<std::uint16_t>(e.mask | (1u << std::get<1>(triples[i])));
        }
        out.edges.push_back(std::move(e));
      }
      return out;
    });
    std::vector<std::pair<std::uint32_t, Members>> next;
    for (const ScannedState& st : scanned) {
      if (st.final_mask != 0 && !table[st.final_mask].is_empty()) dwa.set_final_weight(st.id, table[st.final_mask]);
      for (const ScannedEdge& e : st.edges) {
        if (table[e.mask].is_empty()) continue;
        std::uint32_t id;
        if (e.targets.size() == 1) {
          auto [it, fresh] = singles.try_emplace(e.targets[0], 0);
          if (fresh) {
            it->second = dwa.add_state();
            next.emplace_back(it->second, e.targets);
          }
          id = it->second;
        } else {
          auto [it, fresh] = subsets.try_emplace(e.targets, 0);
          if (fresh) {
            it->second = dwa.add_state();
            next.emplace_back(it->second, e.targets);
          }
          id = it->second;
        }
        dwa.add_transition(st.id, e.label, id, table[e.mask]);
      }
    }
    frontier = std::move(next);
  }
  if (base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY")) {
    base::DiagLine(base::diag_prefix::kProfile, "parallel_bundle_determinize")
        .kv("groups", n)
        .kv("subset_weights", std::size_t{1} << n)
        .kv("states", dwa.states.size())
        .kv("transitions", dwa.num_transitions())
        .kv("waves", waves)
        .kv("max_frontier", max_frontier)
        .ms("total_ms", ms_between(start, Clock::now()))
        .to_stderr();
  }
  return dwa;
}

DWA determinize_bundle_groups(std::span<const BundleGroup> groups) {
  const std::size_t n = groups.size();
  checked_u32(n, "bundle group id");
  if (n == 0) return DWA::with_start_state();
  if (n <= 8 && base::env_present("KESTRIX_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY")) {
    return determinize_bundle_groups_serial_small_fixed(groups);
  }
  if (n <= 8 && base::env_present("KESTRIX_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS")) {
    return determinize_bundle_groups_serial_small(groups);
  }
  if (n <= 8 && base::env_present("KESTRIX_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE")) {
    return determinize_bundle_groups_parallel_small(groups);
  }
  return determinize_bundle_groups_general(groups);
}

}  // namespace kestrix::parser_dwa::templates
