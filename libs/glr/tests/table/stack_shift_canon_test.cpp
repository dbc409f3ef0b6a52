#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrix/glr/table/optimize.h"

namespace kestrix::glr::table {
namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// States 0..9 with goto rows: 5 ⊆ 7 (5 has N0 -> 1; 7 has N0 -> 1 and N1 -> 2),
// 6 has N0 -> 1 replace-top (so incompatible with 7), 8 is empty.
GLRTable with_gotos() {
  GLRTable t;
  t.num_states = 10;
  t.num_terminals = 4;
  t.action.resize(10);
  t.goto_.resize(10);
  t.goto_[5].insert(0, GotoEntry{1, false});
  t.goto_[7].insert(0, GotoEntry{1, false});
  t.goto_[7].insert(1, GotoEntry{2, false});
  t.goto_[6].insert(0, GotoEntry{1, true});
  return t;
}

TEST(StackShiftCanonicalization, GotoRowInclusion) {
  const GLRTable t = with_gotos();
  EXPECT_TRUE(goto_row_is_target_compatible_subset(t.goto_, 5, 7));
  EXPECT_FALSE(goto_row_is_target_compatible_subset(t.goto_, 7, 5));
  EXPECT_FALSE(goto_row_is_target_compatible_subset(t.goto_, 6, 7));  // replace flag differs
  EXPECT_FALSE(goto_row_is_target_compatible_subset(t.goto_, 8, 7));  // an empty row never is
  EXPECT_TRUE(goto_row_is_target_compatible_subset(t.goto_, 5, 5));
}

TEST(StackShiftCanonicalization, RewritesPredecessorsBelowTheTop) {
  const GLRTable t = with_gotos();
  struct Case {
    const char* name;
    std::vector<StackShift> in;
    std::vector<StackShift> out;
  };
  const std::vector<Case> cases = {
      {"smaller goto row replaced", {{1, {5, 9}}, {1, {7, 9}}}, {{1, {7, 9}}, {1, {7, 9}}}},
      {"earlier shift rewritten", {{1, {7, 9}}, {1, {5, 9}}}, {{1, {7, 9}}, {1, {7, 9}}}},
      {"different pops", {{1, {5, 9}}, {2, {7, 9}}}, {{1, {5, 9}}, {2, {7, 9}}}},
      {"different tops", {{1, {9, 5}}, {1, {9, 7}}}, {{1, {9, 5}}, {1, {9, 7}}}},
      {"empty goto row", {{1, {8, 9}}, {1, {7, 9}}}, {{1, {8, 9}}, {1, {7, 9}}}},
      {"single pushes", {{1, {5}}, {1, {7}}}, {{1, {5}}, {1, {7}}}},
      {"single entry", {{1, {5, 9}}}, {{1, {5, 9}}}},
  };
  for (const Case& c : cases) {
    std::vector<StackShift> shifts = c.in;
    canonicalize_stack_shift_predecessors_by_goto_superset(t, shifts);
    EXPECT_EQ(shifts, c.out) << c.name;
  }
}

TEST(StackShiftCanonicalization, ShiftListsAsActions) {
  EXPECT_EQ(stack_shift_action({}), std::nullopt);
  EXPECT_EQ(stack_shift_action({{1, {7}}}), Action::shift(7, true));
  EXPECT_EQ(stack_shift_action({{0, {7}}, {0, {7}}}), Action::shift(7, false));
  EXPECT_EQ(stack_shift_action({{2, {7}}}), Action::stack_shifts({{2, {7}}}));
  EXPECT_EQ(stack_shift_action({{1, {7, 9}}, {0, {3}}}), Action::stack_shifts({{0, {3}}, {1, {7, 9}}}));
}

TEST(StackShiftCanonicalization, PassCollapsesCellsOutsideTheExceptSet) {
  GLRTable t = with_gotos();
  t.action[0].insert(0, Action::stack_shifts({{1, {5, 9}}, {1, {7, 9}}}));
  t.action[0].insert(1, Action::stack_shifts({{1, {5, 9}}, {1, {7, 9}}}));
  t.action[0].insert(2, Action::guarded_stack_shifts({{{{0, {5}}}, 1, {5, 9}}}));
  BitSet except(t.num_terminals + 1);
  except.set(1);
  canonicalize_stack_shift_predecessors_except(t, except);
  EXPECT_EQ(*t.action[0].get(0), Action::stack_shifts({{1, {7, 9}}}));
  EXPECT_EQ(*t.action[0].get(1), Action::stack_shifts({{1, {5, 9}}, {1, {7, 9}}}));
  EXPECT_NE(t.action[0].get(2)->as<act::GuardedStackShifts>(), nullptr);

  // Any value but 0/no/off/false (or empty) turns the pass off.
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{{"0", true}, {"", true}, {"off", true},
                                                                            {"1", false}, {"maybe", false}}) {
    GLRTable u = with_gotos();
    u.action[0].insert(0, Action::stack_shifts({{1, {5, 9}}, {1, {7, 9}}}));
    const EnvVar env("KESTRIX_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", value);
    canonicalize_stack_shift_predecessors_except(u, BitSet(u.num_terminals + 1));
    EXPECT_EQ(u.action[0].get(0)->as<act::StackShifts>()->effects.size(), on ? 1u : 2u) << "'" << value << "'";
  }
}

}  // namespace
}  // namespace kestrix::glr::table
