#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kestrix/weight/scoped_cache.h"
#include "src/memo.h"

namespace kestrix::weight {
namespace {

using namespace testing;

TEST(WeightMemo, UnionIsRememberedPerThreadForBothOrders) {
  clear_weight_op_caches();
  const Weight a = w({{0, 9, ids({1})}}), b = w({{5, 14, ids({2})}});
  const Weight ab = a.union_with(b);
  const auto before = weight_cache_stats().current_thread_weight_ops;
  EXPECT_EQ(before, 1u);
  EXPECT_TRUE(b.union_with(a).same_as(ab));
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 1u);
  // Another thread computes it afresh (its own memo starts empty).
  std::uint64_t other_ops = 99;
  std::thread([&] {
    EXPECT_TRUE(b.union_with(a).same_as(ab));
    other_ops = weight_cache_stats().current_thread_weight_ops;
  }).join();
  EXPECT_EQ(other_ops, 1u);
  // Differences are keyed in operand order.
  (void)a.difference(b);
  (void)b.difference(a);
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 3u);
}

TEST(WeightMemo, GenerationBumpEmptiesEveryMemoOnNextUse) {
  const Weight a = w({{0, 9, ids({1, 2})}, {20, 20, ids({3})}}), b = w({{5, 14, ids({2, 3})}, {30, 30, ids({4})}});
  (void)a.union_with(b);
  (void)a.intersection(b);
  (void)a.structural_hash_cached();
  const WeightCacheStats s0 = weight_cache_stats();
  EXPECT_GE(s0.current_thread_weight_ops, 1u);
  EXPECT_GE(s0.current_thread_public_intersections, 1u);
  clear_weight_op_caches();
  const WeightCacheStats s1 = weight_cache_stats();
  EXPECT_EQ(s1.weight_op_generation, s0.weight_op_generation + 1);
  EXPECT_EQ(s1.weight_hash_generation, s0.weight_hash_generation + 1);
  EXPECT_EQ(s1.current_thread_weight_ops, s0.current_thread_weight_ops);  // lazily emptied
  const Weight c = w({{100, 100, ids({1})}});
  (void)a.union_with(c);
  (void)a.intersection(c);
  (void)c.structural_hash_cached();
  const WeightCacheStats s2 = weight_cache_stats();
  EXPECT_EQ(s2.current_thread_weight_ops, 1u);
  EXPECT_EQ(s2.current_thread_public_intersections, 1u);
  EXPECT_EQ(s2.current_thread_weight_hashes, 1u);

  const WeightCacheStats before = weight_cache_stats();
  clear_stale_weights();
  EXPECT_EQ(weight_cache_stats().weight_op_generation, before.weight_op_generation);
  clear_weight_caches();
  const WeightCacheStats after = weight_cache_stats();
  EXPECT_EQ(after.weight_entries, after.live_weight_entries);
  EXPECT_EQ(after.token_set_entries, after.live_token_set_entries);
}

TEST(WeightMemo, DeadResultsAreRecomputedAndPrunedEvery1024Stores) {
  clear_weight_op_caches();
  const Weight a = w({{0, 9, ids({1})}}), b = w({{5, 14, ids({2})}});
  std::uintptr_t first;
  {
    const Weight r = a.union_with(b);
    first = r.ptr_key();
  }
  const Weight again = a.union_with(b);  // the result died: computed anew
  EXPECT_NE(again.ptr_key(), first);
  EXPECT_TRUE(again == w({{0, 4, ids({1})}, {5, 9, ids({1, 2})}, {10, 14, ids({2})}}));

  clear_weight_op_caches();
  std::vector<Weight> keep;
  for (std::uint32_t i = 0; i < 1024; ++i) {
    const Weight x = w({{i, i, ids({i})}});
    keep.push_back(x);
    memo::store_weight_op(memo::Op::Difference, x, a, Weight::empty());
  }
  EXPECT_EQ(memo::current_thread_sizes().stores_since_prune, 1024u);
  memo::store_weight_op(memo::Op::Difference, a, b, Weight::empty());
  // The 1025th store pruned first, then counted itself.
  EXPECT_EQ(memo::current_thread_sizes().stores_since_prune, 1u);
}

TEST(WeightMemo, PublicIntersectionMemoIsBounded) {
  clear_weight_op_caches();
  const Weight a = w({{0, 0, ids({1})}});
  std::vector<Weight> keep;
  keep.reserve(memo::kMaxPublicIntersections + 1);
  for (std::uint32_t i = 0; i < memo::kMaxPublicIntersections; ++i) {
    keep.push_back(finalize_weight_map_artifact_local(a.map()));
    memo::store_public_intersection(keep.back(), a, a);
  }
  EXPECT_EQ(weight_cache_stats().current_thread_public_intersections, memo::kMaxPublicIntersections);
  memo::store_public_intersection(a, Weight::all(), a);
  EXPECT_EQ(weight_cache_stats().current_thread_public_intersections, 1u);
}

TEST(WeightMemo, ScopedCacheKeepsResultsAndKeysByOrder) {
  const Weight a = w({{0, 9, ids({1})}}), b = w({{5, 14, ids({2})}});
  ScopedWeightOpCache cache;
  EXPECT_TRUE(cache.union_with(Weight::all(), Weight::empty()).same_as(Weight::all()));
  EXPECT_TRUE(cache.intersection(Weight::empty(), Weight::all()).same_as(Weight::empty()));
  EXPECT_TRUE(cache.difference(Weight::all(), a).same_as(Weight::all()));
  EXPECT_TRUE(cache.union_all(std::vector<Weight>{a, Weight::all(), b}).same_as(Weight::all()));
  EXPECT_TRUE(cache.union_all(std::vector<Weight>{Weight::empty(), Weight::empty()}).same_as(Weight::empty()));

  std::uintptr_t u;
  {
    const Weight r = cache.union_with(a, b);
    u = r.ptr_key();
  }
  // The cache holds the result alive: the reversed pair gets the same handle.
  EXPECT_EQ(cache.union_with(b, a).ptr_key(), u);
  EXPECT_EQ(cache.union_entries(), 1u);
  (void)cache.difference(a, b);
  (void)cache.difference(b, a);
  EXPECT_EQ(cache.difference_entries(), 2u);
  // Generations do not touch it.
  clear_weight_op_caches();
  EXPECT_EQ(cache.union_with(a, b).ptr_key(), u);
}

// Many threads intern equal and different content while others sweep: one
// handle per content, and no live weight is lost.
TEST(WeightInterning, ConcurrentInterningGivesOneHandlePerContent) {
  constexpr int kThreads = 6;
  constexpr std::uint32_t kContents = 400;
  std::vector<std::vector<Weight>> got(kThreads);
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop.load()) clear_stale_weights();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        got[t].clear();
        for (std::uint32_t c = 0; c < kContents; ++c) {
          const std::uint32_t k = (c * 7 + static_cast<std::uint32_t>(t)) % kContents;  // different orders
          got[t].push_back(w({{k, k + 2, ids({k, k + 100})}, {k + 10, k + 10, ids({5})}}));
          // A temporary that dies at once feeds the clean-up.
          (void)w({{k + 50000, k + 50000, ids({static_cast<std::uint32_t>(t)})}});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  sweeper.join();
  for (std::uint32_t c = 0; c < kContents; ++c) {
    const std::uint32_t k0 = (c * 7) % kContents;
    for (int t = 1; t < kThreads; ++t) {
      // Thread t interned content k0 at position c' with (c' * 7 + t) % n == k0.
      for (std::uint32_t c2 = 0; c2 < kContents; ++c2) {
        if ((c2 * 7 + static_cast<std::uint32_t>(t)) % kContents == k0) {
          ASSERT_TRUE(got[t][c2].same_as(got[0][c])) << "content " << k0;
        }
      }
    }
    EXPECT_TRUE(got[0][c].same_as(w({{k0, k0 + 2, ids({k0, k0 + 100})}, {k0 + 10, k0 + 10, ids({5})}})));
  }
}

TEST(WeightInterning, CleanupEvery1024InsertsUnlessDeferred) {
  // Ending the last guard sweeps and resets the counters.
  WeightInternerCleanupDeferral reset;
  reset.finish();
  reset.finish();  // a second end changes nothing
  {
    WeightInternerCleanupDeferral guard;
    for (std::uint32_t i = 0; i < 3000; ++i) (void)w({{i, i, ids({900000 + i})}});
    const WeightCacheStats s = weight_cache_stats();
    EXPECT_GE(s.weight_entries - s.live_weight_entries, 2000u);  // nothing swept while deferred
  }
  WeightCacheStats s = weight_cache_stats();
  EXPECT_EQ(s.weight_entries, s.live_weight_entries);
  // Counters are 0 now: 1023 counted inserts of dying weights leave their
  // dead references, the 1024th sweeps. Each weight inserts one token set
  // and one weight.
  for (std::uint32_t i = 0; i < 1023; ++i) (void)w({{i, i, ids({800000 + i})}});
  s = weight_cache_stats();
  EXPECT_GE(s.weight_entries - s.live_weight_entries, 1000u);
  (void)w({{0, 0, ids({799999})}});
  s = weight_cache_stats();
  EXPECT_LE(s.weight_entries - s.live_weight_entries, 1u);
}

}  // namespace
}  // namespace kestrix::weight
