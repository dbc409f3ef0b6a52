#include "kestrix/ds/range_set.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::ds {
namespace {

constexpr std::uint32_t kMax = kU32Max;

// A set model over the ids a test touches: a plain ordered set.
using Model = std::set<std::uint32_t>;

Model model_of(const U32RangeSet& s) {
  Model m;
  for (const U32Range& r : s.ranges()) {
    for (std::uint64_t v = r.start; v <= r.end; ++v) m.insert(static_cast<std::uint32_t>(v));
  }
  return m;
}

void expect_canonical(const U32RangeSet& s) {
  auto r = s.ranges();
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_LE(r[i].start, r[i].end);
    if (i > 0) { EXPECT_LT(std::uint64_t{r[i - 1].end} + 1, r[i].start) << s.to_string(); }
  }
}

TEST(U32RangeSet, InsertMergesTouchingAndOverlapping) {
  struct Case {
    std::vector<U32Range> inserts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{5, 9}, {10, 12}}, "{5..=12}"},
      {{{10, 12}, {5, 9}}, "{5..=12}"},
      {{{5, 9}, {11, 12}}, "{5..=9, 11..=12}"},
      {{{0, 0}, {kMax, kMax}, {1, kMax - 1}}, "{0..=4294967295}"},
      {{{20, 30}, {0, 5}, {4, 25}}, "{0..=30}"},
      {{{3, 2}}, "{}"},  // start above end is ignored by insert
      {{{63, 64}, {65, 127}, {128, 128}}, "{63..=128}"},
  };
  for (const Case& c : cases) {
    U32RangeSet s;
    for (const U32Range& r : c.inserts) s.insert(r.start, r.end);
    EXPECT_EQ(s.to_string(), c.expected);
    expect_canonical(s);
  }
  EXPECT_EQ(U32RangeSet::single(0, kMax).count(), std::uint64_t{1} << 32);
}

TEST(U32RangeSet, CheckedConstructorsRefuseBadRanges) {
  const std::vector<U32Range> bad = {{1, 2}, {9, 3}};
  auto r = U32RangeSet::from_ranges(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "range start 9 is above its end 3");
  EXPECT_EQ(U32Range::checked(4, 3).error(), "range start 4 is above its end 3");
  EXPECT_EQ(U32Range::from_start_count(kMax - 1, 3).error(), "range of 3 ids from 4294967294 passes u32::MAX");
  EXPECT_EQ(U32Range::from_start_count(7, 0).error(), "range of 0 ids from 7 is empty");
  EXPECT_EQ(U32Range::from_start_count(kMax - 1, 2).value(), (U32Range{kMax - 1, kMax}));
  EXPECT_EQ(U32Range::from_start_count(0, std::uint64_t{1} << 32).value(), (U32Range{0, kMax}));
  const std::vector<std::uint32_t> values = {9, 3, 4, 3, kMax, 5};
  EXPECT_EQ(U32RangeSet::from_values(values).to_string(), "{3..=5, 9..=9, 4294967295..=4294967295}");
}

// Random sets whose ranges cluster around the places arithmetic goes wrong:
// 0, the 64-bit word edges and u32::MAX.
U32RangeSet random_set(std::mt19937& rng) {
  static const std::uint32_t anchors[] = {0, 60, 64, 127, 128, 1000, kMax - 70, kMax - 3};
  U32RangeSet s;
  const int n = static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t a = anchors[rng() % 8];
    const std::uint64_t start = std::min<std::uint64_t>(std::uint64_t{a} + rng() % 8, kMax);
    const std::uint64_t end = std::min<std::uint64_t>(start + rng() % 6, kMax);
    s.insert(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  }
  return s;
}

TEST(U32RangeSet, SetOperationsAgreeWithAModel) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    const U32RangeSet a = random_set(rng), b = random_set(rng);
    const Model ma = model_of(a), mb = model_of(b);
    Model u = ma, i, d;
    u.insert(mb.begin(), mb.end());
    for (auto v : ma) (mb.count(v) ? i : d).insert(v);
    const U32RangeSet su = a.union_with(b), si = a.intersection(b), sd = a.difference(b);
    for (const U32RangeSet* s : {&su, &si, &sd}) expect_canonical(*s);
    ASSERT_EQ(model_of(su), u) << a.to_string() << " | " << b.to_string();
    ASSERT_EQ(model_of(si), i) << a.to_string() << " & " << b.to_string();
    ASSERT_EQ(model_of(sd), d) << a.to_string() << " - " << b.to_string();
    EXPECT_EQ(a.is_subset_of(b), d.empty());
    EXPECT_EQ(a.intersects(b), !i.empty());
    if (!d.empty()) { EXPECT_EQ(a.first_difference_range(b), sd.ranges().front()); }
    EXPECT_EQ(a.count(), ma.size());
    for (std::uint32_t probe : {0u, 64u, 128u, kMax}) EXPECT_EQ(a.contains(probe), ma.count(probe) == 1);
  }
}

struct EqInt {
  bool operator()(int a, int b) const { return a == b; }
};

std::string render(const U32RangeMap<int>& m) {
  std::string s;
  for (const auto& e : m.entries()) s += "[" + std::to_string(e.start) + "," + std::to_string(e.end) + "]=" + std::to_string(e.value) + " ";
  return s;
}

TEST(U32RangeMap, InsertReplacesOverlapsAndJoinsLeftNeighbours) {
  struct Case {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> inserts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{0, 4, 1}, {5, 9, 1}}, "[0,9]=1 "},
      {{{0, 4, 1}, {5, 9, 2}}, "[0,4]=1 [5,9]=2 "},
      {{{0, 9, 1}, {3, 5, 2}}, "[0,2]=1 [3,5]=2 [6,9]=1 "},
      {{{0, 9, 1}, {3, 5, 1}}, "[0,9]=1 "},
      {{{0, 2, 1}, {5, 7, 2}, {9, 12, 3}, {1, 10, 4}}, "[0,0]=1 [1,10]=4 [11,12]=3 "},
      {{{5, 9, 1}, {0, 4, 1}}, "[0,9]=1 "},
      {{{0, 2, 1}, {6, 9, 1}, {3, 5, 1}}, "[0,9]=1 "},
      {{{kMax - 1, kMax, 1}, {0, 0, 1}}, "[0,0]=1 [4294967294,4294967295]=1 "},
      {{{1, 1, 1}, {3, 2, 9}}, "[1,1]=1 "},
  };
  for (const Case& c : cases) {
    U32RangeMap<int> m;
    for (auto [s, e, v] : c.inserts) m.insert(s, e, v, EqInt{});
    EXPECT_EQ(render(m), c.expected);
  }
  U32RangeMap<int> m;
  m.insert(0, 3, 1, EqInt{});
  m.insert(9, 9, 2, EqInt{});
  EXPECT_EQ(*m.find(2), 1);
  EXPECT_EQ(m.find(5), nullptr);
  EXPECT_EQ(*m.find(9), 2);
  EXPECT_EQ(m.find(kMax), nullptr);
}

}  // namespace
}  // namespace kestrix::ds
