// The dynamic runtime rebuild of a constraint.
#include <gtest/gtest.h>

#include "kestrix/base/pool.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

using FTT = FastTokenizerTransitions;

// Every (state, byte) answer of a table, for comparing two tables.
std::vector<std::uint32_t> all_steps(const FTT& t, const lexer::Tokenizer& tok) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    for (int b = 0; b < 256; ++b) out.push_back(t.transition(tok, s, static_cast<std::uint8_t>(b)));
  }
  return out;
}

// What a rebuild leaves that later steps read, in comparable form.
struct Snapshot {
  bool epsilon = false;
  std::size_t fast_form = 0;
  std::vector<std::uint32_t> steps;
  std::size_t live_lists = 0;
  std::size_t unconditional_rows = 0;
  std::size_t guarded_rows = 0;
  bool vocab_initialized = false;
  std::size_t canonical_tokens = 0;
  std::vector<std::uint32_t> all_words;
  std::size_t hot_frontiers = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Constraint& c) {
  Snapshot s;
  s.epsilon = c.tokenizer_has_epsilon_transitions;
  s.fast_form = c.tokenizer_fast_transitions.form().index();
  s.steps = all_steps(c.tokenizer_fast_transitions, *c.tokenizer);
  s.live_lists = c.terminal_live_states.size();
  s.unconditional_rows = c.lr_table().unconditional_advance.size();
  s.guarded_rows = c.lr_table().guarded_shift_index.size();
  if (c.dynamic_mask_vocab) {
    s.vocab_initialized = c.dynamic_mask_vocab->initialized;
    s.canonical_tokens = c.dynamic_mask_vocab->canonical_token_count();
    if (c.dynamic_mask_vocab->all_original_token_words) s.all_words = *c.dynamic_mask_vocab->all_original_token_words;
  }
  s.hot_frontiers = c.direct_regular_dynamic_hot_frontiers.size();
  return s;
}

TEST(DynamicRuntimeRebuild, BuildsTheTablesAndASecondCallChangesNothing) {
  auto c = testing::anbn_constraint();
  // Stale leftovers a rebuild must replace.
  c->terminal_live_states = {{0}, {1}};
  c->table.table->unconditional_advance.clear();
  c->rebuild_dynamic_runtime_caches();

  const Snapshot first = snapshot(*c);
  EXPECT_EQ(first.fast_form, FTT::Form(FTT::Flat16{}).index());
  EXPECT_EQ(first.live_lists, 0u);
  EXPECT_EQ(first.unconditional_rows, c->lr_table().num_states);
  EXPECT_TRUE(first.vocab_initialized);
  // Tokens "a", "b", "ab": three canonical tokens in mask word 0.
  EXPECT_EQ(first.canonical_tokens, 3u);
  EXPECT_EQ(first.all_words, (std::vector<std::uint32_t>{0b111}));
  for (std::uint32_t s = 0; s < c->tokenizer->num_states(); ++s) {
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      ASSERT_EQ(c->tokenizer_fast_transitions.transition(*c->tokenizer, s, byte), c->tokenizer->get_transition(s, byte));
    }
  }

  const auto vocab_before = c->dynamic_mask_vocab;
  c->rebuild_dynamic_runtime_caches();
  EXPECT_EQ(snapshot(*c), first);
  // The initialised vocabulary passes through with its trie.
  ASSERT_NE(c->dynamic_mask_vocab, nullptr);
  EXPECT_EQ(c->dynamic_mask_vocab->trie, vocab_before->trie);
}

TEST(DynamicRuntimeRebuild, OneThreadAndManyThreadsAgree) {
  const auto build = [] {
    auto c = testing::anbn_constraint();
    c->tokenizer = std::make_shared<const lexer::Tokenizer>(
        testing::regex_tokenizer({std::string(1200, 'a'), "b", "[ab]+c"}));
    c->rebuild_dynamic_runtime_caches();
    return snapshot(*c);
  };
  auto one = base::ThreadPool::create(1);
  auto many = base::ThreadPool::create(4);
  EXPECT_EQ(one->install(build), many->install(build));
}

TEST(DynamicRuntimeRebuild, MissingTableStopsAfterTheEpsilonFlag) {
  Constraint c;
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(testing::regex_tokenizer({"a"}));
  c.tokenizer_has_epsilon_transitions = !c.tokenizer->has_epsilon_transitions();
  try {
    c.rebuild_dynamic_runtime_caches();
    ADD_FAILURE() << "did not stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), kLrRuntimeAccessForbidden);
  }
  EXPECT_EQ(c.tokenizer_has_epsilon_transitions, c.tokenizer->has_epsilon_transitions());
}

TEST(DynamicRuntimeRebuild, ProfileLineListsEveryTimingInOrder) {
  base::testing::ScopedEnv on("KESTRIX_PROFILE_COMPILE", "");
  base::testing::ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", std::nullopt);
  auto c = testing::anbn_constraint();
  ::testing::internal::CaptureStderr();
  c->rebuild_dynamic_runtime_caches();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string head = "[kestrix/profile][dynamic_runtime_finalize] guarded_shift_ms=";
  const auto at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  std::size_t pos = 0;
  for (const char* key : {"guarded_shift_ms=", "dynamic_vocab_ms=", "tokenizer_fast_ms=", "direct_regular_support_ms=",
                          "slice_leftovers_ms=", "terminal_observation_ms=", "hot_frontier_ms=", "hot_frontiers=0 ",
                          "total_ms="}) {
    const auto k = line.find(key, pos);
    ASSERT_NE(k, std::string::npos) << key << " in " << line;
    pos = k;
  }
  // Three decimals on every millisecond value.
  EXPECT_EQ(line.find("terminal_observation_ms=0.000 "), line.find("terminal_observation_ms="));
}

}  // namespace
}  // namespace kestrix::runtime
