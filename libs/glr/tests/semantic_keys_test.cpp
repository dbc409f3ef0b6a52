#include <random>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/semantic_keys.h"
#include "tests/gss_test_util.h"

namespace kestrix::glr::ds::leveled_gss::testing {
namespace {

using Pairs = std::vector<std::pair<Stack, TD>>;
using Interner = GssSemanticKeyInterner<TD>;
const TD kX = td({{1, 1}});
const TD kY = td({{2, 2}});

Gss build(const Pairs& pairs) { return from_stacks<TD>(std::span<const std::pair<Stack, TD>>(pairs)); }

std::set<Stack> stacks_of(const Gss& g) {
  std::set<Stack> out;
  for (const auto& [s, a] : model_of(g)) out.insert(s);
  return out;
}

Gss random_gss(std::mt19937& rng) {
  const TD accs[] = {kX, kY, TD()};
  Gss g;
  int n = static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) {
    Stack s(rng() % 5);
    for (auto& x : s) x = rng() % 3;
    g = merge(g, from_single_stack<TD>(s, accs[rng() % 3]));
  }
  return g;
}

TEST(SemanticKeys, EmptyAndEndNodes) {
  Interner in;
  EXPECT_EQ(in.key(Gss()).id, 0u);
  SemanticKey end = in.key(from_single_stack<TD>({}, kX));
  EXPECT_NE(end.id, 0u);
  EXPECT_EQ(*in.intern_node(true, {}), end);
  EXPECT_EQ(in.intern_node(false, {{5, in.empty_key()}})->id, 0u);
  EXPECT_EQ(*in.intern_node(true, {{5, in.empty_key()}}), end);
  EXPECT_FALSE(in.exhausted());
}

TEST(SemanticKeys, ShapeAndAccumulatorsDoNotMatter) {
  Interner in;
  // Children of 3 split by height against one General node below 3.
  Gss split = merge(from_single_stack<TD>({1, 3}, kX), from_single_stack<TD>({2, 1, 3}, kY));
  Gss joined = build({{{1, 3}, kY}, {{2, 1, 3}, kY}});
  EXPECT_EQ(in.key(split), in.key(joined));
  // A branch root with two accumulators against an Interface over one
  // General node.
  Gss mixed = merge(from_single_stack<TD>({4, 5, 6}, kX), from_single_stack<TD>({7}, kY));
  Gss uniform = build({{{4, 5, 6}, kY}, {{7}, kY}});
  ASSERT_FALSE(mixed.root()->is_interface());
  ASSERT_TRUE(uniform.root()->is_interface());
  EXPECT_EQ(in.key(mixed), in.key(uniform));
  EXPECT_NE(in.key(mixed), in.key(from_single_stack<TD>({4, 5, 6}, kX)));
}

TEST(SemanticKeys, MemoHitAndSingleStackBound) {
  Interner in;
  Stack s65(65);
  for (std::size_t i = 0; i < s65.size(); ++i) s65[i] = static_cast<std::uint32_t>(i % 7);
  Stack s64(s65.begin(), s65.end() - 1);
  for (const Stack& s : {s64, s65}) {
    Gss one = from_single_stack<TD>(s, kX);
    SemanticKey k = in.key(one);
    std::size_t nodes = in.node_count();
    EXPECT_EQ(in.key(one), k);
    EXPECT_EQ(in.node_count(), nodes);
    // The same stack under an unpromoted branch root.
    Stack below(s.begin(), s.end() - 1);
    UpperPtr<TD> inner = from_single_stack<TD>(below, kY).root();
    UpperDepthMap<TD> m;
    m.insert(inner->max_depth(), inner);
    UpperChildren<TD> c;
    c.insert(s.back(), std::move(m));
    Gss other(new_branch<TD>(std::move(c), std::nullopt));
    EXPECT_EQ(in.key(other), k);
  }
}

TEST(SemanticKeys, Budgets) {
  Interner nodes0 = Interner::with_budget(0, 100, 100);
  EXPECT_EQ(nodes0.key(from_single_stack<TD>({1}, kX)).id, 0u);
  EXPECT_TRUE(nodes0.exhausted());

  Interner memo0 = Interner::with_budget(100, 0, 100);
  EXPECT_EQ(memo0.key(Gss()).id, 0u);
  EXPECT_TRUE(memo0.exhausted());

  Interner union0 = Interner::with_budget(100, 100, 0);
  SemanticKey a = union0.key(from_single_stack<TD>({1}, kX));
  SemanticKey b = union0.key(from_single_stack<TD>({2}, kX));
  EXPECT_EQ(union0.union_ids(a, b)->id, 0u);
  EXPECT_TRUE(union0.exhausted());
  // Exhaustion is sticky, even for a GSS keyed before; clear resets it.
  Gss g = from_single_stack<TD>({1}, kX);
  EXPECT_EQ(union0.key(g).id, 0u);
  union0.clear();
  EXPECT_FALSE(union0.exhausted());
  EXPECT_NE(union0.key(g).id, 0u);
}

TEST(SemanticKeys, ForeignAndStaleKeysAreRefused) {
  Interner a;
  Interner b;
  SemanticKey ka = a.key(from_single_stack<TD>({1, 2}, kX));
  SemanticKey kb = b.key(from_single_stack<TD>({1, 2}, kX));
  const std::string foreign = "semantic key " + std::to_string(ka.id) +
                              " was not issued by this interner, or was issued before its last clear";
  auto u = b.union_ids(ka, kb);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), foreign);
  EXPECT_FALSE(b.gss_from_key(ka, kX).ok());
  EXPECT_FALSE(b.intern_node(false, {{3, ka}}).ok());
  a.clear();
  auto stale = a.gss_from_key(ka, kX);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), foreign);
  SemanticKey forged{b.stamp(), 1000000};
  EXPECT_EQ(b.union_ids(forged, kb).error(), "semantic key 1000000 is out of range");
  auto dup = b.intern_node(false, {{3, kb}, {3, b.empty_key()}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "semantic trie node lists state 3 twice");
}

TEST(SemanticKeys, UnionEdgeCases) {
  Interner in;
  SemanticKey end = in.key(from_single_stack<TD>({}, kX));
  SemanticKey s = in.key(from_single_stack<TD>({2, 1}, kX));  // top first: 1 2
  EXPECT_EQ(*in.union_ids(s, s), s);
  EXPECT_EQ(*in.union_ids(s, in.empty_key()), s);
  EXPECT_EQ(*in.union_ids(in.empty_key(), s), s);
  SemanticKey u = *in.union_ids(end, s);
  EXPECT_EQ(*in.union_ids(s, end), u);
  const SemanticTrieNode& n = in.node(u.id);
  EXPECT_TRUE(n.contains_empty);
  ASSERT_EQ(n.children.size(), 1u);
  EXPECT_EQ(n.children[0].first, 1u);
}

TEST(SemanticKeys, RandomAgainstModel) {
  std::mt19937 rng(51);
  Interner in;
  std::vector<std::pair<std::set<Stack>, SemanticKey>> seen;
  for (int round = 0; round < 300; ++round) {
    Gss a = random_gss(rng);
    Gss b = random_gss(rng);
    SemanticKey ka = in.key(a);
    SemanticKey kb = in.key(b);
    ASSERT_EQ(ka == kb, stacks_of(a) == stacks_of(b)) << round;
    ASSERT_EQ(*in.union_ids(ka, kb), in.key(merge(a, b))) << round;
    for (const auto& [set, k] : seen) ASSERT_EQ(k == ka, set == stacks_of(a)) << round;
    seen.emplace_back(stacks_of(a), ka);
    // Rebuilding: the same stacks, each with the given accumulator, and
    // keying the result is a memo hit.
    Gss rebuilt = *in.gss_from_key(ka, kY);
    Model want;
    for (const Stack& s : stacks_of(a)) want[s] = acc_set(kY);
    ASSERT_EQ(model_of(rebuilt), want) << round;
    ASSERT_EQ(canonical_violation(rebuilt, true), "") << round;
    std::size_t nodes = in.node_count();
    ASSERT_EQ(in.key(rebuilt), ka) << round;
    ASSERT_EQ(in.node_count(), nodes) << round;
  }
  EXPECT_FALSE(in.exhausted());
}

TEST(SemanticKeys, GssFromKeyEdgeCases) {
  Interner in;
  EXPECT_TRUE(in.gss_from_key(in.empty_key(), kX)->is_empty());
  SemanticKey end = *in.intern_node(true, {});
  EXPECT_EQ(model_of(*in.gss_from_key(end, kX)), (Model{{{}, acc_set(kX)}}));
}

// Deep stacks take the explicit-stack paths both ways.
TEST(SemanticKeys, DeepStack) {
  Stack s(100000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint32_t>(i % 5);
  Interner in;
  Gss g = merge(from_single_stack<TD>(s, kX), from_single_stack<TD>({7}, kX));
  SemanticKey k = in.key(g);
  Gss back = *in.gss_from_key(k, kX);
  EXPECT_EQ(back.max_depth(), 100000u);
  EXPECT_EQ(path_count_at_most(back, 10), 2u);
  Interner other;
  EXPECT_EQ(other.key(back).id, other.key(g).id);
}

}  // namespace
}  // namespace kestrix::glr::ds::leveled_gss::testing
