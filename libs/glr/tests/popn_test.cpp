#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kA = td({{1, 1}});
const TD kB = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

// The model of a pop: stacks of at least n states lose their top n; shorter
// stacks vanish.
Model popped(const Model& m, std::size_t n) {
  Model out;
  for (const auto& [s, acc] : m) {
    if (s.size() < n) continue;
    Stack kept(s.begin(), s.end() - static_cast<std::ptrdiff_t>(n));
    out[kept].insert(acc.begin(), acc.end());
  }
  return out;
}

TEST(Popn, IdentityShortcuts) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kA);
  EXPECT_TRUE(popn(g, 0).root().same_as(g.root()));
  Gss empty;
  for (std::size_t n : {0u, 1u, 5u}) EXPECT_TRUE(popn(empty, n).root().same_as(empty.root()));
}

// Too-short stacks vanish: a stack of exactly n - 1 states gives nothing.
TEST(Popn, OneStackTable) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kA);
  struct Row {
    std::size_t n;
    Model want;
  };
  const Row rows[] = {
      {1, {{{1, 2}, acc_set(kA)}}},
      {3, {{{}, acc_set(kA)}}},
      {4, {}},
      {5, {}},
  };
  for (const Row& r : rows) {
    Gss p = popn(g, r.n);
    EXPECT_EQ(model_of(p), r.want) << r.n;
    EXPECT_EQ(p.is_empty(), r.want.empty()) << r.n;
    EXPECT_EQ(canonical_violation(p, true), "") << r.n;
  }
  Gss only_empty = from_single_stack<TD>({}, kA);
  EXPECT_TRUE(popn(only_empty, 1).is_empty());
  EXPECT_TRUE(popn(only_empty, 2).is_empty());
}

TEST(Popn, BranchWithEmptyAcc) {
  UpperChildren<TD> kids;
  UpperDepthMap<TD> m;
  m.insert(0, from_single_stack<TD>({}, kB).root());
  kids.insert(5, std::move(m));
  Gss g(new_branch<TD>(kids, kA));
  // The branch's own empty stack is too short for either pop and vanishes.
  EXPECT_EQ(model_of(popn(g, 1)), (Model{{{}, acc_set(kB)}}));
  EXPECT_TRUE(popn(g, 2).is_empty());
}

TEST(Popn, WorkedExample) {
  Gss g = build({{{1, 2, 3}, kA}, {{4, 2, 3}, kA}});
  ASSERT_TRUE(g.root()->interface().lower->is_segment());
  Gss one = popn(g, 1);
  EXPECT_EQ(one.top_values(), (TopKeys{2}));
  EXPECT_TRUE(one.root()->interface().lower->segment().base.same_as(g.root()->interface().lower->segment().base));
  EXPECT_EQ(popn(g, 2).top_values(), (TopKeys{1, 4}));
  EXPECT_EQ(model_of(popn(g, 3)), (Model{{{}, acc_set(kA)}}));
  EXPECT_TRUE(popn(g, 4).is_empty());
  EXPECT_TRUE(popn(g, 5).is_empty());
}

TEST(Popn, FastRouteGivesUpOnBranching) {
  // One key with two children of different depths under it.
  Gss g = build({{{9, 1, 7}, kA}, {{1, 7}, kA}, {{3, 8, 7}, kA}});
  Model m = model_of(g);
  for (std::size_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(model_of(popn(g, n)), popped(m, n)) << n;
    EXPECT_TRUE(popn(g, n) == popn_general(g, n)) << n;
  }
}

// Random GSS values: popn matches the model, both routes agree structurally
// and every result is canonical.
TEST(Popn, RandomAgainstModel) {
  std::mt19937 rng(31);
  const TD accs[] = {TD(), kA, kB};
  for (int round = 0; round < 400; ++round) {
    Pairs pairs(1 + rng() % 6);
    for (auto& [s, a] : pairs) {
      s.resize(rng() % 7);
      for (auto& x : s) x = rng() % 3;
      a = accs[rng() % (round % 2 ? 1 : 3)];
    }
    Gss g = build(pairs);
    if (rng() % 2) g = merge(g, from_single_stack<TD>({2, 2, 2, 2}, accs[rng() % 3]));
    Model m = model_of(g);
    for (std::size_t n = 0; n <= 7; ++n) {
      Gss p = popn(g, n);
      ASSERT_EQ(model_of(p), popped(m, n)) << round << " n=" << n;
      ASSERT_EQ(canonical_violation(p, true), "") << round << " n=" << n;
      ASSERT_EQ(model_of(popn_general(g, n)), popped(m, n)) << round << " n=" << n;
    }
  }
}

TEST(Popn, DeepStructurePopsIteratively) {
  const std::uint32_t n = 100000;
  // Two stacks branching at every level would be quadratic input; a chain of
  // General nodes (each also ending a stack) is the deep case.
  LowerPtr node = new_bottom();
  for (std::uint32_t i = 0; i < n; ++i) {
    LowerChildren c;
    LowerDepthMap m;
    m.insert(i, node);
    c.insert(i % 3, std::move(m));
    node = LowerPtr::make(General{std::move(c), i + 1, true});
  }
  Gss g(new_interface<TD>(node, kA));
  Gss p = popn(g, n);
  EXPECT_EQ(model_of(p), (Model{{{}, acc_set(kA)}}));
  EXPECT_TRUE(popn(g, n + 1).is_empty());
  Stack big(n, 7);
  Gss one = from_single_stack<TD>(big, kA);
  EXPECT_EQ(popn(one, n - 5).max_depth(), 5u);
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
