#include <gtest/gtest.h>

#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kA = td({{1, 1}});
const TD kB = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

std::size_t count_visits(const Gss& g, std::size_t limit, bool* complete) {
  std::size_t n = 0;
  *complete = for_each_stack_top_first_bounded(g, limit, [&](const PathBuffer&, const TD&) { ++n; });
  return n;
}

TEST(StackEnumeration, Bounds) {
  bool complete = false;
  EXPECT_EQ(count_visits(Gss(), 0, &complete), 0u);
  EXPECT_TRUE(complete);
  Gss three = build({{{1}, kA}, {{2}, kA}, {{3}, kB}});
  EXPECT_EQ(count_visits(three, 0, &complete), 0u);
  EXPECT_FALSE(complete);
  EXPECT_EQ(count_visits(three, 3, &complete), 3u);
  EXPECT_TRUE(complete);
  EXPECT_EQ(count_visits(three, 2, &complete), 2u);
  EXPECT_FALSE(complete);
  EXPECT_FALSE(to_stacks(three, 2).has_value());
  EXPECT_TRUE(to_stacks(Gss(), 0)->empty());
}

TEST(StackEnumeration, OrderAndPaths) {
  // A segment a,b,c (c on top) under the path x,y reads x,y,c,b,a.
  LowerPtr segment = new_segment(DynStackVec::from_vec({10, 11, 12}), new_bottom());
  UpperChildren<TD> inner;
  UpperDepthMap<TD> m;
  m.insert(3, new_interface<TD>(segment, kA));
  inner.insert(2, std::move(m));
  UpperPtr<TD> below = new_branch<TD>(std::move(inner), kB);
  UpperChildren<TD> outer;
  UpperDepthMap<TD> m2;
  m2.insert(4, below);
  outer.insert(1, std::move(m2));
  Gss g(new_branch<TD>(std::move(outer), std::nullopt));
  std::vector<std::pair<std::vector<std::uint32_t>, TD>> seen;
  EXPECT_TRUE(for_each_stack_top_first_bounded(g, 10, [&](const PathBuffer& p, const TD& acc) {
    seen.emplace_back(std::vector<std::uint32_t>(p.begin(), p.end()), acc);
  }));
  ASSERT_EQ(seen.size(), 2u);
  // The shorter stack ending at the inner branch comes first.
  EXPECT_EQ(seen[0].first, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(seen[0].second, kB);
  EXPECT_EQ(seen[1].first, (std::vector<std::uint32_t>{1, 2, 12, 11, 10}));
  EXPECT_EQ(seen[1].second, kA);
}

TEST(StackEnumeration, SharedNodeReportedPerPath) {
  LowerPtr shared = new_segment(DynStackVec::from_vec({5}), new_bottom());
  UpperChildren<TD> kids;
  for (std::uint32_t s : {1u, 2u}) {
    UpperDepthMap<TD> m;
    m.insert(1, new_interface<TD>(shared, s == 1 ? kA : kB));
    kids.insert(s, std::move(m));
  }
  Gss g(new_branch<TD>(std::move(kids), std::nullopt));
  auto stacks = to_stacks(g, 10);
  ASSERT_TRUE(stacks.has_value());
  ASSERT_EQ(stacks->size(), 2u);
  EXPECT_EQ((*stacks)[0].first, (Stack{5, 1}));
  EXPECT_EQ((*stacks)[1].second, kB);
}

TEST(AccWalks, SharedNodesOnceAndPreOrder) {
  UpperPtr<TD> shared = new_interface<TD>(new_bottom(), kA);
  UpperChildren<TD> kids;
  for (std::uint32_t s : {1u, 2u}) {
    UpperDepthMap<TD> m;
    m.insert(0, shared);
    kids.insert(s, std::move(m));
  }
  Gss g(new_branch<TD>(std::move(kids), kB));
  std::vector<TD> seen;
  for_each_acc(g, [&](const TD& a) { seen.push_back(a); });
  EXPECT_EQ(seen, (std::vector<TD>{kB, kA}));
  int calls = 0;
  EXPECT_TRUE(all_accs_satisfy(g, [&](const TD&) { return ++calls > 0; }));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(all_accs_satisfy(g, [](const TD& a) { return a.is_empty(); }));
  EXPECT_TRUE(all_accs_satisfy(Gss(), [](const TD&) { return false; }));
}

TEST(TopQueries, Cases) {
  EXPECT_FALSE(single_exclusive_top_value(Gss()).has_value());
  EXPECT_FALSE(single_top_value(Gss()).has_value());
  Gss with_empty = build({{{}, kA}, {{7}, kA}, {{1, 7}, kA}});
  EXPECT_EQ(single_top_value(with_empty), std::optional<std::uint32_t>(7));
  EXPECT_FALSE(single_exclusive_top_value(with_empty).has_value());
  Gss seven = build({{{7}, kA}, {{1, 7}, kB}});
  EXPECT_EQ(single_exclusive_top_value(seven), std::optional<std::uint32_t>(7));
  EXPECT_EQ(single_exclusive_top_value(from_single_stack<TD>({3, 5, 9}, kA)), std::optional<std::uint32_t>(9));
}

TEST(SinglePath, Cases) {
  Gss empty_stack = from_single_stack<TD>({}, kA);
  auto floor = single_path_terminal_floor(empty_stack);
  ASSERT_TRUE(floor.has_value());
  EXPECT_TRUE(floor->same_as(empty_stack.root()->interface().lower));
  auto sp = single_path_top_first_and_acc(empty_stack);
  ASSERT_TRUE(sp.has_value());
  EXPECT_TRUE(sp->first.empty());
  EXPECT_EQ(sp->second, kA);

  Stack twenty(20);
  for (std::uint32_t i = 0; i < 20; ++i) twenty[i] = i;
  auto long_path = single_path_top_first_and_acc(push(from_single_stack<TD>(twenty, kA), 99));
  ASSERT_TRUE(long_path.has_value());
  EXPECT_EQ(long_path->first.size(), 21u);
  EXPECT_EQ(long_path->first[0], 99u);
  EXPECT_EQ(long_path->first[20], 0u);

  Gss two = build({{{1, 2}, kA}, {{0, 2}, kA}});
  EXPECT_FALSE(single_path_top_first_and_acc(two).has_value());
  EXPECT_FALSE(single_path_terminal_floor(two).has_value());
  Gss end_and_child = build({{{}, kA}, {{1}, kA}});
  EXPECT_FALSE(single_path_top_first_and_acc(end_and_child).has_value());
  Gss branch_one(new_branch<TD>(UpperChildren<TD>(), kA));
  EXPECT_FALSE(single_path_top_first_and_acc(branch_one).has_value());
  EXPECT_EQ(to_stacks(branch_one, 4)->size(), 1u);
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

TEST(Counts, PathsAndNodes) {
  EXPECT_EQ(path_count_at_most(Gss(), 10), 0u);
  EXPECT_EQ(node_count_at_most(Gss(), 10), 0u);
  Gss ten = from_single_stack<TD>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, kA);
  EXPECT_EQ(path_count_at_most(ten, 10), 1u);
  EXPECT_EQ(path_count_at_most(ten, 0), 0u);
  EXPECT_EQ(node_count_at_most(ten, 10), 3u);
  EXPECT_EQ(node_count_at_most(ten, 0), 0u);
  EXPECT_EQ(path_count_at_most(from_single_stack<TD>({}, kA), 5), 1u);

  // Two interfaces over one shared lower node holding 3 stacks.
  Gss three = build({{{1}, kA}, {{2}, kA}, {{3}, kA}});
  const LowerPtr& shared = three.root()->interface().lower;
  UpperChildren<TD> kids;
  for (std::uint32_t s : {7u, 8u}) {
    UpperDepthMap<TD> m;
    m.insert(1, new_interface<TD>(shared, s == 7 ? kA : kB));
    kids.insert(s, std::move(m));
  }
  Gss six(new_branch<TD>(std::move(kids), std::nullopt));
  EXPECT_EQ(path_count_at_most(six, 100), 6u);
  EXPECT_EQ(path_count_at_most(six, 6), 6u);
  EXPECT_EQ(path_count_at_most(six, 4), 4u);
  // Root, two interfaces, the shared General node and one shared bottom.
  EXPECT_EQ(node_count_at_most(six, 100), 5u);
  EXPECT_EQ(node_count_at_most(six, 2), 2u);
}

// A DAG with 2^40 paths is counted through its memo.
TEST(Counts, ExponentialPathsStayCheap) {
  LowerPtr node = new_bottom();
  for (std::uint32_t i = 0; i < 40; ++i) {
    LowerChildren c;
    for (std::uint32_t s : {1u, 2u}) {
      LowerDepthMap m;
      m.insert(i, node);
      c.insert(s, std::move(m));
    }
    node = new_lower_precanonicalized(std::move(c), false);
  }
  Gss g(new_interface<TD>(node, kA));
  EXPECT_EQ(path_count_at_most(g, std::size_t{1} << 50), std::size_t{1} << 40);
  EXPECT_EQ(path_count_at_most(g, 1000), 1000u);
  EXPECT_EQ(node_count_at_most(g, 1000), 42u);
}

TEST(StackEnumeration, Lengths) {
  Gss g = build({{{}, kA}, {{1, 2, 3, 4, 5}, kB}, {{1, 2}, kA}});
  std::vector<std::size_t> lengths;
  EXPECT_TRUE(for_each_stack_len_bounded(g, 10, [&](std::size_t n) { lengths.push_back(n); }));
  std::vector<std::size_t> want;
  for_each_stack_top_first_bounded(g, 10, [&](const PathBuffer& p, const TD&) { want.push_back(p.size()); });
  EXPECT_EQ(lengths, want);
  lengths.clear();
  EXPECT_FALSE(for_each_stack_len_bounded(g, 2, [&](std::size_t n) { lengths.push_back(n); }));
  EXPECT_EQ(lengths.size(), 2u);
}

TEST(TopQueries, ForEachTopValueAndSinglePathAcc) {
  std::vector<std::uint32_t> tops;
  for_each_top_value(build({{{}, kA}, {{1, 7}, kA}, {{2, 7}, kB}, {{9}, kA}}), [&](std::uint32_t s) { tops.push_back(s); });
  std::sort(tops.begin(), tops.end());
  EXPECT_EQ(tops, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(single_path_acc(from_single_stack<TD>({3, 5, 9}, kB)), std::optional<TD>(kB));
  EXPECT_FALSE(single_path_acc(build({{{1}, kA}, {{2}, kA}})).has_value());
  EXPECT_FALSE(single_path_acc(Gss()).has_value());
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
