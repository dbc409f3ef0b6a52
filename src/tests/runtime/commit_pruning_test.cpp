#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "runtime/commit/pruning.h"
#include "runtime/commit/tokenizer_scan.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::commit {
namespace {

namespace lg = glr::ds::leveled_gss;
using TD = TerminalsDisallowed;

// Terminals: 0 "(ab)+", 1 "b", 2 "a", 3 "(ab)+a". After "ab" the lexer can
// extend (ab)+ ("abab"), so a boundary there is a longest-match question.
std::shared_ptr<Constraint> longest_match_constraint() {
  auto c = std::make_shared<Constraint>();
  c->tokenizer =
      std::make_shared<const lexer::Tokenizer>(testing::regex_tokenizer({"(ab)+", "b", "a", "(ab)+a"}));
  return c;
}

std::uint32_t state_after(const Constraint& c, const std::string& bytes) {
  const auto r = execute_tokenizer_from_state_small(c, bytes, initial_tokenizer_state(c));
  EXPECT_EQ(r.end_states.size(), 1u);
  return r.end_states.empty() ? 0 : r.end_states[0];
}

TD pairs(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ps) {
  TD acc;
  for (auto [s, t] : ps) acc = acc.with_insert(s, t);
  return acc;
}

Gss stacks(std::vector<std::pair<std::vector<std::uint32_t>, TD>> ss) {
  return lg::from_stacks<TD>(std::span<const std::pair<std::vector<std::uint32_t>, TD>>(ss));
}

TEST(CommitPruning, AnyCompletionOfAForbiddenTerminalPrunes) {
  const auto c = longest_match_constraint();
  const std::uint32_t e = state_after(*c, "ab");
  const TD acc = pairs({{e, 0}});
  struct Case {
    std::string bytes;
    std::optional<TD> expected;
  };
  const std::vector<Case> cases = {
      // (ab)+ would have been longer: the earlier boundary was wrong.
      {"ab", std::nullopt},
      // (ab)+a completes too, but one forbidden completion is enough: the
      // mask walk prunes the same candidate the moment (ab)+ completes.
      {"aba", std::nullopt},
      // Nothing forbidden completed; (ab)+ is still possible after "a".
      {"a", pairs({{state_after(*c, "aba"), 0}})},
      // The continuation dies without completing (ab)+: the pair goes.
      {"x", TD()},
      {"", acc},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    EXPECT_EQ(advance_terminals_disallowed_over_bytes(*c, acc, k.bytes, nullptr), k.expected);
    // The byte-by-byte form agrees with the scanning form.
    EXPECT_EQ(advance_uniform_disallowed_interest_only(*c, acc, k.bytes), k.expected);
    // So does the per-configuration form, given the scan from e.
    const auto scan = execute_tokenizer_from_state_small(*c, k.bytes, e);
    EXPECT_EQ(prune_uniform_accumulator_for_parts(
                  *c, acc, e, std::span<const std::uint32_t>(scan.end_states.data(), scan.end_states.size()),
                  scan.matches),
              k.expected);
  }
  EXPECT_EQ(advance_terminals_disallowed_over_bytes(*c, TD(), "ab", nullptr), TD());
}

TEST(CommitPruning, ScanContextIsUsedForItsOwnState) {
  // A context claiming that nothing completed from e keeps the pair although
  // a fresh scan of "ab" would prune: the caller's scan is trusted.
  const auto c = longest_match_constraint();
  const std::uint32_t e = state_after(*c, "ab");
  const std::vector<std::uint32_t> ends = {e};
  const ScanContext context{e, ends, {}};
  EXPECT_EQ(advance_terminals_disallowed_over_bytes(*c, pairs({{e, 0}}), "ab", &context), pairs({{e, 0}}));
}

TEST(CommitPruning, FutureTerminalDisallowAddsPairsOnlyWhereTheTokenCanGrow) {
  const auto c = longest_match_constraint();
  const std::uint32_t e = state_after(*c, "ab");
  const std::uint32_t b = state_after(*c, "b");
  const Gss g = stacks({{{0, 1}, TD()}, {{0, 2}, pairs({{b, 1}})}});

  const std::vector<std::uint32_t> none_grow = {b};
  const Gss same = apply_future_terminal_disallow_for_states(*c, none_grow, 0, g);
  EXPECT_TRUE(same.root().same_as(g.root()));

  const std::vector<std::uint32_t> both = {b, e};
  const Gss out = apply_future_terminal_disallow_for_states(*c, both, 0, g);
  const auto listed = lg::to_stacks(out, 16);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& [st, acc] : *listed) {
    if (st == std::vector<std::uint32_t>{0, 1}) {
      EXPECT_EQ(acc, pairs({{e, 0}}));
    } else {
      EXPECT_EQ(acc, pairs({{b, 1}, {e, 0}}));
    }
  }
}

TEST(CommitPruning, PruneForExecRemovesOnlyTheForbiddenPaths) {
  const auto c = longest_match_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  const std::uint32_t e = state_after(*c, "ab");
  const Gss g = stacks({{{0, 1}, pairs({{e, 0}})}, {{0, 2}, TD()}});
  for (const std::string bytes : {"ab", "a"}) {
    SCOPED_TRACE(bytes);
    const auto scan = execute_tokenizer_from_state_small(*c, bytes, i);
    const Gss out = prune_single_initial_state_for_exec(*c, g, i, scan, bytes);
    const auto listed = lg::to_stacks(out, 16);
    ASSERT_TRUE(listed.has_value());
    if (bytes == "ab") {
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].first, (std::vector<std::uint32_t>{0, 2}));
    } else {
      EXPECT_EQ(listed->size(), 2u);
    }
  }
  // Every path forbidden: nothing is left.
  const Gss all = stacks({{{0, 1}, pairs({{e, 0}})}});
  const auto scan = execute_tokenizer_from_state_small(*c, "ab", i);
  EXPECT_TRUE(prune_single_initial_state_for_exec(*c, all, i, scan, "ab").is_empty());
}

TEST(CommitPruning, BatchedAccumulatorsMatchThePerAccumulatorRoute) {
  const auto c = longest_match_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  const std::uint32_t e = state_after(*c, "ab");
  const std::uint32_t a = state_after(*c, "a");
  ASSERT_TRUE(future_terminals(*c, e)->is_disjoint(*future_terminals(*c, state_after(*c, "b"))));
  const std::uint32_t b = state_after(*c, "b");
  const Gss g = stacks({{{0, 1}, pairs({{e, 0}})}, {{0, 2}, pairs({{b, 1}})}, {{0, 3}, TD()}});
  auto buffer = ReusableTokenizerExecScratch::with_capacity(32);
  for (const std::string bytes : {"ab", "a", "b", "x", ""}) {
    SCOPED_TRACE(bytes);
    const auto scan = execute_tokenizer_from_state_small(*c, bytes, i);
    const Gss expected = prune_single_initial_state_for_exec(*c, g, i, scan, bytes);
    absl::InlinedVector<std::uint32_t, 8> remembered;
    const auto batched = try_prune_single_initial_state_batched_accumulators(*c, g, bytes, buffer, &remembered);
    ASSERT_TRUE(batched.has_value());
    EXPECT_EQ(*batched, expected);
    EXPECT_EQ(remembered.size(), 2u);
  }
  // Not applicable: one accumulator alone, two pairs in one accumulator, or
  // futures that overlap ((ab)+ and (ab)+a both go on from e and from a).
  const std::vector<Gss> refused = {
      stacks({{{0, 1}, pairs({{e, 0}})}, {{0, 2}, TD()}}),
      stacks({{{0, 1}, pairs({{e, 0}, {b, 1}})}, {{0, 2}, pairs({{b, 1}})}}),
      stacks({{{0, 1}, pairs({{e, 0}})}, {{0, 2}, pairs({{a, 3}})}}),
  };
  for (const Gss& r : refused) {
    EXPECT_FALSE(try_prune_single_initial_state_batched_accumulators(*c, r, "ab", buffer, nullptr).has_value());
  }
}

TEST(CommitPruning, NineDistinctAccumulatorsAreNotBatched) {
  const auto c = longest_match_constraint();
  std::vector<std::pair<std::vector<std::uint32_t>, TD>> ss;
  for (std::uint32_t k = 0; k < 9; ++k) ss.push_back({{0, k + 1}, pairs({{1000 + k, 1}})});
  auto buffer = ReusableTokenizerExecScratch::with_capacity(32);
  EXPECT_FALSE(try_prune_single_initial_state_batched_accumulators(*c, stacks(ss), "a", buffer, nullptr));
}

TEST(CommitPruning, TerminalWithoutBytes) {
  const Gss g = stacks({{{0, 1}, pairs({{4, 7}})}, {{0, 2}, pairs({{4, 8}, {5, 7}})}, {{0, 3}, TD()}});
  const Gss out = prune_single_initial_state_for_terminal(g, 4, 7);
  const auto listed = lg::to_stacks(out, 16);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& [st, acc] : *listed) {
    EXPECT_NE(st, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(acc.is_empty());
  }
}

}  // namespace
}  // namespace kestrix::runtime::commit
