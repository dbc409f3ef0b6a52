#include "kestrix/glr/table/unit_inline.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/table/construct.h"
#include "tests/table/grammar_fixture.h"

namespace kestrix::glr::table {
namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

std::vector<std::vector<std::pair<std::uint32_t, Action>>> cells(const GLRTable& t) {
  std::vector<std::vector<std::pair<std::uint32_t, Action>>> out;
  for (const ActionRow& row : t.action) {
    auto e = row.entries();
    std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back(std::move(e));
  }
  return out;
}

GLRTable arithmetic_table() {
  const auto named = glr::testing::make_grammar(
      {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"});
  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  const LR1Automaton lr1 = build_lr1_item_sets(g);
  GLRTable t = build_legacy_row_bisim_table(g, lr1.item_sets, lr1.transitions);
  t.rebuild_advance_rows_from_actions();
  return t;
}

TEST(UnitReductionInlining, CommitsOrRollsBackWholly) {
  const EnvVar ms("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", "600000");
  const GLRTable original = arithmetic_table();
  BitSet none(original.num_terminals + 1);

  GLRTable committed = original;
  const UnitInlineReport ok = collapse_sr_unit_reductions_with_compatible_gotos_except(committed, none);
  EXPECT_FALSE(ok.aborted);
  EXPECT_EQ(ok.abort_reason, std::nullopt);
  EXPECT_GE(ok.iterations, 2u);  // it changed something, then found a fixed point
  EXPECT_FALSE(ok.changed_original_states.empty());
  EXPECT_NE(cells(committed), cells(original));

  // One iteration allowed: the changing pass passes its limit and is undone.
  const EnvVar one("KESTRIX_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "1");
  GLRTable aborted = original;
  const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(aborted, none);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.abort_reason, std::optional<std::string>("iterations"));
  EXPECT_TRUE(r.changed_original_states.empty());
  EXPECT_EQ(cells(aborted), cells(original));
  EXPECT_EQ(aborted.advance, original.advance);
  EXPECT_EQ(aborted.num_states, original.num_states);

  // The same table with every terminal excepted is stable at once.
  BitSet all = BitSet::all(original.num_terminals + 1);
  GLRTable untouched = original;
  const UnitInlineReport stable = collapse_sr_unit_reductions_with_compatible_gotos_except(untouched, all);
  EXPECT_FALSE(stable.aborted);
  EXPECT_EQ(stable.iterations, 1u);
  EXPECT_EQ(cells(untouched), cells(original));
}

// A shift-reduce cell Split{shift 7, reduce (N 5, 1)} in state 1, whose only
// predecessor 2 goes to 9 on N; goto row 9 equals goto row 1. Each
// destination action stops the stack-effect walk (an accept, or a guard
// deeper than its pop), so the cell takes the unit road.
TEST(UnitReductionInlining, ShiftReduceUnitRoad) {
  struct Case {
    const char* name;
    Action destination;
    Action result;
  };
  const Action cell = Action::split(ShiftTarget{7, false}, {{5, 1}}, false);
  const std::vector<Case> cases = {
      {"accept joins", Action::accept(), Action::split(ShiftTarget{7, false}, {}, true)},
      {"equal shift with accept", Action::split(ShiftTarget{7, false}, {}, true),
       Action::split(ShiftTarget{7, false}, {}, true)},
      // Two different shifts meet in the merged state of {7, 8}, the first
      // state the pass adds.
      {"different shifts", Action::split(ShiftTarget{8, false}, {}, true),
       Action::split(ShiftTarget{10, false}, {}, true)},
      {"different replace flags cannot meet", Action::split(ShiftTarget{8, true}, {}, true), cell},
      {"guarded shifts cannot merge", Action::guarded_stack_shifts({{{{3, {0}}}, 1, {4}}}), cell},
  };
  for (const Case& c : cases) {
    GLRTable t;
    t.num_states = 10;
    t.num_terminals = 2;
    t.action.resize(10);
    t.goto_.resize(10);
    t.action[2].insert(1, Action::shift(1, false));
    t.goto_[2].insert(5, GotoEntry{9, false});
    t.action[1].insert(0, cell);
    t.action[9].insert(0, c.destination);
    t.rebuild_advance_rows_from_actions();
    const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(3));
    EXPECT_FALSE(r.aborted) << c.name;
    ASSERT_NE(t.action[1].get(0), nullptr) << c.name;
    EXPECT_EQ(*t.action[1].get(0), c.result) << c.name;
  }
  // A destination whose goto row differs from the reducing state's stays a
  // reduction.
  GLRTable t;
  t.num_states = 10;
  t.num_terminals = 2;
  t.action.resize(10);
  t.goto_.resize(10);
  t.action[2].insert(1, Action::shift(1, false));
  t.goto_[2].insert(5, GotoEntry{9, false});
  t.goto_[9].insert(6, GotoEntry{3, false});
  t.action[1].insert(0, cell);
  t.action[9].insert(0, Action::accept());
  t.rebuild_advance_rows_from_actions();
  collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(3));
  EXPECT_EQ(*t.action[1].get(0), cell);
}

}  // namespace
}  // namespace kestrix::glr::table

namespace kestrix::glr::table {
namespace {

// A core-merged table whose candidates together pass a small pass-wide
// visit limit: with the completed-work switch on (the default) the jobs
// that start after the limit was passed do nothing and the pass stops at
// the stack phase; off, every job works and the scan finds the limit passed.
// Either way the pass rolls back for the same reason.
TEST(UnitReductionInlining, CompletedWorkAbortOnCoreMergedTables) {
  const auto named = glr::testing::make_grammar(
      {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"});
  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  const LR1Automaton lr1 = build_lr1_item_sets(g);
  const auto built = build_experimental_core_merged_table(g, lr1.item_sets, lr1.transitions);
  ASSERT_TRUE(built.has_value());
  GLRTable original = *built;
  original.rebuild_advance_rows_from_actions();
  const EnvVar ms("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", "600000");
  const EnvVar visits("KESTRIX_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", "3");
  const EnvVar profile("KESTRIX_PROFILE_COMPILE", "");
  for (const char* setting : {"1", "0"}) {
    const EnvVar sw("KESTRIX_UNIT_INLINE_COMPLETED_WORK_ABORT", setting);
    GLRTable t = original;
    ::testing::internal::CaptureStderr();
    const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(t.num_terminals + 1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.aborted) << setting;
    EXPECT_EQ(r.abort_reason, std::optional<std::string>("stack_effect_visits")) << setting;
    EXPECT_EQ(cells(t), cells(original)) << setting;
    EXPECT_EQ(err.find("unit_reduction_completed_abort") != std::string::npos, std::string(setting) == "1")
        << setting;
  }
}

}  // namespace
}  // namespace kestrix::glr::table
