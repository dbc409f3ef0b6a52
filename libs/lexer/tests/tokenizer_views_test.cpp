#include <gtest/gtest.h>

#include "kestrix/base/stop.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer {
namespace {

using testing::hand_tokenizer;
using testing::StateSpec;
using testing::to_set;
using testing::to_vec;

StateList list(std::initializer_list<std::uint32_t> xs) { return StateList(xs); }

// Fills every cache cell that has a filler here.
void fill_caches(const Tokenizer& t) {
  (void)t.all_singleton_epsilon_closures();
  (void)t.matched_terminals_slice(0);
  (void)t.initial_byte_frontiers();
  (void)t.all_self_loop_bytes();
  (void)t.transition_count();
  (void)t.has_scalar_deterministic_dispatch();
  (void)t.sorted_deterministic_dispatch_roots();
  (void)t.state_first_bytes(0);
}

// 0 dispatches to the roots 1 ("x" for terminal 0) and 3 ("x" for terminal 1).
std::vector<StateSpec> dispatcher_spec() {
  return {{{}, {1, 3}, {}}, {{{'x', 2}}, {}, {}}, {{}, {}, {0}}, {{{'x', 4}}, {}, {}}, {{}, {}, {1}}};
}

// ---------------------------------------------------------------------------
// Derived caches and the nullable drain

TEST(TokenizerCaches, InvalidationEmptiesEveryCell) {
  Tokenizer t = hand_tokenizer(2, dispatcher_spec());
  t.invalidate_derived_caches();
  for (bool filled : t.cache_filled()) EXPECT_FALSE(filled);
  fill_caches(t);
  const std::array<bool, 9> all_but_forced{true, true, true, true, true, false, true, true, true};
  EXPECT_EQ(t.cache_filled(), all_but_forced);
  const auto old_roots = t.sorted_deterministic_dispatch_roots();
  t.invalidate_derived_caches();
  for (bool filled : t.cache_filled()) EXPECT_FALSE(filled);
  // Values handed out before stay valid for their holders.
  EXPECT_EQ(*old_roots, (std::vector<std::uint32_t>{1, 3}));
  fill_caches(t);
  EXPECT_EQ(t.cache_filled(), all_but_forced);
}

TEST(TokenizerCaches, IsolationWithoutNullableChangesNothing) {
  Tokenizer t = hand_tokenizer(1, {{{{'a', 1}}, {}, {}}, {{}, {}, {0}}});
  const DFA before = t.dfa();
  (void)t.transition_count();
  EXPECT_TRUE(t.isolate_start_state_and_drain_nullable_terminals().empty());
  EXPECT_EQ(t.dfa(), before);
  EXPECT_TRUE(t.cache_filled()[4]);
  Tokenizer empty = Tokenizer::from_parts(DFA(), 0, nullptr);
  EXPECT_TRUE(empty.isolate_start_state_and_drain_nullable_terminals().empty());
}

TEST(TokenizerCaches, IsolationOfAStarLoop) {
  // One state, final for terminal 0, looping on 'a'.
  Tokenizer t = hand_tokenizer(1, {{{{'a', 0}}, {}, {0}}});
  EXPECT_EQ(to_vec(t.matched_terminals_slice(0)), std::vector<std::uint32_t>{0});
  EXPECT_EQ(t.isolate_start_state_and_drain_nullable_terminals(), std::set<std::uint32_t>{0});
  for (bool filled : t.cache_filled()) EXPECT_FALSE(filled);
  ASSERT_EQ(t.num_states(), 2u);
  EXPECT_TRUE(t.state_finalizers(0).is_zero());
  EXPECT_EQ(t.state_finalizers(0).len(), 1u);
  EXPECT_EQ(t.step(0, 'a'), 1u);
  EXPECT_EQ(t.step(1, 'a'), 1u);
  EXPECT_EQ(to_set(t.state_finalizers(1)), std::set<std::uint32_t>{0});
  // The cache is rebuilt from the new automaton.
  EXPECT_TRUE(t.matched_terminals_slice(0).empty());
  EXPECT_TRUE(t.execute_from_state("", 0).matches.empty());
  EXPECT_EQ(t.execute_from_state("aa", 0).matches, (std::vector<TokenizerMatch>{{0, 2, 1}}));
}

TEST(TokenizerCaches, IsolationRedirectsEdgesIntoTheClosure) {
  // 0 ~> 1 (final for 0); 1 -a-> 2; 2 -b-> 1; 3 ~> 1.
  Tokenizer t = hand_tokenizer(1, {{{}, {1}, {}}, {{{'a', 2}}, {}, {0}}, {{{'b', 1}}, {}, {}}, {{}, {1}, {}}});
  EXPECT_EQ(t.isolate_start_state_and_drain_nullable_terminals(), std::set<std::uint32_t>{0});
  // Copies: 0 -> 4, 1 -> 5.
  ASSERT_EQ(t.num_states(), 6u);
  const auto& st = t.dfa().states();
  EXPECT_EQ(st[0].epsilon_targets, std::vector<std::uint32_t>{1});
  EXPECT_EQ(st[3].epsilon_targets, std::vector<std::uint32_t>{5});
  EXPECT_EQ(st[4].epsilon_targets, std::vector<std::uint32_t>{5});
  EXPECT_EQ(t.step(2, 'b'), 5u);
  EXPECT_EQ(t.step(1, 'a'), 2u);
  EXPECT_EQ(t.step(5, 'a'), 2u);
  EXPECT_TRUE(t.state_finalizers(0).is_zero());
  EXPECT_TRUE(t.state_finalizers(1).is_zero());
  EXPECT_EQ(to_set(t.state_finalizers(5)), std::set<std::uint32_t>{0});
  EXPECT_EQ(t.execute_from_state("ab", 0).matches, (std::vector<TokenizerMatch>{{0, 2, 5}}));
}

// After the drain nothing matches the empty string and every non-empty
// string matches exactly as before.
TEST(TokenizerCaches, IsolationKeepsEveryNonEmptyMatch) {
  const std::vector<testing::TerminalSpec> terms{
      {"b?", std::nullopt, std::nullopt}, {"[ab]*b", std::nullopt, std::nullopt},
      {"(ab)*", std::nullopt, std::nullopt}, {"a{0,2}", "a", std::nullopt}};
  std::vector<Expr> exprs;
  for (const auto& term : terms) exprs.push_back(term.expr());
  for (bool dispatched : {false, true}) {
    SCOPED_TRACE(dispatched ? "dispatched" : "product");
    Tokenizer t = Tokenizer::from_parts(dispatched ? testing::dispatched_dfa(terms) : testing::product_dfa(terms), 4,
                                        nullptr);
    EXPECT_EQ(t.isolate_start_state_and_drain_nullable_terminals(), testing::oracle_matches(exprs, ""));
    EXPECT_EQ(t.isolate_start_state_and_drain_nullable_terminals(), std::set<std::uint32_t>{});
    for (const auto& s : testing::all_strings(5, "ab")) {
      BitSet fin(4);
      for (std::uint32_t q : t.execute_from_state_end_only(s, 0)) fin.union_with(t.state_finalizers(q));
      EXPECT_EQ(to_set(fin), s.empty() ? std::set<std::uint32_t>{} : testing::oracle_matches(exprs, s)) << s;
    }
  }
}

// ---------------------------------------------------------------------------
// Dispatch roots and reset states

TEST(TokenizerDispatch, PureDispatcher) {
  const Tokenizer t = hand_tokenizer(2, dispatcher_spec());
  const auto roots = t.deterministic_dispatch_roots();
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(to_vec(*roots), (std::vector<std::uint32_t>{1, 3}));
  // A view into the tokenizer, not a copy.
  EXPECT_EQ(roots->data(), t.dfa().states()[0].epsilon_targets.data());
  EXPECT_EQ(t.deterministic_reset_states(), list({1, 3}));
  const auto sorted = t.sorted_deterministic_dispatch_roots();
  ASSERT_NE(sorted, nullptr);
  EXPECT_EQ(t.sorted_deterministic_dispatch_roots(), sorted);
  EXPECT_TRUE(t.has_scalar_deterministic_dispatch());
  EXPECT_EQ(t.disjoint_dispatch_components(),
            (std::vector<std::vector<std::uint32_t>>{{1, 2}, {3, 4}}));
}

struct NoDispatchCase {
  std::string name;
  std::vector<StateSpec> spec;
};

TEST(TokenizerDispatch, ShapesThatAreNoDispatcher) {
  const std::vector<NoDispatchCase> cases{
      {"one_epsilon_target", {{{}, {1}, {}}, {{{'x', 1}}, {}, {0}}}},
      {"byte_move_at_reset", {{{{'y', 2}}, {1, 2}, {}}, {{}, {}, {0}}, {{}, {}, {0}}}},
      {"root_with_epsilon_edge", {{{}, {1, 2}, {}}, {{}, {2}, {0}}, {{}, {}, {0}}}},
      {"no_edges", {{{}, {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer t = hand_tokenizer(1, c.spec);
    EXPECT_EQ(t.deterministic_dispatch_roots(), std::nullopt);
    EXPECT_EQ(t.deterministic_reset_states(), list({0}));
    EXPECT_EQ(t.sorted_deterministic_dispatch_roots(), nullptr);
    EXPECT_FALSE(t.has_scalar_deterministic_dispatch());
    EXPECT_EQ(t.disjoint_dispatch_components(), std::nullopt);
  }
  const Tokenizer empty = Tokenizer::from_parts(DFA(), 0, nullptr);
  EXPECT_EQ(empty.deterministic_dispatch_roots(), std::nullopt);
  EXPECT_EQ(empty.deterministic_reset_states(), list({0}));
}

TEST(TokenizerDispatch, ComponentsMustBeDisjoint) {
  struct Case {
    std::string name;
    std::vector<StateSpec> spec;
    std::vector<std::uint32_t> sorted_roots;
  };
  const std::vector<Case> cases{
      {"root_listed_twice", {{{}, {1}, {}}, {{}, {}, {0}}}, {1}},
      {"reaches_another_root", {{{}, {1, 2}, {}}, {{{'a', 2}}, {}, {}}, {{}, {}, {0}}}, {1, 2}},
      {"shares_a_state", {{{}, {1, 2}, {}}, {{{'a', 3}}, {}, {}}, {{{'b', 3}}, {}, {}}, {{}, {}, {0}}}, {1, 2}},
      {"reaches_the_reset_state", {{{}, {1, 2}, {}}, {{{'a', 0}}, {}, {}}, {{}, {}, {0}}}, {1, 2}},
  };
  // The DFA's own edge adder keeps edges distinct; a listed-twice root
  // comes from stored tables, so it is written directly.
  auto build = [](const Case& c) {
    DFA d = testing::hand_dfa(1, c.spec);
    if (c.name == "root_listed_twice") d.states_mut()[0].epsilon_targets = {1, 1};
    return Tokenizer::from_parts(std::move(d), 1, nullptr);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer t = build(c);
    ASSERT_TRUE(t.deterministic_dispatch_roots().has_value());
    EXPECT_EQ(*t.sorted_deterministic_dispatch_roots(), c.sorted_roots);
    EXPECT_EQ(t.disjoint_dispatch_components(), std::nullopt);
  }
  const Tokenizer twice = build(cases[0]);
  EXPECT_EQ(twice.deterministic_reset_states(), list({1, 1}));
}

TEST(TokenizerDispatch, ScalarDispatchNeedsEpsilonFreeComponents) {
  // Root 3's component has an epsilon edge at 4.
  const Tokenizer t = hand_tokenizer(
      2, {{{}, {1, 3}, {}}, {{{'x', 2}}, {}, {}}, {{}, {}, {0}}, {{{'x', 4}}, {}, {}}, {{}, {5}, {}}, {{}, {}, {1}}});
  ASSERT_TRUE(t.deterministic_dispatch_roots().has_value());
  EXPECT_FALSE(t.has_scalar_deterministic_dispatch());
  EXPECT_EQ(t.scalar_physical_component_states(1), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(t.scalar_physical_component_states(3), std::nullopt);
  EXPECT_EQ(t.scalar_physical_component_states(9), std::nullopt);
  EXPECT_EQ(t.terminal_scalar_dispatch_root(0), 1u);
  EXPECT_EQ(t.terminal_scalar_dispatch_root(1), std::nullopt);
  // A cached answer filled by its caller is kept.
  const Tokenizer preset = hand_tokenizer(2, dispatcher_spec());
  EXPECT_TRUE(preset.set_scalar_deterministic_dispatch(false));
  EXPECT_FALSE(preset.has_scalar_deterministic_dispatch());
}

TEST(TokenizerDispatch, TerminalRootCandidates) {
  // Roots 1 and 3; terminal 0 below root 1 only, terminal 1 below both,
  // terminal 2 below neither.
  const Tokenizer t = hand_tokenizer(3, {{{}, {1, 3}, {}},
                                         {{{'x', 2}}, {}, {}},
                                         {{}, {}, {0, 1}},
                                         {{{'x', 4}}, {}, {}},
                                         {{}, {}, {1}}});
  EXPECT_EQ(t.terminal_dispatch_root_candidate(0), 1u);
  EXPECT_EQ(t.terminal_dispatch_root_candidate(1), std::nullopt);
  EXPECT_EQ(t.terminal_dispatch_root_candidate(2), std::nullopt);
  EXPECT_EQ(t.terminal_dispatch_root_candidate(99), std::nullopt);

  // Without any epsilon edge the candidate is the reset state, unless the
  // terminal matches the empty string there.
  const Tokenizer flat = hand_tokenizer(2, {{{{'a', 1}}, {}, {1}}, {{}, {}, {0}}});
  EXPECT_EQ(flat.terminal_dispatch_root_candidate(0), 0u);
  EXPECT_EQ(flat.terminal_dispatch_root_candidate(1), std::nullopt);
  EXPECT_EQ(flat.terminal_scalar_dispatch_root(0), 0u);
  EXPECT_EQ(flat.scalar_physical_component_states(0), (std::vector<std::uint32_t>{0, 1}));
}

TEST(TokenizerDispatch, ExecutionSummary) {
  // Root 1 reads "x" (terminal 0) then "y" (terminal 0 again); root 3 reads "x" (terminal 1).
  const Tokenizer t = hand_tokenizer(2, {{{}, {1, 3}, {}},
                                         {{{'x', 2}}, {}, {}},
                                         {{{'y', 5}}, {}, {0}},
                                         {{{'x', 4}}, {}, {}},
                                         {{}, {}, {1}},
                                         {{}, {}, {0}}});
  const std::string_view xy = "xy";
  const auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto r = t.execute_summary_from_state(bytes(xy), 0);
  EXPECT_EQ(r.end_states, list({5}));
  EXPECT_EQ(r.matches, (MatchSummary{{0, 2}, {1, 1}}));
  // The starting set is the roots, not the closure of 0 (which holds 0 too).
  r = t.execute_summary_from_state(bytes("x"), 0);
  EXPECT_EQ(r.end_states, list({2, 4}));
  r = t.execute_summary_from_state(bytes("xz"), 0);
  EXPECT_TRUE(r.end_states.empty());
  EXPECT_EQ(r.matches, (MatchSummary{{0, 1}, {1, 1}}));
  r = t.execute_summary_from_state(bytes(""), 0);
  EXPECT_EQ(r.end_states, list({0, 1, 3}));
  EXPECT_TRUE(r.matches.empty());
}

}  // namespace
}  // namespace kestrix::lexer
