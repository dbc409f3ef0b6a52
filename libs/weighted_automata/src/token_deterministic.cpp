#include "kestrix/weighted_automata/token_deterministic.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/base/env.h"
#include "kestrix/ds/scc.h"

namespace kestrix::weighted_automata {

namespace {

constexpr std::uint32_t kNoClass = 0xffff'ffffu;

// Intersections of the push keyed by the unordered pair of operand
// identities. Each entry holds its operands: the push replaces edge weights,
// and a released weight's address could otherwise be reused by a new weight
// and hit an entry that is not its own.
class PushMemo {
 public:
  Weight intersect(const Weight& a, const Weight& b) {
    std::pair<std::uintptr_t, std::uintptr_t> key{a.ptr_key(), b.ptr_key()};
    if (key.first > key.second) std::swap(key.first, key.second);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second.result;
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
Weight union_unique_weights(std::vector<Weight> parts) {
  absl::flat_hash_set<std::uintptr_t> seen;
  std::vector<Weight> kept;
  for (Weight& w : parts) {
    if (w.is_empty()) continue;
    if (seen.insert(w.ptr_key()).second) kept.push_back(std::move(w));
  }
  return Weight::union_all(kept);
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

base::Result<NWA, Error> minimize_token_deterministic_nwa_owned(NWA nwa) {
  auto order = topo_order(nwa);
  if (!order) {
    return base::Err{
        Error::compilation("token-deterministic NWA minimization requires an acyclic epsilon-free automaton")};
  }
  const std::size_t n = nwa.states.size();
  const std::vector<bool> reachable = reachable_from_starts(nwa);
  const bool assume_trimmed = base::env_present("KESTRIX_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED");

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
          const Weight& d = *domain[t];
          Weight next;
          if (w.is_empty() || d.is_empty()) {
            next = Weight::empty();
          } else if (w.is_full()) {
            next = d;
          } else if (d.is_full() || w.same_as(d) || w.is_subset(d)) {
            next = w;
          } else {
            next = memo.intersect(w, d);
          }
          w = std::move(next);
          if (!w.is_empty()) parts.push_back(w);
        }
        std::erase_if(edges, [](const auto& e) { return e.second.is_empty(); });
        lit = edges.empty() ? st.transitions.erase(lit) : std::next(lit);
      }
      domain[*it] = union_unique_weights(std::move(parts));
    }
  }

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
          domain[q] = union_unique_weights(std::move(parts));
        }
      }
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
  return out;
}

}  // namespace kestrix::weighted_automata
