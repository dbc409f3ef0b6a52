#include "runtime/dynamic_mask/config_transitions.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "kestrix/base/testing/scoped_env.h"
#include "tests/dynamic_mask/fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using testing::States;

struct Fixture {
  std::shared_ptr<const lexer::Tokenizer> tok;
  std::shared_ptr<Constraint> constraint;
  DynamicNfaScanCache scan;
  FullWalkConfigTransitions table;

  explicit Fixture(lexer::Tokenizer t)
      : tok(std::make_shared<const lexer::Tokenizer>(std::move(t))),
        constraint(testing::constraint_for(tok)),
        scan(DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, std::nullopt, true)),
        table(scan, 16, 0) {}

  States members(std::uint32_t coordinate) {
    PhysicalStates out;
    EXPECT_TRUE(scan.physical_states_for_config(table.translate(coordinate), out).ok());
    return States(out.begin(), out.end());
  }
};

// "ab", "a+", "b", "c[de]" with epsilon edges in the middle of components,
// and "x{1100}y", whose run of plain states reaches past state 1024.
lexer::Tokenizer walk_tokenizer() {
  return testing::epsilon_tokenizer({"ab", "a+", "b", "c[de]", "x{1100}y"}, {{3, 'c', 0}, {1, 'a', 2}});
}

// Every coordinate the table can reach from the reset configuration and from
// every single state, stepped by every byte, agrees with a brute-force NFA run
// of the tokenizer: the same member states, the finalizer flag exactly when
// the members match a terminal, dead exactly when the run dies. Run with the
// hot lane on and off, and with the bounded memo for high states on; the
// second sweep is answered from the memos and must not change an answer.
TEST(FullWalkConfigTransitions, EveryCellAgreesWithBruteForceRun) {
  for (const char* hot : {"1", "0"}) {
    base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", hot);
    Fixture f(walk_tokenizer());
    const auto& tok = *f.tok;
    ASSERT_GT(tok.num_states(), 1100u);
    EXPECT_EQ(f.table.hot_enabled(), std::string(hot) == "1");
    std::deque<std::uint32_t> queue{f.scan.config_for_raw_start(0).value()};
    for (std::uint32_t s = 1; s < tok.num_states(); ++s) queue.push_back(f.scan.config_for_raw_start(s).value());
    std::set<std::uint32_t> seen(queue.begin(), queue.end());
    std::size_t cells = 0;
    bool saw_hot = false, saw_interned = false, saw_raw = false;
    for (int sweep = 0; sweep < 2; ++sweep) {
      std::deque<std::uint32_t> todo(seen.begin(), seen.end());
      while (!todo.empty()) {
        const std::uint32_t c = todo.front();
        todo.pop_front();
        const bool is_hot = f.table.hot_enabled() && is_hot_coordinate(c);
        saw_hot |= is_hot;
        saw_raw |= !is_hot && is_raw_config(c);
        saw_interned |= !is_hot && !is_raw_config(c);
        const States from = f.members(c);
        for (int b = 0; b < 256; ++b) {
          const auto byte = static_cast<std::uint8_t>(b);
          const States want = testing::nfa_step(tok, from, byte);
          const auto got = f.table.cell(c, byte);
          ASSERT_EQ(got.has_value(), !want.empty()) << "coordinate " << c << " byte " << b;
          ++cells;
          if (!got) continue;
          ASSERT_EQ(f.members(got->successor), want) << "coordinate " << c << " byte " << b;
          ASSERT_EQ(got->finalizer, !testing::matched_union(tok, want).empty());
          if (seen.insert(got->successor).second) todo.push_back(got->successor);
        }
      }
    }
    EXPECT_GT(cells, 256u * 1100u);
    EXPECT_TRUE(saw_raw);
    EXPECT_TRUE(saw_interned);
    EXPECT_EQ(saw_hot, f.table.hot_enabled());
    EXPECT_EQ(f.table.finish(), std::nullopt);
  }
}

// The hot lane: a raw step to a plain state answers a hot id; the next step
// from it counts one miss and fills the row cell; a byte without successor
// becomes code 254. The 254th plain state is no longer promoted.
TEST(FullWalkConfigTransitions, HotLaneCodesAndCapacity) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "1");
  Fixture f(walk_tokenizer());
  // The start of "x{1100}y" is the last component start: step 'x' from it.
  std::uint32_t c = 0;
  for (std::uint32_t s = 1; s < f.tok->num_states(); ++s) {
    if (f.tok->get_transition(s, 'x') != lexer::kNoTransition) {
      c = kRawConfigTag | s;
      break;
    }
  }
  ASSERT_NE(c, 0u);
  const auto first = f.table.cell(c, 'x');
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(is_hot_coordinate(first->successor));
  EXPECT_EQ(first->successor, kHotIdBase | 0u);
  EXPECT_EQ(f.table.hot().rows[0]['x'], FullWalkHotScalarCache::kNotComputed);
  const auto second = f.table.cell(first->successor, 'x');
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->successor, kHotIdBase | 1u);
  EXPECT_EQ(f.table.hot().misses, 1u);
  EXPECT_EQ(f.table.hot().rows[0]['x'], 1);
  EXPECT_EQ(f.table.cell(first->successor, 'q'), std::nullopt);
  EXPECT_EQ(f.table.hot().rows[0]['q'], FullWalkHotScalarCache::kDead);
  EXPECT_EQ(f.table.cell(first->successor, 'q'), std::nullopt);
  EXPECT_EQ(f.table.hot().misses, 2u);

  std::uint32_t cur = second->successor;
  for (int i = 2; i < 253; ++i) {
    cur = f.table.cell(cur, 'x')->successor;
    ASSERT_EQ(cur, kHotIdBase | static_cast<std::uint32_t>(i));
  }
  // Full: the next plain state stays raw, the cell is an escape (253) that
  // takes the slow path on every visit.
  const auto full = f.table.cell(cur, 'x');
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(is_raw_config(full->successor));
  EXPECT_EQ(f.table.hot().rows[252]['x'], FullWalkHotScalarCache::kEscape);
  EXPECT_EQ(f.table.hot().slow, 1u);
  EXPECT_EQ(f.table.cell(cur, 'x'), full);
  EXPECT_EQ(f.table.hot().slow, 2u);
  EXPECT_EQ(f.table.hot().states.size(), 253u);
  EXPECT_EQ(f.members(full->successor), testing::nfa_step(*f.tok, f.members(cur), 'x'));
  // A future test of a hot id and of its raw coordinate agree.
  EXPECT_EQ(f.table.future_contains(cur, 4), f.table.future_contains(f.table.translate(cur), 4));
  EXPECT_TRUE(f.table.future_contains(cur, 4));
  EXPECT_FALSE(f.table.future_contains(cur, 0));
  EXPECT_EQ(f.table.finish(), std::nullopt);
}

TEST(FullWalkConfigTransitions, InvalidHotIdIsRecorded) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "1");
  Fixture f(walk_tokenizer());
  EXPECT_EQ(f.table.cell(kHotIdBase | 7, 'a'), std::nullopt);
  EXPECT_EQ(f.table.finish(), std::optional<std::string>("invalid full-walk hot scalar state"));
}

TEST(FullWalkConfigTransitions, MergeStates) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  Fixture f(walk_tokenizer());
  const std::uint32_t start = f.scan.config_for_raw_start(0).value();
  const std::uint32_t a = f.table.cell(start, 'a')->successor;
  const std::uint32_t b = f.table.cell(start, 'b')->successor;
  const auto merge = [&](std::vector<std::uint32_t> ids) { return f.table.merge_states(ids); };

  EXPECT_EQ(merge({}), std::nullopt);
  EXPECT_EQ(merge({a, a}), a);
  const auto ab = merge({a, b});
  ASSERT_TRUE(ab.has_value());
  States want = f.members(a);
  for (std::uint32_t s : f.members(b)) want.push_back(s);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(f.members(*ab), want);

  const std::uint32_t twin = f.scan.fresh_reset_config(a).value();
  EXPECT_EQ(merge({twin, b}), std::nullopt);
  lexer::BitSet admitted(5);
  admitted.set(1);
  const std::uint32_t projected = f.scan.config_for_parser_admitted(0, admitted).value().value();
  EXPECT_EQ(merge({projected, a}), std::nullopt);
  EXPECT_EQ(merge({a, projected}), std::nullopt);
  EXPECT_EQ(f.table.error(), std::nullopt);

  EXPECT_EQ(merge({a, 999'999}), std::nullopt);
  EXPECT_EQ(f.table.finish(), std::optional<std::string>("dynamic NFA config union referenced an unknown config"));
}

TEST(FullWalkConfigTransitions, MergeInEpsilonFreeModeDeclines) {
  Fixture f(runtime::testing::regex_tokenizer({"ab", "b"}));
  ASSERT_TRUE(f.scan.epsilon_free());
  const std::vector<std::uint32_t> two{1, 2};
  EXPECT_EQ(f.table.merge_states(two), std::nullopt);
  const std::vector<std::uint32_t> same{2, 2};
  EXPECT_EQ(f.table.merge_states(same), 2u);
}

// After an error no new raw cell is computed or stored; memoised cells still
// answer; finish reports the first error.
TEST(FullWalkConfigTransitions, RecordedErrorStopsNewCells) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  Fixture f(walk_tokenizer());
  const std::uint32_t start = f.scan.config_for_raw_start(0).value();
  const std::uint32_t a = f.table.cell(start, 'a')->successor;
  const States members = f.members(a);
  std::uint32_t raw = 0;
  for (std::uint32_t s : members) {
    if (!f.tok->state_has_epsilon_transitions(s)) raw = kRawConfigTag | s;
  }
  ASSERT_NE(raw, 0u);
  const auto before = f.table.cell(raw, 'a');
  const std::vector<std::uint32_t> bad{a, 999'999};
  EXPECT_EQ(f.table.merge_states(bad), std::nullopt);
  EXPECT_EQ(f.table.cell(raw, 'a'), before);
  EXPECT_EQ(f.table.cell(raw, 'b'), std::nullopt);
  EXPECT_EQ(f.table.cell(raw, 'b'), std::nullopt);
  EXPECT_EQ(f.table.finish(), std::optional<std::string>("dynamic NFA config union referenced an unknown config"));
}

TEST(FullWalkConfigTransitions, FutureAndFinalizerQueries) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  Fixture f(walk_tokenizer());
  const auto& tok = *f.tok;
  const std::uint32_t start = f.scan.config_for_raw_start(0).value();
  // Futures of every configuration one or two bytes in agree with the union
  // of the members' possible futures.
  for (char c1 : std::string("abcx")) {
    const auto s1 = f.table.cell(start, static_cast<std::uint8_t>(c1));
    ASSERT_TRUE(s1.has_value());
    for (std::uint32_t t = 0; t < 5; ++t) {
      bool want = false;
      for (std::uint32_t m : f.members(s1->successor)) want |= tok.possible_future_terminals(m).contains(t);
      EXPECT_EQ(f.table.future_contains(s1->successor, t), want) << c1 << " " << t;
      lexer::BitSet one(5);
      one.set(t);
      EXPECT_EQ(f.table.future_intersects(s1->successor, one), want);
    }
  }
  // "a" completes "a+" only ("ab" still needs 'b'); it continues.
  const std::uint32_t a = f.table.cell(start, 'a')->successor;
  EXPECT_EQ(f.table.finalizer_code(a), 1);
  EXPECT_TRUE(f.table.single_finalizer_continues(a));
  EXPECT_EQ(f.table.finalizer_code(start), -1);
  EXPECT_FALSE(f.table.single_finalizer_continues(start));
  // "ab" and "b" both end after "a" "b" (the epsilon after "a+"'s first byte reopens "b").
  const std::uint32_t ab = f.table.cell(a, 'b')->successor;
  EXPECT_EQ(f.table.finalizer_code(ab), -2);
  EXPECT_FALSE(f.table.single_finalizer_continues(ab));
  const auto matched = f.table.matched_terminals(ab);
  EXPECT_EQ(std::vector<std::uint32_t>(matched.begin(), matched.end()), (std::vector<std::uint32_t>{0, 2}));

  // No virtual states: the prune coordinates are empty when the terminal
  // cannot come, none when it can.
  EXPECT_EQ(f.table.direct_prune_coordinates(ab, 3), DirectPruneCoordinates{});
  EXPECT_EQ(f.table.direct_prune_coordinates(start, 3), std::nullopt);
  const std::uint32_t empty = f.scan.intern_config({}).value();
  EXPECT_EQ(f.table.direct_prune_coordinates(empty, 0), DirectPruneCoordinates{});
  EXPECT_EQ(f.table.finish(), std::nullopt);
}

TEST(FullWalkConfigTransitions, SmallFutureTerminalsAndParserStart) {
  std::vector<std::string> patterns;
  for (char c = 'a'; c < 'a' + 17; ++c) patterns.push_back(std::string(1, c) + "z");
  Fixture f(testing::epsilon_tokenizer(patterns));
  const std::uint32_t start = f.scan.config_for_raw_start(0).value();
  EXPECT_EQ(f.table.small_future_terminals(start), std::nullopt);  // 17 possible
  const auto after_a = f.table.small_future_terminals(f.table.cell(start, 'a')->successor);
  ASSERT_TRUE(after_a.has_value());
  EXPECT_EQ(std::vector<std::uint32_t>(after_a->begin(), after_a->end()), std::vector<std::uint32_t>{0});
  lexer::BitSet sixteen(17);
  for (std::uint32_t t = 0; t < 16; ++t) sixteen.set(t);
  const std::uint32_t narrowed = f.table.parser_initial_state(start, sixteen);
  EXPECT_NE(narrowed, start);
  EXPECT_TRUE(f.scan.config_fresh(narrowed));
  EXPECT_EQ(f.table.small_future_terminals(narrowed)->size(), 16u);
  EXPECT_EQ(f.table.cell(narrowed, 'q'), std::nullopt);  // terminal 16 not admitted
  EXPECT_TRUE(f.table.cell(narrowed, 'p').has_value());
  // Nothing admitted: the default.
  EXPECT_EQ(f.table.parser_initial_state(start, lexer::BitSet(17)), start);
  EXPECT_EQ(f.table.finish(), std::nullopt);
}

TEST(FullWalkConfigTransitions, FinishPrintsOnlyWhenProfiling) {
  {
    base::testing::ScopedEnv p1("KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", std::nullopt);
    base::testing::ScopedEnv p2("KESTRIX_PROFILE_HOT_SCALAR_CACHE", std::nullopt);
    Fixture f(walk_tokenizer());
    const std::uint32_t start = f.scan.config_for_raw_start(0).value();
    EXPECT_TRUE(f.table.cell(start, 'a').has_value());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.table.finish(), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  base::testing::ScopedEnv p1("KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", "");
  base::testing::ScopedEnv p2("KESTRIX_PROFILE_HOT_SCALAR_CACHE", "");
  base::testing::ScopedEnv hot("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "1");
  Fixture f(walk_tokenizer());
  const std::uint32_t start = f.scan.config_for_raw_start(0).value();
  const auto a = f.table.cell(start, 'a');  // interned: a scan-cache miss
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(f.table.cell(start, 'a'), a);  // a row hit
  EXPECT_TRUE(f.table.future_contains(start, 1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.table.finish(), std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[kestrix/profile][hot_scalar_cache] states=0 bytes=0 misses=0 slow=0\n"), std::string::npos);
  EXPECT_NE(out.find("[kestrix/profile][config_transition_work] cell_calls=2 raw_cell_hits=0 raw_cell_misses=0 "
                     "config_cell_calls=2 step_calls=2 step_cache_hits=1 step_cache_misses=1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[kestrix/profile][future_contains_by_terminal] [(1, 1)]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[kestrix/profile][config_virtual_projection_work] exact_sources=0 dense_sources=0 "
                     "exact_pairs=0 dense_pairs=0\n"),
            std::string::npos);
}

// With persistence on, the hot cache of one walk is handed to the next walk
// of the same tokenizer and generation on this thread, and only to it.
TEST(FullWalkConfigTransitions, HotCachePersistsPerTokenizerAndGeneration) {
  base::testing::ScopedEnv hot("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "1");
  base::testing::ScopedEnv persist("KESTRIX_EXPERIMENT_HOT_SCALAR_PERSIST", "1");
  auto tok = std::make_shared<const lexer::Tokenizer>(walk_tokenizer());
  const auto constraint = testing::constraint_for(tok);
  auto scan = DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, std::nullopt, true);
  std::uint32_t x_start = 0;
  for (std::uint32_t s = 1; s < tok->num_states() && x_start == 0; ++s) {
    if (tok->get_transition(s, 'x') != lexer::kNoTransition) x_start = kRawConfigTag | s;
  }
  {
    FullWalkConfigTransitions first(scan, 16, 5);
    EXPECT_TRUE(is_hot_coordinate(first.cell(x_start, 'x')->successor));
    EXPECT_EQ(first.hot().states.size(), 1u);
    EXPECT_EQ(first.finish(), std::nullopt);
  }
  {
    FullWalkConfigTransitions other_generation(scan, 16, 6);
    EXPECT_TRUE(other_generation.hot().states.empty());
  }
  FullWalkConfigTransitions again(scan, 16, 5);
  EXPECT_EQ(again.hot().states.size(), 1u);
  EXPECT_EQ(again.finish(), std::nullopt);
  EXPECT_TRUE(take_persisted_hot_cache(HotPersistKey{tok, 5}).has_value());
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
