#include "kestrix/glr/table/stack_effects.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kestrix::glr::table {
namespace {

constexpr std::uint32_t kT = 0;  // the terminal of every cell here
constexpr std::uint32_t kN = 0;  // the reduced nonterminal

GLRTable blank(std::uint32_t n) {
  GLRTable t;
  t.num_states = n;
  t.num_terminals = 2;
  t.action.resize(n);
  t.goto_.resize(n);
  return t;
}

UnitInlineBudget roomy() { return UnitInlineBudget(UnitInlineLimits{}); }

template <class T>
bool is(const StackInlineAttempt& a) {
  return std::holds_alternative<T>(a);
}

TEST(StackEffectFrames, CompositionAndGuards) {
  StackEffectFrame f;
  compose_unguarded(f, 0, {4});
  compose_unguarded(f, 2, {5, 6});
  EXPECT_EQ(f, (StackEffectFrame{1, {5, 6}, {}}));
  replace_top(f, 7);
  EXPECT_EQ(f.pushes, (std::vector<std::uint32_t>{5, 7}));
  StackEffectFrame empty;
  replace_top(empty, 3);
  EXPECT_EQ(empty, (StackEffectFrame{1, {3}, {}}));

  StackEffectFrame g;
  EXPECT_TRUE(add_guard_to_frame(g, 2, {9, 4, 4}));
  EXPECT_TRUE(add_guard_to_frame(g, 1, {1}));
  EXPECT_TRUE(add_guard_to_frame(g, 2, {4, 8}));
  EXPECT_EQ(g.guards, (std::vector<StackShiftGuard>{{1, {1}}, {2, {4}}}));
  EXPECT_FALSE(add_guard_to_frame(g, 2, {8}));

  // A guard inside the pushed states is checked there and disappears; one
  // below them lands on the origin stack at its shifted depth.
  StackEffectFrame h{1, {5, 6}, {}};
  EXPECT_EQ(compose_guarded_shift_with_frame(h, GuardedStackShift{{{1, {5}}, {2, {8}}}, 2, {9}}), Composed::Ok);
  EXPECT_EQ(h, (StackEffectFrame{1, {9}, {{1, {8}}}}));
  StackEffectFrame dead{0, {5}, {}};
  EXPECT_EQ(compose_guarded_shift_with_frame(dead, GuardedStackShift{{{0, {6}}}, 1, {9}}), Composed::Dead);
  StackEffectFrame deep;
  EXPECT_EQ(compose_guarded_shift_with_frame(deep, GuardedStackShift{{{2, {6}}}, 1, {9}}), Composed::Unsupported);
}

// O(1) -> Reduce N/1 on t. Predecessors come from shifts into O.
TEST(StackEffects, UnitReductionThroughPredecessors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::optional<GotoEntry>>> preds;  // predecessor, its goto on N
    std::vector<GuardedStackShift> effects;
  };
  // States: 1 origin; 2..4 predecessors; 5, 6 goto targets; 7 shifted to.
  const std::vector<Case> cases = {
      {"one predecessor", {{2, GotoEntry{5, false}}}, {{{}, 1, {5, 7}}}},
      {"two targets guard", {{2, GotoEntry{5, false}}, {3, GotoEntry{6, false}}},
       {{{{1, {2}}}, 1, {5, 7}}, {{{1, {3}}}, 1, {6, 7}}}},
      {"same target no guard", {{2, GotoEntry{5, false}}, {3, GotoEntry{5, false}}}, {{{}, 1, {5, 7}}}},
      {"missing goto guards the rest",
       {{2, GotoEntry{5, false}}, {3, GotoEntry{5, false}}, {4, std::nullopt}},
       {{{{1, {2, 3}}}, 1, {5, 7}}}},
      {"replacing goto", {{2, GotoEntry{5, true}}}, {{{}, 2, {5, 7}}}},
  };
  for (const Case& c : cases) {
    GLRTable t = blank(8);
    t.action[1].insert(kT, Action::reduce(kN, 1));
    for (const auto& [p, g] : c.preds) {
      t.action[p].insert(1, Action::shift(1, false));
      if (g) t.goto_[p].insert(kN, *g);
    }
    t.action[5].insert(kT, Action::shift(7, false));
    t.action[6].insert(kT, Action::shift(7, false));
    const PredecessorLists preds = build_runtime_state_predecessors(t, t.num_states);
    DepthCache cache;
    ReadList reads;
    auto budget = roomy();
    const auto r = stack_effects_for_action(t, preds, 1, kT, 1, Action::reduce(kN, 1), {}, cache, reads, budget);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->effects, c.effects) << c.name;
    EXPECT_TRUE(r->origin_dependent) << c.name;
    ASSERT_FALSE(reads.empty()) << c.name;
    EXPECT_EQ(reads.front().first, (std::pair<std::uint32_t, std::uint32_t>{1, kT})) << c.name;
    // Asked to stop at the first guarded effect, the walk answers nothing
    // exactly when the full answer has guards.
    const bool guarded = std::any_of(c.effects.begin(), c.effects.end(),
                                     [](const GuardedStackShift& e) { return !e.guards.empty(); });
    DepthCache cache2;
    ReadList reads2;
    auto budget2 = roomy();
    const auto stopped =
        stack_effects_for_action(t, preds, 1, kT, 1, Action::reduce(kN, 1), {}, cache2, reads2, budget2, true);
    EXPECT_EQ(stopped.has_value(), !guarded) << c.name;
    if (stopped) EXPECT_EQ(stopped->effects, c.effects) << c.name;
  }
}

TEST(StackEffects, WalksThatGiveUp) {
  GLRTable t = blank(4);
  t.action[0].insert(1, Action::shift(1, false));
  t.goto_[0].insert(kN, GotoEntry{1, false});
  const PredecessorLists preds = build_runtime_state_predecessors(t, t.num_states);
  const auto walk = [&](const Action& a, UnitInlineBudget& budget) {
    DepthCache cache;
    ReadList reads;
    return stack_effects_for_action(t, preds, 1, kT, 1, a, {}, cache, reads, budget);
  };
  auto b = roomy();
  EXPECT_FALSE(walk(Action::accept(), b));
  EXPECT_FALSE(walk(Action::split(std::nullopt, {{kN, 1}}, true), b));
  EXPECT_FALSE(walk(Action::guarded_stack_shifts({{{{3, {0}}}, 1, {2}}}), b));
  // Reducing N in 1 goes back to 1 (goto of 0 on N), which reduces again:
  // the same frame, state and action kind on the path is a cycle.
  t.action[1].insert(kT, Action::reduce(kN, 1));
  EXPECT_FALSE(walk(Action::reduce(kN, 1), b));
  // A spent budget gives up.
  UnitInlineLimits tight;
  tight.max_stack_effect_visits = 1;
  UnitInlineBudget small(tight);
  EXPECT_FALSE(walk(Action::reduce(kN, 1), small));
  EXPECT_EQ(small.reason(), UnitInlineAbort::StackEffectVisits);
}

// A reduction chain that pops ever deeper and rebuilds the same top (the
// shape of right recursion and of S -> S S), or pushes ever more (empty
// reductions of hidden left recursion): 1 reduces N/2 on t; below it
// lies 2, below that 0 or 2 again (2 can lie on itself). 0 goes to 3 on N,
// which shifts 4; 2 goes back to 1. Each round of the chain pops one level
// deeper, so the effect list would be as long as the stack: the walk gives
// up at the first repeat, without touching the budget's reason, instead of
// following the stack down until the visits run out. Without the self-loop
// the chain ends and the walk answers exactly.
TEST(StackEffects, PumpingChainGivesUpAtOnce) {
  GLRTable t = blank(5);
  t.action[0].insert(1, Action::shift(2, false));
  t.action[2].insert(1, Action::shift(2, false));
  t.action[2].insert(kT, Action::shift(1, false));
  t.goto_[2].insert(kN, GotoEntry{1, false});
  t.goto_[0].insert(kN, GotoEntry{3, false});
  t.action[3].insert(kT, Action::shift(4, false));
  t.action[1].insert(kT, Action::reduce(kN, 2));
  UnitInlineLimits limits;
  limits.max_stack_effect_visits = 1000;
  {
    const PredecessorLists preds = build_runtime_state_predecessors(t, t.num_states);
    DepthCache cache;
    ReadList reads;
    UnitInlineBudget budget(limits);
    EXPECT_FALSE(stack_effects_for_action(t, preds, 1, kT, 1, Action::reduce(kN, 2), {}, cache, reads, budget));
    EXPECT_EQ(budget.reason(), UnitInlineAbort::None);
    EXPECT_LE(budget.stack_effect_visits(), 16u);
  }
  // An empty reduction whose goto comes back to the same state pushes one
  // more state each round without popping: also a repeat.
  {
    GLRTable e = blank(3);
    e.action[0].insert(1, Action::shift(1, false));
    e.action[1].insert(kT, Action::reduce(kN, 0));
    e.goto_[1].insert(kN, GotoEntry{1, false});
    const PredecessorLists preds = build_runtime_state_predecessors(e, e.num_states);
    DepthCache cache;
    ReadList reads;
    UnitInlineBudget budget(limits);
    EXPECT_FALSE(stack_effects_for_action(e, preds, 1, kT, 1, Action::reduce(kN, 0), {}, cache, reads, budget));
    EXPECT_EQ(budget.reason(), UnitInlineAbort::None);
    EXPECT_LE(budget.stack_effect_visits(), 8u);
  }
  t.action[2].remove(1);
  const PredecessorLists preds = build_runtime_state_predecessors(t, t.num_states);
  DepthCache cache;
  ReadList reads;
  UnitInlineBudget budget(limits);
  const auto r = stack_effects_for_action(t, preds, 1, kT, 1, Action::reduce(kN, 2), {}, cache, reads, budget);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->effects, (std::vector<GuardedStackShift>{{{}, 2, {3, 4}}}));
}

TEST(StackEffects, ForwardedReplacingShiftComposesAsPush) {
  GLRTable t = blank(3);
  const PredecessorLists preds(3);
  DepthCache cache;
  ReadList reads;
  auto b = roomy();
  auto r = stack_effects_for_action(t, preds, 1, kT, 1, Action::shift(2, true), {}, cache, reads, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->effects, (std::vector<GuardedStackShift>{{{}, 1, {2}}}));
  t.forwarded_shifts.insert({1, kT});
  r = stack_effects_for_action(t, preds, 1, kT, 1, Action::shift(2, true), {}, cache, reads, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->effects, (std::vector<GuardedStackShift>{{{}, 0, {2}}}));
}

TEST(StackEffects, InlineAttempts) {
  // Origin 1 reduces N/2 on t; predecessors at depth 2 disagree on the goto,
  // so the answer is guarded: two effects.
  GLRTable t = blank(8);
  t.action[2].insert(1, Action::shift(3, false));
  t.action[4].insert(1, Action::shift(3, false));
  t.action[3].insert(1, Action::shift(1, false));
  t.goto_[2].insert(kN, GotoEntry{5, false});
  t.goto_[4].insert(kN, GotoEntry{6, false});
  t.action[5].insert(kT, Action::shift(7, false));
  t.action[6].insert(kT, Action::shift(7, false));
  const PredecessorLists preds = build_runtime_state_predecessors(t, t.num_states);
  const auto attempt_for = [&](const Action& a) {
    DepthCache cache;
    ReadList reads;
    auto b = roomy();
    return try_inline_action_to_stack_shifts_detailed(t, preds, 1, kT, a, cache, reads, b);
  };
  EXPECT_TRUE(is<attempt::NotCandidate>(attempt_for(Action::shift(2, false))));
  const auto guarded = attempt_for(Action::reduce(kN, 2));
  ASSERT_TRUE(is<attempt::Inlined>(guarded));
  EXPECT_EQ(std::get<attempt::Inlined>(guarded).action,
            Action::guarded_stack_shifts({{{{2, {2}}}, 2, {5, 7}}, {{{2, {4}}}, 2, {6, 7}}}));

  struct Limit {
    const char* value;
    bool rejected;
  };
  for (const Limit& l : {Limit{"0", false}, Limit{"-3", false}, Limit{" 1", false}, Limit{"+1", true},
                         Limit{"2", false}}) {
    ::setenv("KESTRIX_MAX_GUARDED_STACK_EFFECTS", l.value, 1);
    EXPECT_EQ(is<attempt::Rejected>(attempt_for(Action::reduce(kN, 2))), l.rejected) << l.value;
  }
  ::unsetenv("KESTRIX_MAX_GUARDED_STACK_EFFECTS");

  // A reduction whose goto state pops everything it pushed: no effect
  // pushes anything, so the answer is rejected.
  t.action[5] = ActionRow();
  t.action[6] = ActionRow();
  t.action[5].insert(kT, Action::stack_shifts({{3, {}}}));
  t.action[6].insert(kT, Action::stack_shifts({{3, {}}}));
  EXPECT_TRUE(is<attempt::Rejected>(attempt_for(Action::reduce(kN, 2))));
}

TEST(StackEffects, TrivialOriginDependentOnePush) {
  GLRTable t = blank(6);
  t.action[2].insert(1, Action::shift(1, false));
  t.goto_[2].insert(kN, GotoEntry{3, false});
  t.action[3].insert(kT, Action::shift(4, true));
  const PredecessorLists preds = build_runtime_state_predecessors(t, t.num_states);
  ReadList reads;
  EXPECT_TRUE(is_trivial_origin_dependent_one_push(t, preds, 1, kT, Action::reduce(kN, 1), reads));
  EXPECT_EQ(reads.size(), 1u);
  EXPECT_FALSE(is_trivial_origin_dependent_one_push(t, preds, 1, kT, Action::reduce(kN, 2), reads));
  t.forwarded_shifts.insert({3, kT});
  EXPECT_FALSE(is_trivial_origin_dependent_one_push(t, preds, 1, kT, Action::reduce(kN, 1), reads));
}

TEST(RuntimePredecessors, ReplacingTransitionsPassPredecessorsOn) {
  // 0 shifts to 1; 1 replaces the top by 2, and 2 by 3.
  GLRTable t = blank(4);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[1].insert(0, Action::shift(2, true));
  t.action[2].insert(0, Action::shift(3, true));
  const PredecessorLists preds = build_runtime_state_predecessors(t, t.num_states);
  EXPECT_EQ(preds, (PredecessorLists{{}, {0}, {0}, {0}}));
  // Without sources nothing passes through replacing shifts.
  EXPECT_EQ(build_runtime_state_predecessors(t, 0), (PredecessorLists{{}, {0}, {}, {}}));
}

}  // namespace
}  // namespace kestrix::glr::table
