#include <gtest/gtest.h>

#include <limits>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/synth/measures.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer {
namespace {

using testing::hand_dfa;
using Remaining = std::vector<std::optional<std::uint32_t>>;

TEST(ExprStructuralSize, CountsEveryNode) {
  const Expr ab = Expr::seq({Expr::literal("a"), Expr::u8class(U8Set::from_byte('b'))});
  EXPECT_EQ(expr_structural_size(ab), 3u);
  EXPECT_EQ(expr_structural_size(Expr::epsilon()), 1u);
  EXPECT_EQ(expr_structural_size(Expr::repeat(ab, 0, 3)), 4u);
  EXPECT_EQ(expr_structural_size(Expr::exclude(ab, Expr::literal("x"))), 5u);
  EXPECT_EQ(expr_structural_size(Expr::intersect(Expr::literal("x"), ab)), 5u);
  const Expr shared = Expr::shared(ab);
  EXPECT_EQ(expr_structural_size(Expr::choice({shared, shared})), 9u);
  EXPECT_EQ(expr_structural_size(Expr::dfa(std::make_shared<const DFA>(DFA(3)))), 1u);
}

TEST(ExprStructuralSize, SharedChainsSaturate) {
  // Each level doubles the unfolded size: 2^100 nodes, measured in 100 steps.
  Expr e = Expr::literal("a");
  for (int i = 0; i < 100; ++i) {
    const Expr s = Expr::shared(std::move(e));
    e = Expr::seq({s, s});
  }
  EXPECT_EQ(expr_structural_size(e), std::numeric_limits<std::size_t>::max());
}

TEST(SingleGroupMeasures, Liveness) {
  // 0 -a-> 1 (accepting, no futures); 2 is dead.
  const DFA d = hand_dfa(1, {{{{'a', 1}}, {}, {}}, {{}, {}, {0}}, {{}, {}, {}}});
  EXPECT_TRUE(single_group_dfa_state_is_live(d, 0));
  EXPECT_TRUE(single_group_dfa_state_is_live(d, 1));
  EXPECT_FALSE(single_group_dfa_state_is_live(d, 2));
  EXPECT_THROW((void)single_group_dfa_state_is_live(d, 3), base::Stop);
}

struct MaxRemainingCase {
  std::string name;
  std::vector<testing::StateSpec> spec;
  std::optional<Remaining> want;
};

TEST(SingleGroupMeasures, MaxRemaining) {
  const std::vector<MaxRemainingCase> cases{
      {"single_accepting_state", {{{}, {}, {0}}}, Remaining{0}},
      {"empty_dfa", {}, Remaining{}},
      {"live_self_loop", {{{{'a', 0}, {'b', 1}}, {}, {}}, {{}, {}, {0}}}, std::nullopt},
      {"accepting_self_loop", {{{{'a', 0}}, {}, {0}}}, std::nullopt},
      // 0 -a-> 3 and 0 -b-> 1 -c-> 2 -d-> 3; 3 accepts; 4 is dead.
      {"longest_path_kept",
       {{{{'a', 3}, {'b', 1}, {'x', 4}}, {}, {}}, {{{'c', 2}}, {}, {}}, {{{'d', 3}}, {}, {}}, {{}, {}, {0}}, {{}, {}, {}}},
       Remaining{3, 2, 1, 0, std::nullopt}},
      // Accepting with more to go: 0 accepts and 0 -a-> 1 accepts.
      {"accepting_with_continuation", {{{{'a', 1}}, {}, {0}}, {{}, {}, {0}}}, Remaining{1, 0}},
      // A cycle among dead states does not matter.
      {"dead_cycle", {{{{'a', 1}, {'b', 2}}, {}, {}}, {{}, {}, {0}}, {{{'c', 2}}, {}, {}}}, Remaining{1, 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(single_group_dfa_max_remaining(hand_dfa(1, c.spec)), c.want);
  }
}

TEST(SingleGroupMeasures, LongChainDoesNotRecurse) {
  std::vector<testing::StateSpec> spec(200000);
  for (std::uint32_t s = 0; s + 1 < spec.size(); ++s) spec[s].moves = {{'a', s + 1}};
  spec.back().fin = {0};
  const auto r = single_group_dfa_max_remaining(hand_dfa(1, spec));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], 199999u);
  EXPECT_EQ((*r)[199999], 0u);
}

TEST(SingleGroupMeasures, LiveStateWithoutWayToAcceptance) {
  // Futures claim 0 is live but nothing it reaches is.
  DFA d = hand_dfa(1, {{{{'a', 1}}, {}, {}}, {{}, {}, {}}});
  d.set_possible_future_group_ids(0, BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}));
  EXPECT_EQ(single_group_dfa_max_remaining(d), std::nullopt);
}

}  // namespace
}  // namespace kestrix::lexer
