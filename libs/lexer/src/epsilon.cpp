// Epsilon closures of a read-only lexer DFA: the closure of a set of states,
// stepping a set of states by one byte, and the table of every single state's
// closure.
//
// The table is built without one search per state when the epsilon graph is
// acyclic: states are ordered topologically and each list is assembled from
// the finished lists of its targets, marks stamped with a generation number so
// nothing is cleared per state. An epsilon cycle falls back to one search per
// state (the dense form). Everything is linear in states plus edges apart from
// sorting the lists.
#include <algorithm>
#include <deque>

#include <absl/container/flat_hash_set.h>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

SingletonEpsilonClosures SingletonEpsilonClosures::sparse(std::uint32_t n,
                                                          std::vector<std::optional<StateList>> overrides) {
  SingletonEpsilonClosures c;
  c.ids_.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) c.ids_[i] = i;
  overrides.resize(n);
  c.overrides_ = std::move(overrides);
  return c;
}

SingletonEpsilonClosures SingletonEpsilonClosures::dense(std::vector<StateList> lists) {
  SingletonEpsilonClosures c;
  c.dense_ = true;
  c.lists_ = std::move(lists);
  return c;
}

std::optional<std::span<const std::uint32_t>> SingletonEpsilonClosures::get(std::size_t i) const {
  if (dense_) {
    if (i >= lists_.size()) return std::nullopt;
    return std::span<const std::uint32_t>(lists_[i].data(), lists_[i].size());
  }
  if (i >= ids_.size()) return std::nullopt;
  if (overrides_[i]) return std::span<const std::uint32_t>(overrides_[i]->data(), overrides_[i]->size());
  return std::span<const std::uint32_t>(&ids_[i], 1);
}

std::span<const std::uint32_t> SingletonEpsilonClosures::index(std::size_t i) const {
  auto v = get(i);
  if (!v) base::stop("singleton epsilon closure state out of range");
  return *v;
}

StateList DFA::epsilon_closure(std::span<const std::uint32_t> states) const {
  bool fast = true;
  for (std::uint32_t s : states) {
    if (s >= states_.size() || !states_[s].epsilon_targets.empty()) {
      fast = false;
      break;
    }
  }
  StateList out;
  if (fast) {
    out.assign(states.begin(), states.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  absl::flat_hash_set<std::uint32_t> visited;
  std::vector<std::uint32_t> stack;
  for (std::uint32_t s : states) {
    if (s < states_.size() && visited.insert(s).second) stack.push_back(s);
  }
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    out.push_back(s);
    for (std::uint32_t t : states_[s].epsilon_targets) {
      if (visited.insert(t).second) stack.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

StateList DFA::step_all(std::span<const std::uint32_t> states, std::uint8_t byte) const {
  if (states.size() == 1 && states[0] < states_.size() && states_[states[0]].epsilon_targets.empty()) {
    const std::uint32_t* t = states_[states[0]].transitions.get(byte);
    if (t == nullptr) return {};
    if (*t < states_.size() && states_[*t].epsilon_targets.empty()) return StateList{*t};
  }
  const StateList closed = epsilon_closure(states);
  StateList next;
  for (std::uint32_t s : closed) {
    if (const std::uint32_t* t = states_[s].transitions.get(byte)) next.push_back(*t);
  }
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  return epsilon_closure(next);
}

SingletonEpsilonClosures DFA::all_singleton_epsilon_closures() const {
  const auto n = static_cast<std::uint32_t>(states_.size());
  // One epsilon source whose targets have none: a single override.
  std::optional<std::uint32_t> only;
  std::size_t sources = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!states_[s].epsilon_targets.empty()) {
      ++sources;
      only = s;
    }
  }
  if (sources == 1) {
    bool targets_plain = true;
    for (std::uint32_t t : states_[*only].epsilon_targets) {
      if (t < n && !states_[t].epsilon_targets.empty()) targets_plain = false;
    }
    if (targets_plain) {
      StateList list{*only};
      list.insert(list.end(), states_[*only].epsilon_targets.begin(), states_[*only].epsilon_targets.end());
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      std::vector<std::optional<StateList>> overrides(n);
      overrides[*only] = std::move(list);
      return SingletonEpsilonClosures::sparse(n, std::move(overrides));
    }
  }
  std::vector<std::uint32_t> indegree(n, 0);
  for (const DFAState& st : states_) {
    for (std::uint32_t t : st.epsilon_targets) ++indegree[t];
  }
  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (indegree[s] == 0) queue.push_back(s);
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (std::uint32_t t : states_[s].epsilon_targets) {
      if (--indegree[t] == 0) queue.push_back(t);
    }
  }
  if (order.size() != n) {
    std::vector<StateList> lists(n);
    for (std::uint32_t s = 0; s < n; ++s) lists[s] = epsilon_closure(std::span<const std::uint32_t>(&s, 1));
    return SingletonEpsilonClosures::dense(std::move(lists));
  }
  std::vector<std::optional<StateList>> overrides(n);
  std::vector<std::uint32_t> mark(n, 0);
  std::uint32_t generation = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t o = *it;
    if (states_[o].epsilon_targets.empty()) continue;
    if (generation == ~std::uint32_t{0}) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 0;
    }
    ++generation;
    StateList list{o};
    mark[o] = generation;
    for (std::uint32_t h : states_[o].epsilon_targets) {
      auto take = [&](std::uint32_t x) {
        if (mark[x] != generation) {
          mark[x] = generation;
          list.push_back(x);
        }
      };
      if (overrides[h]) {
        for (std::uint32_t x : *overrides[h]) take(x);
      } else {
        take(h);
      }
    }
    std::sort(list.begin(), list.end());
    overrides[o] = std::move(list);
  }
  return SingletonEpsilonClosures::sparse(n, std::move(overrides));
}

}  // namespace kestrix::lexer
