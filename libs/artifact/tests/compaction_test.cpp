#include "kestrix/artifact/compaction.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/artifact/mapped_artifact.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"

namespace kestrix::artifact {
namespace {

constexpr std::uint32_t X = kUnmapped;
using Ids = std::vector<std::uint32_t>;
using weight::U32RangeSet;

Weight per_tsid(std::vector<std::pair<std::uint32_t, U32RangeSet>> items) {
  return Weight::from_per_tsid_token_sets(items);
}

// The definition of the token merge: classes by first token over the set of
// distinct sets containing each token.
Grouping token_merge_oracle(const std::vector<TokenSet>& sets, std::size_t t) {
  Grouping g;
  std::map<std::vector<std::size_t>, std::uint32_t> classes;
  for (std::uint32_t k = 0; k < t; ++k) {
    std::vector<std::size_t> profile;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].contains(k)) profile.push_back(i);
    }
    auto [it, inserted] = classes.try_emplace(profile, static_cast<std::uint32_t>(classes.size()));
    g.groups.push_back(it->second);
  }
  g.count = classes.size();
  return g;
}

TEST(Compaction, TokenMergeOnEveryStrategy) {
  {
    const std::vector<Weight> one = {Weight::from_uniform({0, 0}, U32RangeSet{{0, 0}, {2, 2}})};
    Grouping g = build_exact_token_merge_permutation(one, 3);
    EXPECT_EQ(g.groups, (Ids{0, 1, 0}));
    EXPECT_EQ(g.count, 2u);
    const std::vector<Weight> clipped = {Weight::from_uniform({0, 0}, U32RangeSet{{5, 9}}),
                                         Weight::from_uniform({1, 1}, U32RangeSet{{2, 9}})};
    EXPECT_EQ(build_exact_token_merge_permutation(clipped, 4).groups, (Ids{0, 0, 1, 1}));
    EXPECT_EQ(build_exact_token_merge_permutation(std::vector<Weight>{Weight::all(), Weight::empty()}, 3).groups,
              (Ids{0, 0, 0}));
    EXPECT_EQ(build_exact_token_merge_permutation(one, 0).count, 0u);
  }
  std::mt19937 rng(29);
  for (std::size_t n : {64u, 65u, 130u}) {
    for (int iter = 0; iter < 5; ++iter) {
      std::vector<Weight> weights;
      std::vector<TokenSet> sets;
      for (std::uint32_t i = 0; i < n; ++i) {
        U32RangeSet s;
        for (int r = 0; r < 3; ++r) {
          const std::uint32_t a = rng() % 300;
          s.insert(a, a + rng() % 40);
        }
        s.insert(1000 + i, 1000 + i);  // distinct content, so distinct handles
        weights.push_back(Weight::from_uniform({i, i}, s));
        sets.push_back(weight::shared_rangeset(s));
      }
      const std::size_t t = 280;
      const Grouping want = token_merge_oracle(sets, t);
      for (const char* sweep : {"", "0"}) {
        SCOPED_TRACE(sweep);
        if (*sweep) {
          setenv("KESTRIX_EXACT_TOKEN_MERGE_SWEEP", sweep, 1);
        } else {
          unsetenv("KESTRIX_EXACT_TOKEN_MERGE_SWEEP");
        }
        Grouping got = build_exact_token_merge_permutation(weights, t);
        EXPECT_EQ(got.groups, want.groups) << n;
        EXPECT_EQ(got.count, want.count);
      }
      unsetenv("KESTRIX_EXACT_TOKEN_MERGE_SWEEP");
      if (n >= 65) {
        FusedTokenMerge f = build_exact_token_merge_permutation_multiword_sweep_with_remaps(sets, t);
        EXPECT_EQ(f.grouping.groups, want.groups);
        // Each image is the set of classes of its tokens below the count.
        for (const TokenSet& s : sets) {
          std::set<std::uint32_t> classes;
          for (std::uint32_t k = 0; k < t; ++k) {
            if (s.contains(k)) classes.insert(want.groups[k]);
          }
          const TokenSet* image = f.images.find(s.identity());
          ASSERT_TRUE(image);
          EXPECT_EQ(image->set(), U32RangeSet::from_values(std::vector<std::uint32_t>(classes.begin(), classes.end())));
        }
      }
    }
  }
}

// The dense strategy keeps one row of profile words per token; a row table
// past its budget is a resource limit, refused before anything is reserved.
TEST(Compaction, DenseProfileRowsPastTheirBudgetAreAResourceLimit) {
  std::vector<Weight> weights;
  for (std::uint32_t i = 0; i < 65; ++i) weights.push_back(Weight::from_uniform({i, i}, U32RangeSet{{i, i}}));
  setenv("KESTRIX_EXACT_TOKEN_MERGE_SWEEP", "0", 1);
  struct Case {
    std::size_t tokens;
    const char* error;  // nullptr: merges
  };
  const Case cases[] = {
      {100, nullptr},
      // 65 sets take two words a token, so 2^26 tokens fill the 1 GiB budget.
      {(std::size_t{1} << 26) + 1, "dense token profile rows need 67108865 tokens x 2 words"},
      {std::size_t{1} << 40, "dense token profile rows need 1099511627776 tokens x 2 words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    if (!c.error) {
      auto r = base::catch_compilation_resource_limit([&] { return build_exact_token_merge_permutation(weights, c.tokens); });
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->count, 66u);
      continue;
    }
    auto r = base::catch_compilation_resource_limit([&] { return build_exact_token_merge_permutation(weights, c.tokens); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  unsetenv("KESTRIX_EXACT_TOKEN_MERGE_SWEEP");
}

TEST(Compaction, RemapPrimitives) {
  const std::vector<std::vector<std::uint32_t>> profiles = {{1}, {0}, {1}, {}};
  Grouping g = build_profile_merge_permutation(profiles);
  EXPECT_EQ(g.groups, (Ids{2, 1, 2, 0}));
  EXPECT_EQ(g.count, 3u);
  const std::vector<std::size_t> order = {2, 0, 1};
  EXPECT_EQ(compose_group_layout({2, 1, 2, 0}, order), (Ids{0, 2, 0, 1}));
  EXPECT_EQ(permutation_runs(Ids{0, 0, 1, 1, 1, 2}), (std::vector<PermRun>{{0, 1, 0}, {2, 4, 1}, {5, 5, 2}}));
  EXPECT_EQ(permutation_runs(Ids{2, 0, 1}).size(), 3u);

  struct Case {
    Ids remap;
    std::size_t count;
    bool bijective;
    bool identity;
  };
  const Case cases[] = {{{1, 0}, 2, true, false}, {{0, 0}, 1, false, false}, {{0, 2}, 3, false, false}, {{}, 0, true, true}};
  for (const Case& c : cases) {
    const PermutationContext ctx(c.remap, Ids{});
    EXPECT_EQ(ctx.tsid_target_count, c.count);
    EXPECT_EQ(ctx.tsid_bijective, c.bijective);
    EXPECT_EQ(ctx.tsid_identity, c.identity);
    EXPECT_TRUE(ctx.token_identity);
  }

  const TokenSet set = weight::shared_rangeset(U32RangeSet{{0, 2}, {5, 5}});
  const std::vector<PermRun> runs = {{0, 1, 0}, {2, 4, 1}, {5, 5, 2}};
  EXPECT_EQ(permute_rangeset_with_runs(set, runs).set(), (U32RangeSet{{0, 2}}));
  const Weight two = per_tsid({{0, U32RangeSet{{1, 1}}}, {1, U32RangeSet{{2, 2}}}});
  const PermutationContext merge(Ids{0, 0}, Ids{0, 1, 2});
  EXPECT_EQ(permute_weight_with_caches(two, merge, {}, {}), Weight::from_uniform({0, 0}, U32RangeSet{{1, 2}}));
  EXPECT_TRUE(permute_weight_with_caches(Weight::all(), merge, {}, {}).is_full());
}

TEST(Compaction, RenumberingIdMaps) {
  ManyToOneIdMap m = ManyToOneIdMap::from_original_to_internal_with_representatives({X, X, 1, X, 2, 0, X, 1}, 3, {5, 2, 4});
  apply_perm_to_id_map(m, Ids{1, 0, 1}, 2);
  EXPECT_EQ(m.original_to_internal, (Ids{X, X, 0, X, 1, 1, X, 0}));
  EXPECT_EQ(m.internal_to_originals, (std::vector<Ids>{{2, 7}, {5, 4}}));
  EXPECT_EQ(m.representative_original_ids, (Ids{2, 5}));

  InternalIdMap d;
  d.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{9, 3});
  apply_perm_to_deferred_tokens(d, Ids{0, 0}, 1);
  EXPECT_FALSE(d.deferred_vocab_singleton_original_ids);
  EXPECT_EQ(d.vocab_tokens.original_to_internal, (Ids{X, X, X, 0, X, X, X, X, X, 0}));
  EXPECT_EQ(d.vocab_tokens.internal_to_originals, (std::vector<Ids>{{9, 3}}));
  EXPECT_EQ(d.vocab_tokens.representative_original_ids, (Ids{9}));
  InternalIdMap e;
  e.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>();
  apply_perm_to_deferred_tokens(e, Ids{}, 2);
  EXPECT_EQ(e.vocab_tokens.num_classes(), 2u);
  EXPECT_EQ(e.vocab_tokens.representative_original_ids, (Ids{X, X}));

  const TokenSet shared = weight::shared_rangeset(U32RangeSet{{1, 1}, {4, 6}});
  const Weight w = Weight::from_tsid_runs_shared(std::vector<std::tuple<std::uint32_t, std::uint32_t, TokenSet>>{
      {0, 0, shared}, {2, 3, weight::shared_rangeset(U32RangeSet{{9, 9}})}});
  const Weight v = Weight::from_tsid_runs_shared(std::vector<std::tuple<std::uint32_t, std::uint32_t, TokenSet>>{{7, 7, shared}});
  const Weight* refs[] = {&w, &w, &v};
  EXPECT_EQ(count_unique_storage_for_weight_refs(refs), (std::pair<std::size_t, std::size_t>{3, 3}));
}

TEST(Compaction, SwitchRules) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {" FALSE ", false}, {"0", false}, {"no", true}, {"off", true}, {"1", true}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("KESTRIX_LOCAL_PROFILE_2OPT", c.value, 1);
    } else {
      unsetenv("KESTRIX_LOCAL_PROFILE_2OPT");
    }
    EXPECT_EQ(env_flag("KESTRIX_LOCAL_PROFILE_2OPT"), c.on) << (c.value ? c.value : "unset");
  }
  unsetenv("KESTRIX_LOCAL_PROFILE_2OPT");
  EXPECT_TRUE(rangeset_key(TokenSet::empty()).empty());
  EXPECT_EQ(rangeset_key(weight::shared_rangeset_artifact_local(U32RangeSet{{1, 3}, {7, 7}})),
            rangeset_key(weight::shared_rangeset_artifact_local(U32RangeSet{{1, 3}, {7, 7}})));
}

// The compaction pool's size: a count given in the environment (clamped to
// 256), else the machine's parallelism up to 16; one thread means no pool.
TEST(Compaction, ThreadCountRule) {
  const std::size_t p = base::available_parallelism();
  const std::pair<bool, std::size_t> machine = p == 0 ? std::pair<bool, std::size_t>{false, 0}
                                                      : std::pair<bool, std::size_t>{p >= 2, std::min<std::size_t>(p, 16)};
  struct Case {
    const char* value;  // nullptr: unset
    std::pair<bool, std::size_t> want;
  };
  const Case cases[] = {
      {nullptr, machine},
      {"3", {true, 3}},
      {" +2 ", {true, 2}},
      {"1", {false, 1}},
      {"0", machine},
      {"", machine},
      {"+", machine},
      {"-4", machine},
      {"4 threads", machine},
      {"99999999999999999999999", machine},
      {"100000", {true, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("KESTRIX_COMPACTION_THREADS", c.value, 1);
    } else {
      unsetenv("KESTRIX_COMPACTION_THREADS");
    }
    EXPECT_EQ(compaction_thread_count(), c.want);
  }
  unsetenv("KESTRIX_COMPACTION_THREADS");
}

TEST(Compaction, LayoutOrders) {
  std::vector<GroupSketch> sketches(3);
  sketches[0].slots[0] = 5;
  sketches[1].slots[0] = 5;
  sketches[2].slots[0] = 1;
  EXPECT_EQ(sketch_layout_from_group_sketches(sketches, {1, 2, 0}), (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(exact_profile_layout_from_group_profiles({{3, 5}, {3}, {}, {3}}), (std::vector<std::size_t>{2, 1, 3, 0}));
  // Token layouts: two different sets touching the same groups are one feature.
  const std::vector<PermRun> runs = permutation_runs(Ids{0, 0, 1, 1});
  EXPECT_EQ(mapped_rangeset_key_with_runs(weight::shared_rangeset(U32RangeSet{{0, 0}, {3, 3}}), runs),
            (RangeKey{{0, 1}}));
  EXPECT_EQ(mapped_rangeset_key_with_runs(weight::shared_rangeset(U32RangeSet{{7, 9}}), runs), RangeKey{});
  EXPECT_EQ(order_tsid_groups_sketch(std::vector<Weight>{Weight::all()}, Ids{1, 0}, 2, 4), (Ids{1, 0}));
  EXPECT_EQ(order_token_groups_exact_profile({}, Ids{0}, 1), (Ids{0}));
}

// The (raw lexer state, original token) pairs of every slot.
std::vector<std::set<std::pair<std::uint32_t, std::uint32_t>>> meaning(const std::map<std::uint32_t, Weight>& weights,
                                                                        InternalIdMap map) {
  map.materialize_deferred_vocab_singletons();
  std::vector<std::set<std::pair<std::uint32_t, std::uint32_t>>> out;
  const auto& states = map.tokenizer_states.internal_to_originals;
  const auto& tokens = map.vocab_tokens.internal_to_originals;
  for (const auto& [key, w] : weights) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    if (w.is_full()) pairs.emplace(X, X);
    for (const weight::WeightEntry& e : w.is_full() ? std::span<const weight::WeightEntry>() : w.entries()) {
      for (std::uint64_t t = e.start; t <= e.end && t < states.size(); ++t) {
        for (const ds::U32Range& r : e.value.ranges()) {
          for (std::uint64_t k = r.start; k <= r.end && k < tokens.size(); ++k) {
            for (std::uint32_t s : states[t]) {
              for (std::uint32_t o : tokens[k]) pairs.emplace(s, o);
            }
          }
        }
      }
    }
    out.push_back(std::move(pairs));
  }
  return out;
}

TEST(Compaction, EveryOperationKeepsTheMeaning) {
  using Op = CompactReport (*)(MappedArtifact<std::map<std::uint32_t, Weight>>&);
  struct Case {
    const char* name;
    Op op;
    bool tsids_kept;
  };
  const Case cases[] = {
      {"full", &compact_dimensions<std::map<std::uint32_t, Weight>>, false},
      {"fast", &compact_dimensions_fast<std::map<std::uint32_t, Weight>>, false},
      {"fast with stats", &compact_dimensions_fast_with_stats<std::map<std::uint32_t, Weight>>, false},
      {"l1", &compact_dimensions_fast_l1<std::map<std::uint32_t, Weight>>, true},
      {"merge only", &compact_dimensions_merge_only_fast<std::map<std::uint32_t, Weight>>, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(41);
    for (int iter = 0; iter < 60; ++iter) {
      // Few TSIDs and tokens with many weights sharing them, so merges
      // happen; iterations with 70+ token sets take the fused sweep in l1.
      const std::uint32_t tsids = 1 + rng() % 6;
      const std::uint32_t tokens = 1 + rng() % (iter % 3 == 0 ? 400 : 12);
      MappedArtifact<std::map<std::uint32_t, Weight>> a;
      Ids states(tsids + 2);
      for (std::uint32_t s = 0; s < states.size(); ++s) states[s] = s < tsids ? s : rng() % tsids;
      a.id_map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(states, tsids);
      Ids deferred(tokens);
      for (std::uint32_t k = 0; k < tokens; ++k) deferred[k] = 3 * k + 1;
      a.id_map.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(deferred);
      const int weights = iter % 3 == 0 ? 80 : 6;
      for (int i = 0; i < weights; ++i) {
        std::vector<std::pair<std::uint32_t, U32RangeSet>> items;
        for (std::uint32_t t = 0; t < tsids; ++t) {
          if (rng() % 3 == 0) continue;
          U32RangeSet s;
          const std::uint32_t lo = rng() % tokens;
          s.insert(lo, std::min<std::uint32_t>(tokens - 1, lo + rng() % 5));
          items.emplace_back(t, std::move(s));
        }
        a.artifact.emplace(i, Weight::from_per_tsid_token_sets(items));
      }
      a.artifact.emplace(1000, Weight::all());
      a.artifact.emplace(1001, Weight::empty());
      const auto want = meaning(a.artifact, a.id_map);
      const CompactReport report = c.op(a);
      EXPECT_EQ(meaning(a.artifact, a.id_map), want) << iter;
      EXPECT_EQ(report.tsid_remap.size(), tsids);
      EXPECT_EQ(report.token_remap.size(), tokens);
      if (c.tsids_kept) {
        EXPECT_EQ(a.id_map.tokenizer_states.original_to_internal, states);
      }
      EXPECT_EQ(a.id_map.tokenizer_states.num_classes(), *std::max_element(report.tsid_remap.begin(), report.tsid_remap.end()) + 1);
    }
  }
}

// Ids and weights do not depend on the number of threads.
TEST(Compaction, OneThreadAndEightGiveTheSameResult) {
  auto run = [] {
    std::mt19937 rng(53);
    MappedArtifact<std::map<std::uint32_t, Weight>> a;
    a.id_map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(Ids{0, 1, 2, 3, 4, 5}, 6);
    a.id_map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped([] {
      Ids v(3000);
      for (std::uint32_t k = 0; k < v.size(); ++k) v[k] = k;
      return v;
    }(), 3000);
    for (std::uint32_t i = 0; i < 300; ++i) {
      std::vector<std::pair<std::uint32_t, U32RangeSet>> items;
      for (std::uint32_t t = 0; t < 6; ++t) {
        if (rng() % 2) continue;
        U32RangeSet s;
        const std::uint32_t lo = rng() % 2900;
        s.insert(lo, lo + rng() % 90);
        items.emplace_back(t, std::move(s));
      }
      a.artifact.emplace(i, Weight::from_per_tsid_token_sets(items));
    }
    MappedArtifact<std::map<std::uint32_t, Weight>> b = a;
    b.id_map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped([] {
      Ids v(3000);
      for (std::uint32_t k = 0; k < v.size(); ++k) v[k] = k / 2;
      return v;
    }(), 1500);
    auto p = pair_forced_common(a, b);
    compact_dimensions_fast(p);
    return p;
  };
  auto one = base::ThreadPool::create(1)->install(run);
  auto eight = base::ThreadPool::create(8)->install(run);
  EXPECT_EQ(one.id_map, eight.id_map);
  EXPECT_EQ(one.artifact, eight.artifact);
}

TEST(Compaction, PlanEdgesAndStatistics) {
  InternalIdMap map;
  map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 2}, 3);
  map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1}, 2);
  const Weight all = Weight::all();
  const Weight* only_full[] = {&all};
  for (PlanOptions o : {PlanOptions{false, true, false, false}, PlanOptions{false, false, false, false}}) {
    CompactPlan p = plan_compaction_for_weight_refs(only_full, map, o);
    EXPECT_EQ(p.tsid_remap, (Ids{0, 0, 0}));
    EXPECT_EQ(p.token_remap, (Ids{0, 0}));
    EXPECT_EQ(p.num_tsids_after, 1u);
    EXPECT_EQ(p.num_tokens_after, 1u);
  }
  CompactPlan none = plan_compaction_for_weight_refs({}, InternalIdMap{}, {false, true, false, false});
  EXPECT_TRUE(none.tsid_remap.empty() && none.token_remap.empty());
  EXPECT_EQ(none.num_tsids_after + none.num_tokens_after, 0u);

  // Identity plans with statistics: ranges before equal after.
  MappedArtifact<std::map<std::uint32_t, Weight>> a;
  a.id_map = map;
  a.artifact.emplace(0, per_tsid({{0, U32RangeSet{{0, 0}}}, {1, U32RangeSet{{1, 1}}}, {2, U32RangeSet{{0, 1}}}}));
  CompactReport r = compact_dimensions_fast_with_stats(a);
  ASSERT_TRUE(r.stats);
  EXPECT_EQ(r.stats->tsids_before, 3u);
  EXPECT_EQ(r.stats->token_ranges_before, r.stats->token_ranges_after);
  // Past 4096 references the statistics are skipped.
  MappedArtifact<std::vector<std::map<std::uint32_t, Weight>>> big;
  big.id_map = map;
  big.artifact.assign(4097, a.artifact);
  EXPECT_FALSE(compact_dimensions_merge_only_fast_with_stats(big).stats);
}

}  // namespace
}  // namespace kestrix::artifact
