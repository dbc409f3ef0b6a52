#include "kestrix/dwa_merge/merge.h"

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"

namespace kestrix::dwa_merge {
namespace {

constexpr std::uint32_t X = artifact::kUnmapped;
using Ids = std::vector<std::uint32_t>;
using Members = std::vector<std::vector<std::uint32_t>>;
using weight::U32RangeSet;

ManyToOneIdMap map_of(Ids o2i) {
  std::uint32_t n = 0;
  for (std::uint32_t c : o2i) {
    if (c != X) n = std::max(n, c + 1);
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), n);
}

InternalIdMap id_map(Ids states, Ids tokens) {
  InternalIdMap m;
  m.tokenizer_states = map_of(std::move(states));
  m.vocab_tokens = map_of(std::move(tokens));
  return m;
}

std::string invariant_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& v) {
    return v.message();
  }
  return "no failure";
}

TEST(UnifiedGlobalIdMap, TsidNumberingFollowsKeys) {
  struct Case {
    const char* name;
    std::vector<Ids> sources;
    Ids want;
    Members members;
  };
  const Case cases[] = {
      {"one source keys (1),(0),(1),(2)", {{1, 0, 1, 2}}, {1, 0, 1, 2}, {{1}, {0, 2}, {3}}},
      {"all in one class", {{0, 0, 0}, {0, 0, 0}}, {0, 0, 0}, {{0, 1, 2}}},
      {"found (1,0) then (0,0)", {{1, 0}, {0, 0}}, {1, 0}, {{1}, {0}}},
      {"unmapped sorts last", {{0, X, 0, X}, {0, 0, 1, 0}}, {0, 2, 1, 2}, {{0}, {2}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InternalIdMap> maps;
    for (const Ids& s : c.sources) maps.push_back(id_map(s, {}));
    std::vector<const InternalIdMap*> ptrs;
    for (const auto& m : maps) ptrs.push_back(&m);
    UnifiedGlobalIdMap u = build_unified_global_id_map(ptrs, c.want.size(), 0);
    EXPECT_EQ(u.id_map.tokenizer_states.original_to_internal, c.want);
    EXPECT_EQ(u.id_map.tokenizer_states.internal_to_originals, c.members);
  }
}

TEST(UnifiedGlobalIdMap, TokenRoads) {
  // Disjoint: A {0: {5, 9}, 1: {7}}, B {0: {3}}.
  const InternalIdMap a = id_map({0}, {X, X, X, X, X, 0, X, 1, X, 0});
  const InternalIdMap b = id_map({0}, {X, X, X, 0});
  const InternalIdMap* disjoint[] = {&a, &b};
  UnifiedGlobalIdMap u = build_unified_global_id_map(disjoint, 1, 10);
  EXPECT_EQ(u.id_map.vocab_tokens.internal_to_originals, (Members{{5, 9}, {7}, {3}}));
  EXPECT_EQ(u.id_map.vocab_tokens.original_to_internal, (Ids{X, X, X, 2, X, 0, X, 1, X, 0, X}));
  ASSERT_TRUE(u.local_to_global_tokens);
  EXPECT_EQ(*u.local_to_global_tokens, (std::vector<Ids>{{0, 1}, {2}}));

  // Overlapping: token 4 in A's class 0 and B's class 2, token 6 in A's class 0 only.
  const InternalIdMap c = id_map({0}, {X, X, X, X, 0, X, 0});
  const InternalIdMap d = id_map({0}, {1, 0, X, X, 2});
  const InternalIdMap* overlapping[] = {&c, &d};
  UnifiedGlobalIdMap v = build_unified_global_id_map(overlapping, 1, 6);
  EXPECT_FALSE(v.local_to_global_tokens);
  // Keys: 0 (MAX,1), 1 (MAX,0), 4 (0,2), 6 (0,MAX).
  EXPECT_EQ(v.id_map.vocab_tokens.original_to_internal, (Ids{3, 2, X, X, 0, X, 1}));

  EXPECT_EQ(invariant_message([] { (void)merge_internal_id_maps_only({}, 0, 0); }),
            "merge_internal_id_maps_only called with empty inputs");
  InternalIdMap deferred = a;
  deferred.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{1, 2});
  const InternalIdMap* one[] = {&deferred};
  EXPECT_EQ(merge_internal_id_maps_only(one, 1, 10).deferred_vocab_singleton_original_ids.get(),
            deferred.deferred_vocab_singleton_original_ids.get());

  std::vector<LocalIdMapTerminalDwa> units(2);
  units[0].id_map = a;
  units[1].id_map = b;
  EXPECT_TRUE(inputs_have_disjoint_token_domains(units, 10));
  units[0].id_map = c;
  units[1].id_map = d;  // both map token 4
  EXPECT_FALSE(inputs_have_disjoint_token_domains(units, 10));
}

TEST(TokenRemap, ListsAndOffsets) {
  TokenSetCache cache;
  const TokenRemap offset = TokenRemap::offset(10, 20);
  EXPECT_EQ(offset.map_tokens(weight::shared_rangeset(U32RangeSet{{0, 4}, {9, 9}}), cache).set(),
            (U32RangeSet{{10, 14}, {19, 19}}));
  EXPECT_TRUE(TokenRemap::offset(10, 0).all_global_tokens().is_empty());
  EXPECT_EQ(invariant_message([&] {
              TokenSetCache c;
              (void)TokenRemap::offset(0xfffffff0u, 4).map_tokens(weight::shared_rangeset(U32RangeSet{{20, 20}}), c);
            }),
            "global token offset overflow");
  const LocalToGlobal lists = {{3, 4}, {}, {4, 7}};
  const TokenRemap l = TokenRemap::lists(lists);
  TokenSetCache c2;
  EXPECT_EQ(l.map_tokens(weight::shared_rangeset(U32RangeSet{{0, 2}}), c2).set(), (U32RangeSet{{3, 4}, {7, 7}}));
  EXPECT_TRUE(l.map_tokens(weight::shared_rangeset(U32RangeSet{{1, 1}}), c2).is_empty());
  EXPECT_TRUE(l.map_tokens(weight::shared_rangeset(U32RangeSet{{5, 5}}), c2).is_empty());
  // The full weight and a count of zero: nothing to give.
  EXPECT_TRUE(remap_weight_with_token_remap(Weight::all(), lists, TokenRemap::offset(0, 0), 3, c2).is_empty());
}

TEST(TokenRemap, WeightRemapsAgree) {
  const LocalToGlobal id_tokens = {{0}, {1}, {2}};
  const TokenRemap tokens = TokenRemap::lists(id_tokens);
  const Weight w = Weight::from_uniform({0, 1}, U32RangeSet{{0, 0}});
  TokenSetCache cache;
  // TSIDs 0..=1 with lists [[0, 1], [2]]: one range 0..=2.
  EXPECT_EQ(remap_weight_with_token_remap(w, {{0, 1}, {2}}, tokens, 3, cache), Weight::from_uniform({0, 2}, U32RangeSet{{0, 0}}));
  EXPECT_EQ(remap_weight_with_token_remap(w, {{0, 1}, {2}}, tokens, 2, cache), Weight::from_uniform({0, 1}, U32RangeSet{{0, 0}}));
  // Two entries meeting at global TSID 2: the union there.
  const Weight two = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, U32RangeSet>>{
      {0, U32RangeSet{{0, 0}}}, {1, U32RangeSet{{1, 1}}}});
  const LocalToGlobal overlapping = {{0, 1, 2}, {1}};
  const Weight general = remap_weight_with_token_remap(two, overlapping, tokens, 3, cache);
  EXPECT_EQ(general, Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, U32RangeSet>>{
                         {0, U32RangeSet{{0, 0}}}, {1, U32RangeSet{{0, 1}}}, {2, U32RangeSet{{0, 0}}}}));
  WeightCache wc;
  EXPECT_EQ(remap_weight_cached_with_tsid_runs(two, overlapping, build_local_to_global_tsid_runs(overlapping), tokens, 3,
                                               wc, cache),
            general);
  // Entries whose tokens map to nothing vanish on every road.
  const LocalToGlobal none = {{}, {}, {}};
  TokenSetCache fresh;  // a cache belongs to one remap
  EXPECT_TRUE(remap_weight_with_token_remap(w, {{0}, {1}}, TokenRemap::lists(none), 2, fresh).is_empty());
  const std::pair<std::uint32_t, std::uint32_t> blocks[] = {{0, 1}, {2, 4}};
  WeightCache wc2;
  EXPECT_EQ(remap_weight_with_contiguous_tsid_blocks_cached(w, blocks, tokens, wc2, cache),
            Weight::from_uniform({0, 4}, U32RangeSet{{0, 0}}));

  // Random sources: every road denotes the same global pairs.
  std::mt19937 rng(5);
  for (int iter = 0; iter < 200; ++iter) {
    LocalToGlobal tsids(4);
    std::uint32_t next = 0;
    for (auto& l : tsids) {
      const std::uint32_t n = rng() % 3;
      for (std::uint32_t k = 0; k < n; ++k) l.push_back(next++);
      if (rng() % 4 == 0) std::reverse(l.begin(), l.end());
      std::sort(l.begin(), l.end());
    }
    std::vector<std::pair<std::uint32_t, U32RangeSet>> items;
    for (std::uint32_t t = 0; t < 4; ++t) {
      if (rng() % 3 == 0) continue;
      U32RangeSet s;
      for (std::uint32_t k = 0; k < 3; ++k) {
        if (rng() % 2) s.insert(k, k);
      }
      items.emplace_back(t, std::move(s));
    }
    const Weight x = Weight::from_per_tsid_token_sets(items);
    TokenSetCache tc;
    WeightCache c1;
    const Weight g = remap_weight_with_token_remap(x, tsids, tokens, next, tc);
    EXPECT_EQ(remap_weight_cached_with_tsid_runs(x, tsids, build_local_to_global_tsid_runs(tsids), tokens, next, c1, tc), g);
    WeightCache c2;
    EXPECT_EQ(remap_weight_cached(x, tsids, tokens, next, c2, tc), g);
  }
}

std::set<std::pair<std::uint32_t, std::uint32_t>> denote(const Weight& w, const InternalIdMap& map) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> out;
  const auto& states = map.tokenizer_states.internal_to_originals;
  const auto& tokens = map.vocab_tokens.internal_to_originals;
  for (const weight::WeightEntry& e : w.entries()) {
    for (std::uint64_t t = e.start; t <= e.end && t < states.size(); ++t) {
      for (const ds::U32Range& r : e.value.ranges()) {
        for (std::uint64_t k = r.start; k <= r.end && k < tokens.size(); ++k) {
          for (std::uint32_t s : states[t]) {
            for (std::uint32_t o : tokens[k]) out.emplace(s, o);
          }
        }
      }
    }
  }
  return out;
}

TEST(UnifiedGlobalIdMap, RemappedWeightsKeepTheirMeaning) {
  std::mt19937 rng(13);
  for (int iter = 0; iter < 150; ++iter) {
    const std::size_t raw_states = 1 + rng() % 8;
    const std::uint32_t max_token = 11;
    const bool disjoint = iter % 2 == 0;
    std::vector<InternalIdMap> maps(2 + rng() % 2);
    for (std::size_t i = 0; i < maps.size(); ++i) {
      Ids states(raw_states);
      for (auto& c : states) c = rng() % 6 == 0 ? X : rng() % 3;
      Ids tokens(max_token + 1);
      for (std::uint32_t k = 0; k <= max_token; ++k) {
        const bool mine = disjoint ? k % maps.size() == i : rng() % 3 != 0;
        tokens[k] = mine ? rng() % 4 : X;
      }
      maps[i] = id_map(states, tokens);
    }
    std::vector<const InternalIdMap*> ptrs;
    for (const auto& m : maps) ptrs.push_back(&m);
    const UnifiedGlobalIdMap u = build_unified_global_id_map(ptrs, raw_states, max_token);
    if (disjoint) {
      ASSERT_TRUE(u.local_to_global_tokens.has_value());
    }
    for (std::size_t i = 0; i < maps.size(); ++i) {
      const LocalToGlobal tsids = build_local_to_global_tsid_map(maps[i], u.id_map);
      const LocalToGlobal tokens = build_local_to_global_token_map(maps[i], u.id_map.vocab_tokens.original_to_internal);
      if (u.local_to_global_tokens) {
        for (std::size_t c = 0; c < tokens.size(); ++c) {
          const std::uint32_t g = (*u.local_to_global_tokens)[i][c];
          EXPECT_EQ(tokens[c], g == X ? Ids{} : Ids{g});
        }
      }
      std::vector<std::pair<std::uint32_t, U32RangeSet>> items;
      for (std::uint32_t t = 0; t < maps[i].tokenizer_states.num_classes(); ++t) {
        U32RangeSet s;
        for (std::uint32_t k = 0; k < 4; ++k) {
          if (rng() % 2) s.insert(k, k);
        }
        items.emplace_back(t, std::move(s));
      }
      const Weight w = Weight::from_per_tsid_token_sets(items);
      TokenSetCache tc;
      WeightCache wc;
      const auto global_tsids = u.id_map.tokenizer_states.num_classes();
      const Weight g = remap_weight_cached_with_tsid_runs(w, tsids, build_local_to_global_tsid_runs(tsids),
                                                         TokenRemap::lists(tokens), global_tsids, wc, tc);
      EXPECT_EQ(denote(g, u.id_map), denote(w, maps[i])) << iter;
    }
  }
}

TEST(TokenRemap, RemapDetailCountsEachWeightOnce) {
  TokenNwaRemapDetail d;
  const LocalToGlobal tsids = {{0, 1}, {2}, {}};
  const Weight w = Weight::from_uniform({0, 2}, U32RangeSet{{0, 0}});
  for (int i = 0; i < 3; ++i) profile_token_nwa_remap_detail(d, tsids, w);
  profile_token_nwa_remap_detail(d, tsids, Weight::all());
  profile_token_nwa_remap_detail(d, tsids, Weight::empty());
  EXPECT_EQ(d.unique_weights, 2u);
  EXPECT_EQ(d.full_weights, 1u);
  EXPECT_EQ(d.compact_entries, 1u);
  EXPECT_EQ(d.local_tsid_visits, 3u);
  EXPECT_EQ(d.global_tsid_expansions, 6u);  // 3 for the entry, 3 for the full weight
  EXPECT_EQ(d.max_local_entry_span, 3u);
  EXPECT_EQ(d.max_global_entry_expansion, 3u);
}

TEST(TokenRemap, AutomataDropWhatBecomesEmpty) {
  DWA d = DWA::with_start_state();
  d.add_state();
  const Weight kept = Weight::from_uniform({0, 0}, U32RangeSet{{0, 0}});
  const Weight lost = Weight::from_uniform({0, 0}, U32RangeSet{{1, 1}});
  d.add_transition(0, 1, 1, kept);
  d.add_transition(0, 2, 1, lost);
  d.set_final_weight(1, lost);
  const LocalToGlobal tsids = {{0}};
  const LocalToGlobal tokens = {{5}, {}};
  remap_dwa_with_token_remap(d, tsids, TokenRemap::lists(tokens), 1);
  ASSERT_EQ(d.states[0].transitions.len(), 1u);
  EXPECT_EQ(d.states[0].transitions.read().entries()[0].weight, Weight::from_uniform({0, 0}, U32RangeSet{{5, 5}}));
  EXPECT_FALSE(d.states[1].final_weight);

  NWA n;
  n.add_state();
  n.add_transition(0, 1, 0, kept);
  n.add_transition(0, 2, 0, lost);
  n.add_epsilon(0, 0, lost);
  remap_nwa_with_maps(n, tsids, TokenRemap::lists(tokens), 1);
  EXPECT_EQ(n.states[0].transitions.size(), 1u);
  EXPECT_TRUE(n.states[0].epsilons.empty());
}

}  // namespace
}  // namespace kestrix::dwa_merge
