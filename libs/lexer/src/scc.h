// Strongly connected components (Tarjan) with an explicit frame stack, so the
// depth of a graph never reaches the call stack. Nodes are tried as roots in
// increasing id, successors in list order, and components are numbered in
// the order they complete.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kestrix::lexer::detail {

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

}  // namespace kestrix::lexer::detail
