#include "kestrix/runtime/dynamic_mask_vocab.h"

#include <gtest/gtest.h>

#include <thread>

#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/guards.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"

namespace kestrix::runtime {
namespace {

using U32s = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<WordMaskPair>;

std::shared_ptr<const DynamicMaskTrie> trie_of(std::vector<std::pair<std::size_t, std::string_view>> tokens) {
  std::vector<vocab::VocabPrefixTree::OwnedPair> pairs;
  for (auto [id, s] : tokens) pairs.emplace_back(id, Bytes(s.begin(), s.end()));
  const auto tree = vocab::VocabPrefixTree::build_owned(std::move(pairs));
  return std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(tree.root()));
}

DynamicMaskAliasStore ordered(std::vector<U32s> lists) {
  return {DynamicMaskAliasStore::Ordered{std::make_shared<const std::vector<U32s>>(std::move(lists))}};
}

template <class F>
std::string stop_message(F f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& e) {
    return e.message();
  }
  return "<no stop>";
}

TEST(DynamicMaskVocab, DefaultRecord) {
  const DynamicMaskVocab v;
  EXPECT_EQ(v.canonical_token_count(), 0u);
  EXPECT_EQ(*v.canonical_original_token_offsets, U32s{0});
  EXPECT_EQ(v.trie->nodes.size(), 1u);
  EXPECT_EQ(*v.node_token_markers, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(v.all_original_token_words->empty());
  EXPECT_FALSE(v.initialized);
  EXPECT_TRUE(std::holds_alternative<DynamicMaskAliasStore::Packed>(v.token_aliases.store));
  const auto text = v.debug();
  EXPECT_EQ(text.rfind("DynamicMaskVocab { trie: ", 0), 0u) << text;
  // Field names appear in declaration order.
  EXPECT_LT(text.find("master_max_safe_chars: 0"), text.find("mask_cache: {0 entries}"));
  EXPECT_LT(text.find("initialized: false"), text.find("mask_source_subset_to_state: [0 items] }"));
}

TEST(DynamicMaskTokenTables, WordMasksBothBuilders) {
  struct Case {
    U32s ids;
    Pairs sorted;
    Pairs first_seen;
  };
  const std::vector<Case> cases = {
      {{3, 40}, {{0, 0x8}, {1, 0x100}}, {{0, 0x8}, {1, 0x100}}},
      {{40, 3}, {{1, 0x100}, {0, 0x8}}, {{1, 0x100}, {0, 0x8}}},
      {{1, 40, 2}, {{0, 0x2}, {1, 0x100}, {0, 0x4}}, {{0, 0x6}, {1, 0x100}}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const U32s offsets{0, static_cast<std::uint32_t>(c.ids.size())};
    const auto [so, sm] = DynamicMaskVocab::build_canonical_original_word_masks_sorted(offsets, c.ids);
    const auto [fo, fm] = DynamicMaskVocab::build_canonical_original_word_masks(offsets, c.ids);
    EXPECT_EQ(*sm, c.sorted) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(*fm, c.first_seen) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(*so, (U32s{0, static_cast<std::uint32_t>(c.sorted.size())}));
    EXPECT_EQ(*fo, (U32s{0, static_cast<std::uint32_t>(c.first_seen.size())}));
  }
}

TEST(DynamicMaskTokenTables, NodeMarkers) {
  struct Case {
    const char* name;
    std::uint32_t token;
    U32s offsets;
    U32s originals;
    std::uint64_t marker;
  };
  const std::vector<Case> cases = {
      {"token 0 with id 0: word 0 bit 0", 0, {0, 1}, {0}, 1},
      {"token 0 over two words", 0, {0, 2}, {0, 40}, 0x8000000000000001ULL},
      {"ids 7 and 9 in one word", 0, {0, 2}, {7, 9}, (1u << 7) | (1u << 9)},
      {"one id in word 2", 0, {0, 1}, {70}, (std::uint64_t{2} << 32) | (1u << 6)},
      {"token with no ids takes the slow form", 1, {0, 1, 1}, {5}, 0x8000000000000002ULL},
  };
  for (const auto& c : cases) {
    std::vector<DynamicMaskTrieNode> nodes(2);
    nodes[1].token_id = c.token;
    const auto m = DynamicMaskVocab::build_node_token_markers(nodes, c.offsets, c.originals);
    EXPECT_EQ(*m, (std::vector<std::uint64_t>{0, c.marker})) << c.name;
  }
  std::vector<DynamicMaskTrieNode> nodes(1);
  nodes[0].token_id = 3;
  EXPECT_EQ(stop_message([&] { DynamicMaskVocab::build_node_token_markers(nodes, U32s{0, 1}, U32s{4}); }),
            "index out of range: canonical token 3 of 1");
}

TEST(DynamicMaskTokenTables, AliasFlatteningAndAllWords) {
  using Packed = DynamicMaskAliasStore::Packed;
  std::vector<std::optional<PackedDynamicMaskTokenAliases>> entries;
  entries.push_back(PackedDynamicMaskTokenAliases{std::uint32_t{4}});
  entries.push_back(std::nullopt);
  entries.push_back(PackedDynamicMaskTokenAliases{U32s{6, 2}});
  const DynamicMaskAliasStore packed{Packed{std::make_shared<const decltype(entries)>(std::move(entries))}};
  const auto [po, pi] = DynamicMaskVocab::flatten_canonical_original_tokens(packed);
  EXPECT_EQ(*po, (U32s{0, 1, 1, 3}));
  EXPECT_EQ(*pi, (U32s{4, 6, 2}));
  const auto [oo, oi] = DynamicMaskVocab::flatten_canonical_original_tokens(ordered({{1}, {}, {2, 3}}));
  EXPECT_EQ(*oo, (U32s{0, 1, 1, 3}));
  EXPECT_EQ(*oi, (U32s{1, 2, 3}));
  EXPECT_EQ(*DynamicMaskVocab::build_all_original_token_words(U32s{0, 63}), (U32s{1, 0x80000000}));
  EXPECT_TRUE(DynamicMaskVocab::build_all_original_token_words(U32s{})->empty());
}

TEST(DynamicMaskVocabBuild, EmptyStoreAndRootOnlyTrie) {
  const auto v = DynamicMaskVocab::from_alias_store_with_slices(std::make_shared<const DynamicMaskTrie>(
                                                                    DynamicMaskTrie::from_vocab_prefix_tree(
                                                                        vocab::VocabPrefixTree::build_owned({}).root())),
                                                                DynamicMaskAliasStore::empty_packed(), nullptr);
  EXPECT_EQ(*v.canonical_original_token_offsets, U32s{0});
  EXPECT_TRUE(v.canonical_original_tokens->empty());
  EXPECT_EQ(*v.canonical_original_word_offsets, U32s{0});
  EXPECT_EQ(*v.node_token_markers, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(v.full_walk_token_markers->empty());
  EXPECT_EQ(*v.subtree_original_token_offsets, U32s{0});
  EXPECT_TRUE(v.all_original_token_words->empty());
  EXPECT_TRUE(v.initialized);
}

TEST(DynamicMaskVocabBuild, ByteIdenticalTokensShareOneFastMarker) {
  // Canonical tokens in byte order: 0 = "a" (ids 7 and 9), 1 = "ab" (id 40), 2 = "b" (id 1).
  const auto trie = trie_of({{0, "a"}, {1, "ab"}, {2, "b"}});
  const auto v = DynamicMaskVocab::from_alias_store_with_slices(trie, ordered({{7, 9}, {40}, {1}}), nullptr);
  EXPECT_EQ((*v.node_token_markers)[1], (1u << 7) | (1u << 9));
  EXPECT_EQ(*v.full_walk_token_markers,
            (std::vector<std::uint64_t>{(1u << 7) | (1u << 9), (std::uint64_t{1} << 32) | (1u << 8), 1u << 1}));
  EXPECT_EQ(*v.subtree_original_tokens, (U32s{7, 9, 40, 1}));
  // Node 1 ("a") covers "a" and "ab"; node 3 ("b") only itself.
  const auto below_a = v.subtree_original_tokens_of(1);
  EXPECT_EQ(U32s(below_a.begin(), below_a.end()), (U32s{7, 9, 40}));
  const auto below_b = v.subtree_original_tokens_of(3);
  EXPECT_EQ(U32s(below_b.begin(), below_b.end()), (U32s{1}));
  EXPECT_EQ(*v.all_original_token_words, (U32s{(1u << 7) | (1u << 9) | (1u << 1), 1u << 8}));
}

TEST(DynamicMaskVocabBuild, FlatStoreSharesArrays) {
  const auto trie = trie_of({{0, "a"}, {1, "b"}});
  const auto offsets = make_shared_u32({0, 2, 3});
  const auto originals = make_shared_u32({5, 33, 8});
  const auto v = DynamicMaskVocab::from_materialized_flat_ordered(trie, offsets, originals);
  const auto& flat = std::get<DynamicMaskAliasStore::Flat>(v.token_aliases.store);
  EXPECT_EQ(flat.offsets.get(), offsets.get());
  EXPECT_EQ(v.canonical_original_token_offsets.get(), offsets.get());
  EXPECT_EQ(v.canonical_original_tokens.get(), originals.get());
  // Identity token order: the subtree tables are the canonical arrays.
  EXPECT_EQ(v.subtree_original_tokens.get(), originals.get());
  EXPECT_EQ((*v.node_token_markers)[1], 0x8000000000000001ULL);
  EXPECT_EQ(*v.canonical_original_word_masks, (Pairs{{0, 1u << 5}, {1, 1u << 1}, {0, 1u << 8}}));
}

TEST(DynamicMaskVocabBuild, FlatOffsetChecks) {
  const auto trie = trie_of({{0, "a"}});
  struct Case {
    U32s offsets;
    std::size_t originals;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0, 2, 1}, 1, "assertion failed: offsets never decrease"},
      {{1, 1}, 1, "assertion failed: offsets start with 0"},
      {{}, 0, "assertion failed: offsets start with 0"},
      {{0, 2}, 1, "assertion failed: the last offset equals the number of original ids"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_message([&] {
                DynamicMaskVocab::from_materialized_flat_ordered(trie, make_shared_u32(c.offsets),
                                                                 make_shared_u32(U32s(c.originals, 0)));
              }),
              c.message)
        << ::testing::PrintToString(c.offsets);
  }
}

TEST(DynamicMaskVocabBuild, OrderedWithInPlaceJoinMatchesFlattening) {
  // A first list of 4096 ids with room for all: joined in place into a Flat store.
  auto big = std::make_shared<std::vector<U32s>>();
  U32s first(4096);
  for (std::uint32_t i = 0; i < first.size(); ++i) first[i] = i;
  first.reserve(4100);
  big->push_back(std::move(first));
  big->push_back({5000, 5001});
  const auto trie = trie_of({{0, "a"}, {1, "b"}});
  const auto joined = DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(trie, std::move(big), nullptr);
  EXPECT_TRUE(std::holds_alternative<DynamicMaskAliasStore::Flat>(joined.token_aliases.store));
  EXPECT_EQ(*joined.canonical_original_token_offsets, (U32s{0, 4096, 4098}));

  auto small = std::make_shared<std::vector<U32s>>(std::vector<U32s>{{3}, {1, 2}});
  const auto kept = DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(trie, small, nullptr);
  EXPECT_TRUE(std::holds_alternative<DynamicMaskAliasStore::Ordered>(kept.token_aliases.store));
  EXPECT_EQ(*kept.canonical_original_tokens, (U32s{3, 1, 2}));
  EXPECT_EQ(*kept.all_original_token_words, (U32s{0xE}));
}

TEST(DynamicMaskVocabBuild, LargeOrderedBuildIsTheSameOnOneOrManyThreads) {
  // 5000 two-byte tokens in byte order, each with one or two ids: past the
  // size where the four table builds fan out.
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) words.push_back({static_cast<char>('a' + i / 200), static_cast<char>(i % 200 + 1)});
  std::sort(words.begin(), words.end());
  std::vector<std::pair<std::size_t, std::string_view>> tokens;
  U32s offsets{0}, originals;
  for (std::size_t i = 0; i < words.size(); ++i) {
    tokens.push_back({i, words[i]});
    originals.push_back(static_cast<std::uint32_t>(3 * i));
    if (i % 7 == 0) originals.push_back(static_cast<std::uint32_t>(3 * i + 1));
    offsets.push_back(static_cast<std::uint32_t>(originals.size()));
  }
  const auto trie = trie_of(tokens);
  auto build = [&](int threads) {
    oneapi::tbb::task_arena arena(threads);
    return arena.execute([&] {
      return DynamicMaskVocab::from_materialized_flat_ordered(trie, make_shared_u32(offsets), make_shared_u32(originals));
    });
  };
  const auto one = build(1);
  const auto many = build(4);
  EXPECT_EQ(*one.canonical_original_word_masks, *many.canonical_original_word_masks);
  EXPECT_EQ(*one.node_token_markers, *many.node_token_markers);
  EXPECT_EQ(*one.full_walk_token_markers, *many.full_walk_token_markers);
  EXPECT_EQ(*one.subtree_original_tokens, *many.subtree_original_tokens);
  EXPECT_EQ(*one.all_original_token_words, *many.all_original_token_words);
  EXPECT_EQ(many.subtree_original_tokens->size(), originals.size());
}

std::vector<std::shared_ptr<const DynamicMaskSliceTrie>> master_slice(
    std::vector<std::tuple<std::uint16_t, std::uint32_t, std::string>> refs_spec) {
  std::vector<PartitionedTokenRef> refs;
  for (const auto& [cls, token, bytes] : refs_spec) {
    refs.push_back({cls, token, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())});
  }
  auto slice = std::make_shared<DynamicMaskSliceTrie>();
  slice->cache_id = DynamicMaskSliceTrie::kMasterSlice;
  slice->trie = std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_partitioned_token_refs(refs));
  return {slice};
}

TEST(DynamicMaskVocabBuild, MasterSliceRows) {
  // Canonical tokens 0 "a" (id 10), 1 "b" (id 11), 2 "c" (id 12) with
  // classes 2, 0x8001 and 0.
  const auto trie = trie_of({{0, "a"}, {1, "b"}, {2, "c"}});
  const auto slices = master_slice({{0, 2, "c"}, {2, 0, "a"}, {0x8001, 1, "b"}});
  const auto v = DynamicMaskVocab::from_alias_store_with_slices(trie, ordered({{10}, {11}, {12}}), &slices);
  EXPECT_EQ(v.master_max_safe_chars, 2u);
  const U32s none{0}, b{1u << 11}, ab{(1u << 10) | (1u << 11)};
  EXPECT_EQ(*v.master_admitted_words, (std::vector<U32s>{none, b, b, b, ab, ab}));
  EXPECT_TRUE(v.slice_leftovers->empty());

  // A master slice that misses canonical token 2 is declined.
  const auto partial = master_slice({{2, 0, "a"}, {0x8001, 1, "b"}});
  const auto w = DynamicMaskVocab::from_alias_store_with_slices(trie, ordered({{10}, {11}, {12}}), &partial);
  EXPECT_TRUE(w.master_admitted_words->empty());
  EXPECT_EQ(w.master_max_safe_chars, 0u);
  EXPECT_EQ(*w.canonical_original_word_masks, *v.canonical_original_word_masks);
}

DynamicMaskStateKey key(std::uint32_t state) {
  return {{DynamicMaskLexerStateKey{DynamicMaskLexerStateKey::Exact{state}}, {}}};
}

DynamicMaskStatePredicate equals(const DynamicMaskStateKey& k) {
  return [k](const DynamicMaskStateKey& stored) { return stored == k; };
}

TEST(DynamicMaskVocabRuntime, CopiesShareCachesFreshInstancesDoNot) {
  const auto trie = trie_of({{0, "a"}, {1, "b"}});
  const auto base = DynamicMaskVocab::from_alias_store_with_slices(trie, ordered({{0}, {1}}), nullptr);
  const auto copy = base.clone();
  const U32s mask{0x3};
  copy.cache_mask(key(1), 11, mask, false);
  base.cache_mask(key(2), 12, mask, false);
  U32s out(1);
  EXPECT_TRUE(base.copy_cached_mask_with_predicate(11, equals(key(1)), out));
  EXPECT_TRUE(copy.copy_cached_mask_with_predicate(12, equals(key(2)), out));
  base.cache_pending_guard_blocked_mask(std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}, {7});

  const auto fresh = base.fresh_runtime_instance();
  EXPECT_FALSE(fresh.has_cached_mask_with_predicate(11, equals(key(1))));
  EXPECT_FALSE(fresh.has_cached_mask_with_predicate(12, equals(key(2))));
  EXPECT_EQ(fresh.cached_pending_guard_blocked_mask(std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}}),
            nullptr);
  EXPECT_EQ(fresh.trie.get(), base.trie.get());
  EXPECT_EQ(fresh.node_token_markers.get(), base.node_token_markers.get());
  EXPECT_TRUE(fresh.initialized);
  EXPECT_FALSE(fresh.mask_cache->value.entry_cap.has_value());
  // Results stored through one instance never reach a sibling or the base.
  const auto sibling = base.fresh_runtime_instance();
  fresh.cache_mask(key(3), 13, mask, false);
  EXPECT_FALSE(sibling.has_cached_mask_with_predicate(13, equals(key(3))));
  EXPECT_FALSE(base.has_cached_mask_with_predicate(13, equals(key(3))));
  EXPECT_TRUE(fresh.clone().has_cached_mask_with_predicate(13, equals(key(3))));
}

TEST(DynamicMaskVocabRuntime, MaterializePendingSource) {
  DynamicMaskVocab v;
  std::vector<vocab::VocabPrefixTree::OwnedPair> pairs;
  pairs.emplace_back(0, Bytes{'x'});
  pairs.emplace_back(1, Bytes{'y'});
  v.pending_source = DynamicMaskVocabSource{
      std::make_shared<const vocab::VocabPrefixTree>(vocab::VocabPrefixTree::build_owned(std::move(pairs))),
      std::make_shared<const std::vector<U32s>>(std::vector<U32s>{{4}, {2, 3}})};
  EXPECT_TRUE(v.materialize_pending_source());
  EXPECT_TRUE(v.initialized);
  EXPECT_FALSE(v.pending_source.has_value());
  EXPECT_EQ(*v.subtree_original_tokens, (U32s{4, 2, 3}));
  const auto trie = v.trie;
  EXPECT_FALSE(v.materialize_pending_source());
  EXPECT_EQ(v.trie.get(), trie.get());
}

TEST(DynamicMaskVocabRuntime, ProjectionStates) {
  DynamicMaskVocab v;
  EXPECT_EQ(v.mask_projection_state(17), 17u);
  v.full_to_mask_state = make_shared_u32({0, 0, 1});
  EXPECT_EQ(v.mask_projection_state(2), 1u);
  EXPECT_EQ(v.mask_projection_state(3), 3u);  // beyond the map: unchanged
  v.mask_state_source_subsets = std::make_shared<const std::vector<SharedU32>>(
      std::vector<SharedU32>{make_shared_u32({0}), make_shared_u32({1}), make_shared_u32({0, 1})});
  v.mask_source_subset_to_state = std::make_shared<const std::map<U32s, std::uint32_t>>(
      std::map<U32s, std::uint32_t>{{{0}, 0}, {{1}, 1}, {{0, 1}, 2}});
  EXPECT_EQ(v.mask_projection_state_for_projection_states(U32s{1, 0}), 2u);
  EXPECT_EQ(v.mask_projection_state_for_projection_states(U32s{1, 1}), 1u);
  EXPECT_EQ(v.mask_projection_state_for_projection_states(U32s{0, 9}), std::nullopt);
  EXPECT_EQ(v.mask_projection_state_for_projection_states(U32s{}), std::nullopt);
}

lexer::Tokenizer tokenizer_with_epsilon(bool epsilon) {
  lexer::DFA dfa(3);
  if (epsilon) dfa.add_epsilon_transition(0, 1);
  dfa.add_transition(0, 'a', 2);
  return lexer::Tokenizer::from_parts(std::move(dfa), 0, std::make_shared<const std::vector<lexer::Expr>>());
}

TEST(DynamicMaskVocabRuntime, SourceStatesThroughEpsilonClosures) {
  const auto tokenizer = tokenizer_with_epsilon(true);
  DynamicMaskVocab v;
  EXPECT_EQ(v.mask_runtime_state_for_source_states(tokenizer, U32s{0}), std::nullopt);  // no subsets installed
  v.mask_source_subset_to_state = std::make_shared<const std::map<U32s, std::uint32_t>>(
      std::map<U32s, std::uint32_t>{{{0, 1}, 5}, {{2}, 6}, {{0, 1, 2}, 7}});
  struct Case {
    U32s states;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {{0}, 5}, {{0, 0}, 5}, {{2, 0}, 7}, {{2}, 6}, {{1}, std::nullopt}, {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v.mask_runtime_state_for_source_states(tokenizer, c.states), c.want)
        << ::testing::PrintToString(c.states);
  }
}

TEST(DynamicMaskVocabRuntime, PrepareMaskExecution) {
  const auto plain = tokenizer_with_epsilon(false);
  DynamicMaskVocab v;
  v.mask_projection_to_determinized = make_shared_u32({3});
  v.prepare_mask_execution(plain, 4);
  ASSERT_NE(v.mask_tokenizer_fast_transitions, nullptr);
  EXPECT_EQ(v.mask_tokenizer_fast_transitions->state_count(), 3u);
  EXPECT_TRUE(v.mask_projection_to_determinized->empty());
  EXPECT_EQ(v.mask_tokenizer, nullptr);

  // An installed mask tokenizer is the source.
  lexer::DFA one(1);
  v.mask_tokenizer = std::make_shared<const lexer::Tokenizer>(
      lexer::Tokenizer::from_parts(std::move(one), 0, std::make_shared<const std::vector<lexer::Expr>>()));
  v.prepare_mask_execution(plain, 4);
  ASSERT_NE(v.mask_tokenizer_fast_transitions, nullptr);
  EXPECT_EQ(v.mask_tokenizer_fast_transitions->state_count(), 1u);

  // A source with epsilon transitions is determinised and becomes the mask
  // tokenizer; state 0 and state 1 (its closure is {1}) get separate states.
  DynamicMaskVocab w;
  w.prepare_mask_execution(tokenizer_with_epsilon(true), 4);
  ASSERT_NE(w.mask_tokenizer, nullptr);
  EXPECT_FALSE(w.mask_tokenizer->has_epsilon_transitions());
  EXPECT_EQ(*w.full_to_mask_state, (U32s{0, 1, 2}));
  ASSERT_EQ(w.mask_state_source_subsets->size(), 3u);
  EXPECT_EQ(*(*w.mask_state_source_subsets)[0], (U32s{0, 1}));
  EXPECT_EQ(w.mask_runtime_state_for_source_states(tokenizer_with_epsilon(true), U32s{0}), 0u);
  EXPECT_NE(w.mask_tokenizer_fast_transitions, nullptr);

  // A zero horizon is over every budget: nothing changes.
  DynamicMaskVocab z;
  z.mask_projection_to_determinized = make_shared_u32({3});
  z.prepare_mask_execution(tokenizer_with_epsilon(true), 0);
  EXPECT_EQ(z.mask_tokenizer, nullptr);
  EXPECT_EQ(*z.mask_projection_to_determinized, U32s{3});
}

TEST(DynamicMaskVocabRuntime, InheritLexerMetadataKeepsOwnTablesAndResultCache) {
  DynamicMaskVocab donor;
  donor.full_to_mask_state = make_shared_u32({0, 0});
  donor.projected_terminal_quotients_prepared = true;
  const auto trie = trie_of({{0, "a"}});
  auto v = DynamicMaskVocab::from_alias_store_with_slices(trie, ordered({{1}}), nullptr);
  const auto own_cache = v.mask_cache;
  v.inherit_dynamic_lexer_metadata_from(donor);
  EXPECT_EQ(v.full_to_mask_state.get(), donor.full_to_mask_state.get());
  EXPECT_EQ(v.runtime_projected_terminal_quotient_cache.get(), donor.runtime_projected_terminal_quotient_cache.get());
  EXPECT_TRUE(v.projected_terminal_quotients_prepared);
  EXPECT_EQ(v.mask_cache.get(), own_cache.get());
  EXPECT_EQ(v.trie.get(), trie.get());
  EXPECT_EQ(v.mask_projection_state(1), 0u);
}

TEST(DynamicMaskSideCaches, DenseSubsetTables) {
  const DynamicMaskVocab v;
  DynamicDenseSubset16 first;
  first.base_state_count = 10;
  first.subsets.push_back({1, 2});
  const auto kept = v.cache_dense_subset16({1, 2}, std::move(first));
  const auto again = v.cache_dense_subset16({1, 2}, DynamicDenseSubset16{});
  EXPECT_EQ(again.get(), kept.get());
  const auto hit = v.cached_dense_subset16_state_for_subset(U32s{1, 2});
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->second, 10u);
  EXPECT_EQ(v.cached_dense_subset16_state_for_subset(U32s{1}), std::nullopt);
  for (std::uint32_t i = 0; i < 255; ++i) v.cache_dense_subset16({100 + i}, DynamicDenseSubset16{});
  EXPECT_NE(v.cached_dense_subset16(U32s{1, 2}), nullptr);  // 256 entries: still kept
  const auto newest = v.cache_dense_subset16({9999}, DynamicDenseSubset16{});
  EXPECT_EQ(v.dense_subset16_cache->value.size(), 1u);
  EXPECT_EQ(v.cached_dense_subset16(U32s{9999}).get(), newest.get());
}

// The cache is bounded by bytes too: a table larger than the bound alone is
// handed back for its walk and not stored; one that would take the cache
// past the bound empties it first. (The rows are counted, never read, so
// the tables here hold empty row slots.)
TEST(DynamicMaskSideCaches, DenseSubsetTablesAreBoundedByBytes) {
  const std::size_t row = DynamicMaskVocab::dense_subset16_bytes([] {
    DynamicDenseSubset16 one;
    one.rows.resize(1);
    return one;
  }()) - DynamicMaskVocab::dense_subset16_bytes(DynamicDenseSubset16{});
  const auto table_of = [&](std::size_t bytes) {
    DynamicDenseSubset16 t;
    t.rows.resize(bytes / row);
    return t;
  };
  const std::size_t bound = DynamicMaskVocab::kDenseSubset16CacheBytes;
  const DynamicMaskVocab v;
  const auto huge = v.cache_dense_subset16({1, 2}, table_of(bound + row));
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(huge->rows.size(), (bound + row) / row);
  EXPECT_EQ(v.cached_dense_subset16(U32s{1, 2}), nullptr);
  EXPECT_EQ(v.dense_subset16_cache_bytes(), 0u);

  // Two tables of just over half the bound each: the second empties the cache.
  const auto first = v.cache_dense_subset16({3, 4}, table_of(bound / 2 + row));
  EXPECT_EQ(v.cached_dense_subset16(U32s{3, 4}).get(), first.get());
  EXPECT_GT(v.dense_subset16_cache_bytes(), bound / 2);
  const auto second = v.cache_dense_subset16({5, 6}, table_of(bound / 2 + row));
  EXPECT_EQ(v.cached_dense_subset16(U32s{3, 4}), nullptr);
  EXPECT_EQ(v.cached_dense_subset16(U32s{5, 6}).get(), second.get());
  EXPECT_LE(v.dense_subset16_cache_bytes(), bound);
}

TEST(DynamicMaskSideCaches, SliceContainmentIsTaggedApartFromPartitionEntries) {
  const DynamicMaskVocab v;
  v.projected_terminal_partition_cache->value[PartitionKey{1, 2, 5}] = false;
  v.cache_direct_slice_contained(1, 2, 5, true);
  EXPECT_EQ(v.cached_direct_slice_contained(1, 2, 5), true);
  EXPECT_EQ((v.projected_terminal_partition_cache->value.at(PartitionKey{1, 2, 5 | 0xC0000000u})), true);
  EXPECT_EQ((v.projected_terminal_partition_cache->value.at(PartitionKey{1, 2, 5})), false);
  EXPECT_EQ(v.cached_direct_slice_contained(1, 2, 6), std::nullopt);
}

TEST(DynamicMaskSideCaches, WideFrontierIndexHoldsItsNode) {
  const DynamicMaskVocab v;
  std::weak_ptr<int> watch;
  const void* address = nullptr;
  {
    auto node = std::make_shared<int>(1);
    watch = node;
    address = node.get();
    v.cache_direct_regular_wide_frontier_index(node, 3);
    v.cache_direct_regular_wide_frontier_index(node, 4);
  }
  // The entry keeps the node alive, so its address cannot name another node.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(v.cached_direct_regular_wide_frontier_index(address), 4u);
}

TEST(DynamicMaskSideCaches, WideFrontierIndexIsBoundedAndReleasesNodesWhenEmptied) {
  const DynamicMaskVocab v;
  std::vector<std::weak_ptr<int>> watches;
  for (std::size_t i = 0; i < DynamicMaskVocab::kBoundedCacheEntries; ++i) {
    auto node = std::make_shared<int>(static_cast<int>(i));
    watches.push_back(node);
    v.cache_direct_regular_wide_frontier_index(node, i);
  }
  EXPECT_EQ(v.direct_regular_wide_frontier_index_cache->value.size(), DynamicMaskVocab::kBoundedCacheEntries);
  // Refreshing a held node does not empty the full map.
  v.cache_direct_regular_wide_frontier_index(watches[0].lock(), 7);
  EXPECT_EQ(v.direct_regular_wide_frontier_index_cache->value.size(), DynamicMaskVocab::kBoundedCacheEntries);
  // One node more empties it and lets the old nodes go.
  auto extra = std::make_shared<int>(-1);
  v.cache_direct_regular_wide_frontier_index(extra, 1);
  EXPECT_EQ(v.direct_regular_wide_frontier_index_cache->value.size(), 1u);
  EXPECT_TRUE(watches[1].expired());
  EXPECT_EQ(v.cached_direct_regular_wide_frontier_index(extra.get()), 1u);
}

TEST(DynamicMaskSideCaches, LazyUnionTryLockDoesNotWait) {
  const DynamicMaskVocab v;
  auto held = v.lock_lazy_union_cache();
  bool got = true;
  std::thread other([&] { got = v.try_lock_lazy_union_cache().has_value(); });
  other.join();
  EXPECT_FALSE(got);
  held.unlock();
  EXPECT_TRUE(v.try_lock_lazy_union_cache().has_value());
}

}  // namespace
}  // namespace kestrix::runtime
