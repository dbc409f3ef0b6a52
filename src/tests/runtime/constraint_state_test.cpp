#include "kestrix/runtime/state/constraint_state.h"

#include <gtest/gtest.h>

#include "kestrix/base/stop.h"
#include "kestrix/glr/parser/advance.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

// A stand-in for the commit engine: lex `bytes` from lexer state 0 as one
// token and advance every parser stack at state 0 by the terminal it ends
// on. Enough to move a state through a sentence of whole tokens.
void commit_whole_token(ConstraintState& s, std::string_view bytes) {
  const Constraint& c = s.constraint();
  const auto run = c.tokenizer->execute_from_state(bytes, 0);
  std::optional<std::uint32_t> terminal;
  for (const auto& m : run.matches) {
    if (m.width == bytes.size()) terminal = m.id;
  }
  ParserStateMap next;
  if (terminal) {
    for (const auto& e : s.parser_states.values_for(0)) {
      Gss g = glr::parser::advance_stacks(c.lr_table(), e.second, *terminal);
      if (!g.is_empty()) next.merge_insert(0, std::move(g));
    }
  }
  s.parser_states = std::move(next);
  ++s.generation;
}

TEST(ConstraintState, AcceptsExactlyTheSentencesOfTheGrammar) {
  struct Case {
    std::vector<std::string> tokens;
    bool rejected;
    bool accepting;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"a"}, false, false},
      {{"a", "b"}, false, true},
      {{"a", "a", "b", "b"}, false, true},
      {{"a", "a", "b"}, false, false},
      {{"b"}, true, false},
      {{"a", "b", "b"}, true, false},
  };
  const auto c = testing::anbn_constraint();
  for (const Case& k : cases) {
    ConstraintState s = ConstraintState::start_dynamic(c);
    for (const auto& t : k.tokens) commit_whole_token(s, t);
    std::string text;
    for (const auto& t : k.tokens) text += t;
    EXPECT_EQ(s.is_rejected(), k.rejected) << text;
    EXPECT_EQ(s.is_accepting(), k.accepting) << text;
  }
}

TEST(ConstraintState, CopyIsIndependentOfTheOriginal) {
  const auto c = testing::anbn_constraint();
  ConstraintState s = ConstraintState::start_dynamic(c);
  commit_whole_token(s, "a");
  s.mask_cache = MaskCacheData{s.generation, {1u}, {}};
  ConstraintState copy(s);
  EXPECT_EQ(copy.generation, s.generation);
  EXPECT_FALSE(copy.mask_cache.has_value());
  EXPECT_NE(copy.mask_scratch, s.mask_scratch);
  EXPECT_EQ(copy.parser_states.entries()[0].second, s.parser_states.entries()[0].second);

  commit_whole_token(copy, "b");
  EXPECT_TRUE(copy.is_accepting());
  EXPECT_FALSE(s.is_accepting());
  EXPECT_FALSE(s.is_rejected());
  commit_whole_token(s, "a");
  commit_whole_token(s, "b");
  EXPECT_FALSE(s.is_accepting());
  EXPECT_TRUE(copy.is_accepting());
}

TEST(ConstraintState, OnlyLexerStatesZeroAndStartCanAccept) {
  const auto c = testing::anbn_constraint();
  ConstraintState s = ConstraintState::start_dynamic(c);
  commit_whole_token(s, "a");
  commit_whole_token(s, "b");
  ASSERT_TRUE(s.is_accepting());
  const Gss finished = s.parser_states.entries()[0].second;
  ParserStateMap elsewhere;
  elsewhere.insert(3, finished);
  s.parser_states = elsewhere;
  EXPECT_FALSE(s.is_accepting());
  EXPECT_FALSE(s.is_rejected());
  s.terminated = true;
  EXPECT_TRUE(s.is_accepting());
}

TEST(ConstraintState, StartsAtTheProductStartState) {
  auto c = testing::anbn_constraint();
  c->runtime_source_state_offset = 40;
  c->runtime_product_exact_source_states = {2};
  const ConstraintState s = ConstraintState::start_dynamic(c);
  ASSERT_EQ(s.parser_states.size(), 1u);
  EXPECT_EQ(s.parser_states.entries()[0].first, 42u);
}

TEST(ConstraintState, PreallocationFollowsTheTable) {
  auto c = testing::anbn_constraint();
  EXPECT_EQ(ConstraintState::flat_frontier_preallocation(*c), 32u);
  ConstraintState s = ConstraintState::start_dynamic(c);
  EXPECT_EQ(s.commit_buffers.flat_frontier.ready.size(), 32u);
  c->tokenizer_has_epsilon_transitions = true;
  EXPECT_EQ(ConstraintState::flat_frontier_preallocation(*c), 256u);
  c->tokenizer_has_epsilon_transitions = false;
  c->runtime_backend = ConstraintRuntimeBackend::Static;
  EXPECT_EQ(ConstraintState::flat_frontier_preallocation(*c), 256u);
}

TEST(ConstraintState, StartWithoutTableStops) {
  auto c = std::make_shared<Constraint>();
  try {
    (void)ConstraintState::start_dynamic(c);
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), kLrRuntimeAccessForbidden);
  }
}

TEST(CommitBuffers, ClearAllKeepsCapacity) {
  CommitBuffers b = CommitBuffers::with_flat_frontier_preallocation(4);
  b.state_list.assign({1, 2, 3});
  b.gss_maps.emplace_back();
  b.gss_maps[0][1] = Gss();
  b.flat_frontier.counter = 3;
  b.clear_all();
  EXPECT_TRUE(b.state_list.empty());
  EXPECT_GE(b.state_list.capacity(), 64u);
  ASSERT_EQ(b.gss_maps.size(), 1u);
  EXPECT_TRUE(b.gss_maps[0].empty());
  EXPECT_EQ(b.flat_frontier.counter, 0u);
  EXPECT_EQ(b.flat_frontier.ready.size(), 4u);
  EXPECT_EQ(b.flat_frontier.slots.size(), FlatFrontierScratch::kSlots);
}

TEST(MaskScratch, SizedFromTheConstraint) {
  auto c = testing::anbn_constraint();
  c->internal_token_dense_words = 3;
  c->special_token_terminals.push_back({0, 70});
  const MaskScratch m = MaskScratch::for_constraint(*c);
  EXPECT_EQ(m.dense_zero, std::vector<std::uint64_t>(3, 0));
  EXPECT_GE(m.mask_word_buf.capacity(), 3u);
  EXPECT_TRUE(m.component_scratch.empty());

  Constraint no_bytes;
  EXPECT_EQ(MaskScratch::for_constraint(no_bytes).mask_word_buf.capacity(), 0u);
}

}  // namespace
}  // namespace kestrix::runtime
