#include "kestrix/weighted_automata/determinize.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/ds/scc.h"
#include "kestrix/weight/scoped_cache.h"
#include "kestrix/weighted_automata/equivalence.h"
#include "pool_threads.h"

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

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Adds the time of its scope to `sink` when profiling; costs nothing else.
class ScopedLap {
 public:
  ScopedLap(bool on, double& sink) : sink_(on ? &sink : nullptr) {
    if (sink_) started_ = Clock::now();
  }
  ~ScopedLap() {
    if (sink_) *sink_ += ms_since(started_);
  }
  ScopedLap(const ScopedLap&) = delete;
  ScopedLap& operator=(const ScopedLap&) = delete;

 private:
  double* sink_;
  Clock::time_point started_;
};

using detail::current_pool_threads;

constexpr std::uint64_t kDefaultNormalizeSingletonMinStates = 16384;
constexpr std::uint64_t kDefaultWaveLimit = 1000;
// NWAs of more states than this run in waves on a pool of two or more
// threads: below it a wave holds too little work to pay for the fork-join.
constexpr std::size_t kWaveMinStates = 128;

// Work items per task when a wave is prepared in parallel.
constexpr std::size_t kPrepareChunk = 32;

using Contributions = absl::InlinedVector<std::pair<std::uint32_t, Weight>, 1>;

// The labelled edges of one NWA state that share one edge weight (by
// identity), so that a member weight is intersected once per distinct edge
// weight instead of once per edge.
struct GroupedEdge {
  std::int32_t label;
  std::uint32_t target;
  // The label has this one edge in its state, and the target has no epsilon
  // edge: in a one-member subset the label is a direct singleton.
  bool direct;
};
struct EdgeGroup {
  std::vector<GroupedEdge> edges;
  Weight weight;
};

bool has_epsilons(const NWA& nwa, std::uint32_t s) { return s < nwa.states.size() && !nwa.states[s].epsilons.empty(); }

std::vector<std::vector<EdgeGroup>> build_weight_grouped_transitions(const NWA& nwa) {
  std::vector<std::vector<EdgeGroup>> out(nwa.states.size());
  absl::flat_hash_map<std::uintptr_t, std::size_t> group_of;
  for (std::size_t q = 0; q < nwa.states.size(); ++q) {
    group_of.clear();
    auto& groups = out[q];
    for (const auto& [label, edges] : nwa.states[q].transitions) {
      for (const auto& [t, e] : edges) {
        const GroupedEdge edge{label, t, edges.size() == 1 && !has_epsilons(nwa, t)};
        auto [it, fresh] = group_of.try_emplace(e.ptr_key(), groups.size());
        if (fresh) {
          groups.push_back(EdgeGroup{{edge}, e});
        } else {
          groups[it->second].edges.push_back(edge);
        }
      }
    }
  }
  return out;
}

// One (subset, label) pair to apply. A fast-direct item is a direct edge of
// a one-member subset, taken without a label table.
struct WorkItem {
  std::uint32_t source = 0;
  std::int32_t label = 0;
  Contributions contributions;
  bool fast_direct = false;
};

// A work item after preparation: when every target of two or more
// contributions has no epsilon edge, the target subset and the edge weight
// are computed here (off the calling thread when waves run in parallel);
// otherwise the contributions stay raw.
struct PreparedItem {
  std::uint32_t source = 0;
  std::int32_t label = 0;
  bool prepared = false;
  bool fast_direct = false;
  bool point_aggregate = false;
  std::size_t contribution_count = 0;
  DeterminizedSubset entries;
  Weight total;
  Contributions contributions;
};

// Contributions that each hold one TSID: united by sorted point unions.
void aggregate_direct_point_entries(const Contributions& contributions, DeterminizedSubset& entries, Weight& total) {
  struct Point {
    std::uint32_t target;
    std::uint32_t tsid;
    weight::TokenSet tokens;
  };
  std::vector<Point> points;
  points.reserve(contributions.size());
  for (const auto& [t, w] : contributions) {
    auto entry = w.single_tsid_shared_entry();
    points.push_back(Point{t, entry->first, std::move(entry->second)});
  }
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> by_tsid;
  by_tsid.reserve(points.size());
  for (const Point& p : points) by_tsid.emplace_back(p.tsid, p.tokens);
  std::stable_sort(by_tsid.begin(), by_tsid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  total = Weight::union_sorted_point_entries(by_tsid);
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.target != b.target ? a.target < b.target : a.tsid < b.tsid;
  });
  for (std::size_t i = 0; i < points.size();) {
    std::size_t j = i;
    by_tsid.clear();
    while (j < points.size() && points[j].target == points[i].target) {
      by_tsid.emplace_back(points[j].tsid, points[j].tokens);
      ++j;
    }
    entries.emplace_back(points[i].target, Weight::union_sorted_point_entries(by_tsid));
    i = j;
  }
}

// Reads only the NWA and the item, so it may run on any thread.
PreparedItem prepare_item(const NWA& nwa, WorkItem& item) {
  PreparedItem out;
  out.source = item.source;
  out.label = item.label;
  out.fast_direct = item.fast_direct;
  auto& cs = item.contributions;
  out.contribution_count = cs.size();
  const bool all_direct = cs.size() >= 2 && std::all_of(cs.begin(), cs.end(), [&](const auto& c) {
                            return !has_epsilons(nwa, c.first);
                          });
  if (!all_direct) {
    out.contributions = std::move(cs);
    return out;
  }
  out.prepared = true;
  if (std::all_of(cs.begin(), cs.end(), [](const auto& c) { return c.second.single_tsid_shared_entry().has_value(); })) {
    out.point_aggregate = true;
    aggregate_direct_point_entries(cs, out.entries, out.total);
    return out;
  }
  std::stable_sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Weight> run;
  for (std::size_t i = 0; i < cs.size();) {
    std::size_t j = i;
    run.clear();
    while (j < cs.size() && cs[j].first == cs[i].first) run.push_back(cs[j++].second);
    out.entries.emplace_back(cs[i].first, run.size() == 1 ? run[0] : Weight::union_all(run));
    i = j;
  }
  out.total = out.entries.size() == 1
                  ? out.entries[0].second
                  : Weight::union_all(out.entries, [](const auto& e) -> const Weight& { return e.second; });
  return out;
}

struct Counters {
  std::uint64_t subset_entries = 0, max_subset_entries = 0, raw_transition_visits = 0, weight_group_visits = 0;
  std::uint64_t labels = 0, target_contributions = 0, single_contribution_labels = 0,
                single_contribution_no_epsilon_labels = 0, direct_single_target_labels = 0,
                direct_singleton_cache_hits = 0, direct_singleton_cache_misses = 0,
                direct_singleton_fast_path_groups = 0, direct_singleton_fast_path_labels = 0,
                multi_contribution_single_target_no_epsilon_labels = 0,
                multi_contribution_single_target_no_epsilon_contributions = 0, direct_multi_target_labels = 0,
                multi_contribution_all_no_epsilon_labels = 0, multi_contribution_all_no_epsilon_contributions = 0;
  double weight_group_build_ms = 0, expand_ms = 0, combine_ms = 0, edge_union_ms = 0, closure_ms = 0,
         normalize_ms = 0, canonicalize_ms = 0, subset_lookup_ms = 0, final_weights_ms = 0;
};

// The final-weight pass's counters of one subset, summed afterwards.
struct FinalCounters {
  std::uint64_t subsets = 0, subset_entries = 0, entries = 0, nonempty_contributions = 0, max_entries = 0;
  double intersection_ms = 0, union_ms = 0;

  void add(const FinalCounters& o) {
    subsets += o.subsets;
    subset_entries += o.subset_entries;
    entries += o.entries;
    nonempty_contributions += o.nonempty_contributions;
    max_entries = std::max(max_entries, o.max_entries);
    intersection_ms += o.intersection_ms;
    union_ms += o.union_ms;
  }
};

using IndexTable = absl::flat_hash_map<std::uintptr_t, weight::WeightIntersectionIndex>;

// The final weight of one subset: the union over its members of member
// weight ∩ member final weight. A final weight of many TSID ranges is probed
// through its intersection index by small member weights.
Weight subset_final_weight(const NWA& nwa, const DeterminizedSubset& subset, const IndexTable& indexes,
                           FinalCounters* prof) {
  Weight result = Weight::empty();
  if (prof) {
    prof->subsets = 1;
    prof->subset_entries = subset.size();
  }
  double ignored = 0;
  for (const auto& [q, v] : subset) {
    if (q >= nwa.states.size() || !nwa.states[q].final_weight) continue;
    const Weight& f = *nwa.states[q].final_weight;
    Weight x;
    {
      ScopedLap lap(prof != nullptr, prof ? prof->intersection_ms : ignored);
      auto it = v.num_entries() <= kMaxIndexedPathRanges ? indexes.find(f.ptr_key()) : indexes.end();
      x = it != indexes.end() ? v.intersection_with_index(it->second) : v.intersection(f);
    }
    if (prof) {
      ++prof->entries;
      if (!x.is_empty()) ++prof->nonempty_contributions;
    }
    ScopedLap lap(prof != nullptr, prof ? prof->union_ms : ignored);
    result = result.union_with(x);
  }
  if (prof) prof->max_entries = prof->entries;
  return result;
}

// One construction run: the subset table, the queue and the DWA under
// construction, touched only by the calling thread.
class Construction {
 public:
  Construction(const NWA& nwa, const DeterminizeOptions& options, const WeightedDeterminizeBudget& limits)
      : nwa_(nwa), options_(options), prof_(options.profile), budget_(limits), dwa_(DWA::with_start_state()) {}

  DWA run();

 private:
  std::uint32_t intern(DeterminizedSubset subset);
  void expand(std::uint32_t p, const DeterminizedSubset& subset, bool fast_path, std::vector<WorkItem>& items);
  void apply(PreparedItem& item);
  void apply_direct_singleton(std::uint32_t source, std::int32_t label, std::uint32_t target, Weight w);
  void apply_general(std::uint32_t source, std::int32_t label, Contributions& contributions);
  void compute_final_weights();
  void print_final_shape(const FinalCounters& total) const;

  const NWA& nwa_;
  DeterminizeOptions options_;
  bool prof_;
  Budget budget_;
  DWA dwa_;
  Counters c_;
  std::uint64_t steps_ = 0;
  absl::flat_hash_map<SubsetRef, std::uint32_t, SubsetHash, SubsetEq> table_;
  std::vector<SubsetRef> subsets_;  // by DWA state id
  std::deque<std::pair<std::uint32_t, SubsetRef>> queue_;
  weight::ScopedWeightOpCache cache_;
  std::vector<std::vector<EdgeGroup>> groups_;
  // (target, identity of the singleton weight) -> (that weight, held so the
  // identity cannot be reused while the entry lives; DWA state).
  absl::flat_hash_map<std::pair<std::uint32_t, std::uintptr_t>, std::pair<Weight, std::uint32_t>> singletons_;
};

std::uint32_t Construction::intern(DeterminizedSubset subset) {
  ScopedLap lap(prof_, c_.subset_lookup_ms);
  auto ref = std::make_shared<const DeterminizedSubset>(std::move(subset));
  auto [it, fresh] = table_.try_emplace(ref, dwa_.num_states());
  if (fresh) {
    budget_.charge_state(ref->size(), dwa_.num_states() + 1);
    dwa_.add_state();
    subsets_.push_back(ref);
    queue_.emplace_back(it->second, std::move(ref));
  }
  return it->second;
}

void Construction::expand(std::uint32_t p, const DeterminizedSubset& subset, bool fast_path,
                          std::vector<WorkItem>& items) {
  ScopedLap lap(prof_, c_.expand_ms);
  if (prof_) {
    c_.subset_entries += subset.size();
    c_.max_subset_entries = std::max<std::uint64_t>(c_.max_subset_entries, subset.size());
  }
  absl::flat_hash_map<std::int32_t, Contributions> labels;
  const std::size_t first = items.size();
  if (!options_.grouped) {
    for (const auto& [q, v] : subset) {
      if (q >= nwa_.states.size()) continue;
      for (const auto& [label, edges] : nwa_.states[q].transitions) {
        for (const auto& [t, e] : edges) {
          ++steps_;
          ++c_.raw_transition_visits;
          Weight x = cache_.intersection(v, e);
          if (!x.is_empty()) labels[label].emplace_back(t, std::move(x));
        }
      }
    }
  } else {
    // A one-member subset (outside waves) takes its direct labels without
    // the label table: each has exactly one contribution.
    const bool single = fast_path && subset.size() == 1;
    for (const auto& [q, v] : subset) {
      if (q >= groups_.size()) continue;
      for (const EdgeGroup& g : groups_[q]) {
        ++c_.weight_group_visits;
        c_.raw_transition_visits += g.edges.size();
        steps_ += g.edges.size();
        Weight x = cache_.intersection(v, g.weight);
        if (x.is_empty()) continue;
        bool any_direct = false;
        for (const GroupedEdge& edge : g.edges) {
          if (single && edge.direct) {
            any_direct = true;
            WorkItem item{p, edge.label, {}, true};
            item.contributions.emplace_back(edge.target, x);
            items.push_back(std::move(item));
          } else {
            labels[edge.label].emplace_back(edge.target, x);
          }
        }
        if (any_direct) ++c_.direct_singleton_fast_path_groups;
      }
    }
  }
  for (auto& [label, contributions] : labels) items.push_back(WorkItem{p, label, std::move(contributions), false});
  // Labels ascending, so that state numbers depend on the NWA alone (a
  // direct label never also sits in the label table).
  std::sort(items.begin() + static_cast<std::ptrdiff_t>(first), items.end(),
            [](const WorkItem& a, const WorkItem& b) { return a.label < b.label; });
}

void Construction::apply_direct_singleton(std::uint32_t source, std::int32_t label, std::uint32_t target, Weight w) {
  // Normalised, every direct edge into one NWA state reaches one DWA state;
  // the edge keeps the contribution, so no word changes weight.
  Weight s = options_.normalize_direct_singletons ? Weight::all() : w;
  std::optional<std::uint32_t> id;
  const std::pair<std::uint32_t, std::uintptr_t> key{target, s.ptr_key()};
  {
    ScopedLap lap(prof_, c_.subset_lookup_ms);
    auto it = singletons_.find(key);
    if (it != singletons_.end()) id = it->second.second;
  }
  if (id) {
    ++c_.direct_singleton_cache_hits;
  } else {
    ++c_.direct_singleton_cache_misses;
    id = intern(DeterminizedSubset{{target, s}});  // times itself
    singletons_.emplace(key, std::pair{std::move(s), *id});
  }
  budget_.charge_transition(dwa_.num_states());
  dwa_.add_transition(source, label, *id, std::move(w));
}

void Construction::apply_general(std::uint32_t source, std::int32_t label, Contributions& contributions) {
  // Per target, the union of its contributions; the edge carries the union
  // of them all, while each member of the target subset keeps its own
  // (possibly smaller) weight after closure.
  std::map<std::uint32_t, Weight> targets;
  {
    ScopedLap lap(prof_, c_.combine_ms);
    std::map<std::uint32_t, std::vector<Weight>> per_target;
    for (auto& [t, x] : contributions) per_target[t].push_back(std::move(x));
    for (auto& [t, xs] : per_target) targets.emplace(t, xs.size() == 1 ? xs[0] : Weight::union_all(xs));
  }
  Weight edge;
  {
    ScopedLap lap(prof_, c_.edge_union_ms);
    edge = Weight::union_all(targets, [](const auto& kv) -> const Weight& { return kv.second; });
  }
  if (edge.is_empty()) return;
  {
    ScopedLap lap(prof_, c_.closure_ms);
    targets = closure_counted(nwa_, std::move(targets), steps_);
  }
  DeterminizedSubset subset;
  {
    ScopedLap lap(prof_, c_.canonicalize_ms);
    subset = canonicalize(targets);
  }
  if (subset.empty()) return;
  const std::uint32_t id = intern(std::move(subset));
  budget_.charge_transition(dwa_.num_states());
  dwa_.add_transition(source, label, id, std::move(edge));
}

void Construction::apply(PreparedItem& item) {
  if (prof_) {
    ++c_.labels;
    c_.target_contributions += item.contribution_count;
  }
  if (item.prepared) {
    if (prof_) {
      ++c_.multi_contribution_all_no_epsilon_labels;
      c_.multi_contribution_all_no_epsilon_contributions += item.contribution_count;
      if (item.entries.size() == 1) {
        ++c_.multi_contribution_single_target_no_epsilon_labels;
        c_.multi_contribution_single_target_no_epsilon_contributions += item.contribution_count;
      }
      if (!item.point_aggregate) ++c_.direct_multi_target_labels;
    }
    const std::uint32_t id = intern(std::move(item.entries));
    budget_.charge_transition(dwa_.num_states());
    dwa_.add_transition(item.source, item.label, id, std::move(item.total));
    return;
  }
  auto& cs = item.contributions;
  if (cs.size() == 1) {
    if (prof_) ++c_.single_contribution_labels;
    if (!has_epsilons(nwa_, cs[0].first)) {
      if (prof_) {
        ++c_.single_contribution_no_epsilon_labels;
        ++c_.direct_single_target_labels;
        if (item.fast_direct) ++c_.direct_singleton_fast_path_labels;
      }
      apply_direct_singleton(item.source, item.label, cs[0].first, std::move(cs[0].second));
      return;
    }
  }
  apply_general(item.source, item.label, cs);
}

DWA Construction::run() {
  {
    ScopedLap lap(prof_, c_.weight_group_build_ms);
    if (options_.grouped) groups_ = build_weight_grouped_transitions(nwa_);
  }
  std::map<std::uint32_t, Weight> start;
  for (std::uint32_t s : nwa_.start_states) start.insert_or_assign(s, Weight::all());
  start = closure_counted(nwa_, std::move(start), steps_);
  if (start.empty()) return std::move(dwa_);
  {
    auto s0 = std::make_shared<const DeterminizedSubset>(canonicalize(start));
    budget_.charge_state(s0->size(), 1);
    table_.emplace(s0, 0);
    subsets_.push_back(s0);
    queue_.emplace_back(0, std::move(s0));
  }

  const std::size_t threads = current_pool_threads();
  const bool waves = !base::env_present("KESTRIX_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES") && threads >= 2 &&
                     (base::env_present("KESTRIX_DETERMINIZE_PARALLEL_DIRECT_WAVES") ||
                      nwa_.states.size() >= kWaveMinStates);
  const std::size_t wave_limit = determinize_wave_limit();

  std::vector<WorkItem> items;
  while (!queue_.empty()) {
    const std::size_t wave = waves ? std::min(wave_limit, queue_.size()) : 1;
    items.clear();
    for (std::size_t i = 0; i < wave; ++i) {
      auto [p, subset] = std::move(queue_.front());
      queue_.pop_front();
      expand(p, *subset, !waves, items);
    }
    const bool parallel = items.size() >= 2 && threads >= 2 &&
                          (waves || base::env_present("KESTRIX_DETERMINIZE_PARALLEL_DIRECT_LABELS"));
    // Preparing one item is cheap: the pool gets chunks of items, so that a
    // task is worth its scheduling.
    const std::size_t chunks = parallel ? (items.size() + kPrepareChunk - 1) / kPrepareChunk : 1;
    std::vector<std::vector<PreparedItem>> prepared = base::parallel_map(chunks, parallel, [&](std::size_t c) {
      std::vector<PreparedItem> out;
      const std::size_t end = parallel ? std::min(items.size(), (c + 1) * kPrepareChunk) : items.size();
      for (std::size_t i = parallel ? c * kPrepareChunk : 0; i < end; ++i) out.push_back(prepare_item(nwa_, items[i]));
      return out;
    });
    for (auto& chunk : prepared) {
      for (PreparedItem& item : chunk) apply(item);
    }
    budget_.charge_work(steps_, dwa_.num_states());
    steps_ = 0;
  }
  if (prof_) {
    base::DiagLine(base::diag_prefix::kProfile, "determinize_scoped_weight_cache")
        .kv("intersections", cache_.intersection_entries())
        .to_stderr();
  }
  compute_final_weights();
  return std::move(dwa_);
}

void Construction::compute_final_weights() {
  IndexTable indexes;
  for (const NWAState& s : nwa_.states) {
    if (s.final_weight && s.final_weight->num_entries() >= kIndexedFinalWeightRanges) {
      indexes.insert_or_assign(s.final_weight->ptr_key(), s.final_weight->intersection_index());
    }
  }
  const auto started = Clock::now();
  std::vector<std::pair<Weight, FinalCounters>> finals =
      base::parallel_map(subsets_.size(), subsets_.size() > kParallelFinalWeightSubsets, [&](std::size_t i) {
        FinalCounters fc;
        Weight f = subset_final_weight(nwa_, *subsets_[i], indexes, prof_ ? &fc : nullptr);
        return std::pair{std::move(f), fc};
      });
  FinalCounters total;
  for (std::uint32_t i = 0; i < finals.size(); ++i) {
    if (!finals[i].first.is_empty()) dwa_.set_final_weight(i, std::move(finals[i].first));
    total.add(finals[i].second);
  }
  if (!prof_) return;
  c_.final_weights_ms = ms_since(started);
  print_final_shape(total);
}

void Construction::print_final_shape(const FinalCounters& total) const {
  // Members with a final weight, grouped per subset by that weight's
  // identity: how many intersections a per-group pass would save.
  std::uint64_t entries = 0, groups = 0, reused = 0, max_groups = 0, max_group = 0;
  std::uint64_t pairs = 0, path_ranges = 0, state_ranges = 0, max_path_ranges = 0, max_state_ranges = 0;
  absl::flat_hash_set<std::pair<std::uintptr_t, std::uintptr_t>> unique_pairs;
  absl::flat_hash_set<std::uintptr_t> path_weights, state_weights;
  absl::flat_hash_map<std::uintptr_t, std::uint64_t> group_sizes;
  for (const SubsetRef& subset : subsets_) {
    group_sizes.clear();
    std::uint64_t members = 0;
    for (const auto& [q, v] : *subset) {
      if (q >= nwa_.states.size() || !nwa_.states[q].final_weight) continue;
      const Weight& f = *nwa_.states[q].final_weight;
      ++members;
      ++group_sizes[f.ptr_key()];
      ++pairs;
      unique_pairs.emplace(v.ptr_key(), f.ptr_key());
      path_weights.insert(v.ptr_key());
      state_weights.insert(f.ptr_key());
      path_ranges += v.num_entries();
      state_ranges += f.num_entries();
      max_path_ranges = std::max<std::uint64_t>(max_path_ranges, v.num_entries());
      max_state_ranges = std::max<std::uint64_t>(max_state_ranges, f.num_entries());
    }
    if (members == 0) continue;
    entries += members;
    groups += group_sizes.size();
    max_groups = std::max<std::uint64_t>(max_groups, group_sizes.size());
    std::uint64_t largest = 0;
    for (const auto& [key, size] : group_sizes) largest = std::max(largest, size);
    max_group = std::max(max_group, largest);
    if (largest >= 2) ++reused;
  }
  base::DiagLine(base::diag_prefix::kProfile, "determinize_final_groups")
      .kv("entries", entries)
      .kv("groups", groups)
      .kv("saved_intersections", entries >= groups ? entries - groups : 0)
      .kv("subsets_with_reused_group", reused)
      .kv("max_groups_per_subset", max_groups)
      .kv("max_entries_per_group", max_group)
      .to_stderr();
  base::DiagLine(base::diag_prefix::kProfile, "determinize_final_shape")
      .kv("pairs", pairs)
      .kv("unique_pairs", unique_pairs.size())
      .kv("unique_path_weights", path_weights.size())
      .kv("unique_state_weights", state_weights.size())
      .kv("path_outer_ranges", path_ranges)
      .kv("state_outer_ranges", state_ranges)
      .kv("max_path_outer_ranges", max_path_ranges)
      .kv("max_state_outer_ranges", max_state_ranges)
      .to_stderr();
  std::uint64_t max_weight_dim = 0;
  for (std::uint32_t s = 0; s < dwa_.num_states(); ++s) {
    if (const auto& f = dwa_.states[s].final_weight) max_weight_dim = std::max<std::uint64_t>(max_weight_dim, f->num_entries());
  }
  base::DiagLine(base::diag_prefix::kProfile, "determinize")
      .kv("nwa_states", nwa_.states.size())
      .kv("dwa_states", dwa_.num_states())
      .kv("subset_map_entries", table_.size())
      .kv("max_weight_dim", max_weight_dim)
      .kv("subset_entries", c_.subset_entries)
      .kv("max_subset_entries", c_.max_subset_entries)
      .kv("raw_transition_visits", c_.raw_transition_visits)
      .kv("weight_grouped_transitions", options_.grouped)
      .ms("weight_group_build_ms", c_.weight_group_build_ms)
      .kv("weight_group_visits", c_.weight_group_visits)
      .kv("labels", c_.labels)
      .kv("target_contributions", c_.target_contributions)
      .kv("single_contribution_labels", c_.single_contribution_labels)
      .kv("single_contribution_no_epsilon_labels", c_.single_contribution_no_epsilon_labels)
      .kv("direct_single_target_labels", c_.direct_single_target_labels)
      .kv("direct_singleton_cache_hits", c_.direct_singleton_cache_hits)
      .kv("direct_singleton_cache_misses", c_.direct_singleton_cache_misses)
      .kv("direct_singleton_fast_path_groups", c_.direct_singleton_fast_path_groups)
      .kv("direct_singleton_fast_path_labels", c_.direct_singleton_fast_path_labels)
      .kv("multi_contribution_single_target_no_epsilon_labels", c_.multi_contribution_single_target_no_epsilon_labels)
      .kv("multi_contribution_single_target_no_epsilon_contributions",
          c_.multi_contribution_single_target_no_epsilon_contributions)
      .kv("direct_multi_target_labels", c_.direct_multi_target_labels)
      .kv("multi_contribution_all_no_epsilon_labels", c_.multi_contribution_all_no_epsilon_labels)
      .kv("multi_contribution_all_no_epsilon_contributions", c_.multi_contribution_all_no_epsilon_contributions)
      .ms("expand_ms", c_.expand_ms)
      .ms("combine_ms", c_.combine_ms)
      .ms("edge_union_ms", c_.edge_union_ms)
      .ms("closure_ms", c_.closure_ms)
      .ms("normalize_ms", c_.normalize_ms)
      .ms("canonicalize_ms", c_.canonicalize_ms)
      .ms("subset_lookup_ms", c_.subset_lookup_ms)
      // Direct labels are aggregated while items are prepared, possibly on
      // other threads, where nothing is counted.
      .ms("direct_point_aggregate_ms", 0.0)
      .kv("direct_point_aggregate_labels", std::uint64_t{0})
      .kv("direct_point_aggregate_contributions", std::uint64_t{0})
      .ms("direct_general_aggregate_ms", 0.0)
      .kv("direct_general_single_dst_labels", std::uint64_t{0})
      .kv("direct_general_single_dst_contributions", std::uint64_t{0})
      .ms("final_weights_ms", c_.final_weights_ms)
      .kv("final_subsets", total.subsets)
      .kv("final_subset_entries", total.subset_entries)
      .kv("final_entries", total.entries)
      .kv("final_nonempty_contributions", total.nonempty_contributions)
      .kv("final_max_entries", total.max_entries)
      .ms("final_intersection_ms", total.intersection_ms)
      .ms("final_union_ms", total.union_ms)
      .to_stderr();
}

// A self-check: the result compared with a reference construction; a word
// on which they differ fails the determinisation with `what`.
std::optional<Error> compare_with_reference(const NWA& nwa, const DWA& result, const DeterminizeOptions& reference,
                                            const WeightedDeterminizeBudget& limits, std::string_view what,
                                            std::string_view equivalent_tag, bool profile) {
  auto ref = determinize_with_options(nwa, reference, limits);
  if (!ref.ok()) return ref.error();
  auto diff = find_difference(result, ref.value());
  if (!diff.ok()) return diff.error();
  if (*diff) return Error::compilation(fmt::format("{} {}", what, format_label_word(**diff)));
  if (profile) base::DiagLine(base::diag_prefix::kProfile, equivalent_tag).kv("result", "equivalent").to_stderr();
  return std::nullopt;
}

}  // namespace

bool normalize_direct_singletons_enabled(std::size_t nwa_states) {
  if (base::env_present("KESTRIX_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS")) return false;
  if (base::env_present("KESTRIX_DETERMINIZE_NORMALIZE_SINGLETONS")) return true;
  return nwa_states >=
         base::env_u64("KESTRIX_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", kDefaultNormalizeSingletonMinStates);
}

std::size_t determinize_wave_limit() {
  const std::uint64_t v = base::env_u64("KESTRIX_DETERMINIZE_WAVE_MAX", kDefaultWaveLimit);
  return v == 0 ? kDefaultWaveLimit : static_cast<std::size_t>(std::min<std::uint64_t>(v, SIZE_MAX));
}

base::Result<DWA, Error> determinize_with_options(const NWA& nwa, const DeterminizeOptions& options,
                                                  const WeightedDeterminizeBudget& limits) {
  if (!nwa.is_acyclic()) {
    return base::Err{Error::compilation("weighted determinization currently supports only acyclic NWAs")};
  }
  return Construction(nwa, options, limits).run();
}

base::Result<DWA, Error> determinize(const NWA& nwa, const WeightedDeterminizeBudget& limits) {
  const auto profile_value = base::env_get("KESTRIX_PROFILE_DETERMINIZE");
  const bool profile = profile_value && *profile_value == "1";
  const bool normalize = normalize_direct_singletons_enabled(nwa.states.size());
  auto result = determinize_with_options(nwa, DeterminizeOptions{true, profile, normalize}, limits);
  if (!result.ok()) return result;
  if (normalize && base::env_present("KESTRIX_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS")) {
    if (auto e = compare_with_reference(nwa, result.value(), DeterminizeOptions{true, false, false}, limits,
                                        "normalized-singleton determinization differs on labels",
                                        "determinize_normalized_singleton_equivalence", profile)) {
      return base::Err{std::move(*e)};
    }
  }
  if (base::env_present("KESTRIX_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE")) {
    if (auto e = compare_with_reference(nwa, result.value(), DeterminizeOptions{false, false, normalize}, limits,
                                        "grouped-weight determinization differs from the ordinary path on labels",
                                        "determinize_grouped_weight_equivalence", profile)) {
      return base::Err{std::move(*e)};
    }
  }
  return result;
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
  const auto profile_value = base::env_get("KESTRIX_PROFILE_DETERMINIZE");
  const bool prof = profile_value && *profile_value == "1";
  const auto started = Clock::now();
  std::uint64_t contributions = 0, max_state_words = 0;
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
  const auto dp_started = Clock::now();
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
        ++contributions;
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
          ++contributions;
          pending[word.prepend(label)].push_back(std::move(y));
        }
      }
    }
    for (const auto& [word, parts] : pending) {
      Weight u = Weight::union_all(parts);
      if (!u.is_empty()) table[q].emplace(word, std::move(u));
    }
    max_state_words = std::max<std::uint64_t>(max_state_words, table[q].size());
  }
  const double dp_ms = ms_since(dp_started);
  const auto merge_started = Clock::now();

  SuffixWords accepted;
  for (std::uint32_t s : nwa.start_states) {
    if (s >= n) continue;
    for (const auto& [word, x] : table[s]) {
      auto [it, fresh] = accepted.try_emplace(word, x);
      if (!fresh) it->second = it->second.union_with(x);
    }
  }

  const double start_merge_ms = ms_since(merge_started);
  const auto build_started = Clock::now();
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
  if (prof) {
    const double build_ms = ms_since(build_started);
    base::DiagLine(base::diag_prefix::kProfile, "determinize_depth2")
        .kv("nwa_states", n)
        .kv("dp_word_contributions", contributions)
        .kv("max_state_words", max_state_words)
        .kv("accepted_words", accepted.size())
        .kv("intersection_cache_entries", cache.intersection_entries())
        .ms("dp_ms", dp_ms)
        .ms("start_merge_ms", start_merge_ms)
        .ms("build_ms", build_ms)
        .ms("total_ms", ms_since(started))
        .to_stderr();
  }
  return dwa;
}

}  // namespace kestrix::weighted_automata
