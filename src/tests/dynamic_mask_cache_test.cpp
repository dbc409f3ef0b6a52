#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/mask_cache_values.h"

namespace kestrix::runtime {
namespace {

using U32s = std::vector<std::uint32_t>;
using Kind = DynamicMaskCachePayload::Kind;

DynamicMaskStateKey key(std::uint32_t state) {
  return {{DynamicMaskLexerStateKey{DynamicMaskLexerStateKey::Exact{state}}, {}}};
}
DynamicMaskStatePredicate equals(const DynamicMaskStateKey& k) {
  return [k](const DynamicMaskStateKey& stored) { return stored == k; };
}

// A cache driven directly, with the capacity and baseline chosen per call.
struct Fixture {
  DynamicMaskCache cache;
  U32s baseline;
  void store(std::uint32_t k, std::uint64_t hash, const U32s& words, bool fast, std::size_t capacity) {
    cache.store(key(k), hash, words, fast, capacity, dynamic_mask_content_hash(words), baseline, false);
  }
  std::optional<U32s> copy(std::uint32_t k, std::uint64_t hash, std::size_t len) const {
    U32s out(len, 0xDEADBEEF);
    if (!cache.copy(hash, equals(key(k)), out, baseline)) return std::nullopt;
    return out;
  }
};

TEST(DynamicMaskCacheCapacity, BudgetAndBounds) {
  struct Case {
    std::size_t budget, words;
    std::optional<std::size_t> cap;
    std::size_t capacity;
  };
  const std::vector<Case> cases = {
      {32, 8192, std::nullopt, 1024}, {32, 256, std::nullopt, 4096},  {32, 1048576, std::nullopt, 64},
      {32, 0, std::nullopt, 4096},    {32, 8192, 64, 64},              {16, 8192, std::nullopt, 512},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dynamic_mask_cache_capacity(c.budget, c.words, c.cap), c.capacity) << c.budget << " " << c.words;
  }
}

TEST(DynamicMaskCacheCapacity, BudgetVariableText) {
  const std::vector<std::pair<std::optional<std::string_view>, std::size_t>> cases = {
      {"+16", 16}, {"16", 16}, {"1", 1},   {"64", 64},  {"0", 32},        {"65", 32},
      {"-1", 32},  {"+", 32},  {"ab", 32}, {"", 32},    {std::nullopt, 32},
  };
  for (const auto& [text, mib] : cases) {
    EXPECT_EQ(dynamic_mask_cache_budget_mib_from(text), mib) << (text ? *text : "<unset>");
  }
}

TEST(DynamicMaskCachePayloads, FormChoice) {
  struct Case {
    const char* name;
    U32s words;
    U32s baseline;
    Kind kind;
    std::size_t pairs;
  };
  const U32s ones(16, 0xFFFFFFFF);
  U32s ones_but_one = ones;
  ones_but_one[3] = 0;
  U32s sparse(16, 0);
  sparse[2] = 5;
  const std::vector<Case> cases = {
      {"all zero", U32s(16, 0), ones, Kind::SparseZero, 0},
      {"equal to the baseline", ones, ones, Kind::SparseAllOriginal, 0},
      {"one word off the baseline", ones_but_one, ones, Kind::SparseAllOriginal, 1},
      {"one non-zero word", sparse, ones, Kind::SparseZero, 1},
      {"half full", U32s{1, 0, 1, 0}, U32s{}, Kind::Dense, 0},
  };
  for (const auto& c : cases) {
    const auto p = dynamic_mask_cache_payload(c.words, c.baseline, false);
    EXPECT_EQ(p->kind, c.kind) << c.name;
    EXPECT_EQ(p->pairs.size(), c.pairs) << c.name;
    EXPECT_TRUE(p->matches(c.words, c.baseline)) << c.name;
    U32s out(c.words.size(), 7);
    EXPECT_TRUE(p->copy_into(out, c.baseline)) << c.name;
    EXPECT_EQ(out, c.words) << c.name;
  }
  EXPECT_EQ(dynamic_mask_cache_payload(U32s(16, 0), ones, true)->kind, Kind::Dense);
}

TEST(DynamicMaskCacheStore, ProbationThenAttach) {
  Fixture f;
  U32s scattered(64, 0);
  for (std::size_t i = 0; i < 40; ++i) scattered[i] = 1;
  f.store(1, 100, scattered, /*fast=*/true, 64);
  ASSERT_EQ(f.cache.entries.size(), 1u);
  EXPECT_EQ(f.cache.entries[0]->mask, nullptr);  // on probation
  EXPECT_FALSE(f.cache.has(100, equals(key(1))));
  EXPECT_EQ(f.copy(1, 100, 64), std::nullopt);
  f.store(1, 100, scattered, /*fast=*/true, 64);
  EXPECT_EQ(f.cache.entries.size(), 1u);
  EXPECT_EQ(f.copy(1, 100, 64), scattered);

  // A fast all-zero mask is stored at once.
  f.store(2, 200, U32s(64, 0), true, 64);
  ASSERT_NE(f.cache.entries[1]->mask, nullptr);
  EXPECT_EQ(f.cache.entries[1]->mask->kind, Kind::SparseZero);
  // The same mask through a slow walk is stored at once too.
  f.store(3, 300, scattered, false, 64);
  EXPECT_NE(f.cache.entries[2]->mask, nullptr);
}

TEST(DynamicMaskCacheStore, ExistingKeyChangesNothing) {
  Fixture f;
  f.store(1, 100, U32s{1, 2, 3}, false, 64);
  const auto payload = f.cache.entries[0]->mask;
  const auto next = f.cache.next_slot;
  f.store(1, 100, U32s{9, 9, 9}, false, 64);
  EXPECT_EQ(f.cache.entries.size(), 1u);
  EXPECT_EQ(f.cache.entries[0]->mask, payload);
  EXPECT_EQ(f.cache.next_slot, next);
  EXPECT_EQ(f.copy(1, 100, 3), (U32s{1, 2, 3}));
}

TEST(DynamicMaskCacheStore, FirstInFirstOutReplacement) {
  Fixture f;
  const std::size_t c = 64;
  for (std::uint32_t k = 0; k <= c; ++k) f.store(k, 1000 + k, U32s{k, 1, 1}, false, c);
  EXPECT_EQ(f.cache.entries.size(), c);
  EXPECT_EQ(f.cache.entries[0]->state, key(c));
  EXPECT_EQ(f.copy(0, 1000, 3), std::nullopt);
  EXPECT_FALSE(f.cache.by_hash.contains(1000));
  EXPECT_EQ(f.cache.by_hash.at(1000 + c), (absl::InlinedVector<std::size_t, 1>{0}));
  EXPECT_EQ(f.cache.next_slot, 1u);
  EXPECT_EQ(f.copy(c, 1000 + c, 3), (U32s{c, 1, 1}));
  EXPECT_EQ(f.copy(1, 1001, 3), (U32s{1, 1, 1}));
}

TEST(DynamicMaskCacheStore, SharedHashIsConfirmedOnTheKey) {
  Fixture f;
  f.store(1, 7, U32s{1, 0, 0, 0}, false, 64);
  f.store(2, 7, U32s{2, 0, 0, 0}, false, 64);
  EXPECT_EQ(f.cache.by_hash.at(7).size(), 2u);
  EXPECT_EQ(f.copy(1, 7, 4), (U32s{1, 0, 0, 0}));
  EXPECT_EQ(f.copy(2, 7, 4), (U32s{2, 0, 0, 0}));
  EXPECT_EQ(f.copy(3, 7, 4), std::nullopt);
}

TEST(DynamicMaskCacheStore, EqualMasksShareOnePayload) {
  Fixture f;
  const U32s mask{5, 6, 7, 8};
  f.store(1, 1, mask, false, 64);
  f.store(2, 2, mask, false, 64);
  EXPECT_EQ(f.cache.entries[0]->mask.get(), f.cache.entries[1]->mask.get());
  // A replaced payload is not kept alive by the index.
  std::weak_ptr<const DynamicMaskCachePayload> watch = f.cache.entries[0]->mask;
  f.cache.entries.clear();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(f.cache.values.get(dynamic_mask_content_hash(mask), mask, {}), nullptr);
}

TEST(DynamicMaskCacheLookup, BufferShapes) {
  Fixture f;
  f.baseline = U32s{0xF, 0xF};
  // Equal to the baseline: stored as SparseAllOriginal with no pairs; a
  // longer buffer gets zeros past the baseline.
  f.store(1, 1, U32s{0xF, 0xF}, false, 64);
  EXPECT_EQ(f.cache.entries[0]->mask->kind, Kind::SparseAllOriginal);
  EXPECT_EQ(f.copy(1, 1, 4), (U32s{0xF, 0xF, 0, 0}));
  // A dense payload answers only a buffer of its own length.
  f.store(2, 2, U32s{1, 2}, false, 64);
  EXPECT_EQ(f.cache.entries[1]->mask->kind, Kind::Dense);
  EXPECT_EQ(f.copy(2, 2, 3), std::nullopt);
  // A sparse pair beyond the buffer makes the lookup a miss.
  U32s sparse(16, 0);
  sparse[12] = 3;
  f.store(3, 3, sparse, false, 64);
  EXPECT_EQ(f.copy(3, 3, 8), std::nullopt);
  EXPECT_EQ(f.copy(3, 3, 16), sparse);
}

TEST(DynamicMaskCacheCap, EntryCap) {
  auto v = DynamicMaskVocab().with_mask_cache_entry_cap(0);
  EXPECT_EQ(v.mask_cache->value.entry_cap, 1u);
  v.cache_mask(key(1), 1, U32s{1}, false);
  v.cache_mask(key(2), 2, U32s{2}, false);
  EXPECT_EQ(v.mask_cache->value.entries.size(), 1u);
  EXPECT_FALSE(v.has_cached_mask_with_predicate(1, equals(key(1))));
  EXPECT_TRUE(v.has_cached_mask_with_predicate(2, equals(key(2))));
  EXPECT_EQ(DynamicMaskVocab().with_mask_cache_entry_cap(10000).mask_cache->value.entry_cap, 4096u);
  try {
    auto moved = std::move(v).with_mask_cache_entry_cap(8);
    ADD_FAILURE() << "no stop";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "assertion failed: cache.entries.is_empty()");
  }
}

TEST(DynamicMaskLexerStateKey, VariantsCompareByEveryField) {
  using K = DynamicMaskLexerStateKey;
  const std::vector<K> keys = {
      K{K::Exact{1}},           K{K::RecursiveExact{1}},          K{K::MaskProjection{1, false}},
      K{K::MaskProjection{1, true}}, K{K::TerminalObservation{1, 2, false}}, K{K::TerminalObservation{1, 3, false}},
      K{K::VirtualDenseProjection{0, 1, false}},
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
    }
    EXPECT_EQ(keys[i].hash(), K(keys[i]).hash());
  }
}

}  // namespace
}  // namespace kestrix::runtime
