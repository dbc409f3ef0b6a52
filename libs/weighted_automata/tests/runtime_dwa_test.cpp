#include "kestrix/weighted_automata/runtime_dwa.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/pool.h"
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

// From 4096 states the row hashes are computed in parallel; the classes are
// still formed in state order, so every pool gives the same parts.
TEST(PackedRuntimeDwa, PooledPartsAreTheSameOnAnyPool) {
  const Weight a = Weight::from_uniform({0, 0}, U32RangeSet{{1, 1}});
  const Weight b = Weight::from_uniform({1, 1}, U32RangeSet{{2, 2}});
  for (std::uint32_t n : {100u, 5000u}) {
    SCOPED_TRACE(n);
    DWA d = DWA::with_start_state();
    while (d.num_states() < n) d.add_state();
    // Owned rows with 7 distinct contents (state s has the row of s % 7).
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint32_t k = 0; k < s % 7; ++k) d.add_transition(s, static_cast<std::int32_t>(k), k, k % 2 ? a : b);
    }
    PackedPooledParts one = base::ThreadPool::create(1)->install([&] { return packed_pooled_parts(d); });
    PackedPooledParts many = base::ThreadPool::create(8)->install([&] { return packed_pooled_parts(d); });
    ASSERT_EQ(one.unique_rows.size(), 7u);
    for (std::uint32_t s = 0; s < n; ++s) ASSERT_EQ(one.state_rows[s].row_class, s % 7) << s;
    EXPECT_EQ(many.unique_rows, one.unique_rows);
    EXPECT_EQ(many.state_rows, one.state_rows);
    EXPECT_EQ(many.weights, one.weights);
    EXPECT_EQ(many.transition_count, one.transition_count);
  }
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

// ----- loading a packed DWA section -----

// Writes packed DWA sections for the tests: the section is built from
// fields, so a case can break exactly one of them.
struct SectionWriter {
  std::vector<std::uint8_t> out;
  void byte(std::uint8_t b) { out.push_back(b); }
  void var(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      if (v) b |= 0x80;
      out.push_back(b);
    } while (v);
  }
  void zigzag(std::int64_t v) { var((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void bodies(const std::vector<std::vector<std::uint8_t>>& list) {
    var(list.size());
    for (const auto& b : list) {
      var(b.size());
      out.insert(out.end(), b.begin(), b.end());
    }
  }
};

struct Section {
  std::uint64_t start = 0;
  std::uint64_t token_set_count = 0;
  std::vector<std::vector<std::uint8_t>> chunks, geometries, weights;
  bool pooled_rows = false;
  std::vector<std::vector<std::uint8_t>> rows;  // mode 0
  std::vector<std::vector<std::uint8_t>> labels, targets, weight_ids;  // mode 1
  std::vector<std::array<std::uint32_t, 3>> triples;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> states;  // row, final + 1

  std::vector<std::uint8_t> bytes() const {
    SectionWriter w;
    for (char c : std::string("DWP6")) w.byte(static_cast<std::uint8_t>(c));
    w.var(start);
    w.var(token_set_count);
    w.bodies(chunks);
    w.bodies(geometries);
    w.bodies(weights);
    w.byte(pooled_rows ? 1 : 0);
    if (!pooled_rows) {
      w.bodies(rows);
    } else {
      w.bodies(labels);
      w.bodies(targets);
      w.bodies(weight_ids);
      w.var(triples.size());
      for (const auto& t : triples) {
        for (std::uint32_t c : t) w.var(c);
      }
    }
    w.var(states.size());
    for (const auto& [row, f] : states) {
      w.var(row);
      w.var(f);
    }
    return w.out;
  }
};

template <class F>
std::vector<std::uint8_t> body(F&& f) {
  SectionWriter w;
  f(w);
  return w.out;
}

// Relative range list: each range as its gap from `next` and its length.
void range_list(std::span<const std::array<std::uint32_t, 2>> ranges, std::uint64_t next, SectionWriter& w) {
  for (const auto& [first, last] : ranges) {
    w.var(first - next);
    w.var(last - first);
    next = std::uint64_t{last} + 1;
  }
}

// The section of a wide-form run-time DWA, rows written as row bodies or as
// pooled sequences. Token sets repeat the longest prefix they share with the
// previous set of their chunk, as a writer would.
Section section_of(const PackedRuntimeDwa& r, bool pooled_rows) {
  Section s;
  s.start = r.start_state;
  s.token_set_count = r.token_set_locations.size();
  for (const PackedRuntimeTokenSetChunk& c : r.token_set_chunks) {
    s.chunks.push_back(body([&](SectionWriter& w) {
      w.var(c.spans.size());
      std::span<const std::array<std::uint32_t, 2>> prev;
      for (const PackedRuntimeTokenSetSpan& sp : c.spans) {
        auto set = std::span<const std::array<std::uint32_t, 2>>(c.ranges).subspan(sp.start, sp.len);
        std::size_t p = 0;
        while (p < prev.size() && p < set.size() && prev[p] == set[p]) ++p;
        w.var(p);
        w.var(set.size() - p);
        range_list(set.subspan(p), p ? std::uint64_t{set[p - 1][1]} + 1 : 0, w);
        prev = set;
      }
    }));
  }
  for (const auto& g : r.geometries) {
    s.geometries.push_back(body([&](SectionWriter& w) {
      w.var(g.size());
      std::vector<std::array<std::uint32_t, 2>> ranges;
      for (const auto& [a, b] : g) ranges.push_back({a, b});
      range_list(ranges, 0, w);
    }));
  }
  for (const PackedRuntimeWeight& wt : r.weights) {
    s.weights.push_back(body([&](SectionWriter& w) {
      if (wt.full) return w.byte(1);
      w.byte(0);
      w.var(wt.geometry);
      for (std::size_t i = 0; i < r.geometries[wt.geometry].size(); ++i) w.var(r.weight_token_ids[wt.token_ids_start + i]);
    }));
  }
  s.pooled_rows = pooled_rows;
  auto seq = [](const auto& pool, std::uint32_t id) {
    const auto [start, len] = pool.spans[id];
    return std::span(pool.values).subspan(start, len);
  };
  if (!pooled_rows) {
    for (const PackedRuntimeRow& row : r.rows) {
      s.rows.push_back(body([&](SectionWriter& w) {
        auto labels = seq(r.label_pool, row.labels);
        auto targets = seq(r.target_pool, row.targets);
        auto weights = seq(r.weight_id_pool, row.weights);
        w.var(labels.size());
        for (std::size_t i = 0; i < labels.size(); ++i) {
          w.zigzag(i == 0 ? labels[0] : std::int64_t{labels[i]} - labels[i - 1]);
          w.var(targets[i]);
          w.var(weights[i]);
        }
      }));
    }
  } else {
    for (std::uint32_t i = 0; i < r.label_pool.spans.size(); ++i) {
      s.labels.push_back(body([&](SectionWriter& w) {
        auto v = seq(r.label_pool, i);
        w.var(v.size());
        std::int64_t prev = 0;
        for (std::int32_t x : v) {
          w.zigzag(x - prev);
          prev = x;
        }
      }));
    }
    // Even sequences plain, odd ones as deltas: both modes are read.
    auto u32_bodies = [&](const PackedRuntimeSeqPool<std::uint32_t>& pool) {
      std::vector<std::vector<std::uint8_t>> out;
      for (std::uint32_t i = 0; i < pool.spans.size(); ++i) {
        out.push_back(body([&](SectionWriter& w) {
          auto v = seq(pool, i);
          w.byte(i % 2);
          w.var(v.size());
          std::int64_t prev = 0;
          for (std::uint32_t x : v) {
            if (i % 2) {
              w.zigzag(std::int64_t{x} - prev);
            } else {
              w.var(x);
            }
            prev = x;
          }
        }));
      }
      return out;
    };
    s.targets = u32_bodies(r.target_pool);
    s.weight_ids = u32_bodies(r.weight_id_pool);
    for (const PackedRuntimeRow& row : r.rows) s.triples.push_back({row.labels, row.targets, row.weights});
  }
  for (const PackedRuntimeState& st : r.states) {
    s.states.emplace_back(st.row, st.final_weight == kRuntimeNoWeight ? 0 : st.final_weight + 1);
  }
  return s;
}

base::Result<PackedRuntimeDwa, std::string> load(const std::vector<std::uint8_t>& bytes) {
  return PackedRuntimeDwa::from_packed_bytes(bytes);
}

TEST(PackedRuntimeDwaLoad, SectionsLoadToTheBuiltFormInBothRowModes) {
  std::mt19937 rng(7);
  auto pool8 = base::ThreadPool::create(8);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const DWA d = random_dwa(round % 2 ? 70000 : 0, 0, rng);
    auto built = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(built.ok());
    ASSERT_EQ(store_of(*built), Store::Chunks);
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(pooled);
      const auto bytes = section_of(*built, pooled).bytes();
      auto one = base::ThreadPool::create(1)->install([&] { return load(bytes); });
      ASSERT_TRUE(one.ok()) << one.error();
      // The pooled build numbers row r as sequence r, so both row modes give
      // the same records back.
      EXPECT_EQ(*one, *built);
      expect_same_answers(d, *one);
      auto many = pool8->install([&] { return load(bytes); });
      ASSERT_TRUE(many.ok());
      EXPECT_EQ(*many, *one);
    }
  }
}

TEST(PackedRuntimeDwaLoad, ManyChunksAndGeometriesLoadAlikeOnAnyPool) {
  // Enough chunk and geometry bodies for the parallel decode.
  Section s;
  for (std::uint32_t c = 0; c < 20; ++c) {
    s.chunks.push_back(body([&](SectionWriter& w) {
      w.var(2);
      w.var(0), w.var(1), w.var(c), w.var(3);
      w.var(1), w.var(1), w.var(2), w.var(0);
    }));
  }
  s.token_set_count = 40;
  for (std::uint32_t g = 0; g < 1100; ++g) {
    s.geometries.push_back(body([&](SectionWriter& w) { w.var(1), w.var(g), w.var(0); }));
    s.weights.push_back(body([&](SectionWriter& w) { w.byte(0), w.var(g), w.var(g % 40); }));
  }
  s.rows.push_back(body([&](SectionWriter& w) { w.var(1), w.zigzag(3), w.var(0), w.var(1099); }));
  s.states = {{0, 1}};
  const auto bytes = s.bytes();
  auto one = base::ThreadPool::create(1)->install([&] { return load(bytes); });
  ASSERT_TRUE(one.ok()) << one.error();
  auto many = base::ThreadPool::create(8)->install([&] { return load(bytes); });
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(*many, *one);
  auto t = one->transition(0, 3);
  ASSERT_TRUE(t);
  auto set = t->second.token_set_for_tsid(1099);
  ASSERT_TRUE(set);
  // Weight 1099 names token set 1099 % 40 = 19: chunk 9, second set,
  // [9, 12] followed by [15, 15].
  EXPECT_EQ(set->id(), 19u);
  EXPECT_EQ(set->to_ranges(), (std::vector<ds::U32Range>{{9, 12}, {15, 15}}));
}

TEST(PackedRuntimeDwaLoad, TokenSetChunkDecoding) {
  Section s;
  s.chunks = {{2, 0, 1, 5, 2, 1, 1, 3, 0}, {0}, {2, 0, 1, 0, 63, 0, 1, 63, 1}};
  s.token_set_count = 4;
  auto r = load(s.bytes());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->token_set_chunks.size(), 3u);
  const PackedRuntimeTokenSetChunk& c = r->token_set_chunks[0];
  EXPECT_EQ(c.ranges, (std::vector<std::array<std::uint32_t, 2>>{{5, 7}, {5, 7}, {11, 11}}));
  EXPECT_EQ(c.spans, (std::vector<PackedRuntimeTokenSetSpan>{{0, 1, 1}, {1, 2, 2}}));
  EXPECT_TRUE(r->token_set_chunks[1].spans.empty());
  // [0, 63] touches one mask word, [63, 64] two.
  EXPECT_EQ(r->token_set_chunks[2].spans[0].word_spans, 1u);
  EXPECT_EQ(r->token_set_chunks[2].spans[1].word_spans, 2u);
  EXPECT_EQ(r->token_set_locations,
            (std::vector<PackedRuntimeTokenSetLocation>{{0, 0}, {0, 1}, {2, 0}, {2, 1}}));
}

TEST(PackedRuntimeDwaLoad, EmptySectionsAndStartStates) {
  const std::vector<std::uint8_t> minimal = {'D', 'W', 'P', '6', 0, 0, 0, 0, 0, 0, 0, 0};
  auto r = load(minimal);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->num_states(), 0u);
  EXPECT_TRUE(r->weights.empty());
  EXPECT_TRUE(r->rows.empty());
  EXPECT_TRUE(r->token_set_locations.empty());
  // Without states every start state passes; lookups then find none.
  Section s;
  s.start = 9;
  auto nostates = load(s.bytes());
  ASSERT_TRUE(nostates.ok());
  EXPECT_EQ(nostates->start_state, 9u);
  EXPECT_FALSE(nostates->state_record(9));
  EXPECT_FALSE(nostates->transition(9, 0));
  // A final value of 1 is final weight 0, 0 is not final.
  Section f;
  f.weights = {{1}};
  f.rows = {{0}};
  f.states = {{0, 1}, {0, 0}};
  auto fin = load(f.bytes());
  ASSERT_TRUE(fin.ok()) << fin.error();
  EXPECT_EQ(fin->state_record(0)->final_weight, 0u);
  EXPECT_EQ(fin->state_record(1)->final_weight, kRuntimeNoWeight);
  ASSERT_TRUE(fin->final_weight(0));
  EXPECT_TRUE(fin->final_weight(0)->is_full());
}

// One valid section (two states, one row with two transitions, a full and a
// one-entry weight) that each case breaks in one place.
Section valid_section() {
  Section s;
  s.token_set_count = 1;
  s.chunks = {{1, 0, 1, 4, 2}};
  s.geometries = {{1, 0, 3}};
  s.weights = {{1}, {0, 0, 0}};
  s.rows = {{2, 2, 1, 0, 2, 0, 1}};  // labels 1 and 2
  s.states = {{0, 0}, {0, 2}};
  return s;
}

Section pooled_valid_section() {
  Section s = valid_section();
  s.pooled_rows = true;
  s.rows.clear();
  s.labels = {{2, 2, 2}};
  s.targets = {{0, 2, 1, 0}};
  s.weight_ids = {{1, 2, 0, 2}};  // deltas 0, +1
  s.triples = {{0, 0, 0}};
  return s;
}

TEST(PackedRuntimeDwaLoad, FaultySectionsAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    const char* message;
  };
  auto with = [](std::function<void(Section&)> f, bool pooled = false) {
    return [f, pooled] {
      Section s = pooled ? pooled_valid_section() : valid_section();
      f(s);
      return s.bytes();
    };
  };
  auto raw = [](std::vector<std::uint8_t> b) { return [b] { return b; }; };
  const Case cases[] = {
      {"too short", raw({'D', 'W', 'P'}), "invalid packed runtime DWA header"},
      {"wrong magic", raw({'D', 'W', 'P', '5', 0, 0, 0, 0, 0, 0, 0, 0}), "invalid packed runtime DWA header"},
      {"no row mode", raw({'D', 'W', 'P', '6', 0, 0, 0, 0, 0}), "truncated packed DWA row mode"},
      {"row mode 2", raw({'D', 'W', 'P', '6', 0, 0, 0, 0, 0, 2}), "invalid packed DWA row mode"},
      {"truncated varint", raw({'D', 'W', 'P', '6', 0x80}), "truncated packed DWA varint"},
      {"u32 varint past 32 bits", raw({'D', 'W', 'P', '6', 0xff, 0xff, 0xff, 0xff, 0x10}),
       "overflowing packed DWA u32 varint"},
      {"body past the end", raw({'D', 'W', 'P', '6', 0, 0, 1, 5, 0}), "truncated packed DWA token-set chunk"},
      {"start state past the states", with([](Section& s) { s.start = 2; }), "invalid packed DWA start state"},
      {"row id past the rows", with([](Section& s) { s.states[1].first = 1; }),
       "invalid packed DWA transition-row index"},
      {"final weight W + 1", with([](Section& s) { s.states[1].second = 3; }),
       "invalid packed DWA final-weight index"},
      {"a trailing byte", [] { auto b = valid_section().bytes(); b.push_back(0); return b; },
       "trailing bytes in packed runtime DWA"},
      {"one token set too many announced", with([](Section& s) { s.token_set_count = 2; s.weights[1] = {0, 0, 1}; }),
       "invalid packed DWA token-set count"},
      {"a target equal to the state count", with([](Section& s) { s.rows[0][2] = 2; }),
       "invalid packed DWA target state"},
      {"a pooled target equal to the state count", with([](Section& s) { s.targets[0] = {0, 2, 2, 0}; }, true),
       "invalid packed DWA target state"},
      {"chunk with bytes left", with([](Section& s) { s.chunks[0] = {0, 0}; }),
       "invalid packed DWA token-set chunk length"},
      {"prefix longer than the previous set", with([](Section& s) { s.chunks[0] = {2, 0, 1, 4, 2, 2, 0}; }),
       "invalid packed DWA token-set prefix length"},
      {"token range past u32", with([](Section& s) { s.chunks[0] = {1, 0, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 1}; }),
       "overflowing packed token-set end"},
      {"token start past u32", with([](Section& s) { s.chunks[0] = {1, 0, 1, 0x80, 0x80, 0x80, 0x80, 0x10, 0}; }),
       "overflowing packed token-set start"},
      {"geometry with bytes left", with([](Section& s) { s.geometries[0] = {1, 0, 3, 0}; }),
       "trailing bytes in packed weight geometry"},
      {"empty weight", with([](Section& s) { s.weights[0] = {}; }), "truncated packed DWA weight tag"},
      {"weight tag 2", with([](Section& s) { s.weights[0] = {2}; }), "invalid packed DWA weight tag"},
      {"full weight with bytes left", with([](Section& s) { s.weights[0] = {1, 0}; }),
       "trailing bytes in packed DWA full weight"},
      {"geometry index past the end", with([](Section& s) { s.weights[1] = {0, 1, 0}; }),
       "invalid packed DWA weight-geometry index"},
      {"token-set index past the count", with([](Section& s) { s.weights[1] = {0, 0, 1}; }),
       "invalid packed DWA token-set index"},
      {"weight body with bytes left", with([](Section& s) { s.weights[1] = {0, 0, 0, 0}; }),
       "trailing bytes in packed DWA weight body"},
      {"labels not increasing", with([](Section& s) { s.rows[0] = {2, 4, 1, 0, 0, 1, 0}; }),
       "packed DWA transition labels are not strictly increasing"},
      {"label past i32", with([](Section& s) { s.rows[0] = {1, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0}; }),
       "overflowing packed DWA label"},
      {"weight index past W", with([](Section& s) { s.rows[0][6] = 2; }), "invalid packed DWA weight index"},
      {"row body with bytes left", with([](Section& s) { s.rows[0].push_back(0); }),
       "trailing bytes in packed DWA transition-row body"},
      {"label sequence past i32", with([](Section& s) { s.labels[0] = {2, 0xfe, 0xff, 0xff, 0xff, 0x0f, 2}; }, true),
       "overflowing packed DWA label sequence"},
      {"label sequence with bytes left", with([](Section& s) { s.labels[0].push_back(0); }, true),
       "trailing bytes in packed DWA label sequence"},
      {"target deltas below 0", with([](Section& s) { s.targets[0] = {1, 2, 2, 3}; }, true),
       "overflowing packed DWA target sequence"},
      {"empty weight-id sequence", with([](Section& s) { s.weight_ids[0] = {}; }, true),
       "truncated packed DWA weight-id sequence mode"},
      {"weight-id sequence mode 2", with([](Section& s) { s.weight_ids[0] = {2, 0}; }, true),
       "invalid packed DWA weight-id sequence mode"},
      {"target sequence with bytes left", with([](Section& s) { s.targets[0].push_back(0); }, true),
       "trailing bytes in packed DWA target sequence"},
      {"row triple past the pools", with([](Section& s) { s.triples[0][2] = 1; }, true),
       "invalid packed DWA row-component index"},
      {"row components of different lengths", with([](Section& s) { s.targets[0] = {0, 1, 1}; }, true),
       "mismatched packed DWA row-component lengths"},
      {"pooled weight index past W", with([](Section& s) { s.weight_ids[0] = {0, 2, 1, 2}; }, true),
       "invalid packed DWA weight index"},
      {"token-set errors come before row errors",
       with([](Section& s) { s.chunks[0] = {0, 0}; s.rows[0].push_back(0); }),
       "invalid packed DWA token-set chunk length"},
  };
  for (bool pooled_pool : {false, true}) {
    auto pool = base::ThreadPool::create(pooled_pool ? 8 : 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = pool->install([&] { return load(c.bytes()); });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // Both valid sections load and agree.
  auto a = load(valid_section().bytes());
  auto b = load(pooled_valid_section().bytes());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  for (std::int32_t label : {1, 2}) {
    auto ta = a->transition(1, label);
    auto tb = b->transition(1, label);
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(ta->first, tb->first);
    EXPECT_EQ(rebuild(ta->second), rebuild(tb->second));
  }
}

// A chunk whose first set stores `stored` ranges ([0,0], [2,2], ...) and
// whose other `sets - 1` sets repeat all of them: a few bytes per set that
// each decode to `stored` ranges.
std::vector<std::uint8_t> repeating_chunk(std::uint32_t sets, std::uint32_t stored, std::uint32_t tail = 0) {
  return body([&](SectionWriter& w) {
    w.var(sets);
    w.var(0), w.var(stored);
    for (std::uint32_t i = 0; i < stored; ++i) w.var(i == 0 ? 0 : 1), w.var(0);
    for (std::uint32_t s = 1; s < sets; ++s) w.var(stored), w.var(0);
    for (std::uint32_t i = 0; i < tail; ++i) w.byte(0);
  });
}

// Prefix sharing lets a small forged section name far more ranges than it
// holds; it is refused before the ranges are decoded, while the densest chunk
// of up to 1024 sets a writer can make still loads.
TEST(PackedRuntimeDwaLoad, TokenSetExpansionIsBoundedBeforeDecoding) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::uint32_t sets;
    const char* message;  // nullptr: loads
  };
  const Case cases[] = {
      {"1024 sets over 2000 ranges: 2048000 ranges from 7074 bytes", {repeating_chunk(1024, 2000)}, 1024, nullptr},
      {"4000 sets over 2000 ranges: just below 512 ranges per byte", {repeating_chunk(4000, 2000)}, 4000, nullptr},
      {"6000 sets over 2000 ranges: 12000000 ranges from 22002 bytes", {repeating_chunk(6000, 2000)}, 6000,
       "oversized packed DWA token-set chunk: more than 512 ranges per byte"},
      {"the expansion before a fault counts too", {repeating_chunk(6000, 2000, 1)}, 6000,
       "oversized packed DWA token-set chunk: more than 512 ranges per byte"},
      {"nine dense chunks pass 2^26 ranges",
       std::vector<std::vector<std::uint8_t>>(9, repeating_chunk(4000, 2000)), 36000,
       "oversized packed DWA token sets: more than 67108864 ranges"},
  };
  for (int threads : {1, 8}) {
    auto pool = base::ThreadPool::create(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Section s;
      s.chunks = c.chunks;
      s.token_set_count = c.sets;
      auto r = pool->install([&] { return load(s.bytes()); });
      if (!c.message) {
        ASSERT_TRUE(r.ok()) << r.error();
        const auto last = r->token_set(c.sets - 1);
        ASSERT_TRUE(last);
        const auto ranges = last->to_ranges();
        ASSERT_EQ(ranges.size(), 2000u);
        EXPECT_EQ(ranges.back(), (ds::U32Range{3998, 3998}));
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
    }
  }
  // Random forged chunks (a first set of 2000 to 4000 ranges, then sets that
  // repeat the previous one or all but its last range, sometimes adding one):
  // a chunk loads exactly when it decodes to at most 512 ranges per byte, and
  // then to the ranges its writer meant.
  std::mt19937 rng(23);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t sets = 2000 + rng() % 2000;
    std::uint64_t decoded = 0;
    std::vector<std::array<std::uint32_t, 2>> running;
    std::vector<std::array<std::uint32_t, 2>> last;
    const auto chunk = body([&](SectionWriter& w) {
      w.var(sets);
      for (std::uint32_t k = 0; k < sets; ++k) {
        const std::uint32_t prefix = running.empty() ? 0 : static_cast<std::uint32_t>(running.size() - (rng() % 4 == 0));
        const std::uint32_t added = k == 0 ? 2000 + rng() % 2000 : rng() % 4 == 0;
        running.resize(prefix);
        w.var(prefix), w.var(added);
        std::uint64_t next = running.empty() ? 0 : std::uint64_t{running.back()[1]} + 1;
        for (std::uint32_t i = 0; i < added; ++i) {
          const std::uint32_t gap = 1 + rng() % 3;
          w.var(gap), w.var(0);
          running.push_back({static_cast<std::uint32_t>(next + gap), static_cast<std::uint32_t>(next + gap)});
          next += gap + 1;
        }
        decoded += running.size();
      }
      last = running;
    });
    Section s;
    s.chunks = {chunk};
    s.token_set_count = sets;
    auto r = load(s.bytes());
    if (decoded > 512 * chunk.size()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "oversized packed DWA token-set chunk: more than 512 ranges per byte");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->token_set_chunks[0].ranges.size(), decoded);
    std::vector<ds::U32Range> want;
    for (const auto& [a, b] : last) want.push_back({a, b});
    EXPECT_EQ(r->token_set(sets - 1)->to_ranges(), want);
  }
}

// Saved bytes are untrusted: every truncation is refused, and any mutation
// either is refused or loads to an automaton whose every lookup stays in
// bounds.
TEST(PackedRuntimeDwaLoad, TruncatedAndMutatedBytesNeverReadOutOfBounds) {
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    const DWA d = random_dwa(round % 2 ? 300 : 0, 0, rng);
    auto built = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(built.ok());
    const auto bytes = section_of(*built, round >= 2).bytes();
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = load(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + n));
      EXPECT_FALSE(r.ok()) << n;
    }
    std::size_t loaded = 0;
    for (int m = 0; m < 1500; ++m) {
      auto mutated = bytes;
      for (int k = 0; k < 1 + m % 3; ++k) mutated[4 + rng() % (mutated.size() - 4)] = static_cast<std::uint8_t>(rng());
      auto r = load(mutated);
      if (!r.ok()) continue;
      ++loaded;
      for (std::uint32_t s = 0; s <= r->num_states(); ++s) {
        for (std::int32_t label = -1; label < 9; ++label) {
          auto t = r->transition(s, label);
          if (!t) continue;
          auto it = t->second.entries();
          while (auto e = it.next()) e->tokens.to_ranges();
        }
        if (auto f = r->final_weight(s)) {
          auto it = f->entries();
          while (auto e = it.next()) e->tokens.to_ranges();
        }
      }
      r->transition_token_set_ids();
    }
    // Some mutations only change values, so loads do happen.
    EXPECT_GT(loaded, 0u);
  }
}

TEST(PackedRuntimeDwaLoad, ProfileLinesWhenTheSwitchIsPresentEvenEmpty) {
  const auto bytes = valid_section().bytes();
  for (bool on : {false, true}) {
    if (on) {
      setenv("KESTRIX_PROFILE_DWA_RUNTIME", "", 1);
    } else {
      unsetenv("KESTRIX_PROFILE_DWA_RUNTIME");
    }
    testing::internal::CaptureStderr();
    auto r = base::ThreadPool::create(1)->install([&] { return load(bytes); });
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KESTRIX_PROFILE_DWA_RUNTIME");
    ASSERT_TRUE(r.ok());
    for (const char* key : {"token_sets_ms=", "geometry_weights_ms=", "rows_ms=", "scan_ms="}) {
      EXPECT_EQ(err.find(std::string("[kestrix/profile][packed_runtime_dwa] ") + key) != std::string::npos, on) << key;
    }
  }
}

// ----- the fast-wire section -----

struct FastSection {
  char form = '2';
  std::uint32_t start = 0;
  struct Chunk {
    std::vector<std::uint8_t> body;
    std::uint32_t sets = 0, ranges = 0;
  };
  std::vector<Chunk> chunks;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> geometries;
  std::vector<std::array<std::uint32_t, 3>> weights;
  std::vector<std::uint32_t> token_ids;
  std::array<std::vector<std::uint32_t>, 3> values;
  std::array<std::vector<std::array<std::uint32_t, 2>>, 3> spans;
  std::vector<std::array<std::uint32_t, 3>> rows;
  std::vector<std::array<std::uint32_t, 2>> states;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> o = {'D', 'W', 'F', static_cast<std::uint8_t>(form)};
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    u32(start);
    u32(static_cast<std::uint32_t>(chunks.size()));
    for (const Chunk& c : chunks) {
      u32(static_cast<std::uint32_t>(c.body.size()));
      if (form == '2') u32(c.sets), u32(c.ranges);
      o.insert(o.end(), c.body.begin(), c.body.end());
    }
    u32(static_cast<std::uint32_t>(geometries.size()));
    for (const auto& g : geometries) {
      u32(static_cast<std::uint32_t>(g.size()));
      for (auto [a, z] : g) u32(a), u32(z);
    }
    u32(static_cast<std::uint32_t>(weights.size()));
    for (const auto& w : weights) u32(w[0]), u32(w[1]), u32(w[2]);
    u32(static_cast<std::uint32_t>(token_ids.size()));
    for (auto v : token_ids) u32(v);
    for (int p = 0; p < 3; ++p) {
      u32(static_cast<std::uint32_t>(values[p].size()));
      for (auto v : values[p]) u32(v);
      u32(static_cast<std::uint32_t>(spans[p].size()));
      for (auto [s, l] : spans[p]) u32(s), u32(l);
    }
    u32(static_cast<std::uint32_t>(rows.size()));
    for (const auto& r : rows) u32(r[0]), u32(r[1]), u32(r[2]);
    u32(static_cast<std::uint32_t>(states.size()));
    for (const auto& s : states) u32(s[0]), u32(s[1]);
    return o;
  }
};

// Two states, one row with labels 1 and 2, a full weight and a one-entry
// weight over the token set [4, 6].
FastSection valid_fast_section() {
  FastSection s;
  s.chunks = {{{1, 1, 4, 2}, 1, 1}};
  s.geometries = {{{0, 3}}};
  s.weights = {{0, 0, 1}, {0, 0, 0}};
  s.token_ids = {0};
  s.values = {std::vector<std::uint32_t>{1, 2}, {1, 0}, {0, 1}};
  s.spans = {std::vector<std::array<std::uint32_t, 2>>{{0, 2}}, {{0, 2}}, {{0, 2}}};
  s.rows = {{0, 0, 0}};
  s.states = {{0, kRuntimeNoWeight}, {0, 1}};
  return s;
}

// The chunk area of a written DWF2 section: (body, declared sets, declared
// ranges) per chunk.
std::vector<FastSection::Chunk> chunks_of(std::span<const std::uint8_t> section) {
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{section[at]} | std::uint32_t{section[at + 1]} << 8 | std::uint32_t{section[at + 2]} << 16 |
           std::uint32_t{section[at + 3]} << 24;
  };
  std::vector<FastSection::Chunk> out;
  std::size_t pos = 12;
  for (std::uint32_t k = 0; k < u32(8); ++k) {
    const std::uint32_t n = u32(pos);
    out.push_back({std::vector<std::uint8_t>(section.begin() + pos + 12, section.begin() + pos + 12 + n), u32(pos + 4),
                   u32(pos + 8)});
    pos += 12 + n;
  }
  return out;
}

// The same section as DWF1: the chunk headers lose their two counts.
std::vector<std::uint8_t> as_dwf1(std::span<const std::uint8_t> section) {
  std::vector<std::uint8_t> out(section.begin(), section.begin() + 12);
  out[3] = '1';
  std::size_t pos = 12;
  for (const auto& c : chunks_of(section)) {
    out.insert(out.end(), section.begin() + pos, section.begin() + pos + 4);
    out.insert(out.end(), c.body.begin(), c.body.end());
    pos += 12 + c.body.size();
  }
  out.insert(out.end(), section.begin() + pos, section.end());
  return out;
}

TEST(PackedRuntimeDwaFastWire, EveryFormRoundTripsThroughBothSections) {
  struct Case {
    const char* name;
    bool shared;
    std::uint32_t token_base;
    Store store;
  };
  const Case cases[] = {
      {"pooled, chunks", false, 0, Store::Chunks},
      {"direct, u16 flat pool", true, 0, Store::FlatU16},
      {"direct, materialized", true, 70000, Store::Materialized},
  };
  std::mt19937 rng(5);
  auto pool8 = base::ThreadPool::create(8);
  for (const Case& c : cases) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << " round " << round);
      DWA d = random_dwa(c.token_base, 0, rng);
      if (c.shared) d = std::move(d).share_exact_transition_rows_owned();
      auto built = PackedRuntimeDwa::from_dwa(d);
      ASSERT_TRUE(built.ok());
      ASSERT_EQ(store_of(*built), c.store);
      std::vector<std::uint8_t> out(100, 0xab);
      built->append_wide_fast_wire_bytes(out);
      EXPECT_EQ(std::count(out.begin(), out.begin() + 100, 0xab), 100);
      const std::span<const std::uint8_t> section(out.data() + 100, out.size() - 100);
      std::vector<std::vector<std::uint8_t>> bodies;
      for (auto& ch : chunks_of(section)) bodies.push_back(ch.body);
      EXPECT_EQ(built->fast_wire_len_for_chunks(bodies), section.size());
      auto two = base::ThreadPool::create(1)->install([&] { return PackedRuntimeDwa::from_fast_wire_bytes(section); });
      ASSERT_TRUE(two.ok()) << two.error();
      EXPECT_TRUE(two->flat_token_ranges && two->flat_token_spans);
      expect_same_answers(d, *two);
      EXPECT_EQ(two->transition_token_set_ids(), built->transition_token_set_ids());
      const auto one_bytes = as_dwf1(section);
      auto one = PackedRuntimeDwa::from_fast_wire_bytes(one_bytes);
      ASSERT_TRUE(one.ok()) << one.error();
      EXPECT_FALSE(one->flat_token_ranges);
      expect_same_answers(d, *one);
      auto many = pool8->install([&] { return PackedRuntimeDwa::from_fast_wire_bytes(section); });
      ASSERT_TRUE(many.ok());
      EXPECT_EQ(*many, *two);
    }
  }
}

TEST(PackedRuntimeDwaFastWire, ChunkBodiesAndChunkCounts) {
  auto set = [](std::vector<ds::U32Range> r) { return weight::shared_rangeset(U32RangeSet::from_canonical(r)); };
  PackedRuntimeDwa d;
  d.materialized_token_sets = std::vector<TokenSet>{TokenSet::empty(), set({{5, 5}}), set({{0, 2}}), set({{3, 3}, {9, 10}})};
  d.materialized_token_word_spans = std::vector<std::uint32_t>{0, 1, 1, 2};
  std::vector<std::uint8_t> out;
  d.append_wide_fast_wire_bytes(out);
  auto chunks = chunks_of(out);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].body, (std::vector<std::uint8_t>{4, 0, 1, 5, 0, 1, 0, 2, 2, 3, 0, 5, 1}));
  EXPECT_EQ(chunks[0].sets, 4u);
  EXPECT_EQ(chunks[0].ranges, 4u);
  auto loaded = PackedRuntimeDwa::from_fast_wire_bytes(out);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  for (std::uint32_t id = 0; id < 4; ++id) {
    EXPECT_EQ(loaded->token_set(id)->to_ranges(), d.token_set(id)->to_ranges());
    EXPECT_EQ(loaded->token_set(id)->word_spans(), (*d.materialized_token_word_spans)[id]);
  }
  struct Count {
    std::size_t sets;
    std::vector<std::uint32_t> chunk_sets;
  };
  for (const Count& c : {Count{0, {}}, Count{1024, {1024}}, Count{1025, {1024, 1}}}) {
    SCOPED_TRACE(c.sets);
    PackedRuntimeDwa many;
    many.materialized_token_sets = std::vector<TokenSet>(c.sets, set({{1, 1}}));
    many.materialized_token_word_spans = std::vector<std::uint32_t>(c.sets, 1);
    std::vector<std::uint8_t> bytes;
    many.append_wide_fast_wire_bytes(bytes);
    std::vector<std::uint32_t> got;
    for (const auto& ch : chunks_of(bytes)) got.push_back(ch.sets);
    EXPECT_EQ(got, c.chunk_sets);
  }
}

TEST(PackedRuntimeDwaFastWire, RangeDecodingEdges) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::vector<ds::U32Range> ranges;
    std::uint32_t word_spans;
  };
  const Case cases[] = {
      {"no ranges", {1, 0}, {}, 0},
      {"two ranges in two words", {1, 2, 0, 0, 63, 0}, {{0, 0}, {64, 64}}, 2},
      {"one range across a word boundary", {1, 1, 63, 1}, {{63, 64}}, 2},
      {"multi-byte varints", {1, 1, 0x80, 0x02, 0x81, 0x01}, {{256, 385}}, 3},
      {"the last token id", {1, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 0}, {{0xffffffffu, 0xffffffffu}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FastSection s = valid_fast_section();
    s.chunks = {{c.body, 1, static_cast<std::uint32_t>(c.ranges.size())}};
    for (char form : {'1', '2'}) {
      s.form = form;
      auto r = PackedRuntimeDwa::from_fast_wire_bytes(s.bytes());
      ASSERT_TRUE(r.ok()) << r.error();
      auto set = r->token_set(0);
      ASSERT_TRUE(set);
      EXPECT_EQ(set->to_ranges(), c.ranges);
      EXPECT_EQ(set->word_spans(), c.word_spans);
    }
  }
}

TEST(PackedRuntimeDwaFastWire, FaultySectionsAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(char)> bytes;
    const char* message;
  };
  auto with = [](std::function<void(FastSection&)> f) {
    return [f](char form) {
      FastSection s = valid_fast_section();
      s.form = form;
      f(s);
      return s.bytes();
    };
  };
  auto raw = [](std::vector<std::uint8_t> b) { return [b](char) { return b; }; };
  const Case cases[] = {
      {"empty", raw({}), "invalid fast runtime DWA header"},
      {"three bytes", raw({'D', 'W', 'F'}), "invalid fast runtime DWA header"},
      {"the packed form's tag", raw({'D', 'W', 'P', '6', 0, 0, 0, 0}), "invalid fast runtime DWA header"},
      {"DWF9", raw({'D', 'W', 'F', '9'}), "invalid fast runtime DWA header"},
      {"a form read in place, too short", raw({'D', 'W', 'F', '7', 0}), "invalid DWF7 runtime DWA header"},
      {"a narrow form read in place, too short", raw({'D', 'W', 'F', '8', 0}),
       "invalid backed narrow runtime DWA header"},
      {"no start state", raw({'D', 'W', 'F', '2', 0, 0}), "truncated fast DWA u32"},
      {"chunk past the end", with([](FastSection& s) { s.chunks[0].body.clear(); }), "truncated packed DWA varint"},
      {"set count mismatch", with([](FastSection& s) { s.chunks[0].sets = 3; }),
       "fast DWA token chunk set-count mismatch"},
      {"fewer ranges than declared", with([](FastSection& s) { s.chunks[0].ranges = 2; }),
       "fast DWA token chunk used fewer ranges than declared"},
      {"more ranges than declared", with([](FastSection& s) { s.chunks[0].ranges = 0; }),
       "fast DWA token chunk exceeds declared range count"},
      {"a byte after the last set", with([](FastSection& s) { s.chunks[0].body.push_back(0); }),
       "trailing bytes in fast DWA token chunk"},
      {"a range after the last token id",
       with([](FastSection& s) { s.chunks[0] = {{1, 2, 0xff, 0xff, 0xff, 0xff, 0x0f, 0, 0, 0}, 1, 2}; }),
       "overflowing fast DWA token start"},
      {"a range end past u32", with([](FastSection& s) { s.chunks[0] = {{1, 1, 2, 0xff, 0xff, 0xff, 0xff, 0x0f}, 1, 1}; }),
       "overflowing fast DWA token end"},
      {"a varint past 32 bits", with([](FastSection& s) { s.chunks[0] = {{0xff, 0xff, 0xff, 0xff, 0x10}, 1, 1}; }),
       "overflowing packed DWA u32 varint"},
      {"a non-full weight on a missing geometry", with([](FastSection& s) { s.weights[1][0] = 1; }),
       "invalid fast DWA Weight geometry"},
      {"row-pool span counts differ", with([](FastSection& s) { s.spans[1].push_back({0, 0}); }),
       "mismatched fast DWA row-pool spans"},
      {"start state past the states", with([](FastSection& s) { s.start = 2; }), "invalid fast DWA start state"},
      {"a row id equal to the row count", with([](FastSection& s) { s.states[0][0] = 1; }),
       "invalid fast DWA state row/final Weight"},
      {"a final weight equal to W", with([](FastSection& s) { s.states[0][1] = 2; }),
       "invalid fast DWA state row/final Weight"},
      {"a byte after the states", [](char form) { auto s = valid_fast_section(); s.form = form; auto b = s.bytes(); b.push_back(0); return b; },
       "trailing bytes in fast runtime DWA"},
      {"token errors win over pool errors",
       with([](FastSection& s) { s.chunks[0].sets = 3; s.start = 2; }), "fast DWA token chunk set-count mismatch"},
  };
  for (int threads : {1, 8}) {
    auto pool = base::ThreadPool::create(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      for (char form : {'1', '2'}) {
        // The declared counts exist only in DWF2.
        if (form == '1' && std::string(c.message).starts_with("fast DWA token chunk")) continue;
        SCOPED_TRACE(form);
        auto bytes = c.bytes(form);
        auto r = pool->install([&] { return PackedRuntimeDwa::from_fast_wire_bytes(bytes); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
      }
    }
  }
  // Loads that must pass: a full weight whose geometry field is past the
  // end, a state that is not final when there are no weights, and a section
  // with nothing in it whatever its start state.
  FastSection full = valid_fast_section();
  full.weights[0][0] = 9;
  EXPECT_TRUE(PackedRuntimeDwa::from_fast_wire_bytes(full.bytes()).ok());
  FastSection empty;
  empty.start = 7;
  auto e = PackedRuntimeDwa::from_fast_wire_bytes(empty.bytes());
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->start_state, 7u);
  EXPECT_FALSE(e->state_record(7));
  FastSection noweights = empty;
  noweights.start = 0;
  noweights.spans = {std::vector<std::array<std::uint32_t, 2>>{{0, 0}}, {{0, 0}}, {{0, 0}}};
  noweights.rows = {{0, 0, 0}};
  noweights.states = {{0, kRuntimeNoWeight}};
  EXPECT_TRUE(PackedRuntimeDwa::from_fast_wire_bytes(noweights.bytes()).ok());
}

// Saved bytes are untrusted: every truncation is refused, and any mutation
// either is refused or loads to an automaton whose every lookup stays in
// bounds.
TEST(PackedRuntimeDwaFastWire, TruncatedAndMutatedBytesNeverReadOutOfBounds) {
  std::mt19937 rng(13);
  for (int round = 0; round < 4; ++round) {
    DWA d = random_dwa(round % 2 ? 300 : 0, 0, rng);
    auto built = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(built.ok());
    std::vector<std::uint8_t> bytes;
    built->append_wide_fast_wire_bytes(bytes);
    if (round >= 2) bytes = as_dwf1(bytes);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(PackedRuntimeDwa::from_fast_wire_bytes(std::span(bytes).first(n)).ok()) << n;
    }
    std::size_t loaded = 0;
    for (int m = 0; m < 1500; ++m) {
      auto mutated = bytes;
      for (int k = 0; k < 1 + m % 3; ++k) mutated[4 + rng() % (mutated.size() - 4)] = static_cast<std::uint8_t>(rng());
      auto r = PackedRuntimeDwa::from_fast_wire_bytes(mutated);
      if (!r.ok()) continue;
      ++loaded;
      for (std::uint32_t s = 0; s <= r->num_states(); ++s) {
        for (std::int32_t label = -1; label < 9; ++label) {
          auto t = r->transition(s, label);
          if (!t) continue;
          auto it = t->second.entries();
          while (auto e = it.next()) e->tokens.to_ranges();
        }
        if (auto f = r->final_weight(s)) {
          auto it = f->entries();
          while (auto e = it.next()) e->tokens.to_ranges();
        }
      }
      r->transition_token_set_ids();
    }
    EXPECT_GT(loaded, 0u);
  }
}

// ----- sections read in place -----

void le32_into(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Everything after the chunk area of a DWF2 section: the records both wide
// forms read in place share.
std::vector<std::uint8_t> records_tail(std::span<const std::uint8_t> dwf2) {
  std::size_t pos = 12;
  for (const auto& c : chunks_of(dwf2)) pos += 12 + c.body.size();
  return std::vector<std::uint8_t>(dwf2.begin() + pos, dwf2.end());
}

// The DWF3 image of a run-time DWA: its DWF2 chunk bodies, each set located
// by chunk index << 24 | the offset of its range-count varint.
std::vector<std::uint8_t> dwf3_of(const PackedRuntimeDwa& d) {
  std::vector<std::uint8_t> dwf2;
  d.append_wide_fast_wire_bytes(dwf2);
  const auto chunks = chunks_of(dwf2);
  std::vector<std::uint8_t> o = {'D', 'W', 'F', '3'};
  le32_into(o, d.start_state);
  le32_into(o, static_cast<std::uint32_t>(chunks.size()));
  le32_into(o, static_cast<std::uint32_t>(d.num_token_sets()));
  for (const auto& c : chunks) le32_into(o, static_cast<std::uint32_t>(c.body.size())), le32_into(o, c.sets);
  auto varint = [](const std::vector<std::uint8_t>& b, std::size_t& p) {
    std::uint64_t v = 0;
    for (int i = 0;; ++i) {
      v |= std::uint64_t{b[p] & 0x7fu} << (7 * i);
      if (!(b[p++] & 0x80)) return v;
    }
  };
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    std::size_t p = 0;
    const auto n = varint(chunks[k].body, p);
    for (std::uint64_t s = 0; s < n; ++s) {
      le32_into(o, static_cast<std::uint32_t>(k << 24 | p));
      const auto r = varint(chunks[k].body, p);
      for (std::uint64_t i = 0; i < 2 * r; ++i) varint(chunks[k].body, p);
    }
  }
  for (std::uint32_t id = 0; id < d.num_token_sets(); ++id) le32_into(o, d.token_set(id)->word_spans());
  for (const auto& c : chunks) o.insert(o.end(), c.body.begin(), c.body.end());
  const auto tail = records_tail(dwf2);
  o.insert(o.end(), tail.begin(), tail.end());
  return o;
}

// The DWF7 image of a run-time DWA holding the u16 flat pool.
std::vector<std::uint8_t> dwf7_of(const PackedRuntimeDwa& d) {
  std::vector<std::uint8_t> dwf2;
  d.append_wide_fast_wire_bytes(dwf2);
  std::vector<std::uint8_t> o = {'D', 'W', 'F', '7'};
  le32_into(o, d.start_state);
  le32_into(o, static_cast<std::uint32_t>(d.flat_token_spans->size()));
  le32_into(o, static_cast<std::uint32_t>(d.flat_token_ranges_u16->size()));
  for (const auto& s : *d.flat_token_spans) le32_into(o, s.start), le32_into(o, s.len), le32_into(o, s.word_spans);
  for (const auto& [a, z] : *d.flat_token_ranges_u16) {
    o.push_back(static_cast<std::uint8_t>(a)), o.push_back(static_cast<std::uint8_t>(a >> 8));
    o.push_back(static_cast<std::uint8_t>(z)), o.push_back(static_cast<std::uint8_t>(z >> 8));
  }
  const auto tail = records_tail(dwf2);
  o.insert(o.end(), tail.begin(), tail.end());
  return o;
}

// A buffer holding `prefix` bytes and then the section, as an artifact would.
std::shared_ptr<const std::vector<std::uint8_t>> artifact_with(const std::vector<std::uint8_t>& section,
                                                               std::size_t prefix) {
  auto b = std::make_shared<std::vector<std::uint8_t>>(prefix, 0x5a);
  b->insert(b->end(), section.begin(), section.end());
  return b;
}

base::Result<PackedRuntimeDwa, std::string> load_backed(const std::vector<std::uint8_t>& section, std::size_t prefix = 7) {
  auto art = artifact_with(section, prefix);
  return PackedRuntimeDwa::from_fast_wire_bytes_backed(std::span(*art).subspan(prefix), art, prefix);
}

TEST(PackedRuntimeDwaBacked, SectionsReadInPlaceAnswerAsTheSourceDwa) {
  std::mt19937 rng(17);
  for (bool dwf7 : {false, true}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(testing::Message() << (dwf7 ? "DWF7" : "DWF3") << " round " << round);
      DWA d = random_dwa(0, 0, rng);
      if (dwf7) d = std::move(d).share_exact_transition_rows_owned();
      auto built = PackedRuntimeDwa::from_dwa(d);
      ASSERT_TRUE(built.ok());
      ASSERT_EQ(store_of(*built), dwf7 ? Store::FlatU16 : Store::Chunks);
      const auto section = dwf7 ? dwf7_of(*built) : dwf3_of(*built);
      auto r = load_backed(section);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(r->backed);
      EXPECT_EQ(r->backed->direct_token_spans, dwf7);
      expect_same_answers(d, *r);
      EXPECT_EQ(r->transition_token_set_ids(), built->transition_token_set_ids());
      for (std::uint32_t id = 0; id < built->num_token_sets(); ++id) {
        EXPECT_EQ(r->token_set(id)->kind(), dwf7 ? PackedRuntimeTokenSetRef::Kind::RangeBytes
                                                 : PackedRuntimeTokenSetRef::Kind::VarintRanges);
        EXPECT_EQ(r->token_set(id)->word_spans(), built->token_set(id)->word_spans());
      }
      // Saving a backed DWA copies its section unchanged.
      std::vector<std::uint8_t> saved;
      r->append_fast_wire_bytes(saved);
      EXPECT_EQ(saved, section);
      // The owned reader reads a private copy: the answers outlive the bytes.
      auto copy = std::make_unique<std::vector<std::uint8_t>>(section);
      auto owned = PackedRuntimeDwa::from_fast_wire_bytes(*copy);
      copy.reset();
      ASSERT_TRUE(owned.ok()) << owned.error();
      expect_same_answers(d, *owned);
    }
  }
}

// The smallest valid records after the token sets: no geometries, weights,
// pools, rows or states.
std::vector<std::uint8_t> empty_records() { return std::vector<std::uint8_t>(4 * 11, 0); }

std::vector<std::uint8_t> header(const char* magic, std::vector<std::uint32_t> words) {
  std::vector<std::uint8_t> o(magic, magic + 4);
  for (std::uint32_t w : words) le32_into(o, w);
  return o;
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PackedRuntimeDwaBacked, FaultySectionsAreRefusedWithTheirMessage) {
  // The records after the token sets: one state on one empty row, the
  // target pool holding `spans` spans.
  auto tail = [](std::uint32_t states, std::uint32_t spans) {
    std::vector<std::uint8_t> o;
    le32_into(o, 0);  // geometries
    le32_into(o, 0);  // weights
    le32_into(o, 0);  // weight token ids
    for (int p = 0; p < 3; ++p) {
      le32_into(o, 0);
      le32_into(o, p == 1 ? spans : 1);
      le32_into(o, 0), le32_into(o, 0);
      if (p == 1 && spans == 2) le32_into(o, 0), le32_into(o, 0);
    }
    le32_into(o, 1);  // one row
    le32_into(o, 0), le32_into(o, 0), le32_into(o, 0);
    le32_into(o, states);
    for (std::uint32_t s = 0; s < states; ++s) le32_into(o, 0), le32_into(o, 0xffffffffu);
    return o;
  };
  // DWF7 token area: two sets over three u16 ranges.
  auto dwf7_tokens = [](std::uint32_t last_count) {
    auto o = header("DWF7", {0, 2, 3, 0, 1, 1, 1, last_count, 2});
    for (std::uint32_t v : {1u, 2u, 5u, 5u, 9u, 12u}) o.push_back(static_cast<std::uint8_t>(v)), o.push_back(0);
    return o;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;  // empty: loads
  };
  const Case cases[] = {
      {"DWF7 of 15 bytes", std::vector<std::uint8_t>{'D', 'W', 'F', '7', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "invalid DWF7 runtime DWA header"},
      {"DWF7 of 16 bytes", header("DWF7", {0, 0, 0}), "truncated DWF7 u32"},
      {"DWF7 with nothing in it", cat(header("DWF7", {5, 0, 0}), empty_records()), ""},
      {"DWF7 span ending at the last range", cat(dwf7_tokens(2), tail(1, 1)), ""},
      {"DWF7 span one range past", cat(dwf7_tokens(3), tail(1, 1)), "DWF7 token span is outside range slab"},
      {"DWF7 token ranges cut short", header("DWF7", {0, 0, 2, 1}), "truncated DWF7 token ranges"},
      {"DWF7 span counts differ", cat(header("DWF7", {0, 0, 0}), tail(1, 2)), "DWF7 row-pool span counts do not match"},
      {"DWF7 start state at the state count", cat(header("DWF7", {1, 0, 0}), tail(1, 1)), "invalid DWF7 start state"},
      {"DWF7 trailing byte", cat(cat(header("DWF7", {0, 0, 0}), tail(1, 1)), {0}), "trailing bytes in DWF7 runtime DWA"},
      {"DWF3 short header", header("DWF3", {0, 0}), "invalid backed runtime DWA header"},
      {"DWF3 with nothing in it", cat(header("DWF3", {9, 0, 0}), empty_records()), ""},
      {"DWF3 with an empty chunk", cat(header("DWF3", {0, 1, 0, 0, 0}), tail(1, 1)), ""},
      {"DWF3 chunk descriptors cut short", header("DWF3", {0, 2, 0, 0}), "truncated DWF3 chunk descriptors"},
      {"DWF3 chunk body cut short", header("DWF3", {0, 1, 0, 5, 0}), "truncated DWF3 chunk body"},
      {"DWF3 set counts do not add up", cat(header("DWF3", {0, 1, 0, 0, 1}), tail(1, 1)), "DWF3 token-set count mismatch"},
      {"DWF3 token locations cut short", header("DWF3", {0, 0, 1}), "truncated DWF3 token locations"},
      {"DWF3 start state 1 of 1 state", cat(header("DWF3", {1, 0, 0}), tail(1, 1)), "invalid DWF3 start state"},
      {"DWF3 states cut short", [&] { auto b = cat(header("DWF3", {0, 0, 0}), tail(1, 1)); b.pop_back(); return b; }(),
       "truncated DWF3 states"},
      {"another tag goes to the owned reader", header("DWF2", {}), "truncated fast DWA u32"},
      {"three bytes", std::vector<std::uint8_t>{'D', 'W', 'F'}, "invalid fast runtime DWA header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_backed(c.bytes);
    if (!*c.message) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  // DWF7 reads its sets straight from the range array.
  auto r = load_backed(cat(dwf7_tokens(2), tail(1, 1)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->token_set(0)->to_ranges(), (std::vector<ds::U32Range>{{1, 2}}));
  EXPECT_EQ(r->token_set(1)->to_ranges(), (std::vector<ds::U32Range>{{5, 5}, {9, 12}}));
  EXPECT_FALSE(r->token_set(2));
  // A section with zero states takes any start state and finds no state.
  auto e = load_backed(cat(header("DWF3", {9, 0, 0}), empty_records()));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->start_state, 9u);
  EXPECT_FALSE(e->state_record(9));
  // The section must be the buffer's bytes at the offset, not a copy of them.
  const auto bytes = cat(header("DWF3", {0, 0, 0}), empty_records());
  auto art = artifact_with(bytes, 3);
  const std::vector<std::uint8_t> same(art->begin() + 3, art->end());
  struct Where {
    const char* name;
    std::span<const std::uint8_t> section;
    std::size_t start;
    const char* message;
  };
  const Where wheres[] = {
      {"identical bytes elsewhere", same, 3, "backed DWA section does not match artifact backing"},
      {"past the buffer end", std::span(*art).subspan(3), 4, "backed DWA section is outside artifact"},
      {"an offset that overflows", std::span(*art).subspan(3), SIZE_MAX, "overflowing backed DWA section range"},
  };
  for (const Where& w : wheres) {
    SCOPED_TRACE(w.name);
    auto got = PackedRuntimeDwa::from_fast_wire_bytes_backed(w.section, art, w.start);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), w.message);
  }
}

// Saved bytes are untrusted: a damaged section read in place is refused or
// answers every lookup from inside the section.
TEST(PackedRuntimeDwaBacked, TruncatedAndMutatedBytesNeverReadOutOfBounds) {
  std::mt19937 rng(19);
  for (int round = 0; round < 4; ++round) {
    const bool dwf7 = round % 2;
    DWA d = random_dwa(0, 0, rng);
    if (dwf7) d = std::move(d).share_exact_transition_rows_owned();
    auto built = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(built.ok());
    const auto section = dwf7 ? dwf7_of(*built) : dwf3_of(*built);
    for (std::size_t n = 0; n < section.size(); ++n) {
      EXPECT_FALSE(load_backed(std::vector<std::uint8_t>(section.begin(), section.begin() + n)).ok()) << n;
    }
    std::size_t loaded = 0;
    for (int m = 0; m < 1500; ++m) {
      auto mutated = section;
      for (int k = 0; k < 1 + m % 3; ++k) mutated[4 + rng() % (mutated.size() - 4)] = static_cast<std::uint8_t>(rng());
      // The section sits at the very end of its buffer, so any read past it
      // would leave the buffer.
      auto r = load_backed(mutated, 0);
      if (!r.ok()) continue;
      ++loaded;
      for (std::uint32_t s = 0; s <= r->num_states(); ++s) {
        for (std::int32_t label = -1; label < 9; ++label) {
          auto t = r->transition(s, label);
          if (!t) continue;
          auto it = t->second.entries();
          while (auto e = it.next()) e->tokens.to_ranges();
          for (std::uint32_t tsid = 0; tsid < 12; ++tsid) {
            if (auto set = t->second.token_set_for_tsid(tsid)) set->to_ranges();
          }
        }
        if (auto f = r->final_weight(s)) {
          auto it = f->entries();
          while (auto e = it.next()) e->tokens.to_ranges();
        }
      }
      r->transition_token_set_ids();
    }
    EXPECT_GT(loaded, 0u);
  }
}

TEST(PackedRuntimeDwaBacked, LargeAutomataAreWrittenToBeReadInPlace) {
  const Weight small = Weight::from_uniform({0, 3}, U32RangeSet{{5, 9}});
  struct Case {
    std::uint32_t states;
    char form;
  };
  for (const Case& c : {Case{19999, '5'}, Case{20000, '7'}}) {
    SCOPED_TRACE(c.states);
    DWA d = shared_row_dwa(c.states, {{1, small}, {kRuntimeDefaultLabel, Weight::all()}}, 7);
    d.set_final_weight(3, small);
    d = std::move(d).share_exact_transition_rows_owned();
    auto built = PackedRuntimeDwa::from_dwa(d);
    ASSERT_TRUE(built.ok());
    ASSERT_EQ(store_of(*built), Store::FlatU16);
    const auto bytes = built->fast_wire_bytes();
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[3], c.form);
    EXPECT_EQ(built->runtime_shaped_fast_wire_len().has_value(), c.form == '7');
    if (c.form != '7') continue;
    EXPECT_EQ(bytes.size(), *built->runtime_shaped_fast_wire_len());
    auto r = load_backed(bytes);
    ASSERT_TRUE(r.ok()) << r.error();
    expect_same_answers(d, *r);
    // A slice of another length is refused and left untouched.
    std::vector<std::uint8_t> longer(bytes.size() + 1, 0xee);
    EXPECT_FALSE(built->write_runtime_shaped_fast_wire_bytes(longer));
    EXPECT_EQ(std::count(longer.begin(), longer.end(), 0xee), static_cast<std::ptrdiff_t>(longer.size()));
    // Appending keeps what the buffer held.
    std::vector<std::uint8_t> out(10, 1);
    EXPECT_EQ(built->try_append_runtime_shaped_fast_wire_bytes(out), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin() + 10));
  }
}

// ----- the narrow layouts read in place -----

struct Bytes16 {
  std::vector<std::uint8_t> o;
  void u8(std::uint32_t v) { o.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) { u8(v), u8(v >> 8); }
  void u24(std::uint32_t v) { u16(v), u8(v >> 16); }
  void u32(std::uint32_t v) { u16(v), u16(v >> 16); }
  void raw(std::span<const std::uint8_t> b) { o.insert(o.end(), b.begin(), b.end()); }
};

std::uint32_t narrow_label_of(std::int32_t l) { return l == kRuntimeDefaultLabel ? 0xffffu : static_cast<std::uint32_t>(l); }

// A DWF4, DWF5 or DWF6 image of a direct-built wide DWA (row r uses
// sequence r of all three pools, so pool positions line up).
std::vector<std::uint8_t> narrow_of_wide(const PackedRuntimeDwa& d, char form) {
  Bytes16 w;
  w.raw(std::vector<std::uint8_t>{'D', 'W', 'F', static_cast<std::uint8_t>(form)});
  w.u32(d.start_state);
  const auto n = static_cast<std::uint32_t>(d.num_token_sets());
  Bytes16 body;
  std::vector<std::uint32_t> locations;
  for (std::uint32_t id = 0; id < n; ++id) {
    locations.push_back(static_cast<std::uint32_t>(body.o.size()));
    const auto ranges = d.token_set(id)->to_ranges();
    if (form == '6') {
      for (const auto& r : ranges) body.u16(r.start), body.u16(r.end);
      continue;
    }
    SectionWriter v;
    v.var(ranges.size());
    std::uint64_t next = 0;
    for (const auto& r : ranges) v.var(r.start - next), v.var(r.end - r.start), next = std::uint64_t{r.end} + 1;
    body.raw(v.out);
  }
  w.u32(n);
  w.u32(static_cast<std::uint32_t>(body.o.size()));
  for (auto l : locations) w.u24(l);
  for (std::uint32_t id = 0; id < n; ++id) w.u16(d.token_set(id)->word_spans());
  w.raw(body.o);
  w.u32(static_cast<std::uint32_t>(d.geometries.size()));
  for (const auto& g : d.geometries) {
    w.u16(static_cast<std::uint32_t>(g.size()));
    for (auto [a, z] : g) w.u16(a), w.u16(z);
  }
  w.u32(static_cast<std::uint32_t>(d.weights.size()));
  for (const auto& x : d.weights) w.u16(x.geometry), w.u24(x.token_ids_start), w.u8(x.full);
  w.u32(static_cast<std::uint32_t>(d.weight_token_ids.size()));
  for (auto id : d.weight_token_ids) w.u16(id);
  const auto& labels = d.label_pool.values;
  const auto& targets = d.target_pool.values;
  const auto& weights = d.weight_id_pool.values;
  auto spans = [&](const auto& pool) {
    w.u32(static_cast<std::uint32_t>(pool.spans.size()));
    for (auto [s, l] : pool.spans) w.u32(s << 10 | l);
  };
  if (form == '5') {
    w.u32(static_cast<std::uint32_t>(labels.size()));
    for (auto l : labels) w.u16(narrow_label_of(l));
    spans(d.label_pool);
    w.u32(static_cast<std::uint32_t>(d.rows.size()));
    for (const auto& r : d.rows) w.u16(r.labels);
    w.u32(static_cast<std::uint32_t>(targets.size()));
    for (std::size_t i = 0; i < targets.size(); ++i) w.u32(targets[i] | weights[i] << 17);
    spans(d.target_pool);
  } else {
    w.u32(static_cast<std::uint32_t>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i) {
      w.u16(narrow_label_of(labels[i]));
      if (form == '6') {
        w.u24(targets[i]), w.u16(weights[i]);
      } else {
        w.u32(targets[i] | weights[i] << 17);
      }
    }
    spans(d.target_pool);
  }
  w.u32(static_cast<std::uint32_t>(d.states.size()));
  for (const auto& s : d.states) w.u16(s.row), w.u16(s.final_weight + 1);
  return w.o;
}

// The DWF8 image of the owned narrow form: its records as they are.
std::vector<std::uint8_t> dwf8_of(const PackedRuntimeDwa& d) {
  const auto& n = *d.owned_narrow;
  Bytes16 w;
  w.raw(std::vector<std::uint8_t>{'D', 'W', 'F', '8'});
  w.u32(d.start_state);
  w.u32(static_cast<std::uint32_t>(n.token_spans.size()));
  w.u32(static_cast<std::uint32_t>(n.token_ranges.size() * 2));
  for (const auto& s : n.token_spans) w.u24(s.start);  // twice the u16 index plus the encoding bit
  for (auto o : n.token_range_overflow_starts) w.u24(o);
  for (const auto& s : n.token_spans) w.u16(s.word_spans);
  for (auto v : n.token_ranges) w.u16(v);
  w.u32(static_cast<std::uint32_t>(n.token_range_overflows.size()));
  for (auto v : n.token_range_overflows) w.u16(v);
  w.u32(static_cast<std::uint32_t>(d.geometries.size()));
  for (const auto& g : d.geometries) {
    w.u16(static_cast<std::uint32_t>(g.size()));
    for (auto [a, z] : g) w.u16(a), w.u16(z);
  }
  w.u32(static_cast<std::uint32_t>(n.weights.size() / 6));
  w.raw(n.weights);
  w.u32(static_cast<std::uint32_t>(n.weight_token_ids.size()));
  for (auto v : n.weight_token_ids) w.u16(v);
  w.u32(static_cast<std::uint32_t>(n.transitions.size() / 7));
  w.raw(n.transitions);
  w.u32(static_cast<std::uint32_t>(n.spans.size()));
  for (auto v : n.spans) w.u32(v);
  w.u32(static_cast<std::uint32_t>(n.states.size() / 4));
  w.raw(n.states);
  return w.o;
}

std::vector<std::uint8_t> narrow_image(char form, std::mt19937& rng, DWA& d, PackedRuntimeDwa& built) {
  d = random_dwa(form == '8' ? 8000 : 0, form == '8' ? 0x30000 : 0, rng);
  d = std::move(d).share_exact_transition_rows_owned();
  built = PackedRuntimeDwa::from_dwa(d).value();
  return form == '8' ? dwf8_of(built) : narrow_of_wide(built, form);
}

TEST(PackedRuntimeDwaBacked, NarrowSectionsAnswerAsTheSourceDwa) {
  std::mt19937 rng(23);
  for (char form : {'4', '5', '6', '8'}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << "DWF" << form << " round " << round);
      DWA d;
      PackedRuntimeDwa built;
      const auto section = narrow_image(form, rng, d, built);
      ASSERT_EQ(store_of(built), form == '8' ? Store::Narrow : Store::FlatU16);
      auto r = load_backed(section);
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(r->backed && r->backed->narrow);
      expect_same_answers(d, *r);
      EXPECT_EQ(r->transition_token_set_ids(), built.transition_token_set_ids());
      std::vector<std::uint8_t> saved;
      r->append_fast_wire_bytes(saved);
      EXPECT_EQ(saved, section);
    }
  }
}

TEST(PackedRuntimeDwaBacked, NarrowFaults) {
  std::mt19937 rng(29);
  DWA d;
  PackedRuntimeDwa built;
  const auto dwf5 = narrow_image('5', rng, d, built);
  auto art = artifact_with(dwf5, 0);
  // The parser requires the magic of the variant it is asked for.
  auto as6 = BackedPackedRuntimeDwa::parse_narrow(art, 0, dwf5.size(), false, true, false);
  ASSERT_FALSE(as6.ok());
  EXPECT_EQ(as6.error(), "invalid backed narrow runtime DWA header");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  auto narrow_header = [](const char* magic, std::vector<std::uint32_t> words) { return header(magic, words); };
  // DWF8 with two sets whose locations go 8 then 4.
  auto dwf8_locations = [](std::uint32_t a, std::uint32_t b) {
    Bytes16 w;
    w.raw(header("DWF8", {0, 2, 12}));
    w.u24(a), w.u24(b);
    w.u24(0), w.u24(0);
    w.u16(0), w.u16(0);
    for (int i = 0; i < 6; ++i) w.u16(0);
    w.u32(0);  // no overflow lengths
    for (int i = 0; i < 6; ++i) w.u32(0);  // geometries .. states
    return w.o;
  };
  const Case cases[] = {
      {"DWF8 odd token body", narrow_header("DWF8", {0, 0, 1, 0}), "DWF8 compact token body is not u16-aligned"},
      {"DWF8 locations 0, 5 (cleared: 4)", dwf8_locations(0, 5), ""},
      {"DWF8 locations 8, 4", dwf8_locations(8, 4), "invalid DWF8 compact token offsets"},
      {"DWF4 with nothing in it", cat(narrow_header("DWF4", {3, 0, 0}), std::vector<std::uint8_t>(4 * 6, 0)), ""},
      {"DWF5 row ids and spans differ",
       [] {
         Bytes16 w;
         // start, N, B, G, W, K, L, S, then one row label id, E, S' = 0.
         w.raw(header("DWF5", {0, 0, 0, 0, 0, 0, 0, 0, 1}));
         w.u16(0);
         w.u32(0), w.u32(0);
         return w.o;
       }(),
       "DWF5 row/span count mismatch"},
      {"DWF4 truncated states", cat(narrow_header("DWF4", {0, 0, 0}), std::vector<std::uint8_t>(4 * 6 - 1, 0)),
       "truncated DWF4 u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_backed(c.bytes);
    if (!*c.message) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  // A DWF4 entry word of 2^18 - 1 is target 2^17 - 1 and weight id 1.
  Bytes16 w;
  w.raw(header("DWF4", {0, 0, 0, 0}));
  w.u32(2);  // two full weights
  w.u16(0), w.u24(0), w.u8(1), w.u16(0), w.u24(0), w.u8(1);
  w.u32(0);  // weight token ids
  w.u32(1);  // one transition entry
  w.u16(4), w.u32((1u << 18) - 1);
  w.u32(1), w.u32(0 << 10 | 1);  // one span
  w.u32(1), w.u16(0), w.u16(0);  // one state
  auto r = load_backed(w.o);
  ASSERT_TRUE(r.ok()) << r.error();
  auto t = r->transition(0, 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, (1u << 17) - 1);
  EXPECT_EQ(t->second.id(), 1u);
}

TEST(PackedRuntimeDwaBacked, DamagedNarrowSectionsNeverReadOutOfBounds) {
  std::mt19937 rng(31);
  for (char form : {'4', '5', '6', '8'}) {
    SCOPED_TRACE(form);
    DWA d;
    PackedRuntimeDwa built;
    const auto section = narrow_image(form, rng, d, built);
    for (std::size_t n = 0; n < section.size(); ++n) {
      EXPECT_FALSE(load_backed(std::vector<std::uint8_t>(section.begin(), section.begin() + n)).ok()) << n;
    }
    std::size_t loaded = 0;
    for (int m = 0; m < 1500; ++m) {
      auto mutated = section;
      for (int k = 0; k < 1 + m % 3; ++k) mutated[4 + rng() % (mutated.size() - 4)] = static_cast<std::uint8_t>(rng());
      auto r = load_backed(mutated, 0);
      if (!r.ok()) continue;
      ++loaded;
      for (std::uint32_t s = 0; s <= r->num_states(); ++s) {
        for (std::int32_t label : {-1, 0, 1, 2, 3, 4, 5, 6, 7, kRuntimeDefaultLabel}) {
          auto t = r->transition(s, label);
          if (!t) continue;
          auto it = t->second.entries();
          while (auto e = it.next()) e->tokens.to_ranges();
          for (std::uint32_t tsid = 0; tsid < 12; ++tsid) {
            if (auto set = t->second.token_set_for_tsid(tsid)) set->to_ranges();
          }
        }
        if (auto f = r->final_weight(s)) {
          auto it = f->entries();
          while (auto e = it.next()) e->tokens.to_ranges();
        }
      }
      r->transition_token_set_ids();
    }
    EXPECT_GT(loaded, 0u);
  }
}

// Two run-time DWAs answer alike on every state (and one past), label and
// final weight.
void expect_same_runtime(const PackedRuntimeDwa& want, const PackedRuntimeDwa& got) {
  EXPECT_EQ(got.start_state, want.start_state);
  ASSERT_EQ(got.num_states(), want.num_states());
  for (std::uint32_t s = 0; s <= want.num_states(); ++s) {
    for (std::int32_t label : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, kRuntimeDefaultLabel}) {
      auto a = want.transition(s, label);
      auto b = got.transition(s, label);
      ASSERT_EQ(a.has_value(), b.has_value()) << s << " " << label;
      if (!a) continue;
      EXPECT_EQ(a->first, b->first);
      EXPECT_EQ(rebuild(a->second), rebuild(b->second));
    }
    auto fa = want.final_weight(s);
    auto fb = got.final_weight(s);
    ASSERT_EQ(fa.has_value(), fb.has_value());
    if (fa) EXPECT_EQ(rebuild(*fa), rebuild(*fb));
  }
  EXPECT_EQ(got.transition_token_set_ids(), want.transition_token_set_ids());
}

TEST(PackedRuntimeDwaBacked, SavedFormsAreTheNarrowestThatFit) {
  struct Case {
    const char* name;
    bool shared;
    std::uint32_t token_base;
    std::uint32_t far_target;
    bool patch_target;  // one target past 17 bits written into the built pools
    char form;
  };
  const Case cases[] = {
      {"pooled chunks, small values", false, 0, 0, false, '5'},
      {"u16 flat pool", true, 0, 0, false, '5'},
      {"materialized sets past u16", true, 70000, 0, false, '5'},
      {"a target past 17 bits with the u16 flat pool", true, 0, 0, true, '6'},
      {"the owned narrow form", true, 8000, 0x30000, false, '8'},
      {"a target past 17 bits without 16-bit token ranges", false, 0, 0x30000, false, '2'},
  };
  std::mt19937 rng(37);
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << " round " << round);
      DWA d = random_dwa(c.token_base, c.far_target, rng);
      if (c.shared) d = std::move(d).share_exact_transition_rows_owned();
      auto built = PackedRuntimeDwa::from_dwa(d);
      ASSERT_TRUE(built.ok());
      if (c.patch_target) built->target_pool.values[0] = 0x30000;
      const auto bytes = built->fast_wire_bytes();
      ASSERT_GE(bytes.size(), 4u);
      EXPECT_EQ(bytes[3], c.form);
      if (c.form == '8') {
        EXPECT_EQ(bytes.size(), built->owned_narrow_fast_wire_len());
        EXPECT_EQ(bytes, dwf8_of(*built));
        std::vector<std::uint8_t> shorter(bytes.size() - 1);
        EXPECT_FALSE(built->write_owned_narrow_fast_wire_bytes(shorter));
      }
      auto r = load_backed(bytes);
      ASSERT_TRUE(r.ok()) << r.error();
      expect_same_runtime(*built, *r);
    }
  }
}

}  // namespace
}  // namespace kestrix::weighted_automata
