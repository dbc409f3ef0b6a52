// Structural queries over constraints whose grammar is an automaton over
// terminals, asked by commits and walks before the general GLR path.
//
// What: whether the sparse automaton runtime applies, a frontier's terminal
// moves, and a frontier's acceptance; every other query (cached advances,
// admissible terminals, wide and hot frontiers) answers none.
// When: on every commit and walk step, so a none answer must be cheap; it
// sends the caller down its general path.
// Cost: the answered queries walk the epsilon closure of a frontier once.
// Tricky: frontier values are one-based automaton states, and 0 is the
// table's start state standing for every automaton start state. Values out
// of range never index the automaton: the moves come back empty and the
// acceptance none. The queries that answer none stay so until the
// precomputed frontier tables exist; an exact answer is always the same as
// the one the general path would reach.
#include <algorithm>
#include <map>

#include "kestrix/runtime/artifact/constraint.h"

namespace kestrix::runtime {

bool Constraint::uses_sparse_direct_regular_runtime() const {
  if (template_parser || !direct_regular_automaton) return false;
  const auto& t = table.require();
  return t.num_rules == 0 && t.action.empty();
}

DirectRegularAdvanceList Constraint::direct_regular_frontier_advances(const U32Array& frontier) const {
  using Pairs = std::vector<std::pair<std::uint32_t, U32Array>>;
  if (!direct_regular_automaton || !frontier) return std::make_shared<const Pairs>();
  const auto& states = direct_regular_automaton->states;
  std::vector<std::uint32_t> stack;
  stack.reserve(frontier->size());
  for (const std::uint32_t v : *frontier) {
    if (v == 0 || v > states.size()) return std::make_shared<const Pairs>();
    stack.push_back(v - 1);
  }
  std::vector<bool> visited(states.size(), false);
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_terminal;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (visited[s]) continue;
    visited[s] = true;
    // Targets and epsilons lie below the state count (the automaton's own
    // invariant), so they need no check here.
    for (const std::uint32_t e : states[s].epsilons) stack.push_back(e);
    for (const auto& [terminal, targets] : states[s].transitions) {
      auto& list = by_terminal[terminal];
      for (const std::uint32_t x : targets) list.push_back(x + 1);
    }
  }
  Pairs out;
  out.reserve(by_terminal.size());
  for (auto& [terminal, list] : by_terminal) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // A self-loop frontier reuses the caller's array, so identity tests
    // downstream recognise "no change".
    if (list == *frontier) {
      out.emplace_back(terminal, frontier);
    } else {
      out.emplace_back(terminal, std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));
    }
  }
  return std::make_shared<const Pairs>(std::move(out));
}

std::shared_ptr<const DirectRegularDynamicFrontierCacheEntry> Constraint::direct_regular_dynamic_frontier(
    const glr::parser::Gss&) const {
  return nullptr;
}

std::optional<glr::parser::Gss> Constraint::direct_regular_cached_advance(const glr::parser::Gss&,
                                                                          std::uint32_t) const {
  return std::nullopt;
}

std::optional<ds::BitSet> Constraint::direct_regular_admissible_terminals(const glr::parser::Gss&) const {
  return std::nullopt;
}

std::optional<bool> Constraint::sparse_direct_regular_gss_is_complete(const glr::parser::Gss& gss) const {
  if (!uses_sparse_direct_regular_runtime() || gss.max_depth() != 1) return std::nullopt;
  const auto& states = direct_regular_automaton->states;
  std::vector<std::uint32_t> stack;
  for (const std::uint32_t v : gss.top_values()) {
    if (v == 0) {
      stack.insert(stack.end(), direct_regular_automaton->start_states.begin(),
                   direct_regular_automaton->start_states.end());
    } else {
      stack.push_back(v - 1);
    }
  }
  std::vector<bool> visited(states.size(), false);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s >= states.size()) return std::nullopt;
    if (visited[s]) continue;
    visited[s] = true;
    if (states[s].is_accepting) return true;
    for (const std::uint32_t e : states[s].epsilons) stack.push_back(e);
  }
  return false;
}

std::optional<std::size_t> Constraint::direct_regular_wide_frontier_index_for_gss(const glr::parser::Gss&) const {
  return std::nullopt;
}

const DirectRegularWideFrontierAcceptance* Constraint::direct_regular_wide_frontier_for_gss(
    const glr::parser::Gss&) const {
  return nullptr;
}

const DirectRegularDynamicHotFrontier* Constraint::direct_regular_dynamic_hot_frontier_for_gss(
    const glr::parser::Gss&) const {
  return nullptr;
}

}  // namespace kestrix::runtime
