#include "runtime/dynamic_mask/hot_scalar_cache.h"

#include <gtest/gtest.h>

#include "runtime/dynamic_mask/raw_high_memo.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

TEST(FullWalkHotScalarCache, HandsOutAtMost253Ids) {
  FullWalkHotScalarCache c;
  for (std::uint32_t s = 0; s < 253; ++s) ASSERT_EQ(c.intern(1000 + s), static_cast<std::uint8_t>(s));
  EXPECT_EQ(c.intern(5000), std::nullopt);
  EXPECT_EQ(c.intern(5001), std::nullopt);
  EXPECT_EQ(c.intern(1000 + 252), 252);
  EXPECT_EQ(c.intern(1000), 0);
  EXPECT_EQ(c.states.size(), 253u);
  ASSERT_EQ(c.rows.size(), 253u);
  for (std::uint8_t v : c.rows[252]) EXPECT_EQ(v, FullWalkHotScalarCache::kNotComputed);
}

TEST(FullWalkHotScalarCache, PersistStoreTakesAndReplaces) {
  auto tok = std::make_shared<const lexer::Tokenizer>();
  const HotPersistKey key{tok, 3};
  EXPECT_EQ(take_persisted_hot_cache(key), std::nullopt);

  FullWalkHotScalarCache one;
  one.intern(11);
  put_persisted_hot_cache(key, one);
  FullWalkHotScalarCache two;
  two.intern(22);
  put_persisted_hot_cache(key, two);  // replaces
  EXPECT_EQ(persisted_hot_cache_count(), 1u);
  EXPECT_EQ(take_persisted_hot_cache(HotPersistKey{tok, 4}), std::nullopt);  // other generation
  const auto got = take_persisted_hot_cache(key);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->states, std::vector<std::uint32_t>{22});
  EXPECT_EQ(take_persisted_hot_cache(key), std::nullopt);  // taken

  // A cache of a tokenizer that died is never handed to another one, even
  // one allocated at the same address.
  put_persisted_hot_cache(key, one);
  tok.reset();
  auto other = std::make_shared<const lexer::Tokenizer>();
  EXPECT_EQ(take_persisted_hot_cache(HotPersistKey{other, 3}), std::nullopt);
  put_persisted_hot_cache(HotPersistKey{other, 3}, two);
  EXPECT_EQ(persisted_hot_cache_count(), 1u);
  EXPECT_TRUE(take_persisted_hot_cache(HotPersistKey{other, 3}).has_value());
}

TEST(TaggedMemo, DirectMappedWithEviction) {
  TaggedMemo<256> memo;
  EXPECT_EQ(memo.lookup(0), std::nullopt);
  EXPECT_FALSE(memo.made());
  memo.insert((1030ull << 8) | 'a', 77);
  EXPECT_EQ(memo.lookup((1030ull << 8) | 'a'), 77u);
  EXPECT_EQ(memo.lookup((1030ull << 8) | 'b'), std::nullopt);
  // The empty key is never found before an insert puts it there.
  EXPECT_EQ(memo.lookup(TaggedMemo<256>::kEmptyKey), std::nullopt);

  // Two keys of one slot: the later insert wins.
  const std::uint64_t first = 5000;
  std::uint64_t second = first + 1;
  while (TaggedMemo<64>::slot_of(second) != TaggedMemo<64>::slot_of(first)) ++second;
  TaggedMemo<64> small;
  small.insert(first, 1);
  small.insert(second, 2);
  EXPECT_EQ(small.lookup(first), std::nullopt);
  EXPECT_EQ(small.lookup(second), 2u);
  // Keys that differ only above bit 31 share a slot but are told apart.
  small.insert(first | (1ull << 40), 3);
  EXPECT_EQ(small.lookup(first), std::nullopt);
  EXPECT_EQ(small.lookup(first | (1ull << 40)), 3u);
}

TEST(TaggedMemo, SlotFormula) {
  // ((k ^ k>>8 ^ k>>24) * 177) mod N, the multiply in 32 bits.
  const std::uint32_t k = 0x12345678u;
  const std::uint32_t mixed = (k ^ (k >> 8) ^ (k >> 24)) * 177u;
  EXPECT_EQ(TaggedMemo<256>::slot_of(k), mixed % 256);
  EXPECT_EQ(TaggedMemo<64>::slot_of(0xFFFFFFFF00000000ull | k), mixed % 64);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
