#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestrix/base/stop.h"
#include "kestrix/finite_automata/minimize.h"

namespace kestrix::finite_automata {
namespace {

DFA dfa_of(std::vector<DFAState> states, std::uint32_t start = 0) {
  DFA dfa = DFA::empty();
  dfa.states = std::move(states);
  dfa.start_state = start;
  return dfa;
}

TEST(MinimizeTest, DfaWithoutStatesComesBackUnchanged) {
  DFA empty = DFA::empty();
  empty.start_state = 3;
  EXPECT_EQ(minimize_acyclic(empty), empty);
  EXPECT_EQ(minimize_cyclic(empty), empty);
  EXPECT_EQ(reindex_minimized_acyclic_dfa(empty), empty);
  EXPECT_EQ(reindex_minimized_acyclic_order(empty), AcyclicDfaReindex{});
}

TEST(MinimizeAcyclicTest, DeadOrUnreachableAcceptanceGivesTheOneStateDfa) {
  EXPECT_EQ(minimize_acyclic(DFA()), DFA());
  // The only accepting state is unreachable.
  EXPECT_EQ(minimize_acyclic(dfa_of({{false, {{1, 1}}}, {false, {}}, {true, {}}})), DFA());
}

TEST(MinimizeAcyclicTest, MergesEqualLeavesAndDropsDeadBranches) {
  // 0 -1-> 1, 0 -2-> 2 (both accepting leaves), 0 -3-> 3 (non-accepting leaf).
  const DFA dfa = dfa_of({{false, {{1, 1}, {2, 2}, {3, 3}}}, {true, {}}, {true, {}}, {false, {}}});
  EXPECT_EQ(minimize_acyclic(dfa), dfa_of({{true, {}}, {false, {{1, 0}, {2, 0}}}}, 1));
  // The cyclic minimisation keeps the dead leaf as a state of its own.
  EXPECT_EQ(minimize_cyclic(dfa), dfa_of({{false, {{1, 1}, {2, 1}, {3, 2}}}, {true, {}}, {false, {}}}));
}

TEST(MinimizeAcyclicTest, NumbersClassesByPostOrderWithTheStartLast) {
  // Start 3: 3 -0-> 2 -0-> 0 (accepting) and 3 -1-> 1 (accepting), and state
  // 2 also accepting. Post-order from 3 visits 0, 2, 1, 3; 1 merges with 0.
  const DFA dfa = dfa_of({{true, {}}, {true, {}}, {true, {{0, 0}}}, {false, {{0, 2}, {1, 1}}}}, 3);
  EXPECT_EQ(minimize_acyclic(dfa), dfa_of({{true, {}}, {true, {{0, 0}}}, {false, {{0, 1}, {1, 0}}}}, 2));
}

TEST(MinimizeAcyclicTest, StartOutsideTheDfaStops) {
  EXPECT_THROW(minimize_acyclic(dfa_of({{true, {}}}, 1)), base::Stop);
  EXPECT_THROW(reindex_minimized_acyclic_order(dfa_of({{true, {}}}, 1)), base::Stop);
  EXPECT_EQ(minimize_cyclic(dfa_of({{true, {}}}, 1)), DFA());
}

TEST(ReindexTest, OrdersBySmallerLabelFirstInPostOrder) {
  // Start 0 with 0 -5-> 1 and 0 -2-> 2; state 3 is unreachable.
  const DFA dfa = dfa_of({{false, {{5, 1}, {2, 2}}}, {true, {{1, 3}}}, {true, {}}, {true, {}}});
  const AcyclicDfaReindex reindex = reindex_minimized_acyclic_order(dfa);
  EXPECT_EQ(reindex.order, (std::vector<std::uint64_t>{2, 3, 1, 0}));
  EXPECT_EQ(reindex.start_state, 3u);
  EXPECT_EQ(reindex.old_to_new, (std::vector<std::uint32_t>{3, 2, 0, 1}));

  const DFA small = dfa_of({{false, {{5, 1}, {2, 2}}}, {true, {}}, {true, {}}, {true, {}}});
  const AcyclicDfaReindex r = reindex_minimized_acyclic_order(small);
  EXPECT_EQ(r.order, (std::vector<std::uint64_t>{2, 1, 0}));
  EXPECT_EQ(r.start_state, 2u);
  EXPECT_EQ(r.old_to_new, (std::vector<std::uint32_t>{2, 1, 0, AcyclicDfaReindex::kUnreached}));
  // Renumbered: transitions lead downwards and the unreachable state is gone.
  EXPECT_EQ(reindex_minimized_acyclic_dfa(small), dfa_of({{true, {}}, {true, {}}, {false, {{2, 0}, {5, 1}}}}, 2));
}

TEST(MinimizeCyclicTest, MergesATwoCycleIntoASelfLoop) {
  const DFA dfa = dfa_of({{true, {{9, 1}}}, {true, {{9, 0}}}});
  EXPECT_EQ(minimize_cyclic(dfa), dfa_of({{true, {{9, 0}}}}));
}

TEST(MinimizeCyclicTest, MissingTransitionIsNotADeadState) {
  // 1 and 2 are both accepting; 1 has a transition into the dead state 3 and
  // 2 has none, so they stay apart. States 3 and 4 are both dead and merge.
  // The start comes first, then classes by their smallest state.
  const DFA dfa = dfa_of(
      {{false, {{1, 2}, {2, 1}, {3, 4}}}, {true, {{7, 3}}}, {true, {}}, {false, {{7, 4}}}, {false, {{7, 3}}}}, 0);
  EXPECT_EQ(minimize_cyclic(dfa),
            dfa_of({{false, {{1, 2}, {2, 1}, {3, 3}}}, {true, {{7, 3}}}, {true, {}}, {false, {{7, 3}}}}));
  // A start that is not state 0 still becomes state 0.
  const DFA shifted = dfa_of({{true, {}}, {false, {{4, 0}}}}, 1);
  EXPECT_EQ(minimize_cyclic(shifted), dfa_of({{false, {{4, 1}}}, {true, {}}}));
}

// A chain of `n` states, the last one accepting.
DFA chain(std::size_t n) {
  DFA dfa = DFA::empty();
  for (std::size_t i = 0; i < n; ++i) dfa.add_state();
  for (std::size_t i = 0; i + 1 < n; ++i) dfa.add_transition(i, 1, i + 1);
  dfa.states[n - 1].is_accepting = true;
  return dfa;
}

TEST(MinimizeAcyclicTest, ProfileLineOnlyFromTheThresholdOn) {
  ::setenv("KESTRIX_PROFILE_COMPILE", "", 1);
  ::testing::internal::CaptureStderr();
  const DFA small = minimize_acyclic(chain(1023));
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  const DFA large = minimize_acyclic(chain(1024));
  const std::string line = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KESTRIX_PROFILE_COMPILE");
  EXPECT_EQ(quiet, "");
  EXPECT_TRUE(line.starts_with(
      "[kestrix/profile][minimize_acyclic] states=1024 transitions=1023 classes=1024 topo_ms="))
      << line;
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_NE(line.find(" classify_ms="), std::string::npos);
  EXPECT_NE(line.find(" build_ms="), std::string::npos);
  EXPECT_NE(line.find(" total_ms="), std::string::npos);
  // A chain is already minimal; the start comes last.
  EXPECT_EQ(large.states.size(), 1024u);
  EXPECT_EQ(large.start_state, 1023u);
  EXPECT_EQ(small.states.size(), 1023u);
}

}  // namespace
}  // namespace kestrix::finite_automata
