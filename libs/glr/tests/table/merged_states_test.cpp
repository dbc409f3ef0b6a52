#include "kestrix/glr/table/merged_states.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::glr::table {
namespace {

constexpr std::uint32_t kT = 1;  // the terminal of the cells here

GLRTable blank(std::uint32_t n) {
  GLRTable t;
  t.num_states = n;
  t.num_terminals = 3;
  t.action.resize(n);
  t.goto_.resize(n);
  t.rebuild_advance_rows_from_actions();
  return t;
}

UnitInlineBudget roomy() { return UnitInlineBudget(UnitInlineLimits{}); }

// Meeting shifts in a pending cell, on a table of ten states: 5 and 6
// reduce on kT, so the merged state of {5, 6} gets a Split there.
TEST(MergedStates, ShiftsMeetInTheStateOfTheirMembers) {
  struct Case {
    const char* name;
    ShiftTarget pending;
    ShiftTarget merged;
    bool ok;
    std::optional<ShiftTarget> result;
    std::uint32_t states_after;
  };
  const std::vector<Case> cases = {
      {"same shift", {5, false}, {5, false}, true, ShiftTarget{5, false}, 10},
      {"different replace flag", {5, false}, {5, true}, false, std::nullopt, 10},
      {"different targets", {5, false}, {6, false}, true, ShiftTarget{10, false}, 11},
  };
  for (const Case& c : cases) {
    GLRTable t = blank(10);
    t.action[5].insert(kT, Action::reduce(3, 1));
    t.action[6].insert(kT, Action::reduce(4, 2));
    t.rebuild_advance_rows_from_actions();
    MergedStates merged(10);
    auto budget = roomy();
    PendingAction p;
    p.shift = c.pending;
    EXPECT_EQ(merged.merge_shift_into_pending(t, p, c.merged.first, c.merged.second, budget), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(p.shift, c.result) << c.name;
    EXPECT_EQ(t.num_states, c.states_after) << c.name;
    EXPECT_EQ(t.action.size(), c.states_after) << c.name;
    EXPECT_EQ(t.advance.size(), c.states_after) << c.name;
    EXPECT_EQ(merged.members().size(), c.states_after) << c.name;
  }
  // The merged state: both reductions in one Split, its advance row the
  // union; asking again, or merging it with one of its members, gives it back.
  GLRTable t = blank(10);
  t.action[5].insert(kT, Action::reduce(3, 1));
  t.action[6].insert(kT, Action::reduce(4, 2));
  t.rebuild_advance_rows_from_actions();
  MergedStates merged(10);
  auto budget = roomy();
  ASSERT_EQ(merged.ensure(t, {5, 6}, budget), std::optional<std::uint32_t>(10));
  EXPECT_EQ(*t.action[10].get(kT), Action::split(std::nullopt, {{3, 1}, {4, 2}}, false));
  EXPECT_TRUE(t.advance[10].contains(kT));
  EXPECT_EQ(merged.members()[10], (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(merged.ensure(t, {5, 6}, budget), std::optional<std::uint32_t>(10));
  PendingAction p;
  p.shift = ShiftTarget{6, false};
  EXPECT_TRUE(merged.merge_shift_into_pending(t, p, 10, false, budget));
  EXPECT_EQ(p.shift, (ShiftTarget{10, false}));
  EXPECT_EQ(t.num_states, 11u);
  EXPECT_EQ(budget.synthetic_states(), 1u);
}

// Rows of the merged state of {1, 2} on a table of eight states.
TEST(MergedStates, RowsMergeOrTheStateFails) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, Action>> actions1, actions2;
    std::vector<std::pair<std::uint32_t, GotoEntry>> gotos1, gotos2;
    bool ok;
    std::vector<std::pair<std::uint32_t, GotoEntry>> gotos;  // of the merged state
  };
  const std::vector<Case> cases = {
      {"common goto target stays", {}, {}, {{0, {7, false}}}, {{0, {7, false}}}, true, {{0, {7, false}}}},
      {"different targets merge", {}, {}, {{0, {6, false}}}, {{0, {7, false}}, {2, {5, true}}}, true,
       {{0, {9, false}}, {2, {5, true}}}},
      {"replace flags disagree", {}, {}, {{0, {7, false}}}, {{0, {7, true}}}, false, {}},
      {"a stack effect cannot merge", {{kT, Action::stack_shifts({{1, {3, 4}}})}}, {}, {}, {}, false, {}},
  };
  for (const Case& c : cases) {
    GLRTable t = blank(8);
    for (const auto& [k, a] : c.actions1) t.action[1].insert(k, a);
    for (const auto& [k, a] : c.actions2) t.action[2].insert(k, a);
    for (const auto& [k, g] : c.gotos1) t.goto_[1].insert(k, g);
    for (const auto& [k, g] : c.gotos2) t.goto_[2].insert(k, g);
    t.rebuild_advance_rows_from_actions();
    MergedStates merged(8);
    auto budget = roomy();
    const auto m = merged.ensure(t, {1, 2}, budget);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Nothing of the attempt stays, and the list is not tried again.
      EXPECT_EQ(t.num_states, 8u) << c.name;
      EXPECT_EQ(t.goto_.size(), 8u) << c.name;
      EXPECT_EQ(merged.members().size(), 8u) << c.name;
      const std::uint64_t spent = budget.synthetic_states();
      EXPECT_FALSE(merged.ensure(t, {1, 2}, budget)) << c.name;
      EXPECT_EQ(budget.synthetic_states(), spent) << c.name;
      continue;
    }
    EXPECT_EQ(*m, 8u) << c.name;
    EXPECT_EQ(t.goto_[8].sorted_entries(), c.gotos) << c.name;
    EXPECT_EQ(budget.reason(), UnitInlineAbort::None) << c.name;
  }
}

// Two chains 0 -> 1 -> ... and N -> N+1 -> ... shifting side by side: the
// merged state of their heads needs one merged state per level, met while
// the previous level's row is built. A long chain would be deep recursion;
// the queue builds it flat. A stack effect at the end of one chain fails the
// whole request and leaves the table as it was.
TEST(MergedStates, LongChainsBuildWithoutRecursionAndFailWhole) {
  constexpr std::uint32_t n = 5000;
  for (const bool broken : {false, true}) {
    GLRTable t = blank(2 * n);
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      t.action[i].insert(kT, Action::shift(i + 1, false));
      t.action[n + i].insert(kT, Action::shift(n + i + 1, false));
    }
    if (broken) t.action[2 * n - 1].insert(0, Action::stack_shifts({{1, {3, 4}}}));
    t.rebuild_advance_rows_from_actions();
    MergedStates merged(2 * n);
    UnitInlineLimits limits;
    limits.max_synthetic_states = n;
    UnitInlineBudget budget(limits);
    const auto m = merged.ensure(t, {0, n}, budget);
    EXPECT_EQ(budget.reason(), UnitInlineAbort::None) << broken;
    if (broken) {
      EXPECT_FALSE(m);
      EXPECT_EQ(t.num_states, 2 * n);
      EXPECT_EQ(t.action.size(), 2 * n);
      EXPECT_EQ(t.advance.size(), 2 * n);
      EXPECT_EQ(merged.members().size(), 2 * n);
      continue;
    }
    ASSERT_EQ(m, std::optional<std::uint32_t>(2 * n));
    EXPECT_EQ(t.num_states, 3 * n);
    // Level i is state 2n + i, standing for {i, n + i}, shifting to the next.
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
      ASSERT_EQ(*t.action[2 * n + i].get(kT), Action::shift(2 * n + i + 1, false)) << i;
      ASSERT_EQ(merged.members()[2 * n + i], (std::vector<std::uint32_t>{i, n + i})) << i;
    }
  }
}

TEST(MergedStates, SyntheticStateBudget) {
  GLRTable t = blank(6);
  t.action[1].insert(kT, Action::shift(3, false));
  t.action[2].insert(kT, Action::shift(4, false));
  t.rebuild_advance_rows_from_actions();
  MergedStates merged(6);
  UnitInlineLimits limits;
  limits.max_synthetic_states = 1;
  UnitInlineBudget budget(limits);
  // {1, 2} needs {3, 4} for its row: the second merged state of the pass.
  EXPECT_FALSE(merged.ensure(t, {1, 2}, budget));
  EXPECT_EQ(budget.reason(), UnitInlineAbort::SyntheticStates);
  EXPECT_EQ(t.num_states, 6u);
}

// A refresh rebuilds the merged states with a changed member, and only those.
TEST(MergedStates, RefreshFollowsChangedMembers) {
  GLRTable t = blank(6);
  t.action[1].insert(kT, Action::reduce(0, 1));
  t.action[2].insert(kT, Action::reduce(1, 1));
  t.action[3].insert(kT, Action::reduce(2, 1));
  t.rebuild_advance_rows_from_actions();
  MergedStates merged(6);
  auto budget = roomy();
  ASSERT_EQ(merged.ensure(t, {1, 2}, budget), std::optional<std::uint32_t>(6));
  ASSERT_EQ(merged.ensure(t, {2, 3}, budget), std::optional<std::uint32_t>(7));
  t.action[1].insert(kT, Action::shift(4, false));
  t.action[1].insert(0, Action::accept());
  t.advance[1].set(0);
  merged.refresh(t, 6, {1}, budget);
  EXPECT_EQ(*t.action[6].get(kT), Action::split(ShiftTarget{4, false}, {{1, 1}}, false));
  EXPECT_EQ(*t.action[6].get(0), Action::accept());
  EXPECT_TRUE(t.advance[6].contains(0));
  EXPECT_EQ(*t.action[7].get(kT), Action::split(std::nullopt, {{1, 1}, {2, 1}}, false));
  EXPECT_EQ(t.action[7].get(0), nullptr);
}

}  // namespace
}  // namespace kestrix::glr::table
