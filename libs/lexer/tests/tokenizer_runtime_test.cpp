#include <gtest/gtest.h>

#include <thread>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer {
namespace {

using testing::hand_tokenizer;
using testing::StateSpec;
using testing::to_set;
using testing::to_vec;

static_assert(Lexer<Tokenizer>);

// ---------------------------------------------------------------------------
// Data model and construction

TEST(Tokenizer, FromPartsCountsAndOwnsStates) {
  DFA d(5);
  auto exprs = std::make_shared<const std::vector<Expr>>(std::vector<Expr>{Expr::literal("x")});
  const Tokenizer t = Tokenizer::from_parts(std::move(d), 1, exprs);
  EXPECT_EQ(t.num_states(), 5u);
  EXPECT_EQ(t.num_terminals(), 1u);
  EXPECT_EQ(t.exprs(), exprs);
  EXPECT_TRUE(t.contains_runtime_state(4));
  EXPECT_FALSE(t.contains_runtime_state(5));
  EXPECT_FALSE(t.state_is_virtual_runtime(4));
  for (bool filled : t.cache_filled()) EXPECT_FALSE(filled);

  const Tokenizer empty = Tokenizer::from_parts(DFA(), 0, nullptr);
  EXPECT_EQ(empty.num_states(), 0u);
  EXPECT_FALSE(empty.contains_runtime_state(0));
}

TEST(Tokenizer, CopySharesFilledCachesOnly) {
  Tokenizer t = hand_tokenizer(1, {{{{'a', 1}, {'b', 1}}, {}, {}}, {{{'a', 1}}, {}, {0}}});
  const Tokenizer before = t;
  EXPECT_EQ(t.transition_count(), 3u);
  const auto loops = t.all_self_loop_bytes();
  const Tokenizer after = t;
  EXPECT_TRUE(after.cache_filled()[4]);
  EXPECT_FALSE(before.cache_filled()[4]);
  // The copy holds the very same shared list, not a recomputed one.
  EXPECT_EQ(after.all_self_loop_bytes().get(), loops.get());
  EXPECT_EQ(before.transition_count(), 3u);
  EXPECT_TRUE(before.cache_filled()[4]);
}

// ---------------------------------------------------------------------------
// Stepping and transition queries

TEST(Tokenizer, StepAndRows) {
  // 0 -a-> 1, 0 -b-> 2, 1 loops on a and c, 2 has no moves.
  const Tokenizer t = hand_tokenizer(1, {{{{'a', 1}, {'b', 2}}, {}, {}}, {{{'a', 1}, {'c', 1}, {'d', 2}}, {}, {0}},
                                         {{}, {}, {0}}});
  EXPECT_EQ(t.step(0, 'a'), 1u);
  EXPECT_EQ(t.step(0, 'c'), std::nullopt);
  EXPECT_EQ(t.step(9, 'a'), std::nullopt);
  EXPECT_EQ(t.get_transition(0, 'b'), 2u);
  EXPECT_EQ(t.get_transition(2, 'a'), kNoTransition);

  auto it = t.transitions_from(1);
  EXPECT_EQ(it.kind(), TokenizerTransitionsIter::Kind::DfaRow);
  EXPECT_EQ(it.size_hint().first, 3u);
  EXPECT_EQ(it.next(), std::make_pair(std::uint8_t{'a'}, 1u));
  EXPECT_EQ(it.count(), 2u);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(t.transitions_from(7).kind(), TokenizerTransitionsIter::Kind::Empty);
  EXPECT_EQ(t.transitions_from(7).count(), 0u);

  const auto row = t.transition_row(1);
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t want = b == 'a' || b == 'c' ? 1u : b == 'd' ? 2u : kNoTransition;
    EXPECT_EQ((*row)[b], want) << b;
  }
  TransitionRow beyond;
  beyond.fill(7);
  t.fill_transition_row(42, beyond);
  EXPECT_TRUE(std::all_of(beyond.begin(), beyond.end(), [](std::uint32_t x) { return x == kNoTransition; }));

  U8Set ac;
  ac.insert('a');
  ac.insert('c');
  EXPECT_EQ(t.self_loop_bytes(1), ac);
  EXPECT_TRUE(t.self_loop_bytes(0).is_empty());
  const auto loops = t.all_self_loop_bytes();
  ASSERT_EQ(loops->size(), 3u);
  EXPECT_EQ((*loops)[1], ac);

  U8Set ab;
  ab.insert('a');
  ab.insert('b');
  EXPECT_EQ(t.state_first_bytes(0), ab);
  EXPECT_TRUE(t.state_first_bytes(2).is_empty());
  EXPECT_TRUE(t.state_first_bytes(3).is_empty());

  EXPECT_EQ(t.transition_count(), 5u);
  EXPECT_EQ(t.dynamic_direct_transition_count(1), 3u);
  EXPECT_EQ(t.dynamic_direct_transition_count(2), 0u);
  EXPECT_EQ(t.dynamic_direct_transition_count(3), std::nullopt);
  EXPECT_FALSE(t.has_compressed_transition_state(0));
}

TEST(Tokenizer, OwnedTransitionListIterates) {
  auto it = TokenizerTransitionsIter::owned_list({{'x', 4}, {'y', 5}});
  EXPECT_EQ(it.kind(), TokenizerTransitionsIter::Kind::OwnedList);
  EXPECT_EQ(it.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{2, 2}));
  auto copy = it;
  EXPECT_EQ(it.next(), std::make_pair(std::uint8_t{'x'}, 4u));
  EXPECT_EQ(it.next(), std::make_pair(std::uint8_t{'y'}, 5u));
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(copy.count(), 2u);
}

TEST(Tokenizer, FirstBytesFillConcurrently) {
  std::vector<StateSpec> spec(64);
  for (std::uint32_t s = 0; s + 1 < spec.size(); ++s) spec[s].moves = {{static_cast<char>('0' + s % 10), s + 1}};
  const Tokenizer t = hand_tokenizer(1, spec);
  std::vector<std::thread> threads;
  std::vector<std::vector<U8Set>> seen(4, std::vector<U8Set>(spec.size()));
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (std::uint32_t s = 0; s < spec.size(); ++s) seen[k][s] = t.state_first_bytes(s);
    });
  }
  for (auto& th : threads) th.join();
  for (std::uint32_t s = 0; s + 1 < spec.size(); ++s) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(seen[k][s], U8Set::from_byte(static_cast<std::uint8_t>('0' + s % 10)));
  }
}

}  // namespace
}  // namespace kestrix::lexer
