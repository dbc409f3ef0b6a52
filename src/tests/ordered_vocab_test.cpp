#include "kestrix/compiler/ordered_vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::compiler {
namespace {

vocab::Vocab make_vocab(const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  std::vector<vocab::Vocab::Pair> pairs;
  for (const auto& [id, s] : tokens) pairs.emplace_back(id, vocab::TokenBytes(s.begin(), s.end()));
  return vocab::Vocab(std::move(pairs));
}

std::vector<std::string> strings(const OrderedVocab& ov) {
  std::vector<std::string> out;
  for (const auto& s : ov.byte_strings) out.emplace_back(s.begin(), s.end());
  return out;
}

TEST(OrderedVocab, SortsDistinctStringsAndKeepsEveryId) {
  const auto v = make_vocab({{5, "b"}, {1, "a"}, {3, "ab"}, {2, "a"}, {0, ""}, {7, "\xff"}, {6, "B"}});
  const OrderedVocab ov = build_ordered_vocab(v.iter());
  EXPECT_EQ(strings(ov), (std::vector<std::string>{"", "B", "a", "ab", "b", "\xff"}));
  EXPECT_EQ(*ov.position_ids, (std::vector<std::vector<std::uint32_t>>{{0}, {6}, {1, 2}, {3}, {5}, {7}}));
  EXPECT_EQ(ov.original_len, 8u);
  const auto tree = build_ordered_vocab_prefix_tree(ov.byte_strings);
  EXPECT_TRUE(tree.has_empty_string_token());
  EXPECT_EQ(tree.max_token_id(), 5u);

  const OrderedVocab three = build_ordered_vocab(make_vocab({{0, "b"}, {1, "ab"}, {2, "a"}}).iter());
  EXPECT_EQ(strings(three), (std::vector<std::string>{"a", "ab", "b"}));
  const OrderedVocab none = build_ordered_vocab(vocab::Vocab().iter());
  EXPECT_TRUE(none.byte_strings.empty());
  EXPECT_EQ(none.original_len, 0u);
}

TEST(OrderedVocabCache, SettingsFollowTheirParsingRules) {
  const std::pair<std::optional<std::string>, bool> switches[] = {
      {std::nullopt, true}, {"FALSE", false}, {" 0 ", false}, {"0", false}, {"no", true}, {"", true}, {"off", true},
  };
  for (const auto& [value, on] : switches) EXPECT_EQ(parse_ordered_vocab_cache_switch(value), on) << value.value_or("<unset>");
  const std::pair<std::optional<std::string>, std::size_t> capacities[] = {
      {std::nullopt, 4}, {"0", 0}, {" 8", 4}, {"8 ", 4}, {"+8", 8}, {"12", 12}, {"", 4}, {"+", 4}, {"-1", 4},
      {"99999999999999999999999", 4},
  };
  for (const auto& [value, n] : capacities) EXPECT_EQ(parse_ordered_vocab_cache_capacity(value), n) << value.value_or("<unset>");
}

TEST(OrderedVocabCache, HitsShareOneEntryAndEvictTheLeastRecent) {
  OrderedVocabCache cache(4);
  const auto a = make_vocab({{0, "a"}, {1, "b"}});
  auto [first, r1] = cache.fetch(a.iter());
  EXPECT_EQ(r1.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(r1.cache_entries, 1u);
  auto [second, r2] = cache.fetch(a.iter());
  auto [third, r3] = cache.fetch(a.iter());
  EXPECT_EQ(r2.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(second.ordered_vocab, first.ordered_vocab);
  EXPECT_EQ(second.prefix_tree, first.prefix_tree);
  // Hits share the entry's cells; the miss's caller has cells of its own.
  EXPECT_EQ(second.safe_slice_token_bytes, third.safe_slice_token_bytes);
  EXPECT_NE(first.safe_slice_token_bytes, second.safe_slice_token_bytes);

  const auto b = make_vocab({{0, "b"}});
  const auto c = make_vocab({{0, "c"}});
  const auto d = make_vocab({{0, "d"}});
  const auto e = make_vocab({{0, "e"}});
  for (const auto* v : {&b, &c, &d}) EXPECT_EQ(cache.fetch(v->iter()).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(cache.size(), 4u);
  // Fetching a makes it the most recent, so e evicts b, and b then evicts c.
  EXPECT_EQ(cache.fetch(a.iter()).second.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(cache.fetch(e.iter()).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(cache.fetch(b.iter()).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(cache.fetch(a.iter()).second.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(cache.fetch(d.iter()).second.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(cache.fetch(c.iter()).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(cache.size(), 4u);
}

TEST(OrderedVocabCache, EqualKeysWithOtherBytesNeverShareAnEntry) {
  // Every vocabulary hashes alike here: only verification tells them apart.
  OrderedVocabCache cache(4, [](const vocab::VocabEntries&) { return std::uint64_t{42}; });
  const auto x = make_vocab({{0, "ab"}, {3, "c"}});
  const auto y = make_vocab({{0, "ba"}, {3, "c"}});
  const auto z = make_vocab({{0, "ab"}, {3, "d"}});
  EXPECT_EQ(cache.fetch(x.iter()).second.status, OrderedVocabCacheStatus::Miss);
  auto [ya, yr] = cache.fetch(y.iter());
  EXPECT_EQ(yr.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(strings(*ya.ordered_vocab), (std::vector<std::string>{"ba", "c"}));
  auto [za, zr] = cache.fetch(z.iter());
  EXPECT_EQ(zr.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(strings(*za.ordered_vocab), (std::vector<std::string>{"ab", "d"}));
  auto [xa, xr] = cache.fetch(x.iter());
  EXPECT_EQ(xr.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(strings(*xa.ordered_vocab), (std::vector<std::string>{"ab", "c"}));
}

TEST(OrderedVocabCache, VocabularyCacheReturnsTheSameArtifacts) {
  if (!ordered_vocab_cache_enabled() || ordered_vocab_cache_capacity() == 0) GTEST_SKIP() << "caching is off";
  const auto v = make_vocab({{0, "ab"}, {1, "abc"}, {2, "b"}, {3, "xa"}, {4, "ab"}});
  const ds::U8Set a_byte = ds::U8Set::from_bytes(std::vector<std::uint8_t>{'a'});
  // Nothing is built for the candidates question.
  EXPECT_EQ(prepared_proper_prefix_byte_candidates(v, a_byte), std::nullopt);
  auto [first, r1] = get_ordered_vocab_trie_artifacts_for_vocab(v);
  auto [second, r2] = get_ordered_vocab_trie_artifacts_for_vocab(v);
  EXPECT_EQ(r1.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(r2.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(first.ordered_vocab, second.ordered_vocab);
  EXPECT_EQ(first.runtime_dynamic_vocab, second.runtime_dynamic_vocab);
  // A copy of the vocabulary shares its cache; an equal but separate one does not.
  const vocab::Vocab copy = v;
  EXPECT_EQ(get_ordered_vocab_trie_artifacts_for_vocab(copy).first.ordered_vocab, first.ordered_vocab);
  const auto twin = make_vocab({{0, "ab"}, {1, "abc"}, {2, "b"}, {3, "xa"}, {4, "ab"}});
  EXPECT_EQ(get_ordered_vocab_trie_artifacts_for_vocab(twin).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(prepared_proper_prefix_byte_candidates(v, a_byte), (std::vector<std::uint32_t>{0, 1, 4}));
}

}  // namespace
}  // namespace kestrix::compiler
