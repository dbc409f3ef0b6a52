#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/fuse.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kA = td({{1, 1}});
const TD kB = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

template <class Children>
std::size_t most_children_per_key(const Children& c) {
  std::size_t most = 0;
  c.for_each([&](std::uint32_t, const auto& m) { most = std::max(most, m.size()); });
  return most;
}
std::size_t top_level_width(const Gss& g) {
  const auto& r = g.root();
  if (!r->is_interface()) return most_children_per_key(r->branch().children);
  const LowerPtr& l = r->interface().lower;
  return l->is_segment() ? 1 : most_children_per_key(l->general().children);
}

// An Interface over a General node whose key 7 holds children of depths 1
// and 2 (stacks [1, 7], [2, 3, 7] and [5]).
Gss two_depths_under_7() {
  Gss g = merge(build({{{1, 7}, kA}, {{5}, kA}}), from_single_stack<TD>({2, 3, 7}, kA));
  EXPECT_TRUE(g.root()->is_interface());
  EXPECT_EQ(top_level_width(g), 2u);
  return g;
}

TEST(Fuse, NothingToDoReturnsTheRoot) {
  Gss g = two_depths_under_7();
  EXPECT_TRUE(fuse(g, 0).root().same_as(g.root()));
  EXPECT_TRUE(fuse(g, -3).root().same_as(g.root()));
  Gss seg = push(g, 4);
  ASSERT_TRUE(seg.root()->interface().lower->is_segment());
  EXPECT_TRUE(fuse(seg, 1).root().same_as(seg.root()));
  Gss plain = build({{{1, 2}, kA}, {{3}, kB}});
  EXPECT_TRUE(fuse(plain, 1).root().same_as(plain.root()));
  EXPECT_TRUE(fuse(plain, std::nullopt).root().same_as(plain.root()));
}

TEST(Fuse, InterfaceOverGeneral) {
  Gss g = two_depths_under_7();
  Gss f = fuse(g, 1);
  ASSERT_TRUE(f.root()->is_interface());
  EXPECT_EQ(f.root()->interface().acc, kA);
  const LowerDepthMap* under7 = f.root()->interface().lower->general().children.find(7);
  ASSERT_NE(under7, nullptr);
  ASSERT_EQ(under7->size(), 1u);
  EXPECT_NE(under7->find(2), nullptr);
  EXPECT_EQ(model_of(f), model_of(g));
  EXPECT_EQ(top_level_width(f), 1u);
}

TEST(Fuse, BranchRoot) {
  // Key 7 with children of depths 1 and 2 at the upper level, key 9 with one.
  auto iface = [](Stack s, const TD& acc) { return from_single_stack<TD>(std::move(s), acc).root(); };
  UpperChildren<TD> kids;
  UpperDepthMap<TD> seven;
  seven.insert(1, iface({1}, kA));
  seven.insert(2, iface({2, 3}, kB));
  kids.insert(7, std::move(seven));
  UpperDepthMap<TD> nine;
  nine.insert(1, iface({4}, kA));
  kids.insert(9, std::move(nine));
  Gss g(new_branch<TD>(std::move(kids), kB));
  ASSERT_FALSE(g.root()->is_interface());
  ASSERT_EQ(g.root()->branch().children.find(7)->size(), 2u);
  Gss f = fuse(g, 1);
  ASSERT_FALSE(f.root()->is_interface());
  EXPECT_EQ(f.root()->branch().children.find(7)->size(), 1u);
  EXPECT_TRUE(f.root()->branch().children.find(9)->only().second->same_as(
      *g.root()->branch().children.find(9)->only().second));
  EXPECT_EQ(model_of(f), model_of(g));
  EXPECT_EQ(canonical_violation(f, true), "");
}

TEST(Fuse, RandomKeepsStacks) {
  std::mt19937 rng(77);
  const TD accs[] = {TD(), kA, kB};
  for (int round = 0; round < 300; ++round) {
    Gss g;
    int n = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) {
      Stack s(rng() % 6);
      for (auto& x : s) x = rng() % 3;
      g = merge(g, from_single_stack<TD>(s, accs[rng() % (round % 2 ? 1 : 3)]));
    }
    Model m = model_of(g);
    Gss top = fuse(g, 1);
    ASSERT_EQ(model_of(top), m) << round;
    ASSERT_LE(top_level_width(top), 1u) << round;
    ASSERT_EQ(canonical_violation(top, true), "") << round;
    Gss all = fuse(g, std::nullopt);
    ASSERT_EQ(model_of(all), m) << round;
    ASSERT_EQ(canonical_violation(all, true), "") << round;
    ASSERT_EQ(model_of(fuse(g, 3)), m) << round;
  }
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
