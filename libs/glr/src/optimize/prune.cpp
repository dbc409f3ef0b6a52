// Unreachable-state pruning: removes every state that cannot be reached from
// state 0 through shifts, stack-shift pushes, guard states and gotos, and
// renumbers the survivors densely in their old order. The traversal uses an
// explicit stack, and targets at or past num_states are ignored.
#include <algorithm>

#include "kestrix/glr/table/optimize.h"

namespace kestrix::glr::table {
namespace {

void push_action_targets(const Action& a, std::vector<bool>& reached, std::vector<std::uint32_t>& stack) {
  const auto take = [&](std::uint32_t s) {
    if (s < reached.size() && !reached[s]) {
      reached[s] = true;
      stack.push_back(s);
    }
  };
  switch (a.kind()) {
    case Action::Kind::Shift:
      take(a.as<act::Shift>()->target);
      break;
    case Action::Kind::StackShifts:
      for (const auto& e : a.as<act::StackShifts>()->effects)
        for (std::uint32_t p : e.pushes) take(p);
      break;
    case Action::Kind::GuardedStackShifts:
      for (const auto& e : a.as<act::GuardedStackShifts>()->effects) {
        for (const auto& g : e.guards)
          for (std::uint32_t s : g.states) take(s);
        for (std::uint32_t p : e.pushes) take(p);
      }
      break;
    case Action::Kind::Split:
      if (const auto& s = a.as<act::Split>()->shift) take(s->first);
      break;
    case Action::Kind::ReplaceShifts:
      if (const auto& s = a.as<act::ReplaceShifts>()->states)
        for (std::uint32_t x : *s) take(x);
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<std::vector<std::uint32_t>> prune_unreachable_states_impl(GLRTable& t, bool return_map) {
  const std::uint32_t n = t.num_states;
  if (n == 0) return return_map ? std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{}) : std::nullopt;
  std::vector<bool> reached(n, false);
  reached[0] = true;
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    t.action[s].for_each([&](std::uint32_t, const Action& a) { push_action_targets(a, reached, stack); });
    t.goto_[s].for_each([&](std::uint32_t, const GotoEntry& e) {
      if (e.target < n && !reached[e.target]) {
        reached[e.target] = true;
        stack.push_back(e.target);
      }
    });
  }
  std::vector<std::uint32_t> map(n, kEndOfInput);
  std::uint32_t next = 0;
  for (std::uint32_t s = 0; s < n; ++s)
    if (reached[s]) map[s] = next++;
  if (next != n) {
    const bool advance = t.advance.size() == n;
    std::vector<ActionRow> action;
    std::vector<GotoRow> gotos;
    std::vector<BitSet> adv;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (!reached[s]) continue;
      std::vector<std::pair<std::uint32_t, Action>> entries;
      for (const auto& [term, a] : t.action[s].entries()) entries.emplace_back(term, remap_action_targets(a, map));
      std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      action.emplace_back(ActionRow::Sparse::from_sorted(std::move(entries)));
      remap_goto_row_targets_in_place(t.goto_[s], map);
      gotos.push_back(std::move(t.goto_[s]));
      if (advance) adv.push_back(std::move(t.advance[s]));
    }
    t.action = std::move(action);
    t.goto_ = std::move(gotos);
    if (advance) t.advance = std::move(adv);
    std::set<std::pair<std::uint32_t, std::uint32_t>> forwarded;
    for (const auto& [s, term] : t.forwarded_shifts)
      if (s < n && reached[s]) forwarded.insert({map[s], term});
    t.forwarded_shifts = std::move(forwarded);
    std::vector<DirectRegularWideFrontierDescriptor> frontiers;
    for (auto d : t.direct_regular_wide_frontiers) {
      const auto alive = [&](std::uint32_t s) { return s < n && reached[s]; };
      if (!alive(d.source_state) || !std::all_of(d.target_states.begin(), d.target_states.end(), alive)) continue;
      d.source_state = map[d.source_state];
      for (auto& s : d.target_states) s = map[s];
      frontiers.push_back(std::move(d));
    }
    t.direct_regular_wide_frontiers = std::move(frontiers);
    t.num_states = next;
  } else {
    for (std::uint32_t s = 0; s < n; ++s) map[s] = s;
  }
  if (!return_map) return std::nullopt;
  return map;
}

}  // namespace kestrix::glr::table
