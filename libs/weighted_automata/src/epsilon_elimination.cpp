#include "kestrix/weighted_automata/epsilon_elimination.h"

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

namespace kestrix::weighted_automata {

namespace {

// Intersections of one call, keyed by the unordered pair of operand
// identities. Every operand stays alive for the whole call (epsilon weights
// belong to the input; output weights are never replaced once made), so an
// identity cannot come to stand for another weight while the memo lives.
class IntersectionMemo {
 public:
  Weight intersect(const Weight& a, const Weight& b) {
    if (a.is_empty() || b.is_empty()) return Weight::empty();
    if (a.is_full()) return b;
    if (b.is_full()) return a;
    if (a.same_as(b)) return a;
    std::pair<std::uintptr_t, std::uintptr_t> key{a.ptr_key(), b.ptr_key()};
    if (key.first > key.second) std::swap(key.first, key.second);
    auto [it, fresh] = memo_.try_emplace(key);
    if (fresh) it->second = a.intersection(b);
    return it->second;
  }

 private:
  absl::flat_hash_map<std::pair<std::uintptr_t, std::uintptr_t>, Weight> memo_;
};

}  // namespace

base::Result<NWA, Error> eliminate_acyclic_epsilons(const NWA& nwa) {
  const std::size_t n = nwa.states.size();
  std::vector<std::uint32_t> indegree(n, 0);
  for (const NWAState& s : nwa.states) {
    for (const auto& [t, e] : s.epsilons) {
      if (t >= n) return base::Err{Error::compilation("epsilon target out of range")};
      ++indegree[t];
    }
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& [t, w] : edges) {
        if (t >= n) return base::Err{Error::compilation("transition target out of range")};
        ++indegree[t];
      }
    }
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (indegree[s] == 0) queue.push_back(s);
  }
  const auto release = [&](std::uint32_t t) {
    if (--indegree[t] == 0) queue.push_back(t);
  };
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (const auto& [t, e] : nwa.states[s].epsilons) release(t);
    for (const auto& [label, edges] : nwa.states[s].transitions) {
      for (const auto& [t, w] : edges) release(t);
    }
  }
  if (order.size() != n) return base::Err{Error::compilation("epsilon elimination requires an acyclic NWA")};

  std::vector<NWAState> out(n);
  IntersectionMemo memo;
  absl::InlinedVector<Weight, 4> final_parts;
  std::map<std::pair<std::int32_t, std::uint32_t>, absl::InlinedVector<Weight, 2>> edge_parts;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t p = *it;
    const NWAState& in = nwa.states[p];
    final_parts.clear();
    edge_parts.clear();
    if (in.final_weight && !in.final_weight->is_empty()) final_parts.push_back(*in.final_weight);
    for (const auto& [label, edges] : in.transitions) {
      for (const auto& [t, w] : edges) {
        if (!w.is_empty()) edge_parts[{label, t}].push_back(w);
      }
    }
    for (const auto& [q, e] : in.epsilons) {
      if (e.is_empty()) continue;
      // q comes after p in the order, so its output state is complete.
      const NWAState& folded = out[q];
      if (folded.final_weight) {
        Weight x = memo.intersect(e, *folded.final_weight);
        if (!x.is_empty()) final_parts.push_back(std::move(x));
      }
      for (const auto& [label, edges] : folded.transitions) {
        for (const auto& [t, w] : edges) {
          Weight x = memo.intersect(e, w);
          if (!x.is_empty()) edge_parts[{label, t}].push_back(std::move(x));
        }
      }
    }
    NWAState& target = out[p];
    Weight f = Weight::union_all(final_parts);
    if (!f.is_empty()) target.final_weight = std::move(f);
    for (const auto& [key, parts] : edge_parts) {
      Weight u = Weight::union_all(parts);
      if (!u.is_empty()) target.transitions[key.first].emplace_back(key.second, std::move(u));
    }
  }
  return NWA(std::move(out), nwa.start_states);
}

}  // namespace kestrix::weighted_automata
