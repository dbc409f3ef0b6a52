#include "kestrix/weighted_automata/runtime_dwa.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/pooled_parts.h"

// Counts allocations on this thread, so a test can show that lookups make
// none. Every other test in the binary only pays an increment. Sanitizer
// builds keep their own allocator (it checks new/delete pairing), and the
// counting test is skipped there.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRIX_COUNTS_ALLOCATIONS 0
#else
#define KESTRIX_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local std::size_t t_allocations = 0;
}  // namespace

#if KESTRIX_COUNTS_ALLOCATIONS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace kestrix::weighted_automata {
namespace {

using weight::TokenSet;
using weight::U32RangeSet;

enum class Store { Chunks, Narrow, FlatU16, Materialized };

Store store_of(const PackedRuntimeDwa& d) {
  if (d.owned_narrow) return Store::Narrow;
  if (d.flat_token_ranges_u16) return Store::FlatU16;
  if (d.materialized_token_sets) return Store::Materialized;
  return Store::Chunks;
}

// The weight a run-time reference denotes, rebuilt through its entries.
Weight rebuild(const PackedRuntimeWeightRef& ref) {
  if (ref.is_full()) return Weight::all();
  std::vector<std::tuple<std::uint32_t, std::uint32_t, TokenSet>> runs;
  auto it = ref.entries();
  while (auto e = it.next()) {
    runs.emplace_back(e->tsid_start, e->tsid_end, weight::shared_rangeset(U32RangeSet::from_canonical(e->tokens.to_ranges())));
  }
  return Weight::from_tsid_runs_shared(runs);
}

// Token sets over [base, base + 40) with a few ranges each.
std::vector<Weight> weight_pool(std::uint32_t base, std::mt19937& rng) {
  std::vector<Weight> pool = {Weight::all(), Weight::empty()};
  for (int i = 0; i < 10; ++i) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, TokenSet>> runs;
    std::uint32_t tsid = rng() % 3;
    for (int r = 0; r < 1 + static_cast<int>(rng() % 3); ++r) {
      U32RangeSet tokens;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = base + rng() % 40;
        tokens.insert(a, a + rng() % 9);
      }
      const std::uint32_t end = tsid + rng() % 3;
      runs.emplace_back(tsid, end, weight::shared_rangeset(std::move(tokens)));
      tsid = end + 2 + rng() % 2;
    }
    pool.push_back(Weight::from_tsid_runs_shared(runs));
  }
  return pool;
}

DWA random_dwa(std::uint32_t token_base, std::uint32_t far_target, std::mt19937& rng) {
  const std::vector<Weight> pool = weight_pool(token_base, rng);
  DWA d = DWA::with_start_state();
  const std::uint32_t n = 3 + rng() % 6;
  while (d.num_states() < n) d.add_state();
  for (int e = 0; e < 20; ++e) {
    d.add_transition(rng() % n, static_cast<std::int32_t>(rng() % 6), rng() % n, pool[rng() % pool.size()]);
  }
  d.add_transition(rng() % n, kRuntimeDefaultLabel, rng() % n, pool[rng() % pool.size()]);
  // A target that is not a state: never validated, and it keeps the DWA out
  // of the 17/15-bit layout so the narrow form can be chosen.
  if (far_target) d.add_transition(0, 7, far_target, pool[2]);
  // Two states with the same row, so row sharing has something to share.
  d.states[n - 1].transitions = d.states[0].transitions;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) d.set_final_weight(s, pool[rng() % pool.size()]);
  }
  d.start_state = n - 1;
  return d;
}

// Every lookup agrees with the source automaton: all states (and one past),
// every label of each row, absent labels and DEFAULT.
void expect_same_answers(const DWA& d, const PackedRuntimeDwa& r) {
  EXPECT_EQ(r.start_state, d.start_state);
  for (std::uint32_t s = 0; s <= d.num_states(); ++s) {
    SCOPED_TRACE(s);
    if (s == d.num_states()) {
      EXPECT_FALSE(r.state_record(s));
      EXPECT_FALSE(r.final_weight(s));
      EXPECT_FALSE(r.transition(s, 0));
      continue;
    }
    const DwaRow& row = d.states[s].transitions.read();
    for (std::int32_t label : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 0xffff, kRuntimeDefaultLabel - 1, kRuntimeDefaultLabel}) {
      const DwaTransition* want = row.find(label);
      auto got = r.transition(s, label);
      ASSERT_EQ(got.has_value(), want != nullptr) << label;
      if (!want) continue;
      EXPECT_EQ(got->first, want->target);
      EXPECT_EQ(rebuild(got->second), want->weight) << label;
      for (std::uint32_t tsid = 0; tsid < 12; ++tsid) {
        auto set = got->second.token_set_for_tsid(tsid);
        const TokenSet* want_set = want->weight.is_full() ? nullptr : want->weight.token_set_for_tsid_ref(tsid);
        ASSERT_EQ(set.has_value(), want_set != nullptr) << tsid;
        if (set) {
          EXPECT_EQ(set->to_ranges(), std::vector<ds::U32Range>(want_set->ranges().begin(), want_set->ranges().end()));
        }
      }
    }
    auto f = r.final_weight(s);
    ASSERT_EQ(f.has_value(), d.states[s].final_weight.has_value());
    if (f) {
      EXPECT_EQ(rebuild(*f), *d.states[s].final_weight);
    }
  }
}

// The token sets transition weights use, straight from the source.
std::vector<std::vector<ds::U32Range>> transition_sets(const DWA& d) {
  std::vector<std::vector<ds::U32Range>> out;
  for (const DWAState& s : d.states) {
    for (const DwaTransition& t : s.transitions.read()) {
      if (t.weight.is_full()) continue;
      for (const weight::WeightEntry& e : t.weight.entries()) {
        std::vector<ds::U32Range> v(e.value.ranges().begin(), e.value.ranges().end());
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const ds::U32Range& x, const ds::U32Range& y) {
      return std::pair(x.start, x.end) < std::pair(y.start, y.end);
    });
  });
  return out;
}

TEST(PackedRuntimeDwa, EveryFormAnswersAsTheSourceDwa) {
  struct Case {
    const char* name;
    bool shared;
    std::uint32_t token_base;
    std::uint32_t far_target;
    Store store;
  };
  const Case cases[] = {
      {"pooled road, chunks", false, 0, 0, Store::Chunks},
      {"pooled road, wide tokens", false, 0x20000, 0, Store::Chunks},
      {"direct, fits the 17/15 layout: flat u16", true, 0, 0, Store::FlatU16},
      {"direct, narrow", true, 0, 0x20000, Store::Narrow},
      {"direct, starts past 13 bits: flat u16", true, 0x3000, 0x20000, Store::FlatU16},
      {"direct, tokens past 16 bits: materialized", true, 0xfff0, 0x20000, Store::Materialized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    for (int iter = 0; iter < 30; ++iter) {
      DWA d = random_dwa(c.token_base, c.far_target, rng);
      if (c.shared) d = std::move(d).share_exact_transition_rows_owned();
      auto r = PackedRuntimeDwa::from_dwa(d);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(store_of(*r), c.store);
      expect_same_answers(d, *r);
      std::vector<std::vector<ds::U32Range>> got;
      for (std::uint32_t id : r->transition_token_set_ids()) got.push_back(r->token_set(id)->to_ranges());
      std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](const ds::U32Range& x, const ds::U32Range& y) {
                                              return std::pair(x.start, x.end) < std::pair(y.start, y.end);
                                            });
      });
      EXPECT_EQ(got, transition_sets(d));
    }
  }
}

TEST(PackedRuntimeDwa, LookupsAllocateNothing) {
  if (!KESTRIX_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under the address sanitizer";
  std::mt19937 rng(3);
  struct Form {
    bool shared;
    std::uint32_t token_base;
    std::uint32_t far_target;
  };
  const Form forms[] = {{false, 0, 0}, {true, 0, 0x20000}, {true, 0x3000, 0x20000}, {true, 0xfff0, 0x20000}};
  for (const Form& f : forms) {
    DWA d = random_dwa(f.token_base, f.far_target, rng);
    if (f.shared) d = std::move(d).share_exact_transition_rows_owned();
    const PackedRuntimeDwa r = PackedRuntimeDwa::from_dwa(d).value();
    std::uint64_t sink = 0;
    const std::size_t before = t_allocations;
    for (std::uint32_t s = 0; s <= d.num_states(); ++s) {
      for (std::int32_t label : {0, 1, 2, 3, 4, 5, 7, kRuntimeDefaultLabel}) {
        auto t = r.transition(s, label);
        if (!t) continue;
        sink += t->first;
        auto entries = t->second.entries();
        while (auto e = entries.next()) e->tokens.for_each_range([&](std::uint32_t a, std::uint32_t b) { sink += a + b; });
        for (std::uint32_t tsid = 0; tsid < 8; ++tsid) {
          if (auto set = t->second.token_set_for_tsid(tsid)) sink += set->word_spans();
        }
      }
      if (auto fw = r.final_weight(s)) sink += fw->id();
    }
    EXPECT_EQ(t_allocations, before);
    EXPECT_GT(sink, 0u);
  }
}

TEST(PackedRuntimeDwa, SharedRowsAreOneRowAndOwnedRowsAreNot) {
  const Weight w = Weight::from_uniform({0, 0}, U32RangeSet{{1, 2}});
  DWA d = DWA::with_start_state();
  d.add_state();
  d.add_state();
  d.add_transition(0, 1, 2, w);
  d.add_transition(1, 1, 2, w);
  // Owned equal rows: content-equal, pooled road joins them, direct does not.
  d.shared_transition_rows = true;
  auto direct = PackedRuntimeDwa::from_shared_dwa_direct(d);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->rows.size(), 3u);
  d.shared_transition_rows = false;
  auto pooled = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(pooled->rows.size(), 2u);
  EXPECT_EQ(pooled->states[0].row, pooled->states[1].row);
  DWA shared = std::move(d).share_exact_transition_rows_owned();
  auto s = PackedRuntimeDwa::from_dwa(shared);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->rows.size(), 2u);
  EXPECT_EQ(s->states[0], (PackedRuntimeState{0, kRuntimeNoWeight}));
}

TEST(PackedRuntimeDwa, TokenSetChunksOf1024) {
  for (std::uint32_t n : {0u, 1024u, 1025u, 2048u}) {
    SCOPED_TRACE(n);
    DWA d = DWA::with_start_state();
    std::vector<std::pair<std::uint32_t, TokenSet>> items;
    for (std::uint32_t i = 0; i < n; ++i) items.emplace_back(i, weight::shared_rangeset(U32RangeSet{{i, i + 1}}));
    if (n) d.set_final_weight(0, Weight::from_per_tsid_shared(items));
    auto r = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->token_set_chunks.size(), (n + 1023) / 1024);
    EXPECT_EQ(r->token_set_locations.size(), n);
    if (n == 1025) {
      EXPECT_EQ(r->token_set_chunks[1].spans.size(), 1u);
      EXPECT_EQ(r->token_set_locations[1024], (PackedRuntimeTokenSetLocation{1, 0}));
      EXPECT_EQ(r->token_set(1024)->to_ranges(), (std::vector<ds::U32Range>{{1024, 1025}}));
    }
    // Only a final weight: no transition uses a token set.
    EXPECT_TRUE(r->transition_token_set_ids().empty());
  }
}

TEST(PackedRuntimeDwa, WeightsShareGeometriesAndTheEmptyOne) {
  DWA d = DWA::with_start_state();
  d.add_state();
  const Weight a = Weight::from_uniform({2, 4}, U32RangeSet{{1, 1}});
  const Weight b = Weight::from_uniform({2, 4}, U32RangeSet{{7, 9}});
  d.add_transition(0, 0, 1, a);
  d.add_transition(0, 1, 1, b);
  d.add_transition(0, 2, 1, Weight::empty());
  d.add_transition(0, 3, 1, Weight::all());
  d.add_transition(0, 4, 1, Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, U32RangeSet>>{
                                {1, U32RangeSet{{0, 63}}}, {5, U32RangeSet{{63, 64}}}}));
  auto r = PackedRuntimeDwa::from_dwa(d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->geometries.size(), 3u);  // empty, [2,4], [1,1]+[5,5]
  EXPECT_EQ(r->weights[0].geometry, r->weights[1].geometry);
  EXPECT_EQ(r->weights[2], (PackedRuntimeWeight{0, 2, 0}));
  EXPECT_EQ(r->weights[3].full, 1u);
  auto full = r->transition(0, 3)->second;
  EXPECT_EQ(full.entries().next(), std::nullopt);
  EXPECT_FALSE(full.token_set_for_tsid(0));
  auto two = r->transition(0, 4)->second;
  EXPECT_EQ(two.token_set_for_tsid(1)->word_spans(), 1u);
  EXPECT_EQ(two.token_set_for_tsid(5)->word_spans(), 2u);
  EXPECT_FALSE(two.token_set_for_tsid(3));  // between two ranges
  auto ab = r->transition(0, 0)->second;
  EXPECT_TRUE(ab.token_set_for_tsid(2) && ab.token_set_for_tsid(4));
  EXPECT_FALSE(ab.token_set_for_tsid(1) || ab.token_set_for_tsid(5));
}

// One state per row class would need a row each; these tests give every
// state the same shared row so only the counted property varies.
DWA shared_row_dwa(std::uint32_t states, std::vector<std::pair<std::int32_t, Weight>> row, std::uint32_t target) {
  DwaRow r;
  for (auto& [label, w] : row) r.insert_or_assign(label, target, w);
  base::Arc<DwaRow> shared = base::Arc<DwaRow>::make(std::move(r));
  DWA d;
  d.states.resize(states);
  for (DWAState& s : d.states) s.transitions = DwaTransitionMap::shared(shared);
  d.shared_transition_rows = true;
  return d;
}

TEST(PackedRuntimeDwa, NarrowFormChoice) {
  const Weight small = Weight::from_uniform({0, 3}, U32RangeSet{{5, 9}});
  struct Case {
    const char* name;
    std::uint32_t states;
    std::int32_t label;
    std::uint32_t target;
    Store store;
  };
  const Case cases[] = {
      {"0x20000 states fit the 17/15 layout", 0x20000, 1, 0x1ffff, Store::FlatU16},
      {"0x20001 states do not", 0x20001, 1, 0x1ffff, Store::Narrow},
      {"a target past 17 bits", 4, 1, 0x20000, Store::Narrow},
      {"DEFAULT is stored as 0xffff", 4, kRuntimeDefaultLabel, 0x20000, Store::Narrow},
      {"label 0xffff cannot be stored", 4, 0xffff, 0x20000, Store::FlatU16},
      {"a negative label cannot be stored", 4, -3, 0x20000, Store::FlatU16},
      {"a target past 24 bits", 4, 1, 0x1000000, Store::FlatU16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWA d = shared_row_dwa(c.states, {{c.label, small}}, c.target);
    auto r = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(store_of(*r), c.store);
    auto t = r->transition(c.states - 1, c.label);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->first, c.target);
    EXPECT_EQ(rebuild(t->second), small);
  }
}

TEST(PackedRuntimeDwa, CompactTokenEncoding) {
  auto many = [](std::uint32_t n) {
    U32RangeSet s;
    for (std::uint32_t i = 0; i < n; ++i) s.insert(3 * i, 3 * i);
    return s;
  };
  struct Case {
    const char* name;
    U32RangeSet tokens;
    std::vector<std::uint16_t> entries;  // empty: not checked
    std::vector<std::uint16_t> overflows;
    bool pairs;
  };
  const Case cases[] = {
      {"length 6: one entry", U32RangeSet{{5, 11}}, {6 * 8192 + 5}, {}, false},
      {"length 7: an overflow", U32RangeSet{{5, 12}}, {0xe005}, {7}, false},
      {"token 0", U32RangeSet{{0, 0}}, {0}, {}, false},
      {"last 13-bit start", U32RangeSet{{0x1fff, 0x1fff + 6}}, {0xdfff}, {}, false},
      {"320 ranges: compact entries", many(320), {}, {}, false},
      {"321 ranges: plain pairs", many(321), {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Weight w = Weight::from_uniform({0, 0}, c.tokens);
    DWA d = shared_row_dwa(2, {{1, w}}, 0x20000);
    auto r = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->owned_narrow);
    const auto& n = *r->owned_narrow;
    ASSERT_EQ(n.token_spans.size(), 1u);
    EXPECT_EQ((n.token_spans[0].start & 1) != 0, c.pairs);
    if (!c.entries.empty()) {
      EXPECT_EQ(n.token_ranges, c.entries);
      EXPECT_EQ(n.token_range_overflows, c.overflows);
    }
    auto set = r->token_set(0);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->kind(), c.pairs ? PackedRuntimeTokenSetRef::Kind::RangesU16 : PackedRuntimeTokenSetRef::Kind::CompactRanges);
    EXPECT_EQ(set->to_ranges(), std::vector<ds::U32Range>(c.tokens.ranges().begin(), c.tokens.ranges().end()));
  }
}

TEST(PackedRuntimeDwa, CompactEntriesStopWithoutTheirOverflow) {
  const std::vector<std::uint16_t> entries = {0x0003, 0xe010, 0xe020};
  const std::vector<std::uint16_t> overflow = {9};
  auto ref = PackedRuntimeTokenSetRef::compact(0, 0, entries, overflow);
  EXPECT_EQ(ref.to_ranges(), (std::vector<ds::U32Range>{{3, 3}, {0x10, 0x19}}));
}

TEST(PackedRuntimeDwa, PooledPartsNumberRowWeightsBeforeFinalWeights) {
  const Weight a = Weight::from_uniform({0, 0}, U32RangeSet{{1, 1}});
  const Weight b = Weight::from_uniform({1, 1}, U32RangeSet{{2, 2}});
  DWA d = DWA::with_start_state();
  d.add_state();
  d.set_final_weight(0, b);
  d.add_transition(1, 0, 0, a);
  d.add_transition(1, 1, 0, b);
  PackedPooledParts p = packed_pooled_parts(d);
  EXPECT_EQ(p.transition_count, 2u);
  ASSERT_EQ(p.unique_rows.size(), 2u);
  EXPECT_TRUE(p.unique_rows[0].empty());
  EXPECT_EQ(p.unique_rows[1], (std::vector<PooledRowEntry>{{0, 0, 0}, {1, 0, 1}}));
  EXPECT_EQ(p.state_rows, (std::vector<PooledStateRow>{{0, 1}, {1, std::nullopt}}));
  ASSERT_EQ(p.weights.size(), 2u);
  EXPECT_EQ(p.weights[1], (WeightPoolEntry{{{1, 1, 1}}, false}));
  EXPECT_EQ(p.token_sets.size(), 2u);
}

TEST(PackedRuntimeDwa, LargestMaterializedTokenId) {
  auto set = [](std::vector<ds::U32Range> r) { return weight::shared_rangeset(U32RangeSet::from_canonical(r)); };
  struct Case {
    const char* name;
    std::optional<std::vector<TokenSet>> sets;
    std::optional<std::uint32_t> largest;
  };
  const Case cases[] = {
      {"no materialized sets", std::nullopt, std::nullopt},
      {"only empty sets", std::vector<TokenSet>{TokenSet::empty()}, std::nullopt},
      {"the last range of the highest set", std::vector<TokenSet>{set({{3, 9}, {70000, 70004}}), set({{5, 6}})},
       70004u},
      {"a later set may end higher", std::vector<TokenSet>{set({{1, 2}}), TokenSet::empty(), set({{0, 0}, {8, 12}})},
       12u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackedRuntimeDwa d;
    d.materialized_token_sets = c.sets;
    EXPECT_EQ(d.max_materialized_token_id(), c.largest);
  }
}

}  // namespace
}  // namespace kestrix::weighted_automata
