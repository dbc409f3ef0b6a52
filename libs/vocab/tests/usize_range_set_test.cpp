#include "kestrix/vocab/usize_range_set.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kestrix::vocab {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// gtest cannot print unsigned __int128, so counts are compared as two halves.
std::pair<std::uint64_t, std::uint64_t> halves(u128 v) {
  return {static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)};
}

std::vector<std::size_t> values(const UsizeRangeSet& s) {
  std::vector<std::size_t> out;
  s.for_each([&](std::size_t v) { out.push_back(v); });
  return out;
}

TEST(UsizeRangeSetTest, NormalisesOverlappingAndAdjacentRanges) {
  struct Case {
    const char* name;
    std::vector<UsizeRange> input;
    std::vector<UsizeRange> ranges;
    std::uint64_t len;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0},
      {"reversed range is ignored", {{5, 4}}, {}, 0},
      {"adjacent merge", {{4, 6}, {0, 3}}, {{0, 6}}, 7},
      {"gap of one stays", {{0, 3}, {5, 6}}, {{0, 3}, {5, 6}}, 6},
      {"overlap and containment", {{10, 20}, {12, 13}, {18, 25}, {1, 1}}, {{1, 1}, {10, 25}}, 17},
      {"ends at the largest value", {{kMax, kMax}, {kMax - 1, kMax - 1}}, {{kMax - 1, kMax}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsizeRangeSet s = UsizeRangeSet::from_ranges(c.input);
    EXPECT_EQ(std::vector<UsizeRange>(s.ranges().begin(), s.ranges().end()), c.ranges);
    EXPECT_EQ(halves(s.len()), halves(c.len));
  }
}

TEST(UsizeRangeSetTest, CountsTheFullRangeInOneHundredTwentyEightBits) {
  UsizeRangeSet full = UsizeRangeSet::from_ranges({{0, kMax}});
  EXPECT_EQ(halves(full.len()), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));  // 2^64

  // The same through inserts and unions that meet at the top.
  UsizeRangeSet top;
  top.insert_range(kMax / 2 + 1, kMax);
  UsizeRangeSet bottom;
  bottom.insert_range(0, kMax / 2);
  const UsizeRangeSet* parts[] = {&top, &bottom};
  EXPECT_EQ(UsizeRangeSet::union_of(parts), full);
  top.union_with(bottom);
  EXPECT_EQ(top, full);
  EXPECT_EQ(halves(top.len()), halves(full.len()));

  UsizeRangeSet almost = UsizeRangeSet::from_ranges({{1, kMax}});
  EXPECT_EQ(halves(almost.len()), (std::pair<std::uint64_t, std::uint64_t>{0, kMax}));
}

TEST(UsizeRangeSetTest, InsertsInAnyOrderAndIteratesAscending) {
  UsizeRangeSet s;
  for (std::size_t v : {7, 3, 4, 9, 3, 8, 0}) s.insert(v);
  EXPECT_EQ(values(s), (std::vector<std::size_t>{0, 3, 4, 7, 8, 9}));
  EXPECT_EQ(std::vector<UsizeRange>(s.ranges().begin(), s.ranges().end()),
            (std::vector<UsizeRange>{{0, 0}, {3, 4}, {7, 9}}));
  EXPECT_EQ(halves(s.len()), halves(6));
  for (std::size_t v : {0, 3, 4, 7, 9}) EXPECT_TRUE(s.contains(v)) << v;
  for (std::size_t v : {1, 2, 5, 6, 10}) EXPECT_FALSE(s.contains(v)) << v;

  UsizeRangeSet edge;
  edge.insert(kMax);
  EXPECT_EQ(values(edge), (std::vector<std::size_t>{kMax}));
  EXPECT_TRUE(edge.contains(kMax));
}

}  // namespace
}  // namespace kestrix::vocab
