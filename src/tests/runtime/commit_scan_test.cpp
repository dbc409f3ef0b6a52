#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/commit/tokenizer_scan.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::commit {
namespace {

// Terminals: 0 "(ab)+", 1 "b", 2 "a", 3 "abab".
std::shared_ptr<Constraint> scan_constraint() {
  auto c = std::make_shared<Constraint>();
  c->tokenizer =
      std::make_shared<const lexer::Tokenizer>(testing::regex_tokenizer({"(ab)+", "b", "a", "abab"}));
  return c;
}

using Records = std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>>;

Records sorted_records(std::span<const TokenizerMatch> ms) {
  Records r;
  for (const auto& m : ms) r.emplace_back(m.id, m.width, m.end_state);
  std::sort(r.begin(), r.end());
  return r;
}

std::vector<std::uint32_t> end_states(const TokenizerExecResult& r) {
  return {r.end_states.begin(), r.end_states.end()};
}

TEST(CommitTokenizerScan, ReusableAndSmallScansAgree) {
  const auto c = scan_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  struct Case {
    std::string bytes;
    Records expected;  // (terminal, width) with the end state checked apart
    bool alive;
  };
  // One record per terminal at its longest width; matches completed before
  // a dead byte stay.
  const std::vector<Case> cases = {
      {"", {}, true},
      {"a", {{2, 1, 0}}, true},
      {"ab", {{0, 2, 0}, {2, 1, 0}}, true},
      {"ababab", {{0, 6, 0}, {2, 1, 0}, {3, 4, 0}}, true},
      {"abx", {{0, 2, 0}, {2, 1, 0}}, false},
      {"b", {{1, 1, 0}}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    const TokenizerExecResult small = execute_tokenizer_from_state_small(*c, k.bytes, i);
    auto scratch = ReusableTokenizerExecScratch::with_capacity(16);
    ASSERT_TRUE(execute_tokenizer_reusable(*c, k.bytes, i, scratch));
    EXPECT_EQ(sorted_records(small.matches), sorted_records(scratch.matches));
    EXPECT_EQ(end_states(small), scratch.current_states);
    EXPECT_EQ(!small.end_states.empty(), k.alive);
    Records widths;
    for (auto [t, w, e] : sorted_records(small.matches)) {
      widths.emplace_back(t, w, 0);
      // The end state recorded for a match completes that terminal.
      EXPECT_TRUE(c->tokenizer->matched_terminal_bitset(e).contains(t));
    }
    EXPECT_EQ(widths, k.expected);
  }
}

TEST(CommitTokenizerScan, EmptyBytesEndAtTheStartStateWithoutMatches) {
  const auto c = scan_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  const auto small = execute_tokenizer_from_state_small(*c, "", i);
  EXPECT_TRUE(small.matches.empty());
  EXPECT_EQ(end_states(small), std::vector<std::uint32_t>{i});
  auto scratch = ReusableTokenizerExecScratch::with_capacity(4);
  ASSERT_TRUE(execute_tokenizer_reusable(*c, "", i, scratch));
  EXPECT_TRUE(scratch.matches.empty());
  EXPECT_EQ(scratch.current_states, std::vector<std::uint32_t>{i});
}

TEST(CommitTokenizerScan, ALongerMatchMovesBehindRecordsThatStoppedGrowing) {
  const auto c = scan_constraint();
  auto scratch = ReusableTokenizerExecScratch::with_capacity(16);
  ASSERT_TRUE(execute_tokenizer_reusable(*c, "abab", initial_tokenizer_state(*c), scratch));
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order;
  for (const auto& m : scratch.matches) order.emplace_back(m.id, m.width);
  // "a" stopped at 1; "(ab)+" grew at 2 and 4, "abab" completed at 4.
  EXPECT_EQ(order, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{2, 1}, {0, 4}, {3, 4}}));
}

TEST(CommitTokenizerScan, ScratchCapacityIsAHardLimit) {
  const auto c = scan_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  auto none = ReusableTokenizerExecScratch::with_capacity(0);
  EXPECT_FALSE(execute_tokenizer_reusable(*c, "a", i, none));
  // One state fits, but "abab" needs three match records.
  auto one = ReusableTokenizerExecScratch::with_capacity(1);
  EXPECT_FALSE(execute_tokenizer_reusable(*c, "abab", i, one));
  EXPECT_EQ(one.matches.capacity(), 1u);
}

TEST(CommitTokenizerScan, SplitScanContinuesFromTheEndState) {
  // Scanning "ab" then "ab" from where the first scan ended reaches the same
  // end state as scanning "abab" at once.
  const auto c = scan_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  const auto whole = execute_tokenizer_from_state_small(*c, "abab", i);
  const auto first = execute_tokenizer_from_state_small(*c, "ab", i);
  ASSERT_EQ(first.end_states.size(), 1u);
  const auto second = execute_tokenizer_from_state_small(*c, "ab", first.end_states[0]);
  EXPECT_EQ(end_states(whole), end_states(second));
  // From the middle of a token the run goes on: (ab)+ and abab complete at
  // width 2 of the rest, and "a" (a new token) is not reported.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
  for (const auto& m : second.matches) got.emplace_back(m.id, m.width);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 2}, {3, 2}}));
}

TEST(CommitTokenizerScan, FromStates) {
  const auto c = scan_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  auto scratch = ReusableTokenizerExecScratch::with_capacity(16);
  ASSERT_TRUE(execute_tokenizer_reusable_from_states(*c, "ab", {}, scratch));
  EXPECT_TRUE(scratch.matches.empty());
  EXPECT_TRUE(scratch.current_states.empty());

  // From two states at once: the union of what each reaches.
  const auto after_a = execute_tokenizer_from_state_small(*c, "a", i);
  ASSERT_EQ(after_a.end_states.size(), 1u);
  const std::vector<std::uint32_t> starts = {i, after_a.end_states[0]};
  ASSERT_TRUE(execute_tokenizer_reusable_from_states(*c, "b", starts, scratch));
  const auto from_i = execute_tokenizer_from_state_small(*c, "b", i);
  const auto from_a = execute_tokenizer_from_state_small(*c, "b", after_a.end_states[0]);
  std::vector<std::uint32_t> expected;
  for (auto s : from_i.end_states) expected.push_back(s);
  for (auto s : from_a.end_states) expected.push_back(s);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scratch.current_states, expected);
  std::vector<std::uint32_t> terminals;
  for (const auto& m : scratch.matches) terminals.push_back(m.id);
  std::sort(terminals.begin(), terminals.end());
  EXPECT_EQ(terminals, (std::vector<std::uint32_t>{0, 1}));
}

TEST(CommitTokenizerScan, InitialCommitScanKeepsOneScanPerState) {
  const auto c = scan_constraint();
  const std::uint32_t i = initial_tokenizer_state(*c);
  const auto after_a = execute_tokenizer_from_state_small(*c, "a", i).end_states[0];
  ParserStateMap map;
  map.insert(i, Gss());
  map.insert(after_a, Gss());
  const auto scan = InitialCommitScan::collect(*c, map, "b");
  EXPECT_EQ(scan.size(), 2u);
  ASSERT_NE(scan.find(after_a), nullptr);
  EXPECT_EQ(scan.find(after_a)->matches.size(), 1u);
  EXPECT_EQ(scan.find(after_a)->matches[0].id, 0u);
  EXPECT_EQ(scan.find(12345), nullptr);
}

}  // namespace
}  // namespace kestrix::runtime::commit
