#include "kestrix/glr/table/suffix_quotient.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/testing/scoped_env.h"

namespace kestrix::glr::table {
namespace {

constexpr std::uint32_t kT = 0;  // the terminal of the forking cells
constexpr std::uint32_t kU = 1;  // what the suffixes' tops do next

GLRTable blank(std::uint32_t n) {
  GLRTable t;
  t.num_states = n;
  t.num_terminals = 2;
  t.action.resize(n);
  t.goto_.resize(n);
  t.rebuild_advance_rows_from_actions();
  return t;
}

// The cells the quotient gives an action, on a table of twelve states
// where 7 and 9 shift on kU to 10 and 11, and 8 accepts on kU.
TEST(SuffixQuotient, CellsWithoutForks) {
  struct Case {
    const char* name;
    Action cell;
    std::optional<Action> result;  // none: no replacement
    std::uint32_t states_after;
  };
  const std::vector<Case> cases = {
      // Same pop: one push of the suffix state of {[4, 7], [4, 9]}, whose
      // own row needs the state of {[4, 7, 10], [4, 9, 11]}.
      {"fork on the same pop", Action::stack_shifts({{1, {4, 7}}, {1, {4, 9}}}), Action::shift(12, true), 14},
      {"different pops stay a fork", Action::stack_shifts({{1, {4, 7}}, {2, {4, 9}}}), std::nullopt, 12},
      {"a shift-only split", Action::split(ShiftTarget{5, false}, {}, false), Action::shift(5, false), 12},
      {"a split that reduces", Action::split(ShiftTarget{5, false}, {{0, 1}}, false), std::nullopt, 12},
      // Guards keep their groups: each group of one sequence stays.
      {"guarded groups", Action::guarded_stack_shifts({{{{1, {3}}}, 1, {4, 7}}, {{{1, {2}}}, 1, {4, 9}}}),
       Action::guarded_stack_shifts({{{{1, {2}}}, 1, {4, 9}}, {{{1, {3}}}, 1, {4, 7}}}), 12},
      // A suffix that accepts beside one that shifts cannot be one state.
      {"accept beside a shift", Action::stack_shifts({{1, {4, 7}}, {1, {4, 8}}}), std::nullopt, 12},
  };
  for (const Case& c : cases) {
    GLRTable t = blank(12);
    t.action[7].insert(kU, Action::shift(10, false));
    t.action[9].insert(kU, Action::shift(11, false));
    t.action[8].insert(kU, Action::accept());
    t.rebuild_advance_rows_from_actions();
    SuffixQuotient q;
    const auto r = q.normalize_action(t, c.cell);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(t.num_states, c.states_after) << c.name;
    EXPECT_EQ(t.action.size(), c.states_after) << c.name;
    EXPECT_EQ(t.advance.size(), c.states_after) << c.name;
  }
}

// The suffix state of {[4, 7], [4, 9]}: on kU each suffix's top shifts, so
// the state forks again into {[4, 7, 10], [4, 9, 11]} under one pop and
// pushes that suffix state in turn; its goto on 0 comes from 7's and 9's.
TEST(SuffixQuotient, SuffixStateRowsAndReuse) {
  GLRTable t = blank(12);
  t.action[7].insert(kU, Action::shift(10, false));
  t.action[9].insert(kU, Action::shift(11, false));
  t.goto_[7].insert(0, GotoEntry{5, false});
  t.goto_[9].insert(0, GotoEntry{5, false});
  t.rebuild_advance_rows_from_actions();
  SuffixQuotient q;
  const auto s = q.ensure_suffix_state(t, {{4, 9}, {4, 7}});
  ASSERT_EQ(s, std::optional<std::uint32_t>(12));
  ASSERT_EQ(t.num_states, 15u);
  EXPECT_EQ(*t.action[12].get(kU), Action::shift(13, true));
  EXPECT_EQ(t.action[13].entry_count(), 0u);  // 10 and 11 do nothing
  EXPECT_TRUE(t.advance[12].contains(kU));
  // The goto replaces the suffix state by the state of the new suffixes.
  const GotoEntry* g = t.goto_[12].get(0);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(g->replace);
  EXPECT_EQ(q.ensure_suffix_state(t, {{4, 7, 5}, {4, 9, 5}}), std::optional<std::uint32_t>(g->target));
  // Asked again, in any order: the same state, nothing new.
  EXPECT_EQ(q.ensure_suffix_state(t, {{4, 7}, {4, 9}}), s);
  EXPECT_EQ(q.ensure_suffix_state(t, {{6}}), std::optional<std::uint32_t>(6));
  EXPECT_EQ(t.num_states, 15u);
}

TEST(SuffixQuotient, LimitsAndFailedKeys) {
  GLRTable t = blank(12);
  t.action[7].insert(kU, Action::shift(10, false));
  t.action[8].insert(kU, Action::accept());
  t.action[9].insert(kU, Action::shift(11, false));
  t.rebuild_advance_rows_from_actions();
  SuffixQuotient q;
  SuffixKey many;
  for (std::uint32_t i = 0; i < 65; ++i) many.push_back({i % 12, 7, i});
  EXPECT_FALSE(q.ensure_suffix_state(t, many));
  EXPECT_FALSE(q.ensure_suffix_state(t, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {7}}));
  // Accept beside a shift fails, and the key is not built again.
  EXPECT_FALSE(q.ensure_suffix_state(t, {{4, 7}, {4, 8}}));
  EXPECT_EQ(t.num_states, 12u);
  EXPECT_EQ(q.created(), 0u);
  t.action[8].insert(kU, Action::shift(11, false));
  EXPECT_FALSE(q.ensure_suffix_state(t, {{4, 7}, {4, 8}}));
  EXPECT_TRUE(q.ensure_suffix_state(t, {{4, 7}, {4, 9}}));
  {
    SuffixQuotient::Limits one;
    one.max_states = 1;
    SuffixQuotient small(one);
    GLRTable u = blank(12);
    u.action[7].insert(kU, Action::shift(10, false));
    u.action[9].insert(kU, Action::shift(11, false));
    // The state of {[4, 7], [4, 9]} needs {[4, 7, 10], [4, 9, 11]} too.
    EXPECT_FALSE(small.ensure_suffix_state(u, {{4, 7}, {4, 9}}));
    EXPECT_EQ(u.num_states, 12u);
  }
}

// The pass: a table with nothing to rewrite is left exactly as it was; a
// switched-off pass touches nothing.
TEST(SuffixQuotient, PassLeavesQuietTablesAlone) {
  GLRTable t = blank(6);
  t.action[0].insert(kT, Action::shift(1, false));
  t.action[1].insert(kU, Action::reduce(0, 1));
  t.goto_[0].insert(0, GotoEntry{2, false});
  t.action[2].insert(kEndOfInput, Action::accept());
  t.rebuild_advance_rows_from_actions();
  const GLRTable before = t;
  quotient_recognizer_stack_suffixes_except(t, BitSet(3));
  EXPECT_EQ(t.num_states, before.num_states);
  for (std::uint32_t s = 0; s < t.num_states; ++s) EXPECT_EQ(t.action[s].entries(), before.action[s].entries());

  GLRTable forked = blank(12);
  forked.action[0].insert(kT, Action::stack_shifts({{0, {4, 7}}, {0, {4, 9}}}));
  forked.action[7].insert(kU, Action::shift(10, false));
  forked.action[9].insert(kU, Action::shift(11, false));
  forked.rebuild_advance_rows_from_actions();
  {
    base::testing::ScopedEnv off("KESTRIX_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", "1");
    GLRTable copy = forked;
    quotient_recognizer_stack_suffixes_except(copy, BitSet(3));
    EXPECT_EQ(copy.num_states, 12u);
    EXPECT_EQ(*copy.action[0].get(kT), *forked.action[0].get(kT));
  }
  // Excepted terminal: untouched too.
  {
    GLRTable copy = forked;
    BitSet except(3);
    except.set(kT);
    quotient_recognizer_stack_suffixes_except(copy, except);
    EXPECT_EQ(*copy.action[0].get(kT), *forked.action[0].get(kT));
  }
  quotient_recognizer_stack_suffixes_except(forked, BitSet(3));
  const Action* a = forked.action[0].get(kT);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind(), Action::Kind::Shift);
}

}  // namespace
}  // namespace kestrix::glr::table
