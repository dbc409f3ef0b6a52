#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/isolate.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

TEST(Isolate, EmptyGss) {
  Gss e;
  EXPECT_TRUE(isolate(e, 3).is_empty());
  EXPECT_TRUE(isolate(e, std::nullopt).is_empty());
  EXPECT_TRUE(pop_top_value(e, 3).is_empty());
  EXPECT_FALSE(pop1_common_interface_base(e).has_value());
  EXPECT_FALSE(single_predecessor_below_top(e, 3).has_value());
}

TEST(Isolate, OneStack) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kX);
  EXPECT_TRUE(isolate(g, 3).root().same_as(g.root()));
  EXPECT_TRUE(isolate(g, 2).is_empty());
  EXPECT_EQ(model_of(pop_top_value(g, 3)), (Model{{{1, 2}, acc_set(kX)}}));
  EXPECT_EQ(single_predecessor_below_top(g, 3), std::optional<std::uint32_t>(2));
  EXPECT_FALSE(pop1_common_interface_base(g).has_value());
  Gss five = from_single_stack<TD>({5}, kX);
  EXPECT_EQ(model_of(pop_top_value(five, 5)), (Model{{{}, acc_set(kX)}}));
  EXPECT_FALSE(single_predecessor_below_top(five, 5).has_value());
}

TEST(Isolate, SharedChildAndBranchRoot) {
  Gss g = build({{{1, 2, 3}, kX}, {{1, 2, 4}, kX}});
  auto base = pop1_common_interface_base(g);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(model_of(*base), (Model{{{1, 2}, acc_set(kX)}}));
  EXPECT_EQ(single_predecessor_below_top(g, 3), std::optional<std::uint32_t>(2));
  EXPECT_EQ(model_of(isolate(g, 4)), (Model{{{1, 2, 4}, acc_set(kX)}}));

  Gss b = build({{{1, 2, 3}, kX}, {{1, 2, 4}, kY}});
  ASSERT_FALSE(b.root()->is_interface());
  EXPECT_FALSE(single_predecessor_below_top(b, 3).has_value());
  EXPECT_FALSE(pop1_common_interface_base(b).has_value());
  Gss four = isolate(b, 4);
  ASSERT_TRUE(four.root()->is_interface());
  EXPECT_EQ(four.root()->interface().acc, kY);
  EXPECT_EQ(model_of(pop_top_value(b, 4)), (Model{{{1, 2}, acc_set(kY)}}));
}

TEST(Isolate, EmptyStackBesideOthers) {
  Gss g = build({{{}, kX}, {{7}, kX}});
  ASSERT_TRUE(g.root()->is_interface());
  EXPECT_EQ(model_of(isolate(g, std::nullopt)), (Model{{{}, acc_set(kX)}}));
  EXPECT_EQ(model_of(isolate(g, 7)), (Model{{{7}, acc_set(kX)}}));
  EXPECT_FALSE(single_predecessor_below_top(g, 7).has_value());
  Gss only_empty = from_single_stack<TD>({}, kX);
  EXPECT_TRUE(isolate(only_empty, std::nullopt).root().same_as(only_empty.root()));

  Gss two_tops = build({{{8, 3}, kX}, {{9, 3}, kX}});
  EXPECT_FALSE(single_predecessor_below_top(two_tops, 3).has_value());
  EXPECT_EQ(model_of(pop_top_value(two_tops, 3)), (Model{{{8}, acc_set(kX)}, {{9}, acc_set(kX)}}));
}

TEST(Isolate, ChildrenOfSeveralDepthsMerge) {
  // [1, 3] and [1, 2, 3] with [5] beside them: under 3, depths 1 and 2.
  Gss g = merge(build({{{1, 3}, kX}, {{5}, kX}}), from_single_stack<TD>({1, 2, 3}, kX));
  ASSERT_TRUE(g.root()->is_interface());
  ASSERT_EQ(g.root()->interface().lower->general().children.find(3)->size(), 2u);
  Gss p = pop_top_value(g, 3);
  EXPECT_EQ(model_of(p), (Model{{{1}, acc_set(kX)}, {{1, 2}, acc_set(kX)}}));
  EXPECT_EQ(canonical_violation(p, true), "");
}

// Random GSS values: isolate and pop_top_value against the model.
TEST(Isolate, RandomAgainstModel) {
  std::mt19937 rng(4);
  const TD accs[] = {TD(), kX, kY};
  for (int round = 0; round < 300; ++round) {
    Gss g;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Stack s(rng() % 5);
      for (auto& x : s) x = rng() % 3;
      g = merge(g, from_single_stack<TD>(s, accs[rng() % (round % 2 ? 1 : 3)]));
    }
    Model m = model_of(g);
    Model empty_only;
    if (auto it = m.find(Stack{}); it != m.end()) empty_only.insert(*it);
    ASSERT_EQ(model_of(isolate(g, std::nullopt)), empty_only) << round;
    for (std::uint32_t v = 0; v < 3; ++v) {
      Model with_v;
      Model below_v;
      for (const auto& [s, acc] : m) {
        if (s.empty() || s.back() != v) continue;
        with_v[s] = acc;
        Stack rest(s.begin(), s.end() - 1);
        below_v[rest].insert(acc.begin(), acc.end());
      }
      Gss iso = isolate(g, v);
      ASSERT_EQ(model_of(iso), with_v) << round;
      ASSERT_EQ(canonical_violation(iso, true), "") << round;
      ASSERT_EQ(model_of(pop_top_value(g, v)), below_v) << round;
    }
  }
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
