#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"

#include <gtest/gtest.h>

#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

using FTT = FastTokenizerTransitions;

// Every form answers exactly what the tokenizer answers, for every state
// (and a few past the end) and every byte.
void expect_agrees(const FTT& t, const lexer::Tokenizer& tok) {
  for (std::uint32_t s = 0; s < tok.num_states() + 3; ++s) {
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t want = s < tok.num_states() ? tok.get_transition(s, static_cast<std::uint8_t>(b))
                                                      : lexer::kNoTransition;
      ASSERT_EQ(t.transition(tok, s, static_cast<std::uint8_t>(b)), want) << t.debug() << " s=" << s << " b=" << b;
    }
  }
}

TEST(FastTokenizerTransitions, EveryBuiltFormAgreesWithTheTokenizer) {
  const auto tok = testing::regex_tokenizer({"ab*", "b+c", "[a-c]x"});
  ASSERT_GT(tok.num_states(), 3u);
  const FTT forms[] = {*FTT::flat16_for(tok), *FTT::flat32_for(tok), *FTT::flat16_transitions_only_for(tok),
                       FTT::for_constraint(tok), FTT(FTT::Form(FTT::Fallback{tok.num_states()}))};
  for (const FTT& f : forms) expect_agrees(f, tok);
  EXPECT_TRUE(std::holds_alternative<FTT::Flat16>(FTT::for_constraint(tok).form()));
}

TEST(FastTokenizerTransitions, FlaggedTargetsMarkFinalizingStates) {
  const auto tok = testing::regex_tokenizer({"ab*", "a"});
  const auto f = *FTT::flat16_for(tok);
  const auto& flat = std::get<FTT::Flat16>(f.form());
  const std::uint32_t after_a = tok.get_transition(0, 'a');
  ASSERT_NE(after_a, lexer::kNoTransition);
  const std::uint16_t raw = (*flat.transitions)[std::size_t{0} * 256 + 'a'];
  EXPECT_EQ(raw, static_cast<std::uint16_t>(after_a | 0x8000));
  EXPECT_EQ(f.transition(tok, 0, 'a'), after_a);
  // "a" completes both terminals: many finalizers, no single continuation.
  EXPECT_EQ((*flat.finalizer_code)[after_a], FTT::kManyFinalizers);
  EXPECT_EQ((*flat.single_finalizer_continues)[after_a], 0);
  const std::uint32_t after_ab = tok.get_transition(after_a, 'b');
  EXPECT_EQ((*flat.finalizer_code)[after_ab], 0u);
  EXPECT_EQ((*flat.single_finalizer_continues)[after_ab], 1);
  EXPECT_EQ((*flat.finalizer_code)[0], FTT::kNoFinalizer);
  // A missing transition reads as none, never as a masked value.
  EXPECT_EQ((*flat.transitions)['z'], 0xFFFF);
  EXPECT_EQ(f.transition(tok, 0, 'z'), lexer::kNoTransition);

  const auto plain = *FTT::flat16_transitions_only_for(tok);
  EXPECT_TRUE(std::get<FTT::Flat16>(plain.form()).finalizer_code->empty());
  EXPECT_EQ((*std::get<FTT::Flat16>(plain.form()).transitions)['a'], after_a);
}

TEST(FastTokenizerTransitions, CopiesShareFlatArraysAndDuplicateRows) {
  const auto tok = testing::regex_tokenizer({"ab"});
  const auto flat = *FTT::flat16_for(tok);
  const FTT flat_copy(flat);
  EXPECT_EQ(std::get<FTT::Flat16>(flat_copy.form()).transitions, std::get<FTT::Flat16>(flat.form()).transitions);

  FTT::Dense d;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    auto row = std::make_unique<FTT::Row>();
    tok.fill_transition_row(s, *row);
    d.rows.push_back(std::move(row));
  }
  const FTT dense{FTT::Form(std::move(d))};
  const FTT dense_copy(dense);
  const auto& a = std::get<FTT::Dense>(dense.form()).rows;
  const auto& b = std::get<FTT::Dense>(dense_copy.form()).rows;
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a[0].get(), b[0].get());
  EXPECT_EQ(*a[0], *b[0]);
  expect_agrees(dense_copy, tok);
  EXPECT_EQ(dense_copy.state_count(), tok.num_states());
}

TEST(FastTokenizerTransitions, FullWalkTableNeedsNoEpsilons) {
  const auto tok = testing::regex_tokenizer({"ab", "ac"});
  const auto t = FTT::for_full_walk(tok);
  if (tok.has_epsilon_transitions()) {
    EXPECT_FALSE(t.has_value());
  } else {
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(std::holds_alternative<FTT::Flat16>(t->form()));
  }
}

// The mask tokenizer's table takes its form from the state count: 16-bit
// rows up to 32,767 states, 32-bit rows up to 65,536, none beyond. A
// literal of k bytes gives a chain of states, so the counts are exact.
TEST(FastTokenizerTransitions, FullWalkFormFollowsTheStateCount) {
  const std::uint32_t offset = testing::regex_tokenizer({"aaaa"}).num_states() - 4;
  struct Row {
    std::uint32_t states;
    int form;  // variant index: 2 Flat16, 3 Flat32, -1 none
  };
  const Row rows[] = {{32767, 2}, {32768, 3}, {65536, 3}, {65537, -1}};
  for (const Row& row : rows) {
    const auto tok = testing::regex_tokenizer({std::string(row.states - offset, 'a')});
    ASSERT_EQ(tok.num_states(), row.states);
    const auto t = FTT::for_full_walk(tok);
    EXPECT_EQ(t ? static_cast<int>(t->form().index()) : -1, row.form) << row.states << " states";
  }
}

}  // namespace
}  // namespace kestrix::runtime
