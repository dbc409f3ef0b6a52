// Rows derived from the action rows for the run-time parser.
//
// Presence rows answer "does this state act on any of these terminals" as a
// word-wise AND; unconditional rows mark the terminals whose action always
// consumes input; the guarded-shift index lets the parser pick the effects of
// a guarded cell with one lookup per (depth, state) of the stack. All three
// are pure functions of one action row, rebuilt whenever the rows change.
// The rebuilds fan out over the rows on the caller's pool from 128 rows on;
// each task computes one row and the results are kept in state order, so the
// result never depends on the number of threads.
#include <algorithm>

#include "kestrix/glr/table/glr_table.h"
#include "parallel_rows.h"

namespace kestrix::glr::table {
namespace {

bool counts_as_unconditional(const Action& a) {
  switch (a.kind()) {
    case Action::Kind::Shift:
    case Action::Kind::ReplaceShifts:
    case Action::Kind::Skip:
      return true;
    case Action::Kind::Split:
      return a.as<act::Split>()->shift.has_value();
    default:
      return false;
  }
}

}  // namespace

BitSet action_presence_row(const ActionRow& row, std::uint32_t num_terminals) {
  BitSet bits(static_cast<std::uint64_t>(num_terminals) + 1);
  row.for_each([&](std::uint32_t t, const Action&) {
    if (t == kEndOfInput) {
      bits.set(num_terminals);
    } else if (t < num_terminals) {
      bits.set(t);
    }
  });
  return bits;
}

std::vector<BitSet> action_presence_rows(const std::vector<ActionRow>& rows, std::uint32_t num_terminals) {
  std::vector<BitSet> out;
  out.reserve(rows.size());
  for (const ActionRow& row : rows) out.push_back(action_presence_row(row, num_terminals));
  return out;
}

BitSet unconditional_advance_row(const ActionRow& row, std::uint32_t num_terminals) {
  const DefaultActionRow* d = row.as_default();
  if (d != nullptr && d->num_terminals == num_terminals) {
    BitSet bits = counts_as_unconditional(d->default_action) ? BitSet::all(num_terminals) : BitSet(num_terminals);
    d->exceptions.for_each([&](std::uint32_t t, const OptAction& a) {
      if (a && counts_as_unconditional(*a)) {
        bits.set(t);
      } else {
        bits.clear(t);
      }
    });
    return bits;
  }
  BitSet bits(num_terminals);
  row.for_each([&](std::uint32_t t, const Action& a) {
    if (t < num_terminals && counts_as_unconditional(a)) bits.set(t);
  });
  return bits;
}

GuardedShiftRowIndex guarded_shift_row_index(const ActionRow& row) {
  GuardedShiftRowIndex index;
  row.for_each([&](std::uint32_t t, const Action& a) {
    const auto* g = a.as<act::GuardedStackShifts>();
    if (g == nullptr) return;
    GuardedShiftCellIndex cell;
    cell.guard_counts.assign(g->effects.size(), 0);
    std::set<std::uint32_t> depths;
    for (std::uint32_t i = 0; i < g->effects.size(); ++i) {
      const auto& e = g->effects[i];
      if (e.guards.empty()) {
        cell.unguarded_indices.push_back(i);
        continue;
      }
      for (const auto& guard : e.guards) {
        depths.insert(guard.pop);
        cell.guard_counts[i] = static_cast<std::uint16_t>(cell.guard_counts[i] + 1);
        for (std::uint32_t s : guard.states) cell.by_guard_key[{guard.pop, s}].push_back(i);
      }
    }
    cell.guard_pops.assign(depths.begin(), depths.end());
    index[t] = std::move(cell);
  });
  return index;
}

std::optional<GuardConstraints> guarded_stack_shift_constraints(const std::vector<StackShiftGuard>& guards) {
  GuardConstraints out;
  for (const auto& g : guards) {
    std::set<std::uint32_t> states(g.states.begin(), g.states.end());
    if (states.empty()) return std::nullopt;
    auto it = out.find(g.pop);
    if (it == out.end()) {
      out.emplace(g.pop, std::move(states));
      continue;
    }
    std::set<std::uint32_t> both;
    std::set_intersection(it->second.begin(), it->second.end(), states.begin(), states.end(),
                          std::inserter(both, both.end()));
    if (both.empty()) return std::nullopt;
    it->second = std::move(both);
  }
  return out;
}

void GLRTable::rebuild_advance_rows_from_actions() {
  advance = detail::map_rows<BitSet>(action.size(), detail::kParallelRowThreshold,
                                     [&](std::size_t s) { return action_presence_row(action[s], num_terminals); });
}

void GLRTable::extend_advance_rows_from_actions() {
  if (advance.empty() || advance.size() >= action.size()) return;
  for (std::size_t s = advance.size(); s < action.size(); ++s) {
    advance.push_back(action_presence_row(action[s], num_terminals));
  }
}

void GLRTable::rebuild_unconditional_advance_rows() {
  unconditional_advance = detail::map_rows<BitSet>(action.size(), detail::kParallelRowThreshold, [&](std::size_t s) {
    return unconditional_advance_row(action[s], num_terminals);
  });
}

void GLRTable::rebuild_guarded_shift_index() {
  guarded_shift_index = detail::map_rows<GuardedShiftRowIndex>(
      action.size(), detail::kParallelRowThreshold, [&](std::size_t s) { return guarded_shift_row_index(action[s]); });
}

bool GLRTable::has_guarded_stack_shifts() const {
  for (const ActionRow& row : action) {
    bool found = false;
    row.for_each([&](std::uint32_t, const Action& a) { found |= a.kind() == Action::Kind::GuardedStackShifts; });
    if (found) return true;
  }
  return false;
}

bool GLRTable::advance_row_intersects(std::uint32_t state, const BitSet& terminals) const {
  if (advance.size() == num_states && state < num_states) {
    const auto a = advance[state].words();
    const auto b = terminals.words();
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if ((a[i] & b[i]) != 0) return true;
    }
    return false;
  }
  if (state >= action.size()) return false;
  bool hit = false;
  action[state].for_each([&](std::uint32_t t, const Action&) {
    if (hit) return;
    if (t == kEndOfInput) {
      hit = terminals.contains(num_terminals);
    } else if (t < num_terminals) {
      hit = terminals.contains(t);
    }
  });
  return hit;
}

}  // namespace kestrix::glr::table
