// Every path of the GLR step against an explicit-stack oracle: random small
// tables that use every kind of action (stack effects, guarded effects,
// replace shifts, Skip, Split, Accept) and random GSSes of 1 to 24 stacks
// with accumulators. Small GSSes go through the view and explicit-stack
// methods, large ones through the GSS-level methods, so one table exercises
// both. Hand-built cases pin the decisions that the oracle alone would not
// name: Skip stacks survive the general advance, a replacing shift replaces
// on every path, guards look at the state `pop` places below the top, and a
// cyclic table fails through the resource limit.
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/parser/self_checks.h"
#include "src/parser/concrete_paths.h"

namespace kestrix::glr::parser {
namespace {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using table::Action;
using table::ActionRow;
using table::GotoEntry;
using table::GotoRow;
using table::GuardedStackShift;
using table::StackShift;
using table::StackShiftGuard;

constexpr std::uint32_t kStates = 10;
constexpr std::uint32_t kTerminals = 2;
constexpr std::uint32_t kNonterminals = 3;

// ----- the oracle: each explicit stack through the automaton -----

bool guard_holds(const StackShiftGuard& g, const ConcreteStack& x) {
  return g.pop < x.size() && std::binary_search(g.states.begin(), g.states.end(), x[x.size() - 1 - g.pop]);
}

Gss oracle_step(const table::GLRTable& t, const Gss& input, std::uint32_t term) {
  ConcretePathMap seen;
  std::deque<ConcreteStack> queue;
  for (const auto& [stack, acc] : normalized_concrete_stacks(input)) {
    if (merge_concrete_path_accumulator(seen, stack, acc)) queue.push_back(stack);
  }
  ConcretePathMap out;
  std::size_t work = 0;
  while (!queue.empty()) {
    if (++work > 100000) throw std::runtime_error("oracle did not settle");
    const ConcreteStack x = std::move(queue.front());
    queue.pop_front();
    const TerminalsDisallowed a = seen.at(x);
    if (x.empty() || x.back() >= t.action.size()) continue;
    const Action* act = t.action[x.back()].get(term);
    if (act == nullptr) continue;
    const auto record = [&](std::uint32_t n, std::span<const std::uint32_t> pushes) {
      if (auto r = apply_concrete_stack_effect(x, n, pushes)) merge_concrete_path_accumulator(out, std::move(*r), a);
    };
    const auto reduce = [&](std::uint32_t lhs, std::uint32_t n) {
      enqueue_concrete_reduction(t.goto_, x, a, lhs, n, seen, queue);
    };
    switch (act->kind()) {
      case Action::Kind::Shift: {
        const auto* sh = act->as<table::act::Shift>();
        record(sh->replace ? 1 : 0, std::array{sh->target});
        break;
      }
      case Action::Kind::StackShifts:
        for (const StackShift& e : act->as<table::act::StackShifts>()->effects) record(e.pop, e.pushes);
        break;
      case Action::Kind::GuardedStackShifts:
        for (const GuardedStackShift& e : act->as<table::act::GuardedStackShifts>()->effects) {
          if (std::all_of(e.guards.begin(), e.guards.end(), [&](const auto& g) { return guard_holds(g, x); })) {
            record(e.pop, e.pushes);
          }
        }
        break;
      case Action::Kind::Reduce:
        reduce(act->as<table::act::Reduce>()->nonterminal, act->as<table::act::Reduce>()->length);
        break;
      case Action::Kind::Split: {
        // A replacing shift replaces, forwarded or not.
        const auto* sp = act->as<table::act::Split>();
        if (sp->shift) record(sp->shift->second ? 1 : 0, std::array{sp->shift->first});
        for (const auto& [lhs, n] : sp->reduces) reduce(lhs, n);
        break;
      }
      case Action::Kind::ReplaceShifts:
        for (std::uint32_t g : *act->as<table::act::ReplaceShifts>()->states) record(1, std::array{g});
        break;
      case Action::Kind::Skip:
        merge_concrete_path_accumulator(out, x, a);
        break;
      case Action::Kind::Accept:
        break;
    }
  }
  if (out.empty()) return Gss();
  std::vector<std::pair<ConcreteStack, TerminalsDisallowed>> pairs(out.begin(), out.end());
  return lg::from_stacks<TerminalsDisallowed>(pairs);
}

void expect_same_stacks(const Gss& got, const Gss& want, const std::string& what) {
  const ConcreteStackList g = normalized_concrete_stacks(got);
  const ConcreteStackList w = normalized_concrete_stacks(want);
  EXPECT_TRUE(concrete_stack_lists_equal(g, w))
      << what << "\n  got:  " << concrete_stack_list_text(g) << "\n  want: " << concrete_stack_list_text(w);
}

// ----- random tables and GSSes -----

struct Rng {
  std::mt19937 gen;
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(gen); }
  bool coin(std::uint32_t percent) { return below(100) < percent; }
  std::vector<std::uint32_t> states(std::uint32_t max_len) {
    std::vector<std::uint32_t> v(below(max_len + 1));
    for (auto& s : v) s = below(kStates);
    return v;
  }
};

// Reductions settle: nonterminal nt has a level L, is reduced only from
// states at most L and its gotos lead to states above L, so every chain of
// reductions climbs through the states and ends.
table::GLRTable random_table(Rng& rng) {
  table::GLRTable t;
  t.num_states = kStates;
  t.num_terminals = kTerminals;
  t.action.resize(kStates);
  t.goto_.resize(kStates);
  std::array<std::uint32_t, kNonterminals> level{};
  for (auto& l : level) l = rng.below(kStates - 1);
  const auto reducible = [&](std::uint32_t s) {
    std::vector<std::uint32_t> nts;
    for (std::uint32_t nt = 0; nt < kNonterminals; ++nt) {
      if (s <= level[nt]) nts.push_back(nt);
    }
    return nts;
  };
  const auto guard = [&] {
    StackShiftGuard g;
    g.pop = rng.below(4);
    std::set<std::uint32_t> s;
    for (std::uint32_t k = rng.below(4); k > 0; --k) s.insert(rng.below(kStates));
    g.states.assign(s.begin(), s.end());
    return g;
  };
  for (std::uint32_t s = 0; s < kStates; ++s) {
    std::vector<std::pair<std::uint32_t, Action>> cells;
    for (std::uint32_t term = 0; term < kTerminals; ++term) {
      const std::vector<std::uint32_t> nts = reducible(s);
      std::uint32_t kind = rng.below(10);
      if ((kind == 3 || kind == 4) && nts.empty()) kind = 0;
      switch (kind) {
        case 0: continue;  // no action
        case 1:
        case 2: cells.emplace_back(term, Action::shift(rng.below(kStates), rng.coin(30))); break;
        case 3: cells.emplace_back(term, Action::reduce(nts[rng.below(nts.size())], rng.below(3))); break;
        case 4: {
          std::optional<table::ShiftTarget> sh;
          if (rng.coin(70)) sh = table::ShiftTarget{rng.below(kStates), rng.coin(40)};
          std::vector<table::ReduceEntry> rs;
          for (std::uint32_t k = 1 + rng.below(2); k > 0; --k) rs.emplace_back(nts[rng.below(nts.size())], rng.below(3));
          cells.emplace_back(term, Action::split(sh, rs, rng.coin(20)));
          if (sh && sh->second && rng.coin(50)) t.forwarded_shifts.insert({s, term});
          break;
        }
        case 5: {
          std::vector<StackShift> es(1 + rng.below(3));
          for (auto& e : es) {
            e.pop = rng.below(3);
            e.pushes = rng.states(2);
          }
          cells.emplace_back(term, Action::stack_shifts(es));
          break;
        }
        case 6: {
          std::vector<GuardedStackShift> es(1 + rng.below(3));
          for (auto& e : es) {
            for (std::uint32_t k = rng.below(3); k > 0; --k) e.guards.push_back(guard());
            e.pop = rng.below(3);
            e.pushes = rng.states(2);
          }
          cells.emplace_back(term, Action::guarded_stack_shifts(es));
          break;
        }
        case 7: {
          std::vector<std::uint32_t> ts = rng.states(3);
          cells.emplace_back(term, Action::replace_shifts(ts));
          break;
        }
        case 8: cells.emplace_back(term, Action::skip()); break;
        default: cells.emplace_back(term, Action::accept()); break;
      }
    }
    t.action[s] = ActionRow::from_pairs(cells);
    std::vector<std::pair<std::uint32_t, GotoEntry>> gotos;
    for (std::uint32_t nt = 0; nt < kNonterminals; ++nt) {
      if (!rng.coin(70)) continue;
      const std::uint32_t target = level[nt] + 1 + rng.below(kStates - 1 - level[nt]);
      gotos.emplace_back(nt, GotoEntry{target, rng.coin(30)});
    }
    t.goto_[s] = GotoRow::from_pairs(gotos);
  }
  if (rng.coin(50)) t.rebuild_guarded_shift_index();
  return t;
}

Gss random_gss(Rng& rng) {
  const std::uint32_t n = rng.coin(25) ? 17 + rng.below(8) : 1 + rng.below(4);
  std::vector<std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>> pairs;
  const std::vector<std::uint32_t> shared = rng.states(3);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> s = rng.coin(50) ? shared : std::vector<std::uint32_t>{};
    for (std::uint32_t x : rng.states(4)) s.push_back(x);
    if (s.empty()) s.push_back(rng.below(kStates));
    TerminalsDisallowed acc;
    if (rng.coin(30)) acc = acc.with_insert(rng.below(kStates), rng.below(kTerminals));
    pairs.emplace_back(std::move(s), acc);
  }
  return lg::from_stacks<TerminalsDisallowed>(pairs);
}

TEST(StepPaths, EveryEntryAgreesWithTheExplicitOracleOnRandomTables) {
  Rng rng{std::mt19937(20261216)};
  for (int round = 0; round < 300; ++round) {
    const table::GLRTable t = random_table(rng);
    for (int k = 0; k < 8; ++k) {
      const Gss input = random_gss(rng);
      const std::uint32_t term = rng.below(kTerminals);
      const Gss want = oracle_step(t, input, term);
      const std::string what = "round " + std::to_string(round) + " gss " + std::to_string(k);
      expect_same_stacks(advance_stacks_core(t, input, term), want, what + " advance_stacks_core");
      // These two also run the self-checks when the environment asks.
      expect_same_stacks(advance_stacks(t, input, term), want, what + " advance_stacks");
      expect_same_stacks(advance_stacks_owned(t, input, term), want, what + " advance_stacks_owned");
      expect_same_stacks(advance_nondeterministically(t, input, term), want, what + " general advance");
      Gss walked = input;
      if (advance_deterministically(t, walked, term)) {
        expect_same_stacks(walked, want, what + " deterministic walk");
      } else {
        // The point reached, finished by the general advance.
        expect_same_stacks(advance_nondeterministically(t, walked, term), want, what + " walk then general");
      }
      if (auto r = advance_pure_frontier_shifts(t.action, input, term)) {
        expect_same_stacks(*r, want, what + " pure frontier");
      }
      if (auto r = try_collapse_small_reduce_fanout(t, input, term)) {
        expect_same_stacks(*r, want, what + " fan-out collapse");
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The stack-effect operations on their own, against the same oracle: one
// cell holding the effect on the top state of every stack.
TEST(StepPaths, EffectOperationsAgreeWithTheOracleOnLargeAndSmallGss) {
  Rng rng{std::mt19937(7)};
  for (int round = 0; round < 400; ++round) {
    table::GLRTable t = random_table(rng);
    const Gss input = random_gss(rng);
    std::vector<GuardedStackShift> guarded(1 + rng.below(3));
    for (auto& e : guarded) {
      for (std::uint32_t k = rng.below(4); k > 0; --k) {
        StackShiftGuard g;
        g.pop = rng.below(5);
        std::set<std::uint32_t> s;
        for (std::uint32_t j = 1 + rng.below(5); j > 0; --j) s.insert(rng.below(kStates));
        g.states.assign(s.begin(), s.end());
        e.guards.push_back(g);
      }
      e.pop = rng.below(4);
      e.pushes = rng.states(3);
    }
    std::vector<StackShift> plain(1 + rng.below(3));
    for (auto& e : plain) {
      e.pop = rng.below(4);
      e.pushes = rng.states(3);
    }
    const std::vector<std::uint32_t> targets = rng.states(3);
    // Put each effect in every state's cell for terminal 0 and step.
    const auto with_every_cell = [&](const Action& a) {
      table::GLRTable u = t;
      for (std::uint32_t s = 0; s < kStates; ++s) u.action[s] = ActionRow::from_pairs({{0, a}});
      return u;
    };
    const std::string what = "round " + std::to_string(round);
    const table::GLRTable tg = with_every_cell(Action::guarded_stack_shifts(guarded));
    std::string shifts_text;
    for (const auto& e : guarded) shifts_text += Action::guarded_stack_shifts({e}).debug() + "\n";
    expect_same_stacks(apply_guarded_stack_shifts(input, guarded, nullptr), oracle_step(tg, input, 0),
                       what + " guarded on " + concrete_stack_list_text(normalized_concrete_stacks(input)) + "\n" +
                           shifts_text);
    EXPECT_EQ(stack_may_apply_guarded_shifts(input, guarded), !oracle_step(tg, input, 0).is_empty()) << what;
    const table::GLRTable ts = with_every_cell(Action::stack_shifts(plain));
    expect_same_stacks(apply_stack_shifts(input, plain), oracle_step(ts, input, 0), what + " stack shifts");
    const table::GLRTable tr = with_every_cell(Action::replace_shifts(targets));
    expect_same_stacks(apply_replace_shifts(input, targets), oracle_step(tr, input, 0), what + " replace shifts");
    if (::testing::Test::HasFailure()) return;
  }
}

// ----- hand-built cases -----

using Stack = std::vector<std::uint32_t>;
using StackSet = std::set<Stack>;

Gss gss_of(const std::vector<Stack>& stacks) {
  std::vector<std::pair<Stack, TerminalsDisallowed>> pairs;
  for (const Stack& s : stacks) pairs.emplace_back(s, TerminalsDisallowed());
  return lg::from_stacks<TerminalsDisallowed>(pairs);
}

StackSet stacks_of(const Gss& gss) {
  StackSet out;
  for (const auto& [s, acc] : normalized_concrete_stacks(gss)) out.insert(s);
  return out;
}

// Terminal 0 only; states 0..9, nonterminal 0.
table::GLRTable hand_table(std::vector<std::pair<std::uint32_t, Action>> cells,
                           std::vector<std::tuple<std::uint32_t, std::uint32_t, GotoEntry>> gotos) {
  table::GLRTable t;
  t.num_states = kStates;
  t.num_terminals = kTerminals;
  t.action.resize(kStates);
  t.goto_.resize(kStates);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, Action>>> rows;
  for (auto& [s, a] : cells) rows[s].emplace_back(0, a);
  for (auto& [s, r] : rows) t.action[s] = ActionRow::from_pairs(r);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, GotoEntry>>> grows;
  for (auto& [s, nt, e] : gotos) grows[s].emplace_back(nt, e);
  for (auto& [s, r] : grows) t.goto_[s] = GotoRow::from_pairs(r);
  return t;
}

TEST(StepDecisions, SkipKeepsStacksThatAreNotOnePath) {
  // The Skip branch under top 5 is two stacks of different depths: no
  // single-path view, so the deterministic walk cannot take it; its stacks
  // still stay as they are. Top 4 reduces into a shift beside it.
  const table::GLRTable t =
      hand_table({{5, Action::skip()}, {4, Action::reduce(0, 1)}, {7, Action::shift(8, false)}}, {{3, 0, {7, false}}});
  const Gss input = gss_of({{0, 5}, {1, 2, 5}, {3, 4}});
  const StackSet want{{0, 5}, {1, 2, 5}, {3, 7, 8}};
  EXPECT_EQ(stacks_of(advance_stacks_core(t, input, 0)), want);
  EXPECT_EQ(stacks_of(advance_nondeterministically(t, input, 0)), want);
}

TEST(StepDecisions, AReplacingShiftReplacesOnEveryPathEvenWhenForwarded) {
  // Split at 5: shift 6 replacing 5, and a reduction whose goto from 0 and
  // from 1 leads to different states (so the branch is not finished alone).
  table::GLRTable t = hand_table({{5, Action::split(table::ShiftTarget{6, true}, {{0, 1}}, false)},
                                  {7, Action::shift(9, false)},
                                  {8, Action::shift(9, false)}},
                                 {{0, 0, {7, false}}, {1, 0, {8, false}}});
  t.forwarded_shifts.insert({5, 0});
  const struct {
    const char* name;
    std::vector<Stack> input;
    StackSet want;
  } cases[] = {
      {"one stack: the walk finishes the split", {{0, 5}}, {{0, 6}, {0, 7, 9}}},
      {"shared top run: the walk stops at the split", {{0, 5}, {1, 5}}, {{0, 6}, {1, 6}, {0, 7, 9}, {1, 8, 9}}},
      {"several tops: the general advance", {{0, 5}, {1, 2, 5}, {3, 8}}, {{0, 6}, {1, 2, 6}, {0, 7, 9}, {3, 8, 9}}},
  };
  for (const auto& c : cases) {
    const Gss input = gss_of(c.input);
    EXPECT_EQ(stacks_of(advance_stacks_core(t, input, 0)), c.want) << c.name;
    EXPECT_EQ(stacks_of(advance_nondeterministically(t, input, 0)), c.want) << c.name;
  }
  // The pure form the wave rewrites use says the same.
  EXPECT_EQ(effective_pure_frontier_shift(t, 5, 0, Action::shift(6, true)), (std::pair<std::uint32_t, bool>{6, true}));
}

TEST(FanOutCollapse, DeclinesWhereItCannotAnswerAlone) {
  // Top 5 reduces; the exposed 3 and 4 both replace to 6. On one
  // accumulator the stacks under one top are a single-path view (the
  // deterministic walk's case); on two, each branch keeps both
  // accumulators and is no single stack the walk could finish. Both
  // decline, and the step still gives the oracle's stacks.
  const table::GLRTable t =
      hand_table({{5, Action::reduce(0, 1)}, {6, Action::shift(9, false)}}, {{3, 0, {6, true}}, {4, 0, {6, true}}});
  const TerminalsDisallowed a = TerminalsDisallowed().with_insert(1, 1);
  const TerminalsDisallowed b = TerminalsDisallowed().with_insert(2, 1);
  const std::vector<std::pair<Stack, TerminalsDisallowed>> two_accs = {
      {{0, 3, 5}, a}, {{0, 4, 5}, a}, {{1, 3, 5}, b}, {{1, 4, 5}, b}};
  for (const Gss& input : {gss_of({{0, 3, 5}, {0, 4, 5}}), lg::from_stacks<TerminalsDisallowed>(two_accs)}) {
    EXPECT_FALSE(try_collapse_small_reduce_fanout(t, input, 0).has_value());
    expect_same_stacks(advance_stacks_core(t, input, 0), oracle_step(t, input, 0), "fan-out");
  }
}

// Padding stacks whose states no guard below admits: they push a GSS past
// the sizes the explicit methods take, so the GSS-level method runs.
std::vector<Stack> padded(std::vector<Stack> stacks) {
  for (std::uint32_t i = 0; i < 20; ++i) stacks.push_back({9, 9, 9, i % 3 == 0 ? 9u : 8u, 9});
  return stacks;
}

TEST(StepDecisions, GuardsReadTheStateTheirDepthPlacesBelowTheTop) {
  const auto guard = [](std::uint32_t depth, std::vector<std::uint32_t> states) {
    return StackShiftGuard{depth, std::move(states)};
  };
  const struct {
    const char* name;
    GuardedStackShift shift;
    std::vector<Stack> input;
    StackSet want;
  } cases[] = {
      {"depth 0 is the top", {{guard(0, {5})}, 1, {7}}, {{0, 3, 5}, {0, 3, 4}}, {{0, 3, 7}}},
      {"depth 1 is one below", {{guard(1, {3})}, 1, {7}}, {{0, 3, 5}, {0, 4, 5}}, {{0, 3, 7}}},
      {"guard deeper than the pop", {{guard(2, {0})}, 1, {7}}, {{0, 3, 5}, {1, 3, 5}}, {{0, 3, 7}}},
      {"guards in any stored order", {{guard(2, {0}), guard(0, {5})}, 0, {7}}, {{0, 3, 5}, {0, 3, 4}, {1, 3, 5}},
       {{0, 3, 5, 7}}},
      {"a guard past the bottom fails", {{guard(3, {0, 1, 2, 3, 4, 5})}, 0, {7}}, {{0, 3, 5}, {1, 2, 3, 5}},
       {{1, 2, 3, 5, 7}}},
      {"a guard with no states never holds", {{guard(0, {})}, 0, {7}}, {{0, 5}}, {}},
      {"a pop of the whole stack leaves the pushes", {{}, 3, {7}}, {{0, 3, 5}, {1, 5}}, {{7}}},
      {"no guard, no pop, no push keeps every stack", {{}, 0, {}}, {{0, 3, 5}, {1, 5}}, {{0, 3, 5}, {1, 5}}},
  };
  for (const auto& c : cases) {
    const std::vector<GuardedStackShift> shifts{c.shift};
    EXPECT_EQ(stacks_of(apply_guarded_stack_shifts(gss_of(c.input), shifts, nullptr)), c.want) << c.name;
    // The same on a GSS too large for the explicit methods: the padding
    // stacks fail every guard above (top 9, or 8/9 one below), except where
    // a case has no guard, so compare only the unpadded stacks there.
    StackSet big = stacks_of(apply_guarded_stack_shifts(gss_of(padded(c.input)), shifts, nullptr));
    std::erase_if(big, [](const Stack& s) { return !s.empty() && s.front() == 9; });
    EXPECT_EQ(big, c.want) << c.name << " (GSS level)";
  }
}

TEST(StepDecisions, AGuardDeepInLongStacksIsReadWithoutSplittingThemStateByState) {
  // Two stacks of 30000 states, told apart only by their bottom state; the
  // guard looks at the bottom, far below the effect's pop.
  Stack a(30000, 1);
  Stack b(30000, 2);
  a[0] = 0;
  const std::vector<GuardedStackShift> shifts{{{{29999, {0}}}, 1, {7}}};
  const StackSet got = stacks_of(apply_guarded_stack_shifts(gss_of({a, b}), shifts, nullptr));
  a.back() = 7;
  EXPECT_EQ(got, StackSet{a});
}

TEST(StepDecisions, ReductionsThatNeverSettleFailThroughTheResourceLimit) {
  // Two tops whose reductions feed each other through gotos that replace:
  // the general advance never runs out of frontier.
  const table::GLRTable t = hand_table({{5, Action::reduce(0, 0)}, {6, Action::reduce(0, 0)}},
                                       {{5, 0, {6, true}}, {6, 0, {5, true}}});
  for (const auto& input : {std::vector<Stack>{{0, 5}, {1, 2, 6}}, std::vector<Stack>{{0, 5}}}) {
    try {
      advance_stacks_core(t, gss_of(input), 0);
      FAIL() << "the step settled";
    } catch (const base::CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(), "parser reductions did not settle on terminal 0");
    }
  }
}

TEST(StepDecisions, LongReductionChainsAreNotMistakenForCycles) {
  // Each reduction removes one state of a 30000-state stack before the
  // shift: far more turns than any fixed bound would allow.
  const table::GLRTable t =
      hand_table({{1, Action::reduce(0, 1)}, {2, Action::reduce(0, 1)}, {3, Action::shift(4, false)}},
                 {{1, 0, {2, true}}, {0, 0, {3, false}}});
  Stack deep{0};
  deep.insert(deep.end(), 30000, 1);
  const Gss one = lg::from_single_stack<TerminalsDisallowed>(deep, TerminalsDisallowed());
  EXPECT_EQ(stacks_of(advance_stacks_core(t, one, 0)), (StackSet{{0, 3, 4}}));
  // With a second, short stack the general advance takes both.
  Stack shallow{5, 1};
  const Gss two = gss_of({deep, shallow});
  EXPECT_EQ(stacks_of(advance_stacks_core(t, two, 0)), (StackSet{{0, 3, 4}}));
}

TEST(StackEffects, EdgeShapes) {
  const Gss branching = gss_of({{0, 1, 2}, {3, 2}, {4}});
  const std::vector<std::uint32_t> a{1, 5, 7};
  const std::vector<std::uint32_t> b{2, 7};
  const std::vector<std::span<const std::uint32_t>> seqs{a, b};
  EXPECT_EQ(stacks_of(apply_push_sequences(gss_of({{0}}), seqs)), (StackSet{{0, 1, 5, 7}, {0, 2, 7}}));
  EXPECT_TRUE(apply_push_sequences(gss_of({{0}}), {}).is_empty());
  EXPECT_TRUE(apply_replace_shifts(branching, {}).is_empty());
  EXPECT_EQ(stacks_of(apply_replace_shifts(branching, {6})), (StackSet{{0, 1, 6}, {3, 6}, {6}}));
  // Different pops on a branching GSS; a pop past a stack drops it; an
  // empty push list only pops.
  EXPECT_EQ(stacks_of(apply_stack_shifts(branching, {{2, {8}}, {0, {9}}, {1, {}}})),
            (StackSet{{0, 8}, {8}, {0, 1, 2, 9}, {3, 2, 9}, {4, 9}, {0, 1}, {3}, {}}));
  // One push per shift, unsorted and repeated, on one path.
  EXPECT_EQ(stacks_of(apply_stack_shifts(gss_of({{0, 1}}), {{1, {7}}, {1, {3}}, {1, {7}}})),
            (StackSet{{0, 7}, {0, 3}}));
}

TEST(PureFrontier, DeclinesUnlessEveryActingTopIsAPureShift) {
  const table::GLRTable t = hand_table({{1, Action::shift(5, false)},
                                        {2, Action::replace_shifts({6, 7})},
                                        {3, Action::stack_shifts({{1, {8}}})},
                                        {4, Action::reduce(0, 1)}},
                                       {});
  const struct {
    const char* name;
    std::vector<Stack> input;
    std::optional<StackSet> want;
  } cases[] = {
      {"one top", {{0, 1}}, std::nullopt},
      {"a shift and a top without action", {{0, 1}, {0, 9}}, StackSet{{0, 1, 5}}},
      {"a one-push stack effect replaces", {{0, 1}, {0, 3}}, StackSet{{0, 1, 5}, {0, 8}}},
      {"two replace targets", {{0, 1}, {0, 2}}, std::nullopt},
      {"a reduction", {{0, 1}, {0, 4}}, std::nullopt},
      {"no top acts", {{0, 8}, {0, 9}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = advance_pure_frontier_shifts(t.action, gss_of(c.input), 0);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(stacks_of(*r), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrix::glr::parser
