#include "kestrix/glr/ds/persistent_map.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/compact_map.h"

namespace kestrix::glr::ds {
namespace {

// Random inserts and erases against std::map; every earlier version taken as
// a copy must stay as it was (structure sharing never leaks a change).
TEST(PersistentMap, MatchesOrderedMapAndKeepsOldVersions) {
  std::mt19937 rng(7);
  PersistentMap<std::uint32_t, int> map;
  std::map<std::uint32_t, int> model;
  std::vector<std::pair<PersistentMap<std::uint32_t, int>, std::map<std::uint32_t, int>>> versions;
  for (int step = 0; step < 3000; ++step) {
    std::uint32_t key = rng() % 200;
    if (rng() % 3 == 0) {
      auto old = map.erase(key);
      auto it = model.find(key);
      ASSERT_EQ(old.has_value(), it != model.end());
      if (old) {
        EXPECT_EQ(*old, it->second);
        model.erase(it);
      }
    } else {
      int value = static_cast<int>(rng() % 1000);
      auto old = map.insert(key, value);
      auto it = model.find(key);
      ASSERT_EQ(old.has_value(), it != model.end());
      model[key] = value;
    }
    if (step % 300 == 0) versions.emplace_back(map, model);
  }
  versions.emplace_back(map, model);
  for (const auto& [m, expected] : versions) {
    ASSERT_EQ(m.size(), expected.size());
    std::vector<std::pair<std::uint32_t, int>> got;
    m.for_each([&](std::uint32_t k, int v) { got.emplace_back(k, v); });
    std::vector<std::pair<std::uint32_t, int>> want(expected.begin(), expected.end());
    EXPECT_EQ(got, want);
    for (std::uint32_t k = 0; k < 200; ++k) {
      const int* v = m.find(k);
      auto it = expected.find(k);
      ASSERT_EQ(v != nullptr, it != expected.end());
      if (v) {
        EXPECT_EQ(*v, it->second);
      }
    }
  }
}

TEST(PersistentMap, EqualityIsByContentWithSharedRootShortcut) {
  PersistentMap<std::uint32_t, int> a;
  PersistentMap<std::uint32_t, int> b;
  for (std::uint32_t k = 0; k < 10; ++k) a.insert(k, static_cast<int>(k));
  for (std::uint32_t k = 10; k-- > 0;) b.insert(k, static_cast<int>(k));
  EXPECT_FALSE(a.same_root(b));
  EXPECT_TRUE(a == b);
  auto c = a;
  EXPECT_TRUE(c.same_root(a));
  c.insert(3, 99);
  EXPECT_FALSE(c == a);
  EXPECT_EQ(*a.find(3), 3);
}

TEST(CompactMap, SwitchesFormOnFifthDistinctKeyOnly) {
  CompactMap<int> m;
  for (std::uint32_t k = 0; k < 4; ++k) m.insert(k, 1);
  EXPECT_FALSE(m.is_large());
  EXPECT_EQ(m.insert(2, 5), std::optional<int>(1));
  EXPECT_FALSE(m.is_large());
  EXPECT_FALSE(m.insert(9, 1).has_value());
  EXPECT_TRUE(m.is_large());
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(*m.find(2), 5);

  CompactOrdMap<int> o;
  o.insert(5, 1);
  o.insert(2, 1);
  EXPECT_FALSE(o.is_large());
  o.insert(3, 1);
  EXPECT_TRUE(o.is_large());
  std::vector<std::uint32_t> keys;
  o.for_each([&](std::uint32_t k, int) { keys.push_back(k); });
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{2, 3, 5}));
}

TEST(CompactMap, EqualityDependsOnFormAndStoredOrder) {
  CompactMap<int> a;
  CompactMap<int> b;
  a.insert(1, 1);
  a.insert(2, 2);
  b.insert(2, 2);
  b.insert(1, 1);
  EXPECT_FALSE(a == b);
  CompactMap<int> c = a;
  EXPECT_TRUE(a == c);
  CompactMap<int> small;
  CompactMap<int> large;
  for (std::uint32_t k = 0; k < 5; ++k) large.insert(k, 0);
  large.erase(4);
  for (std::uint32_t k = 0; k < 4; ++k) small.insert(k, 0);
  EXPECT_FALSE(small == large);
}

}  // namespace
}  // namespace kestrix::glr::ds
