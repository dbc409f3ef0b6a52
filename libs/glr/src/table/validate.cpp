// Read-only checks over a finished table: structural validation (row counts
// and every stored state id against num_states) and the ambiguity query.
//
// Validation reports the first violation only, in a fixed order (row counts,
// then action cells state by state, then gotos, then forwarded shifts), with
// the caller's label first so the message says which step broke the table.
//
// Ambiguity: a table is ambiguous when some cell can make the parser fork.
// Besides splits, multi-effect stack shifts and overlapping guarded shifts,
// a ReplaceShifts cell with two or more states forks too (each state becomes
// a separate new top), so it counts as ambiguous.
#include <algorithm>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/glr/table/glr_table.h"

namespace kestrix::glr::table {
namespace {

[[noreturn]] void bad_target(std::string_view label, std::uint32_t s, const char* what, std::uint32_t key,
                             const std::string& field, std::uint32_t x, std::uint32_t n) {
  base::fail_internal_invariant(fmt::format("{}: state {} {} {} has invalid {} target {} >= num_states {}", label, s,
                                            what, key, field, x, n));
}

void check_action(std::string_view label, std::uint32_t s, std::uint32_t t, const Action& a, std::uint32_t n) {
  const auto check = [&](std::uint32_t x, const std::string& field) {
    if (x >= n) bad_target(label, s, "terminal", t, field, x, n);
  };
  switch (a.kind()) {
    case Action::Kind::Shift:
      check(a.as<act::Shift>()->target, "Action::Shift");
      break;
    case Action::Kind::Split:
      if (const auto& sh = a.as<act::Split>()->shift) check(sh->first, "Action::Split.shift");
      break;
    case Action::Kind::StackShifts: {
      const auto& effects = a.as<act::StackShifts>()->effects;
      for (std::size_t i = 0; i < effects.size(); ++i)
        for (std::size_t j = 0; j < effects[i].pushes.size(); ++j)
          check(effects[i].pushes[j], fmt::format("Action::StackShifts[{}].pushes[{}]", i, j));
      break;
    }
    case Action::Kind::GuardedStackShifts: {
      const auto& effects = a.as<act::GuardedStackShifts>()->effects;
      for (std::size_t i = 0; i < effects.size(); ++i) {
        for (std::size_t g = 0; g < effects[i].guards.size(); ++g)
          for (std::size_t k = 0; k < effects[i].guards[g].states.size(); ++k)
            check(effects[i].guards[g].states[k],
                  fmt::format("Action::GuardedStackShifts[{}].guards[{}].states[{}]", i, g, k));
        for (std::size_t j = 0; j < effects[i].pushes.size(); ++j)
          check(effects[i].pushes[j], fmt::format("Action::GuardedStackShifts[{}].pushes[{}]", i, j));
      }
      break;
    }
    case Action::Kind::ReplaceShifts: {
      const auto& states = a.as<act::ReplaceShifts>()->states;
      if (states)
        for (std::size_t k = 0; k < states->size(); ++k)
          check((*states)[k], fmt::format("Action::ReplaceShifts[{}]", k));
      break;
    }
    default:
      break;
  }
}

bool disjoint(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return false;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return true;
}

bool can_overlap(const GuardedStackShift& x, const GuardedStackShift& y) {
  const auto cx = guarded_stack_shift_constraints(x.guards);
  const auto cy = guarded_stack_shift_constraints(y.guards);
  if (!cx || !cy) return false;
  for (const auto& [depth, states] : *cx) {
    auto it = cy->find(depth);
    if (it != cy->end() && disjoint(states, it->second)) return false;
  }
  return true;
}

}  // namespace

void GLRTable::validate_structure(std::string_view label) const {
  const std::uint32_t n = num_states;
  if (action.size() != n) {
    base::fail_internal_invariant(
        fmt::format("{}: action row count {} does not match num_states {}", label, action.size(), n));
  }
  if (goto_.size() != n) {
    base::fail_internal_invariant(
        fmt::format("{}: goto row count {} does not match num_states {}", label, goto_.size(), n));
  }
  if (!advance.empty() && advance.size() != n) {
    base::fail_internal_invariant(
        fmt::format("{}: advance row count {} does not match num_states {}", label, advance.size(), n));
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    action[s].for_each([&](std::uint32_t t, const Action& a) { check_action(label, s, t, a, n); });
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    goto_[s].for_each([&](std::uint32_t m, const GotoEntry& e) {
      if (e.target >= n) bad_target(label, s, "nonterminal", m, "goto", e.target, n);
    });
  }
  for (const auto& [x, t] : forwarded_shifts) {
    if (x >= n) {
      base::fail_internal_invariant(
          fmt::format("{}: forwarded_shifts has invalid state {} for terminal {} >= num_states {}", label, x, t, n));
    }
  }
}

std::optional<TableAmbiguity> action_ambiguity(const Action& action) {
  switch (action.kind()) {
    case Action::Kind::Split: {
      const auto* s = action.as<act::Split>();
      const std::uint64_t k = s->reduces.size() + (s->shift ? 1 : 0) + (s->accept ? 1 : 0);
      if (k >= 2) return TableAmbiguity{TableAmbiguity::Kind::SplitAlternatives, k};
      return std::nullopt;
    }
    case Action::Kind::StackShifts: {
      const std::uint64_t k = action.as<act::StackShifts>()->effects.size();
      if (k >= 2) return TableAmbiguity{TableAmbiguity::Kind::StackShiftAlternatives, k};
      return std::nullopt;
    }
    case Action::Kind::GuardedStackShifts: {
      const auto& e = action.as<act::GuardedStackShifts>()->effects;
      for (std::size_t i = 0; i < e.size(); ++i)
        for (std::size_t j = i + 1; j < e.size(); ++j)
          if (can_overlap(e[i], e[j])) return TableAmbiguity{TableAmbiguity::Kind::OverlappingGuardedShifts, e.size()};
      return std::nullopt;
    }
    case Action::Kind::ReplaceShifts: {
      const auto& states = action.as<act::ReplaceShifts>()->states;
      const std::uint64_t k = states ? states->size() : 0;
      if (k >= 2) return TableAmbiguity{TableAmbiguity::Kind::ReplaceShiftAlternatives, k};
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool GLRTable::has_ambiguity() const {
  for (const ActionRow& row : action) {
    bool found = false;
    row.for_each([&](std::uint32_t, const Action& a) {
      if (!found && action_ambiguity(a)) found = true;
    });
    if (found) return true;
  }
  return false;
}

}  // namespace kestrix::glr::table
