#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kestrix/base/stop.h"
#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"

namespace kestrix::finite_automata {
namespace {

TEST(NfaTest, NewHasOneStartStateAndAddStateCounts) {
  NFA nfa;
  EXPECT_EQ(nfa.states.size(), 1u);
  EXPECT_EQ(nfa.start_states, std::vector<std::uint32_t>{0});
  EXPECT_EQ(nfa.add_state(), 1u);
  EXPECT_EQ(nfa.add_state(), 2u);
  EXPECT_FALSE(nfa.is_accepting(1));
  nfa.states[1].is_accepting = true;
  EXPECT_TRUE(nfa.is_accepting(1));
  EXPECT_FALSE(nfa.is_accepting(99));

  NFA empty = NFA::empty();
  EXPECT_TRUE(empty.states.empty());
  EXPECT_TRUE(empty.start_states.empty());
}

TEST(NfaTest, TransitionsKeepRepeatsInInsertionOrder) {
  NFA nfa;
  nfa.add_state();
  nfa.add_state();
  nfa.add_transition(0, 3, 1);
  nfa.add_transition(0, 3, 2);
  nfa.add_transition(0, 3, 1);
  nfa.add_epsilon(0, 2);
  nfa.add_epsilon(0, 2);
  EXPECT_EQ(nfa.states[0].transitions.at(3), (std::vector<std::uint32_t>{1, 2, 1}));
  EXPECT_EQ(nfa.states[0].epsilons, (std::vector<std::uint32_t>{2, 2}));
}

TEST(NfaTest, BadSourceStops) {
  NFA nfa;
  try {
    nfa.add_transition(5, 1, 0);
    FAIL() << "expected a stop";
  } catch (const base::Stop& stop) {
    EXPECT_EQ(stop.message(), "NFA::add_transition: source state 5 is out of range for an NFA of 1 states");
  }
  EXPECT_THROW(nfa.add_epsilon(1, 0), base::Stop);
  EXPECT_EQ(nfa, NFA());
}

TEST(DfaTest, AddTransitionReplacesAndIgnoresBadSource) {
  DFA dfa;
  dfa.add_transition(5, 1, 0);
  EXPECT_EQ(dfa, DFA());
  dfa.add_state();
  dfa.add_state();
  dfa.add_transition(0, 3, 1);
  dfa.add_transition(0, 3, 2);
  ASSERT_EQ(dfa.states[0].transitions.size(), 1u);
  EXPECT_EQ(dfa.states[0].transitions.at(3), 2u);
  EXPECT_EQ(dfa.num_transitions(), 1u);
}

// Each row builds an automaton of three states (an NFA and the DFA with the
// same labelled edges) and states whether it is acyclic.
TEST(AutomataTest, AcyclicityCoversEveryStateAndIgnoresOutsideTargets) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    bool acyclic;
  };
  const Case cases[] = {
      {"no edges", {}, true},
      {"chain", {{0, 1}, {1, 2}}, true},
      {"diamond", {{0, 1}, {0, 2}, {1, 2}}, true},
      {"self loop", {{1, 1}}, false},
      {"unreachable two-cycle", {{1, 2}, {2, 1}}, false},
      {"edge to a missing state", {{0, 7}, {1, 2}}, true},
      {"back edge", {{0, 1}, {1, 2}, {2, 0}}, false},
  };
  for (const Case& c : cases) {
    NFA labelled;
    NFA epsilon;
    DFA dfa;
    for (int i = 0; i < 2; ++i) {
      labelled.add_state();
      epsilon.add_state();
      dfa.add_state();
    }
    std::int32_t label = 0;
    for (auto [from, to] : c.edges) {
      labelled.add_transition(from, 4, to);
      epsilon.add_epsilon(from, to);
      dfa.add_transition(from, label++, to);
    }
    EXPECT_EQ(labelled.compute_is_acyclic(), c.acyclic) << c.name;
    EXPECT_EQ(epsilon.compute_is_acyclic(), c.acyclic) << c.name;
    EXPECT_EQ(dfa.compute_is_acyclic(), c.acyclic) << c.name;
  }
  EXPECT_TRUE(NFA().compute_is_acyclic());
  EXPECT_TRUE(NFA::empty().compute_is_acyclic());
  EXPECT_TRUE(DFA::empty().compute_is_acyclic());
}

TEST(AutomataTest, DebugFormsListLabelsAscending) {
  DFA dfa;
  dfa.add_state();
  dfa.states[1].is_accepting = true;
  dfa.add_transition(0, 5, 1);
  dfa.add_transition(0, -2, 1);
  dfa.add_transition(0, 0, 0);
  EXPECT_EQ(debug_string(dfa),
            "DFA { states: [DFAState { is_accepting: false, transitions: {-2: 1, 0: 0, 5: 1} }, "
            "DFAState { is_accepting: true, transitions: {} }], start_state: 0 }");

  NFA nfa;
  nfa.add_state();
  nfa.add_transition(0, 5, 1);
  nfa.add_transition(0, -2, 1);
  nfa.add_transition(0, -2, 0);
  nfa.add_epsilon(0, 1);
  EXPECT_EQ(debug_string(nfa),
            "NFA { states: [NFAState { epsilons: [1], transitions: {-2: [1, 0], 5: [1]}, is_accepting: false }, "
            "NFAState { epsilons: [], transitions: {}, is_accepting: false }], start_states: [0] }");
}

}  // namespace
}  // namespace kestrix::finite_automata
