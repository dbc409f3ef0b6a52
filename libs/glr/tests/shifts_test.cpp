#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/shifts.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

Model shifted(const Model& m, const std::vector<PureShift>& shifts) {
  Model out;
  for (const auto& [s, acc] : m) {
    if (s.empty()) continue;
    for (const PureShift& sh : shifts) {
      if (sh.source != s.back()) continue;
      Stack n = s;
      if (sh.replace) n.pop_back();
      n.push_back(sh.target);
      out[n].insert(acc.begin(), acc.end());
    }
  }
  return out;
}

std::vector<PureShift> as_shifts(const std::vector<RemapPair>& pairs) {
  std::vector<PureShift> out;
  for (auto [s, t] : pairs) out.push_back({s, t, false});
  return out;
}

TEST(TopPureShifts, OneSegmentStack) {
  Gss g = from_single_stack<TD>({1, 2, 5}, kX);
  const LowerNode* bottom = g.root()->interface().lower->segment().base.get();
  struct Row {
    PureShift shift;
    Stack want;
  };
  const Row rows[] = {{{5, 7, false}, {1, 2, 5, 7}}, {{5, 7, true}, {1, 2, 7}}};
  for (const Row& r : rows) {
    std::vector<PureShift> one{r.shift};
    EXPECT_FALSE(try_apply_selective_top_pure_shifts(g, std::span<const PureShift>(one)).has_value());
    Gss out = apply_top_pure_shifts(g, std::span<const PureShift>(one));
    EXPECT_EQ(model_of(out), (Model{{r.want, acc_set(kX)}}));
    const LowerPtr& l = out.root()->interface().lower;
    ASSERT_TRUE(l->is_segment());
    EXPECT_EQ(l->segment().base.get(), bottom);
    EXPECT_EQ(canonical_violation(out, true), "");
  }
}

TEST(TopPureShifts, NothingNamed) {
  const Gss inputs[] = {Gss(), from_single_stack<TD>({}, kX), build({{{1, 5}, kX}, {{6}, kY}})};
  const std::vector<PureShift> lists[] = {{}, {{3, 4, false}, {8, 9, true}}};
  for (const Gss& g : inputs) {
    for (const auto& l : lists) {
      std::span<const PureShift> sp(l);
      EXPECT_TRUE(apply_top_pure_shifts(g, sp).is_empty());
      EXPECT_FALSE(try_apply_selective_top_pure_shifts(g, sp).has_value());
      std::vector<RemapPair> pairs;
      for (const PureShift& s : l) pairs.emplace_back(s.source, s.target);
      EXPECT_TRUE(remap_top_values(g, std::span<const RemapPair>(pairs)).is_empty());
      Gss copy = g;
      EXPECT_TRUE(remap_top_values_owned(std::move(copy), std::span<const RemapPair>(pairs)).is_empty());
    }
  }
}

TEST(TopPureShifts, ReplaceMergesChildrenUnderTarget) {
  Gss g = build({{{1, 5}, kX}, {{2, 6}, kX}});
  ASSERT_TRUE(g.root()->is_interface());
  std::vector<PureShift> both{{5, 9, true}, {6, 9, true}};
  Gss out = apply_top_pure_shifts(g, std::span<const PureShift>(both));
  EXPECT_EQ(model_of(out), (Model{{{1, 9}, acc_set(kX)}, {{2, 9}, acc_set(kX)}}));
  const LowerPtr& l = out.root()->interface().lower;
  ASSERT_TRUE(l->is_segment());
  EXPECT_EQ(lower_key_count(segment_top_step(l).second), 2u);

  std::vector<PureShift> one{{5, 9, true}};
  auto sel = try_apply_selective_top_pure_shifts(g, std::span<const PureShift>(one));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(model_of(*sel), (Model{{{1, 9}, acc_set(kX)}}));
  EXPECT_EQ(*sel, apply_top_pure_shifts(g, std::span<const PureShift>(one)));
  std::vector<PureShift> push_one{{5, 9, false}};
  sel = try_apply_selective_top_pure_shifts(g, std::span<const PureShift>(push_one));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(*sel, apply_top_pure_shifts(g, std::span<const PureShift>(push_one)));
}

TEST(TopPureShifts, RemapFilesSourcesOfOneTargetTogether) {
  Gss g = build({{{1, 5}, kX}, {{6}, kX}});
  std::vector<RemapPair> pairs{{5, 9}, {6, 9}};
  Model want{{{1, 5, 9}, acc_set(kX)}, {{6, 9}, acc_set(kX)}};
  Gss shifted_g = apply_top_pure_shifts(g, std::span<const PureShift>(as_shifts(pairs)));
  EXPECT_EQ(model_of(shifted_g), want);
  const LowerPtr& sl = shifted_g.root()->interface().lower;
  ASSERT_FALSE(sl->is_segment());
  EXPECT_EQ(sl->general().children.find(9)->size(), 2u);  // depths 2 and 1 under 9 stay apart
  Gss remapped = remap_top_values(g, std::span<const RemapPair>(pairs));
  EXPECT_EQ(model_of(remapped), want);
  const LowerPtr& rl = remapped.root()->interface().lower;
  ASSERT_TRUE(rl->is_segment());
  EXPECT_EQ(rl->segment().states.to_vector(), (Stack{9}));
  const LowerPtr& under = rl->segment().base;
  ASSERT_FALSE(under->is_segment());
  EXPECT_EQ(under->general().children.size(), 2u);
  EXPECT_EQ(under->max_depth(), 2u);
}

TEST(TopPureShifts, BranchRootJoinsAccumulators) {
  Gss g = build({{{1, 5}, kX}, {{1, 6}, kY}});
  ASSERT_FALSE(g.root()->is_interface());
  std::vector<PureShift> both{{5, 9, true}, {6, 9, true}};
  Gss out = apply_top_pure_shifts(g, std::span<const PureShift>(both));
  EXPECT_EQ(model_of(out), (Model{{{1, 9}, acc_set(merge(kX, kY))}}));
}

TEST(TopPureShifts, RemapWholeGssIsOnePush) {
  Gss g = build({{{1, 5}, kX}, {{2, 5}, kX}});
  std::vector<RemapPair> one{{5, 7}};
  Gss out = remap_top_values(g, std::span<const RemapPair>(one));
  EXPECT_EQ(model_of(out), (Model{{{1, 5, 7}, acc_set(kX)}, {{2, 5, 7}, acc_set(kX)}}));
  EXPECT_TRUE(out.root()->interface().lower->segment().base.same_as(g.root()->interface().lower->segment().base));
  Gss with_empty = build({{{1, 5}, kX}, {{}, kX}});
  EXPECT_EQ(model_of(remap_top_values(with_empty, std::span<const RemapPair>(one))), (Model{{{1, 5, 7}, acc_set(kX)}}));
}

Gss random_gss(std::mt19937& rng, bool uniform) {
  const TD accs[] = {TD(), kX, kY};
  Gss g;
  int n = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    Stack s(rng() % 5);
    for (auto& x : s) x = rng() % 4;
    g = merge(g, from_single_stack<TD>(s, accs[uniform ? 1 : rng() % 3]));
  }
  return g;
}

TEST(TopPureShifts, RandomAgainstModel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    Gss g = random_gss(rng, round % 2 == 0);
    Model m = model_of(g);
    std::vector<PureShift> shifts(1 + rng() % 4);
    for (auto& sh : shifts) sh = {static_cast<std::uint32_t>(rng() % 4), static_cast<std::uint32_t>(rng() % 6), rng() % 2 == 0};
    std::span<const PureShift> sp(shifts);
    Gss out = apply_top_pure_shifts(g, sp);
    ASSERT_EQ(model_of(out), shifted(m, shifts)) << round;
    ASSERT_EQ(canonical_violation(out, false), "") << round;
    if (auto sel = try_apply_selective_top_pure_shifts(g, sp)) {
      ASSERT_EQ(*sel, out) << round;
    }
    // Remapping: each source named once.
    std::vector<RemapPair> pairs;
    for (const PureShift& sh : shifts) {
      bool named = std::any_of(pairs.begin(), pairs.end(), [&](const RemapPair& p) { return p.first == sh.source; });
      if (!named) pairs.emplace_back(sh.source, sh.target);
    }
    std::span<const RemapPair> pp(pairs);
    Gss remapped = remap_top_values(g, pp);
    ASSERT_EQ(model_of(remapped), shifted(m, as_shifts(pairs))) << round;
    ASSERT_EQ(canonical_violation(remapped, false), "") << round;
    // Owned on a shared root (g still holds it), then on a unique one.
    Gss shared_copy = g;
    ASSERT_EQ(remap_top_values_owned(std::move(shared_copy), pp), remapped) << round;
    ASSERT_EQ(model_of(g), m) << round;
    Gss unique = from_stacks<TD>(std::span<const std::pair<Stack, TD>>(*to_stacks(g, 1000)));
    ASSERT_EQ(model_of(remap_top_values_owned(std::move(unique), pp)), model_of(remapped)) << round;
  }
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
