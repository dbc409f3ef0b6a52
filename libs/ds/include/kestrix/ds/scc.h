// Graph orders over dense node ids.
//
// Strongly connected components (Tarjan) with an explicit frame stack, so the
// depth of a graph never reaches the call stack. Nodes are tried as roots in
// increasing id, successors in list order, and components are numbered in
// the order they complete.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

namespace kestrix::ds {

// `succ(v)` yields a range of successor ids of node v.
template <class Succ>
std::vector<std::uint32_t> tarjan_scc(std::size_t n, Succ&& succ, std::uint32_t* count) {
  constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> index(n, kUnset), low(n, 0), comp(n, kUnset);
  std::vector<char> on_stack(n, 0);
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> frames;
  std::uint32_t next_index = 0, next_comp = 0;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnset) continue;
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = 1;
    frames.emplace_back(root, 0);
    while (!frames.empty()) {
      const std::uint32_t v = frames.back().first;
      const auto& out = succ(v);
      if (frames.back().second < out.size()) {
        const std::uint32_t w = out[frames.back().second++];
        if (index[w] == kUnset) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          on_stack[w] = 1;
          frames.emplace_back(w, 0);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[v]);
      if (low[v] == index[v]) {
        while (true) {
          const std::uint32_t x = stack.back();
          stack.pop_back();
          on_stack[x] = 0;
          comp[x] = next_comp;
          if (x == v) break;
        }
        ++next_comp;
      }
    }
  }
  *count = next_comp;
  return comp;
}

// Folds values over the condensation of a graph, sinks first: merge(p, c) is
// called once for every pair of distinct components with an edge p -> c, and
// only after every merge into c itself has been made, so each component ends
// up holding what its successors hold. Components are queued in order of
// becoming ready (lowest id first among those ready at the start).
template <class Succ, class Merge>
void fold_condensation_from_sinks(std::size_t n, const std::vector<std::uint32_t>& comp, std::uint32_t m,
                                  Succ&& succ, Merge&& merge) {
  std::vector<std::vector<std::uint32_t>> csucc(m), cpred(m);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::uint32_t t : succ(static_cast<std::uint32_t>(s))) {
      if (comp[t] != comp[s]) csucc[comp[s]].push_back(comp[t]);
    }
  }
  std::vector<std::size_t> pending(m);
  for (std::uint32_t c = 0; c < m; ++c) {
    std::sort(csucc[c].begin(), csucc[c].end());
    csucc[c].erase(std::unique(csucc[c].begin(), csucc[c].end()), csucc[c].end());
    pending[c] = csucc[c].size();
    for (std::uint32_t d : csucc[c]) cpred[d].push_back(c);
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t c = 0; c < m; ++c) {
    if (pending[c] == 0) queue.push_back(c);
  }
  while (!queue.empty()) {
    const std::uint32_t c = queue.front();
    queue.pop_front();
    for (std::uint32_t p : cpred[c]) {
      merge(p, c);
      if (--pending[p] == 0) queue.push_back(p);
    }
  }
}

// Topological order (Kahn): the nodes without predecessors in increasing id
// first, then each node as its last predecessor is taken, first in first
// out. `each_target(v, f)` calls f(t) for every edge v -> t with t below n
// (the caller leaves out edges it does not count). On a cycle the order
// holds fewer than n nodes.
template <class EachTarget>
std::vector<std::uint32_t> kahn_topological_order(std::size_t n, EachTarget&& each_target) {
  std::vector<std::uint32_t> indegree(n, 0);
  for (std::uint32_t v = 0; v < n; ++v) each_target(v, [&](std::uint32_t t) { ++indegree[t]; });
  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    if (indegree[v] == 0) order.push_back(v);
  }
  for (std::size_t head = 0; head < order.size(); ++head) {
    each_target(order[head], [&](std::uint32_t t) {
      if (--indegree[t] == 0) order.push_back(t);
    });
  }
  return order;
}

}  // namespace kestrix::ds
