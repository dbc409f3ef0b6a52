#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/vocab/vocab.h"

namespace kestrix::vocab {
namespace {

TokenBytes b(std::string_view s) { return TokenBytes(s.begin(), s.end()); }

struct ItemA {
  int value;
};
struct ItemB {
  std::string text;
};

TEST(VocabCompilerCacheTest, FirstWriterWinsPerType) {
  Vocab v({{0, b("a")}});
  EXPECT_EQ(v.vocab_derived_cache_get_internal<ItemA>(), nullptr);
  EXPECT_EQ(v.compiler_cache_entry_count(), 0u);

  auto first = std::make_shared<const ItemA>(ItemA{1});
  v.vocab_derived_cache_set_internal<ItemA>(first);
  v.vocab_derived_cache_set_internal<ItemA>(std::make_shared<const ItemA>(ItemA{2}));
  EXPECT_EQ(v.vocab_derived_cache_get_internal<ItemA>(), first);
  EXPECT_EQ(v.compiler_cache_entry_count(), 1u);

  EXPECT_EQ(v.vocab_derived_cache_get_internal<ItemB>(), nullptr);
  v.vocab_derived_cache_set_internal<ItemB>(std::make_shared<const ItemB>(ItemB{"x"}));
  EXPECT_EQ(v.vocab_derived_cache_get_internal<ItemB>()->text, "x");
  EXPECT_EQ(v.vocab_derived_cache_get_internal<ItemA>()->value, 1);
  EXPECT_EQ(v.compiler_cache_entry_count(), 2u);
}

TEST(VocabCompilerCacheTest, CopiesShareOneCacheButSeparateBuildsDoNot) {
  Vocab v({{0, b("a")}});
  Vocab copy = v;
  copy.vocab_derived_cache_set_internal<ItemA>(std::make_shared<const ItemA>(ItemA{7}));
  v.vocab_derived_cache_set_internal<ItemA>(std::make_shared<const ItemA>(ItemA{8}));
  EXPECT_EQ(v.vocab_derived_cache_get_internal<ItemA>()->value, 7);
  EXPECT_EQ(v.compiler_cache_entry_count(), copy.compiler_cache_entry_count());

  Vocab rebuilt({{0, b("a")}});
  EXPECT_TRUE(rebuilt.same_model_vocab(v));
  EXPECT_EQ(rebuilt.vocab_derived_cache_get_internal<ItemA>(), nullptr);
  EXPECT_EQ(rebuilt.compiler_cache_entry_count(), 0u);
}

TEST(VocabCompilerCacheTest, ConcurrentFillersAllSeeTheFirstStoredItem) {
  Vocab v({{0, b("a")}});
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<int> computed(kThreads, -1);
  std::vector<std::shared_ptr<const ItemA>> used(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Vocab mine = v;  // each thread works through its own copy
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      used[t] = mine.vocab_derived_cache_get_or_compute<ItemA>([&] {
        computed[t] = t;
        return ItemA{t};
      });
    });
  }
  for (auto& th : threads) th.join();
  auto stored = v.vocab_derived_cache_get_internal<ItemA>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(v.compiler_cache_entry_count(), 1u);
  for (int t = 0; t < kThreads; ++t) {
    // A thread that computed uses its own item; one that hit uses the stored.
    if (computed[t] == t) {
      EXPECT_EQ(used[t]->value, t);
    } else {
      EXPECT_EQ(used[t], stored);
    }
  }
  // The stored item is one that some thread computed.
  EXPECT_EQ(computed[stored->value], stored->value);
  // After the race every filler hits.
  int calls = 0;
  EXPECT_EQ(v.vocab_derived_cache_get_or_compute<ItemA>([&] {
    ++calls;
    return ItemA{-1};
  }),
            stored);
  EXPECT_EQ(calls, 0);
}

TEST(VocabCompilerCacheTest, RelevantBytes) {
  const std::vector<TokenId> exact{9};
  struct Case {
    const char* name;
    Vocab vocab;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"entries ab and ba", Vocab::new_with_exact_token_ids({{0, b("ab")}, {1, b("ba")}}, exact), {0x61, 0x62}},
      {"no entries", Vocab::new_with_exact_token_ids({}, exact), {}},
      {"only empty strings", Vocab({{0, b("")}, {1, b("")}}), {}},
      {"extremes", Vocab({{0, TokenBytes{0xff, 0x00, 0x80}}}), {0x00, 0x80, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = c.vocab.relevant_bytes();
    EXPECT_EQ(*first, c.expected);
    Vocab copy = c.vocab;
    EXPECT_EQ(copy.relevant_bytes(), first);  // the same storage, through a copy too
    EXPECT_EQ(c.vocab.compiler_cache_entry_count(), 1u);
  }
}

}  // namespace
}  // namespace kestrix::vocab
