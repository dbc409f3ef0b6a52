// The per-state mask cache: hits within a generation, invalidation by a
// commit, empty caches in copies, the stores' dense sets, prefill, and the
// read-once switch that disables the cache for the Dynamic backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "runtime/mask/entry.h"
#include "tests/mask/fixtures.h"

namespace kestrix::runtime::mask::testing {
namespace {

bool cache_disabled_in_this_process() { return std::getenv("KESTRIX_DISABLE_DYNAMIC_MASK_CACHE") != nullptr; }

// A marker entry the engine would never compute: "b" at the start.
const std::vector<std::uint32_t> kMarker = {bit(1)};

TEST(MaskCache, SecondRequestOfAGenerationIsServedFromTheEntry) {
  if (cache_disabled_in_this_process()) GTEST_SKIP() << "the cache is disabled in this process";
  const auto c = pairs_with_end();
  ConstraintState s = state_after(c, "");
  const auto computed = s.mask();
  ASSERT_TRUE(s.mask_cache.has_value());
  EXPECT_EQ(s.mask_cache->generation, 0u);
  EXPECT_EQ(s.mask_cache->words, std::vector<std::uint32_t>{computed[0]});
  // Replace the entry: the next request returns it (finished), not a fresh
  // computation.
  s.store_mask_cache_reuse_dense(kMarker);
  EXPECT_EQ(s.mask(), (std::vector<std::uint32_t>{bit(1), 0}));
  // A copy starts without an entry and computes.
  const ConstraintState copy(s);
  EXPECT_FALSE(copy.mask_cache.has_value());
  EXPECT_EQ(copy.mask(), computed);
  // A commit that moves the stacks makes the entry stale.
  ASSERT_TRUE(s.commit_token(0).ok());
  EXPECT_EQ(s.mask()[0], bit(0) | bit(1) | bit(2) | bit(3));
  EXPECT_EQ(s.mask_cache->generation, s.generation);
}

TEST(MaskCache, LookupAndStores) {
  const auto c = pairs_with_end();
  ConstraintState s = state_after(c, "");
  std::vector<std::uint32_t> words{7};
  EXPECT_FALSE(s.try_fill_mask_from_cache(words));
  EXPECT_EQ(words[0], 7u) << "a miss leaves the words alone";

  const std::vector<std::uint64_t> dense = {0x3, 0x10};
  s.store_mask_cache(kMarker, dense);
  EXPECT_EQ(s.mask_cache->dense, dense);
  EXPECT_TRUE(s.try_fill_mask_from_cache(words));
  EXPECT_EQ(words, kMarker);
  s.store_mask_cache_reuse_dense(std::vector<std::uint32_t>{bit(3)});
  EXPECT_TRUE(s.mask_cache->dense.empty()) << "words alone never keep an older dense set";
  EXPECT_EQ(s.mask_cache->words, std::vector<std::uint32_t>{bit(3)});

  // Another generation misses; a different length is a broken invariant.
  ASSERT_TRUE(s.commit_token(0).ok());
  EXPECT_FALSE(s.try_fill_mask_from_cache(words));
  s.store_mask_cache_reuse_dense(kMarker);
  std::vector<std::uint32_t> two(2, 0);
  EXPECT_EQ(invariant_failure([&] { (void)s.try_fill_mask_from_cache(two); }),
            "mask cache entry holds 1 words where 2 were requested");
}

TEST(MaskCache, PrefillStoresTheBodyOnceAndKeepsAValidEntry) {
  const auto c = pairs_with_end();
  ConstraintState s = state_after(c, "");
  s.prefill_mask_cache();
  ASSERT_TRUE(s.mask_cache.has_value());
  EXPECT_EQ(s.mask_cache->generation, 0u);
  EXPECT_EQ(s.mask_cache->words, std::vector<std::uint32_t>{bit(0) | bit(2) | bit(3) | bit(kSpecialX)});
  // An entry of the current generation is never recomputed.
  s.store_mask_cache_reuse_dense(kMarker);
  s.prefill_mask_cache();
  EXPECT_EQ(s.mask_cache->words, kMarker);
  // A body of zero words (end tokens only) prefills an empty entry.
  auto ends_only = pairs_with_end();
  ends_only->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>();
  ends_only->special_token_terminals.clear();
  ends_only->rebuild_dynamic_runtime_caches();
  ASSERT_EQ(body_word_count(*ends_only), 0u);
  const ConstraintState e = ConstraintState::start_dynamic(ends_only);
  e.prefill_mask_cache();
  ASSERT_TRUE(e.mask_cache.has_value());
  EXPECT_TRUE(e.mask_cache->words.empty());
  EXPECT_EQ(e.mask(), std::vector<std::uint32_t>(2, 0)) << "no token can start; the start does not accept";
}

// Run by CTest in a process with KESTRIX_DISABLE_DYNAMIC_MASK_CACHE set.
TEST(MaskCache, DisabledCacheIsNeitherReadNorWritten) {
  if (!cache_disabled_in_this_process()) GTEST_SKIP() << "needs KESTRIX_DISABLE_DYNAMIC_MASK_CACHE at start";
  const auto c = pairs_with_end();
  const ConstraintState s = state_after(c, "");
  const auto computed = s.mask();
  EXPECT_FALSE(s.mask_cache.has_value());
  s.store_mask_cache_reuse_dense(kMarker);
  EXPECT_EQ(s.mask(), computed);
  // Prefill still stores.
  const ConstraintState fresh = state_after(c, "");
  fresh.prefill_mask_cache();
  EXPECT_TRUE(fresh.mask_cache.has_value());
}

}  // namespace
}  // namespace kestrix::runtime::mask::testing
