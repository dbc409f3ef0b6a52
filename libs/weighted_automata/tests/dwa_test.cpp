#include "kestrix/weighted_automata/dwa.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/pool.h"

#include "kestrix/base/guards.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::weighted_automata {
namespace {

using weight::shared_rangeset;
using weight::U32RangeSet;

Weight wt(std::uint32_t s, std::uint32_t e, std::vector<std::uint32_t> tokens) {
  return Weight::from_uniform({s, e}, U32RangeSet::from_values(tokens));
}

std::vector<std::int32_t> labels_of(const DwaTransitionMap& m) {
  std::vector<std::int32_t> out;
  for (const DwaTransition& t : m.read()) out.push_back(t.label);
  return out;
}

TEST(Dwa, EvalWordEqualsADirectWalkOfTheWeights) {
  std::mt19937 rng(5);
  const std::vector<Weight> pool = {Weight::all(),        Weight::empty(),       wt(0, 9, {1, 2, 3}), wt(5, 14, {2, 3}),
                                    wt(0, 3, {3}),        wt(60, 70, {64, 65}), wt(0, 100, {2})};
  for (int iter = 0; iter < 200; ++iter) {
    DWA d = DWA::with_start_state();
    const std::uint32_t n = 1 + rng() % 6;
    while (d.num_states() < n) d.add_state();
    for (int e = 0; e < 12; ++e) {
      d.add_transition(rng() % n, static_cast<std::int32_t>(rng() % 5) - 2, rng() % n, pool[rng() % pool.size()]);
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng() % 2) d.set_final_weight(s, pool[rng() % pool.size()]);
    }
    for (int k = 0; k < 10; ++k) {
      std::vector<std::int32_t> word;
      const int len = static_cast<int>(rng() % 4);
      for (int i = 0; i < len; ++i) word.push_back(static_cast<std::int32_t>(rng() % 5) - 2);
      // The walk, spelled out without the automaton's own lookups or memos.
      Weight want = Weight::all();
      std::uint32_t cur = d.start_state;
      bool dead = false;
      for (std::int32_t l : word) {
        const DwaTransition* t = nullptr;
        for (const DwaTransition& x : d.states[cur].transitions.read()) {
          if (x.label == l) t = &x;
        }
        if (!t) {
          dead = true;
          break;
        }
        want = want.intersection_uncached(t->weight);
        cur = t->target;
      }
      if (dead || !d.states[cur].final_weight) {
        want = Weight::empty();
      } else {
        want = want.intersection_uncached(*d.states[cur].final_weight);
      }
      EXPECT_TRUE(d.eval_word(word) == want);
    }
  }
}

TEST(Dwa, EdgeCases) {
  const Weight full = Weight::all(), a = wt(0, 9, {1});
  DWA d = DWA::with_start_state();
  EXPECT_EQ(d.num_states(), 1u);
  EXPECT_TRUE(d.eval_word({}).same_as(Weight::empty()));
  d.set_final_weight(0, full);
  EXPECT_TRUE(d.eval_word({}).is_full());

  // A missing second transition gives the empty weight whatever the rest.
  const std::uint32_t s1 = d.add_state();
  d.add_transition(0, 7, s1, full);
  d.set_final_weight(s1, full);
  const std::int32_t word[] = {7, 8};
  EXPECT_TRUE(d.eval_word(word).is_empty());

  // Replacing a label keeps the count.
  EXPECT_EQ(d.num_transitions(), 1u);
  d.add_transition(0, 7, 0, a);
  EXPECT_EQ(d.num_transitions(), 1u);
  EXPECT_EQ(d.states[0].transitions.read().find(7)->target, 0u);
  EXPECT_TRUE(d.states[0].transitions.read().find(7)->weight.same_as(a));

  // A source outside the automaton changes no row but resets the caches.
  (void)d.is_acyclic();
  ASSERT_NE(d.acyclic_cache.get(), nullptr);
  d.add_transition(99, 1, 0, a);
  EXPECT_EQ(d.acyclic_cache.get(), nullptr);
  EXPECT_EQ(d.num_transitions(), 1u);
  d.set_final_weight(99, a);  // ignored
  EXPECT_EQ(d.num_states(), 2u);

  // add_state keeps the cached count, which stays right.
  (void)d.num_transitions();
  d.add_state();
  EXPECT_NE(d.transition_count_cache.get(), nullptr);
  EXPECT_EQ(d.num_transitions(), 1u);

  // Labels in signed order.
  DWA e = DWA::with_start_state();
  e.add_transition(0, 3, 0, a);
  e.add_transition(0, -5, 0, a);
  e.add_transition(0, 0, 0, a);
  EXPECT_EQ(labels_of(e.states[0].transitions), (std::vector<std::int32_t>{-5, 0, 3}));

  // A final weight that is present but empty is not an absent one.
  DWAState with_empty, without;
  with_empty.final_weight = Weight::empty();
  EXPECT_FALSE(with_empty == without);
}

TEST(Dwa, Acyclicity) {
  const Weight a = wt(0, 0, {1});
  struct Case {
    const char* name;
    std::uint32_t states;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    bool acyclic;
  };
  const std::vector<Case> cases = {
      {"no states", 0, {}, true},
      {"a self-loop", 1, {{0, 0}}, false},
      {"a chain", 3, {{0, 1}, {1, 2}}, true},
      {"a cycle unreachable from the start", 4, {{0, 1}, {2, 3}, {3, 2}}, false},
      {"an edge past the last state", 2, {{0, 1}, {1, 9}}, true},
  };
  for (const Case& c : cases) {
    DWA d;
    for (std::uint32_t i = 0; i < c.states; ++i) d.add_state();
    std::int32_t label = 0;
    for (auto [f, t] : c.edges) d.add_transition(f, label++, t, a);
    EXPECT_EQ(d.is_acyclic(), c.acyclic) << c.name;
    EXPECT_EQ(d.compute_is_acyclic(), c.acyclic) << c.name;
  }
}

TEST(Dwa, RowSharingAndCopyOnWrite) {
  const Weight a = wt(0, 9, {1}), b = wt(0, 9, {2});
  DWA one = DWA::with_start_state();
  one = std::move(one).share_exact_transition_rows_owned();
  EXPECT_FALSE(one.shared_transition_rows);

  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  for (std::uint32_t s : {0u, 1u}) {
    d.add_transition(s, 1, 2, a);
    d.add_transition(s, -1, 2, b);
  }
  d.add_transition(2, 1, 0, b);
  d = std::move(d).share_exact_transition_rows_owned();
  EXPECT_TRUE(d.shared_transition_rows);
  ASSERT_EQ(d.states[0].transitions.kind(), DwaTransitionMap::Kind::Shared);
  EXPECT_TRUE(d.states[0].transitions.shared_handle()->same_as(*d.states[1].transitions.shared_handle()));
  EXPECT_FALSE(d.states[0].transitions.shared_handle()->same_as(*d.states[2].transitions.shared_handle()));
  DWA again = DWA(d);
  again = std::move(again).share_exact_transition_rows_owned();  // already shared: unchanged
  EXPECT_TRUE(again.states[0].transitions.shared_handle()->same_as(*d.states[0].transitions.shared_handle()));

  // Writing one of two sharers copies; the other keeps the old entries, and
  // so does a copy of the automaton that shares the map.
  const DWA before = d;
  d.add_transition(0, 5, 1, a);
  EXPECT_EQ(d.states[0].transitions.kind(), DwaTransitionMap::Kind::Owned);
  EXPECT_EQ(labels_of(d.states[0].transitions), (std::vector<std::int32_t>{-1, 1, 5}));
  EXPECT_EQ(labels_of(d.states[1].transitions), (std::vector<std::int32_t>{-1, 1}));
  EXPECT_EQ(labels_of(before.states[0].transitions), (std::vector<std::int32_t>{-1, 1}));
  // The last holder of a shared map moves it out without copying.
  d.add_transition(1, 6, 1, a);
  EXPECT_EQ(labels_of(d.states[1].transitions), (std::vector<std::int32_t>{-1, 1, 6}));
  EXPECT_EQ(labels_of(before.states[1].transitions), (std::vector<std::int32_t>{-1, 1}));
}

// From 4096 states the rows are hashed in parallel; the sharing is the same
// on both sides of the threshold and with one or two threads: state s shares
// its row exactly with the states of the same s % 7.
TEST(Dwa, RowSharingOfLargeAutomata) {
  const std::vector<Weight> ws = {wt(0, 9, {1}), wt(0, 9, {2}), wt(4, 5, {1, 2})};
  auto one = base::ThreadPool::create(1);
  auto two = base::ThreadPool::create(2);
  for (std::uint32_t n : {4095u, 4096u, 5000u}) {
    for (base::ThreadPool* pool : {one.get(), two.get()}) {
      DWA d;
      for (std::uint32_t s = 0; s < n; ++s) d.add_state();
      for (std::uint32_t s = 0; s < n; ++s) {
        d.add_transition(s, static_cast<std::int32_t>(s % 7), s % 7, ws[s % 7 % 3]);
      }
      d = pool->install([&] { return std::move(d).share_exact_transition_rows_owned(); });
      for (std::uint32_t s = 0; s < n; ++s) {
        ASSERT_EQ(d.states[s].transitions.kind(), DwaTransitionMap::Kind::Shared);
        ASSERT_TRUE(d.states[s].transitions.shared_handle()->same_as(*d.states[s % 7].transitions.shared_handle()))
            << n << " states, state " << s;
        if (s > 0 && s % 7 != 0) {
          ASSERT_FALSE(d.states[s].transitions.shared_handle()->same_as(*d.states[0].transitions.shared_handle()));
        }
      }
    }
  }
}

TEST(Dwa, PackedRowsReadWithoutMaterialising) {
  const Weight a = wt(0, 9, {1}), b = wt(3, 3, {2});
  auto pool = std::make_shared<PackedDwaRowPool>();
  pool->labels = {{-2, 4}};
  pool->targets = {{1, 0}};
  pool->weight_ids = {{1, 0}};
  pool->weights = std::make_shared<const std::vector<Weight>>(std::vector<Weight>{a, b});
  auto row = base::Arc<PackedDwaTransitionRow>::make();
  // Arc gives const access; the reader builds the row before sharing it.
  auto& p = const_cast<PackedDwaTransitionRow&>(*row);
  p.pool = pool;
  DWA d;
  d.add_state();
  d.add_state();
  d.states[0].transitions = DwaTransitionMap::packed(row);
  EXPECT_EQ(d.states[0].transitions.len(), 2u);
  EXPECT_EQ(d.num_transitions(), 2u);
  const DwaEntryView e = d.states[0].transitions.entry(0);
  EXPECT_EQ(e.label, -2);
  EXPECT_EQ(e.target, 1u);
  EXPECT_TRUE(e.weight.same_as(b));
  EXPECT_EQ(row->materialized.get(), nullptr);

  DwaRow owned;
  owned.insert_or_assign(4, 0, a);
  owned.insert_or_assign(-2, 1, b);
  EXPECT_TRUE(DwaTransitionMap(owned) == d.states[0].transitions);
  EXPECT_NE(row->materialized.get(), nullptr);
  EXPECT_TRUE(d.states[0].transitions == DwaTransitionMap::packed(row));

  // Writing copies the materialised row out; the pool row is untouched.
  d.add_transition(0, 9, 0, a);
  EXPECT_EQ(labels_of(d.states[0].transitions), (std::vector<std::int32_t>{-2, 4, 9}));
  EXPECT_EQ(row->read().size(), 2u);
}

// Readers on several threads share one computation of each cache and of a
// packed row's map.
TEST(Dwa, ConcurrentReadersSeeOneValue) {
  const Weight a = wt(0, 9, {1});
  auto pool = std::make_shared<PackedDwaRowPool>();
  pool->labels = {{1, 2}};
  pool->targets = {{1, 0}};
  pool->weight_ids = {{0, 0}};
  pool->weights = std::make_shared<const std::vector<Weight>>(std::vector<Weight>{a});
  auto row = base::Arc<PackedDwaTransitionRow>::make();
  const_cast<PackedDwaTransitionRow&>(*row).pool = pool;
  DWA d = DWA::with_start_state();
  d.add_state();
  d.states[0].transitions = DwaTransitionMap::packed(row);
  d.set_final_weight(1, a);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const std::int32_t word[] = {1};
      for (int i = 0; i < 200; ++i) {
        if (d.num_transitions() != 2 || d.is_acyclic() || !d.eval_word(word).same_as(a)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_NE(row->materialized.get(), nullptr);
}

TEST(Dwa, StatsAndConversion) {
  const Weight a = Weight::from_tsid_runs_shared(std::vector<std::tuple<std::uint32_t, std::uint32_t, weight::TokenSet>>{
      {0, 3, shared_rangeset(U32RangeSet{{1, 2}, {5, 6}})}, {9, 9, shared_rangeset(U32RangeSet{{7, 7}})}});
  DWA d = DWA::with_start_state();
  const std::uint32_t s1 = d.add_state();
  d.add_transition(0, 1, s1, a);
  d.add_transition(0, 2, s1, a);  // same handle, same target
  d.set_final_weight(s1, a);
  const AutomatonStats st = d.stats();
  EXPECT_EQ(st, (AutomatonStats{2, 2, 1, 2 + 2 + 1}));
  EXPECT_EQ(TerminalAutomaton::dwa(d).stats(), st);

  DWA small = DWA::with_start_state();
  small.add_transition(0, -1, 0, Weight::from_token_set_for_tsid(2, U32RangeSet::single(4, 5)));
  (void)small.num_transitions();
  EXPECT_EQ(small.debug_string(),
            "DWA { states: [DWAState { transitions: Owned({-1: (0, Weight((2..=2, 4..=5)))}), final_weight: None }], "
            "start_state: 0, shared_transition_rows: false, transition_count_cache: Some(1), acyclic_cache: None }");

  const NWA n = d.to_nwa();
  EXPECT_EQ(n.start_states, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(n.num_transitions(), 2u);
  EXPECT_TRUE(n.states[1].final_weight->same_as(a));
  EXPECT_EQ(n.stats(), st);
}

TEST(Dwa, LeavingAStateOutsideTheAutomatonStops) {
  DWA d = DWA::with_start_state();
  d.add_transition(0, 1, 5, Weight::all());
  const std::int32_t ends_outside[] = {1};
  EXPECT_TRUE(d.eval_word(ends_outside).is_empty());
  const std::int32_t leaves_outside[] = {1, 1};
  try {
    (void)d.eval_word(leaves_outside);
    FAIL() << "expected an internal invariant stop";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "DWA state 5 out of range (1 states)");
  }
}

}  // namespace
}  // namespace kestrix::weighted_automata
