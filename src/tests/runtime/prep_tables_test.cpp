// The derived run-time tables of a constraint: the fast tokenizer table,
// terminal live states and the direct-regular queries.
#include <gtest/gtest.h>

#include "kestrix/base/pool.h"
#include "kestrix/base/stop.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

using FTT = FastTokenizerTransitions;
using Lists = std::vector<std::vector<std::uint32_t>>;

std::shared_ptr<const lexer::Tokenizer> shared_tokenizer(const std::vector<std::string>& patterns) {
  return std::make_shared<const lexer::Tokenizer>(testing::regex_tokenizer(patterns));
}

// The same computation inside a one-thread pool and a four-thread pool.
template <class F>
auto on_one_and_many_threads(F f) {
  auto one = base::ThreadPool::create(1);
  auto many = base::ThreadPool::create(4);
  return std::make_pair(one->install(f), many->install(f));
}

void expect_table_agrees_with_tokenizer(const FTT& t, const lexer::Tokenizer& tok) {
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      ASSERT_EQ(t.transition(tok, s, byte), tok.get_transition(s, byte)) << t.debug() << " s=" << s << " b=" << b;
    }
  }
}

TEST(ConstraintFastTransitions, AgreesWithTheTokenizerOnEveryStateAndByte) {
  Constraint c;
  c.tokenizer = shared_tokenizer({"ab*c", "[a-c]+x", "\"[^\"]*\""});
  const FTT t = c.compute_tokenizer_fast_transitions();
  ASSERT_TRUE(std::holds_alternative<FTT::Flat16>(t.form())) << t.debug();
  EXPECT_EQ(t.state_count(), c.tokenizer->num_states());
  // The constraint's table carries plain targets only.
  EXPECT_TRUE(std::get<FTT::Flat16>(t.form()).finalizer_code->empty());
  expect_table_agrees_with_tokenizer(t, *c.tokenizer);
}

TEST(ConstraintFastTransitions, FormFollowsTheStateCountAndIgnoresThreadCount) {
  // A literal of n bytes is a chain of n + 1 states (with perhaps a few
  // more), so these straddle the parallel-row and Flat16 thresholds.
  struct Case {
    std::size_t literal_len;
    bool flat16;
  };
  const Case cases[] = {{1500, true}, {16400, false}};
  for (const Case& k : cases) {
    Constraint c;
    c.tokenizer = shared_tokenizer({std::string(k.literal_len, 'q'), "z"});
    const auto n = c.tokenizer->num_states();
    ASSERT_GT(n, k.flat16 ? 1024u : 16384u);
    if (k.flat16) {
      ASSERT_LE(n, 16384u);
    }
    const auto [one, many] = on_one_and_many_threads([&] { return c.compute_tokenizer_fast_transitions(); });
    EXPECT_EQ(std::holds_alternative<FTT::Flat16>(one.form()), k.flat16) << one.debug();
    EXPECT_EQ(std::holds_alternative<FTT::Dense>(one.form()), !k.flat16) << one.debug();
    EXPECT_EQ(one.form().index(), many.form().index());
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const std::uint8_t b : {std::uint8_t{'q'}, std::uint8_t{'z'}, std::uint8_t{0}}) {
        ASSERT_EQ(one.transition(*c.tokenizer, s, b), c.tokenizer->get_transition(s, b)) << s;
        ASSERT_EQ(many.transition(*c.tokenizer, s, b), c.tokenizer->get_transition(s, b)) << s;
      }
    }
  }
}

TEST(ConstraintFastTransitions, Flat16StopsAtExactly16384States) {
  // A literal's chain adds one state per byte; measure the constant part on
  // a short one, then hit the boundary exactly.
  const auto states_for = [](std::size_t len) { return shared_tokenizer({std::string(len, 'q'), "z"}); };
  const std::size_t extra = states_for(10)->num_states() - 10;
  ASSERT_EQ(states_for(11)->num_states(), 11 + extra);
  for (const auto& [n, flat16] : {std::pair<std::uint32_t, bool>{16384, true}, {16385, false}}) {
    Constraint c;
    c.tokenizer = states_for(n - extra);
    ASSERT_EQ(c.tokenizer->num_states(), n);
    const FTT t = c.compute_tokenizer_fast_transitions();
    EXPECT_EQ(std::holds_alternative<FTT::Flat16>(t.form()), flat16) << n;
    EXPECT_EQ(std::holds_alternative<FTT::Dense>(t.form()), !flat16) << n;
    EXPECT_EQ(t.state_count(), n);
    EXPECT_EQ(t.transition(*c.tokenizer, n - 2, 'q'), c.tokenizer->get_transition(n - 2, 'q'));
  }
}

TEST(ConstraintFastTransitions, NoDwaAndNoTemplatesOnThisRoad) {
  auto c = testing::anbn_constraint();
  c->template_dfas_by_terminal.resize(2);
  EXPECT_EQ(c->compute_fast_template_dfas().size(), 2u);
  EXPECT_EQ(c->compute_fast_template_dfas()[0], nullptr);
}

// States: 0 -eps-> 1 -'a'-> 2 (matches terminal 0, may still continue it),
// 3 alone. Terminal 1 lives nowhere.
std::shared_ptr<const lexer::Tokenizer> epsilon_tokenizer() {
  lexer::DFA dfa(4);
  dfa.add_epsilon_transition(0, 1);
  dfa.add_transition(1, 'a', 2);
  dfa.add_transition(2, 'a', 2);
  const auto bits = [](std::vector<std::uint32_t> ids) { return ds::BitSet::from_sparse_u32(2, ids); };
  dfa.overwrite_state_metadata(0, bits({}), bits({}));
  dfa.overwrite_state_metadata(1, bits({}), bits({0}));
  dfa.overwrite_state_metadata(2, bits({0}), bits({0}));
  dfa.overwrite_state_metadata(3, bits({}), bits({}));
  return std::make_shared<const lexer::Tokenizer>(lexer::Tokenizer::from_parts(std::move(dfa), 2, nullptr));
}

TEST(TerminalLiveStates, EpsilonMovesMatchesAndFuturesCountOnce) {
  Constraint c;
  c.tokenizer = epsilon_tokenizer();
  ASSERT_TRUE(c.tokenizer->has_epsilon_transitions());
  // State 0 reaches terminal 0 only through its epsilon move; state 2 both
  // matches and continues it and is listed once.
  EXPECT_EQ(c.compute_terminal_live_states(), (Lists{{0, 1, 2}, {}}));

  c.tokenizer = std::make_shared<const lexer::Tokenizer>();
  EXPECT_TRUE(c.compute_terminal_live_states().empty());
}

TEST(TerminalLiveStates, SmallTokenizerByHand) {
  Constraint c;
  c.tokenizer = shared_tokenizer({"ab", "b"});
  const auto& tok = *c.tokenizer;
  const std::uint32_t after_a = tok.get_transition(0, 'a');
  const std::uint32_t after_ab = tok.get_transition(after_a, 'b');
  const std::uint32_t after_b = tok.get_transition(0, 'b');
  Lists want(2);
  for (const std::uint32_t s : {0u, after_a, after_ab}) want[0].push_back(s);
  for (const std::uint32_t s : {0u, after_b}) want[1].push_back(s);
  for (auto& l : want) std::sort(l.begin(), l.end());
  EXPECT_EQ(c.compute_terminal_live_states(), want);
}

TEST(TerminalLiveStates, ParallelFoldEqualsTheSequentialPass) {
  Constraint c;
  c.tokenizer = shared_tokenizer({std::string(5000, 'q') + "r", "q+s", "r"});
  ASSERT_GE(c.tokenizer->num_states(), 4096u);
  const auto [one, many] = on_one_and_many_threads([&] { return c.compute_terminal_live_states(); });
  EXPECT_EQ(one, many);
  ASSERT_EQ(one.size(), 3u);
  // Every state on the long chain still reaches the first terminal.
  EXPECT_GE(one[0].size(), 5001u);
  EXPECT_TRUE(std::is_sorted(one[0].begin(), one[0].end()));
  EXPECT_EQ(std::adjacent_find(one[0].begin(), one[0].end()), one[0].end());
}

TEST(TerminalLiveStates, ResetStateIsAlwaysLive) {
  Constraint c;
  c.tokenizer = epsilon_tokenizer();
  for (std::uint32_t s = 0; s < 4; ++s) {
    const auto r = c.exact_runtime_tokenizer_state_has_future(s);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value()) << s;
  }
}

// Automaton: 0 -t0-> 1, 1 -t1-> 1 and -t2-> 2, 1 -eps-> 3, 2 accepting,
// 3 -t1-> 2 and accepting; start state 0.
grammar::DirectRegularAutomaton automaton() {
  grammar::DirectRegularAutomaton a;
  a.states.resize(4);
  a.states[0].transitions[0] = {1};
  a.states[1].transitions[1] = {1};
  a.states[1].transitions[2] = {2};
  a.states[1].epsilons = {3};
  a.states[2].is_accepting = true;
  a.states[3].transitions[1] = {2};
  a.states[3].is_accepting = false;
  a.start_states = {0};
  return a;
}

std::shared_ptr<Constraint> direct_regular_constraint() {
  auto c = std::make_shared<Constraint>();
  c->direct_regular_automaton = automaton();
  c->table.table = glr::table::GLRTable{};
  c->table.table->num_terminals = 3;
  return c;
}

TEST(DirectRegularQueries, FrontierAdvancesFollowEpsilonsAndShareSelfLoops) {
  auto c = direct_regular_constraint();
  ASSERT_TRUE(c->uses_sparse_direct_regular_runtime());
  // One-based: {2} is automaton state 1.
  const U32Array f = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2});
  const auto adv = c->direct_regular_frontier_advances(f);
  ASSERT_EQ(adv->size(), 2u);
  EXPECT_EQ((*adv)[0].first, 1u);
  // State 1 loops to itself on t1 and state 3 (its epsilon) goes to 2.
  EXPECT_EQ(*(*adv)[0].second, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ((*adv)[1].first, 2u);
  EXPECT_EQ(*(*adv)[1].second, (std::vector<std::uint32_t>{3}));

  const U32Array loop = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2, 3});
  const auto again = c->direct_regular_frontier_advances(loop);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].second.get(), loop.get());

  for (const std::vector<std::uint32_t>& bad : {std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{5}}) {
    EXPECT_TRUE(c->direct_regular_frontier_advances(std::make_shared<const std::vector<std::uint32_t>>(bad))->empty());
  }
  Constraint plain;
  EXPECT_TRUE(plain.direct_regular_frontier_advances(f)->empty());
}

TEST(DirectRegularQueries, CompletenessAndTheNoneAnswers) {
  auto c = direct_regular_constraint();
  using glr::accumulator::TerminalsDisallowed;
  namespace lg = glr::ds::leveled_gss;
  const auto frontier = [](std::vector<std::uint32_t> states) {
    return lg::from_sorted_unique_single_value_stacks<TerminalsDisallowed>(states, TerminalsDisallowed());
  };
  struct Case {
    std::vector<std::uint32_t> tops;
    std::optional<bool> complete;
  };
  const Case cases[] = {
      {{0}, false},     // the start value stands for automaton state 0
      {{3}, true},      // automaton state 2 accepts
      {{2}, false},     // state 1 reaches only the non-accepting 3 by epsilon
      {{1, 3}, true},   //
      {{9}, std::nullopt},  // out of range
  };
  for (const Case& k : cases) EXPECT_EQ(c->sparse_direct_regular_gss_is_complete(frontier(k.tops)), k.complete);
  const auto deep = lg::from_single_stack<TerminalsDisallowed>({1, 2}, TerminalsDisallowed());
  EXPECT_EQ(c->sparse_direct_regular_gss_is_complete(deep), std::nullopt);

  // No constraint carries wide or hot frontier tables yet: those queries
  // have no answer (the advance and admission queries are tested with the
  // terminal support).
  const auto g = frontier({2});
  EXPECT_EQ(c->direct_regular_wide_frontier_index_for_gss(g), std::nullopt);
  EXPECT_EQ(c->direct_regular_wide_frontier_for_gss(g), nullptr);
  EXPECT_EQ(c->direct_regular_dynamic_hot_frontier_for_gss(g), nullptr);

  // Not on the sparse runtime: a table with rules, or no automaton.
  c->table.table->num_rules = 1;
  EXPECT_FALSE(c->uses_sparse_direct_regular_runtime());
  EXPECT_EQ(c->sparse_direct_regular_gss_is_complete(g), std::nullopt);
  EXPECT_FALSE(testing::anbn_constraint()->uses_sparse_direct_regular_runtime());

  // An automaton without a retained table is the LR access stop.
  Constraint no_table;
  no_table.direct_regular_automaton = automaton();
  try {
    (void)no_table.uses_sparse_direct_regular_runtime();
    ADD_FAILURE() << "did not stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), kLrRuntimeAccessForbidden);
  }
}

}  // namespace
}  // namespace kestrix::runtime
