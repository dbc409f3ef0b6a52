#include "runtime/dynamic_mask/walk_branch.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "runtime/dynamic_mask/branch_merge.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "kestrix/base/testing/scoped_env.h"
#include "tests/dynamic_mask/fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

FullWalkPruneMemory match(std::uint32_t state, std::uint32_t terminal) {
  return FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{state, terminal}};
}
FullWalkBranch plain(std::uint32_t lexer, std::uint32_t parser) { return FullWalkBranch{lexer, parser, std::nullopt}; }
FullWalkBranch guarded(std::uint32_t lexer, std::uint32_t parser, FullWalkPruneMemories m) {
  return FullWalkBranch{lexer, parser, guard_from(std::move(m))};
}

TEST(FullWalkBranch, EqualityAndHashCoverMemoriesInOrder) {
  const auto ab = guarded(1, 2, {match(5, 0), match(6, 1)});
  const auto ba = guarded(1, 2, {match(6, 1), match(5, 0)});
  EXPECT_EQ(ab, guarded(1, 2, {match(5, 0), match(6, 1)}));
  EXPECT_NE(ab, ba);
  EXPECT_NE(ab, plain(1, 2));
  EXPECT_NE(plain(1, 2), plain(1, 3));
  // The same fields under another memory kind are another memory.
  const FullWalkPruneMemory residual{FullWalkPruneMemory::TerminalResidual{{5, 0, 0}, 0}};
  EXPECT_NE(guarded(1, 2, {residual}), guarded(1, 2, {match(5, 0)}));
  EXPECT_FALSE(guard_from({}).has_value());
  absl::flat_hash_set<FullWalkBranch> set{ab, ba, plain(1, 2), guarded(1, 2, {match(5, 0), match(6, 1)})};
  EXPECT_EQ(set.size(), 3u);
}

TEST(FullWalkManyState, PushKeepsFirstInsertionOrderAndNormalForm) {
  std::optional<FullWalkManyState> slot;
  full_walk_many_state_push_branch(slot, plain(10, 7));
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->branches()->size(), 1u);
  full_walk_many_state_push_branch(slot, plain(10, 7));  // duplicate
  EXPECT_EQ(slot->branches()->size(), 1u);
  full_walk_many_state_push_branch(slot, guarded(10, 7, {match(1, 1)}));  // same ids, memories differ
  EXPECT_EQ(slot->branches()->size(), 2u);
  full_walk_many_state_push_branch(slot, plain(11, 7));
  EXPECT_FALSE(slot->is_triple());  // one branch is guarded
  EXPECT_EQ(slot->branches()->size(), 3u);

  std::optional<FullWalkManyState> t;
  for (std::uint32_t l : {30u, 10u, 20u}) full_walk_many_state_push_branch(t, plain(l, 4));
  ASSERT_TRUE(t->is_triple());
  EXPECT_EQ(*t->triple(), (FullWalkTriple{{30, 10, 20}, 4}));
  full_walk_many_state_push_branch(t, plain(10, 4));  // equal to one of the three
  ASSERT_TRUE(t->is_triple());
  full_walk_many_state_push_branch(t, plain(40, 4));
  ASSERT_FALSE(t->is_triple());
  std::vector<std::uint32_t> lexers;
  for (const auto& b : *t->branches()) lexers.push_back(b.lexer);
  EXPECT_EQ(lexers, (std::vector<std::uint32_t>{30, 10, 20, 40}));

  std::optional<FullWalkManyState> other_parser;
  for (auto b : {plain(1, 4), plain(2, 4), plain(3, 5)}) full_walk_many_state_push_branch(other_parser, b);
  EXPECT_FALSE(other_parser->is_triple());
}

TEST(FullWalkManyState, NormalFormOfFinishedLists) {
  struct Row {
    FullWalkBranches list;
    bool triple;
  };
  const Row rows[] = {
      {{plain(1, 9), plain(2, 9)}, false},
      {{plain(1, 9), plain(2, 9), plain(3, 9)}, true},
      {{plain(1, 9), plain(2, 9), plain(3, 9), plain(4, 9)}, false},
      {{plain(1, 9), plain(2, 9), plain(3, 8)}, false},
      {{plain(1, 9), guarded(2, 9, {match(0, 0)}), plain(3, 9)}, false},
  };
  for (const Row& r : rows) {
    const FullWalkManyState s = full_walk_many_state_from_branches(r.list);
    EXPECT_EQ(s.is_triple(), r.triple) << r.list.size();
    // Either form stands for the same branches in the same order.
    EXPECT_EQ(s.expanded(), r.list);
  }
  // A Triple and a list of the same three branches are different values.
  const FullWalkManyState list{FullWalkBranches{plain(1, 9), plain(2, 9), plain(3, 9)}};
  EXPECT_NE(list, full_walk_many_state_from_branches({plain(1, 9), plain(2, 9), plain(3, 9)}));
}

// A union source that records what it is asked.
struct CountingSource {
  std::map<std::vector<std::uint32_t>, std::optional<std::uint32_t>> answers;
  std::vector<std::vector<std::uint32_t>> asked;
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> ids) {
    asked.emplace_back(ids.begin(), ids.end());
    const auto it = answers.find(asked.back());
    return it == answers.end() ? std::nullopt : it->second;
  }
};

TEST(FullWalkMerge, FoldsUnguardedBranchesOfOneParserNode) {
  CountingSource src;
  src.answers[{1, 2}] = 100;
  src.answers[{1, 2, 3}] = 200;
  src.answers[{4, 3, 2, 1}] = 300;
  FullWalkPairUnionMemo pairs;
  FullWalkTripleUnionMemo triples;
  const auto fold = [&](std::vector<FullWalkBranch> bs) {
    return full_walk_merge_branches_same_parser(src, pairs, triples, std::span<const FullWalkBranch>(bs));
  };
  using P = std::pair<std::uint32_t, std::uint32_t>;

  EXPECT_EQ(fold({}), std::nullopt);
  EXPECT_EQ(fold({plain(1, 7)}), std::nullopt);
  EXPECT_EQ(fold({plain(1, 7), plain(2, 8)}), std::nullopt);
  EXPECT_EQ(fold({guarded(1, 7, {match(0, 0)}), plain(2, 7)}), std::nullopt);
  EXPECT_EQ(fold({plain(1, 7), guarded(2, 7, {match(0, 0)})}), std::nullopt);
  EXPECT_TRUE(src.asked.empty());

  EXPECT_EQ(fold({plain(2, 7), plain(1, 7)}), (P{100, 7}));
  EXPECT_EQ(fold({plain(1, 7), plain(2, 7)}), (P{100, 7}));  // one memo entry for both orders
  EXPECT_EQ(fold({plain(3, 7), plain(1, 7), plain(2, 7)}), (P{200, 7}));
  EXPECT_EQ(fold({plain(1, 7), plain(2, 7), plain(3, 7)}), (P{200, 7}));
  EXPECT_EQ(src.asked, (std::vector<std::vector<std::uint32_t>>{{1, 2}, {1, 2, 3}}));

  // No union: none, remembered.
  EXPECT_EQ(fold({plain(5, 7), plain(6, 7)}), std::nullopt);
  EXPECT_EQ(fold({plain(6, 7), plain(5, 7)}), std::nullopt);
  EXPECT_EQ(src.asked.size(), 3u);
  // Four branches: asked directly, in list order, every time.
  EXPECT_EQ(fold({plain(4, 7), plain(3, 7), plain(2, 7), plain(1, 7)}), (P{300, 7}));
  EXPECT_EQ(fold({plain(4, 7), plain(3, 7), plain(2, 7), plain(1, 7)}), (P{300, 7}));
  EXPECT_EQ(src.asked.size(), 5u);
  EXPECT_EQ(src.asked.back(), (std::vector<std::uint32_t>{4, 3, 2, 1}));
}

// With the configuration table as the source, a fold gives the coordinate
// whose members are the union of the branches' members.
TEST(FullWalkMerge, ConfigurationTableAsSource) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  auto tok = std::make_shared<const lexer::Tokenizer>(testing::epsilon_tokenizer({"ab", "a+", "b"}));
  const auto constraint = testing::constraint_for(tok);
  auto scan = DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 8, 0);
  const std::uint32_t start = scan.config_for_raw_start(0).value();
  const std::uint32_t a = table.cell(start, 'a')->successor;
  const std::uint32_t b = table.cell(start, 'b')->successor;
  FullWalkPairUnionMemo pairs;
  FullWalkTripleUnionMemo triples;
  const std::vector<FullWalkBranch> bs{plain(a, 3), plain(b, 3)};
  const auto folded = full_walk_merge_branches_same_parser(table, pairs, triples, std::span<const FullWalkBranch>(bs));
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->second, 3u);
  PhysicalStates got, pa, pb;
  ASSERT_TRUE(scan.physical_states_for_config(folded->first, got).ok());
  ASSERT_TRUE(scan.physical_states_for_config(a, pa).ok());
  ASSERT_TRUE(scan.physical_states_for_config(b, pb).ok());
  std::vector<std::uint32_t> want(pa.begin(), pa.end());
  want.insert(want.end(), pb.begin(), pb.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), want);
  EXPECT_EQ(table.finish(), std::nullopt);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
