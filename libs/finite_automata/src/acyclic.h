// Cycle test shared by NFA and DFA: Kahn's method over every state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix::finite_automata::detail {

// `for_each_target(state, f)` calls f(target) for every edge of `state`.
// Targets at or past `num_states` are ignored. Every state counts, so a
// cycle that no start reaches still makes the answer false.
template <class ForEachTarget>
bool is_acyclic_by_peeling(std::size_t num_states, ForEachTarget&& for_each_target) {
  if (num_states == 0) return true;
  std::vector<std::uint32_t> in_degree(num_states, 0);
  for (std::size_t s = 0; s < num_states; ++s) {
    for_each_target(s, [&](std::uint32_t t) {
      if (t < num_states) ++in_degree[t];
    });
  }
  // The queue is a vector read from the front: every state enters at most once.
  std::vector<std::uint32_t> queue;
  queue.reserve(num_states);
  for (std::size_t s = 0; s < num_states; ++s) {
    if (in_degree[s] == 0) queue.push_back(static_cast<std::uint32_t>(s));
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for_each_target(queue[head], [&](std::uint32_t t) {
      if (t < num_states && --in_degree[t] == 0) queue.push_back(t);
    });
  }
  return queue.size() == num_states;
}

}  // namespace kestrix::finite_automata::detail
