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

}  // namespace
}  // namespace kestrix::lexer
