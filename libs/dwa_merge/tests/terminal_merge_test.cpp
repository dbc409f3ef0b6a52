#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/dwa_merge/merge.h"
#include "kestrix/weighted_automata/determinize.h"

namespace kestrix::dwa_merge {
namespace {

constexpr std::uint32_t X = artifact::kUnmapped;
using Ids = std::vector<std::uint32_t>;
using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;
using weight::U32RangeSet;

ManyToOneIdMap map_of(Ids o2i) {
  std::uint32_t n = 0;
  for (std::uint32_t c : o2i) {
    if (c != X) n = std::max(n, c + 1);
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), n);
}

Pairs denote(const Weight& w, InternalIdMap map) {
  map.materialize_deferred_vocab_singletons();
  Pairs out;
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

constexpr std::size_t kRawStates = 5;
constexpr std::uint32_t kMaxToken = 11;

// A random part: its own maps (tokens owned by `owner_of`), an acyclic DWA
// over labels 0..3 (or an immediate one) with weights over its local ids.
LocalIdMapTerminalDwa random_part(std::mt19937& rng, const std::function<bool(std::uint32_t)>& owns, bool immediate) {
  LocalIdMapTerminalDwa p;
  Ids states(kRawStates);
  for (auto& c : states) c = rng() % 3;
  // A raw state the part never meets is unmapped in its map; every road
  // takes it as a state of no class there.
  if (rng() % 2) states[rng() % kRawStates] = X;
  Ids tokens(kMaxToken + 1, X);
  for (std::uint32_t k = 0; k <= kMaxToken; ++k) {
    if (owns(k)) tokens[k] = rng() % 3;
  }
  p.id_map.tokenizer_states = map_of(states);
  p.id_map.vocab_tokens = map_of(tokens);
  const std::uint32_t tsids = p.id_map.tokenizer_states.num_classes();
  const auto local_tokens = static_cast<std::uint32_t>(std::max<std::size_t>(1, p.id_map.num_internal_tokens()));
  auto weight = [&] {
    std::vector<std::pair<std::uint32_t, U32RangeSet>> items;
    for (std::uint32_t t = 0; t < tsids; ++t) {
      if (rng() % 3 == 0) continue;
      U32RangeSet s;
      for (std::uint32_t k = 0; k < local_tokens; ++k) {
        if (rng() % 2) s.insert(k, k);
      }
      items.emplace_back(t, std::move(s));
    }
    Weight w = Weight::from_per_tsid_token_sets(items);
    return w.is_empty() ? Weight::from_uniform({0, 0}, U32RangeSet{{0, 0}}) : w;
  };
  p.dwa = DWA::with_start_state();
  if (immediate) {
    const std::uint32_t sink = p.dwa.add_state();
    p.dwa.set_final_weight(sink, Weight::all());
    for (std::int32_t l = 0; l < 4; ++l) {
      if (rng() % 2 || l == 0) p.dwa.add_transition(0, l, sink, weight());
    }
    return p;
  }
  const std::uint32_t n = 2 + rng() % 3;
  while (p.dwa.num_states() < n) p.dwa.add_state();
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t l = 0; l < 4; ++l) {
      if (rng() % 2) p.dwa.add_transition(s, l, s + 1 + rng() % (n - s - 1), weight());
    }
  }
  for (std::uint32_t s = 1; s < n; ++s) {
    if (rng() % 2 || s == n - 1) p.dwa.set_final_weight(s, weight());
  }
  return p;
}

std::vector<std::vector<std::int32_t>> all_words() {
  std::vector<std::vector<std::int32_t>> words = {{}};
  for (std::size_t len = 1; len <= 4; ++len) {
    const std::size_t before = words.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (words[i].size() != len - 1) continue;
      for (std::int32_t l = 0; l < 4; ++l) {
        auto w = words[i];
        w.push_back(l);
        words.push_back(std::move(w));
      }
    }
  }
  return words;
}

// Every word's pairs in the merge equal the union of the parts' pairs.
void expect_union(const std::vector<LocalIdMapTerminalDwa>& parts, const LocalIdMapTerminalDwa& merged) {
  for (const auto& word : all_words()) {
    Pairs want;
    for (const auto& p : parts) {
      const Weight w = p.dwa.eval_word(word);
      ASSERT_FALSE(w.is_full());
      const Pairs d = denote(w, p.id_map);
      want.insert(d.begin(), d.end());
    }
    const Weight got = merged.dwa.eval_word(word);
    if (got.is_full()) {
      ADD_FAILURE() << "full weight for a word";
      continue;
    }
    ASSERT_EQ(denote(got, merged.id_map), want) << ::testing::PrintToString(word);
  }
}

TEST(TerminalMerge, EveryRoadDenotesTheUnion) {
  setenv("KESTRIX_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE", "", 1);
  enum class Entry { Global, ProvenDisjoint, Local };
  struct Case {
    const char* name;
    bool disjoint;
    bool immediate;
    Entry entry;
  };
  const Case cases[] = {
      {"generic road", false, false, Entry::Global},
      {"direct road", true, false, Entry::Global},
      {"immediate road", false, true, Entry::Global},
      {"immediate road, proven disjoint", true, true, Entry::ProvenDisjoint},
      {"local merge, overlapping", false, false, Entry::Local},
      {"local merge, disjoint", true, false, Entry::Local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(19);
    for (int iter = 0; iter < 25; ++iter) {
      const std::size_t n = 2 + rng() % 2;
      std::vector<LocalIdMapTerminalDwa> parts;
      for (std::size_t i = 0; i < n; ++i) {
        auto owns = [&](std::uint32_t k) { return c.disjoint ? k % n == i : rng() % 3 != 0; };
        parts.push_back(random_part(rng, owns, c.immediate));
      }
      LocalIdMapTerminalDwa merged;
      switch (c.entry) {
        case Entry::Global:
          merged = merge_id_maps_and_terminal_dwas(parts, kRawStates, kMaxToken);
          break;
        case Entry::ProvenDisjoint:
          merged = merge_id_maps_and_terminal_dwas_proven_disjoint(parts, kRawStates, kMaxToken);
          break;
        case Entry::Local:
          merged = merge_local_id_maps_and_terminal_dwas(parts, kRawStates, kMaxToken);
          break;
      }
      if (c.immediate) {
        EXPECT_EQ(merged.dwa.num_states(), 2u);
      }
      expect_union(parts, merged);
    }
  }
  unsetenv("KESTRIX_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE");
}

TEST(TerminalMerge, SingleAndEmptyInputs) {
  std::mt19937 rng(2);
  LocalIdMapTerminalDwa one = random_part(rng, [](std::uint32_t) { return true; }, false);
  one.profile.total_ms = 5;
  const InternalIdMap map = one.id_map;
  LocalIdMapTerminalDwa out = merge_id_maps_and_terminal_dwas({one}, kRawStates, kMaxToken);
  EXPECT_EQ(out.id_map, map);
  EXPECT_EQ(out.profile.total_ms, 0.0);
  std::string message;
  try {
    (void)merge_id_maps_and_terminal_dwas({}, kRawStates, kMaxToken);
  } catch (const base::InternalInvariantViolation& v) {
    message = v.message();
  }
  EXPECT_EQ(message, "merge_id_maps_and_terminal_dwas called with empty inputs");
}

TEST(TerminalMerge, ImmediateEdgesAndPhaseSwitch) {
  DWA d = DWA::with_start_state();
  d.add_state();
  const Weight w = Weight::from_uniform({0, 2}, U32RangeSet{{0, 3}});
  d.set_final_weight(1, Weight::from_uniform({1, 1}, U32RangeSet{{2, 9}}));
  d.add_transition(0, 3, 1, w);
  auto edges = immediate_dwa_accepting_edges(d);
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->at(0).second, Weight::from_uniform({1, 1}, U32RangeSet{{2, 3}}));
  d.add_transition(0, -2, 1, w);  // a push label: not immediate
  EXPECT_FALSE(immediate_dwa_accepting_edges(d));

  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{" False ", false}, {"", false}, {"0", false}, {"off", true}, {"no", true}, {"2", true}};
  for (const Case& c : cases) {
    setenv("KESTRIX_COMPACT_MERGED_TERMINAL_DWA", c.value, 1);
    EXPECT_EQ(merged_terminal_dwa_phase_enabled("KESTRIX_COMPACT_MERGED_TERMINAL_DWA", true), c.on) << c.value;
  }
  unsetenv("KESTRIX_COMPACT_MERGED_TERMINAL_DWA");
  EXPECT_TRUE(merged_terminal_dwa_phase_enabled("KESTRIX_COMPACT_MERGED_TERMINAL_DWA", true));
}

TEST(FastUnifiedGlobalIdMap, TokenBuildersAgree) {
  std::mt19937 rng(59);
  for (int iter = 0; iter < 200; ++iter) {
    const std::size_t n = 2 + rng() % 2;
    const bool at_most_two = iter % 2 == 0;
    std::vector<Ids> tokens(n, Ids(kMaxToken + 1, X));
    for (std::uint32_t k = 0; k <= kMaxToken; ++k) {
      std::size_t owners = 0;
      for (std::size_t s = 0; s < n; ++s) {
        if (rng() % 2 && (!at_most_two || owners < 2)) {
          tokens[s][k] = rng() % 3;
          ++owners;
        }
      }
    }
    std::vector<InternalIdMap> maps(n);
    for (std::size_t s = 0; s < n; ++s) {
      maps[s].tokenizer_states = map_of({0});
      maps[s].vocab_tokens = map_of(tokens[s]);
    }
    std::vector<const InternalIdMap*> ptrs;
    for (const auto& m : maps) ptrs.push_back(&m);
    const auto sparse = build_unified_global_token_id_map_sparse_generic(ptrs, kMaxToken);
    const auto wide = build_unified_global_token_id_map_at_most_two_wide(ptrs, kMaxToken);
    if (at_most_two) {
      ASSERT_TRUE(wide);
      EXPECT_EQ(wide->first, sparse.first);
      EXPECT_EQ(wide->second, sparse.second);
    }
    // Every road of the fast builder, whichever builder the switches pick.
    for (const char* two : {"", "FALSE "}) {
      setenv("KESTRIX_TWO_SOURCE_TOKEN_MERGE", two, 1);
      const auto f = build_unified_global_id_map_fast(ptrs, 1, kMaxToken, false, 0, false);
      EXPECT_EQ(f.id_map.vocab_tokens, sparse.first);
      EXPECT_EQ(f.token_lists, sparse.second);
    }
    unsetenv("KESTRIX_TWO_SOURCE_TOKEN_MERGE");
    // The classes refine every source: one (source, class) tuple per class.
    for (const auto& members : sparse.first.internal_to_originals) {
      for (std::size_t s = 0; s < n; ++s) {
        for (std::uint32_t k : members) EXPECT_EQ(tokens[s][k], tokens[s][members.front()]);
      }
    }
  }
}

TEST(FastUnifiedGlobalIdMap, NumberingAndTokenClasses) {
  InternalIdMap one;
  one.tokenizer_states = map_of({1, 0, 1, 2});
  const InternalIdMap* single[] = {&one};
  FastUnifiedGlobalIdMap f = build_unified_global_id_map_fast(single, 4, 0, false, 0, false);
  EXPECT_EQ(f.id_map.tokenizer_states.original_to_internal, (Ids{0, 1, 0, 2}));

  // Tokens 10 (A class 0), 11 (A class 0 and B class 1), 12 (B class 1).
  InternalIdMap a;
  a.tokenizer_states = map_of({0, 1});
  a.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      {X, X, X, X, X, X, X, X, X, X, 0, 0}, 1);
  InternalIdMap b;
  b.tokenizer_states = map_of({1, 0});
  b.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      {X, X, X, X, X, X, X, X, X, X, X, 1, 1}, 2);
  const InternalIdMap* two[] = {&a, &b};
  FastUnifiedGlobalIdMap g = build_unified_global_id_map_fast(two, 2, 12, false, 0, false);
  EXPECT_EQ(g.id_map.vocab_tokens.internal_to_originals, (std::vector<Ids>{{10}, {12}, {11}}));
  EXPECT_EQ(g.token_lists[0], (LocalToGlobal{{0, 2}}));
  EXPECT_EQ(g.token_lists[1], (LocalToGlobal{{}, {1, 2}}));
  // Source orders: the environment's permutation, else the preferred source.
  EXPECT_EQ(g.id_map.tokenizer_states.original_to_internal, (Ids{0, 1}));
  setenv("KESTRIX_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", " 1 , 0", 1);
  EXPECT_EQ(build_unified_global_id_map_fast(two, 2, 12, false, 0, false).id_map.tokenizer_states.original_to_internal,
            (Ids{1, 0}));
  setenv("KESTRIX_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", "1,1", 1);
  EXPECT_EQ(build_unified_global_id_map_fast(two, 2, 12, true, 1, false).id_map.tokenizer_states.original_to_internal,
            (Ids{1, 0}));
  unsetenv("KESTRIX_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER");
  // A raw state unmapped in one source is a class of its own there.
  InternalIdMap c;
  c.tokenizer_states = map_of({0, X});
  const InternalIdMap* with_unmapped[] = {&a, &c};
  FastUnifiedGlobalIdMap h = build_unified_global_id_map_fast(with_unmapped, 2, 12, false, 0, true);
  EXPECT_EQ(h.local_to_global_tsids[1], (LocalToGlobal{{0}}));
  ASSERT_TRUE(h.concatenated);
  EXPECT_EQ((*h.concatenated)[0], (Ids{0}));
}

TEST(TokenNwaMerge, DisjointSourcesSideBySide) {
  setenv("KESTRIX_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE", "", 1);
  // The post-merge phases: none, the source quotient, the quotient then the
  // refinement, the minimisation alone. Each must keep the union.
  struct Post {
    const char* quotient;
    const char* refine;
    const char* minimize;
  };
  const Post posts[] = {{nullptr, nullptr, nullptr}, {"", nullptr, nullptr}, {"1", "1", nullptr}, {nullptr, nullptr, ""}};
  for (const Post& post : posts)
  for (bool proven : {false, true}) {
    SCOPED_TRACE(::testing::Message() << proven << " quotient=" << (post.quotient != nullptr)
                                      << " refine=" << (post.refine != nullptr) << " minimize=" << (post.minimize != nullptr));
    const auto set_or_unset = [](const char* name, const char* value) {
      if (value) setenv(name, value, 1); else unsetenv(name);
    };
    set_or_unset("KESTRIX_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", post.quotient);
    set_or_unset("KESTRIX_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT", post.refine);
    set_or_unset("KESTRIX_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA", post.minimize);
    std::mt19937 rng(43);
    for (int iter = 0; iter < 25; ++iter) {
      const std::size_t n = 2 + rng() % 2;
      std::vector<LocalIdMapTerminalDwa> parts;
      for (std::size_t i = 0; i < n; ++i) {
        parts.push_back(random_part(rng, [&](std::uint32_t k) { return k % n == i; }, false));
      }
      auto merged = proven ? try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(parts, kRawStates, kMaxToken)
                           : try_merge_id_maps_and_token_deterministic_nwa(parts, kRawStates, kMaxToken);
      ASSERT_TRUE(merged);
      // One fused start state; a union that denotes nothing may be minimised
      // down to no state at all.
      if (merged->nwa.states.empty()) {
        EXPECT_TRUE(merged->nwa.start_states.empty());
      } else {
        ASSERT_EQ(merged->nwa.start_states.size(), 1u);
      }
      auto det = weighted_automata::determinize(merged->nwa);
      ASSERT_TRUE(det.ok());
      expect_union(parts, LocalIdMapTerminalDwa{merged->id_map, std::move(det).value(), {}});
    }
  }
  for (const char* name : {"KESTRIX_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE",
                           "KESTRIX_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT",
                           "KESTRIX_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA",
                           "KESTRIX_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE"}) {
    unsetenv(name);
  }
  // Declines: one input, overlapping domains without the promise.
  std::mt19937 rng(1);
  std::vector<LocalIdMapTerminalDwa> overlapping;
  for (int i = 0; i < 2; ++i) overlapping.push_back(random_part(rng, [](std::uint32_t) { return true; }, false));
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa(std::span(overlapping).first(1), kRawStates, kMaxToken));
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa(overlapping, kRawStates, kMaxToken));
  setenv("KESTRIX_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS", "", 1);
  std::string message;
  try {
    (void)try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(overlapping, kRawStates, kMaxToken);
  } catch (const base::InternalInvariantViolation& v) {
    message = v.message();
  }
  unsetenv("KESTRIX_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS");
  EXPECT_EQ(message, "caller-proven token-NWA merge received overlapping vocabulary domains");
}

TEST(ParserMerge, EveryModeDenotesTheUnion) {
  setenv("KESTRIX_VALIDATE_DIRECT_TWO_PARSER_UNION", "", 1);
  struct Case {
    const char* name;
    std::size_t inputs;
    bool disjoint;
    const char* experimental;  // KESTRIX_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION
    const char* singletons;    // KESTRIX_DETERMINIZE_NORMALIZE_SINGLETONS
  };
  const Case cases[] = {
      {"two, exact raw union", 2, false, nullptr, nullptr},
      {"two, direct product", 2, false, "", nullptr},
      {"two, direct product with the singleton shortcut", 2, false, "", ""},
      {"three, disjoint", 3, true, nullptr, nullptr},
      {"three, overlapping", 3, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.experimental) setenv("KESTRIX_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION", c.experimental, 1);
    if (c.singletons) setenv("KESTRIX_DETERMINIZE_NORMALIZE_SINGLETONS", c.singletons, 1);
    std::mt19937 rng(31);
    for (int iter = 0; iter < 25; ++iter) {
      std::vector<LocalIdMapTerminalDwa> parts;
      for (std::size_t i = 0; i < c.inputs; ++i) {
        auto owns = [&](std::uint32_t k) { return c.disjoint ? k % c.inputs == i : rng() % 3 != 0; };
        parts.push_back(random_part(rng, owns, iter % 5 == 0 && i == 0));
      }
      std::vector<artifact::MappedArtifact<DWA>> mapped;
      for (const auto& p : parts) mapped.push_back({p.dwa, p.id_map});
      auto merged = merge_mapped_parser_dwas(std::move(mapped), kRawStates, kMaxToken);
      expect_union(parts, LocalIdMapTerminalDwa::from_mapped(std::move(merged)));
    }
    unsetenv("KESTRIX_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION");
    unsetenv("KESTRIX_DETERMINIZE_NORMALIZE_SINGLETONS");
  }
  unsetenv("KESTRIX_VALIDATE_DIRECT_TWO_PARSER_UNION");
}

TEST(ParserMerge, TopAcceptOverlays) {
  std::mt19937 rng(37);
  auto all = [](std::uint32_t) { return true; };
  for (int iter = 0; iter < 20; ++iter) {
    // Inputs: immediate, ordinary, immediate (three) or immediate, ordinary (two).
    const std::size_t n = iter % 2 ? 3 : 2;
    std::vector<LocalIdMapTerminalDwa> parts;
    for (std::size_t i = 0; i < n; ++i) parts.push_back(random_part(rng, all, i != 1));
    // A final start state keeps the ordinary family from looking immediate.
    parts[1].dwa.set_final_weight(0, Weight::from_uniform({0, 0}, U32RangeSet{{0, 0}}));
    std::vector<artifact::MappedArtifact<DWA>> mapped;
    for (const auto& p : parts) mapped.push_back({p.dwa, p.id_map});
    auto [dwa, overlay] = merge_mapped_parser_dwas_with_top_accept(std::move(mapped), kRawStates, kMaxToken);
    ASSERT_TRUE(overlay);
    // The parser DWA keeps the ordinary family; the overlay, per label, the
    // union of the immediate families' one-label words.
    for (const auto& word : all_words()) {
      const Pairs got = denote(dwa.artifact.eval_word(word), dwa.id_map);
      ASSERT_EQ(got, denote(parts[1].dwa.eval_word(word), parts[1].id_map));
    }
    for (std::int32_t label = 0; label < 4; ++label) {
      Pairs want;
      for (std::size_t i = 0; i < n; i += 2) {
        const Pairs d = denote(parts[i].dwa.eval_word(std::vector<std::int32_t>{label}), parts[i].id_map);
        want.insert(d.begin(), d.end());
      }
      auto it = overlay->find(label);
      const Pairs got = it == overlay->end() ? Pairs{} : denote(it->second, dwa.id_map);
      EXPECT_EQ(got, want) << label;
    }
  }
  std::string message;
  try {
    (void)merge_mapped_parser_dwas_with_top_accept({}, kRawStates, kMaxToken);
  } catch (const base::InternalInvariantViolation& v) {
    message = v.message();
  }
  EXPECT_EQ(message, "merge_mapped_parser_dwas_with_top_accept called with empty inputs");
}

}  // namespace
}  // namespace kestrix::dwa_merge
