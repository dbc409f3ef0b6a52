// Explicit-stack helpers of the parser's reference: effects, reductions, the
// accumulator-aware fold and the normalised listing of a GSS.
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
// Private header of the parser.
#include "src/parser/concrete_paths.h"

namespace kestrix::glr::parser {
namespace {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using table::GotoEntry;
using table::GotoRow;

TerminalsDisallowed acc_of(std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  TerminalsDisallowed a;
  for (auto [s, t] : pairs) a = a.with_insert(s, t);
  return a;
}

TEST(ConcreteStackEffect, PopsThenPushes) {
  struct Case {
    ConcreteStack stack;
    std::uint32_t pop;
    ConcreteStack pushes;
    std::optional<ConcreteStack> expected;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, 1, {5}, ConcreteStack{0, 1, 5}},
      {{0, 1, 2}, 0, {5, 6}, ConcreteStack{0, 1, 2, 5, 6}},
      {{0, 1, 2}, 3, {7}, ConcreteStack{7}},  // a pop of the whole stack leaves only the pushes
      {{0, 1, 2}, 3, {}, ConcreteStack{}},
      {{0, 1, 2}, 4, {7}, std::nullopt},      // too short
      {{}, 0, {}, ConcreteStack{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_concrete_stack_effect(c.stack, c.pop, c.pushes), c.expected)
        << "pop " << c.pop << " of " << c.stack.size();
  }
}

TEST(ConcretePathAccumulator, ReportsOnlyRealChanges) {
  ConcretePathMap map;
  EXPECT_TRUE(merge_concrete_path_accumulator(map, {0, 1}, acc_of({{3, 4}})));
  EXPECT_FALSE(merge_concrete_path_accumulator(map, {0, 1}, acc_of({{3, 4}})));
  EXPECT_FALSE(merge_concrete_path_accumulator(map, {0, 1}, TerminalsDisallowed()));
  EXPECT_TRUE(merge_concrete_path_accumulator(map, {0, 1}, acc_of({{3, 5}})));
  EXPECT_EQ(map.at({0, 1}), acc_of({{3, 4}, {3, 5}}));
  EXPECT_TRUE(merge_concrete_path_accumulator(map, {0}, TerminalsDisallowed()));
  EXPECT_EQ(map.size(), 2u);
}

TEST(ConcreteReduction, AppliesTheGotoOfTheExposedState) {
  // State 1: A -> 7 (push); state 2: A -> 8 (replace). State 0 has no row
  // entry for A; state 9 lies beyond the rows.
  std::vector<GotoRow> rows(3);
  rows[1] = GotoRow::from_pairs(std::vector<std::pair<std::uint32_t, GotoEntry>>{{0, {7, false}}});
  rows[2] = GotoRow::from_pairs(std::vector<std::pair<std::uint32_t, GotoEntry>>{{0, {8, true}}});
  struct Case {
    const char* name;
    ConcreteStack stack;
    std::uint32_t pop;
    std::optional<ConcreteStack> queued;
  };
  const std::vector<Case> cases = {
      {"push", {0, 1, 5, 6}, 2, ConcreteStack{0, 1, 7}},
      {"replace", {0, 2, 5}, 1, ConcreteStack{0, 8}},
      {"empty reduction", {0, 1}, 0, ConcreteStack{0, 1, 7}},
      {"no entry", {0, 5}, 1, std::nullopt},
      {"beyond the rows", {9, 5}, 1, std::nullopt},
      {"pop of the whole stack", {1, 5}, 2, std::nullopt},
      {"pop past the stack", {1, 5}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    ConcretePathMap map;
    std::deque<ConcreteStack> queue;
    enqueue_concrete_reduction(rows, c.stack, acc_of({{1, 1}}), 0, c.pop, map, queue);
    if (c.queued) {
      ASSERT_EQ(queue.size(), 1u) << c.name;
      EXPECT_EQ(queue.front(), *c.queued) << c.name;
      EXPECT_EQ(map.at(*c.queued), acc_of({{1, 1}})) << c.name;
    } else {
      EXPECT_TRUE(queue.empty()) << c.name;
      EXPECT_TRUE(map.empty()) << c.name;
    }
  }
  // The same reduction again with a covered accumulator queues nothing; a
  // growing one queues the stack again.
  ConcretePathMap map;
  std::deque<ConcreteStack> queue;
  enqueue_concrete_reduction(rows, ConcreteStack{0, 1, 5}, acc_of({{1, 1}}), 0, 1, map, queue);
  enqueue_concrete_reduction(rows, ConcreteStack{0, 1, 6}, TerminalsDisallowed(), 0, 1, map, queue);
  EXPECT_EQ(queue.size(), 1u);
  enqueue_concrete_reduction(rows, ConcreteStack{0, 1, 6}, acc_of({{2, 2}}), 0, 1, map, queue);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(map.at({0, 1, 7}), acc_of({{1, 1}, {2, 2}}));
}

TEST(NormalizedConcreteStacks, FoldsSortsAndIsBounded) {
  const ConcreteStackList in = {{{0, 5}, acc_of({{3, 4}})}, {{0}, {}}, {{0, 2, 1}, {}}, {{0, 5}, acc_of({{3, 5}})}};
  const ConcreteStackList out = normalized_concrete_stacks(lg::from_stacks<TerminalsDisallowed>(in));
  const ConcreteStackList expected = {{{0}, {}}, {{0, 2, 1}, {}}, {{0, 5}, acc_of({{3, 4}, {3, 5}})}};
  EXPECT_TRUE(concrete_stack_lists_equal(out, expected)) << concrete_stack_list_text(out);
  EXPECT_EQ(concrete_stack_list_text(out), "[[0]{}, [0, 2, 1]{}, [0, 5]{(3, 4), (3, 5)}]");
  EXPECT_TRUE(normalized_concrete_stacks(Gss()).empty());

  ConcreteStackList wide;
  for (std::uint32_t s = 0; s <= kMaxConcreteStacks; ++s) wide.push_back({{s}, {}});
  const Gss g = lg::from_stacks<TerminalsDisallowed>(wide);
  try {
    normalized_concrete_stacks(g);
    FAIL() << "4097 stacks were listed";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "stack enumeration exceeded explicit limit");
  }
  wide.pop_back();
  EXPECT_EQ(normalized_concrete_stacks(lg::from_stacks<TerminalsDisallowed>(wide)).size(), kMaxConcreteStacks);
}

TEST(ConcreteStackLists, EqualityComparesStacksAndAccumulators) {
  const ConcreteStackList a = {{{0, 1}, acc_of({{1, 2}})}};
  EXPECT_TRUE(concrete_stack_lists_equal(a, a));
  EXPECT_FALSE(concrete_stack_lists_equal(a, {{{0, 1}, {}}}));
  EXPECT_FALSE(concrete_stack_lists_equal(a, {{{0, 2}, acc_of({{1, 2}})}}));
  EXPECT_FALSE(concrete_stack_lists_equal(a, {}));
}

}  // namespace
}  // namespace kestrix::glr::parser
