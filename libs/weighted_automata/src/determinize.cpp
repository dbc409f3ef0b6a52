#include "kestrix/weighted_automata/determinize.h"

#include <deque>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/ds/scc.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/weight/scoped_cache.h"

namespace kestrix::weighted_automata {

namespace {

// Estimated bytes per DWA state under construction, apart from its subset:
// the DWAState (row vector header, optional final weight: ~56 bytes), the
// subset's shared handle in the table, the queue and the final-weight list
// (3 x 16 bytes), the table slot (~24 bytes), rounded up.
constexpr std::uint64_t kBytesPerState = 160;
// Per subset entry: a (state, weight handle) pair stored once.
constexpr std::uint64_t kBytesPerSubsetEntry = 16;
// Per DWA transition: one DwaTransition (label, target, weight handle) in a
// row vector, with growth slack.
constexpr std::uint64_t kBytesPerTransition = 32;

// Final weights with at least this many TSID ranges get an intersection
// index, used against member weights of at most kMaxIndexedPathRanges
// ranges: the index pays off when a small member weight probes a large final
// weight many times, while two large weights intersect faster by a sweep.
constexpr std::size_t kIndexedFinalWeightRanges = 32;
constexpr std::size_t kMaxIndexedPathRanges = 8;

// Subsets with more members than this have their final weights computed in
// parallel; below it the fork-join costs more than it saves.
constexpr std::size_t kParallelFinalWeightSubsets = 64;

class Budget {
 public:
  explicit Budget(const WeightedDeterminizeBudget& budget) : budget_(budget) {}

  void charge_state(std::size_t entries, std::size_t dwa_states) {
    bytes_ += kBytesPerState + kBytesPerSubsetEntry * entries;
    check_memory(dwa_states);
  }
  void charge_transition(std::size_t dwa_states) {
    bytes_ += kBytesPerTransition;
    check_memory(dwa_states);
  }
  void charge_work(std::uint64_t steps, std::size_t dwa_states) {
    work_ += steps;
    if (work_ > budget_.work) {
      base::fail_compilation_resource_limit(
          fmt::format("resource limit exceeded: weighted determinization needs more than {} steps (at {} DWA states)",
                      budget_.work, dwa_states));
    }
  }

 private:
  void check_memory(std::size_t dwa_states) const {
    if (bytes_ > budget_.memory_bytes) {
      base::fail_compilation_resource_limit(
          fmt::format("resource limit exceeded: weighted determinization needs more than {} bytes (at {} DWA states)",
                      budget_.memory_bytes, dwa_states));
    }
  }

  WeightedDeterminizeBudget budget_;
  std::uint64_t bytes_ = 0;
  std::uint64_t work_ = 0;
};

using SubsetRef = std::shared_ptr<const DeterminizedSubset>;

// Subsets compare by content: same length, then entry by entry the same
// state and equal weights. The hash reads only state ids and the cached
// structural hashes of the weights, never weight contents.
struct SubsetHash {
  std::size_t operator()(const SubsetRef& s) const {
    base::WordHasher h;
    h.add(s->size());
    for (const auto& [state, w] : *s) h.add(state).add(w.structural_hash_cached());
    return h.finish();
  }
};
struct SubsetEq {
  bool operator()(const SubsetRef& a, const SubsetRef& b) const { return *a == *b; }
};

std::map<std::uint32_t, Weight> closure_counted(const NWA& nwa, std::map<std::uint32_t, Weight> weights,
                                                std::uint64_t& steps) {
  const auto has_epsilons = [&](std::uint32_t s) { return s < nwa.states.size() && !nwa.states[s].epsilons.empty(); };
  if (weights.size() == 1 && !has_epsilons(weights.begin()->first)) return weights;
  std::deque<std::uint32_t> work;
  for (const auto& [s, w] : weights) work.push_back(s);
  while (!work.empty()) {
    const std::uint32_t s = work.front();
    work.pop_front();
    ++steps;
    if (!has_epsilons(s)) continue;
    const Weight w = weights.at(s);
    for (const auto& [t, e] : nwa.states[s].epsilons) {
      ++steps;
      Weight x = w.intersection(e);
      if (x.is_empty()) continue;
      auto it = weights.find(t);
      if (it == weights.end()) {
        weights.emplace(t, std::move(x));
      } else {
        if (x.is_subset(it->second)) continue;
        it->second = it->second.union_with(x);
      }
      work.push_back(t);
    }
  }
  return weights;
}

Weight subset_final_weight(const NWA& nwa, const DeterminizedSubset& subset,
                           const absl::flat_hash_map<std::uintptr_t, weight::WeightIntersectionIndex>& indexes) {
  Weight result = Weight::empty();
  for (const auto& [q, v] : subset) {
    if (q >= nwa.states.size() || !nwa.states[q].final_weight) continue;
    const Weight& f = *nwa.states[q].final_weight;
    Weight x;
    auto it = v.num_entries() <= kMaxIndexedPathRanges ? indexes.find(f.ptr_key()) : indexes.end();
    if (it != indexes.end()) {
      x = v.intersection_with_index(it->second);
    } else {
      x = v.intersection(f);
    }
    result = result.union_with(x);
  }
  return result;
}

}  // namespace

std::map<std::uint32_t, Weight> epsilon_closure(const NWA& nwa, std::map<std::uint32_t, Weight> weights) {
  std::uint64_t steps = 0;
  return closure_counted(nwa, std::move(weights), steps);
}

DeterminizedSubset canonicalize(const std::map<std::uint32_t, Weight>& weights) {
  // The map is ordered by state already.
  DeterminizedSubset out;
  out.reserve(weights.size());
  for (const auto& [s, w] : weights) {
    if (!w.is_empty()) out.emplace_back(s, w);
  }
  return out;
}

base::Result<DWA, Error> determinize(const NWA& nwa, const WeightedDeterminizeBudget& limits) {
  if (!nwa.is_acyclic()) {
    return base::Err{Error::compilation("weighted determinization currently supports only acyclic NWAs")};
  }
  DWA dwa = DWA::with_start_state();
  Budget budget(limits);

  std::map<std::uint32_t, Weight> start;
  for (std::uint32_t s : nwa.start_states) start.insert_or_assign(s, Weight::all());
  std::uint64_t steps = 0;
  start = closure_counted(nwa, std::move(start), steps);
  if (start.empty()) return dwa;

  absl::flat_hash_map<SubsetRef, std::uint32_t, SubsetHash, SubsetEq> table;
  std::vector<SubsetRef> subsets;  // by DWA state id
  std::deque<std::pair<std::uint32_t, SubsetRef>> queue;
  {
    auto s0 = std::make_shared<const DeterminizedSubset>(canonicalize(start));
    budget.charge_state(s0->size(), 1);
    table.emplace(s0, 0);
    subsets.push_back(s0);
    queue.emplace_back(0, std::move(s0));
  }

  weight::ScopedWeightOpCache cache;
  // Label -> contributions (target, weight), labels ascending so that the
  // numbering of new states is fixed by the NWA alone.
  std::map<std::int32_t, std::vector<std::pair<std::uint32_t, Weight>>> labels;
  while (!queue.empty()) {
    auto [p, subset] = std::move(queue.front());
    queue.pop_front();
    labels.clear();
    for (const auto& [q, v] : *subset) {
      if (q >= nwa.states.size()) continue;
      for (const auto& [label, edges] : nwa.states[q].transitions) {
        for (const auto& [t, e] : edges) {
          ++steps;
          Weight x = cache.intersection(v, e);
          if (!x.is_empty()) labels[label].emplace_back(t, std::move(x));
        }
      }
    }
    for (auto& [label, contributions] : labels) {
      // Per target, the union of its contributions; the edge carries the
      // union of them all, while each member of the target subset keeps its
      // own (possibly smaller) weight after closure.
      std::map<std::uint32_t, std::vector<Weight>> per_target;
      for (auto& [t, x] : contributions) per_target[t].push_back(std::move(x));
      std::map<std::uint32_t, Weight> targets;
      for (auto& [t, xs] : per_target) targets.emplace(t, xs.size() == 1 ? xs[0] : Weight::union_all(xs));
      Weight edge = Weight::union_all(targets, [](const auto& kv) -> const Weight& { return kv.second; });
      if (edge.is_empty()) continue;
      auto target_subset = std::make_shared<const DeterminizedSubset>(
          canonicalize(closure_counted(nwa, std::move(targets), steps)));
      if (target_subset->empty()) continue;
      auto [it, fresh] = table.try_emplace(target_subset, dwa.num_states());
      if (fresh) {
        budget.charge_state(target_subset->size(), dwa.num_states() + 1);
        dwa.add_state();
        subsets.push_back(target_subset);
        queue.emplace_back(it->second, std::move(target_subset));
      }
      budget.charge_transition(dwa.num_states());
      dwa.add_transition(p, label, it->second, std::move(edge));
    }
    budget.charge_work(steps, dwa.num_states());
    steps = 0;
  }

  absl::flat_hash_map<std::uintptr_t, weight::WeightIntersectionIndex> indexes;
  for (const NWAState& s : nwa.states) {
    if (s.final_weight && s.final_weight->num_entries() >= kIndexedFinalWeightRanges) {
      indexes.insert_or_assign(s.final_weight->ptr_key(), s.final_weight->intersection_index());
    }
  }
  std::vector<Weight> finals =
      base::parallel_map(subsets.size(), subsets.size() > kParallelFinalWeightSubsets,
                         [&](std::size_t i) { return subset_final_weight(nwa, *subsets[i], indexes); });
  for (std::uint32_t i = 0; i < finals.size(); ++i) {
    if (!finals[i].is_empty()) dwa.set_final_weight(i, std::move(finals[i]));
  }
  return dwa;
}


// ----- depth two -----

namespace {

// A word of at most two labels, ordered label by label with a proper prefix
// before its extensions (the empty word first, then [a], then [a, b] by b).
struct ShortWord {
  std::uint8_t len = 0;
  std::int32_t labels[2] = {0, 0};

  ShortWord prepend(std::int32_t a) const {
    ShortWord w;
    w.len = static_cast<std::uint8_t>(len + 1);
    w.labels[0] = a;
    w.labels[1] = labels[0];
    return w;
  }
  friend bool operator<(const ShortWord& x, const ShortWord& y) {
    for (std::uint8_t i = 0; i < 2; ++i) {
      if (i == x.len || i == y.len) return x.len < y.len;
      if (x.labels[i] != y.labels[i]) return x.labels[i] < y.labels[i];
    }
    return false;
  }
};

using SuffixWords = std::map<ShortWord, Weight>;

}  // namespace

base::Result<DWA, Error> determinize_depth2(const NWA& nwa) {
  if (!nwa.is_acyclic()) {
    return base::Err{Error::compilation("depth-2 weighted determinization supports only acyclic NWAs")};
  }
  const std::size_t n = nwa.states.size();
  // Topological order (Kahn, FIFO, ascending ids first) over epsilon and
  // labelled edges.
  const std::vector<std::uint32_t> order = ds::kahn_topological_order(n, [&](std::uint32_t v, auto&& f) {
    const NWAState& s = nwa.states[v];
    for (const auto& [t, e] : s.epsilons) {
      if (t < n) f(t);
    }
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& [t, e] : edges) {
        if (t < n) f(t);
      }
    }
  });

  // Successors first: each state's table is built from finished tables.
  weight::ScopedWeightOpCache cache;
  std::vector<SuffixWords> table(n);
  std::map<ShortWord, absl::InlinedVector<Weight, 4>> pending;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t q = *it;
    const NWAState& st = nwa.states[q];
    pending.clear();
    if (st.final_weight) pending[ShortWord{}].push_back(*st.final_weight);
    for (const auto& [t, e] : st.epsilons) {
      if (t >= n) continue;
      for (const auto& [word, x] : table[t]) {
        Weight y = cache.intersection(e, x);
        if (!y.is_empty()) pending[word].push_back(std::move(y));
      }
    }
    for (const auto& [label, edges] : st.transitions) {
      for (const auto& [t, e] : edges) {
        if (t >= n) continue;
        for (const auto& [word, x] : table[t]) {
          Weight y = cache.intersection(e, x);
          if (y.is_empty()) continue;
          if (word.len == 2) {
            return base::Err{
                Error::compilation("depth-2 determinization received an accepted path deeper than two labels")};
          }
          pending[word.prepend(label)].push_back(std::move(y));
        }
      }
    }
    for (const auto& [word, parts] : pending) {
      Weight u = Weight::union_all(parts);
      if (!u.is_empty()) table[q].emplace(word, std::move(u));
    }
  }

  SuffixWords accepted;
  for (std::uint32_t s : nwa.start_states) {
    if (s >= n) continue;
    for (const auto& [word, x] : table[s]) {
      auto [it, fresh] = accepted.try_emplace(word, x);
      if (!fresh) it->second = it->second.union_with(x);
    }
  }

  Weight empty_word = Weight::empty();
  std::map<std::int32_t, std::pair<Weight, std::map<std::int32_t, Weight>>> first;
  for (const auto& [word, x] : accepted) {
    if (word.len == 0) {
      empty_word = empty_word.union_with(x);
    } else if (word.len == 1) {
      auto& one = first[word.labels[0]].first;
      one = one.union_with(x);
    } else {
      auto& two = first[word.labels[0]].second;
      auto [it, fresh] = two.try_emplace(word.labels[1], x);
      if (!fresh) it->second = it->second.union_with(x);
    }
  }
  DWA dwa = DWA::with_start_state();
  if (!empty_word.is_empty()) dwa.set_final_weight(0, empty_word);
  std::optional<std::uint32_t> end;
  for (const auto& [a, entry] : first) {
    const auto& [one, seconds] = entry;
    std::vector<Weight> parts = {one};
    for (const auto& [b, x] : seconds) parts.push_back(x);
    const std::uint32_t s_a = dwa.add_state();
    dwa.add_transition(0, a, s_a, Weight::union_all(parts));
    if (!one.is_empty()) dwa.set_final_weight(s_a, one);
    if (seconds.empty()) continue;
    if (!end) {
      end = dwa.add_state();
      dwa.set_final_weight(*end, Weight::all());
    }
    for (const auto& [b, x] : seconds) dwa.add_transition(s_a, b, *end, x);
  }
  return dwa;
}

}  // namespace kestrix::weighted_automata
