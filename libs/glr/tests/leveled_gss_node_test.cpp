#include <gtest/gtest.h>

#include "kestrix/base/stop.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

LowerPtr seg(std::vector<std::uint32_t> states, LowerPtr base) {
  return new_segment(DynStackVec::from_vec(std::move(states)), std::move(base));
}
LowerChildren one_child(std::uint32_t state, LowerPtr child) {
  LowerChildren c;
  LowerDepthMap m;
  std::uint32_t d = child->max_depth();
  m.insert(d, std::move(child));
  c.insert(state, std::move(m));
  return c;
}

TEST(LeveledGss, EmptyAndEmptyStackShapes) {
  Gss empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.max_depth(), 0u);
  EXPECT_EQ(empty.debug(), "LeveledGSS { top_values: [], max_depth: 0, .. }");

  Gss only_empty = from_single_stack<TD>({}, td({{1, 1}}));
  ASSERT_TRUE(only_empty.root()->is_interface());
  EXPECT_TRUE(children_keys<TD>(only_empty.root()).empty());
  EXPECT_FALSE(single_child_key<TD>(only_empty.root()).has_value());
  EXPECT_EQ(only_empty.max_depth(), 0u);
  EXPECT_TRUE(only_empty.root()->interface().lower->has_empty());
}

TEST(LeveledGss, OneStackIsOneSegmentWithCachedRest) {
  Gss g = from_single_stack<TD>({1, 2, 3}, TD());
  EXPECT_EQ(g.debug(), "LeveledGSS { top_values: [3], max_depth: 3, .. }");
  const LowerPtr& l = g.root()->interface().lower;
  ASSERT_TRUE(l->is_segment());
  EXPECT_EQ(l->segment().run_len, 3u);
  LowerChildren c = lower_children(l);
  ASSERT_EQ(c.size(), 1u);
  const LowerPtr* rest = c.find(3)->find(2);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ((*rest)->segment().states.to_vector(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(segment_rest_arc(l).same_as(segment_rest_arc(l)));
  EXPECT_TRUE(lower_children_contains_key(l, 3));
  EXPECT_FALSE(lower_children_contains_key(l, 2));
}

TEST(LeveledGss, SegmentAccessorsStopOnGeneral) {
  LowerPtr bottom = new_bottom();
  struct Row {
    std::function<void()> call;
    std::string message;
  };
  const Row rows[] = {
      {[&] { segment_top_value(bottom); }, "segment_top_value called on General"},
      {[&] { segment_rest_arc(bottom); }, "segment_rest_arc called on General"},
      {[&] { segment_next(bottom); }, "segment_next called on General"},
  };
  for (const Row& r : rows) {
    try {
      r.call();
      ADD_FAILURE() << "no stop for " << r.message;
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(), r.message);
    }
  }
}

TEST(LeveledGss, BranchKeysWithAndWithoutEmpty) {
  UpperChildren<TD> children;
  UpperDepthMap<TD> m;
  m.insert(0, new_interface<TD>(new_bottom(), TD()));
  children.insert(7, std::move(m));
  UpperPtr<TD> with_empty = new_branch<TD>(children, TD());
  EXPECT_EQ(single_child_key<TD>(with_empty), std::optional<std::uint32_t>(7));
  EXPECT_FALSE(single_child_key_without_empty<TD>(with_empty).has_value());
  UpperPtr<TD> only_empty = new_branch<TD>(UpperChildren<TD>(), TD());
  EXPECT_FALSE(single_child_key<TD>(only_empty).has_value());
  EXPECT_TRUE(children_keys<TD>(only_empty).empty());
}

TEST(Constructors, DepthsAndSegmentShortcut) {
  UpperChildren<TD> children;
  UpperDepthMap<TD> m;
  m.insert(2, new_interface<TD>(seg({1, 2}, new_bottom()), TD()));
  m.insert(5, new_interface<TD>(seg({1, 2, 3, 4, 5}, new_bottom()), TD()));
  children.insert(1, std::move(m));
  EXPECT_EQ(new_branch<TD>(children, std::nullopt)->max_depth(), 6u);

  // c: a General node of depth 3.
  LowerChildren two;
  LowerDepthMap a;
  a.insert(2, seg({1, 2}, new_bottom()));
  two.insert(4, std::move(a));
  LowerDepthMap b;
  b.insert(2, seg({0, 2}, new_bottom()));
  two.insert(5, std::move(b));
  LowerPtr c = new_lower(two, false);
  ASSERT_FALSE(c->is_segment());
  ASSERT_EQ(c->max_depth(), 3u);
  LowerPtr s = new_lower(one_child(7, c), false);
  ASSERT_TRUE(s->is_segment());
  EXPECT_EQ(s->segment().states.to_vector(), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(s->max_depth(), 4u);
  EXPECT_EQ(s->segment().run_len, 1u);
  EXPECT_FALSE(new_lower(one_child(7, c), true)->is_segment());

  LowerPtr joined = new_lower(one_child(7, seg({1, 2, 3}, new_bottom())), false);
  EXPECT_EQ(joined->segment().states.to_vector(), (std::vector<std::uint32_t>{1, 2, 3, 7}));
  EXPECT_EQ(joined->max_depth(), 4u);
  EXPECT_FALSE(joined->segment().base->is_segment());
}

TEST(Constructors, SharingPassKeepsFirstPointer) {
  LowerPtr first = seg({1, 2}, new_bottom());
  LowerPtr second = seg({1, 2}, new_bottom());
  LowerChildren children;
  LowerDepthMap a;
  a.insert(2, first);
  children.insert(4, std::move(a));
  LowerDepthMap b;
  b.insert(2, second);
  children.insert(9, std::move(b));
  LowerPtr n = new_lower(children, false);
  EXPECT_TRUE(n->general().children.find(9)->find(2)->same_as(first));
  LowerPtr bottom = new_lower(LowerChildren(), true);
  EXPECT_TRUE(bottom->has_empty());
  EXPECT_EQ(bottom->max_depth(), 0u);
}

TEST(Constructors, EqualityIsStructuralAndKindSensitive) {
  EXPECT_TRUE(lower_eq(new_bottom(), new_bottom()));
  // A General node and a segment standing for the same stack.
  LowerChildren c = one_child(5, new_bottom());
  LowerPtr general = new_lower_precanonicalized(c, false);
  general = LowerPtr::make(General{c, 1, false});
  EXPECT_FALSE(lower_eq(general, seg({5}, new_bottom())));
  EXPECT_TRUE(lower_eq(seg({1, 2}, new_bottom()), seg({1, 2}, new_bottom())));
  EXPECT_FALSE(lower_eq(seg({1, 2}, new_bottom()), seg({1, 3}, new_bottom())));
}

TEST(Constructors, DeterministicPrefix) {
  SharedPrefix p = shared_nonempty_deterministic_prefix(seg({1, 2, 3}, new_bottom()), seg({0, 2, 3}, new_bottom()));
  EXPECT_EQ(std::vector<std::uint32_t>(p.prefix.begin(), p.prefix.end()), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_EQ(p.rest_a->segment().states.to_vector(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(p.rest_b->segment().states.to_vector(), (std::vector<std::uint32_t>{0}));
  LowerPtr with_empty = LowerPtr::make(General{one_child(3, new_bottom()), 1, true});
  EXPECT_TRUE(shared_nonempty_deterministic_prefix(with_empty, seg({3}, new_bottom())).prefix.empty());
  LowerPtr base = new_bottom();
  auto step = nonempty_deterministic_top_step(seg({4}, base));
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->second.same_as(base));
  LowerChildren two = one_child(1, new_bottom());
  two.insert(2, *one_child(2, new_bottom()).find(2));
  EXPECT_FALSE(nonempty_deterministic_top_step(new_lower(two, false)).has_value());
}

// Long chains of nodes are released without deep recursion.
TEST(LeveledGss, LongChainsDropIteratively) {
  const std::uint32_t n = 200000;
  {
    // A lower chain of General nodes (each also ending a stack).
    LowerPtr node = new_bottom();
    for (std::uint32_t i = 0; i < n; ++i) node = LowerPtr::make(General{one_child(i, node), i + 1, true});
  }
  {
    // An upper chain: pushes onto a branch root.
    Gss g = merge(from_single_stack<TD>({1}, td({{1, 1}})), from_single_stack<TD>({2}, td({{2, 2}})));
    ASSERT_FALSE(g.root()->is_interface());
    for (std::uint32_t i = 0; i < n; ++i) g = push(g, i);
    EXPECT_EQ(g.max_depth(), n + 1);
  }
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

TEST(LeveledGss, IntoParts) {
  Gss g = from_single_stack<TD>({1, 2, 3}, TD());
  LowerParts seg_parts = into_parts(g.root()->interface().lower);
  EXPECT_FALSE(seg_parts.has_empty);
  EXPECT_EQ(seg_parts.max_depth, 3u);
  const LowerPtr& below = *seg_parts.children.find(3)->find(2);
  EXPECT_EQ(below->segment().states.to_vector(), (std::vector<std::uint32_t>{1, 2}));
  Gss one = from_single_stack<TD>({4}, TD());
  LowerParts unit = into_parts(one.root()->interface().lower);
  EXPECT_TRUE(unit.children.find(4)->find(0)->same_as(one.root()->interface().lower->segment().base));
  LowerParts bottom = into_parts(new_bottom());
  EXPECT_TRUE(bottom.has_empty);
  EXPECT_TRUE(bottom.children.empty());
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

TEST(Constructors, EmptyRunIsTheBase) {
  LowerPtr base = new_bottom();
  EXPECT_TRUE(new_segment(DynStackVec::from_vec({}), base).same_as(base));
  LowerPtr seg = new_segment(DynStackVec::from_vec({1, 2}), new_bottom());
  EXPECT_TRUE(new_segment(DynStackVec::from_vec({}), seg).same_as(seg));
}

// A wide node: many distinct children of one depth and a few equal ones.
TEST(Constructors, WideSharingPass) {
  const std::uint32_t k = 20000;
  LowerChildren children;
  for (std::uint32_t s = 0; s < k; ++s) {
    LowerDepthMap m;
    m.insert(1, new_segment(DynStackVec::from_vec({s % (k / 2)}), new_bottom()));
    children.insert(s, std::move(m));
  }
  LowerPtr n = new_lower(std::move(children), false);
  const LowerChildren& c = n->general().children;
  EXPECT_TRUE(c.find(3)->find(1)->same_as(*c.find(3 + k / 2)->find(1)));
  EXPECT_FALSE(c.find(3)->find(1)->same_as(*c.find(4)->find(1)));
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
