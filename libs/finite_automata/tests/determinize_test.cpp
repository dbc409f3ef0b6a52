#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/finite_automata/determinize.h"
#include "tests/oracle.h"

namespace kestrix::finite_automata {
namespace {

DFA dfa_of(std::vector<DFAState> states) {
  DFA dfa = DFA::empty();
  dfa.states = std::move(states);
  return dfa;
}

TEST(DeterminizeTest, EmptyInputsGiveTheOneStateDfa) {
  EXPECT_EQ(determinize(NFA()), DFA());
  NFA no_starts;
  no_starts.add_state();
  no_starts.states[1].is_accepting = true;
  no_starts.add_transition(0, 1, 1);
  no_starts.start_states.clear();
  EXPECT_EQ(determinize(no_starts), DFA());
  EXPECT_EQ(determinize(NFA::empty()), DFA());
  // Starts that are not states skip like any other outside id.
  NFA outside_starts;
  outside_starts.states[0].is_accepting = true;
  outside_starts.start_states = {4, 9};
  EXPECT_EQ(determinize(outside_starts), DFA());
}

TEST(DeterminizeTest, NumbersStatesBreadthFirstByAscendingLabel) {
  {
    // 0 -7-> 1 and 0 -7-> 2 with 2 accepting: one successor {1, 2}.
    NFA nfa;
    nfa.add_state();
    nfa.add_state();
    nfa.states[2].is_accepting = true;
    nfa.add_transition(0, 7, 1);
    nfa.add_transition(0, 7, 2);
    EXPECT_EQ(determinize(nfa), dfa_of({{false, {{7, 1}}}, {true, {}}}));
  }
  {
    // An epsilon edge from the start into an accepting state.
    NFA nfa;
    nfa.add_state();
    nfa.states[1].is_accepting = true;
    nfa.add_epsilon(0, 1);
    EXPECT_EQ(determinize(nfa), dfa_of({{true, {}}}));
  }
  {
    // Labels 3 (added first) and -1: -1 is discovered first.
    NFA nfa;
    nfa.add_state();
    nfa.add_state();
    nfa.add_transition(0, 3, 1);
    nfa.add_transition(0, -1, 2);
    EXPECT_EQ(determinize(nfa), dfa_of({{false, {{-1, 1}, {3, 2}}}, {false, {}}, {false, {}}}));
  }
  {
    // Breadth first: both successors of the start come before any of theirs.
    NFA nfa;
    for (int i = 0; i < 4; ++i) nfa.add_state();
    nfa.add_transition(0, 1, 1);
    nfa.add_transition(0, 2, 2);
    nfa.add_transition(1, 5, 3);
    nfa.add_transition(2, 5, 4);
    nfa.states[3].is_accepting = true;
    EXPECT_EQ(determinize(nfa), dfa_of({{false, {{1, 1}, {2, 2}}}, {false, {{5, 3}}}, {false, {{5, 4}}},
                                        {true, {}}, {false, {}}}));
  }
}

TEST(DeterminizeTest, EqualSubsetsShareOneState) {
  // Start {0, 1} (via epsilon): both members reach 2 on label 4, and the
  // subsets {3} and {3} reached on 5 and 6 are one state.
  NFA nfa;
  for (int i = 0; i < 3; ++i) nfa.add_state();
  nfa.add_epsilon(0, 1);
  nfa.add_transition(0, 4, 2);
  nfa.add_transition(1, 4, 2);
  nfa.add_transition(2, 5, 3);
  nfa.add_transition(2, 6, 3);
  nfa.states[3].is_accepting = true;
  EXPECT_EQ(determinize(nfa), dfa_of({{false, {{4, 1}}}, {false, {{5, 2}, {6, 2}}}, {true, {}}}));
}

TEST(DeterminizeTest, OutsideTargetsGiveNoTransition) {
  NFA nfa;
  nfa.add_state();
  nfa.states[1].is_accepting = true;
  nfa.add_transition(0, 1, 9);       // a lone outside target
  nfa.add_transition(0, 2, 9);       // outside target beside a real one
  nfa.add_transition(0, 2, 1);
  nfa.add_epsilon(1, 12);
  EXPECT_EQ(determinize(nfa), dfa_of({{false, {{2, 1}}}, {true, {}}}));
}

TEST(DeterminizeTest, CyclicInputStops) {
  NFA self_loop;
  self_loop.add_state();
  self_loop.add_state();
  self_loop.add_epsilon(2, 2);  // no start reaches it
  NFA labelled_cycle;
  labelled_cycle.add_state();
  labelled_cycle.add_transition(0, 1, 1);
  labelled_cycle.add_transition(1, 1, 0);
  for (const NFA* nfa : {&self_loop, &labelled_cycle}) {
    try {
      determinize(*nfa);
      FAIL() << "expected a stop";
    } catch (const base::Stop& stop) {
      EXPECT_EQ(stop.message(), "determinize: input NFA is cyclic");
    }
  }
}

TEST(ClosureScratchTest, GenerationWrapClearsStaleMarks) {
  NFA nfa;
  nfa.add_state();
  nfa.add_epsilon(0, 1);
  ClosureScratch scratch;
  scratch.marks = {1, 0};
  scratch.generation = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t seeds[] = {0};
  auto closure = scratch.epsilon_closure(nfa.states, seeds);
  EXPECT_EQ(std::vector<std::uint32_t>(closure.begin(), closure.end()), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(scratch.generation, 1u);
  // Seeds in any order, with repeats and outside ids, give a sorted set.
  const std::uint32_t more[] = {1, 7, 0, 1};
  closure = scratch.epsilon_closure(nfa.states, more);
  EXPECT_EQ(std::vector<std::uint32_t>(closure.begin(), closure.end()), (std::vector<std::uint32_t>{0, 1}));
}

// Words u v with |u| = |v| = n and u != v. The NFA guesses a mismatch position
// and has O(n^2) states; any DFA must remember u, so it has over 2^n states.
NFA pairs_that_differ(int n) {
  NFA nfa;  // state 0: nothing read yet
  std::vector<std::uint32_t> prefix{0};
  for (int t = 1; t < n; ++t) {
    prefix.push_back(nfa.add_state());
    for (std::int32_t x : {0, 1}) nfa.add_transition(prefix[t - 1], x, prefix[t]);
  }
  // tail[t]: a mismatch was seen and t letters were read in all.
  std::vector<std::uint32_t> tail(2 * n + 1, 0);
  for (int t = 1; t <= 2 * n; ++t) tail[t] = nfa.add_state();
  for (int t = 1; t < 2 * n; ++t) {
    for (std::int32_t x : {0, 1}) nfa.add_transition(tail[t], x, tail[t + 1]);
  }
  nfa.states[tail[2 * n]].is_accepting = true;
  for (int i = 0; i < n; ++i) {
    for (std::int32_t x : {0, 1}) {
      // Remember letter x read at position i, then skip to position n + i.
      std::uint32_t at = nfa.add_state();
      nfa.add_transition(prefix[i], x, at);
      for (int t = i + 1; t < n + i; ++t) {
        const std::uint32_t next = nfa.add_state();
        for (std::int32_t y : {0, 1}) nfa.add_transition(at, y, next);
        at = next;
      }
      nfa.add_transition(at, 1 - x, tail[n + i + 1]);
    }
  }
  return nfa;
}

TEST(DeterminizeTest, BlowUpRaisesTheResourceLimit) {
  // Small enough to finish: check the language on all words of length 6.
  const NFA small = pairs_that_differ(3);
  const DFA dfa = determinize(small);
  for (const auto& word : testing::all_words({0, 1}, 6)) {
    const bool differ = word.size() == 6 && !std::equal(word.begin(), word.begin() + 3, word.begin() + 3);
    EXPECT_EQ(testing::dfa_accepts(dfa, word), differ);
  }

  const NFA big = pairs_that_differ(16);
  DeterminizeBudget memory;
  memory.memory_bytes = 1 << 20;
  auto out_of_memory = base::catch_compilation_resource_limit([&] { return determinize(big, memory); });
  ASSERT_FALSE(out_of_memory.ok());
  EXPECT_TRUE(out_of_memory.error().starts_with(
      "determinize: the subset construction needs more than 1048576 bytes (at "))
      << out_of_memory.error();

  DeterminizeBudget work;
  work.work = 100'000;
  auto out_of_work = base::catch_compilation_resource_limit([&] { return determinize(big, work); });
  ASSERT_FALSE(out_of_work.ok());
  EXPECT_TRUE(out_of_work.error().starts_with("determinize: the subset construction needs more than 100000 steps"))
      << out_of_work.error();
}

}  // namespace
}  // namespace kestrix::finite_automata
