// Stack-shift predecessor canonicalisation: when two alternatives of one
// `StackShifts` cell differ in a single state below the top, and the goto row
// of one of the two states is contained in the other's, the state with the
// smaller goto row is replaced by the other. Alternatives that become equal
// then collapse in `stack_shift_action`, so a cell forks less at run time.
//
// Why it keeps the language: a state pushed below the top is only ever read
// again through its goto row (when a later reduction exposes it) and its
// action row is never consulted, so a state whose goto row offers every
// entry of the replaced one, with the same targets, continues every parse
// the replaced state could.
//
// Tricky: the top state of an alternative is never rewritten; rewrites are
// seen by later comparisons of the same list, so the order of the list
// matters and is the order the caller gave.
#include <algorithm>

#include "kestrix/base/env.h"
#include "kestrix/glr/table/optimize.h"

namespace kestrix::glr::table {

bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, std::uint32_t a, std::uint32_t b) {
  const GotoRow& ra = gotos.at(a);
  const GotoRow& rb = gotos.at(b);
  if (ra.empty()) return false;
  bool subset = true;
  ra.for_each([&](std::uint32_t nonterminal, const GotoEntry& e) {
    if (!subset) return;
    const GotoEntry* other = rb.get(nonterminal);
    subset = other != nullptr && *other == e;
  });
  return subset;
}

std::optional<Action> stack_shift_action(std::vector<StackShift> shifts) {
  std::sort(shifts.begin(), shifts.end());
  shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
  if (shifts.empty()) return std::nullopt;
  if (shifts.size() == 1 && shifts[0].pushes.size() == 1 && shifts[0].pop <= 1) {
    return Action(act::Shift{shifts[0].pushes[0], shifts[0].pop == 1});
  }
  return Action(act::StackShifts{std::move(shifts)});
}

void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& table, std::vector<StackShift>& shifts) {
  for (std::size_t i = 1; i < shifts.size(); ++i) {
    const std::size_t len = shifts[i].pushes.size();
    if (len < 2) continue;
    for (std::size_t j = 0; j + 1 < len; ++j) {
      for (std::size_t k = 0; k < i; ++k) {
        StackShift& other = shifts[k];
        if (other.pop != shifts[i].pop || other.pushes.size() != len) continue;
        bool same_elsewhere = true;
        for (std::size_t q = 0; q < len && same_elsewhere; ++q) {
          same_elsewhere = q == j || other.pushes[q] == shifts[i].pushes[q];
        }
        if (!same_elsewhere) continue;
        const std::uint32_t c = shifts[i].pushes[j];
        const std::uint32_t e = other.pushes[j];
        if (goto_row_is_target_compatible_subset(table.goto_, c, e)) {
          shifts[i].pushes[j] = e;
          break;
        }
        if (goto_row_is_target_compatible_subset(table.goto_, e, c)) {
          other.pushes[j] = c;
          break;
        }
      }
    }
  }
}

void canonicalize_stack_shift_predecessors_except(GLRTable& table, const BitSet& except) {
  if (base::env_flag_enabled("KESTRIX_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION") || table.num_states == 0) {
    return;
  }
  const bool advance_per_state = table.advance.size() == table.num_states;
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    ActionRow& row = table.action[s];
    // Most rows hold no stack shifts; a scan is cheaper than listing keys.
    bool any = false;
    row.for_each([&](std::uint32_t, const Action& a) { any = any || a.kind() == Action::Kind::StackShifts; });
    if (!any) continue;
    std::vector<std::uint32_t> terminals = row.keys();
    std::sort(terminals.begin(), terminals.end());
    for (const std::uint32_t t : terminals) {
      if (t != kEndOfInput && except.contains(t)) continue;
      const Action* a = row.get(t);
      const auto* shifts = a ? a->as<act::StackShifts>() : nullptr;
      if (shifts == nullptr) continue;
      std::vector<StackShift> list = shifts->effects;
      canonicalize_stack_shift_predecessors_by_goto_superset(table, list);
      if (auto replaced = stack_shift_action(std::move(list))) {
        row.insert(t, std::move(*replaced));
        continue;
      }
      row.remove(t);
      if (!advance_per_state) continue;
      if (t == kEndOfInput) {
        table.advance[s].clear(table.num_terminals);
      } else if (t < table.num_terminals) {
        table.advance[s].clear(t);
      }
    }
  }
}

}  // namespace kestrix::glr::table
