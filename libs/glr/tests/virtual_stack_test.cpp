#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/virtual_stack.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kX = td({{1, 1}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

Model popped(const Model& m, std::size_t n) {
  Model out;
  for (const auto& [s, acc] : m) {
    if (s.size() < n) continue;
    Stack kept(s.begin(), s.end() - static_cast<std::ptrdiff_t>(n));
    out[kept].insert(acc.begin(), acc.end());
  }
  return out;
}

TEST(VirtualStack, Shapes) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kX);
  auto v = try_virtual_stack(g);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->states.to_vector(), (Stack{1, 2, 3}));
  EXPECT_FALSE(v->pending_top.has_value());
  EXPECT_EQ(v->acc, kX);
  EXPECT_TRUE(v->base->has_empty());
  EXPECT_FALSE(try_virtual_stack(from_single_stack<TD>({}, kX)).has_value());
  EXPECT_FALSE(try_virtual_stack(Gss()).has_value());
  EXPECT_FALSE(try_virtual_stack(build({{{1}, kX}, {{2}, td({{2, 2}})}})).has_value());
  EXPECT_FALSE(try_virtual_stack(build({{{1}, kX}, {{2}, kX}})).has_value());
}

TEST(VirtualStack, PushReplacePop) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kX);
  VirtualStack<TD> v = *try_virtual_stack(g);
  v.push(4);
  EXPECT_TRUE(v.replace_top(5));
  EXPECT_EQ(model_of(VirtualStack<TD>(v).into_gss()), (Model{{{1, 2, 3, 5}, acc_set(kX)}}));
  VirtualStack<TD> w = *try_virtual_stack(g);
  w.push(4);
  w.push(6);
  // Stored: in the run itself, or, for a Shared run still held by g's
  // segment, in a fresh run over the frozen old one (Split).
  EXPECT_EQ(w.states.top(), 4u);
  EXPECT_EQ(w.linear_len(), 5u);
  if (w.states.size() == 1) {
    EXPECT_EQ(w.base->segment().states.to_vector(), (Stack{1, 2, 3}));
  }
  EXPECT_EQ(w.pending_top, std::optional<std::uint32_t>(6));
  VirtualStack<TD> p = *try_virtual_stack(g);
  p.push(4);
  EXPECT_EQ(p.pop(2), 0u);
  EXPECT_EQ(p.states.to_vector(), (Stack{1, 2}));
  VirtualStack<TD> deep = *try_virtual_stack(g);
  EXPECT_EQ(deep.pop(5), 2u);
  EXPECT_TRUE(deep.states.empty());
  EXPECT_FALSE(deep.replace_top(9));
  EXPECT_EQ(model_of(g), (Model{{{1, 2, 3}, acc_set(kX)}}));
}

// Too-short stacks vanish: popping 4 off [1, 2, 3] gives no stack at all.
TEST(VirtualStack, IntoGssAfterPoppingTable) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kX);
  struct Row {
    std::size_t n;
    Model want;
  };
  const Row rows[] = {{0, {{{1, 2, 3}, acc_set(kX)}}}, {2, {{{1}, acc_set(kX)}}}, {3, {{{}, acc_set(kX)}}}, {4, {}}, {5, {}}};
  for (const Row& r : rows) {
    Gss out = (*try_virtual_stack(g)).into_gss_after_popping(r.n);
    EXPECT_EQ(model_of(out), r.want) << r.n;
    EXPECT_EQ(out.is_empty(), r.want.empty()) << r.n;
  }
}

TEST(VirtualStack, PopThroughSegmentBase) {
  LowerPtr frozen = new_segment(DynStackVec::from_vec({7, 8}), new_bottom());
  VirtualStack<TD> v{DynStackVec::from_vec({9}), frozen, kX, std::nullopt};
  EXPECT_EQ(v.pop(2), 0u);
  EXPECT_EQ(v.states.to_vector(), (Stack{7}));
  EXPECT_TRUE(v.base->has_empty());
}

TEST(VirtualStack, SingleTopExtension) {
  auto view = [](const Stack& s, std::optional<std::uint32_t> pending) {
    return VirtualStack<TD>{DynStackVec::from_vec(s), new_bottom(), kX, pending};
  };
  EXPECT_EQ(view({1, 2, 3}, 4).single_top_extension_of(view({1, 2, 3}, std::nullopt)), std::optional<std::uint32_t>(4));
  EXPECT_EQ(view({1, 2, 3}, std::nullopt).single_top_extension_of(view({1, 2}, std::nullopt)), std::optional<std::uint32_t>(3));
  EXPECT_FALSE(view({1, 2, 3}, std::nullopt).single_top_extension_of(view({1, 5}, std::nullopt)).has_value());
  EXPECT_FALSE(view({1, 2}, std::nullopt).single_top_extension_of(view({1, 2}, std::nullopt)).has_value());
}

// With Shared runs (the suite's "STACKVEC=arc" run) the view's run is still
// held by the segment it came from: pushes must neither write into the GSS's
// block nor build an empty segment.
TEST(VirtualStack, PushesLeaveSourceAlone) {
  Gss g = from_single_stack<TD>({1, 2, 3}, kX);
  VirtualStack<TD> v = *try_virtual_stack(g);
  v.push(4);
  v.push(5);
  Gss out = std::move(v).into_gss();
  EXPECT_EQ(model_of(out), (Model{{{1, 2, 3, 4, 5}, acc_set(kX)}}));
  EXPECT_EQ(canonical_violation(out, true), "");
  EXPECT_EQ(model_of(g), (Model{{{1, 2, 3}, acc_set(kX)}}));
  VirtualStack<TD> e = *try_virtual_stack(g);
  e.pop(3);
  e.push(6);
  e.push(7);
  Gss out2 = std::move(e).into_gss();
  EXPECT_EQ(model_of(out2), (Model{{{6, 7}, acc_set(kX)}}));
  EXPECT_EQ(canonical_violation(out2, true), "");
}

// Random operation sequences on views of random GSS values against the model.
TEST(VirtualStack, PoppingAndPushingBranches) {
  // Stacks [0, 4, 5, 6] and [1, 4, 5, 6]: the view's linear part is 4, 5, 6
  // over the node where 0 and 1 branch.
  const Gss g = build({{{0, 4, 5, 6}, kX}, {{1, 4, 5, 6}, kX}});
  const auto v = try_virtual_stack(g);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->top(), 6u);
  EXPECT_EQ(v->linear_len(), 3u);
  EXPECT_FALSE(v->reaches_bottom());
  EXPECT_TRUE(try_virtual_stack(from_single_stack<TD>({1, 2}, kX))->reaches_bottom());
  const std::vector<Stack> seqs = {{7, 8}, {}, {9}};
  auto r = into_gss_after_popping_and_pushing_branches(*v, 2, seqs);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(model_of(*r), model_from_pairs({{{0, 4, 7, 8}, kX},
                                            {{1, 4, 7, 8}, kX},
                                            {{0, 4}, kX},
                                            {{1, 4}, kX},
                                            {{0, 4, 9}, kX},
                                            {{1, 4, 9}, kX}}));
  // Popping the whole linear part is still the view's own pop; one more
  // would reach into the branching node, and the view declines.
  EXPECT_TRUE(into_gss_after_popping_and_pushing_branches(*v, 3, seqs).has_value());
  EXPECT_FALSE(into_gss_after_popping_and_pushing_branches(*v, 4, seqs).has_value());
  const std::vector<std::uint32_t> singles = {3, 3, 2};
  auto s = into_gss_after_popping_and_pushing_single_branches(*v, 1, singles);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(model_of(*s), model_from_pairs({{{0, 4, 5, 3}, kX}, {{1, 4, 5, 3}, kX}, {{0, 4, 5, 2}, kX}, {{1, 4, 5, 2}, kX}}));
  // The source GSS is untouched.
  EXPECT_EQ(model_of(g), model_from_pairs({{{0, 4, 5, 6}, kX}, {{1, 4, 5, 6}, kX}}));
}

TEST(VirtualStack, RandomAgainstModel) {
  std::mt19937 rng(21);
  for (int round = 0; round < 300; ++round) {
    Gss g;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      Stack s(rng() % 4);
      for (auto& x : s) x = rng() % 3;
      g = merge(g, from_single_stack<TD>(s, kX));
    }
    std::size_t pushes = 1 + rng() % 3;
    for (std::size_t i = 0; i < pushes; ++i) g = push(g, static_cast<std::uint32_t>(rng() % 5));
    auto v = try_virtual_stack(g);
    ASSERT_TRUE(v.has_value()) << round;
    Model m = model_of(g);
    const Model original = m;
    for (int step = 0; step < 8; ++step) {
      int op = static_cast<int>(rng() % 3);
      if (op == 0) {
        auto s = static_cast<std::uint32_t>(rng() % 5);
        v->push(s);
        Model next;
        for (auto& [st, acc] : m) {
          Stack t = st;
          t.push_back(s);
          next[t] = acc;
        }
        m = next;
      } else if (op == 1) {
        auto s = static_cast<std::uint32_t>(rng() % 5);
        if (v->replace_top(s)) {
          Model next;
          for (auto& [st, acc] : m) {
            Stack t = st;
            t.back() = s;
            next[t].insert(acc.begin(), acc.end());
          }
          m = next;
        }
      } else {
        std::size_t k = rng() % 3;
        VirtualStack<TD> copy = *v;
        ASSERT_EQ(model_of(std::move(copy).into_gss_after_popping(k)), popped(m, k)) << round;
        std::size_t left = v->pop(k);
        m = popped(m, k - left);
      }
      Gss now = VirtualStack<TD>(*v).into_gss();
      ASSERT_EQ(model_of(now), m) << round << " " << step;
      ASSERT_EQ(canonical_violation(now, false), "") << round;
    }
    ASSERT_EQ(model_of(g), original) << round;
  }
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
