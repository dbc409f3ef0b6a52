#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer {
namespace {

using testing::hand_tokenizer;
using testing::StateSpec;
using testing::to_set;
using testing::to_vec;

static_assert(Lexer<Tokenizer>);

// ---------------------------------------------------------------------------
// Data model and construction

TEST(Tokenizer, FromPartsCountsAndOwnsStates) {
  DFA d(5);
  auto exprs = std::make_shared<const std::vector<Expr>>(std::vector<Expr>{Expr::literal("x")});
  const Tokenizer t = Tokenizer::from_parts(std::move(d), 1, exprs);
  EXPECT_EQ(t.num_states(), 5u);
  EXPECT_EQ(t.num_terminals(), 1u);
  EXPECT_EQ(t.exprs(), exprs);
  EXPECT_TRUE(t.contains_runtime_state(4));
  EXPECT_FALSE(t.contains_runtime_state(5));
  EXPECT_FALSE(t.state_is_virtual_runtime(4));
  for (bool filled : t.cache_filled()) EXPECT_FALSE(filled);

  const Tokenizer empty = Tokenizer::from_parts(DFA(), 0, nullptr);
  EXPECT_EQ(empty.num_states(), 0u);
  EXPECT_FALSE(empty.contains_runtime_state(0));
}

TEST(Tokenizer, CopySharesFilledCachesOnly) {
  Tokenizer t = hand_tokenizer(1, {{{{'a', 1}, {'b', 1}}, {}, {}}, {{{'a', 1}}, {}, {0}}});
  const Tokenizer before = t;
  EXPECT_EQ(t.transition_count(), 3u);
  const auto loops = t.all_self_loop_bytes();
  const Tokenizer after = t;
  EXPECT_TRUE(after.cache_filled()[4]);
  EXPECT_FALSE(before.cache_filled()[4]);
  // The copy holds the very same shared list, not a recomputed one.
  EXPECT_EQ(after.all_self_loop_bytes().get(), loops.get());
  EXPECT_EQ(before.transition_count(), 3u);
  EXPECT_TRUE(before.cache_filled()[4]);
}

// ---------------------------------------------------------------------------
// Stepping and transition queries

TEST(Tokenizer, StepAndRows) {
  // 0 -a-> 1, 0 -b-> 2, 1 loops on a and c, 2 has no moves.
  const Tokenizer t = hand_tokenizer(1, {{{{'a', 1}, {'b', 2}}, {}, {}}, {{{'a', 1}, {'c', 1}, {'d', 2}}, {}, {0}},
                                         {{}, {}, {0}}});
  EXPECT_EQ(t.step(0, 'a'), 1u);
  EXPECT_EQ(t.step(0, 'c'), std::nullopt);
  EXPECT_EQ(t.step(9, 'a'), std::nullopt);
  EXPECT_EQ(t.get_transition(0, 'b'), 2u);
  EXPECT_EQ(t.get_transition(2, 'a'), kNoTransition);

  auto it = t.transitions_from(1);
  EXPECT_EQ(it.kind(), TokenizerTransitionsIter::Kind::DfaRow);
  EXPECT_EQ(it.size_hint().first, 3u);
  EXPECT_EQ(it.next(), std::make_pair(std::uint8_t{'a'}, 1u));
  EXPECT_EQ(it.count(), 2u);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(t.transitions_from(7).kind(), TokenizerTransitionsIter::Kind::Empty);
  EXPECT_EQ(t.transitions_from(7).count(), 0u);

  const auto row = t.transition_row(1);
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t want = b == 'a' || b == 'c' ? 1u : b == 'd' ? 2u : kNoTransition;
    EXPECT_EQ((*row)[b], want) << b;
  }
  TransitionRow beyond;
  beyond.fill(7);
  t.fill_transition_row(42, beyond);
  EXPECT_TRUE(std::all_of(beyond.begin(), beyond.end(), [](std::uint32_t x) { return x == kNoTransition; }));

  U8Set ac;
  ac.insert('a');
  ac.insert('c');
  EXPECT_EQ(t.self_loop_bytes(1), ac);
  EXPECT_TRUE(t.self_loop_bytes(0).is_empty());
  const auto loops = t.all_self_loop_bytes();
  ASSERT_EQ(loops->size(), 3u);
  EXPECT_EQ((*loops)[1], ac);

  U8Set ab;
  ab.insert('a');
  ab.insert('b');
  EXPECT_EQ(t.state_first_bytes(0), ab);
  EXPECT_TRUE(t.state_first_bytes(2).is_empty());
  EXPECT_TRUE(t.state_first_bytes(3).is_empty());

  EXPECT_EQ(t.transition_count(), 5u);
  EXPECT_EQ(t.dynamic_direct_transition_count(1), 3u);
  EXPECT_EQ(t.dynamic_direct_transition_count(2), 0u);
  EXPECT_EQ(t.dynamic_direct_transition_count(3), std::nullopt);
  EXPECT_FALSE(t.has_compressed_transition_state(0));
}

TEST(Tokenizer, OwnedTransitionListIterates) {
  auto it = TokenizerTransitionsIter::owned_list({{'x', 4}, {'y', 5}});
  EXPECT_EQ(it.kind(), TokenizerTransitionsIter::Kind::OwnedList);
  EXPECT_EQ(it.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{2, 2}));
  auto copy = it;
  EXPECT_EQ(it.next(), std::make_pair(std::uint8_t{'x'}, 4u));
  EXPECT_EQ(it.next(), std::make_pair(std::uint8_t{'y'}, 5u));
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(copy.count(), 2u);
}

TEST(Tokenizer, FirstBytesFillConcurrently) {
  std::vector<StateSpec> spec(64);
  for (std::uint32_t s = 0; s + 1 < spec.size(); ++s) spec[s].moves = {{static_cast<char>('0' + s % 10), s + 1}};
  const Tokenizer t = hand_tokenizer(1, spec);
  std::vector<std::thread> threads;
  std::vector<std::vector<U8Set>> seen(4, std::vector<U8Set>(spec.size()));
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (std::uint32_t s = 0; s < spec.size(); ++s) seen[k][s] = t.state_first_bytes(s);
    });
  }
  for (auto& th : threads) th.join();
  for (std::uint32_t s = 0; s + 1 < spec.size(); ++s) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(seen[k][s], U8Set::from_byte(static_cast<std::uint8_t>('0' + s % 10)));
  }
}


// ---------------------------------------------------------------------------
// Matched and possible-future terminals

TEST(Tokenizer, TerminalSetsPerState) {
  // State 1 matches {0, 2} and can go on to 1; state 2 matches 1 and is an end.
  const Tokenizer t = hand_tokenizer(3, {{{{'a', 1}}, {}, {}}, {{{'b', 2}}, {}, {2, 0}}, {{}, {}, {1}}});
  EXPECT_FALSE(t.cache_filled()[1]);
  EXPECT_EQ(to_vec(t.matched_terminals_slice(1)), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(t.cache_filled()[1]);
  EXPECT_EQ(to_vec(t.matched_terminals_slice(0)), std::vector<std::uint32_t>{});
  EXPECT_EQ(to_vec(t.matched_terminals_slice(2)), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(t.matched_terminals_slice(3).empty());
  EXPECT_EQ(to_set(t.state_finalizers(1)), (std::set<std::uint32_t>{0, 2}));
  EXPECT_EQ(to_set(t.state_futures(1)), std::set<std::uint32_t>{1});
  EXPECT_EQ(to_set(t.possible_future_terminals(0)), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(&t.tokens_accessible_from_state(0), &t.state_futures(0));
  EXPECT_EQ(&t.matched_terminal_bitset(1), &t.state_finalizers(1));
  std::vector<std::uint64_t> iterated;
  for (std::uint64_t x : t.matched_terminals_iter(1)) iterated.push_back(x);
  EXPECT_EQ(iterated, (std::vector<std::uint64_t>{0, 2}));
  iterated.clear();
  for (std::uint64_t x : t.possible_future_terminals_iter(1)) iterated.push_back(x);
  EXPECT_EQ(iterated, std::vector<std::uint64_t>{1});
  // An end state may still match.
  EXPECT_TRUE(t.is_end(2));
  EXPECT_FALSE(t.is_end(1));
  EXPECT_FALSE(t.is_end(0));
}

TEST(Tokenizer, TerminalQueriesOnStatesNobodyHolds) {
  const Tokenizer t = hand_tokenizer(1, {{{}, {}, {0}}, {{}, {}, {}}});
  try {
    (void)t.state_finalizers(7);
    FAIL() << "expected a stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), "index out of bounds: the len is 2 but the index is 7");
  }
  EXPECT_THROW((void)t.state_futures(2), base::Stop);
  EXPECT_TRUE(t.matched_terminals_slice(7).empty());
}

TEST(Tokenizer, TerminalByteSupport) {
  DFA d(1);
  d.ensure_group_capacity(2);
  d.set_group_u8set(1, U8Set::from_range('0', '9'));
  const Tokenizer t = Tokenizer::from_parts(std::move(d), 2, nullptr);
  EXPECT_EQ(t.terminal_byte_support(1), U8Set::from_range('0', '9'));
  EXPECT_EQ(t.terminal_byte_support(0), U8Set());
  EXPECT_EQ(t.terminal_byte_support(2), std::nullopt);
  // A terminal count past the DFA's byte-set table is a broken tokenizer.
  const Tokenizer broken = Tokenizer::from_parts(DFA(1), 3, nullptr);
  EXPECT_THROW((void)broken.terminal_byte_support(1), base::Stop);
}

// A table of terminal sets compiled into one product DFA; from every string
// up to a length, the reached state's finalizers are the terminals whose
// language holds the string, and its futures those some non-empty suffix
// (up to kSuffix bytes: every prefix of these patterns completes within three) completes.
struct TerminalSetCase {
  std::string name;
  std::vector<testing::TerminalSpec> terms;
  std::string alphabet;
};

testing::TerminalSpec plain(std::string pattern) { return {std::move(pattern), std::nullopt, std::nullopt}; }

std::vector<TerminalSetCase> terminal_set_cases() {
  return {
      {"keywords_and_identifier", {plain("if"), plain("in"), plain("[a-z]+"), plain("i[fn]x")}, "ifnx"},
      {"classes_and_repeats", {plain("a{2,4}"), plain("[ab]*b"), plain("b?"), plain("(ab)+")}, "ab"},
      {"exclusion", {{"[ab]+", "ab*", std::nullopt}, plain("b"), plain("a+")}, "ab"},
      {"intersection", {{"[ab]*a[ab]", std::nullopt, "[ab]{2,3}"}, plain("ba"), {"a[ab]*", "a*", std::nullopt}}, "ab"},
      {"overlapping_literals", {plain("a"), plain("ab"), plain("abc"), plain("bc"), plain("c*")}, "abc"},
  };
}

constexpr std::size_t kPrefix = 5;
constexpr std::size_t kSuffix = 3;

std::set<std::uint32_t> oracle_futures(const std::vector<Expr>& exprs, const std::string& s,
                                       const std::vector<std::string>& suffixes) {
  std::set<std::uint32_t> out;
  for (const auto& u : suffixes) {
    if (u.empty()) continue;
    for (std::uint32_t g : testing::oracle_matches(exprs, s + u)) out.insert(g);
  }
  return out;
}

TEST(Tokenizer, ProductStatesAgreeWithBruteForce) {
  for (const auto& c : terminal_set_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<Expr> exprs;
    for (const auto& t : c.terms) exprs.push_back(t.expr());
    const Tokenizer t = Tokenizer::from_parts(testing::product_dfa(c.terms), static_cast<std::uint32_t>(exprs.size()),
                                              nullptr);
    const auto suffixes = testing::all_strings(kSuffix, c.alphabet);
    for (const auto& s : testing::all_strings(kPrefix, c.alphabet)) {
      std::optional<std::uint32_t> state = 0;
      for (char ch : s) {
        if (state) state = t.step(*state, static_cast<std::uint8_t>(ch));
      }
      const auto want = testing::oracle_matches(exprs, s);
      const auto want_futures = oracle_futures(exprs, s, suffixes);
      if (!state) {
        EXPECT_TRUE(want.empty() && want_futures.empty()) << s;
        continue;
      }
      EXPECT_EQ(to_set(t.state_finalizers(*state)), want) << s;
      const auto slice = t.matched_terminals_slice(*state);
      EXPECT_EQ(std::set<std::uint32_t>(slice.begin(), slice.end()), want) << s;
      EXPECT_TRUE(std::is_sorted(slice.begin(), slice.end()));
      EXPECT_EQ(to_set(t.state_futures(*state)), want_futures) << s;
      EXPECT_EQ(t.is_end(*state), want_futures.empty()) << s;
    }
  }
}

// ---------------------------------------------------------------------------
// Epsilon closures, execution and the lexer interface

StateList list(std::initializer_list<std::uint32_t> xs) { return StateList(xs); }

TEST(TokenizerClosure, Closures) {
  std::vector<StateSpec> plain(6);
  const Tokenizer flat = hand_tokenizer(1, plain);
  const std::vector<std::uint32_t> dup{5, 3, 5};
  EXPECT_EQ(flat.epsilon_closure_states(dup), list({3, 5}));
  EXPECT_FALSE(flat.has_epsilon_transitions());

  // 0 ~> 2, 7; 7 ~> 9; 9 ~> 7 (a cycle); 4 ~> 4 (a self edge).
  std::vector<StateSpec> spec(10);
  spec[0].eps = {2, 7};
  spec[7].eps = {9};
  spec[9].eps = {7};
  spec[4].eps = {4};
  const Tokenizer t = hand_tokenizer(1, spec);
  EXPECT_TRUE(t.has_epsilon_transitions());
  EXPECT_TRUE(t.state_has_epsilon_transitions(7));
  EXPECT_FALSE(t.state_has_epsilon_transitions(2));
  EXPECT_FALSE(t.state_has_epsilon_transitions(99));
  EXPECT_EQ(t.singleton_epsilon_closure(0), list({0, 2, 7, 9}));
  EXPECT_EQ(t.singleton_epsilon_closure(4), list({4}));
  const std::vector<std::uint32_t> mixed{9, 3};
  EXPECT_EQ(t.epsilon_closure_states(mixed), list({3, 7, 9}));
  // A state beyond every storage has no epsilon edge but stays in the set.
  const std::vector<std::uint32_t> beyond{40, 0, 40};
  EXPECT_EQ(t.epsilon_closure_states(beyond), list({0, 2, 7, 9, 40}));

  EXPECT_EQ(t.cached_singleton_epsilon_closures(), nullptr);
  const auto table = t.all_singleton_epsilon_closures();
  EXPECT_EQ(t.cached_singleton_epsilon_closures(), table);
  for (std::uint32_t s = 0; s < 10; ++s) {
    const auto got = table->index(s);
    EXPECT_EQ(StateList(got.begin(), got.end()), t.singleton_epsilon_closure(s)) << s;
  }
  EXPECT_EQ(table->get(10), std::nullopt);
}

TEST(TokenizerClosure, StepAllClosesTheSuccessors) {
  // 0 -a-> 1 ~> 2; 2 -b-> 3; 4 -a-> 3.
  const Tokenizer t =
      hand_tokenizer(2, {{{{'a', 1}}, {}, {}}, {{}, {2}, {}}, {{{'b', 3}}, {}, {1}}, {{}, {}, {0}}, {{{'a', 3}}, {}, {}}});
  const std::vector<std::uint32_t> zero{0};
  EXPECT_EQ(t.step_all(zero, 'a'), list({1, 2}));
  EXPECT_EQ(t.step_all(zero, 'b'), StateList());
  // The given states need not be closed: 1 reads b through 2.
  const std::vector<std::uint32_t> one{1};
  EXPECT_EQ(t.step_all(one, 'b'), list({3}));
  const std::vector<std::uint32_t> two{0, 4};
  EXPECT_EQ(t.step_all(two, 'a'), list({1, 2, 3}));
  EXPECT_EQ(t.matched_terminals(1), std::set<std::uint32_t>{1});
  EXPECT_EQ(t.matched_terminals(0), std::set<std::uint32_t>{});
}

TEST(TokenizerClosure, MatchedTerminalsFollowEpsilonEdges) {
  const Tokenizer t = hand_tokenizer(4, {{{}, {1}, {3}}, {{}, {2}, {1}}, {{}, {}, {0, 1}}});
  EXPECT_EQ(t.matched_terminals(0), (std::set<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(t.matched_terminals(2), (std::set<std::uint32_t>{0, 1}));
}

// Terminal 3 matches after "a" and "ab", terminal 5 after "a" only; the run
// from 0 dies on 'c'.
Tokenizer ab_tokenizer() {
  return hand_tokenizer(6, {{{{'a', 1}}, {}, {}}, {{{'b', 2}}, {}, {3, 5}}, {{{'x', 0}}, {}, {3}}});
}

TEST(TokenizerExecute, LongestWidthPerTerminal) {
  const Tokenizer t = ab_tokenizer();
  const auto r = t.execute_from_state("ab", 0);
  EXPECT_EQ(r.matches, (std::vector<TokenizerMatch>{{3, 2, 2}, {5, 1, 1}}));
  EXPECT_EQ(r.end_states, list({2}));

  const auto dies = t.execute_from_state("abc", 0);
  EXPECT_EQ(dies.matches, (std::vector<TokenizerMatch>{{3, 2, 2}, {5, 1, 1}}));
  EXPECT_TRUE(dies.end_states.empty());
  EXPECT_TRUE(t.execute_from_state_end_only("abc", 0).empty());
  EXPECT_EQ(t.execute_from_state_end_only("abx", 0), list({0}));

  const auto none = t.execute_from_state("", 1);
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.end_states, list({1}));
}

TEST(TokenizerExecute, EveryEndStateOfTheLongestWidth) {
  // Two ways to match terminal 0 after "a": states 1 and 2 (via 0 ~> 3).
  const Tokenizer t =
      hand_tokenizer(1, {{{{'a', 1}}, {3}, {}}, {{}, {}, {0}}, {{}, {}, {0}}, {{{'a', 2}}, {}, {}}});
  const auto r = t.execute_from_state("a", 0);
  EXPECT_EQ(r.matches, (std::vector<TokenizerMatch>{{0, 1, 1}, {0, 1, 2}}));
}

// 0 dispatches to the roots 1 ("x" for terminal 0) and 3 ("x" for terminal 1).
Tokenizer dispatcher() {
  return hand_tokenizer(2, {{{}, {1, 3}, {}}, {{{'x', 2}}, {}, {}}, {{}, {}, {0}}, {{{'x', 4}}, {}, {}}, {{}, {}, {1}}});
}

TEST(TokenizerExecute, RunsFromTheDispatchRoots) {
  const Tokenizer t = dispatcher();
  ASSERT_TRUE(t.deterministic_dispatch_roots().has_value());
  // Empty input: the closure of 0, dispatch roots or not.
  EXPECT_EQ(t.execute_from_state_end_only("", 0), list({0, 1, 3}));
  EXPECT_EQ(t.execute_from_state("", 0).end_states, list({0, 1, 3}));
  const auto r = t.execute_from_state("x", 0);
  EXPECT_EQ(r.matches, (std::vector<TokenizerMatch>{{0, 1, 2}, {1, 1, 4}}));
  EXPECT_EQ(r.end_states, list({2, 4}));
}

TEST(TokenizerExecute, InitialByteFrontiers) {
  const Tokenizer t = dispatcher();
  const auto f = t.initial_byte_frontiers();
  ASSERT_EQ(f->size(), 256u);
  EXPECT_EQ((*f)['x'], list({2, 4}));
  EXPECT_TRUE((*f)['y'].empty());
  EXPECT_EQ(t.initial_byte_frontiers(), f);

  const Tokenizer eps_target = hand_tokenizer(1, {{{{'a', 1}}, {}, {}}, {{}, {2}, {}}, {{}, {}, {0}}});
  EXPECT_EQ((*eps_target.initial_byte_frontiers())['a'], list({1, 2}));

  const Tokenizer empty = Tokenizer::from_parts(DFA(), 0, nullptr);
  try {
    (void)empty.initial_byte_frontiers();
    FAIL() << "expected a stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), "tokenizer reset state must have an epsilon closure");
  }
}

// Both constructions of each terminal set run every string like a
// brute-force longest match over the per-terminal languages.
TEST(TokenizerExecute, RunsAgreeWithBruteForce) {
  for (const auto& c : terminal_set_cases()) {
    std::vector<Expr> exprs;
    for (const auto& term : c.terms) exprs.push_back(term.expr());
    const auto n = static_cast<std::uint32_t>(exprs.size());
    const auto suffixes = testing::all_strings(kSuffix, c.alphabet);
    const auto strings = testing::all_strings(kPrefix, c.alphabet);
    std::map<std::string, std::set<std::uint32_t>> futures;
    for (const auto& s : strings) futures[s] = oracle_futures(exprs, s, suffixes);
    for (bool dispatched : {false, true}) {
      SCOPED_TRACE(c.name + (dispatched ? " dispatched" : " product"));
      const Tokenizer t = Tokenizer::from_parts(
          dispatched ? testing::dispatched_dfa(c.terms) : testing::product_dfa(c.terms), n, nullptr);
      EXPECT_EQ(t.deterministic_dispatch_roots().has_value(), dispatched);
      for (const auto& s : strings) {
        const StateList end = t.execute_from_state_end_only(s, 0);
        BitSet fin(n), fut(n);
        for (std::uint32_t q : end) {
          fin.union_with(t.state_finalizers(q));
          fut.union_with(t.state_futures(q));
        }
        EXPECT_EQ(to_set(fin), testing::oracle_matches(exprs, s)) << s;
        EXPECT_EQ(to_set(fut), futures[s]) << s;

        std::map<std::uint32_t, std::uint64_t> want;
        for (std::size_t w = 1; w <= s.size(); ++w) {
          for (std::uint32_t g : testing::oracle_matches(exprs, s.substr(0, w))) want[g] = w;
        }
        const auto r = t.execute_from_state(s, 0);
        std::map<std::uint32_t, std::uint64_t> got;
        for (const auto& m : r.matches) {
          got[m.id] = m.width;
          const StateList at = t.execute_from_state_end_only(s.substr(0, m.width), 0);
          EXPECT_TRUE(std::binary_search(at.begin(), at.end(), m.end_state)) << s;
          EXPECT_TRUE(t.state_finalizers(m.end_state).get(m.id)) << s;
        }
        EXPECT_EQ(got, want) << s;
        if (!s.empty()) {
          EXPECT_EQ(r.end_states, end) << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::lexer
