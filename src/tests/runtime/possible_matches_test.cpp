#include "kestrix/runtime/token_space/possible_matches.h"

#include <gtest/gtest.h>

#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

TEST(PossibleMatchReachability, BoundedByTheLongestToken) {
  const auto tok = testing::regex_tokenizer({"abc", "x"});
  const std::uint32_t after_a = tok.get_transition(0, 'a');
  struct Case {
    const char* name;
    std::uint32_t state;
    std::uint32_t terminal;
    std::size_t max_len;
    std::optional<bool> empty;
  };
  const Case cases[] = {
      {"reachable within the bound", 0, 0, 3, false},
      {"one byte too far", 0, 0, 2, true},
      {"mid-token state", after_a, 0, 2, false},
      {"terminal no longer possible", after_a, 1, 10, true},
      {"no tokens at all", 0, 0, 0, true},
      {"state past the tokenizer", tok.num_states() + 4, 0, 10, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(bounded_possible_match_reachability(tok, k.state, k.terminal, k.max_len), k.empty) << k.name;
  }
}

TEST(PossibleMatchReachability, EpsilonStatesAreNeverCalledEmpty) {
  // 0 -a-> 1 -eps-> 2 -b-> 3 (matches terminal 0); the search cannot follow
  // the epsilon move, so even a bound that rules the match out is unproven.
  lexer::DFA d(4);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  d.add_epsilon_transition(1, 2);
  d.add_transition(2, 'b', 3);
  for (std::uint32_t s = 0; s < 4; ++s) {
    d.overwrite_state_metadata(s, ds::BitSet::from_sparse_u32(1, s == 3 ? std::vector<std::uint32_t>{0}
                                                                         : std::vector<std::uint32_t>{}),
                               ds::BitSet(1));
  }
  d.recompute_possible_futures();
  const auto tok = lexer::Tokenizer::from_parts(std::move(d), 1, nullptr);
  if (!tok.possible_future_terminals(1).get(0)) GTEST_SKIP() << "futures do not follow epsilon moves here";
  EXPECT_EQ(bounded_possible_match_reachability(tok, 0, 0, 5), std::nullopt);
  EXPECT_EQ(bounded_possible_match_reachability(tok, 1, 0, 5), std::nullopt);
}

TEST(PossibleMatchOriginalTokens, OnlyProvenEmptinessIsFinal) {
  auto c = testing::anbn_constraint();  // tokens "a", "b", "ab"; terminals a, b
  EXPECT_EQ(max_token_byte_len(*c), 2u);
  const std::uint32_t after_a = c->tokenizer->get_transition(0, 'a');
  // The lexer rules it out: final whatever the weights say.
  EXPECT_EQ(possible_match_original_tokens_definitely_empty(*c, after_a, 1), true);
  // The lexer can reach it, but incomplete weights cannot tell.
  EXPECT_EQ(possible_match_original_tokens_definitely_empty(*c, 0, 0), std::nullopt);
  // Complete weights without an entry for the terminal: nothing matches it.
  c->possible_matches_complete = true;
  EXPECT_EQ(possible_match_original_tokens_definitely_empty(*c, 0, 0), true);
  c->possible_matches[0] = Weight();
  EXPECT_EQ(possible_match_original_tokens_definitely_empty(*c, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace kestrix::runtime
