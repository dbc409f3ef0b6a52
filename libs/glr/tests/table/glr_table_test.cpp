#include "kestrix/glr/table/glr_table.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"

namespace kestrix::glr::table {
namespace {

using grammar::Symbol;

GLRTable table_with_start_name(std::string name) {
  GLRTable t;
  t.rules = {Rule{0, {Symbol::nonterminal(1)}}};
  t.nonterminal_display_names = {std::move(name), "S"};
  return t;
}

TEST(GLRTable, Markers) {
  GLRTable none;
  EXPECT_FALSE(none.embedded_start_nullable());
  EXPECT_TRUE(none.embedded_end_token_ids().empty());
  none.set_embedded_start_nullable(true);
  EXPECT_FALSE(none.embedded_start_nullable());

  GLRTable t = table_with_start_name(std::string(kNullableStartMarker));
  EXPECT_TRUE(t.embedded_start_nullable());
  t.set_embedded_start_nullable(false);
  EXPECT_EQ(t.nonterminal_display_names[0], "");
  t.set_embedded_start_nullable(true);
  t.set_embedded_start_nullable(true);
  EXPECT_EQ(t.nonterminal_display_names[0], std::string(kNullableStartMarker));

  GLRTable ids = table_with_start_name("<augmented-start>" + std::string(kEndTokenIdsMarker) + "9" +
                                       std::string(kEndTokenIdsMarker) + "1,,+2,x, 3,4294967296,7" +
                                       std::string(kNullableStartMarker));
  EXPECT_EQ(ids.embedded_end_token_ids(), (std::vector<std::uint32_t>{1, 2, 7}));
  EXPECT_TRUE(ids.embedded_start_nullable());
}

TEST(Compose, AcceptStateAndChildReturnPop) {
  GLRTable t;
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, {}).error(), "standalone child table contains no augmented-start rule");
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, {Rule{0, {Symbol::terminal(1)}}}).error(),
            "standalone child augmented-start rule must contain exactly one nonterminal, found [Terminal(1)]");

  t.num_states = 3;
  t.action.resize(3);
  t.goto_.resize(3);
  t.action[1].insert(kEndOfInput, Action::split(std::nullopt, {{1, 1}}, true));
  EXPECT_EQ(compose::accept_state(t.action).error(),
            "standalone child table must have exactly one EOF accept state, found 0");
  t.action[2].insert(kEndOfInput, Action::accept());
  t.goto_[0].insert(1, GotoEntry{2, false});
  const std::vector<Rule> rules = {Rule{0, {Symbol::nonterminal(1)}}};
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, rules).value(), 2u);
  t.goto_[0].insert(1, GotoEntry{2, true});
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, rules).value(), 1u);
  t.goto_[0].insert(1, GotoEntry{1, true});
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, rules).error(), "child root goto targets state 1, expected accept state 2");
  t.action[1].insert(kEndOfInput, Action::accept());
  EXPECT_EQ(compose::accept_state(t.action).error(),
            "standalone child table must have exactly one EOF accept state, found 2");
}

TEST(DerivedRows, PresenceAndUnconditionalRows) {
  const ActionRow row = ActionRow::from_pairs(
      {{0, Action::shift(1, false)}, {2, Action::reduce(1, 1)}, {kEndOfInput, Action::accept()}, {7, Action::skip()}});
  EXPECT_EQ(action_presence_row(row, 3).to_vec(), (std::vector<std::uint64_t>{0, 2, 3}));
  EXPECT_EQ(unconditional_advance_row(row, 3).to_vec(), (std::vector<std::uint64_t>{0}));

  ActionRow def = ActionRow::from_pairs({{0, Action::shift(1, false)},
                                         {1, Action::shift(1, false)},
                                         {2, Action::reduce(1, 1)},
                                         {3, Action::shift(1, false)}});
  def.compress_default(4);
  def.remove(1);  // exception without action
  ASSERT_EQ(def.form(), ActionRow::Form::Default);
  EXPECT_EQ(unconditional_advance_row(def, 4).to_vec(), (std::vector<std::uint64_t>{0, 3}));
  const Action split_no_shift = Action::split(std::nullopt, {{1, 1}}, true);
  EXPECT_TRUE(unconditional_advance_row(ActionRow::from_pairs({{0, split_no_shift}}), 1).is_empty());
  EXPECT_FALSE(
      unconditional_advance_row(ActionRow::from_pairs({{0, Action::split(ShiftTarget{1, false}, {{1, 1}}, false)}}), 1)
          .is_empty());
}

TEST(DerivedRows, GuardedShiftIndex) {
  const Action cell = Action::guarded_stack_shifts({
      GuardedStackShift{{}, 1, {2}},
      GuardedStackShift{{StackShiftGuard{0, {3, 5}}}, 1, {2}},
      GuardedStackShift{{StackShiftGuard{0, {5}}, StackShiftGuard{2, {1}}}, 1, {2}},
  });
  const auto index = guarded_shift_row_index(ActionRow::from_pairs({{4, cell}}));
  const GuardedShiftCellIndex& c = index.at(4);
  EXPECT_EQ(c.unguarded_indices, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(c.guard_pops, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(c.guard_counts, (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(c.by_guard_key.size(), 3u);
  EXPECT_EQ(c.by_guard_key.at({0, 3}), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(c.by_guard_key.at({0, 5}), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(c.by_guard_key.at({2, 1}), (std::vector<std::uint32_t>{2}));

  base::RecordWriter w;
  write_guarded_shift_index(w, {index});
  base::RecordReader r(w.data());
  const auto back = read_guarded_shift_index(r);
  EXPECT_TRUE(r.finish().ok()) << r.error();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].at(4), c);
}

TEST(DerivedRows, GuardConstraints) {
  EXPECT_EQ(guarded_stack_shift_constraints({{1, {2, 4}}, {1, {4, 6}}}), (GuardConstraints{{1, {4}}}));
  EXPECT_EQ(guarded_stack_shift_constraints({{1, {2}}, {1, {3}}}), std::nullopt);
  EXPECT_EQ(guarded_stack_shift_constraints({{0, {}}}), std::nullopt);
  EXPECT_EQ(guarded_stack_shift_constraints({}), GuardConstraints{});
}

TEST(DerivedRows, AdvanceIntersectsWithAndWithoutPresenceRows) {
  GLRTable t;
  t.num_states = 2;
  t.num_terminals = 3;
  t.action = {ActionRow::from_pairs({{1, Action::shift(1, false)}, {kEndOfInput, Action::accept()}}), ActionRow()};
  t.goto_.resize(2);
  BitSet eof(4);
  eof.set(3);
  BitSet zero(4);
  zero.set(0);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(t.advance_row_intersects(0, eof));
    EXPECT_FALSE(t.advance_row_intersects(0, zero));
    EXPECT_FALSE(t.advance_row_intersects(1, eof));
    EXPECT_FALSE(t.advance_row_intersects(5, eof));
    t.rebuild_advance_rows_from_actions();
  }
  t.advance.pop_back();
  t.action.push_back(ActionRow::from_pairs({{0, Action::skip()}}));
  t.extend_advance_rows_from_actions();
  ASSERT_EQ(t.advance.size(), 3u);
  EXPECT_TRUE(t.advance[2].contains(0));
}

TEST(DerivedRows, DefaultActionRowsSwitch) {
  const struct {
    const char* value;
    bool enabled;
  } cases[] = {{" TRUE ", false}, {"on", false}, {"0", true}, {"enabled", true}, {"", true}};
  for (const auto& c : cases) {
    setenv("KESTRIX_DISABLE_DEFAULT_ACTION_ROWS", c.value, 1);
    EXPECT_EQ(default_action_rows_enabled(), c.enabled) << c.value;
  }
  unsetenv("KESTRIX_DISABLE_DEFAULT_ACTION_ROWS");
  EXPECT_TRUE(default_action_rows_enabled());
}

std::string validation_error(const GLRTable& t) {
  try {
    t.validate_structure("step");
  } catch (const base::InternalInvariantViolation& e) {
    return e.message();
  }
  return "";
}

TEST(Validation, FirstViolationIsReported) {
  GLRTable t;
  t.num_states = 7;
  t.action.resize(7);
  t.goto_.resize(6);
  EXPECT_EQ(validation_error(t), "step: goto row count 6 does not match num_states 7");
  t.goto_.resize(7);
  EXPECT_EQ(validation_error(t), "");
  t.action[2].insert(5, Action::shift(7, false));
  EXPECT_EQ(validation_error(t), "step: state 2 terminal 5 has invalid Action::Shift target 7 >= num_states 7");
  t.action[2] = ActionRow();
  t.action[1].insert(kEndOfInput, Action::guarded_stack_shifts({GuardedStackShift{{{0, {1}}, {1, {9}}}, 0, {}}}));
  EXPECT_EQ(validation_error(t),
            "step: state 1 terminal 4294967295 has invalid Action::GuardedStackShifts[0].guards[1].states[0] target 9 "
            ">= num_states 7");
  t.action[1] = ActionRow();
  t.goto_[3].insert(4, GotoEntry{8, false});
  EXPECT_EQ(validation_error(t), "step: state 3 nonterminal 4 has invalid goto target 8 >= num_states 7");
  t.goto_[3] = GotoRow();
  t.forwarded_shifts.insert({7, 2});
  EXPECT_EQ(validation_error(t), "step: forwarded_shifts has invalid state 7 for terminal 2 >= num_states 7");
}

TEST(Ambiguity, Cells) {
  using K = TableAmbiguity::Kind;
  EXPECT_EQ(action_ambiguity(Action::split(std::nullopt, {{1, 1}}, true)), (TableAmbiguity{K::SplitAlternatives, 2}));
  EXPECT_EQ(action_ambiguity(Action::split(std::nullopt, {{1, 1}}, false)), std::nullopt);
  EXPECT_EQ(action_ambiguity(Action::stack_shifts({StackShift{1, {2}}})), std::nullopt);
  EXPECT_EQ(action_ambiguity(Action::stack_shifts({{1, {2}}, {1, {3}}, {0, {4}}})),
            (TableAmbiguity{K::StackShiftAlternatives, 3}));
  const auto guarded = [](std::vector<StackShiftGuard> a, std::vector<StackShiftGuard> b) {
    return action_ambiguity(Action::guarded_stack_shifts({GuardedStackShift{a, 0, {}}, GuardedStackShift{b, 0, {}}}));
  };
  EXPECT_EQ(guarded({{0, {1}}}, {{0, {2}}}), std::nullopt);
  EXPECT_TRUE(guarded({{0, {1}}}, {{1, {2}}}).has_value());
  EXPECT_TRUE(guarded({}, {{0, {2}}}).has_value());
  EXPECT_EQ(guarded({{0, {1}}, {0, {2}}}, {}), std::nullopt);
  // Several replacing states fork the stack.
  EXPECT_EQ(action_ambiguity(Action::replace_shifts({3, 4})), (TableAmbiguity{K::ReplaceShiftAlternatives, 2}));
  EXPECT_EQ(action_ambiguity(Action::replace_shifts({3})), std::nullopt);

  GLRTable t;
  EXPECT_FALSE(t.has_ambiguity());
  t.num_states = 1;
  t.action = {ActionRow::from_pairs({{0, Action::replace_shifts({0, 0})}})};
  EXPECT_TRUE(t.has_ambiguity());
}

}  // namespace
}  // namespace kestrix::glr::table
