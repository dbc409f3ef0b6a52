#include "kestrix/glr/accumulator/terminals_disallowed.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace kestrix::glr::accumulator {
namespace {

using Form = TerminalsDisallowed::Form;
using Pairs = std::vector<StateTerminal>;

TerminalsDisallowed of(const Pairs& pairs) {
  TerminalsDisallowed t;
  for (auto [s, x] : pairs) t = t.with_insert(s, x);
  return t;
}

TEST(TerminalsDisallowed, FormsFollowTheCount) {
  EXPECT_EQ(of({}).form(), Form::Empty);
  EXPECT_EQ(of({{1, 2}}).form(), Form::One);
  EXPECT_EQ(of({{1, 2}, {1, 2}}).form(), Form::One);
  EXPECT_EQ(of({{1, 2}, {0, 3}, {4, 4}, {2, 2}}).form(), Form::Few);
  TerminalsDisallowed five = of({{1, 2}, {0, 3}, {4, 4}, {2, 2}, {9, 9}});
  EXPECT_EQ(five.form(), Form::Many);
  EXPECT_EQ(five.pairs(), (Pairs{{0, 3}, {1, 2}, {2, 2}, {4, 4}, {9, 9}}));
  EXPECT_EQ(TerminalsDisallowed::from_inline_pairs({{2, 7}, {1, 9}, {2, 7}}).pairs(), (Pairs{{1, 9}, {2, 7}}));
}

TEST(TerminalsDisallowed, GroupsAndLookups) {
  TerminalsDisallowed t = of({{1, 3}, {1, 4}, {2, 3}});
  EXPECT_EQ(t.len(), 2u);
  ASSERT_TRUE(t.get(1).has_value());
  EXPECT_EQ(t.get(1)->terminals(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_FALSE(t.get(5).has_value());
  EXPECT_TRUE(t.get(2)->contains(3));
  EXPECT_FALSE(t.get(2)->contains(4));
}

TEST(TerminalsDisallowed, MergeFormsAndSubsumption) {
  TerminalsDisallowed a = of({{1, 1}, {1, 2}, {1, 3}});
  TerminalsDisallowed b = of({{1, 3}, {2, 1}, {2, 2}});
  EXPECT_EQ(merge(a, b).form(), Form::Many);
  EXPECT_EQ(merge(a, of({{1, 3}, {2, 1}})).form(), Form::Few);
  EXPECT_EQ(merge(of({{1, 2}}), of({{1, 2}})).form(), Form::One);
  TerminalsDisallowed empty;
  EXPECT_FALSE(subsumes(empty, a));
  EXPECT_TRUE(subsumes(a, empty));
  TerminalsDisallowed big = merge(a, b);
  // Merging with a subset shares the larger operand's map.
  TerminalsDisallowed again = merge(big, a);
  EXPECT_EQ(again, big);
  EXPECT_TRUE(subsumes(big, a));
}

TEST(TerminalsDisallowed, RemapSingleState) {
  TerminalsDisallowed t = of({{1, 3}, {1, 4}, {2, 3}});
  std::vector<std::uint32_t> two{7, 8};
  std::vector<std::uint32_t> three{7, 8, 9};
  EXPECT_EQ(t.try_remap_single_state_inline(1, two)->pairs(), (Pairs{{7, 3}, {7, 4}, {8, 3}, {8, 4}}));
  EXPECT_FALSE(t.try_remap_single_state_inline(1, three).has_value());
  EXPECT_TRUE(t.try_remap_single_state_inline(1, {})->is_empty());
  EXPECT_TRUE(t.try_remap_single_state_inline(5, two)->is_empty());
}

TEST(TerminalsDisallowed, NoEmptyGroupSurvivesFromMap) {
  TerminalMap map;
  for (std::uint32_t s = 0; s < 6; ++s) map[s].insert(s);
  map[42];
  TerminalsDisallowed with_hole = TerminalsDisallowed::from_map(map);
  map.erase(42);
  TerminalsDisallowed plain = TerminalsDisallowed::from_map(map);
  EXPECT_EQ(with_hole.len(), 6u);
  EXPECT_EQ(with_hole, plain);
  EXPECT_EQ(std::hash<TerminalsDisallowed>{}(with_hole), std::hash<TerminalsDisallowed>{}(plain));
  TerminalMap small;
  small[1].insert(1);
  small[2];
  EXPECT_EQ(TerminalsDisallowed::from_map(small).form(), Form::One);
}

// Random values against std::set: union, subset, equality and hashing agree
// with set semantics in every form.
TEST(TerminalsDisallowed, SetAlgebraMatchesModel) {
  std::mt19937 rng(11);
  auto random_pairs = [&] {
    Pairs p;
    std::size_t n = rng() % 8;
    for (std::size_t i = 0; i < n; ++i) p.emplace_back(rng() % 3, rng() % 3);
    return p;
  };
  for (int round = 0; round < 2000; ++round) {
    Pairs pa = random_pairs();
    Pairs pb = random_pairs();
    std::set<StateTerminal> sa(pa.begin(), pa.end());
    std::set<StateTerminal> sb(pb.begin(), pb.end());
    TerminalsDisallowed a = of(pa);
    TerminalsDisallowed b = of(pb);
    std::set<StateTerminal> su = sa;
    su.insert(sb.begin(), sb.end());
    TerminalsDisallowed u = merge(a, b);
    ASSERT_EQ(u.pairs(), Pairs(su.begin(), su.end()));
    EXPECT_EQ(u.form() == Form::Many, su.size() > 4);
    bool subset = std::includes(sb.begin(), sb.end(), sa.begin(), sa.end());
    EXPECT_EQ(a.is_subset_of(b), subset);
    EXPECT_EQ(a == b, sa == sb);
    if (sa == sb) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
}

}  // namespace
}  // namespace kestrix::glr::accumulator
