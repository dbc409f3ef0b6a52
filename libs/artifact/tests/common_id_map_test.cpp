#include "kestrix/artifact/common_id_map.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::artifact {
namespace {

constexpr std::uint32_t X = kUnmapped;
using Ids = std::vector<std::uint32_t>;
using Members = std::vector<std::vector<std::uint32_t>>;

ManyToOneIdMap map_of(Ids o2i) {
  std::uint32_t n = 0;
  for (std::uint32_t c : o2i) {
    if (c != X) n = std::max(n, c + 1);
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), n);
}

InternalIdMap states_only(Ids o2i) {
  InternalIdMap m;
  m.tokenizer_states = map_of(std::move(o2i));
  return m;
}

// The definition, spelled out: signatures sorted with u32::MAX last.
ManyToOneIdMap oracle(const std::vector<const ManyToOneIdMap*>& inputs, std::size_t universe, bool skip_unmapped) {
  std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> classes;
  for (std::uint32_t i = 0; i < universe; ++i) {
    std::vector<std::uint32_t> sig;
    bool all = true;
    for (const auto* m : inputs) {
      sig.push_back(m->class_of(i));
      all = all && sig.back() == X;
    }
    if (skip_unmapped && all) continue;
    classes[sig].push_back(i);
  }
  ManyToOneIdMap out;
  out.original_to_internal.assign(universe, X);
  for (auto& [sig, members] : classes) {
    for (std::uint32_t m : members) out.original_to_internal[m] = out.num_classes();
    out.representative_original_ids.push_back(members.front());
    out.internal_to_originals.push_back(members);
  }
  return out;
}

// All roads of one pair, and the general road (the right map given twice
// orders signatures exactly as the pair does).
std::vector<std::pair<const char*, ManyToOneIdMap>> all_roads(const ManyToOneIdMap& l, const ManyToOneIdMap& r,
                                                              std::size_t universe, bool skip) {
  std::vector<std::pair<const char*, ManyToOneIdMap>> out;
  out.emplace_back("dense", common_pair_map_dense(l, r, universe, skip));
  InternalIdMap a;
  a.tokenizer_states = l;
  InternalIdMap b;
  b.tokenizer_states = r;
  const InternalIdMap* three[] = {&a, &b, &b};
  out.emplace_back("general", build_common_many_to_one_id_map(three, IdDimension::TokenizerStates, universe, skip));
  if (skip) {
    out.emplace_back("sparse", build_common_many_to_one_id_map_pair_sparse_unmapped(l, r, universe));
    out.emplace_back("direct", common_pair_map_direct(l, r, universe));
  }
  return out;
}

TEST(CommonIdMap, WorkedPairOnEveryRoad) {
  const ManyToOneIdMap left = map_of({1, 0, 1, 0, X});
  const ManyToOneIdMap right = map_of({0, 0, 1, 1, X, 0});
  for (auto& [road, m] : all_roads(left, right, 6, true)) {
    SCOPED_TRACE(road);
    EXPECT_EQ(m.original_to_internal, (Ids{2, 0, 3, 1, X, 4}));
    EXPECT_EQ(m.internal_to_originals, (Members{{1}, {3}, {0}, {2}, {5}}));
    EXPECT_EQ(m.representative_original_ids, (Ids{1, 3, 0, 2, 5}));
  }
  for (auto& [road, m] : all_roads(left, right, 6, false)) {
    SCOPED_TRACE(road);
    EXPECT_EQ(m.original_to_internal, (Ids{2, 0, 3, 1, 5, 4}));
  }
}

TEST(CommonIdMap, RandomPairsAgreeWithTheDefinitionOnEveryRoad) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 300; ++iter) {
    auto random_map = [&] {
      Ids o2i(rng() % 12);
      const std::uint32_t classes = 1 + rng() % 4;
      for (auto& c : o2i) c = rng() % 4 == 0 ? X : rng() % classes;
      return map_of(std::move(o2i));
    };
    const ManyToOneIdMap l = random_map();
    const ManyToOneIdMap r = random_map();
    const std::size_t universe = std::max(l.original_to_internal.size(), r.original_to_internal.size());
    for (bool skip : {true, false}) {
      const ManyToOneIdMap want = oracle({&l, &r}, universe, skip);
      for (auto& [road, got] : all_roads(l, r, universe, skip)) {
        SCOPED_TRACE(road);
        ASSERT_EQ(got, want) << "skip=" << skip;
      }
    }
  }
}

TEST(CommonIdMap, InternalIdMapDimensions) {
  struct Case {
    const char* name;
    std::vector<Ids> states;
    bool preserve;
    Ids want;
  };
  const Case cases[] = {
      {"no inputs", {}, false, {}},
      {"one input drops empty classes and recomputes representatives", {{2, X, 2, 0}}, false, {1, 2, 1, 0}},
      {"one input, preserving unmapped states", {{2, X, 2, 0}}, true, {1, X, 1, 0}},
      {"three inputs", {{0, 0, 1, X, 0}, {0, 1, 1}, {0, 0, 0}}, true, {0, 1, 3, X, 2}},
      {"three inputs, unmapped grouped last", {{0, 0, 1, X, 0}, {0, 1, 1}, {0, 0, 0}}, false, {0, 1, 3, 4, 2}},
  };
  for (bool parallel : {true, false}) {
    if (parallel) {
      unsetenv("KESTRIX_PARALLEL_COMMON_ID_DIMENSIONS");
    } else {
      setenv("KESTRIX_PARALLEL_COMMON_ID_DIMENSIONS", " FALSE ", 1);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<InternalIdMap> maps;
      for (const Ids& s : c.states) {
        InternalIdMap m = states_only(s);
        m.vocab_tokens = map_of(s);  // the token side always skips unmapped ids
        maps.push_back(std::move(m));
      }
      std::vector<const InternalIdMap*> ptrs;
      for (const auto& m : maps) ptrs.push_back(&m);
      const InternalIdMap got = build_common_internal_id_map_impl(ptrs, c.preserve);
      EXPECT_EQ(got.tokenizer_states.original_to_internal, c.want);
      EXPECT_FALSE(got.deferred_vocab_singleton_original_ids);
      std::vector<const ManyToOneIdMap*> tokens;
      for (const auto& m : maps) tokens.push_back(&m.vocab_tokens);
      std::size_t u = 0;
      for (const auto& m : maps) u = std::max(u, m.vocab_tokens.original_to_internal.size());
      EXPECT_EQ(got.vocab_tokens, oracle(tokens, u, true));
    }
  }
  unsetenv("KESTRIX_PARALLEL_COMMON_ID_DIMENSIONS");
}

TEST(CommonIdMap, DeferredTokenSidesAreReadAsTheirSingletons) {
  InternalIdMap deferred;
  deferred.tokenizer_states = map_of({0});
  deferred.deferred_vocab_singleton_original_ids = std::make_shared<const Ids>(Ids{4, 1});
  InternalIdMap other;
  other.tokenizer_states = map_of({0});
  other.vocab_tokens = map_of({0, 0, 0, 0, 0});
  const InternalIdMap* inputs[] = {&deferred, &other};
  const InternalIdMap common = common_internal_id_map(inputs);
  // Signatures: 0 (X,0), 1 (1,0), 2 (X,0), 3 (X,0), 4 (0,0).
  EXPECT_EQ(common.vocab_tokens.original_to_internal, (Ids{2, 1, 2, 2, 0}));
  EXPECT_TRUE(deferred.deferred_vocab_singleton_original_ids);
}

TEST(CommonIdMap, LocalToCommonLists) {
  InternalIdMap local = states_only({0, 0, 0, 1, X});
  // Local class 0 splits into common 4 and 2; local class 1 has no common id.
  const Ids common = {4, 2, 4, X, 0};
  EXPECT_EQ(build_local_to_common_tsid_map(local, common), (LocalToCommon{{2, 4}, {}}));

  local.vocab_tokens = map_of({0, 0, 1, X});
  const Members common_classes = {{0}, {1}, {2}, {3}, {}};
  EXPECT_EQ(build_local_to_common_token_map_from_common_classes(local, common_classes), (LocalToCommon{{0, 1}, {2}}));
}

TEST(CommonIdMap, CompactLocalMaps) {
  auto inj = InjectiveLocalMap::from_local_to_common({{3}, {}, {1}}, 4);
  ASSERT_TRUE(inj);
  EXPECT_EQ(inj->common_ids, (Ids{3, X, 1}));
  EXPECT_FALSE(inj->monotone);
  EXPECT_FALSE(InjectiveLocalMap::from_local_to_common({{1, 2}}, 4));
  EXPECT_FALSE(InjectiveLocalMap::from_local_to_common({{1}, {1}}, 4));
  EXPECT_FALSE(InjectiveLocalMap::from_local_to_common({{4}}, 4));

  auto runs = DisjointRunLocalMap::from_local_to_common({{0, 1}, {2}, {}, {3, 4}}, 5);
  ASSERT_TRUE(runs);
  using Runs = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
  EXPECT_EQ(runs->runs, (Runs{{{0, 1}}, {{2, 2}}, {}, {{3, 4}}}));
  EXPECT_TRUE(runs->monotone);
  EXPECT_EQ(runs->span_starts, (Ids{0, 2, 3, 3}));
  EXPECT_EQ(runs->span_ends, (Ids{1, 2, 2, 4}));
  auto gap = DisjointRunLocalMap::from_local_to_common({{0, 2}}, 5);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->runs, (Runs{{{0, 0}, {2, 2}}}));
  EXPECT_FALSE(gap->has_spans());
  EXPECT_FALSE(DisjointRunLocalMap::from_local_to_common({{1}, {1}}, 5));
  auto none = DisjointRunLocalMap::from_local_to_common({}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->monotone);
  EXPECT_EQ(none->span_starts, Ids{});
}

}  // namespace
}  // namespace kestrix::artifact
