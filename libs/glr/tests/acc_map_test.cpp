#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/acc_map.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using accumulator::NoAcc;
using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});
const TD kZ = td({{3, 3}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

TEST(Apply, EmptyAndEmptyStack) {
  int calls = 0;
  auto count = [&](const TD& a) {
    ++calls;
    return a;
  };
  Gss empty;
  Gss e = apply<TD>(empty, count);
  EXPECT_TRUE(e.is_empty());
  EXPECT_EQ(calls, 0);
  Gss only = from_single_stack<TD>({}, kX);
  Gss mapped = apply<TD>(only, [&](const TD&) {
    ++calls;
    return kY;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(mapped.root()->interface().lower.same_as(only.root()->interface().lower));
  EXPECT_EQ(mapped.root()->interface().acc, kY);
  Gss branch_empty(new_branch<TD>(UpperChildren<TD>(), kX));
  Gss promoted = apply<TD>(branch_empty, [](const TD& a) { return a; });
  ASSERT_TRUE(promoted.root()->is_interface());
  EXPECT_TRUE(promoted.root()->interface().lower->has_empty());
}

TEST(Apply, CollapsesToOneInterfaceAndCallsOncePerValue) {
  Gss g = build({{{1, 2}, kX}, {{3, 2}, kY}, {{4}, kX}, {{5}, kX}});
  ASSERT_FALSE(g.root()->is_interface());
  int calls = 0;
  Gss one = apply<TD>(g, [&](const TD&) {
    ++calls;
    return kZ;
  });
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(one.root()->is_interface());
  EXPECT_EQ(one.root()->interface().acc, kZ);
  EXPECT_EQ(one.max_depth(), g.max_depth());
  Model m;
  for (const auto& [s, acc] : model_of(g)) m[s] = acc_set(kZ);
  EXPECT_EQ(model_of(one), m);
  Gss same = apply<TD>(g, [](const TD& a) { return a; });
  EXPECT_FALSE(same.root().same_as(g.root()));
  EXPECT_EQ(model_of(same), model_of(g));
  // To no accumulator and back.
  LeveledGSS<NoAcc> bare = apply<NoAcc>(g, [](const TD&) { return NoAcc{}; });
  ASSERT_TRUE(bare.root()->is_interface());
  Gss back = apply<TD>(bare, [](const NoAcc&) { return TD(); });
  EXPECT_EQ(model_of(back).size(), model_of(g).size());
}

TEST(ApplyAndPrune, RejectionsAndDepths) {
  auto reject_all = [](const TD&) { return std::optional<TD>(); };
  Gss g = build({{{}, kX}, {{1, 2}, kY}, {{3}, kX}});
  EXPECT_TRUE(apply_and_prune<TD>(g, reject_all).is_empty());
  EXPECT_TRUE(apply_and_prune_no_promote(g, reject_all).is_empty());
  EXPECT_TRUE(apply_and_prune_no_promote(Gss(), reject_all).is_empty());
  Gss iface = from_single_stack<TD>({1}, kX);
  EXPECT_TRUE(apply_and_prune<TD>(iface, reject_all).is_empty());
  auto keep = [](const TD& a) { return std::optional<TD>(a); };
  EXPECT_TRUE(apply_and_prune_no_promote(iface, keep).root().same_as(iface.root()));
  EXPECT_TRUE(apply_and_prune_no_promote(g, keep).root().same_as(g.root()));
  Gss fresh = apply_and_prune<TD>(iface, keep);
  EXPECT_FALSE(fresh.root().same_as(iface.root()));
  EXPECT_TRUE(fresh == iface);

  // The empty stack survives alone.
  auto only_x = [](const TD& a) { return a == kX ? std::optional<TD>(a) : std::nullopt; };
  Gss ex = build({{{}, kX}, {{1, 2}, kY}});
  Gss promoted = apply_and_prune<TD>(ex, only_x);
  ASSERT_TRUE(promoted.root()->is_interface());
  EXPECT_EQ(model_of(promoted), (Model{{{}, acc_set(kX)}}));
  Gss raw = apply_and_prune_no_promote(ex, only_x);
  ASSERT_FALSE(raw.root()->is_interface());
  EXPECT_TRUE(raw.root()->branch().children.empty());

  // Deepest stacks pruned: a smaller depth, filed under it, united with a
  // sibling of that depth.
  UpperChildren<TD> kids;
  UpperDepthMap<TD> under5;
  under5.insert(1, from_single_stack<TD>({1}, kX).root());
  under5.insert(3, merge(from_single_stack<TD>({2}, kX), from_single_stack<TD>({7, 8, 9}, kY)).root());
  kids.insert(5, std::move(under5));
  Gss g2(new_branch<TD>(std::move(kids), std::nullopt));
  for (bool promote : {true, false}) {
    Gss p = promote ? apply_and_prune<TD>(g2, only_x) : apply_and_prune_no_promote(g2, only_x);
    EXPECT_EQ(model_of(p), (Model{{{1, 5}, acc_set(kX)}, {{2, 5}, acc_set(kX)}})) << promote;
    EXPECT_EQ(p.max_depth(), 2u);
    if (!promote) {
      EXPECT_EQ(p.root()->branch().children.find(5)->size(), 1u);
    }
  }
}

TEST(ApplyAndPrune, RandomAgainstModel) {
  std::mt19937 rng(8);
  const TD accs[] = {TD(), kX, kY, kZ};
  for (int round = 0; round < 300; ++round) {
    Gss g;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Stack s(rng() % 5);
      for (auto& x : s) x = rng() % 3;
      g = merge(g, from_single_stack<TD>(s, accs[rng() % 4]));
    }
    const TD& drop = accs[rng() % 4];
    int calls = 0;
    std::set<std::size_t> offered;
    auto f = [&](const TD& a) {
      ++calls;
      return a == drop ? std::nullopt : std::optional<TD>(a.with_insert(9, 9));
    };
    // Each path's accumulator is judged on its own.
    Model want;
    for_each_stack_top_first_bounded(g, 10000, [&](const PathBuffer& p, const TD& a) {
      if (a == drop) return;
      Stack s(p.rbegin(), p.rend());
      auto add = acc_set(a.with_insert(9, 9));
      want[s].insert(add.begin(), add.end());
    });
    Gss p = apply_and_prune<TD>(g, f);
    ASSERT_EQ(model_of(p), want) << round;
    ASSERT_EQ(canonical_violation(p, true), "") << round;
    Gss q = apply_and_prune_no_promote(g, f);
    ASSERT_EQ(model_of(q), want) << round;
    ASSERT_EQ(canonical_violation(q, false), "") << round;
  }
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
