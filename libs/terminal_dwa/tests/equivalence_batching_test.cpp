#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/terminal_dwa/equivalence_analysis/batching.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

namespace kestrix::terminal_dwa::equivalence {
namespace {

using base::testing::ScopedEnv;

TEST(VocabBatching, DefaultBatchSizeBoundsCompletionRows) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  struct Case {
    std::size_t states, groups, tokens, expected;
  };
  const Case cases[] = {
      {0, 5, 10, 0},
      {10, 0, 10, 10},
      {5000, 0, 10, 4000},
      {3000, 1000, 100, 1048},  // 4 MiB / (4 bytes x 1000 groups)
      {3000, 1000, 9000, 196},  // 768 KiB for large problems
      {1999, 1000, 9000, 1048},
      {3000, 1000, 7999, 1048},
      {5000, 1, 10, 4000},
      {3000, huge, 9000, 1},  // the row width saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_vocab_batch_size(c.states, c.groups, c.tokens), c.expected)
        << c.states << " " << c.groups << " " << c.tokens;
  }
}

TEST(VocabBatching, StateGroupSize) {
  struct Case {
    std::size_t states, groups, expected;
  };
  const Case cases[] = {{1, 7, 1}, {5000, 65536, 1}, {5000, 100, 655}, {300, 100, 300}, {10, 0, 10}};
  for (const auto& c : cases) EXPECT_EQ(vocab_state_group_size(c.states, c.groups), c.expected);
}

TEST(VocabBatching, EnvironmentOverrides) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> expected;
  };
  const Case sizes[] = {{std::nullopt, std::nullopt}, {"12", 12}, {" +7 ", 7}, {"0", std::nullopt},
                        {"-3", std::nullopt},        {"+", std::nullopt}, {"", std::nullopt}, {"1e3", std::nullopt},
                        {"99999999999999999999999", std::nullopt}};
  for (const auto& c : sizes) {
    ScopedEnv a("KESTRIX_VOCAB_EQUIV_BATCH_SIZE", c.value);
    ScopedEnv b("KESTRIX_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", c.value);
    EXPECT_EQ(vocab_batch_size_override(), c.expected) << c.value.value_or("<unset>");
    EXPECT_EQ(vocab_parallel_state_batch_size(), c.expected) << c.value.value_or("<unset>");
  }
  using Pair = std::optional<std::pair<std::size_t, std::size_t>>;
  const std::pair<std::optional<std::string>, Pair> pairs[] = {
      {"3,9", Pair({3, 9})}, {" 3 , +9 ", Pair({3, 9})}, {"3", std::nullopt}, {"1,2,3", std::nullopt},
      {"a,2", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [value, expected] : pairs) {
    ScopedEnv e("KESTRIX_VOCAB_VERIFY_TOKEN_PAIR", value);
    EXPECT_EQ(vocab_verify_token_pair_override(), expected) << value.value_or("<unset>");
  }
  const std::pair<std::optional<std::string>, bool> order[] = {
      {std::nullopt, true}, {"", true}, {" FALSE ", true}, {"0", true}, {"1", false}, {"yes", false}};
  for (const auto& [value, enabled] : order) {
    ScopedEnv e("KESTRIX_DISABLE_DIVERSITY_STATE_ORDER", value);
    EXPECT_EQ(diversity_state_order_enabled(), enabled) << value.value_or("<unset>");
  }
  // The sequential walk limit accepts 0; its default depends on the pool.
  auto pool = base::ThreadPool::create(4);
  const std::pair<std::optional<std::string>, std::size_t> limits[] = {
      {std::nullopt, 40000}, {"0", 0}, {" +500 ", 500}, {"-1", 40000}, {"lots", 40000}};
  for (const auto& [value, expected] : limits) {
    ScopedEnv e("KESTRIX_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", value);
    EXPECT_EQ(pool->install([] { return vocab_sequential_trie_work_max(); }), expected) << value.value_or("<unset>");
  }
  auto single = base::ThreadPool::create(1);
  EXPECT_EQ(single->install([] { return vocab_sequential_trie_work_max(); }), 10000000u) << "one thread";
}

TEST(VocabBatching, ActiveTokensKeepLexicalOrder) {
  const std::vector<std::size_t> order = {4, 0, 3, 1, 2};
  EXPECT_EQ(active_indices_in_lexical_order(order, {true, false, true, true, false}),
            (std::vector<std::size_t>{0, 3, 2}));
}

lexer::Tokenizer tokenizer_of(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> exprs;
  for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  return lexer::build_regex(exprs).into_tokenizer(static_cast<std::uint32_t>(patterns.size()), nullptr);
}

TEST(VocabBatching, DiversityOrderPutsBranchingStatesFirst) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"ab|ac|ad", "x"});
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  const Dfa dfa = build_dfa_with_group_filter(view, {}, std::nullopt, std::nullopt);
  std::vector<std::size_t> all(dfa.num_states);
  for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
  const auto ordered = states_by_transition_diversity(dfa, all);
  ASSERT_EQ(ordered.size(), all.size());
  auto diversity = [&](std::size_t s) {
    std::vector<std::uint32_t> row;
    for (std::size_t c = 0; c < dfa.num_classes; ++c) row.push_back((*dfa.transitions)[c * dfa.num_states + s]);
    std::sort(row.begin(), row.end());
    return std::unique(row.begin(), row.end()) - row.begin();
  };
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    const auto a = diversity(ordered[i - 1]);
    const auto b = diversity(ordered[i]);
    EXPECT_TRUE(a > b || (a == b && ordered[i - 1] < ordered[i]));
  }
}

// Every switch that changes how the work is done leaves the classes alone.
TEST(VocabBatching, SwitchesDoNotChangeClasses) {
  const lexer::Tokenizer tokenizer =
      tokenizer_of({"[A-Za-z_][A-Za-z0-9_]*", "[0-9]+", "[ \\t\\n]+", "if", "==?", "\\(|\\)|;", "\"[^\"]*\""});
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  std::vector<std::string> vocab;
  for (const char* a : {"", " ", "i", "if", "x", "1", "\"", "=", "(", ";", "_"}) {
    for (const char* b : {"", "f", "9", " ", "\"", "=", "x", ")"}) vocab.push_back(std::string(a) + b);
  }
  for (int k = 0; k < 600; ++k) vocab.push_back("tok" + std::to_string(k % 37) + (k % 3 == 0 ? " " : "\""));
  std::vector<std::string_view> strings(vocab.begin(), vocab.end());
  std::vector<std::size_t> states(view.num_states());
  for (std::size_t s = 0; s < states.size(); ++s) states[s] = states.size() - 1 - s;
  DisallowedFollows follows;
  ds::BitSet ws(7);
  ws.set(2);
  follows[2] = ws;

  VocabEquivalenceOptions base_opt;
  base_opt.batch_size = 1;
  base_opt.parallel = false;
  const auto expected = find_vocab_equivalence_classes(view, strings, states, follows, base_opt).classes;
  ASSERT_GT(expected.size(), 5u);

  using Env = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    const char* name;
    std::size_t batch;
    bool parallel;
    std::size_t threads;
    const char* order_off;
    Env env = {};
    const char* profile_event = nullptr;  // a profile line the case must print
  };
  const Case cases[] = {
      {"default batch, 1 thread", 0, true, 1, nullptr},
      {"default batch, 8 threads", 0, true, 8, nullptr},
      {"batch 2, 8 threads", 2, true, 8, nullptr},
      {"batch 3, caller's state order", 3, false, 1, "1"},
      {"one batch, caller's state order, 8 threads", 1000, true, 8, "1"},
      {"parallel state batches of 7, 8 threads", 0, true, 8, nullptr,
       Env{{"KESTRIX_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", "7"}}, "[vocab_parallel_state_batches]"},
      {"parallel state batches of 1, 8 threads", 0, true, 8, nullptr,
       Env{{"KESTRIX_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", "1"}}, "[vocab_parallel_state_batches]"},
      {"parallel state batches, 1 thread", 0, true, 1, nullptr,
       Env{{"KESTRIX_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", "7"}}},
      {"full batches walked in chunks", 1000, true, 8, nullptr, Env{{"KESTRIX_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", "0"}}},
      {"full batches walked as one chunk", 1000, true, 8, nullptr,
       Env{{"KESTRIX_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", " 99999999999 "}}, "sequential_trie_batches=1"},
  };
  for (const auto& c : cases) {
    ScopedEnv order("KESTRIX_DISABLE_DIVERSITY_STATE_ORDER",
                    c.order_off != nullptr ? std::optional<std::string>(c.order_off) : std::nullopt);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    ScopedEnv profile("KESTRIX_PROFILE_COMPILE", c.profile_event ? std::optional<std::string>("1") : std::nullopt);
    VocabEquivalenceOptions opt;
    opt.batch_size = c.batch;
    opt.parallel = c.parallel;
    auto pool = base::ThreadPool::create(c.threads);
    ::testing::internal::CaptureStderr();
    const auto got =
        pool->install([&] { return find_vocab_equivalence_classes(view, strings, states, follows, opt).classes; });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, expected) << c.name;
    if (c.profile_event) EXPECT_NE(err.find(c.profile_event), std::string::npos) << c.name << ": " << err;
  }
  {
    // The first-transition factorisation (no empty token, which keeps it
    // off), forced, with its own switches.
    std::vector<std::string_view> nonempty;
    for (auto t : strings)
      if (!t.empty()) nonempty.push_back(t);
    const auto plain = find_vocab_equivalence_classes(view, nonempty, states, follows, base_opt).classes;
    struct FactorCase {
      const char* name;
      std::size_t threads;
      Env env;
    };
    const FactorCase factor_cases[] = {
        {"1 thread", 1, {}},
        {"8 threads", 8, {}},
        {"final single batch", 8, {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_FINAL_SINGLE_BATCH", "1"}}},
        {"parallel buckets split into chunks of 16", 8,
         {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "yes"},
          {"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", "16"},
          {"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", "0"}}},
        {"sequential buckets, batch 2", 8,
         {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "off"}, {"KESTRIX_VOCAB_EQUIV_BATCH_SIZE", "2"}}},
        {"trie walk off", 8, {{"KESTRIX_DISABLE_TRIE_WALK", "1"}}},
    };
    for (const auto& c : factor_cases) {
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
      VocabEquivalenceOptions opt;
      opt.first_transition_factor = 2;
      auto pool = base::ThreadPool::create(c.threads);
      const auto got =
          pool->install([&] { return find_vocab_equivalence_classes(view, nonempty, states, follows, opt); });
      EXPECT_EQ(got.classes, plain) << c.name;
      EXPECT_EQ(got.factor_plan_used, std::string_view(c.name) != "trie walk off") << c.name;
    }
  }
  {
    VocabEquivalenceOptions given;
    given.lexical_order = std::make_shared<const std::vector<std::size_t>>(lexical_token_order(strings));
    EXPECT_EQ(find_vocab_equivalence_classes(view, strings, states, follows, given).classes, expected)
        << "caller's lexical order";
  }
  {
    ScopedEnv walk("KESTRIX_DISABLE_TRIE_WALK", " TRUE ");
    EXPECT_EQ(find_vocab_equivalence_classes(view, strings, states, follows).classes, expected) << "trie walk off";
  }
  {
    ScopedEnv size("KESTRIX_VOCAB_EQUIV_BATCH_SIZE", "5");
    EXPECT_EQ(find_vocab_equivalence_classes(view, strings, states, follows).classes, expected) << "env batch size";
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence

namespace kestrix::terminal_dwa::equivalence {
namespace {

TEST(VocabAnalysisDfaCache, ConcurrentCallsBuildOnceAndShare) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"[a-z]+", "[0-9]+", " "});
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  const std::vector<std::string_view> strings = {"ab", "a", "1", "12", " ", "a1", "b"};
  std::vector<std::size_t> states(view.num_states());
  for (std::size_t s = 0; s < states.size(); ++s) states[s] = s;
  const auto expected = find_vocab_equivalence_classes(view, strings, states, {}).classes;

  auto cache = std::make_shared<SharedVocabAnalysisDfaCache>();
  VocabEquivalenceOptions opt;
  opt.dfa_cache = cache;
  auto pool = base::ThreadPool::create(8);
  const auto results = pool->install([&] {
    return base::parallel_map(16, true, [&](std::size_t) {
      return find_vocab_equivalence_classes(view, strings, states, {}, opt).classes;
    });
  });
  for (const auto& r : results) EXPECT_EQ(r, expected);
  EXPECT_EQ(cache->builds(), 1u);
  EXPECT_EQ(cache->size(), 1u);

  // A different filter or follow table is a different DFA.
  VocabEquivalenceOptions filtered = opt;
  filtered.group_filter = std::vector<bool>{true, true};
  (void)find_vocab_equivalence_classes(view, strings, states, {}, filtered);
  DisallowedFollows follows;
  ds::BitSet row(3);
  row.set(2);
  follows[2] = row;
  (void)find_vocab_equivalence_classes(view, strings, states, follows, opt);
  EXPECT_EQ(cache->builds(), 3u);
  // An entry for a group beyond the universe normalises away: same key.
  DisallowedFollows outside;
  outside[7] = row;
  (void)find_vocab_equivalence_classes(view, strings, states, outside, opt);
  EXPECT_EQ(cache->builds(), 3u);
}

TEST(VocabAnalysisDfaCache, FailedBuildLeavesNothingBehind) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"a"});
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  SharedVocabAnalysisDfaCache cache;
  const auto key = AnalysisDfaCacheKey::for_analysis_view(view, std::nullopt, {});
  EXPECT_THROW((void)cache.get_or_build(key, []() -> std::shared_ptr<const Dfa> {
    throw std::runtime_error("resource limit exceeded: test");
  }),
               std::runtime_error);
  EXPECT_EQ(cache.size(), 0u);
  const auto dfa = cache.get_or_build(
      key, [&] { return std::make_shared<const Dfa>(build_dfa_with_group_filter(view, {}, std::nullopt, std::nullopt)); });
  ASSERT_NE(dfa, nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get_or_build(key, [] { return std::shared_ptr<const Dfa>(); }), dfa);
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence
