#include <random>

#include <gtest/gtest.h>

#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using accumulator::NoAcc;

LowerPtr seg(std::vector<std::uint32_t> states, LowerPtr base) {
  return new_segment(DynStackVec::from_vec(std::move(states)), std::move(base));
}
const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});

TEST(Merge, IdentityAndEmptyShortcuts) {
  Gss a = from_single_stack<TD>({1, 2}, kX);
  EXPECT_TRUE(merge(a, a).root().same_as(a.root()));
  Gss empty;
  EXPECT_TRUE(merge(a, empty).root().same_as(a.root()));
  EXPECT_TRUE(merge(empty, a).root().same_as(a.root()));
  Gss other_empty;
  EXPECT_TRUE(merge(empty, other_empty).root().same_as(other_empty.root()));
}

TEST(Merge, InterfacesOverOneLowerNode) {
  LowerPtr l = seg({1, 2}, new_bottom());
  UpperPtr<TD> small = new_interface<TD>(l, kX);
  UpperPtr<TD> big = new_interface<TD>(l, merge(kX, kY));
  EXPECT_TRUE(merge_upper<TD>(small, big).same_as(big));
  EXPECT_TRUE(merge_upper<TD>(big, small).same_as(big));
  UpperPtr<TD> joined = merge_upper<TD>(new_interface<TD>(l, kX), new_interface<TD>(l, kY));
  ASSERT_TRUE(joined->is_interface());
  EXPECT_TRUE(joined->interface().lower.same_as(l));
  EXPECT_EQ(joined->interface().acc, merge(kX, kY));
}

TEST(Merge, LowerSegments) {
  LowerPtr z = new_bottom();
  LowerPtr a = seg({1, 2, 3}, z);
  EXPECT_TRUE(merge_lower(a, seg({1, 2, 3}, z)).same_as(a));
  // Segments 1,2,3 and 4,2,3 share the top run 2,3; below it they differ.
  LowerPtr m = merge_lower(a, seg({4, 2, 3}, new_bottom()));
  ASSERT_TRUE(m->is_segment());
  EXPECT_EQ(m->segment().states.to_vector(), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(m->max_depth(), 3u);
  const General& below = m->segment().base->general();
  EXPECT_EQ(m->segment().base->max_depth(), 1u);
  std::vector<std::uint32_t> keys;
  below.children.for_each([&](std::uint32_t k, const LowerDepthMap&) { keys.push_back(k); });
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{1, 4}));
  // Different tops: a General node with two entries.
  LowerPtr two = merge_lower(seg({1}, z), seg({2}, z));
  ASSERT_FALSE(two->is_segment());
  EXPECT_EQ(two->general().children.size(), 2u);
  EXPECT_FALSE(two->has_empty());
  // has_empty survives a merge with a segment.
  LowerPtr with_empty = merge_lower(z, seg({5}, new_bottom()));
  EXPECT_TRUE(with_empty->has_empty());
}

TEST(Merge, DifferentDepthsStayApart) {
  auto under7 = [](LowerPtr child) {
    LowerChildren c;
    LowerDepthMap m;
    std::uint32_t d = child->max_depth();
    m.insert(d, std::move(child));
    c.insert(7, std::move(m));
    return c;
  };
  LowerChildren m = merge_children(under7(seg({1}, new_bottom())), under7(seg({1, 2}, new_bottom())));
  ASSERT_NE(m.find(7), nullptr);
  EXPECT_EQ(m.find(7)->size(), 2u);
  LowerChildren same = merge_children(under7(seg({1}, new_bottom())), under7(seg({3}, new_bottom())));
  EXPECT_EQ(same.find(7)->size(), 1u);
}

TEST(Merge, InsertLowerChildShared) {
  LowerChildren children;
  insert_lower_child_shared(children, 3, 2, seg({1, 2}, new_bottom()));
  insert_lower_child_shared(children, 4, 2, seg({1, 2}, new_bottom()));
  EXPECT_TRUE(children.find(3)->find(2)->same_as(*children.find(4)->find(2)));
  insert_lower_child_shared(children, 3, 2, seg({0, 2}, new_bottom()));
  EXPECT_EQ(children.find(3)->size(), 1u);
  Model m = model_of(Gss(new_interface<TD>(new_lower(children, false), TD())));
  EXPECT_EQ(m, (Model{{{1, 2, 3}, {}}, {{0, 2, 3}, {}}, {{1, 2, 4}, {}}}));
}

TEST(Merge, PrefixFactoringKeepsCommonTopAsSingleChildBranches) {
  Gss a = from_single_stack<TD>({1, 2, 3}, kX);
  Gss b = from_single_stack<TD>({4, 2, 3}, kY);
  Gss m = merge(a, b);
  ASSERT_FALSE(m.root()->is_interface());
  EXPECT_EQ(single_child_key<TD>(m.root()), std::optional<std::uint32_t>(3));
  const UpperPtr<TD>& two = *m.root()->branch().children.find(3)->only().second;
  EXPECT_EQ(single_child_key<TD>(two), std::optional<std::uint32_t>(2));
  EXPECT_EQ(model_of(m), (Model{{{1, 2, 3}, acc_set(kX)}, {{4, 2, 3}, acc_set(kY)}}));
  EXPECT_EQ(canonical_violation(m, true), "");
}

TEST(Merge, BranchDepthAndEmptyAcc) {
  Gss deep = merge(from_single_stack<TD>({1, 2, 3, 4, 5}, kX), from_single_stack<TD>({9, 9, 9, 9, 6}, kY));
  Gss shallow = merge(from_single_stack<TD>({1, 2}, kX), from_single_stack<TD>({3, 4}, kY));
  ASSERT_FALSE(deep.root()->is_interface());
  ASSERT_FALSE(shallow.root()->is_interface());
  EXPECT_EQ(merge(deep, shallow).max_depth(), 5u);
  Gss only_empty(new_branch<TD>(UpperChildren<TD>(), kY));
  Gss m = merge(only_empty, shallow);
  ASSERT_FALSE(m.root()->is_interface());
  EXPECT_EQ(m.root()->branch().empty_acc, std::optional<TD>(kY));
  EXPECT_EQ(m.root()->branch().children.size(), 2u);
}

TEST(Promote, Cases) {
  LowerPtr l = seg({1, 2}, new_bottom());
  UpperPtr<TD> iface = new_interface<TD>(l, kX);
  EXPECT_TRUE(try_promote<TD>(iface).same_as(iface));
  UpperPtr<TD> empty = empty_root<TD>();
  EXPECT_TRUE(try_promote<TD>(empty).same_as(empty));

  UpperPtr<TD> only_empty = try_promote<TD>(new_branch<TD>(UpperChildren<TD>(), kX));
  ASSERT_TRUE(only_empty->is_interface());
  EXPECT_TRUE(only_empty->interface().lower->has_empty());
  EXPECT_EQ(only_empty->max_depth(), 0u);

  auto branch = [&](std::vector<std::pair<std::uint32_t, UpperPtr<TD>>> kids, std::optional<TD> end) {
    UpperChildren<TD> c;
    for (auto& [s, u] : kids) {
      UpperDepthMap<TD> m;
      std::uint32_t d = u->max_depth();
      m.insert(d, std::move(u));
      c.insert(s, std::move(m));
    }
    return new_branch<TD>(std::move(c), std::move(end));
  };
  UpperPtr<TD> one = try_promote<TD>(branch({{7, new_interface<TD>(l, kX)}}, std::nullopt));
  ASSERT_TRUE(one->is_interface());
  EXPECT_EQ(one->interface().lower->segment().states.to_vector(), (std::vector<std::uint32_t>{1, 2, 7}));
  EXPECT_EQ(one->max_depth(), 3u);

  // Equal, separately built lower nodes become one pointer.
  UpperPtr<TD> two = try_promote<TD>(branch({{3, new_interface<TD>(seg({1, 2}, new_bottom()), kX)},
                                             {4, new_interface<TD>(seg({1, 2}, new_bottom()), td({{1, 1}}))}},
                                            kX));
  ASSERT_TRUE(two->is_interface());
  const General& g = two->interface().lower->general();
  EXPECT_TRUE(g.has_empty);
  EXPECT_TRUE(g.children.find(3)->find(2)->same_as(*g.children.find(4)->find(2)));

  UpperPtr<TD> mixed = branch({{3, new_interface<TD>(l, kX)}}, kY);
  EXPECT_TRUE(try_promote<TD>(mixed).same_as(mixed));
  UpperPtr<TD> nested = branch({{3, branch({{4, new_interface<TD>(l, kX)}}, std::nullopt)}}, std::nullopt);
  EXPECT_TRUE(try_promote<TD>(nested).same_as(nested));

  // Without accumulators every branch of interfaces is promoted.
  UpperChildren<NoAcc> c;
  UpperDepthMap<NoAcc> m;
  m.insert(2, new_interface<NoAcc>(l, NoAcc{}));
  c.insert(5, std::move(m));
  UpperPtr<NoAcc> p = try_promote<NoAcc>(new_branch<NoAcc>(std::move(c), NoAcc{}));
  ASSERT_TRUE(p->is_interface());
  EXPECT_TRUE(p->interface().lower->has_empty());
}

// Random GSS values built by folding single stacks with merge; every
// merge result matches the model and is canonical.
TEST(Merge, RandomAgainstModel) {
  std::mt19937 rng(2024);
  const TD accs[] = {TD(), kX, kY, td({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}})};
  auto random_stack = [&] {
    Stack s(rng() % 6);
    for (auto& x : s) x = rng() % 3;
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Gss a;
    Gss b;
    Model ma;
    Model mb;
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      Stack s = random_stack();
      const TD& acc = accs[rng() % 4];
      Gss one = from_single_stack<TD>(s, acc);
      if (rng() % 2) {
        a = merge(a, one);
        ma = model_union(ma, model_from_pairs({{s, acc}}));
      } else {
        b = merge(one, b);
        mb = model_union(mb, model_from_pairs({{s, acc}}));
      }
      ASSERT_EQ(canonical_violation(a, true), "") << round;
      ASSERT_EQ(canonical_violation(b, true), "") << round;
    }
    ASSERT_EQ(model_of(a), ma) << round;
    ASSERT_EQ(model_of(b), mb) << round;
    Gss ab = merge(a, b);
    ASSERT_EQ(model_of(ab), model_union(ma, mb)) << round;
    ASSERT_EQ(canonical_violation(ab, true), "") << round;
    ASSERT_EQ(path_count_at_most(ab, 1000), to_stacks(ab, 1000)->size()) << round;
  }
}

// Two long stacks that differ only at the bottom: one common top run, no
// deep recursion, no per-state node.
TEST(Merge, LongStacksShareOneRun) {
  const std::uint32_t n = 100000;
  Stack s1(n);
  for (std::uint32_t i = 0; i < n; ++i) s1[i] = i;
  Stack s2 = s1;
  s2[0] = n + 1;
  Gss m = merge(from_single_stack<TD>(s1, kX), from_single_stack<TD>(s2, kX));
  ASSERT_TRUE(m.root()->is_interface());
  const LowerPtr& l = m.root()->interface().lower;
  ASSERT_TRUE(l->is_segment());
  EXPECT_EQ(l->segment().states.size(), n - 1);
  Gss mixed = merge(from_single_stack<TD>(s1, kX), from_single_stack<TD>(s2, kY));
  EXPECT_EQ(mixed.max_depth(), n);
  EXPECT_EQ(to_stacks(mixed, 10)->size(), 2u);
  EXPECT_EQ(canonical_violation(mixed, true), "");
}

TEST(Merge, LongEqualStacksWithDifferentAccumulators) {
  const std::uint32_t n = 100000;
  Stack s(n);
  for (std::uint32_t i = 0; i < n; ++i) s[i] = i % 7;
  Gss m = merge(from_single_stack<TD>(s, kX), from_single_stack<TD>(s, kY));
  ASSERT_TRUE(m.root()->is_interface());
  EXPECT_EQ(m.root()->interface().acc, merge(kX, kY));
  EXPECT_EQ(m.root()->interface().lower->segment().states.to_vector(), s);
  EXPECT_EQ(canonical_violation(m, true), "");
}

// Separately built deep chains of General nodes merge without recursion.
TEST(Merge, DeepGeneralChains) {
  const std::uint32_t n = 100000;
  auto chain = [&](std::uint32_t depth) {
    LowerPtr node = new_bottom();
    for (std::uint32_t i = 0; i < depth; ++i) {
      LowerChildren c;
      LowerDepthMap m;
      m.insert(i, node);
      c.insert(i % 3, std::move(m));
      node = LowerPtr::make(General{std::move(c), i + 1, true});
    }
    return node;
  };
  LowerPtr a = chain(n);
  LowerPtr b = chain(n);
  ASSERT_FALSE(a.same_as(b));
  LowerPtr m = merge_lower(a, b);
  EXPECT_TRUE(lower_eq(m, a));
  // Different accumulators expand the whole chain into upper branches, a
  // node per level; a quarter of the depth still lies far beyond any call
  // stack, and keeps the sanitizer run short.
  Gss g = merge(Gss(new_interface<TD>(chain(n / 4), kX)), Gss(new_interface<TD>(chain(n / 4), kY)));
  EXPECT_EQ(g.max_depth(), n / 4);
}

// A layered DAG: two General nodes per layer, each over both nodes of the
// layer below, so 2^layers stacks on 2 * layers nodes; salt relabels the
// first layer only.
LowerPtr ladder(std::size_t layers, std::uint32_t salt) {
  LowerPtr a = new_bottom();
  LowerPtr b = a;
  for (std::size_t i = 1; i <= layers; ++i) {
    std::uint32_t base = i == 1 ? 100 + 4 * salt : 0;
    auto node = [&](std::uint32_t s1, std::uint32_t s2) {
      LowerChildren c;
      LowerDepthMap ma;
      ma.insert(a->max_depth(), a);
      LowerDepthMap mb;
      mb.insert(b->max_depth(), b);
      c.insert(s1, std::move(ma));
      c.insert(s2, std::move(mb));
      return new_lower(std::move(c), false);
    };
    LowerPtr na = node(base + 1, base + 2);
    LowerPtr nb = node(base + 3, base + 4);
    a = std::move(na);
    b = std::move(nb);
  }
  return a;
}

// Interfaces with different accumulators over DAGs with exponentially many
// paths: the merge must stay in the number of nodes (a path-by-path merge of
// 80 layers would not finish).
TEST(Merge, InterfacesOverDagsStayLinear) {
  Gss small_a(new_interface<TD>(ladder(4, 1), kX));
  Gss small_b(new_interface<TD>(ladder(4, 2), kY));
  Gss small = merge(small_a, small_b);
  EXPECT_EQ(model_of(small), model_union(model_of(small_a), model_of(small_b)));
  EXPECT_EQ(canonical_violation(small, true), "");

  Gss a(new_interface<TD>(ladder(80, 1), kX));
  Gss b(new_interface<TD>(ladder(80, 2), kY));
  Gss m = merge(a, b);
  EXPECT_EQ(m.max_depth(), 80u);
  EXPECT_LT(node_count_at_most(m, 100000), 2000u);
  EXPECT_EQ(path_count_at_most(m, 1000), 1000u);
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
