#include "kestrix/glr/table/optimize.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kestrix::glr::table {
namespace {

GLRTable blank(std::uint32_t n, std::uint32_t terminals = 4) {
  GLRTable t;
  t.num_states = n;
  t.num_terminals = terminals;
  t.action.resize(n);
  t.goto_.resize(n);
  return t;
}

void shift(GLRTable& t, std::uint32_t s, std::uint32_t term, std::uint32_t target) {
  t.action[s].insert(term, Action::shift(target, false));
}

TEST(RowCompare, FormsOrdersAndMaps) {
  std::vector<std::pair<std::uint32_t, Action>> pairs = {
      {0, Action::shift(1, false)}, {1, Action::shift(1, false)}, {2, Action::shift(1, false)}};
  ActionRow sparse = ActionRow::from_pairs(pairs);
  ActionRow compressed = sparse;
  compressed.compress_default(4);
  ASSERT_EQ(compressed.form(), ActionRow::Form::Default);
  const GotoRow none;
  const RowView a{sparse, none, nullptr}, b{compressed, none, nullptr};
  const std::vector<std::uint32_t> identity = {0, 1, 2, 3};
  EXPECT_TRUE(rows_equal(a, b));
  EXPECT_EQ(row_fingerprint(a), row_fingerprint(b));
  EXPECT_EQ(remapped_row_fingerprint(a, identity), remapped_row_fingerprint(b, identity));

  const ActionRow s1 = ActionRow::from_pairs({{0, Action::stack_shifts({{1, {2}}, {0, {3}}, {1, {2}}})}});
  const ActionRow s2 = ActionRow::from_pairs({{0, Action::stack_shifts({{0, {3}}, {1, {2}}})}});
  const RowView x{s1, none, nullptr}, y{s2, none, nullptr};
  EXPECT_FALSE(rows_equal(x, y));
  EXPECT_TRUE(rows_equal_after_remap(x, y, identity));
  EXPECT_EQ(remapped_row_fingerprint(x, identity), remapped_row_fingerprint(y, identity));

  const std::vector<std::uint32_t> map = {0, 0, 0, 0, 1, 0, 0, 1};
  EXPECT_EQ(remap_action_targets(Action::replace_shifts({4, 2, 7}), map), Action::replace_shifts({0, 1}));
  const ActionRow to1 = ActionRow::from_pairs({{0, Action::shift(1, false)}});
  const ActionRow to2 = ActionRow::from_pairs({{0, Action::shift(2, false)}});
  const ActionRow to2r = ActionRow::from_pairs({{0, Action::shift(2, true)}});
  EXPECT_TRUE(rows_equal_after_remap({to1, none, nullptr}, {to2, none, nullptr}, map));
  EXPECT_FALSE(rows_equal_after_remap({to1, none, nullptr}, {to2r, none, nullptr}, map));

  const BitSet empty_adv(5);
  EXPECT_FALSE(rows_equal({to1, none, &empty_adv}, {to1, none, nullptr}));

  ActionRow remapped = compressed;
  remap_action_row_targets_in_place(remapped, std::vector<std::uint32_t>{0, 3});
  EXPECT_EQ(remapped.form(), ActionRow::Form::Sparse);
  EXPECT_EQ(*remapped.get(2), Action::shift(3, false));
}

TEST(MergeIdenticalRows, MergesAndRenumbers) {
  for (const char* iterative : {"0", "1"}) {
    setenv("KESTRIX_FORCE_ITERATIVE_ROW_MERGE", iterative, 1);
    // 0 -a-> 1, 0 -b-> 2; 1 -x-> 3; 2 -x-> 4; 3 and 4 identical leaves.
    GLRTable t = blank(6);
    shift(t, 0, 0, 1);
    shift(t, 0, 1, 2);
    shift(t, 0, 2, 5);
    shift(t, 1, 3, 3);
    shift(t, 2, 3, 4);
    t.action[3].insert(kEndOfInput, Action::accept());
    t.action[4].insert(kEndOfInput, Action::accept());
    t.action[5].insert(kEndOfInput, Action::reduce(0, 1));
    t.forwarded_shifts = {{3, 1}, {4, 1}};
    merge_identical_rows(t);
    EXPECT_EQ(t.num_states, 4u) << iterative;
    EXPECT_EQ(*t.action[0].get(0), Action::shift(1, false));
    EXPECT_EQ(*t.action[0].get(1), Action::shift(1, false));
    EXPECT_EQ(*t.action[0].get(2), Action::shift(3, false));
    EXPECT_EQ(*t.action[1].get(3), Action::shift(2, false));
    EXPECT_EQ(t.forwarded_shifts, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}}));
  }
  unsetenv("KESTRIX_FORCE_ITERATIVE_ROW_MERGE");

  // Self loops keep two states apart.
  GLRTable loops = blank(3);
  shift(loops, 0, 0, 1);
  shift(loops, 0, 1, 2);
  shift(loops, 1, 2, 1);
  shift(loops, 2, 2, 2);
  merge_identical_rows(loops);
  EXPECT_EQ(loops.num_states, 3u);

  // Equal rows with different advance rows stay apart.
  GLRTable adv = blank(3);
  shift(adv, 0, 0, 1);
  shift(adv, 0, 1, 2);
  adv.rebuild_advance_rows_from_actions();
  adv.advance[2].set(3);
  merge_identical_rows(adv);
  EXPECT_EQ(adv.num_states, 3u);
  adv.advance.clear();
  merge_identical_rows(adv);
  EXPECT_EQ(adv.num_states, 2u);
  EXPECT_TRUE(adv.advance.empty());
}

TEST(MergeFromDirty, MergesOnlyWhereChangesCanReach) {
  // 10 and 11 shift on one terminal to 4 and 9, whose rows are equal.
  GLRTable t = blank(12);
  for (std::uint32_t s = 1; s < 12; ++s) shift(t, 0, s - 1, s);
  shift(t, 10, 0, 4);
  shift(t, 11, 0, 9);
  t.action[4].insert(kEndOfInput, Action::accept());
  t.action[9].insert(kEndOfInput, Action::accept());
  for (std::uint32_t s : {1u, 2u, 3u, 7u, 8u}) t.action[s].insert(2, Action::reduce(s, 1));
  // 5 and 6 are equal but neither dirty nor predecessors of a merged state.
  t.action[5].insert(1, Action::reduce(1, 1));
  t.action[6].insert(1, Action::reduce(1, 1));
  GLRTable untouched = t;
  EXPECT_FALSE(merge_identical_rows_from_dirty(untouched, std::vector<std::uint32_t>{12}));
  EXPECT_FALSE(merge_identical_rows_from_dirty(untouched, std::vector<std::uint32_t>{}));
  EXPECT_FALSE(merge_identical_rows_from_dirty(untouched, std::vector<std::uint32_t>{3}));
  EXPECT_EQ(untouched.num_states, 12u);

  EXPECT_TRUE(merge_identical_rows_from_dirty(t, std::vector<std::uint32_t>{9, 4, 9}));
  // 9 merged into 4, then 11 into 10; 5 and 6 stay.
  EXPECT_EQ(t.num_states, 10u);
  EXPECT_EQ(*t.action[0].get(8), Action::shift(4, false));   // old 9 -> 4
  EXPECT_EQ(*t.action[0].get(10), Action::shift(9, false));  // old 11 -> old 10 -> 9
  EXPECT_FALSE(t.action[5].get(1) == nullptr);
  EXPECT_FALSE(t.action[6].get(1) == nullptr);
}

TEST(SameCoreMerge, SplitsByRowsWithinCores) {
  GLRTable t = blank(5);
  shift(t, 0, 0, 1);
  shift(t, 0, 1, 2);
  shift(t, 0, 2, 3);
  shift(t, 0, 3, 4);
  for (std::uint32_t s : {1u, 2u, 3u}) t.action[s].insert(kEndOfInput, Action::reduce(0, 1));
  t.action[4].insert(kEndOfInput, Action::reduce(0, 1));
  const std::vector<std::vector<Item>> cores = {{{0, 0, 1}}, {{1, 1, 1}}, {{1, 1, 1}}, {{2, 1, 1}}, {{1, 1, 1}}};
  GLRTable merged = merge_same_core_lr1_states(t, cores);
  EXPECT_EQ(merged.num_states, 3u);  // 2 and 4 join 1; 3 has another core
  EXPECT_EQ(*merged.action[0].get(3), Action::shift(1, false));
  EXPECT_EQ(*merged.action[0].get(2), Action::shift(2, false));

  const std::vector<std::vector<Item>> distinct = {{{0, 0, 1}}, {{1, 1, 1}}, {{2, 1, 1}}, {{3, 1, 1}}, {{4, 1, 1}}};
  EXPECT_EQ(merge_same_core_lr1_states(t, distinct).num_states, 5u);

  t.rebuild_advance_rows_from_actions();
  t.advance[4].set(0);
  EXPECT_EQ(merge_same_core_lr1_states(t, cores).num_states, 4u);
}

TEST(Prune, RemovesUnreachableStates) {
  GLRTable t = blank(6);
  shift(t, 0, 0, 1);
  t.goto_[1].insert(0, GotoEntry{3, false});
  t.action[3].insert(1, Action::guarded_stack_shifts({GuardedStackShift{{{1, {5}}}, 1, {3}}}));
  t.action[2].insert(1, Action::shift(4, false));
  t.forwarded_shifts = {{2, 1}, {3, 1}};
  t.direct_regular_wide_frontiers = {{3, 1, {1, 5}}, {3, 2, {2}}};
  const auto map = prune_unreachable_states_impl(t, true);
  EXPECT_EQ(*map, (std::vector<std::uint32_t>{0, 1, kEndOfInput, 2, kEndOfInput, 3}));
  EXPECT_EQ(t.num_states, 4u);
  EXPECT_EQ(t.goto_[1].get(0)->target, 2u);
  EXPECT_EQ(t.forwarded_shifts, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{2, 1}}));
  ASSERT_EQ(t.direct_regular_wide_frontiers.size(), 1u);
  EXPECT_EQ(t.direct_regular_wide_frontiers[0].target_states, (std::vector<std::uint32_t>{1, 3}));
  t.validate_structure("after prune");
  EXPECT_EQ(*prune_unreachable_states_impl(t, true), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

TEST(EarlyIdentityQuotient, MergesIdenticalPendingRows) {
  PendingTable p;
  p.pending.resize(9);
  p.gotos.resize(9);
  for (std::uint32_t s = 1; s < 9; ++s) p.pending[0][s].shift = ShiftTarget{s, false};
  p.pending[3][0].reduces = {{1, 1}, {2, 1}};
  p.pending[7][0].reduces = {{2, 1}, {1, 1}, {2, 1}};
  p.pending[5][0].reduces = {{1, 2}};
  p.pending[8][0].shift = ShiftTarget{7, false};
  for (std::uint32_t s : {1u, 2u, 4u, 5u, 6u, 8u}) p.pending[s][5].reduces = {{s, 0}};
  analysis::AnalyzedGrammar g;
  g.num_terminals = 9;
  const GLRTable t = finish_table_with_early_identity_quotient(g, p);
  EXPECT_EQ(t.num_states, 8u);
  EXPECT_EQ(*t.action[0].get(7), Action::shift(3, false));
  EXPECT_EQ(*t.action[7].get(0), Action::shift(3, false));  // old 8 now 7, its target 7 -> 3
  EXPECT_EQ(t.construction, GlrTableConstruction::Lalr);
}

}  // namespace
}  // namespace kestrix::glr::table
