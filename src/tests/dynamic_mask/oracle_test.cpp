// The brute-force oracle itself: hand-computed masks on a tiny grammar, a
// state the commit takes but nothing can finish, the search budget, and its
// agreement with the samples of every fixture grammar.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrix/runtime/state/constraint_state.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

constexpr std::uint32_t kEnd = 9;

// S : a S b | a b over tokens "a", "b", "ab", "ba", "bb", "" and end token 9.
std::shared_ptr<Constraint> anbn_with_end() {
  auto c = runtime::testing::anbn_constraint();
  c->token_bytes = std::make_shared<const TokenBytes>(
      TokenBytes{{0, "a"}, {1, "b"}, {2, "ab"}, {3, "ba"}, {4, "bb"}, {5, ""}});
  EXPECT_TRUE(c->with_end_tokens({kEnd}).ok());
  c->rebuild_dynamic_runtime_caches();
  return c;
}

ConstraintState after(const std::shared_ptr<const Constraint>& c, const std::vector<std::uint32_t>& tokens) {
  ConstraintState s = ConstraintState::start_dynamic(c);
  for (std::uint32_t t : tokens) EXPECT_TRUE(s.commit_token(t).ok()) << "token " << t;
  return s;
}

TEST(MaskOracle, HandComputedMasksOfANBN) {
  const auto c = anbn_with_end();
  struct Case {
    std::vector<std::uint32_t> prefix;
    std::vector<std::uint32_t> allowed;
  };
  const std::vector<Case> cases = {
      {{}, {0, 2}},            // "b..." never starts a sentence; "ab" accepts at once
      {{0}, {0, 1, 2}},        // "a": "aa", "ab", "aab" continue; "ba", "bb" overshoot
      {{0, 0}, {0, 1, 2, 4}},  // "aa": now "bb" closes both
      {{0, 2}, {1}},           // "aab": exactly one "b" is left
      {{0, 2, 1}, {kEnd}},     // "aabb" accepts: only the end token
  };
  for (const bool copy_state : {false, true}) {
    MaskOracle oracle(c, MaskOracleOptions{.copy_state_per_token = copy_state});
    for (const Case& k : cases) {
      const auto s = after(c, k.prefix);
      auto m = oracle.mask(s);
      ASSERT_TRUE(m.ok()) << m.error();
      EXPECT_EQ(tokens_of(m.value()), k.allowed) << "prefix of " << k.prefix.size() << " tokens";
    }
  }
}

// S : a X with X : X b unproductive: committing "a" succeeds, yet no
// continuation finishes the sentence, so "a" is not allowed; the search
// proves it by exhausting the (one) reachable state.
TEST(MaskOracle, CommittableButUnfinishableTokenIsNotAllowed) {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(runtime::testing::regex_tokenizer({"a", "b"}));
  c->table.table = runtime::testing::grammar_table({"S : a X", "S : b", "X : X b"}, {"a", "b"});
  c->token_bytes = std::make_shared<const TokenBytes>(TokenBytes{{0, "a"}, {1, "b"}});
  c->rebuild_dynamic_runtime_caches();
  ConstraintState s = ConstraintState::start_dynamic(c);
  ConstraintState taken(s);
  ASSERT_TRUE(taken.commit_token(0).ok()) << "the commit alone must take \"a\" for this test to mean anything";
  MaskOracle oracle(c);
  auto live = oracle.can_reach_accept(taken.parser_states);
  ASSERT_TRUE(live.ok()) << live.error();
  EXPECT_FALSE(live.value());
  auto m = oracle.mask(s);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(tokens_of(m.value()), (std::vector<std::uint32_t>{1}));
}

TEST(MaskOracle, SearchBudgetIsReportedNotGuessed) {
  const auto vocab = synthetic_vocab();
  const auto grammars = oracle_grammars();
  const auto c = oracle_constraint(grammars[2], vocab);  // brackets
  ConstraintState s = ConstraintState::start_dynamic(c);
  ASSERT_TRUE(s.commit_bytes("((((").ok());
  MaskOracle oracle(c, MaskOracleOptions{.max_search_states = 3});
  auto live = oracle.can_reach_accept(s.parser_states);
  ASSERT_FALSE(live.ok());
  EXPECT_EQ(live.error().rfind("liveness search gave up after ", 0), 0u) << live.error();
}

// Every token of every sample is allowed at its place, the sample ends
// accepting (with the end token allowed when the grammar has one), the
// byte alphabet is covered by single-byte tokens, and the two commit paths
// of the oracle agree.
TEST(MaskOracle, SamplesOfEveryFixtureGrammarAreAllowedAlongTheWay) {
  const auto vocab = synthetic_vocab();
  for (const auto& g : oracle_grammars()) {
    const auto c = oracle_constraint(g, vocab);
    MaskOracle by_map(c);
    MaskOracle by_state(c, MaskOracleOptions{.copy_state_per_token = true});
    for (std::uint8_t b : by_map.search_bytes()) ASSERT_EQ(vocab.tokens->at(b), std::string(1, static_cast<char>(b)));
    for (const auto& sample : g.samples) {
      const auto tokens = greedy_tokens(sample, vocab);
      ASSERT_TRUE(tokens.has_value()) << g.name;
      ConstraintState s = ConstraintState::start_dynamic(c);
      for (std::size_t i = 0; i <= tokens->size(); ++i) {
        auto m = by_map.mask(s);
        ASSERT_TRUE(m.ok()) << g.name << ": " << m.error();
        auto m2 = by_state.mask(s);
        ASSERT_TRUE(m2.ok()) << g.name << ": " << m2.error();
        EXPECT_EQ(m.value(), m2.value()) << g.name << " after " << i << " tokens";
        const auto allowed = tokens_of(m.value());
        if (i == tokens->size()) {
          EXPECT_TRUE(s.is_accepting()) << g.name;
          if (g.end_token) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), vocab.end_id), allowed.end()) << g.name;
          }
          break;
        }
        const std::uint32_t next = (*tokens)[i];
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), next), allowed.end())
            << g.name << ": token " << next << " refused after " << i << " tokens";
        ASSERT_TRUE(s.commit_token(next).ok()) << g.name << " token " << next;
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
