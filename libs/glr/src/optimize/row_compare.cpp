// Row comparison, fingerprints and target remapping shared by the merging
// passes.
//
// Two comparisons: exact, and under a state map (targets compared by the
// class the map gives them). Each has a fingerprint that is equal whenever
// the comparison says equal, so only rows with equal fingerprints are ever
// compared. Fingerprints combine per-entry hashes order-independently (a
// wrapping sum plus an xor of rotated hashes), so they depend on a row's
// content only, never on its storage form or iteration order.
//
// Remapped copies take a normal form: stack-shift lists sorted and
// deduplicated, guard state lists sorted and deduplicated, replace sets
// sorted and deduplicated into a new shared list.
#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/table/optimize.h"

namespace kestrix::glr::table {
namespace {

std::uint32_t mapped(StateMap map, std::uint32_t s) {
  if (s >= map.size()) {
    base::fail_internal_invariant(fmt::format("index out of bounds: the len is {} but the index is {}", map.size(), s));
  }
  return map[s];
}

struct Combiner {
  std::uint64_t sum = 0;
  std::uint64_t xr = 0;
  std::uint64_t count = 0;
  void add(std::uint64_t h) {
    sum += h;
    xr ^= std::rotl(h, static_cast<int>(h >> 58));
    ++count;
  }
  void into(base::WordHasher& h) const { h.add(count).add(sum).add(xr); }
};

void sort_dedup(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool shifts_equal_under(const StackShift& a, const StackShift& b, StateMap map) {
  if (a.pop != b.pop || a.pushes.size() != b.pushes.size()) return false;
  for (std::size_t i = 0; i < a.pushes.size(); ++i)
    if (mapped(map, a.pushes[i]) != mapped(map, b.pushes[i])) return false;
  return true;
}

bool shift_less_under(const StackShift& a, const StackShift& b, StateMap map) {
  if (a.pop != b.pop) return a.pop < b.pop;
  const std::size_t n = std::min(a.pushes.size(), b.pushes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = mapped(map, a.pushes[i]);
    const std::uint32_t y = mapped(map, b.pushes[i]);
    if (x != y) return x < y;
  }
  return a.pushes.size() < b.pushes.size();
}

std::uint64_t remapped_action_hash(const Action& a, StateMap map) {
  base::WordHasher h;
  h.add(static_cast<std::uint64_t>(a.kind()));
  switch (a.kind()) {
    case Action::Kind::Shift: {
      const auto* s = a.as<act::Shift>();
      h.add(mapped(map, s->target)).add(s->replace);
      break;
    }
    case Action::Kind::StackShifts: {
      const auto norm = normalized_remapped_stack_shifts(a.as<act::StackShifts>()->effects, map);
      h.add(norm.size());
      for (const StackShift* s : norm) {
        h.add(s->pop).add(s->pushes.size());
        for (std::uint32_t p : s->pushes) h.add(mapped(map, p));
      }
      break;
    }
    case Action::Kind::Reduce: {
      const auto* r = a.as<act::Reduce>();
      h.add(r->nonterminal).add(r->length);
      break;
    }
    case Action::Kind::Split: {
      const auto* s = a.as<act::Split>();
      h.add(s->shift.has_value());
      if (s->shift) h.add(mapped(map, s->shift->first)).add(s->shift->second);
      h.add(s->reduces.size());
      for (const auto& [nt, len] : s->reduces) h.add(nt).add(len);
      h.add(s->accept);
      break;
    }
    case Action::Kind::GuardedStackShifts:
    case Action::Kind::ReplaceShifts:
      h.add(remap_action_targets(a, map).hash());
      break;
    default:
      break;
  }
  return h.finish();
}

bool actions_equal_under(const Action& x, const Action& y, StateMap map) {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Action::Kind::Shift: {
      const auto* a = x.as<act::Shift>();
      const auto* b = y.as<act::Shift>();
      return a->replace == b->replace && mapped(map, a->target) == mapped(map, b->target);
    }
    case Action::Kind::StackShifts: {
      const auto na = normalized_remapped_stack_shifts(x.as<act::StackShifts>()->effects, map);
      const auto nb = normalized_remapped_stack_shifts(y.as<act::StackShifts>()->effects, map);
      if (na.size() != nb.size()) return false;
      for (std::size_t i = 0; i < na.size(); ++i)
        if (!shifts_equal_under(*na[i], *nb[i], map)) return false;
      return true;
    }
    case Action::Kind::GuardedStackShifts:
    case Action::Kind::ReplaceShifts:
      return remap_action_targets(x, map) == remap_action_targets(y, map);
    case Action::Kind::Reduce:
      return x == y;
    case Action::Kind::Split: {
      const auto* a = x.as<act::Split>();
      const auto* b = y.as<act::Split>();
      if (a->shift.has_value() != b->shift.has_value()) return false;
      if (a->shift && (a->shift->second != b->shift->second ||
                       mapped(map, a->shift->first) != mapped(map, b->shift->first)))
        return false;
      return a->reduces == b->reduces && a->accept == b->accept;
    }
    default:
      return true;
  }
}

bool advance_equal(const RowView& a, const RowView& b) {
  if ((a.advance == nullptr) != (b.advance == nullptr)) return false;
  return a.advance == nullptr || *a.advance == *b.advance;
}

template <class ActionHashFn, class GotoHashFn>
std::uint64_t fingerprint(const RowView& row, ActionHashFn&& action_hash, GotoHashFn&& goto_hash) {
  Combiner actions;
  row.action.for_each([&](std::uint32_t t, const Action& a) {
    actions.add(base::WordHasher().add(t).add(action_hash(a)).finish());
  });
  Combiner gotos;
  row.goto_.for_each([&](std::uint32_t nt, const GotoEntry& e) { gotos.add(goto_hash(nt, e)); });
  base::WordHasher h;
  actions.into(h);
  gotos.into(h);
  if (row.advance) h.add(row.advance->words().size()).add_words(row.advance->words()).add(row.advance->len());
  return h.finish();
}

}  // namespace

RowView row_view(const GLRTable& table, std::uint32_t state) {
  const bool advance = table.advance.size() == table.num_states;
  return RowView{table.action.at(state), table.goto_.at(state), advance ? &table.advance[state] : nullptr};
}

std::vector<const StackShift*> normalized_remapped_stack_shifts(const std::vector<StackShift>& shifts, StateMap map) {
  std::vector<const StackShift*> refs;
  refs.reserve(shifts.size());
  for (const auto& s : shifts) refs.push_back(&s);
  std::sort(refs.begin(), refs.end(),
            [&](const StackShift* a, const StackShift* b) { return shift_less_under(*a, *b, map); });
  std::vector<const StackShift*> out;
  for (const StackShift* s : refs)
    if (out.empty() || !shifts_equal_under(*out.back(), *s, map)) out.push_back(s);
  return out;
}

void remap_action_targets_in_place(Action& action, StateMap map) {
  switch (action.kind()) {
    case Action::Kind::Shift: {
      auto* s = action.as_mut<act::Shift>();
      s->target = mapped(map, s->target);
      break;
    }
    case Action::Kind::StackShifts: {
      auto& effects = action.as_mut<act::StackShifts>()->effects;
      for (auto& e : effects)
        for (auto& p : e.pushes) p = mapped(map, p);
      std::sort(effects.begin(), effects.end());
      effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
      break;
    }
    case Action::Kind::GuardedStackShifts: {
      for (auto& e : action.as_mut<act::GuardedStackShifts>()->effects) {
        for (auto& g : e.guards) {
          for (auto& s : g.states) s = mapped(map, s);
          sort_dedup(g.states);
        }
        for (auto& p : e.pushes) p = mapped(map, p);
      }
      break;
    }
    case Action::Kind::Split: {
      auto* s = action.as_mut<act::Split>();
      if (s->shift) s->shift->first = mapped(map, s->shift->first);
      break;
    }
    case Action::Kind::ReplaceShifts: {
      auto* r = action.as_mut<act::ReplaceShifts>();
      std::vector<std::uint32_t> states;
      if (r->states)
        for (std::uint32_t s : *r->states) states.push_back(mapped(map, s));
      sort_dedup(states);
      r->states = std::make_shared<const std::vector<std::uint32_t>>(std::move(states));
      break;
    }
    default:
      break;
  }
}

Action remap_action_targets(const Action& action, StateMap map) {
  Action copy = action;
  remap_action_targets_in_place(copy, map);
  return copy;
}

void remap_action_row_targets_in_place(ActionRow& row, StateMap map) {
  row.for_each_value_mut([&](Action& a) { remap_action_targets_in_place(a, map); });
}

void remap_goto_row_targets_in_place(GotoRow& row, StateMap map) {
  row.for_each_mut([&](std::uint32_t, GotoEntry& e) { e.target = mapped(map, e.target); });
}

std::uint64_t row_fingerprint(const RowView& row) {
  return fingerprint(
      row, [](const Action& a) { return a.hash(); },
      [](std::uint32_t nt, const GotoEntry& e) { return base::WordHasher().add(nt).add(e.target).add(e.replace).finish(); });
}

std::uint64_t remapped_row_fingerprint(const RowView& row, StateMap map) {
  return fingerprint(
      row, [&](const Action& a) { return remapped_action_hash(a, map); },
      [&](std::uint32_t nt, const GotoEntry& e) {
        return base::WordHasher().add(nt).add(mapped(map, e.target)).add(e.replace).finish();
      });
}

bool rows_equal(const RowView& a, const RowView& b) {
  if (!advance_equal(a, b)) return false;
  if (a.action.entry_count() != b.action.entry_count() || a.goto_.size() != b.goto_.size()) return false;
  bool equal = true;
  a.action.for_each([&](std::uint32_t t, const Action& x) {
    if (!equal) return;
    const Action* y = b.action.get(t);
    equal = y != nullptr && *y == x;
  });
  return equal && a.goto_ == b.goto_;
}

bool rows_equal_after_remap(const RowView& a, const RowView& b, StateMap map) {
  if (!advance_equal(a, b)) return false;
  if (a.action.entry_count() != b.action.entry_count() || a.goto_.size() != b.goto_.size()) return false;
  bool equal = true;
  a.action.for_each([&](std::uint32_t t, const Action& x) {
    if (!equal) return;
    const Action* y = b.action.get(t);
    equal = y != nullptr && actions_equal_under(x, *y, map);
  });
  if (!equal) return false;
  a.goto_.for_each([&](std::uint32_t nt, const GotoEntry& e) {
    if (!equal) return;
    const GotoEntry* f = b.goto_.get(nt);
    equal = f != nullptr && f->replace == e.replace && mapped(map, f->target) == mapped(map, e.target);
  });
  return equal;
}

}  // namespace kestrix::glr::table
