#include "kestrix/weighted_automata/dwa.h"

#include <algorithm>
#include <deque>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/weighted_automata/nwa.h"
#include "pool_threads.h"

namespace kestrix::weighted_automata {

// ----- rows -----

const DwaTransition* DwaRow::find(std::int32_t label) const {
  auto it = std::partition_point(entries_.begin(), entries_.end(),
                                 [&](const DwaTransition& t) { return t.label < label; });
  return it != entries_.end() && it->label == label ? &*it : nullptr;
}

void DwaRow::insert_or_assign(std::int32_t label, std::uint32_t target, Weight weight) {
  if (entries_.empty() || entries_.back().label < label) {
    entries_.push_back(DwaTransition{label, target, std::move(weight)});
    return;
  }
  auto it = std::partition_point(entries_.begin(), entries_.end(),
                                 [&](const DwaTransition& t) { return t.label < label; });
  if (it != entries_.end() && it->label == label) {
    it->target = target;
    it->weight = std::move(weight);
    return;
  }
  entries_.insert(it, DwaTransition{label, target, std::move(weight)});
}

namespace {
template <class V>
const V& pool_at(const std::vector<V>& v, std::size_t i, const char* what) {
  if (i >= v.size()) base::fail_internal_invariant(fmt::format("packed DWA row {} id {} out of range", what, i));
  return v[i];
}
}  // namespace

std::size_t PackedDwaTransitionRow::len() const { return pool_at(pool->labels, label_id, "label").size(); }

const DwaRow& PackedDwaTransitionRow::read() const {
  return materialized.get_or_init([&] {
    const auto& labels = pool_at(pool->labels, label_id, "label");
    const auto& targets = pool_at(pool->targets, target_id, "target");
    const auto& wids = pool_at(pool->weight_ids, weight_id, "weight");
    const std::size_t n = std::min({labels.size(), targets.size(), wids.size()});
    DwaRow row;
    for (std::size_t i = 0; i < n; ++i) {
      row.insert_or_assign(labels[i], targets[i], pool_at(*pool->weights, wids[i], "weight list"));
    }
    return row;
  });
}

std::size_t DwaTransitionMap::len() const {
  switch (kind()) {
    case Kind::Owned:
      return std::get<0>(v_).size();
    case Kind::Shared:
      return std::get<1>(v_)->size();
    case Kind::Packed:
      return std::get<2>(v_)->len();
  }
  return 0;
}

DwaEntryView DwaTransitionMap::entry(std::size_t i) const {
  if (kind() != Kind::Packed) {
    const DwaTransition& t = read().entries()[i];
    return DwaEntryView{t.label, t.target, t.weight};
  }
  const PackedDwaTransitionRow& p = *std::get<2>(v_);
  const auto& labels = pool_at(p.pool->labels, p.label_id, "label");
  const auto& targets = pool_at(p.pool->targets, p.target_id, "target");
  const auto& wids = pool_at(p.pool->weight_ids, p.weight_id, "weight");
  return DwaEntryView{pool_at(labels, i, "label position"), pool_at(targets, i, "target position"),
                      pool_at(*p.pool->weights, pool_at(wids, i, "weight position"), "weight list")};
}

const DwaRow& DwaTransitionMap::read() const {
  switch (kind()) {
    case Kind::Owned:
      return std::get<0>(v_);
    case Kind::Shared:
      return *std::get<1>(v_);
    case Kind::Packed:
      break;
  }
  return std::get<2>(v_)->read();
}

DwaRow& DwaTransitionMap::write() {
  if (kind() == Kind::Shared) {
    base::Arc<DwaRow> handle = std::move(std::get<1>(v_));
    // The only holder moves the map out; anyone else still sees it unchanged.
    DwaRow row = handle.is_unique() ? std::move(*handle.get_mut()) : *handle;
    v_ = std::move(row);
  } else if (kind() == Kind::Packed) {
    DwaRow row = std::get<2>(v_)->read();
    v_ = std::move(row);
  }
  return std::get<0>(v_);
}

bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b) {
  if (a.kind() == DwaTransitionMap::Kind::Packed && b.kind() == DwaTransitionMap::Kind::Packed &&
      a.packed_handle()->same_as(*b.packed_handle())) {
    return true;
  }
  return a.read() == b.read();
}

// ----- automaton -----

DWA DWA::with_start_state() {
  DWA d;
  d.states.emplace_back();
  return d;
}

std::uint32_t DWA::add_state() {
  states.emplace_back();
  return static_cast<std::uint32_t>(states.size() - 1);
}

void DWA::invalidate_graph_caches() {
  transition_count_cache = base::OnceCell<std::size_t>();
  acyclic_cache = base::OnceCell<bool>();
}

void DWA::add_transition(std::uint32_t from, std::int32_t label, std::uint32_t to, Weight weight) {
  invalidate_graph_caches();
  if (from >= states.size()) return;
  states[from].transitions.write().insert_or_assign(label, to, std::move(weight));
}

void DWA::set_final_weight(std::uint32_t state, Weight weight) {
  if (state < states.size()) states[state].final_weight = std::move(weight);
}

Weight DWA::eval_word(std::span<const std::int32_t> word) const {
  std::uint32_t cur = start_state;
  Weight running = Weight::all();
  for (std::int32_t label : word) {
    if (cur >= states.size()) {
      base::fail_internal_invariant(fmt::format("DWA state {} out of range ({} states)", cur, states.size()));
    }
    const DwaTransition* t = states[cur].transitions.read().find(label);
    if (!t) return Weight::empty();
    running = running.intersection(t->weight);
    cur = t->target;
  }
  if (cur >= states.size() || !states[cur].final_weight) return Weight::empty();
  return running.intersection(*states[cur].final_weight);
}

std::size_t DWA::num_transitions() const {
  return transition_count_cache.get_or_init([&] {
    std::size_t n = 0;
    for (const DWAState& s : states) n += s.transitions.len();
    return n;
  });
}

bool DWA::is_acyclic() const {
  return acyclic_cache.get_or_init([&] { return compute_is_acyclic(); });
}

bool DWA::compute_is_acyclic() const {
  const std::size_t n = states.size();
  if (n == 0) return true;
  std::vector<std::uint32_t> indegree(n, 0);
  for (const DWAState& s : states) {
    for (const DwaTransition& t : s.transitions.read()) {
      if (t.target < n) ++indegree[t.target];
    }
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) queue.push_back(i);
  }
  std::size_t processed = 0;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    ++processed;
    for (const DwaTransition& t : states[s].transitions.read()) {
      if (t.target < n && --indegree[t.target] == 0) queue.push_back(t.target);
    }
  }
  return processed == n;
}

namespace {
// Automata of at least this many states hash their rows in parallel.
constexpr std::size_t kParallelRowHashStates = 4096;
}  // namespace

DWA DWA::share_exact_transition_rows_owned() && {
  if (shared_transition_rows || states.size() <= 1) return std::move(*this);
  auto row_hash = [](const DwaRow& row) {
    base::WordHasher h;
    h.add(row.size());
    for (const DwaTransition& t : row) {
      h.add(static_cast<std::uint32_t>(t.label)).add(t.target).add(t.weight.ptr_key());
    }
    return h.finish();
  };
  // Hashing reads each owned row once and nothing else: for large automata
  // it is spread over the pool; the bucketing below stays in state order.
  const bool parallel = states.size() >= kParallelRowHashStates && detail::current_pool_threads() >= 2;
  const std::vector<std::uint64_t> hashes = base::parallel_map(states.size(), parallel, [&](std::size_t i) {
    const DwaTransitionMap& m = states[i].transitions;
    return m.kind() == DwaTransitionMap::Kind::Owned ? static_cast<std::uint64_t>(row_hash(m.read())) : std::uint64_t{0};
  });
  absl::flat_hash_map<std::uint64_t, std::vector<base::Arc<DwaRow>>> buckets;
  buckets.reserve(std::min<std::size_t>(states.size(), 32768));
  for (std::size_t i = 0; i < states.size(); ++i) {
    DWAState& s = states[i];
    if (s.transitions.kind() != DwaTransitionMap::Kind::Owned) continue;
    DwaRow& row = s.transitions.write();
    auto& bucket = buckets[hashes[i]];
    base::Arc<DwaRow> shared;
    for (const base::Arc<DwaRow>& candidate : bucket) {
      if (*candidate == row) {
        shared = candidate;
        break;
      }
    }
    if (!shared) {
      shared = base::Arc<DwaRow>::make(std::move(row));
      bucket.push_back(shared);
    }
    s.transitions = DwaTransitionMap::shared(std::move(shared));
  }
  shared_transition_rows = true;
  return std::move(*this);
}

namespace {
// The fourth statistic: weights and token sets told apart by identity.
struct RangeCounter {
  absl::flat_hash_set<std::uintptr_t> weights;
  absl::flat_hash_set<std::uintptr_t> token_sets;
  std::size_t total = 0;
  void add(const Weight& w) {
    if (weights.insert(w.ptr_key()).second) total += w.num_entries();
    for (const weight::WeightEntry& e : w.entries()) {
      if (token_sets.insert(e.value.identity()).second) total += e.value.num_ranges();
    }
  }
};
}  // namespace

AutomatonStats DWA::stats() const {
  AutomatonStats st;
  st.states = states.size();
  st.transitions = num_transitions();
  RangeCounter ranges;
  std::vector<std::uint32_t> targets;
  for (const DWAState& s : states) {
    if (s.final_weight) ranges.add(*s.final_weight);
    targets.clear();
    for (const DwaTransition& t : s.transitions.read()) {
      ranges.add(t.weight);
      targets.push_back(t.target);
    }
    std::sort(targets.begin(), targets.end());
    st.distinct_targets += static_cast<std::size_t>(std::unique(targets.begin(), targets.end()) - targets.begin());
  }
  st.interned_ranges = ranges.total;
  return st;
}

NWA DWA::to_nwa() const {
  NWA n;
  n.start_states = {start_state};
  n.states.reserve(states.size());
  for (const DWAState& s : states) {
    NWAState ns;
    ns.final_weight = s.final_weight;
    for (const DwaTransition& t : s.transitions.read()) ns.transitions[t.label].emplace_back(t.target, t.weight);
    n.states.push_back(std::move(ns));
  }
  return n;
}

std::string DWA::debug_string() const {
  static const char* const kinds[] = {"Owned", "Shared", "Packed"};
  std::string s = "DWA { states: [";
  for (std::size_t i = 0; i < states.size(); ++i) {
    const DWAState& st = states[i];
    if (i) s += ", ";
    s += fmt::format("DWAState {{ transitions: {}({{", kinds[static_cast<int>(st.transitions.kind())]);
    bool first = true;
    for (const DwaTransition& t : st.transitions.read()) {
      if (!first) s += ", ";
      first = false;
      s += fmt::format("{}: ({}, {})", t.label, t.target, t.weight.debug_string());
    }
    s += "}), final_weight: ";
    s += st.final_weight ? "Some(" + st.final_weight->debug_string() + ")" : std::string("None");
    s += " }";
  }
  auto cell = [](const auto* v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  s += fmt::format("], start_state: {}, shared_transition_rows: {}, transition_count_cache: {}, acyclic_cache: {} }}",
                   start_state, shared_transition_rows, cell(transition_count_cache.get()), cell(acyclic_cache.get()));
  return s;
}

// ----- NWA -----

std::uint32_t NWA::add_state() {
  states.emplace_back();
  return static_cast<std::uint32_t>(states.size() - 1);
}

namespace {
void reset_nwa_caches(NWA& n) {
  n.transition_count_cache = base::OnceCell<std::size_t>();
  n.acyclic_cache = base::OnceCell<bool>();
}
}  // namespace

void NWA::add_transition(std::uint32_t from, std::int32_t label, std::uint32_t to, Weight weight) {
  reset_nwa_caches(*this);
  if (from >= states.size()) return;
  states[from].transitions[label].emplace_back(to, std::move(weight));
}

void NWA::add_epsilon(std::uint32_t from, std::uint32_t to, Weight weight) {
  reset_nwa_caches(*this);
  if (from >= states.size()) return;
  states[from].epsilons.emplace_back(to, std::move(weight));
}

void NWA::set_final_weight(std::uint32_t state, Weight weight) {
  if (state < states.size()) states[state].final_weight = std::move(weight);
}

std::pair<std::vector<NWAState>, std::vector<std::uint32_t>> NWA::into_parts() && {
  return {std::move(states), std::move(start_states)};
}

std::vector<std::uint32_t> NWA::append_with_body(const NWA& other) {
  reset_nwa_caches(*this);
  const auto offset = static_cast<std::uint32_t>(states.size());
  states.reserve(states.size() + other.states.size());
  for (const NWAState& s : other.states) {
    NWAState ns;
    ns.final_weight = s.final_weight;
    for (const auto& [label, edges] : s.transitions) {
      auto& out = ns.transitions[label];
      out.reserve(edges.size());
      for (const auto& [to, w] : edges) out.emplace_back(to + offset, w);
    }
    ns.epsilons.reserve(s.epsilons.size());
    for (const auto& [to, w] : s.epsilons) ns.epsilons.emplace_back(to + offset, w);
    states.push_back(std::move(ns));
  }
  std::vector<std::uint32_t> moved;
  moved.reserve(other.start_states.size());
  for (std::uint32_t s : other.start_states) moved.push_back(s + offset);
  return moved;
}

std::vector<std::uint32_t> NWA::union_in_place(const NWA& other, const std::vector<std::uint32_t>& starts) {
  std::vector<std::uint32_t> moved = append_with_body(other);
  std::vector<std::uint32_t> out = starts;
  out.insert(out.end(), moved.begin(), moved.end());
  return out;
}

std::size_t NWA::num_transitions() const {
  return transition_count_cache.get_or_init([&] {
    std::size_t n = 0;
    for (const NWAState& s : states) {
      for (const auto& [label, edges] : s.transitions) n += edges.size();
      n += s.epsilons.size();
    }
    return n;
  });
}

bool NWA::is_acyclic() const {
  return acyclic_cache.get_or_init([&] { return compute_is_acyclic(); });
}

bool NWA::compute_is_acyclic() const {
  const std::size_t n = states.size();
  if (n == 0) return true;
  std::vector<std::uint32_t> indegree(n, 0);
  auto each_target = [&](const NWAState& s, auto&& f) {
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& e : edges) f(e.first);
    }
    for (const auto& e : s.epsilons) f(e.first);
  };
  for (const NWAState& s : states) {
    each_target(s, [&](std::uint32_t t) {
      if (t < n) ++indegree[t];
    });
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) queue.push_back(i);
  }
  std::size_t processed = 0;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    ++processed;
    each_target(states[s], [&](std::uint32_t t) {
      if (t < n && --indegree[t] == 0) queue.push_back(t);
    });
  }
  return processed == n;
}

AutomatonStats NWA::stats() const {
  AutomatonStats st;
  st.states = states.size();
  st.transitions = num_transitions();
  RangeCounter ranges;
  std::vector<std::uint32_t> targets;
  for (const NWAState& s : states) {
    if (s.final_weight) ranges.add(*s.final_weight);
    targets.clear();
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& [to, w] : edges) {
        ranges.add(w);
        targets.push_back(to);
      }
    }
    for (const auto& [to, w] : s.epsilons) {
      ranges.add(w);
      targets.push_back(to);
    }
    std::sort(targets.begin(), targets.end());
    st.distinct_targets += static_cast<std::size_t>(std::unique(targets.begin(), targets.end()) - targets.begin());
  }
  st.interned_ranges = ranges.total;
  return st;
}

std::string Error::debug_string() const {
  std::string q = "\"";
  for (char c : message_) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += "\"";
  return "Compilation(" + q + ")";
}

std::vector<std::uint32_t> TerminalAutomaton::start_states() const {
  if (const DWA* d = as_dwa()) return {d->start_state};
  return as_nwa()->start_states;
}

AutomatonStats TerminalAutomaton::stats() const {
  if (const DWA* d = as_dwa()) return d->stats();
  return as_nwa()->stats();
}

}  // namespace kestrix::weighted_automata
