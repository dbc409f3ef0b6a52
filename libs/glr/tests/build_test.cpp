#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kA = td({{1, 1}});
const TD kB = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }
std::vector<std::uint32_t> run_of(const LowerPtr& l) { return l->segment().states.to_vector(); }

TEST(FromStacks, WorkedExamples) {
  EXPECT_TRUE(build({}).is_empty());

  Gss e = build({{{}, kA}});
  ASSERT_TRUE(e.root()->is_interface());
  EXPECT_TRUE(e.root()->interface().lower->has_empty());
  EXPECT_EQ(e.root()->interface().acc, kA);

  Gss one = build({{{1, 2, 3}, kA}});
  EXPECT_TRUE(one == from_single_stack<TD>({1, 2, 3}, kA));
  EXPECT_EQ(run_of(one.root()->interface().lower), (Stack{1, 2, 3}));

  Gss twice = build({{{1, 2}, kA}, {{1, 2}, kB}});
  EXPECT_EQ(model_of(twice), (Model{{{1, 2}, acc_set(merge(kA, kB))}}));
  EXPECT_TRUE(twice.root()->is_interface());

  Gss shared = build({{{1, 2}, kA}, {{1, 3}, kA}});
  ASSERT_TRUE(shared.root()->is_interface());
  const General& g = shared.root()->interface().lower->general();
  const LowerPtr& under2 = *g.children.find(2)->find(1);
  EXPECT_TRUE(under2.same_as(*g.children.find(3)->find(1)));
  EXPECT_EQ(run_of(under2), (Stack{1}));

  Gss split = build({{{1, 2}, kA}, {{1, 3}, kB}});
  ASSERT_FALSE(split.root()->is_interface());
  const UpperPtr<TD>& c2 = *split.root()->branch().children.find(2)->find(1);
  ASSERT_TRUE(c2->is_interface());
  EXPECT_EQ(c2->interface().acc, kA);
  EXPECT_EQ(run_of(c2->interface().lower), (Stack{1}));

  Gss end_differs = build({{{}, kA}, {{5}, kB}});
  ASSERT_FALSE(end_differs.root()->is_interface());
  EXPECT_EQ(end_differs.root()->branch().empty_acc, std::optional<TD>(kA));
  const UpperPtr<TD>& c5 = *end_differs.root()->branch().children.find(5)->find(0);
  EXPECT_EQ(c5->interface().acc, kB);

  Gss end_same = build({{{}, kA}, {{5}, kA}});
  ASSERT_TRUE(end_same.root()->is_interface());
  EXPECT_TRUE(end_same.root()->interface().lower->has_empty());
  EXPECT_TRUE(end_same.root()->interface().lower->general().children.contains(5));
}

TEST(FromSortedUniqueSingleValueStacks, Shapes) {
  EXPECT_TRUE(from_sorted_unique_single_value_stacks<TD>({}, kA).is_empty());
  std::vector<std::uint32_t> four{4};
  Gss one = from_sorted_unique_single_value_stacks<TD>(four, kA);
  EXPECT_EQ(run_of(one.root()->interface().lower), (Stack{4}));
  std::vector<std::uint32_t> six{1, 2, 4, 7, 9, 11};
  Gss many = from_sorted_unique_single_value_stacks<TD>(six, kA);
  const General& g = many.root()->interface().lower->general();
  EXPECT_FALSE(g.children.is_large());
  EXPECT_EQ(g.children.size(), 6u);
  EXPECT_EQ(many.top_values(), (TopKeys{1, 2, 4, 7, 9, 11}));
  EXPECT_TRUE(g.children.find(1)->find(0)->same_as(*g.children.find(11)->find(0)));
  EXPECT_EQ(canonical_violation(many, true), "");
}

TEST(FromSmallStackSlices, SharedPrefixAndLimits) {
  Stack s1{1, 2, 3};
  Stack s2{1, 2, 4};
  std::vector<std::span<const std::uint32_t>> slices{s1, s2};
  auto g = from_small_stack_slices_shared_prefix<TD>(slices, kA);
  ASSERT_TRUE(g.has_value());
  const General& n = g->root()->interface().lower->general();
  EXPECT_TRUE(n.children.find(3)->find(2)->same_as(*n.children.find(4)->find(2)));
  EXPECT_EQ(run_of(*n.children.find(3)->find(2)), (Stack{1, 2}));

  std::vector<Stack> many(17, Stack{1});
  std::vector<std::span<const std::uint32_t>> seventeen(many.begin(), many.end());
  EXPECT_FALSE(from_small_stack_slices_shared_prefix<TD>(seventeen, kA).has_value());
  EXPECT_FALSE(from_small_stack_slices_shared_prefix<TD>({}, kA).has_value());

  Stack p{1, 2};
  Stack q{1, 2, 3};
  std::vector<std::span<const std::uint32_t>> nested{p, q};
  auto m = from_small_stack_slices_shared_prefix<TD>(nested, kA);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(model_of(*m), (Model{{{1, 2}, acc_set(kA)}, {{1, 2, 3}, acc_set(kA)}}));
  EXPECT_TRUE(lower_eq(m->root()->interface().lower,
                       merge_lower(from_single_stack<TD>({1, 2}, kA).root()->interface().lower,
                                   from_single_stack<TD>({1, 2, 3}, kA).root()->interface().lower)));
}

TEST(Push, Shapes) {
  Gss empty;
  EXPECT_TRUE(push(empty, 4).root().same_as(empty.root()));
  Gss one = push(from_single_stack<TD>({1, 2}, kA), 9);
  EXPECT_EQ(run_of(one.root()->interface().lower), (Stack{1, 2, 9}));
  EXPECT_EQ(one.root()->interface().acc, kA);
  Gss branch = build({{{1, 2, 3}, kA}, {{4}, kB}});
  ASSERT_FALSE(branch.root()->is_interface());
  Gss pushed = push(branch, 8);
  EXPECT_EQ(pushed.max_depth(), 4u);
  EXPECT_EQ(pushed.top_values(), (TopKeys{8}));
}

TEST(UniformAccumulator, Cases) {
  EXPECT_FALSE(uniform_accumulator(Gss()).has_value());
  UpperChildren<TD> kids;
  UpperDepthMap<TD> m1;
  m1.insert(1, new_interface<TD>(from_single_stack<TD>({1}, kA).root()->interface().lower, kA));
  kids.insert(3, std::move(m1));
  UpperDepthMap<TD> m2;
  m2.insert(1, new_interface<TD>(from_single_stack<TD>({2}, kA).root()->interface().lower, td({{1, 1}})));
  kids.insert(4, m2);
  EXPECT_EQ(uniform_accumulator(Gss(new_branch<TD>(kids, kA))), std::optional<TD>(kA));
  UpperDepthMap<TD> m3;
  m3.insert(1, new_interface<TD>(from_single_stack<TD>({2}, kA).root()->interface().lower, kB));
  kids.insert(4, std::move(m3));
  EXPECT_FALSE(uniform_accumulator(Gss(new_branch<TD>(kids, kA))).has_value());

  Gss iface = from_single_stack<TD>({1, 2}, kA);
  auto replaced = with_uniform_accumulator(iface, kB);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->root()->interface().lower.same_as(iface.root()->interface().lower));
  EXPECT_FALSE(with_uniform_accumulator(Gss(new_branch<TD>(kids, kA)), kB).has_value());
}

TEST(PushMode, FromValueIsExact) {
  EXPECT_EQ(push_mode_from_value("eager"), PushMode::Harder);
  EXPECT_EQ(push_mode_from_value("harder"), PushMode::Harder);
  EXPECT_EQ(push_mode_from_value("Harder"), PushMode::Split);
  EXPECT_EQ(push_mode_from_value(" eager"), PushMode::Split);
  EXPECT_EQ(push_mode_from_value(std::nullopt), PushMode::Split);
}

// Random stack lists: from_stacks, folding merges, push and equality all
// agree with the plain model, and every result is canonical.
TEST(FromStacks, RandomAgainstModel) {
  std::mt19937 rng(99);
  const TD accs[] = {TD(), kA, kB, td({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}})};
  auto random_pairs = [&] {
    Pairs p(rng() % 7);
    for (auto& [s, a] : p) {
      s.resize(rng() % 6);
      for (auto& x : s) x = rng() % 3;
      a = accs[rng() % (rng() % 2 ? 1 : 4)];
    }
    return p;
  };
  auto sorted = [](Pairs p) {
    std::stable_sort(p.begin(), p.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return p;
  };
  for (int round = 0; round < 500; ++round) {
    Pairs pa = random_pairs();
    Pairs pb = random_pairs();
    Gss a = build(pa);
    Gss b = build(pb);
    Model ma = model_from_pairs(pa);
    Model mb = model_from_pairs(pb);
    ASSERT_EQ(model_of(a), ma) << round;
    ASSERT_EQ(canonical_violation(a, true), "") << round;
    ASSERT_EQ(to_stacks(a, 1000)->size(), ma.size()) << "a built GSS holds each stack once";
    Gss folded;
    for (const auto& [s, acc] : pa) folded = merge(folded, from_single_stack<TD>(s, acc));
    ASSERT_EQ(model_of(folded), ma) << round;
    Gss ab = merge(a, b);
    ASSERT_EQ(model_of(ab), model_union(ma, mb)) << round;
    ASSERT_EQ(canonical_violation(ab, true), "") << round;

    std::uint32_t s = rng() % 3;
    Model pushed;
    for (const auto& [st, acc] : ma) {
      Stack t = st;
      t.push_back(s);
      pushed[t] = acc;
    }
    ASSERT_EQ(model_of(push(a, s)), pushed) << round;

    // Equality <=> equal stack sets, for values built the same way.
    ASSERT_EQ(build(sorted(pa)) == build(sorted(pb)), ma == mb) << round;
    ASSERT_TRUE(build(sorted(pa)) == build(sorted(pa)));
  }
}

TEST(FromStacks, UniformSlicesMatchModel) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::vector<Stack> stacks(1 + rng() % 5);
    for (auto& s : stacks) {
      s.resize(rng() % 5);
      for (auto& x : s) x = rng() % 3;
    }
    std::vector<std::span<const std::uint32_t>> slices(stacks.begin(), stacks.end());
    auto g = from_small_stack_slices_shared_prefix<TD>(slices, kA);
    ASSERT_TRUE(g.has_value());
    Pairs pairs;
    for (const auto& s : stacks) pairs.emplace_back(s, kA);
    ASSERT_EQ(model_of(*g), model_from_pairs(pairs)) << round;
    ASSERT_EQ(canonical_violation(*g, true), "") << round;
  }
}

// A long stack and a wide, deep trie build without recursion.
TEST(FromStacks, DeepInput) {
  const std::uint32_t n = 100000;
  Pairs pairs(2);
  pairs[0].first.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) pairs[0].first[i] = i;
  pairs[0].second = kA;
  pairs[1] = {{0, 1, 2}, kB};
  Gss g = build(pairs);
  EXPECT_EQ(g.max_depth(), n);
  EXPECT_EQ(model_of(g), model_from_pairs(pairs));
  Pairs one{pairs[0]};
  Gss single = build(one);
  EXPECT_TRUE(single.root()->interface().lower->is_segment());
  EXPECT_TRUE(single == from_single_stack<TD>(pairs[0].first, kA));
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

// A wide input: many top states move the child maps to their large form.
TEST(FromStacks, WideInputUsesLargeMaps) {
  std::vector<std::pair<Stack, TD>> pairs;
  for (std::uint32_t s = 0; s < 10000; ++s) pairs.push_back({{s % 7, s}, s % 3 ? kA : kB});
  Gss g = from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs));
  ASSERT_FALSE(g.root()->is_interface());
  EXPECT_TRUE(g.root()->branch().children.is_large());
  EXPECT_EQ(model_of(g), model_from_pairs(pairs));
  Gss merged = merge(g, from_single_stack<TD>({1, 5}, kA));
  EXPECT_EQ(model_of(merged), model_union(model_from_pairs(pairs), model_from_pairs({{{1, 5}, kA}})));
  EXPECT_EQ(canonical_violation(merged, true), "");
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
