#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/commit/general_commit.h"
#include "runtime/commit/terminal_completion.h"
#include "runtime/commit/tokenizer_scan.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::commit {
namespace {

using Stacks = std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>;

// Terminals x "a+" (0), y "b" (1), w " " (2, ignored); S : x y | x x y.
// Under longest match "x x" never comes from one text, however the text is
// split into commits.
std::shared_ptr<Constraint> longest_match_constraint() {
  auto c = std::make_shared<Constraint>();
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(testing::regex_tokenizer({"a+", "b", " "}));
  c->table.table = testing::grammar_table({"S : x y", "S : x x y"}, {"x", "y", "w"});
  c->ignore_terminal = 2;
  return c;
}

struct Session {
  ParserStateMap map;
  CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(32);
  ParserAdmissionCache cache;
  std::string error;

  explicit Session(const Constraint& c) : map(ConstraintState::initial_state_map(c)) {}
  bool commit(const Constraint& c, const std::string& bytes) {
    auto r = commit_bytes_general_road(c, map, buffers, bytes, false, &cache);
    if (!r.ok()) error = r.error();
    return r.ok();
  }
};

Stacks commit_pieces(const Constraint& c, const std::vector<std::string>& pieces) {
  Session run(c);
  for (const auto& p : pieces) {
    EXPECT_TRUE(run.commit(c, p)) << p << ": " << run.error;
  }
  return final_stacks(run.map);
}

TEST(CommitGeneral, OnePieceAndSplitCommitsReachTheSameState) {
  const auto anbn = testing::anbn_constraint();
  const auto lm = longest_match_constraint();
  struct Case {
    const Constraint* c;
    std::vector<std::vector<std::string>> splits;  // the first is one piece
  };
  const std::vector<Case> cases = {
      {anbn.get(), {{"aabb"}, {"a", "a", "b", "b"}, {"aa", "bb"}, {"a", "ab", "b"}, {"aab", "", "b"}}},
      {anbn.get(), {{"aaab"}, {"a", "aa", "b"}}},
      {lm.get(), {{"aab"}, {"a", "a", "b"}, {"aa", "b"}, {"a", "ab"}}},
      {lm.get(), {{"aaa"}, {"a", "a", "a"}, {"aa", "a"}}},
      {lm.get(), {{" a b"}, {" ", "a", " b"}, {" a", " ", "b"}}},
  };
  for (const auto& k : cases) {
    const Stacks whole = commit_pieces(*k.c, k.splits[0]);
    ASSERT_FALSE(whole.empty());
    for (const auto& split : k.splits) {
      std::string label;
      for (const auto& p : split) label += "[" + p + "]";
      SCOPED_TRACE(label);
      EXPECT_EQ(commit_pieces(*k.c, split), whole);
    }
  }
}

TEST(CommitGeneral, SplitTokensThatTheLexerWouldJoinArePruned) {
  // "a" then "a": the path that closed x after the first "a" carries the
  // pair (state after "a", x); the second "a" completes x from there, so
  // that path dies and only the longer x survives.
  const auto c = longest_match_constraint();
  const Stacks split = commit_pieces(*c, {"a", "a", "b"});
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(split[0].first, initial_tokenizer_state(*c));
  // One parse: S : x y (S : x x y would need two tokens of a's).
  EXPECT_EQ(split[0].second.size(), 1u);
  EXPECT_EQ(split, commit_pieces(*c, {"aab"}));
  // Before the "b": "a" + "a" is one x, "a" + " " + "a" really is two.
  const Stacks joined = commit_pieces(*c, {"a", "a"});
  EXPECT_EQ(joined, commit_pieces(*c, {"aa"}));
  EXPECT_NE(joined, commit_pieces(*c, {"a", " ", "a"}));
}

TEST(CommitGeneral, RejectionMessages) {
  const auto c = testing::anbn_constraint();
  for (const std::string bytes : {"b", "abb", "aXb"}) {
    SCOPED_TRACE(bytes);
    Session run(*c);
    EXPECT_FALSE(run.commit(*c, bytes));
    EXPECT_EQ(run.error, "commit rejected: no valid parser states remain");
  }
  // The general commit leaves the map empty; the full-width pass leaves it
  // as it was.
  ParserStateMap map = ConstraintState::initial_state_map(*c);
  auto buffers = CommitBuffers::with_flat_frontier_preallocation(32);
  auto r = general_commit(*c, map, buffers, "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCommitRejected);
  EXPECT_TRUE(map.empty());

  map = ConstraintState::initial_state_map(*c);
  const std::string before = map.debug();
  auto p = full_width_pass(*c, map, buffers, "b", false);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), kCommitRejected);
  EXPECT_EQ(map.debug(), before);
}

TEST(CommitGeneral, FullWidthPassTakesOnlyTokensEndingAtTheLastByte) {
  const auto anbn = testing::anbn_constraint();
  const auto lm = longest_match_constraint();
  struct Case {
    const Constraint* c;
    std::string bytes;
    bool done;
  };
  const std::vector<Case> cases = {
      {anbn.get(), "a", true},
      {anbn.get(), "", true},
      {anbn.get(), "ab", false},  // "a" completes strictly inside
      {lm.get(), "aa", true},     // longest match only: x at width 2
      {lm.get(), " ", false},     // the ignore terminal
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.bytes);
    ParserStateMap map = ConstraintState::initial_state_map(*k.c);
    auto buffers = CommitBuffers::with_flat_frontier_preallocation(32);
    const std::string before = map.debug();
    auto r = full_width_pass(*k.c, map, buffers, k.bytes, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value() == PathOutcome::Done, k.done);
    if (!k.done) {
      EXPECT_EQ(map.debug(), before);
      continue;
    }
    // Whatever the pass finishes, the general commit finishes alike.
    ParserStateMap general = ConstraintState::initial_state_map(*k.c);
    ASSERT_TRUE(general_commit(*k.c, general, buffers, k.bytes).ok());
    EXPECT_EQ(final_stacks(map), final_stacks(general));
  }
}

TEST(CommitGeneral, FullWidthPassDeclinesTwoEntriesWithAccumulatorsPastFourBytes) {
  // After "a" the map holds (I, stacks after x with a pair) and (state in
  // x, stacks before x).
  const auto c = longest_match_constraint();
  Session run(*c);
  ASSERT_TRUE(run.commit(*c, "a"));
  ASSERT_EQ(run.map.size(), 2u);
  for (const auto& [bytes, done] : std::vector<std::pair<std::string, bool>>{{"aaaa", true}, {"aaaaa", false}}) {
    SCOPED_TRACE(bytes);
    ParserStateMap map = run.map;
    auto r = full_width_pass(*c, map, run.buffers, bytes, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value() == PathOutcome::Done, done);
  }
}

TEST(CommitGeneral, SingleEntryStageAppliesOnlyToOneUniqueEntry) {
  const auto c = longest_match_constraint();
  Session run(*c);
  ASSERT_TRUE(run.commit(*c, "a"));
  ParserStateMap two = run.map;
  auto r = single_entry_stage(*c, two, run.buffers, "b", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), PathOutcome::Declined);

  ParserStateMap one = ConstraintState::initial_state_map(*c);
  r = single_entry_stage(*c, one, run.buffers, "a", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), PathOutcome::Declined);
  r = single_entry_stage(*c, one, run.buffers, "ab", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), PathOutcome::Done);
  EXPECT_EQ(final_stacks(one), commit_pieces(*c, {"ab"}));

  ParserStateMap fresh = ConstraintState::initial_state_map(*c);
  r = single_entry_stage(*c, fresh, run.buffers, "b", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCommitRejected);
}

}  // namespace
}  // namespace kestrix::runtime::commit

namespace kestrix::runtime::commit {
namespace {

TEST(CommitGeneral, EmptyBytesLeaveTheStateAsItWas) {
  // A token without bytes commits nothing: every entry, its stacks and its
  // disallowed-terminal pairs stay, on every road.
  const auto c = longest_match_constraint();
  Session run(*c);
  ASSERT_TRUE(run.commit(*c, "a"));
  ASSERT_EQ(run.map.size(), 2u);
  const ParserStateMap before = run.map;
  ASSERT_TRUE(run.commit(*c, ""));
  ParserStateMap general = before;
  ASSERT_TRUE(general_commit(*c, general, run.buffers, "").ok());
  for (const ParserStateMap* after : {&run.map, &general}) {
    ASSERT_EQ(after->size(), before.size());
    for (std::size_t k = 0; k < before.size(); ++k) {
      EXPECT_EQ(after->entries()[k].first, before.entries()[k].first);
      EXPECT_EQ(after->entries()[k].second, before.entries()[k].second);
    }
  }
}

}  // namespace
}  // namespace kestrix::runtime::commit
