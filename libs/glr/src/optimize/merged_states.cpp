// Synthetic merged states (see merged_states.h for what and why).
#include "kestrix/glr/table/merged_states.h"

#include <algorithm>
#include <utility>

#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"

namespace kestrix::glr::table {
namespace {

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::size_t MergedStates::ListHash::operator()(const MemberList& l) const {
  base::WordHasher h;
  h.add(l.size());
  for (const std::uint32_t s : l) h.add(s);
  return static_cast<std::size_t>(h.finish());
}

MergedStates::MergedStates(std::uint32_t original_states) : original_states_(original_states) {
  members_.reserve(original_states);
  for (std::uint32_t s = 0; s < original_states; ++s) members_.push_back({s});
}

std::optional<std::uint32_t> MergedStates::ensure(GLRTable& table, MemberList list, UnitInlineBudget& budget) {
  if (list.empty()) base::fail_internal_invariant("merged states: an empty member list");
  if (list.size() == 1) return list.front();
  if (!interned_.empty()) {
    if (auto it = interned_.find(list); it != interned_.end()) return it->second;
  }
  if (rejected_.contains(list)) return std::nullopt;
  if (!budget.count_synthetic_state() || budget.reason() != UnitInlineAbort::None || !budget.check_clock()) {
    return std::nullopt;
  }
  if (building_) {
    // Met while the rows of `current_` are built: numbered now, built later.
    const std::uint32_t m = create(table, std::move(list));
    asked_by_.emplace(m, *current_);
    queue_.push_back(m);
    return m;
  }
  const std::uint32_t first = table.num_states;
  building_ = true;
  queue_.clear();
  asked_by_.clear();
  queue_.push_back(create(table, std::move(list)));
  std::optional<std::uint32_t> failed;
  for (std::size_t i = 0; i < queue_.size() && !failed; ++i) {
    const std::uint32_t q = queue_[i];
    current_ = q;
    const MemberList members = members_[q];  // the builds may grow members_
    std::optional<ActionRow> action = build_action_row(table, members, budget);
    std::optional<GotoRow> gotos;
    if (action) gotos = build_goto_row(table, members, budget);
    if (!action || !gotos) {
      failed = q;
      break;
    }
    table.action[q] = std::move(*action);
    table.goto_[q] = std::move(*gotos);
  }
  building_ = false;
  current_.reset();
  queue_.clear();
  if (!failed) {
    asked_by_.clear();
    return first;
  }
  // The failing list and every list that asked for it, up to the outermost.
  std::vector<MemberList> chain;
  for (std::uint32_t s = *failed;;) {
    chain.push_back(members_[s]);
    const auto it = asked_by_.find(s);
    if (it == asked_by_.end()) break;
    s = it->second;
  }
  asked_by_.clear();
  remove_from(table, first);
  for (MemberList& l : chain) rejected_.insert(std::move(l));
  return std::nullopt;
}

std::uint32_t MergedStates::create(GLRTable& table, MemberList list) {
  const std::uint32_t m = table.num_states;
  if (table.action.size() != m || table.goto_.size() != m || members_.size() != m) {
    base::fail_internal_invariant("merged states: the table's rows and member lists disagree on the state count");
  }
  const bool keeps_advance = table.advance.size() == m;
  BitSet advance = union_advance_rows(table, list, keeps_advance);
  table.action.emplace_back();
  table.goto_.emplace_back();
  if (keeps_advance) table.advance.push_back(std::move(advance));
  table.num_states = m + 1;
  members_.push_back(list);
  interned_.emplace(std::move(list), m);
  return m;
}

void MergedStates::remove_from(GLRTable& table, std::uint32_t first) {
  truncate(first);
  table.action.resize(first);
  table.goto_.resize(first);
  if (table.advance.size() > first) table.advance.resize(first);
  table.num_states = first;
}

void MergedStates::truncate(std::uint32_t n) {
  if (n < original_states_) base::fail_internal_invariant("merged states: truncating original states");
  for (std::size_t s = n; s < members_.size(); ++s) interned_.erase(members_[s]);
  if (members_.size() > n) members_.resize(n);
}

BitSet MergedStates::union_advance_rows(const GLRTable& table, const MemberList& list, bool from_advance) const {
  BitSet out(static_cast<std::uint64_t>(table.num_terminals) + 1);
  for (const std::uint32_t m : list) {
    if (from_advance) {
      out.union_with(table.advance.at(m));
      continue;
    }
    table.action.at(m).for_each([&](std::uint32_t t, const Action&) {
      if (t < table.num_terminals) out.set(t);
      if (t == kEndOfInput) out.set(table.num_terminals);
    });
  }
  return out;
}

std::optional<ActionRow> MergedStates::build_action_row(GLRTable& table, const MemberList& list,
                                                        UnitInlineBudget& budget) {
  std::vector<std::uint32_t> keys;
  for (const std::uint32_t m : list) table.action.at(m).for_each([&](std::uint32_t t, const Action&) { keys.push_back(t); });
  sort_unique(keys);
  std::vector<std::pair<std::uint32_t, Action>> entries;
  entries.reserve(keys.size());
  for (const std::uint32_t t : keys) {
    if (!budget.count_cell() || budget.reason() != UnitInlineAbort::None || !budget.check_clock()) return std::nullopt;
    PendingAction pending;
    for (const std::uint32_t m : list) {
      const Action* a = table.action[m].get(t);
      if (a == nullptr) continue;
      const Action copy = *a;  // merging may add rows to the table
      if (!merge_action_into_pending(table, pending, copy, budget)) return std::nullopt;
    }
    if (auto finished = std::move(pending).maybe_finish()) entries.emplace_back(t, std::move(*finished));
  }
  return ActionRow(ActionRow::Sparse::from_sorted(std::move(entries)));
}

std::optional<GotoRow> MergedStates::build_goto_row(GLRTable& table, const MemberList& list, UnitInlineBudget& budget) {
  std::vector<std::uint32_t> keys;
  for (const std::uint32_t m : list) table.goto_.at(m).for_each([&](std::uint32_t n, const GotoEntry&) { keys.push_back(n); });
  sort_unique(keys);
  std::vector<std::pair<std::uint32_t, GotoEntry>> entries;
  entries.reserve(keys.size());
  for (const std::uint32_t n : keys) {
    if (!budget.count_cell() || budget.reason() != UnitInlineAbort::None || !budget.check_clock()) return std::nullopt;
    std::optional<bool> replace;
    MemberList collected;
    for (const std::uint32_t m : list) {
      const GotoEntry* e = table.goto_[m].get(n);
      if (e == nullptr) continue;
      if (!replace) {
        replace = e->replace;
      } else if (*replace != e->replace) {
        return std::nullopt;
      }
      const MemberList& targets = members_.at(e->target);
      collected.insert(collected.end(), targets.begin(), targets.end());
    }
    sort_unique(collected);
    const auto target = ensure(table, std::move(collected), budget);
    if (!target) return std::nullopt;
    entries.emplace_back(n, GotoEntry{*target, *replace});
  }
  return GotoRow::from_sorted(std::move(entries));
}

bool MergedStates::merge_shift_into_pending(GLRTable& table, PendingAction& pending, std::uint32_t target,
                                            bool replace, UnitInlineBudget& budget) {
  if (!pending.shift) {
    pending.shift = ShiftTarget{target, replace};
    return true;
  }
  const auto [have, have_replace] = *pending.shift;
  if (have == target && have_replace == replace) return true;
  if (have_replace != replace) return false;
  MemberList list = members_.at(have);
  const MemberList& more = members_.at(target);
  list.insert(list.end(), more.begin(), more.end());
  sort_unique(list);
  const auto m = ensure(table, std::move(list), budget);
  if (!m) return false;
  pending.shift = ShiftTarget{*m, replace};
  return true;
}

bool MergedStates::merge_action_into_pending(GLRTable& table, PendingAction& pending, const Action& action,
                                             UnitInlineBudget& budget) {
  if (const auto* s = action.as<act::Shift>()) return merge_shift_into_pending(table, pending, s->target, s->replace, budget);
  if (const auto* r = action.as<act::Reduce>()) {
    pending.reduces.emplace_back(r->nonterminal, r->length);
    return true;
  }
  if (const auto* sp = action.as<act::Split>()) {
    if (sp->shift && !merge_shift_into_pending(table, pending, sp->shift->first, sp->shift->second, budget)) {
      return false;
    }
    pending.reduces.insert(pending.reduces.end(), sp->reduces.begin(), sp->reduces.end());
    pending.accept = pending.accept || sp->accept;
    return true;
  }
  if (action.as<act::Accept>() != nullptr) {
    pending.accept = true;
    return true;
  }
  return false;  // stack effects, replacing shifts and skips do not merge
}

void MergedStates::refresh(GLRTable& table, std::uint32_t first, const std::set<std::uint32_t>& changed,
                           UnitInlineBudget& budget) {
  for (std::uint32_t i = first; i < table.num_states; ++i) {
    if (budget.reason() != UnitInlineAbort::None || !budget.check_clock()) return;
    const MemberList list = members_.at(i);
    if (std::none_of(list.begin(), list.end(), [&](std::uint32_t m) { return changed.contains(m); })) continue;
    std::optional<ActionRow> action = build_action_row(table, list, budget);
    if (!action) continue;
    std::optional<GotoRow> gotos = build_goto_row(table, list, budget);
    if (!gotos) continue;
    table.action[i] = std::move(*action);
    table.goto_[i] = std::move(*gotos);
    if (table.advance.size() == table.num_states) table.advance[i] = union_advance_rows(table, list, true);
  }
}

}  // namespace kestrix::glr::table
