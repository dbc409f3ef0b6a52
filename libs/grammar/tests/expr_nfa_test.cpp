#include <gtest/gtest.h>

#include "kestrix/finite_automata/minimize.h"
#include "kestrix/grammar/expr_nfa.h"

namespace kestrix::grammar {
namespace {

using finite_automata::DFA;
using finite_automata::NFA;
using G = GrammarExpr;

ExprNFA raw(NFA nfa) {
  ExprNFA a;
  a.nfa = std::move(nfa);
  return a;
}

TEST(ExprNfaBuilder, InternsSymbolsByStructure) {
  ExprNfaBuilder b;
  const auto s1 = b.add_state();
  EXPECT_EQ(b.add_transition(0, G::sequence({G::literal("a")}), s1), 0);
  EXPECT_EQ(b.add_transition(s1, G::literal("b"), 0), 1);
  EXPECT_EQ(b.add_transition(0, G::sequence({G::literal("a")}), 0), 0);
  EXPECT_EQ(b.symbols().size(), 2u);
  ExprNFA empty = ExprNfaBuilder().build();
  EXPECT_EQ(empty.nfa.states.size(), 1u);
  EXPECT_EQ(empty.nfa.start_states, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(empty.nfa.states[0].is_accepting);
}

TEST(Determinize, EpsilonSelfLoopOnStart) {
  NFA n;
  n.add_epsilon(0, 0);
  n.states[0].is_accepting = true;
  DFA d = determinize_nfa(raw(n));
  ASSERT_EQ(d.states.size(), 1u);
  EXPECT_TRUE(d.states[0].is_accepting);
  EXPECT_TRUE(d.states[0].transitions.empty());
}

TEST(Determinize, TwoStartStatesMerge) {
  NFA n = NFA::empty();
  for (int i = 0; i < 3; ++i) n.add_state();
  n.start_states = {0, 1};
  n.add_transition(0, 3, 2);
  n.add_transition(1, 3, 2);
  DFA d = determinize_nfa(raw(n));
  ASSERT_EQ(d.states.size(), 2u);
  EXPECT_EQ(d.states[0].transitions, (finite_automata::LabelMap<std::uint32_t>{{3, 1}}));
}

TEST(Determinize, SparseAndOutOfRangeTargets) {
  NFA n = NFA::empty();
  for (int i = 0; i < 3; ++i) n.add_state();
  n.start_states = {0};
  n.add_transition(0, 4096, 1);
  n.add_transition(0, -1, 2);
  n.add_transition(0, 5, 9);  // no such state
  n.add_epsilon(1, 1);        // forces the subset construction
  DFA d = determinize_nfa(raw(n));
  ASSERT_EQ(d.states.size(), 3u);
  EXPECT_EQ(d.states[0].transitions, (finite_automata::LabelMap<std::uint32_t>{{-1, 1}, {4096, 2}}));
}

TEST(Determinize, RenumbersDeterministicAutomataBreadthFirst) {
  NFA n = NFA::empty();
  for (int i = 0; i < 4; ++i) n.add_state();
  n.start_states = {2};
  n.add_transition(2, 1, 0);
  n.add_transition(2, 0, 3);
  n.states[0].is_accepting = true;  // state 1 is unreachable
  DFA d = determinize_nfa(raw(n));
  ASSERT_EQ(d.states.size(), 3u);
  EXPECT_EQ(d.states[0].transitions, (finite_automata::LabelMap<std::uint32_t>{{0, 1}, {1, 2}}));
  EXPECT_TRUE(d.states[2].is_accepting);
  // The same automaton through the subset construction numbers the same way.
  EXPECT_EQ(determinize_general_nfa(raw(n)), d);
}

TEST(Determinize, MinimizedImageReusesItsCachedDfa) {
  ExprNfaBuilder b;
  const auto s1 = b.add_state(), s2 = b.add_state(), s3 = b.add_state();
  b.add_transition(0, G::literal("a"), s1);
  b.add_transition(0, G::literal("b"), s2);
  b.add_transition(s1, G::literal("c"), s3);
  b.add_transition(s2, G::literal("c"), s3);
  b.nfa.states[s3].is_accepting = true;
  ExprNFA a = std::move(b).build();
  DFA direct = determinize_and_minimize(a);
  EXPECT_EQ(direct.states.size(), 3u);
  ExprNFA m = into_determinized_and_minimized(a);
  EXPECT_TRUE(m.is_minimized);
  ASSERT_TRUE(m.minimized_dfa.has_value());
  EXPECT_EQ(m.nfa.states.size(), 3u);
  EXPECT_EQ(determinize_and_minimize(m), finite_automata::reindex_minimized_acyclic_dfa(*m.minimized_dfa));
  // A cyclic image is determinised again by renumbering and minimised cyclically.
  ExprNfaBuilder c;
  c.add_transition(0, G::literal("a"), 0);
  c.nfa.states[0].is_accepting = true;
  ExprNFA cyc = into_determinized_and_minimized(std::move(c).build());
  DFA again = determinize_and_minimize(cyc);
  ASSERT_EQ(again.states.size(), 1u);
  EXPECT_EQ(again.states[0].transitions.at(0), 0u);
}

}  // namespace
}  // namespace kestrix::grammar
