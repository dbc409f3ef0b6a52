#include "kestrix/weighted_automata/nwa.h"

#include <vector>

#include <gtest/gtest.h>

namespace kestrix::weighted_automata {
namespace {

Weight wt(std::uint32_t t, std::uint32_t token) {
  return Weight::from_token_set_for_tsid(t, weight::U32RangeSet::single(token, token));
}

TEST(Nwa, EdgesAreKeptAsAddedAndCounted) {
  NWA n;
  n.add_state();
  n.add_state();
  const Weight a = wt(0, 1);
  n.add_transition(0, 3, 1, a);
  n.add_transition(0, 3, 1, a);  // kept twice
  n.add_transition(0, -1, 0, a);
  n.add_epsilon(0, 1, a);
  EXPECT_EQ(n.states[0].transitions.at(3).size(), 2u);
  EXPECT_EQ(n.num_transitions(), 4u);
  EXPECT_EQ(n.transition_count_cache.get() != nullptr, true);
  n.add_transition(9, 1, 0, a);  // outside: resets the caches only
  EXPECT_EQ(n.transition_count_cache.get(), nullptr);
  EXPECT_EQ(n.num_transitions(), 4u);
  EXPECT_EQ(n.stats(), (AutomatonStats{2, 4, 2, 2}));
}

TEST(Nwa, Acyclicity) {
  NWA none;
  EXPECT_TRUE(none.is_acyclic());
  NWA loop;
  loop.add_state();
  loop.add_epsilon(0, 0, Weight::all());
  EXPECT_FALSE(loop.is_acyclic());
  NWA chain;
  chain.add_state();
  chain.add_state();
  chain.add_epsilon(0, 1, Weight::all());
  chain.add_transition(0, 1, 7, Weight::all());  // past the last state: ignored
  EXPECT_TRUE(chain.is_acyclic());
  chain.set_start_states({1});  // keeps the cached answer
  EXPECT_NE(chain.acyclic_cache.get(), nullptr);
}

TEST(Nwa, UnionInPlaceMovesTheAppendedAutomaton) {
  NWA first;
  for (int i = 0; i < 3; ++i) first.add_state();
  first.set_start_states({0});
  NWA other;
  for (int i = 0; i < 3; ++i) other.add_state();
  other.add_transition(0, 5, 2, wt(1, 1));
  other.add_epsilon(2, 1, wt(1, 2));
  other.set_final_weight(1, Weight::all());
  other.set_start_states({0, 2});
  const std::vector<std::uint32_t> starts = first.union_in_place(other, first.body());
  EXPECT_EQ(starts, (std::vector<std::uint32_t>{0, 3, 5}));
  EXPECT_EQ(first.start_states, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(first.num_states(), 6u);
  EXPECT_EQ(first.states[3].transitions.at(5)[0].first, 5u);
  EXPECT_EQ(first.states[5].epsilons[0].first, 4u);
  EXPECT_TRUE(first.states[4].final_weight->is_full());
}

TEST(Nwa, TerminalAutomatonAndError) {
  DWA d = DWA::with_start_state();
  while (d.num_states() < 5) d.add_state();
  d.start_state = 4;
  EXPECT_EQ(TerminalAutomaton::dwa(d).start_states(), (std::vector<std::uint32_t>{4}));
  NWA n;
  n.add_state();
  n.set_start_states({0, 0});
  for (const TerminalAutomaton& t : {TerminalAutomaton::nwa(n), TerminalAutomaton::nwa_alternate(n)}) {
    EXPECT_EQ(t.start_states(), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(t.stats(), (AutomatonStats{1, 0, 0, 0}));
  }
  const Error e = Error::compilation("exact weighted DWA equivalence currently supports only acyclic inputs");
  EXPECT_EQ(e.to_string(), "Compilation error: exact weighted DWA equivalence currently supports only acyclic inputs");
  EXPECT_EQ(Error::compilation("say \"x\"").debug_string(), "Compilation(\"say \\\"x\\\"\")");
}

}  // namespace
}  // namespace kestrix::weighted_automata
