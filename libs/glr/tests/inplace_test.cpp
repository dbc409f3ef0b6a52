#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

const Segment& top_segment(const Gss& g) { return g.root()->interface().lower->segment(); }

TEST(InPlace, ReplaceSingleStack) {
  Gss g = from_single_stack<TD>({5, 6, 7}, kX);
  ASSERT_TRUE(reserve_single_segment_capacity(g, 3));
  const Stack two{1, 2};
  const void* root_before = g.root().get();
  ASSERT_TRUE(try_replace_single_path_state_in_place(g, std::span<const std::uint32_t>(two), kY));
  EXPECT_EQ(g.root().get(), root_before);
  EXPECT_EQ(model_of(g), (Model{{two, acc_set(kY)}}));
  EXPECT_EQ(g.max_depth(), 2u);
  EXPECT_EQ(canonical_violation(g, true), "");
}

TEST(InPlace, ReplaceDropsNodesBetweenSegmentAndBottom) {
  // [1, 2, 3, 4]: the top segment [4] rests on a General node with one key
  // and one child over the segment [1, 2] (a shape in-place absorbing leaves).
  LowerPtr mid = new_segment(DynStackVec::from_vec({1, 2}), new_bottom());
  LowerChildren kids;
  LowerDepthMap at;
  at.insert(2, mid);
  kids.insert(3, std::move(at));
  LowerPtr general = LowerPtr::make(General{std::move(kids), 3, false});
  Segment top;
  top.states = DynStackVec::from_vec({4});
  top.base = std::move(general);
  top.run_len = 1;
  top.max_depth = 4;
  Gss g(new_interface<TD>(LowerPtr::make(std::move(top)), kX));
  ASSERT_EQ(model_of(g), (Model{{{1, 2, 3, 4}, acc_set(kX)}}));
  ASSERT_TRUE(reserve_single_segment_capacity(g, 4));
  const Stack three{7, 8, 9};
  ASSERT_TRUE(try_replace_single_path_state_in_place(g, std::span<const std::uint32_t>(three), kY));
  EXPECT_EQ(model_of(g), (Model{{three, acc_set(kY)}}));
  const Segment& s = top_segment(g);
  EXPECT_TRUE(s.base->general().children.empty());
  EXPECT_EQ(s.max_depth, 3u);
  EXPECT_EQ(mid.use_count(), 1u);  // released with the General node above it
}

TEST(InPlace, ReplaceRefusals) {
  const Stack one{1};
  std::span<const std::uint32_t> states(one);
  Gss g = from_single_stack<TD>({5, 6, 7}, kX);
  ASSERT_TRUE(reserve_single_segment_capacity(g, 3));
  EXPECT_FALSE(can_replace_single_path_state_in_place(g, std::span<const std::uint32_t>()));
  EXPECT_TRUE(can_replace_single_path_state_in_place(g, states));
  Gss holder = g;  // a second holder of the root
  EXPECT_FALSE(can_replace_single_path_state_in_place(g, states));
  EXPECT_FALSE(try_replace_single_path_state_in_place(g, states, kY));
  EXPECT_EQ(model_of(holder), (Model{{{5, 6, 7}, acc_set(kX)}}));
  holder = Gss();
  segment_rest_arc(g.root()->interface().lower);  // fills the rest cell
  EXPECT_FALSE(can_replace_single_path_state_in_place(g, states));
  Gss two = build({{{1, 2}, kX}, {{3, 2}, kX}});
  EXPECT_FALSE(can_replace_single_path_state_in_place(two, states));
}

TEST(InPlace, ReserveCopiesSharedPathAndLeavesOtherGssAlone) {
  Gss g = from_single_stack<TD>({5, 6, 7}, kX);
  Gss other = g;
  bool ok = reserve_single_segment_capacity(g, 64);
  EXPECT_FALSE(g.root().same_as(other.root()));
  if (top_segment(g).states.kind() == Variant::Plain) {
    ASSERT_TRUE(ok);
    EXPECT_GE(top_segment(g).states.capacity(), 64u);
    const Stack push{9};
    ASSERT_TRUE(try_apply_single_segment_stack_effect_in_place(g, 1, std::span<const std::uint32_t>(push)));
    EXPECT_EQ(model_of(g), (Model{{{5, 6, 9}, acc_set(kX)}}));
  } else {
    EXPECT_FALSE(ok);  // the block is still held by the other GSS's segment
  }
  EXPECT_EQ(model_of(other), (Model{{{5, 6, 7}, acc_set(kX)}}));
  Gss branch = build({{{1}, kX}, {{2}, kY}});
  EXPECT_FALSE(reserve_single_segment_capacity(branch, 4));
}

TEST(InPlace, SegmentStackEffectTable) {
  struct Row {
    std::size_t pop;
    Stack push;
    bool ok;
    Stack want;
  };
  const Row rows[] = {
      {2, {9}, true, {5, 9}},
      {3, {}, false, {5, 6, 7}},
      {4, {}, false, {5, 6, 7}},
      {0, {1, 2, 3, 4, 5, 6}, false, {5, 6, 7}},  // beyond the reserved room
      {1, {8, 9}, true, {5, 6, 8, 9}},
  };
  for (const Row& r : rows) {
    Gss g = from_single_stack<TD>({5, 6, 7}, kX);
    ASSERT_TRUE(reserve_single_segment_capacity(g, 4));
    ASSERT_LT(top_segment(g).states.capacity(), 9u);
    EXPECT_EQ(try_apply_single_segment_stack_effect_in_place(g, r.pop, std::span<const std::uint32_t>(r.push)), r.ok) << r.pop;
    EXPECT_EQ(model_of(g), (Model{{r.want, acc_set(kX)}})) << r.pop;
    EXPECT_EQ(canonical_violation(g, true), "") << r.pop;
  }
}

TEST(InPlace, CopySinglePathStackInto) {
  Gss g = build({{{5, 6}, kX}, {{4, 5, 6}, kX}});
  std::vector<std::uint32_t> out;
  out.reserve(8);
  EXPECT_FALSE(copy_single_path_stack_into(g, out));
  Gss one = merge(push(from_single_stack<TD>({1, 2}, kX), 3), Gss());
  EXPECT_TRUE(copy_single_path_stack_into(one, out));
  EXPECT_EQ(out, (Stack{1, 2, 3}));
  std::vector<std::uint32_t> small;
  small.reserve(2);
  small.push_back(42);
  EXPECT_FALSE(copy_single_path_stack_into(one, small));
  EXPECT_TRUE(small.empty());
  EXPECT_FALSE(copy_single_path_stack_into(from_single_stack<TD>({}, kX), out));
  std::vector<std::uint32_t> untouched{7};
  EXPECT_FALSE(copy_single_path_stack_into(build({{{1}, kX}, {{2}, kY}}), untouched));
  EXPECT_EQ(untouched, (Stack{7}));
}

TEST(InPlace, SingleStackBounded) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kX);
  EXPECT_FALSE(try_single_stack_bounded(g, 2).has_value());
  auto s = try_single_stack_bounded(g, 3);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->states, (Stack{1, 2, 3}));
  EXPECT_EQ(s->acc, kX);
  auto e = try_single_stack_bounded(from_single_stack<TD>({}, kY), 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->states.empty());
  EXPECT_FALSE(try_single_stack_bounded(build({{{1}, kX}, {{2}, kX}}), 10).has_value());
  EXPECT_FALSE(try_single_stack_bounded(Gss(), 10).has_value());
  auto none = try_single_stack_bounded(from_single_stack<accumulator::NoAcc>({4, 4}, {}), 64);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->states, (Stack{4, 4}));
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
