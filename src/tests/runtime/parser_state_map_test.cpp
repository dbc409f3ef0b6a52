#include "kestrix/runtime/state/parser_state_map.h"

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/build.h"

namespace kestrix::runtime {
namespace {

namespace lg = glr::ds::leveled_gss;

Gss stack(std::vector<std::uint32_t> states) {
  return lg::from_single_stack<glr::accumulator::TerminalsDisallowed>(std::move(states), {});
}

std::vector<std::uint32_t> keys(const ParserStateMap& m) {
  std::vector<std::uint32_t> k;
  for (const auto& e : m) k.push_back(e.first);
  return k;
}

TEST(ParserStateMap, InsertKeepsKeysSortedAndReturnsWhatWasThere) {
  ParserStateMap m;
  EXPECT_EQ(m.insert(5, stack({0, 1})), std::nullopt);
  EXPECT_EQ(m.insert(2, stack({0, 2})), std::nullopt);
  EXPECT_EQ(m.insert(9, stack({0, 3})), std::nullopt);
  EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{2, 5, 9}));
  const auto old = m.insert(5, stack({0, 4}));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, stack({0, 1}));
  EXPECT_EQ(m.values_for(5)[0].second, stack({0, 4}));
}

TEST(ParserStateMap, InsertOverDuplicatesReturnsTheirMerge) {
  ParserStateMap::Entries e;
  e.emplace_back(3, stack({0, 1}));
  e.emplace_back(3, stack({0, 2}));
  e.emplace_back(7, stack({0, 5}));
  ParserStateMap m = ParserStateMap::from_sorted_entries(std::move(e));
  const auto old = m.insert(3, stack({0, 9}));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, merge_gss(stack({0, 1}), stack({0, 2})));
  EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(m.values_for(3)[0].second, stack({0, 9}));
}

TEST(ParserStateMap, MergeInsertTreatsEmptyGraphsAsAbsent) {
  ParserStateMap m;
  m.merge_insert(4, stack({0, 1}));
  m.merge_insert(4, Gss());
  EXPECT_EQ(m.values_for(4)[0].second, stack({0, 1}));

  ParserStateMap n;
  n.merge_insert(4, Gss());
  n.merge_insert(4, stack({0, 2}));
  EXPECT_EQ(n.size(), 1u);
  EXPECT_EQ(n.values_for(4)[0].second, stack({0, 2}));

  m.merge_insert(4, stack({0, 2}));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.values_for(4)[0].second, merge_gss(stack({0, 2}), stack({0, 1})));
}

TEST(ParserStateMap, NormalizeMergesNeighboursAndLeavesCleanMapsAlone) {
  ParserStateMap::Entries e;
  e.emplace_back(1, stack({0, 1}));
  e.emplace_back(1, stack({0, 2}));
  e.emplace_back(2, stack({0, 3}));
  e.emplace_back(2, stack({0, 4}));
  e.emplace_back(2, stack({0, 5}));
  ParserStateMap m = ParserStateMap::from_sorted_entries(std::move(e));
  m.normalize_duplicate_keys();
  EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(m.values_for(1)[0].second, merge_gss(stack({0, 2}), stack({0, 1})));

  // No neighbouring duplicates: untouched, even out of order.
  ParserStateMap::Entries u;
  u.emplace_back(8, stack({0, 1}));
  u.emplace_back(3, stack({0, 2}));
  ParserStateMap clean = ParserStateMap::from_sorted_entries(std::move(u));
  const auto* before = clean.entries().data();
  clean.normalize_duplicate_keys();
  EXPECT_EQ(keys(clean), (std::vector<std::uint32_t>{8, 3}));
  EXPECT_EQ(clean.entries().data(), before);
}

TEST(ParserStateMap, GrowsPastInlineStorageSorted) {
  ParserStateMap m;
  for (std::uint32_t i = 0; i < 100; ++i) m.merge_insert((i * 37) % 101, stack({0, i}));
  EXPECT_EQ(m.size(), 100u);
  EXPECT_FALSE(m.is_inline());
  const auto k = keys(m);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
  EXPECT_EQ(std::adjacent_find(k.begin(), k.end()), k.end());
}

TEST(ParserStateMap, RetainKeepsOrder) {
  ParserStateMap m;
  for (std::uint32_t i : {1u, 2u, 3u, 4u}) m.insert(i, i % 2 ? stack({0, i}) : Gss());
  m.retain([](std::uint32_t, const Gss& g) { return !g.is_empty(); });
  EXPECT_EQ(keys(m), (std::vector<std::uint32_t>{1, 3}));
}

}  // namespace
}  // namespace kestrix::runtime
