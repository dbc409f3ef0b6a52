// Product state metadata: finalizers and possible futures of a product state
// from the flags of its component states, and one-group futures by backward
// breadth-first reachability over class rows (linear in states plus row
// entries, flat predecessor arrays, no per-state allocation).
#include "kestrix/lexer/assembly/product_metadata.h"

#include <deque>

#include "kestrix/base/guards.h"

namespace kestrix::lexer {

std::pair<BitSet, BitSet> product_state_metadata_with_layout(const std::vector<ProductComponent>& components,
                                                             const CoordinateGroups& coordinate_groups,
                                                             std::size_t group_count, const ProductTuple& tuple) {
  BitSet fin(group_count);
  BitSet fut(group_count);
  for (const auto& [c, s] : tuple) {
    if (c >= components.size() || c >= coordinate_groups.size()) {
      base::fail_internal_invariant("product tuple coordinate is out of range");
    }
    const auto [accepting, live] = product_component_state_flags(components[c], s);
    for (std::uint32_t g : coordinate_groups[c]) {
      if (accepting) fin.set(g);
      if (live) fut.set(g);
    }
  }
  return {std::move(fin), std::move(fut)};
}

BitSet product_state_single_visible_finalizer_with_layout(const std::vector<ProductComponent>& components,
                                                          const CoordinateGroups& coordinate_groups,
                                                          std::size_t group_count, const ProductTuple& tuple,
                                                          const GroupPlanMap& exclusions,
                                                          const GroupPlanMap& intersections) {
  std::vector<bool> accepts(group_count, false);
  for (const auto& [c, s] : tuple) {
    if (c >= components.size() || c >= coordinate_groups.size()) {
      base::fail_internal_invariant("product tuple coordinate is out of range");
    }
    const bool accepting = product_component_state_flags(components[c], s).first;
    for (std::uint32_t g : coordinate_groups[c]) {
      if (g >= group_count) base::fail_internal_invariant("product group is out of range");
      accepts[g] = accepting;
    }
  }
  auto check = [&](std::uint32_t g) {
    if (g >= group_count) base::fail_internal_invariant("product group is out of range");
    return accepts[g];
  };
  bool on = group_count > 0 && accepts[0];
  if (auto it = exclusions.find(0); it != exclusions.end()) {
    for (std::uint32_t g : it->second) on = on && !check(g);
  }
  if (auto it = intersections.find(0); it != intersections.end()) {
    for (std::uint32_t g : it->second) on = on && check(g);
  }
  BitSet out(1);
  if (on) out.set(0);
  return out;
}

void set_single_group_futures_from_class_graph(DFA& dfa, const std::vector<ClassRow>& rows) {
  const std::size_t n = dfa.num_states();
  std::vector<std::uint32_t> stamp(n, 0);
  std::vector<std::uint32_t> count(n + 1, 0);
  std::uint32_t epoch = 0;
  auto for_each_new_pred = [&](auto&& f) {
    std::fill(stamp.begin(), stamp.end(), 0);
    epoch = 0;
    for (std::size_t src = 0; src < rows.size(); ++src) {
      if (epoch == UINT32_MAX) base::fail_internal_invariant("product state epoch overflow");
      ++epoch;
      for (const auto& [cl, t] : rows[src]) {
        if (t >= n) base::fail_internal_invariant("product row target is out of range");
        if (stamp[t] == epoch) continue;
        stamp[t] = epoch;
        f(static_cast<std::uint32_t>(src), t);
      }
    }
  };
  for_each_new_pred([&](std::uint32_t, std::uint32_t t) { ++count[t + 1]; });
  for (std::size_t i = 0; i < n; ++i) count[i + 1] += count[i];
  std::vector<std::uint32_t> preds(count[n]);
  std::vector<std::uint32_t> fill(count.begin(), count.end() - 1);
  for_each_new_pred([&](std::uint32_t src, std::uint32_t t) { preds[fill[t]++] = src; });

  std::vector<bool> visited(n, false);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (dfa.states()[s].finalizers.contains(0)) {
      visited[s] = true;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (std::uint32_t i = count[s]; i < count[s + 1]; ++i) {
      if (!visited[preds[i]]) {
        visited[preds[i]] = true;
        queue.push_back(preds[i]);
      }
    }
  }
  for (std::size_t j = 0; j < rows.size() && j < n; ++j) {
    BitSet fut(1);
    for (const auto& [cl, t] : rows[j]) {
      if (visited[t]) fut.set(0);
    }
    dfa.set_possible_future_group_ids(static_cast<std::uint32_t>(j), std::move(fut));
  }
}

std::vector<bool> compute_single_group_futures_from_class_graph_csr(std::span<const bool> accepting,
                                                                    std::span<const std::uint32_t> offsets,
                                                                    std::span<const std::uint32_t> targets,
                                                                    std::uint64_t /*yield_interval*/) {
  const std::size_t n = accepting.size();
  if (offsets.size() < n + 1) base::fail_internal_invariant("compressed row offsets are out of range");
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> head(n, kNone);
  std::vector<std::uint32_t> last(n, kNone);
  std::vector<std::uint32_t> link_source;
  std::vector<std::uint32_t> link_next;
  for (std::uint32_t src = 0; src < n; ++src) {
    const std::uint32_t lo = offsets[src];
    const std::uint32_t hi = offsets[src + 1];
    if (lo > hi || hi > targets.size()) base::fail_internal_invariant("compressed row range is out of range");
    for (std::uint32_t i = lo; i < hi; ++i) {
      const std::uint32_t t = targets[i];
      if (t >= n) base::fail_internal_invariant("compressed row target is out of range");
      if (last[t] == src) continue;
      last[t] = src;
      link_source.push_back(src);
      link_next.push_back(head[t]);
      head[t] = static_cast<std::uint32_t>(link_source.size() - 1);
    }
  }
  std::vector<bool> live(n, false);
  std::vector<bool> visited(n, false);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (accepting[s]) {
      visited[s] = true;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (std::uint32_t l = head[s]; l != kNone; l = link_next[l]) {
      const std::uint32_t p = link_source[l];
      live[p] = true;
      if (!visited[p]) {
        visited[p] = true;
        queue.push_back(p);
      }
    }
  }
  return live;
}

void mark_state_accepting(DFA& dfa, std::uint32_t state) {
  if (state >= dfa.num_states()) base::fail_internal_invariant("lexer DFA state index is out of range");
  dfa.ensure_group_capacity(std::max<std::size_t>(1, dfa.num_groups()));
  BitSet fin = dfa.states()[state].finalizers;
  BitSet fut = dfa.states()[state].possible_future_group_ids;
  fin.set(0);
  fut.set(0);
  dfa.overwrite_state_metadata(state, std::move(fin), std::move(fut));
}

}  // namespace kestrix::lexer
