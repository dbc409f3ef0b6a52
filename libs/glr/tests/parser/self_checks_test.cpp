// The step's self-checks: the stack-by-stack reference on each kind of
// action, the exact failure messages, the distributivity check, the bound
// on listed stacks, and the hook's flag handling.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/parser/self_checks.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "tests/parser/hand_tables.h"

namespace kestrix::glr::parser {
namespace {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using glr::testing::hand_table;
using table::Action;
using table::AdmissionPolicy;
using table::GuardedStackShift;
using table::StackShift;
using table::StackShiftGuard;
using Stack = std::vector<std::uint32_t>;
using StackAccs = std::vector<std::pair<Stack, TerminalsDisallowed>>;

TerminalsDisallowed acc_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  TerminalsDisallowed a;
  for (auto [s, t] : pairs) a = a.with_insert(s, t);
  return a;
}

Gss gss_of(const StackAccs& stacks) { return lg::from_stacks<TerminalsDisallowed>(stacks); }

StackAccs plain(const std::vector<Stack>& stacks) {
  StackAccs out;
  for (const Stack& s : stacks) out.emplace_back(s, TerminalsDisallowed());
  return out;
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& e) {
    return e.message();
  } catch (const base::CompilationResourceLimit& e) {
    return "limit: " + e.message();
  }
  return "silent";
}

struct ReferenceCase {
  const char* name;
  std::vector<glr::testing::Cell> cells;
  std::vector<glr::testing::GotoCell> gotos;
  StackAccs input;
  StackAccs expected;  // the successors on terminal 0
  bool forwarded = false;  // (5, 0) listed among the forwarded shifts
};

TEST(AdvanceSelfChecks, ReferenceRunsEachActionStackByStack) {
  const std::vector<ReferenceCase> cases = {
      {"shift", {{5, 0, Action::shift(6, false)}}, {}, plain({{0, 5}}), plain({{0, 5, 6}})},
      {"replacing shift", {{5, 0, Action::shift(6, true)}}, {}, plain({{0, 5}}), plain({{0, 6}})},
      {"forwarded split shift still replaces",
       {{5, 0, Action::split(std::pair{6u, true}, {}, false)}}, {}, plain({{0, 5}}), plain({{0, 6}}), true},
      {"stack shifts, one too deep",
       {{5, 0, Action::stack_shifts({StackShift{1, {7, 8}}, StackShift{3, {1}}})}}, {}, plain({{0, 5}}),
       plain({{0, 7, 8}})},
      {"guarded shifts by the state below",
       {{5, 0,
         Action::guarded_stack_shifts({GuardedStackShift{{StackShiftGuard{1, {0}}}, 1, {7}},
                                       GuardedStackShift{{StackShiftGuard{1, {1, 2}}}, 0, {8}},
                                       GuardedStackShift{{StackShiftGuard{5, {0}}}, 0, {9}}})}},
       {}, plain({{0, 5}, {1, 5}}), plain({{0, 7}, {1, 5, 8}})},
      {"reduce into a shift; no goto drops",
       {{5, 0, Action::reduce(0, 1)}, {7, 0, Action::shift(8, false)}}, {{0, 0, {7, false}}},
       plain({{0, 5}, {1, 5}}), plain({{0, 7, 8}})},
      {"unit-reduction cycle ends",
       {{2, 0, Action::split(std::pair{8u, false}, {{1, 1}}, false)}}, {{0, 1, {2, false}}}, plain({{0, 2}}),
       plain({{0, 2, 8}})},
      {"replace shifts", {{5, 0, Action::replace_shifts({6, 7})}}, {}, plain({{0, 5}}), plain({{0, 6}, {0, 7}})},
      {"skip keeps the stack and its accumulator", {{5, 0, Action::skip()}}, {}, {{{0, 5}, acc_of({{1, 2}})}},
       {{{0, 5}, acc_of({{1, 2}})}}},
      {"accept and no action end the stacks", {{5, 0, Action::accept()}}, {}, plain({{0, 5}, {0, 6}}), {}},
      {"two stacks meet with the union of their accumulators",
       {{5, 0, Action::reduce(0, 2)}, {7, 0, Action::shift(8, false)}}, {{0, 0, {7, false}}},
       {{{0, 1, 5}, acc_of({{3, 4}})}, {{0, 2, 5}, acc_of({{3, 5}})}}, {{{0, 7, 8}, acc_of({{3, 4}, {3, 5}})}}},
  };
  for (const ReferenceCase& c : cases) {
    table::GLRTable t = hand_table(c.cells, c.gotos);
    if (c.forwarded) t.forwarded_shifts = {{5, 0}};
    const Gss input = gss_of(c.input);
    const Gss expected = c.expected.empty() ? Gss() : gss_of(c.expected);
    EXPECT_EQ(failure([&] { assert_advance_matches_concrete_reference(t, input, 0, expected); }), "silent") << c.name;
    // The step itself passes both checks.
    Gss stepped;
    ASSERT_EQ(failure([&] { stepped = advance_stacks(t, input, 0); }), "silent") << c.name;
    EXPECT_EQ(failure([&] { run_advance_self_checks(3, t, input, 0, stepped); }), "silent") << c.name;
  }
}

TEST(AdvanceSelfChecks, ReportTheTerminalTheConstructionAndBothSides) {
  const table::GLRTable t =
      hand_table({{5, 0, Action::shift(6, false)}, {4, 0, Action::shift(7, true)}}, {}, AdmissionPolicy::RowPresenceExact);
  const Gss one = gss_of(plain({{0, 5}}));
  const Gss wrong = gss_of(plain({{0, 6}}));
  const std::string reference =
      "parser fast-path advance mismatch for terminal 0: construction=LegacyRowBisim before=[[0, 5]{}]\n"
      "  left: [[0, 6]{}]\n  right: [[0, 5, 6]{}]";
  EXPECT_EQ(failure([&] { assert_advance_matches_concrete_reference(t, one, 0, wrong); }), reference);
  // One stack: nothing to distribute over.
  EXPECT_EQ(failure([&] { assert_advance_distributes_over_concrete_paths(t, one, 0, wrong); }), "silent");
  const Gss two = gss_of({{{0, 5}, acc_of({{1, 1}})}, {{0, 4}, {}}});
  EXPECT_EQ(failure([&] { assert_advance_distributes_over_concrete_paths(t, two, 0, wrong); }),
            "parser advance is not distributive over GSS path union for terminal 0: construction=LegacyRowBisim "
            "before=[[0, 4]{}, [0, 5]{(1, 1)}]\n"
            "  left: [[0, 6]{}]\n  right: [[0, 5, 6]{(1, 1)}, [0, 7]{}]");
  // A result missing an accumulator pair is a mismatch too.
  const Gss bare = gss_of(plain({{0, 5, 6}, {0, 7}}));
  EXPECT_NE(failure([&] { assert_advance_distributes_over_concrete_paths(t, two, 0, bare); }), "silent");

  // The hook: flags 0 and tables with control terminals check nothing; the
  // reference check runs before the distributivity check.
  EXPECT_EQ(failure([&] { run_advance_self_checks(0, t, two, 0, wrong); }), "silent");
  table::GLRTable controlled = t;
  controlled.control_terminals = {2};
  EXPECT_EQ(failure([&] { run_advance_self_checks(3, controlled, two, 0, wrong); }), "silent");
  EXPECT_EQ(failure([&] { run_advance_self_checks(kAssertAdvanceDistributivity, t, one, 0, wrong); }), "silent");
  EXPECT_EQ(failure([&] { run_advance_self_checks(kAssertAdvanceFastPathEquivalence, t, one, 0, wrong); }),
            reference);
  EXPECT_EQ(failure([&] { run_advance_self_checks(3, t, two, 0, wrong); }).substr(0, 40),
            "parser fast-path advance mismatch for te");
}

TEST(AdvanceSelfChecks, MoreThan4096StacksIsFatalEvenWhenTheStepIsRight) {
  const table::GLRTable t = hand_table({{5, 0, Action::shift(6, false)}}, {});
  std::vector<Stack> wide;
  for (std::uint32_t s = 0; s <= 4096; ++s) wide.push_back({s, 5});
  const Gss input = gss_of(plain(wide));
  // The dispatch alone: the entry points run the checks when switched on.
  const Gss result = advance_stacks_core(t, input, 0);
  EXPECT_EQ(failure([&] { assert_advance_matches_concrete_reference(t, input, 0, result); }),
            "stack enumeration exceeded explicit limit");
  EXPECT_EQ(failure([&] { assert_advance_distributes_over_concrete_paths(t, input, 0, result); }),
            "stack enumeration exceeded explicit limit");
}

TEST(AdvanceSelfChecks, AReferenceThatNeverSettlesFailsThroughTheResourceLimit) {
  // 5 reduces the empty A, and A from 5 pushes 5 again.
  const table::GLRTable t = hand_table({{5, 0, Action::reduce(0, 0)}}, {{5, 0, {5, false}}});
  EXPECT_EQ(failure([&] { assert_advance_matches_concrete_reference(t, gss_of(plain({{0, 5}})), 0, Gss()); }),
            "limit: parser reductions did not settle on terminal 0");
}

// Meaningful in the run with both switches set; skipped otherwise.
TEST(AdvanceSelfChecks, FlagsComeFromTheEnvironment) {
  if (advance_assertion_flags() == 0) GTEST_SKIP() << "no advance assertion switch is set";
  EXPECT_EQ(advance_assertion_flags(), kAssertAdvanceDistributivity | kAssertAdvanceFastPathEquivalence);
}

}  // namespace
}  // namespace kestrix::glr::parser
