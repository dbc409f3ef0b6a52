#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/commit/parser_advance.h"
#include "runtime/commit/terminal_completion.h"
#include "runtime/commit/tokenizer_scan.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::commit {
namespace {

namespace lg = glr::ds::leveled_gss;
using TD = TerminalsDisallowed;

Gss stack(std::vector<std::uint32_t> states, TD acc = {}) {
  return lg::from_single_stack<TD>(std::move(states), std::move(acc));
}

std::vector<std::vector<std::uint32_t>> listed(const Gss& g) {
  std::vector<std::vector<std::uint32_t>> out;
  const auto stacks = lg::to_stacks(g, 64);
  for (const auto& [st, acc] : *stacks) out.push_back(st);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CommitCompletion, MergeRule) {
  const Gss x = stack({0, 1});
  const Gss y = stack({0, 2});
  PendingMap m;
  merge_parser_state(m, 3, Gss());
  merge_parser_state(m, 3, x);  // non-empty replaces empty
  EXPECT_EQ(m.at(3), x);
  merge_parser_state(m, 3, Gss());  // empty leaves it
  EXPECT_EQ(m.at(3), x);
  merge_parser_state(m, 3, y);
  EXPECT_EQ(listed(m.at(3)), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 2}}));

  SmallPendingMap s;
  merge_small_parser_state(s, 9, x);
  merge_small_parser_state(s, 4, Gss());
  merge_small_parser_state(s, 4, y);
  merge_small_parser_state(s, 9, y);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].first, 9u);  // appended in arrival order, unsorted
  EXPECT_EQ(listed(s[0].second).size(), 2u);
  EXPECT_EQ(s[1].second, y);
}

TEST(CommitCompletion, FinalizeSortsFusesAndDropsEmptyEntries) {
  PendingMap empty_one;
  empty_one[5] = Gss();
  EXPECT_TRUE(finalize_pending_state(empty_one).empty());
  EXPECT_TRUE(empty_one.empty());

  PendingMap m;
  m[9] = stack({0, 4});
  m[2] = stack({0, 1});
  m[6] = Gss();
  const ParserStateMap out = finalize_pending_state(m);
  EXPECT_TRUE(m.empty());
  std::vector<std::uint32_t> keys;
  for (const auto& [k, g] : out) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{2, 9}));
  EXPECT_EQ(listed(out.entries()[1].second), (std::vector<std::vector<std::uint32_t>>{{0, 4}}));
}

TEST(CommitCompletion, OneAdvancePerStacksAndTerminal) {
  const auto c = testing::anbn_constraint();
  const ParserStateMap start = ConstraintState::initial_state_map(*c);
  const Gss g = start.entries()[0].second;
  AdvanceMemo advance_memo;
  TerminalResultMemo result_memo;
  const std::vector<std::uint32_t> ends;
  const auto first = advance_terminal_match(*c, g, 0, ends, advance_memo, result_memo);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, advance_parser_stacks(*c, g, 0));
  EXPECT_EQ(advance_memo.size(), 1u);
  EXPECT_EQ(result_memo.size(), 1u);
  // A second width of the same terminal: served by the result memo.
  const auto again = advance_terminal_match(*c, g, 0, ends, advance_memo, result_memo);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->root().same_as(first->root()));
  // Another entry (result memo emptied): the advance memo still serves it.
  result_memo.clear();
  const auto third = advance_terminal_match(*c, g, 0, ends, advance_memo, result_memo);
  EXPECT_TRUE(third->root().same_as(first->root()));
  EXPECT_EQ(advance_memo.size(), 1u);
  // "b" first is refused: none, and the refusal is remembered.
  EXPECT_FALSE(advance_terminal_match(*c, g, 1, ends, advance_memo, result_memo).has_value());
  EXPECT_TRUE(result_memo.at(1).is_empty());
}

TEST(CommitCompletion, ResetRoutingTargetsThePositionOrTheFinalMap) {
  const auto c = testing::anbn_constraint();
  std::vector<PendingMap> pending(4);
  PendingMap final_map;
  const std::uint32_t i = initial_tokenizer_state(*c);
  EXPECT_TRUE(queue_parser_reset_state(*c, pending, final_map, 2, 3, stack({0, 1})));
  EXPECT_TRUE(queue_parser_ignored_reset_state(*c, pending, final_map, 3, 3, stack({0, 2})));
  EXPECT_EQ(pending[2].at(i), stack({0, 1}));
  EXPECT_TRUE(pending[3].empty());
  EXPECT_EQ(final_map.at(i), stack({0, 2}));
}

TEST(CommitCompletion, ReduceChainOutputs) {
  EXPECT_TRUE(materialize_reduce_chain_outputs({}).is_empty());
  EXPECT_EQ(listed(materialize_reduce_chain_outputs({{{0, 1}, TD()}, {{0, 1}, TD()}})),
            (std::vector<std::vector<std::uint32_t>>{{0, 1}}));
  EXPECT_EQ(listed(materialize_reduce_chain_outputs({{{0, 1}, TD()}, {{0, 1, 2}, TD()}})),
            (std::vector<std::vector<std::uint32_t>>{{0, 1}, {0, 1, 2}}));
  // Different accumulators stay with their own stacks.
  const TD forbid = TD().with_insert(3, 4);
  const Gss mixed = materialize_reduce_chain_outputs({{{0, 1}, forbid}, {{0, 2}, TD()}});
  const auto mixed_stacks = lg::to_stacks(mixed, 8);
  ASSERT_EQ(mixed_stacks->size(), 2u);
  for (const auto& [st, acc] : *mixed_stacks) {
    const bool first = st == std::vector<std::uint32_t>{0, 1};
    EXPECT_EQ(acc, first ? forbid : TD());
  }
}

TEST(CommitCompletion, FinalStacksAreSortedAndDistinct) {
  ParserStateMap::Entries e;
  e.emplace_back(1, stack({0, 5}));
  e.emplace_back(1, stack({0, 2}));
  e.emplace_back(4, stack({0, 3}));
  const auto fs = final_stacks(ParserStateMap::from_sorted_entries(std::move(e)));
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].first, 1u);
  EXPECT_EQ(fs[0].second, (std::vector<std::vector<std::uint32_t>>{{0, 2}, {0, 5}}));
  EXPECT_EQ(fs[1].second, (std::vector<std::vector<std::uint32_t>>{{0, 3}}));
}

}  // namespace
}  // namespace kestrix::runtime::commit
