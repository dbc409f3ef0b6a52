#include "kestrix/compiler/runtime_dynamic_vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::compiler {
namespace {

using U32s = std::vector<std::uint32_t>;

vocab::Vocab make_vocab(const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  std::vector<vocab::Vocab::Pair> pairs;
  for (const auto& [id, s] : tokens) pairs.emplace_back(id, vocab::TokenBytes(s.begin(), s.end()));
  return vocab::Vocab(std::move(pairs));
}

runtime::DynamicMaskStateKey key(std::uint32_t state) {
  return {{runtime::DynamicMaskLexerStateKey{runtime::DynamicMaskLexerStateKey::Exact{state}}, {}}};
}

TEST(RuntimeDynamicVocab, PreparedOnceFreshInstancesApart) {
  if (!ordered_vocab_cache_enabled() || ordered_vocab_cache_capacity() == 0) GTEST_SKIP() << "caching is off";
  // Ids 3 and 9 share bytes: one position listing both.
  const auto v = make_vocab({{3, "ab"}, {1, "b"}, {9, "ab"}, {0, "a"}});
  const auto artifacts = get_ordered_vocab_trie_artifacts_for_vocab(v).first;
  const auto prepared = prepared_runtime_dynamic_vocab(artifacts);
  EXPECT_EQ(prepared_runtime_dynamic_vocab(get_ordered_vocab_trie_artifacts_for_vocab(v).first), prepared);
  // Positions "a", "ab", "b" in byte order, with their original ids.
  EXPECT_EQ(*prepared->canonical_original_token_offsets, (U32s{0, 1, 3, 4}));
  EXPECT_EQ(*prepared->canonical_original_tokens, (U32s{0, 3, 9, 1}));
  EXPECT_EQ(*prepared->all_original_token_words, (U32s{(1u << 0) | (1u << 1) | (1u << 3) | (1u << 9)}));

  const auto first = runtime_dynamic_vocab_for_recursive_provider(v);
  const auto second = runtime_dynamic_vocab_for_recursive_provider(v);
  EXPECT_EQ(first.trie.get(), prepared->trie.get());
  EXPECT_EQ(second.trie.get(), prepared->trie.get());
  const U32s mask{0x3};
  first.cache_mask(key(1), 11, mask, false);
  EXPECT_FALSE(second.has_cached_mask_with_predicate(
      11, [](const runtime::DynamicMaskStateKey& k) { return k == key(1); }));
  EXPECT_FALSE(prepared->has_cached_mask_with_predicate(
      11, [](const runtime::DynamicMaskStateKey& k) { return k == key(1); }));
}

}  // namespace
}  // namespace kestrix::compiler
