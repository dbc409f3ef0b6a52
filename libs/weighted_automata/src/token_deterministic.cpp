#include "kestrix/weighted_automata/token_deterministic.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/ds/scc.h"

namespace kestrix::weighted_automata {

namespace {

constexpr std::uint32_t kNoClass = 0xffff'ffffu;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Counters of the weight push and the domain unions, for the profile line.
struct PushStats {
  std::uint64_t branch_intersections = 0, noop_hits = 0, subset_checks = 0, subset_hits = 0;
  double subset_ms = 0;
  std::uint64_t memo_hits = 0, memo_misses = 0, reachable_parts = 0, unique_reachable_parts = 0;
  double union_ms = 0;
};

// Intersections of the push keyed by the unordered pair of operand
// identities. Each entry holds its operands: the push replaces edge weights,
// and a released weight's address could otherwise be reused by a new weight
// and hit an entry that is not its own.
class PushMemo {
 public:
  Weight intersect(const Weight& a, const Weight& b, PushStats& stats) {
    std::pair<std::uintptr_t, std::uintptr_t> key{a.ptr_key(), b.ptr_key()};
    if (key.first > key.second) std::swap(key.first, key.second);
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      ++stats.memo_hits;
      return it->second.result;
    }
    ++stats.memo_misses;
    Weight r = a.intersection(b);
    memo_.emplace(key, Entry{a, b, r});
    return r;
  }

 private:
  struct Entry {
    Weight a, b, result;
  };
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Entry> memo_;
};

// The union of the non-empty weights, each identity taken once.
Weight union_unique_weights(std::vector<Weight> parts, PushStats& stats) {
  absl::flat_hash_set<std::uintptr_t> seen;
  std::vector<Weight> kept;
  for (Weight& w : parts) {
    if (w.is_empty()) continue;
    ++stats.reachable_parts;
    if (seen.insert(w.ptr_key()).second) {
      ++stats.unique_reachable_parts;
      kept.push_back(std::move(w));
    }
  }
  const auto started = Clock::now();
  Weight u = Weight::union_all(kept);
  stats.union_ms += ms_since(started);
  return u;
}

Weight final_or_empty(const NWAState& s) { return s.final_weight ? *s.final_weight : Weight::empty(); }

using Signature = std::map<std::pair<std::int32_t, std::uint32_t>, Weight>;

// Two states agree when they give every pair of both domains the same final
// weight and the same (label, target class) edges.
bool compatible(const NWAState& c, const Weight& dom_c, const Signature& sig_c, const NWAState& m,
                const Weight& dom_m, const Signature& sig_m) {
  const Weight d = dom_c.intersection(dom_m);
  if (d.is_empty()) return true;
  if (final_or_empty(c).intersection(d) != final_or_empty(m).intersection(d)) return false;
  auto ic = sig_c.begin();
  auto im = sig_m.begin();
  while (ic != sig_c.end() || im != sig_m.end()) {
    if (im == sig_m.end() || (ic != sig_c.end() && ic->first < im->first)) {
      if (!ic->second.is_disjoint(d)) return false;
      ++ic;
    } else if (ic == sig_c.end() || im->first < ic->first) {
      if (!im->second.is_disjoint(d)) return false;
      ++im;
    } else {
      if (ic->second.intersection(d) != im->second.intersection(d)) return false;
      ++ic;
      ++im;
    }
  }
  return true;
}

}  // namespace

bool is_token_deterministic_epsilon_free(const NWA& nwa) {
  for (const NWAState& s : nwa.states) {
    if (!s.epsilons.empty()) return false;
    for (const auto& [label, edges] : s.transitions) {
      for (std::size_t i = 0; i < edges.size(); ++i) {
        for (std::size_t j = i + 1; j < edges.size(); ++j) {
          if (!edges[i].second.is_disjoint(edges[j].second)) return false;
        }
      }
    }
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> topo_order(const NWA& nwa) {
  const std::size_t n = nwa.states.size();
  for (const NWAState& s : nwa.states) {
    if (!s.epsilons.empty()) return std::nullopt;
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& [t, w] : edges) {
        if (t >= n) return std::nullopt;
      }
    }
  }
  std::vector<std::uint32_t> order = ds::kahn_topological_order(n, [&](std::uint32_t v, auto&& f) {
    for (const auto& [label, edges] : nwa.states[v].transitions) {
      for (const auto& [t, w] : edges) f(t);
    }
  });
  if (order.size() != n) return std::nullopt;
  return order;
}

std::vector<bool> reachable_from_starts(const NWA& nwa) {
  std::vector<bool> marked(nwa.states.size(), false);
  std::vector<std::uint32_t> stack = nwa.start_states;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s >= marked.size() || marked[s]) continue;
    marked[s] = true;
    for (const auto& [label, edges] : nwa.states[s].transitions) {
      for (const auto& [t, w] : edges) stack.push_back(t);
    }
  }
  return marked;
}

std::vector<std::uint32_t> heights(const NWA& nwa, std::span<const std::uint32_t> order) {
  std::vector<std::uint32_t> h(nwa.states.size(), 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::uint32_t best = 0;
    bool any = false;
    for (const auto& [label, edges] : nwa.states[*it].transitions) {
      for (const auto& [t, w] : edges) {
        best = std::max(best, h[t]);
        any = true;
      }
    }
    h[*it] = any ? best + 1 : 0;
  }
  return h;
}

bool token_nwa_profile_enabled() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY") ||
         base::env_present("KESTRIX_PROFILE_TOKEN_NWA_MINIMIZE");
}

base::Result<NWA, Error> minimize_token_deterministic_nwa_owned(NWA nwa) {
  const std::size_t input_states = nwa.states.size();
  const std::size_t input_transitions = nwa.num_transitions();
  const auto started = Clock::now();
  PushStats stats;
  double color_ms = 0;
  auto order = topo_order(nwa);
  if (!order) {
    return base::Err{
        Error::compilation("token-deterministic NWA minimization requires an acyclic epsilon-free automaton")};
  }
  const std::size_t n = nwa.states.size();
  const std::vector<bool> reachable = reachable_from_starts(nwa);
  const bool assume_trimmed = base::env_present("KESTRIX_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED");
  const auto push_started = Clock::now();

  // The push: each edge keeps only the pairs its target can still accept,
  // and a state's domain is what it can accept at all.
  std::vector<std::optional<Weight>> domain(n);
  if (!assume_trimmed) {
    // Edges are rewritten below: the counts and acyclicity remembered for
    // the input no longer describe it.
    nwa.transition_count_cache = {};
    nwa.acyclic_cache = {};
    PushMemo memo;
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      NWAState& st = nwa.states[*it];
      std::vector<Weight> parts;
      if (st.final_weight && !st.final_weight->is_empty()) parts.push_back(*st.final_weight);
      for (auto lit = st.transitions.begin(); lit != st.transitions.end();) {
        auto& edges = lit->second;
        for (auto& [t, w] : edges) {
          ++stats.branch_intersections;
          const Weight& d = *domain[t];
          Weight next;
          if (w.is_empty() || d.is_empty()) {
            next = Weight::empty();
          } else if (w.is_full()) {
            next = d;
          } else if (d.is_full() || w.same_as(d)) {
            ++stats.noop_hits;
            next = w;
          } else {
            ++stats.subset_checks;
            const auto subset_started = Clock::now();
            const bool inside = w.is_subset(d);
            stats.subset_ms += ms_since(subset_started);
            if (inside) {
              ++stats.subset_hits;
              next = w;
            } else {
              next = memo.intersect(w, d, stats);
            }
          }
          w = std::move(next);
          if (!w.is_empty()) parts.push_back(w);
        }
        std::erase_if(edges, [](const auto& e) { return e.second.is_empty(); });
        lit = edges.empty() ? st.transitions.erase(lit) : std::next(lit);
      }
      domain[*it] = union_unique_weights(std::move(parts), stats);
    }
  }
  const double push_ms = ms_since(push_started);

  const std::vector<std::uint32_t> height = heights(nwa, *order);
  std::uint32_t max_height = 0;
  for (std::uint32_t h : height) max_height = std::max(max_height, h);
  std::vector<std::vector<std::uint32_t>> levels(max_height + 1);
  for (std::uint32_t q = 0; q < n; ++q) {
    if (!reachable[q]) continue;
    bool live;
    if (assume_trimmed) {
      const NWAState& st = nwa.states[q];
      live = st.final_weight && !st.final_weight->is_empty();
      for (const auto& [label, edges] : st.transitions) {
        for (const auto& [t, w] : edges) live = live || !w.is_empty();
      }
    } else {
      live = !domain[q]->is_empty();
    }
    if (live) levels[height[q]].push_back(q);
  }

  // A start state is entered with the full weight, not with weights the
  // push restricted to its domain as every edge into a state is. Merged with
  // a state that is not a start, it would hand the words from the start the
  // other state's behaviour on pairs outside its own domain, pairs it used
  // to reject. Such a pair is only safe when the other state's domain lies
  // within the start's. Two start states may merge on the ordinary rule:
  // the starts' weights are united anyway.
  std::vector<bool> is_start(n, false);
  for (std::uint32_t s : nwa.start_states) {
    if (s < n) is_start[s] = true;
  }
  const auto start_safe = [&](std::uint32_t c, std::uint32_t m) {
    if (is_start[c] == is_start[m]) return true;
    const std::uint32_t start = is_start[c] ? c : m;
    const std::uint32_t other = is_start[c] ? m : c;
    return domain[other]->is_subset(*domain[start]);
  };

  std::vector<std::uint32_t> cls(n, kNoClass);
  NWA out;
  for (const std::vector<std::uint32_t>& level : levels) {
    if (level.empty()) continue;
    std::vector<std::vector<std::uint32_t>> groups;
    if (level.size() == 1) {
      groups.push_back({level[0]});
    } else {
      if (assume_trimmed) {
        for (std::uint32_t q : level) {
          std::vector<Weight> parts;
          const NWAState& st = nwa.states[q];
          if (st.final_weight) parts.push_back(*st.final_weight);
          for (const auto& [label, edges] : st.transitions) {
            for (const auto& [t, w] : edges) parts.push_back(w);
          }
          domain[q] = union_unique_weights(std::move(parts), stats);
        }
      }
      const auto color_started = Clock::now();
      std::vector<Signature> sig(level.size());
      for (std::size_t i = 0; i < level.size(); ++i) {
        for (const auto& [label, edges] : nwa.states[level[i]].transitions) {
          for (const auto& [t, w] : edges) {
            if (cls[t] == kNoClass || w.is_empty()) continue;
            auto [it, fresh] = sig[i].try_emplace({label, cls[t]}, w);
            if (!fresh) it->second = it->second.union_with(w);
          }
        }
      }
      // Indexes into `level` per group; first fit, a group abandoned at its
      // first incompatible member.
      std::vector<std::vector<std::size_t>> members;
      for (std::size_t c = 0; c < level.size(); ++c) {
        const NWAState& sc = nwa.states[level[c]];
        bool placed = false;
        for (auto& group : members) {
          bool fits = true;
          for (std::size_t m : group) {
            if (!start_safe(level[c], level[m]) ||
                !compatible(sc, *domain[level[c]], sig[c], nwa.states[level[m]], *domain[level[m]], sig[m])) {
              fits = false;
              break;
            }
          }
          if (fits) {
            group.push_back(c);
            placed = true;
            break;
          }
        }
        if (!placed) members.push_back({c});
      }
      color_ms += ms_since(color_started);
      for (const auto& group : members) {
        std::vector<std::uint32_t> states;
        for (std::size_t i : group) states.push_back(level[i]);
        groups.push_back(std::move(states));
      }
    }
    const std::uint32_t first_class = out.num_states();
    for (const auto& group : groups) {
      const std::uint32_t id = out.add_state();
      for (std::uint32_t q : group) cls[q] = id;
    }
    // Members of each class in level order.
    std::vector<std::vector<std::uint32_t>> by_class(groups.size());
    for (std::uint32_t q : level) by_class[cls[q] - first_class].push_back(q);
    for (std::uint32_t k = 0; k < by_class.size(); ++k) {
      const std::uint32_t id = first_class + k;
      std::vector<Weight> finals;
      std::map<std::pair<std::int32_t, std::uint32_t>, std::vector<Weight>> edges_by_key;
      for (std::uint32_t q : by_class[k]) {
        const NWAState& st = nwa.states[q];
        if (st.final_weight) finals.push_back(*st.final_weight);
        for (const auto& [label, edges] : st.transitions) {
          for (const auto& [t, w] : edges) {
            // Only an untrimmed input under the trimmed switch can lead to a
            // state without an output state; such an edge is dropped.
            if (cls[t] == kNoClass) continue;
            edges_by_key[{label, cls[t]}].push_back(w);
          }
        }
      }
      Weight f = Weight::union_all(finals);
      if (!f.is_empty()) out.set_final_weight(id, std::move(f));
      for (const auto& [key, ws] : edges_by_key) {
        Weight u = Weight::union_all(ws);
        if (!u.is_empty()) out.add_transition(id, key.first, key.second, std::move(u));
      }
    }
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.start_states) {
    if (s < n && cls[s] != kNoClass) starts.push_back(cls[s]);
  }
  out.set_start_states(std::move(starts));
  if (token_nwa_profile_enabled()) {
    base::DiagLine(base::diag_prefix::kProfile, "token_deterministic_nwa_minimize")
        .kv("input_states", input_states)
        .kv("input_transitions", input_transitions)
        .kv("push_skipped", assume_trimmed)
        .ms("push_ms", push_ms)
        .kv("push_branch_intersections", stats.branch_intersections)
        .kv("push_noop_hits", stats.noop_hits)
        .kv("push_subset_checks", stats.subset_checks)
        .kv("push_subset_hits", stats.subset_hits)
        .ms("push_subset_ms", stats.subset_ms)
        .kv("push_intersection_cache_hits", stats.memo_hits)
        .kv("push_intersection_cache_misses", stats.memo_misses)
        .kv("push_reachable_parts", stats.reachable_parts)
        .kv("push_unique_reachable_parts", stats.unique_reachable_parts)
        .ms("push_union_ms", stats.union_ms)
        .ms("color_ms", color_ms)
        .kv("output_states", out.states.size())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", ms_since(started))
        .to_stderr();
  }
  return out;
}

base::Result<NWA, Error> quotient_disjoint_source_nwa_owned(NWA nwa,
                                                           std::span<const std::optional<std::size_t>> sources) {
  if (sources.size() != nwa.states.size()) {
    return base::Err{Error::compilation("token-deterministic NWA source metadata length mismatch")};
  }
  const std::size_t input_states = nwa.states.size();
  const std::size_t input_transitions = nwa.num_transitions();
  const auto started = Clock::now();
  const bool histogram = base::env_present("KESTRIX_PROFILE_TOKEN_NWA_QUOTIENT_PARTS");
  auto order = topo_order(nwa);
  if (!order) {
    return base::Err{
        Error::compilation("source-domain token NWA quotient requires an acyclic epsilon-free automaton")};
  }
  const std::size_t n = nwa.states.size();
  const std::vector<bool> reachable = reachable_from_starts(nwa);
  const std::vector<std::uint32_t> height = heights(nwa, *order);
  std::uint32_t max_height = 0;
  for (std::uint32_t q = 0; q < n; ++q) {
    if (reachable[q]) max_height = std::max(max_height, height[q]);
  }
  std::vector<std::vector<std::uint32_t>> levels(max_height + 1);
  for (std::uint32_t q = 0; q < n; ++q) {
    if (reachable[q]) levels[height[q]].push_back(q);
  }

  // Parts per output edge: buckets 1..7, then 8 and more.
  std::array<std::uint64_t, 8> parts_histogram{};
  auto count_parts = [&](std::size_t r) {
    if (histogram) ++parts_histogram[std::min<std::size_t>(r, 8) - 1];
  };
  auto unite = [](const absl::InlinedVector<Weight, 4>& ws) {
    if (ws.size() == 1) return ws[0];
    return ws.size() < 3 ? Weight::union_all(ws) : Weight::union_all_direct(ws);
  };
  std::uint64_t groups_total = 0, merged_states = 0, branch_parts = 0;
  double grouping_ms = 0, reconstruction_ms = 0;
  std::vector<std::uint32_t> cls(n, kNoClass);
  NWA out;
  struct Group {
    std::vector<std::uint32_t> members;
    absl::flat_hash_set<std::size_t> sources;
    bool sourceless = false;
    bool starts = false;
  };
  // A start state is entered with the full weight, not with its source's
  // pairs as every edge into a state is: merged with an inner state of
  // another source it would accept that source's pairs on words that source
  // never reads from there. So start states only share with start states
  // (their languages are united by the start list anyway).
  std::vector<bool> is_start(n, false);
  for (std::uint32_t s : nwa.start_states) {
    if (s < n) is_start[s] = true;
  }
  for (const std::vector<std::uint32_t>& level : levels) {
    if (level.empty()) continue;
    // States of different sources never carry the same pair, so any two of
    // them may share a state: no weight is compared. Two states of one
    // source, or a state without a source, stay apart.
    const auto grouping_started = Clock::now();
    std::vector<Group> groups;
    for (std::uint32_t s : level) {
      if (!sources[s]) {
        groups.push_back(Group{{s}, {}, true, is_start[s]});
        continue;
      }
      const std::size_t k = *sources[s];
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
        return !g.sourceless && g.starts == is_start[s] && !g.sources.contains(k);
      });
      if (it == groups.end()) {
        groups.push_back(Group{{}, {}, false, is_start[s]});
        it = std::prev(groups.end());
      }
      it->sources.insert(k);
      it->members.push_back(s);
    }
    grouping_ms += ms_since(grouping_started);

    const auto rebuild_started = Clock::now();
    const std::uint32_t first_class = out.num_states();
    for (const Group& g : groups) {
      const std::uint32_t id = out.add_state();
      for (std::uint32_t q : g.members) cls[q] = id;
      merged_states += g.members.size();
    }
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      const Group& g = groups[gi];
      const std::uint32_t id = first_class + static_cast<std::uint32_t>(gi);
      ++groups_total;
      absl::InlinedVector<Weight, 4> finals;
      // (label, target class) -> weights; ordered so that a label's edges
      // run in ascending target class.
      std::map<std::pair<std::int32_t, std::uint32_t>, absl::InlinedVector<Weight, 4>> edges_by_key;
      for (std::uint32_t q : g.members) {
        const NWAState& st = nwa.states[q];
        if (st.final_weight) finals.push_back(*st.final_weight);
        for (const auto& [label, edges] : st.transitions) {
          for (const auto& [t, w] : edges) {
            ++branch_parts;
            edges_by_key[{label, cls[t]}].push_back(w);
          }
        }
      }
      if (!finals.empty()) {
        Weight f = finals.size() == 1 ? finals[0] : Weight::union_all(finals);
        if (!f.is_empty()) out.set_final_weight(id, std::move(f));
      }
      for (const auto& [key, ws] : edges_by_key) {
        count_parts(ws.size());
        Weight u = unite(ws);
        if (!u.is_empty()) out.add_transition(id, key.first, key.second, std::move(u));
      }
    }
    reconstruction_ms += ms_since(rebuild_started);
  }
  std::vector<std::uint32_t> starts;
  for (std::uint32_t s : nwa.start_states) {
    if (s < n && cls[s] != kNoClass) starts.push_back(cls[s]);
  }
  out.set_start_states(std::move(starts));
  if (histogram) {
    base::DiagLine(base::diag_prefix::kProfile, "token_nwa_source_quotient_parts")
        .kv("one", parts_histogram[0])
        .kv("two", parts_histogram[1])
        .kv("three", parts_histogram[2])
        .kv("four", parts_histogram[3])
        .kv("five", parts_histogram[4])
        .kv("six", parts_histogram[5])
        .kv("seven", parts_histogram[6])
        .kv("overflow", parts_histogram[7])
        .to_stderr();
  }
  if (token_nwa_profile_enabled()) {
    base::DiagLine(base::diag_prefix::kProfile, "token_deterministic_nwa_source_quotient")
        .kv("input_states", input_states)
        .kv("input_transitions", input_transitions)
        .kv("groups", groups_total)
        .kv("merged_states", merged_states)
        .kv("branch_parts", branch_parts)
        .ms("grouping_ms", grouping_ms)
        .ms("reconstruction_ms", reconstruction_ms)
        .kv("output_states", out.states.size())
        .kv("output_transitions", out.num_transitions())
        .ms("total_ms", ms_since(started))
        .to_stderr();
  }
  return out;
}

}  // namespace kestrix::weighted_automata
