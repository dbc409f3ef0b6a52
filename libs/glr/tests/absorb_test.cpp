#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/absorb.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

Model pushed(const Model& m, std::uint32_t s) {
  Model out;
  for (const auto& [st, acc] : m) {
    Stack t = st;
    t.push_back(s);
    out[t] = acc;
  }
  return out;
}

TEST(Absorb, PushEdgeCases) {
  Gss r = from_single_stack<TD>({1, 2}, kX);
  const void* before = r.root().get();
  EXPECT_EQ(absorb_push_same_acc(std::move(r), 5, Gss()).root().get(), before);
  Gss src = from_single_stack<TD>({4}, kX);
  EXPECT_EQ(model_of(absorb_push_same_acc(Gss(), 5, src)), (Model{{{4, 5}, acc_set(kX)}}));
}

TEST(Absorb, PushIntoSegmentReceiverOpensIt) {
  Gss src = from_single_stack<TD>({3, 4}, kX);  // lower of depth 2
  Gss r = from_single_stack<TD>({1, 2}, kX);
  Gss out = absorb_push_same_acc(std::move(r), 7, src);
  const LowerPtr& l = out.root()->interface().lower;
  ASSERT_FALSE(l->is_segment());
  EXPECT_EQ(l->general().children.size(), 2u);
  EXPECT_EQ(l->max_depth(), 3u);
  EXPECT_EQ(model_of(out), (Model{{{1, 2}, acc_set(kX)}, {{3, 4, 7}, acc_set(kX)}}));

  // Pushing the receiver's own top state over a depth-1 source: the two
  // children under 2 merge and the node stays General with one key.
  Gss r2 = from_single_stack<TD>({1, 2}, kX);
  Gss out2 = absorb_push_same_acc(std::move(r2), 2, from_single_stack<TD>({6}, kX));
  const LowerPtr& l2 = out2.root()->interface().lower;
  ASSERT_FALSE(l2->is_segment());
  EXPECT_EQ(l2->general().children.size(), 1u);
  EXPECT_EQ(model_of(out2), (Model{{{1, 2}, acc_set(kX)}, {{6, 2}, acc_set(kX)}}));
}

TEST(Absorb, SharedReceiverIsCopiedFirst) {
  Gss r = build({{{1, 2}, kX}, {{3}, kX}});
  Gss other = r;
  Model before = model_of(other);
  Gss out = absorb_push_same_acc(std::move(r), 9, from_single_stack<TD>({5}, kX));
  EXPECT_EQ(model_of(other), before);
  EXPECT_EQ(model_of(out), model_union(before, Model{{{5, 9}, acc_set(kX)}}));
}

Gss random_gss(std::mt19937& rng, int accs_in_use) {
  const TD accs[] = {kX, kY, TD()};
  Gss g;
  int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    Stack s(rng() % 4);
    for (auto& x : s) x = rng() % 3;
    g = merge(g, from_single_stack<TD>(s, accs[rng() % accs_in_use]));
  }
  return g;
}

TEST(Absorb, RandomAgainstModel) {
  std::mt19937 rng(31);
  for (int round = 0; round < 400; ++round) {
    int accs = round % 3 == 0 ? 2 : 1;
    Gss receiver = random_gss(rng, accs);
    Gss source = random_gss(rng, accs);
    auto state = static_cast<std::uint32_t>(rng() % 4);
    Model want = model_union(model_of(receiver), pushed(model_of(source), state));
    Gss keep = round % 2 ? receiver : Gss();  // sometimes the receiver's root is shared
    Model keep_model = model_of(keep);
    Gss out = absorb_push_same_acc(std::move(receiver), state, source);
    ASSERT_EQ(model_of(out), want) << round;
    ASSERT_EQ(model_of(keep), keep_model) << round;

    // A view of source with one state pushed, absorbed into out.
    Gss view_src = push(source, state);
    if (!view_src.root()->is_interface()) continue;
    auto v = try_virtual_stack(view_src);
    ASSERT_TRUE(v.has_value());
    auto top = static_cast<std::uint32_t>(rng() % 4);
    v->push(top);
    Model want2 = model_union(model_of(out), pushed(model_of(view_src), top));
    Gss out2 = absorb_vstack_same_acc_owned(std::move(out), std::move(*v));
    ASSERT_EQ(model_of(out2), want2) << round;
  }
}

TEST(Absorb, VstackWithoutStatesKeepsBaseStacks) {
  Gss g = push(build({{{1, 2}, kX}, {{3}, kX}}), 4);
  VirtualStack<TD> v = *try_virtual_stack(g);
  ASSERT_EQ(v.pop(1), 0u);
  ASSERT_TRUE(v.states.empty());
  Gss out = absorb_vstack_same_acc_owned(from_single_stack<TD>({9}, kX), std::move(v));
  EXPECT_EQ(model_of(out), (Model{{{9}, acc_set(kX)}, {{1, 2}, acc_set(kX)}, {{3}, acc_set(kX)}}));
}

TEST(Partition, ByAccumulator) {
  Gss g = build({{{1, 2}, kX}, {{3}, kY}, {{4, 5}, kX}});
  ASSERT_FALSE(g.root()->is_interface());
  auto parts = partition_by_accumulator_at_most(g, 8, 100);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  Model rebuilt;
  for (const auto& p : *parts) {
    auto stacks = to_stacks(p.gss, 100);
    ASSERT_TRUE(stacks.has_value());
    for (const auto& [s, a] : *stacks) rebuilt[s] = acc_set(p.acc);
  }
  EXPECT_EQ(rebuilt, model_of(g));
  EXPECT_FALSE(partition_by_accumulator_at_most(g, 1, 100).has_value());
  EXPECT_FALSE(partition_by_accumulator_at_most(g, 8, 1).has_value());

  Gss one = build({{{1, 2}, kX}, {{3}, kX}});
  auto single = partition_by_accumulator_at_most(one, 1, 1);
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_TRUE((*single)[0].gss.root()->interface().lower.same_as(one.root()->interface().lower));
  EXPECT_EQ((*single)[0].acc, kX);
}

TEST(Partition, RandomAgainstModel) {
  std::mt19937 rng(41);
  for (int round = 0; round < 300; ++round) {
    Gss g = random_gss(rng, 3);
    auto parts = partition_by_accumulator_at_most(g, 8, 1000);
    ASSERT_TRUE(parts.has_value());
    Model rebuilt;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) ASSERT_FALSE((*parts)[i].acc == (*parts)[j].acc);
      auto stacks = to_stacks((*parts)[i].gss, 1000);
      ASSERT_TRUE(stacks.has_value());
      for (const auto& [s, a] : *stacks) {
        AccSet add = acc_set((*parts)[i].acc);
        rebuilt[s].insert(add.begin(), add.end());
      }
    }
    ASSERT_EQ(rebuilt, model_of(g)) << round;
  }
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
