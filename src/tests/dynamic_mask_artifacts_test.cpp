#include "runtime/constraint/dynamic_mask_artifacts.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/compiler/runtime_dynamic_vocab.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

using base::testing::ScopedEnv;
using U32s = std::vector<std::uint32_t>;

std::shared_ptr<Constraint> constraint_with_tokens(const std::map<std::uint32_t, Bytes>& tokens) {
  auto c = testing::anbn_constraint();
  c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(tokens);
  return c;
}

// The ids set in a mask row.
U32s ids_of(const std::vector<std::uint32_t>& words) {
  U32s out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint32_t b = 0; b < 32; ++b) {
      if ((words[w] >> b) & 1) out.push_back(static_cast<std::uint32_t>(32 * w + b));
    }
  }
  return out;
}

U32s sorted(std::span<const std::uint32_t> s) {
  U32s v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DynamicMaskVocabBuild, MergesByteIdenticalTokensAndPartitionsTheRoot) {
  // "" is the root's own token; "a" twice is one Many alias.
  const auto c = constraint_with_tokens({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "a"}, {4, ""}, {5, " "}, {6, "\"x"}});
  const DynamicMaskVocab v = build_dynamic_mask_vocab(*c);
  ASSERT_TRUE(v.initialized);
  const auto& packed = *std::get<DynamicMaskAliasStore::Packed>(v.token_aliases.store).entries;
  // Alias ids follow byte order: "", " ", "\"x", "a", "ab", "b".
  ASSERT_EQ(packed.size(), 6u);
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(packed[3]->ids), (U32s{0, 3}));
  EXPECT_EQ(std::get<std::uint32_t>(packed[0]->ids), 4u);
  EXPECT_EQ(std::get<std::uint32_t>(packed[5]->ids), 1u);

  const auto& root = v.trie->nodes[0];
  EXPECT_EQ(root.token_id, std::optional<std::uint32_t>(0));
  ASSERT_GE(root.child_len, 2u);  // several character-type classes
  for (const auto& e : v.trie->children(0)) EXPECT_EQ(e.byte_len, 0u);
  EXPECT_EQ(root.subtree_max_byte_len, 2u);
  EXPECT_EQ(sorted(v.subtree_original_tokens_of(0)), (U32s{0, 1, 2, 3, 4, 5, 6}));

  // A pure function of the token bytes.
  const DynamicMaskVocab again = build_dynamic_mask_vocab(*c);
  EXPECT_EQ(*again.trie, *v.trie);
  EXPECT_EQ(*again.canonical_original_tokens, *v.canonical_original_tokens);
}

TEST(DynamicMaskVocabBuild, SharedPrefixSplitsUnderOnePartition) {
  // abc and abd share "ab": one edge to a node without token, then c and d.
  const auto c = constraint_with_tokens({{0, "abc"}, {1, "abd"}});
  const DynamicMaskVocab v = build_dynamic_mask_vocab(*c);
  const auto& t = *v.trie;
  ASSERT_EQ(t.nodes[0].child_len, 1u);
  const auto partition = t.children(0)[0].child;
  ASSERT_EQ(t.children(partition).size(), 1u);
  const auto ab = t.children(partition)[0];
  const auto label = t.label(ab);
  EXPECT_EQ(std::string(label.begin(), label.end()), "ab");
  EXPECT_FALSE(t.nodes[ab.child].token_id.has_value());
  std::vector<std::string> below;
  for (const auto& e : t.children(ab.child)) below.emplace_back(t.label(e).begin(), t.label(e).end());
  EXPECT_EQ(below, (std::vector<std::string>{"c", "d"}));
}

struct SliceVocab {
  std::shared_ptr<Constraint> constraint;
  DynamicMaskVocab vocab;
};

// 0 "a" safe 1 char; 1 " " safe and whitespace; 2 "\"a" neither; 3 "\n"
// whitespace only; 4 "ab" safe 2 chars; 5 "é" safe 1 char (2 bytes);
// 6 "a" again.
SliceVocab slice_vocab() {
  SliceVocab s;
  s.constraint = constraint_with_tokens(
      {{0, "a"}, {1, " "}, {2, "\"a"}, {3, "\n"}, {4, "ab"}, {5, "\xC3\xA9"}, {6, "a"}});
  s.vocab = build_dynamic_mask_vocab(*s.constraint);
  return s;
}

TEST(SliceLeftovers, ClassifiesTokensAndBuildsAdmittedRows) {
  auto s = slice_vocab();
  prepare_slice_leftovers(*s.constraint, s.vocab);
  const auto& slices = *s.vocab.slice_leftovers;
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0]->cache_id, 0u);
  EXPECT_EQ(slices[1]->cache_id, 3u);
  EXPECT_EQ(slices[2]->cache_id, 512u);

  EXPECT_EQ(ids_of(*slices[0]->slice_original_token_words), (U32s{0, 1, 4, 5, 6}));
  EXPECT_EQ(slices[0]->slice_max_token_byte_len, 2u);
  EXPECT_TRUE(slices[0]->slice_token_bytes.contains(0xC3));
  EXPECT_FALSE(slices[0]->slice_token_bytes.contains('"'));
  EXPECT_EQ(ids_of(*slices[1]->slice_original_token_words), (U32s{1, 3}));
  EXPECT_EQ(slices[1]->slice_max_token_byte_len, 1u);
  EXPECT_TRUE(slices[2]->slice_original_token_words->empty());
  // The safe and whitespace slices carry an empty trie; the master trie holds
  // every distinct string.
  EXPECT_EQ(slices[0]->trie->nodes.size(), 1u);
  EXPECT_EQ(sorted(std::span<const std::uint32_t>(*slices[2]->subtree_original_tokens)),
            (U32s{0, 1, 2, 3, 4, 5, 6}));

  // The space is safe with one character and flagged as whitespace.
  const auto& classes = slices[2]->trie->root_layout_classes;
  EXPECT_NE(std::find(classes.begin(), classes.end(), 0x8001), classes.end());
  EXPECT_NE(std::find(classes.begin(), classes.end(), 0x8000), classes.end());  // "\n"

  ASSERT_EQ(s.vocab.master_max_safe_chars, 2u);
  const auto& rows = *s.vocab.master_admitted_words;
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<U32s> want = {{}, {1, 3}, {0, 1, 5, 6}, {0, 1, 3, 5, 6}, {0, 1, 4, 5, 6}, {0, 1, 3, 4, 5, 6}};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(ids_of(rows[i]), want[i]) << "row " << i;
  EXPECT_EQ(s.vocab.master_residual_ops->size(), 6u);

  // A second call keeps the installed slices.
  const auto before = s.vocab.slice_leftovers;
  prepare_slice_leftovers(*s.constraint, s.vocab);
  EXPECT_EQ(s.vocab.slice_leftovers, before);
}

TEST(SliceLeftovers, WithoutSafeTokensTheAdmittedRowsAreEmptyAndWhitespace) {
  auto c = constraint_with_tokens({{0, "\""}, {1, "\t"}});
  auto v = build_dynamic_mask_vocab(*c);
  prepare_slice_leftovers(*c, v);
  EXPECT_EQ(v.master_max_safe_chars, 0u);
  ASSERT_EQ(v.master_admitted_words->size(), 2u);
  EXPECT_EQ(ids_of((*v.master_admitted_words)[0]), U32s{});
  EXPECT_EQ(ids_of((*v.master_admitted_words)[1]), U32s{1});
}

TEST(SliceLeftovers, BoundedWordSliceOnlyOnRequest) {
  struct Case {
    std::optional<std::string> limit;
    bool contains_abc;  // "abc" (3 bytes) lies in the slice of limit N
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"2", false}, {"0", true}, {"+9", true}};
  for (const auto& k : cases) {
    ScopedEnv on("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE", "1");
    ScopedEnv limit("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES", k.limit);
    auto c = constraint_with_tokens({{0, "abc"}, {1, " x"}, {2, "\n"}});
    auto v = build_dynamic_mask_vocab(*c);
    prepare_slice_leftovers(*c, v);
    ASSERT_EQ(v.slice_leftovers->size(), 4u);
    const auto& word = *(*v.slice_leftovers)[3];
    EXPECT_EQ(word.cache_id, 64u);
    const U32s members = k.contains_abc ? U32s{0, 1} : U32s{1};
    EXPECT_EQ(ids_of(*word.slice_original_token_words), members) << k.limit.value_or("unset");
    // The leftover trie holds exactly the tokens outside the slice.
    U32s outside = {2};
    if (!k.contains_abc) outside.insert(outside.begin(), 0);
    EXPECT_EQ(sorted(std::span<const std::uint32_t>(*word.subtree_original_tokens)), outside);
  }
  ScopedEnv off("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE", std::nullopt);
  auto c = constraint_with_tokens({{0, "abc"}});
  auto v = build_dynamic_mask_vocab(*c);
  prepare_slice_leftovers(*c, v);
  EXPECT_EQ(v.slice_leftovers->size(), 3u);
}

TEST(MasterResidualOps, CountsSubtreesUntilAClassIsAdmitted) {
  // Root children: class 1 "a" subtree {a, ab} (3 ops), class 0x8001 " "
  // (1 op), class 0 "\"" (1 op).
  auto c = constraint_with_tokens({{0, "a"}, {1, "ab"}, {2, " "}, {3, "\""}});
  auto v = build_dynamic_mask_vocab(*c);
  prepare_slice_leftovers(*c, v);
  const auto& master = *v.slice_by_cache_id(DynamicMaskSliceTrie::kMasterSlice)->trie;
  // Four root partitions, each one op for its empty label plus its bytes:
  // "\"" (key 0) 2, "a" (1) 2, "ab" (2) 3, " " (0x8001) 2.
  ASSERT_EQ(master.full_walk_ops.size(), 9u);
  // j = 0: nothing settled, the flagged space costs one op in odd entries;
  // j = 1: "a" and the space (class 1) cost one each; j = 2: "ab" too.
  // The quote (class 0) always costs its whole subtree.
  EXPECT_EQ(*v.master_residual_ops, (U32s{9, 8, 7, 7, 5, 5}));
  // A grammar-quotiented vocabulary has none.
  v.grammar_quotiented = true;
  v.rebuild_master_residual_ops_from_master_trie();
  EXPECT_TRUE(v.master_residual_ops->empty());
}

// Brute force: the closed state set after reading `bytes` from the closure
// of `start`, stepping every member and closing the targets.
std::set<std::uint32_t> brute_force(const lexer::Tokenizer& t, std::uint32_t start, const std::string& bytes) {
  const auto closure = [&](std::uint32_t s) {
    const auto c = t.singleton_epsilon_closure(s);
    return std::set<std::uint32_t>(c.begin(), c.end());
  };
  std::set<std::uint32_t> cur = closure(start);
  for (unsigned char b : bytes) {
    std::set<std::uint32_t> next;
    for (auto m : cur) {
      if (const auto to = t.step(m, b)) {
        const auto c = closure(*to);
        next.insert(c.begin(), c.end());
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Terminals 0 "ab", 1 "ac", 2 "a+" and "x", joined by epsilon edges from
// state 0 (which also reads 'x' itself, so it is no pure dispatcher); the
// loop of "a+" runs through an epsilon edge back to its start.
lexer::Tokenizer epsilon_tokenizer() {
  lexer::DFA dfa(10);
  for (std::uint32_t to : {1u, 4u, 7u}) dfa.add_epsilon_transition(0, to);
  dfa.add_transition(0, 'x', 9);
  dfa.add_transition(1, 'a', 2);
  dfa.add_transition(2, 'b', 3);
  dfa.add_transition(4, 'a', 5);
  dfa.add_transition(5, 'c', 6);
  dfa.add_transition(7, 'a', 8);
  dfa.add_epsilon_transition(8, 7);
  const std::vector<std::pair<U32s, U32s>> meta = {
      {{}, {0, 1, 2}}, {{}, {0}}, {{}, {0}}, {{0}, {}}, {{}, {1}},
      {{}, {1}},       {{1}, {}}, {{}, {2}}, {{2}, {2}}, {{2}, {}}};
  for (std::uint32_t s = 0; s < meta.size(); ++s) {
    dfa.overwrite_state_metadata(s, ds::BitSet::from_sparse_u32(3, meta[s].first),
                                 ds::BitSet::from_sparse_u32(3, meta[s].second));
  }
  return lexer::Tokenizer::from_parts(std::move(dfa), 3, std::make_shared<const std::vector<lexer::Expr>>());
}

TEST(HorizonDeterminization, AgreesWithTheTokenizerFromEveryProjectedState) {
  const auto tok = epsilon_tokenizer();
  ASSERT_TRUE(tok.has_epsilon_transitions());
  constexpr std::size_t kHorizon = 3;
  const auto det = try_horizon_determinization_all_starts(tok, kHorizon, 1000, 100000);
  ASSERT_TRUE(det.has_value());
  const auto& d = *det->tokenizer;
  EXPECT_FALSE(d.has_epsilon_transitions());
  ASSERT_EQ(det->start_map.size(), tok.num_states());

  // Every string over a, b, c, x of up to the horizon, from every source state.
  std::vector<std::string> strings = {""};
  for (std::size_t len = 1; len <= kHorizon; ++len) {
    const std::size_t before = strings.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (strings[i].size() != len - 1) continue;
      for (char ch : std::string("abcxy")) strings.push_back(strings[i] + ch);
    }
  }
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    for (const auto& str : strings) {
      const auto want = brute_force(tok, s, str);
      std::optional<std::uint32_t> at = det->start_map[s];
      for (unsigned char b : str) {
        if (at) at = d.step(*at, b);
      }
      if (want.empty()) {
        EXPECT_FALSE(at.has_value()) << "state " << s << " string " << str;
        continue;
      }
      ASSERT_TRUE(at.has_value()) << "state " << s << " string " << str;
      const auto& subset = det->source_subsets[*at];
      EXPECT_EQ(std::set<std::uint32_t>(subset.begin(), subset.end()), want) << "state " << s << " string " << str;
      for (std::uint32_t term = 0; term < tok.num_terminals(); ++term) {
        bool fin = false;
        for (auto m : want) fin = fin || tok.state_finalizers(m).get(term);
        EXPECT_EQ(d.state_finalizers(*at).get(term), fin) << "state " << s << " string " << str;
      }
    }
  }
}

TEST(HorizonDeterminization, RefusesWithoutEpsilonsOrOverBudget) {
  const auto tok = epsilon_tokenizer();
  ASSERT_TRUE(tok.has_epsilon_transitions());
  const auto full = try_horizon_determinization_all_starts(tok, 4, 1000, 100000);
  ASSERT_TRUE(full.has_value());
  const std::size_t states = full->source_subsets.size();
  EXPECT_TRUE(try_horizon_determinization_all_starts(tok, 4, states, 100000).has_value());
  EXPECT_FALSE(try_horizon_determinization_all_starts(tok, 4, states - 1, 100000).has_value());
  EXPECT_FALSE(try_horizon_determinization_all_starts(tok, 4, 1000, 1).has_value());
  EXPECT_FALSE(try_horizon_determinization_all_starts(tok, 0, 1000, 100000).has_value());

  lexer::DFA dfa(2);
  dfa.add_transition(0, 'a', 1);
  const auto plain = lexer::Tokenizer::from_parts(std::move(dfa), 0, std::make_shared<const std::vector<lexer::Expr>>());
  EXPECT_FALSE(try_horizon_determinization_all_starts(plain, 4, 1000, 100000).has_value());
}

TEST(DynamicMaskArtifacts, EntryBuildsThenKeepsTheVocabulary) {
  auto c = testing::anbn_constraint();
  const auto first = build_dynamic_mask_runtime_artifacts(*c);
  EXPECT_FALSE(first.vocab_reused);
  EXPECT_FALSE(first.slices_skipped);
  ASSERT_NE(c->dynamic_mask_vocab, nullptr);
  const auto v1 = c->dynamic_mask_vocab;
  EXPECT_TRUE(v1->initialized);
  EXPECT_EQ(v1->slice_leftovers->size(), 3u);
  ASSERT_NE(v1->mask_tokenizer_fast_transitions, nullptr);
  EXPECT_EQ(sorted(v1->subtree_original_tokens_of(0)), (U32s{0, 1, 2}));

  const auto second = build_dynamic_mask_runtime_artifacts(*c);
  EXPECT_TRUE(second.vocab_reused);
  const auto v2 = c->dynamic_mask_vocab;
  EXPECT_EQ(v2->trie, v1->trie);
  EXPECT_EQ(v2->slice_leftovers, v1->slice_leftovers);
  EXPECT_EQ(dynamic_mask_vocab_for_runtime(*c), v2);

  // The rebuild's own step sees the slices and its change is stored.
  std::size_t seen_slices = 0;
  build_dynamic_mask_runtime_artifacts(*c, [&](const Constraint&, DynamicMaskVocab& v) {
    seen_slices = v.slice_leftovers->size();
    v.grammar_quotiented = true;
  });
  EXPECT_EQ(seen_slices, 3u);
  EXPECT_TRUE(c->dynamic_mask_vocab->grammar_quotiented);
}

TEST(DynamicMaskArtifacts, EpsilonTokenizerWalksADeterminisedMaskTokenizer) {
  auto c = testing::anbn_constraint();
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(epsilon_tokenizer());
  ASSERT_TRUE(c->tokenizer->has_epsilon_transitions());
  if (c->tokenizer->has_scalar_deterministic_dispatch()) GTEST_SKIP() << "walk needs no determinisation";
  build_dynamic_mask_runtime_artifacts(*c);
  const auto& v = *c->dynamic_mask_vocab;
  ASSERT_NE(v.mask_tokenizer, nullptr);
  EXPECT_FALSE(v.mask_tokenizer->has_epsilon_transitions());
  // Every tokenizer state projects onto the mask state of its closure.
  ASSERT_EQ(v.full_to_mask_state->size(), c->tokenizer->num_states());
  for (std::uint32_t s = 0; s < c->tokenizer->num_states(); ++s) {
    const auto closure = c->tokenizer->singleton_epsilon_closure(s);
    const auto& subset = *(*v.mask_state_source_subsets)[v.mask_projection_state(s)];
    EXPECT_EQ(subset, U32s(closure.begin(), closure.end()));
  }

  // The switch is off only for exact lower-case words.
  const std::vector<std::pair<std::string, bool>> switches = {{"  off ", false}, {"0", false}, {"false", false},
                                                               {"OFF", true}, {"yes", true}};
  for (const auto& [value, eager] : switches) {
    ScopedEnv env("KESTRIX_DYNAMIC_EAGER_MASK_EXECUTION", value);
    auto d = testing::anbn_constraint();
    d->tokenizer = c->tokenizer;
    build_dynamic_mask_runtime_artifacts(*d);
    EXPECT_EQ(d->dynamic_mask_vocab->mask_tokenizer != nullptr, eager) << "'" << value << "'";
  }
}

TEST(DynamicMaskArtifacts, LazyVocabularyIsBuiltOncePerConstraint) {
  auto c = testing::anbn_constraint();
  const auto a = dynamic_mask_vocab_for_runtime(*c);
  const auto b = dynamic_mask_vocab_for_runtime(*c);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->initialized);
  EXPECT_EQ(a->slice_leftovers->size(), 3u);
  EXPECT_EQ(c->dynamic_mask_vocab, nullptr);
}

TEST(DynamicMaskArtifacts, DeterministicAcrossRuns) {
  const std::map<std::uint32_t, Bytes> tokens = {{0, "a"}, {1, "b"}, {2, "ab"}, {3, " a"}, {4, "\"b"}, {5, "ba"},
                                                 {6, "a"},  {7, "\t"}, {8, "aab"}};
  auto c1 = constraint_with_tokens(tokens);
  auto c2 = constraint_with_tokens(tokens);
  build_dynamic_mask_runtime_artifacts(*c1);
  build_dynamic_mask_runtime_artifacts(*c2);
  const auto& v1 = *c1->dynamic_mask_vocab;
  const auto& v2 = *c2->dynamic_mask_vocab;
  EXPECT_EQ(*v1.trie, *v2.trie);
  ASSERT_EQ(v1.slice_leftovers->size(), v2.slice_leftovers->size());
  for (std::size_t i = 0; i < v1.slice_leftovers->size(); ++i) {
    const auto& a = *(*v1.slice_leftovers)[i];
    const auto& b = *(*v2.slice_leftovers)[i];
    EXPECT_EQ(*a.trie, *b.trie);
    EXPECT_EQ(*a.slice_original_token_words, *b.slice_original_token_words);
    EXPECT_EQ(*a.subtree_original_tokens, *b.subtree_original_tokens);
  }
  EXPECT_EQ(*v1.master_admitted_words, *v2.master_admitted_words);
  EXPECT_EQ(*v1.master_residual_ops, *v2.master_residual_ops);
}

vocab::Vocab make_vocab(std::vector<std::pair<std::uint32_t, std::string>> pairs) {
  std::vector<vocab::Vocab::Pair> out;
  for (auto& [id, s] : pairs) out.push_back({id, vocab::TokenBytes(s.begin(), s.end())});
  return vocab::Vocab(std::move(out));
}

TEST(RuntimeDynamicVocabForVocab, SameVocabularySharesTablesNotCaches) {
  const auto v = make_vocab({{0, "a"}, {1, "b"}, {2, " "}, {3, "\"a"}});
  const auto x = compiler::runtime_dynamic_vocab_for_vocab(v);
  const auto y = compiler::runtime_dynamic_vocab_for_vocab(v);
  EXPECT_EQ(x.trie, y.trie);
  EXPECT_EQ(x.slice_leftovers, y.slice_leftovers);
  EXPECT_NE(x.mask_cache, y.mask_cache);
  ASSERT_GE(x.slice_leftovers->size(), 3u);
  EXPECT_EQ(x.slice_by_cache_id(0)->slice_original_token_words->at(0), 0b0111u);

  const auto other = compiler::runtime_dynamic_vocab_for_vocab(make_vocab({{0, "a"}, {1, "c"}}));
  EXPECT_NE(other.trie, x.trie);
  EXPECT_NE(*other.trie, *x.trie);

  EXPECT_EQ(compiler::vocab_content_digest(v), compiler::vocab_content_digest(make_vocab({{0, "a"}, {1, "b"}, {2, " "}, {3, "\"a"}})));
  EXPECT_NE(compiler::vocab_content_digest(v), compiler::vocab_content_digest(make_vocab({{0, "a"}, {1, "b"}, {2, " "}, {3, "\"b"}})));
}

TEST(RuntimeDynamicVocabForPartition, MergesClassesWithEqualRepresentativeBytes) {
  const auto v = make_vocab({{0, "a"}, {1, "a"}, {2, "b"}, {3, "c"}, {4, "b"}});
  compiler::VocabTokenPartition p;
  p.class_tokens = {{2, 4}, {1, 0}, {3}};
  p.representatives = {2, 0, 3};
  // Class 1's representative "a" and an extra class with representative 1
  // ("a" again) share one position.
  p.class_tokens.push_back({});
  p.representatives.push_back(1);
  auto r = compiler::runtime_dynamic_vocab_for_partition(v, p, true);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& out = r.value();
  EXPECT_TRUE(out.grammar_quotiented);
  EXPECT_EQ(out.source_vocab_digest, compiler::vocab_content_digest(v));
  EXPECT_EQ(out.canonical_token_count(), 3u);  // "a", "b", "c"
  EXPECT_EQ(*out.canonical_original_tokens, (U32s{0, 1, 2, 4, 3}));
  EXPECT_EQ(out.slice_by_cache_id(DynamicMaskSliceTrie::kMasterSlice), nullptr);
  EXPECT_NE(out.slice_by_cache_id(DynamicMaskSliceTrie::kSafeStringSlice), nullptr);
  EXPECT_TRUE(out.master_residual_ops->empty());
}

TEST(RuntimeDynamicVocabForPartition, RefusesInconsistentPartitions) {
  const auto v = make_vocab({{0, "a"}, {1, "b"}});
  compiler::VocabTokenPartition three_two{{{0}, {1}, {}}, {0, 1}, {}};
  auto r = compiler::runtime_dynamic_vocab_for_partition(v, three_two, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vocabulary partition has inconsistent class metadata");

  compiler::VocabTokenPartition absent{{{0}, {1}}, {0, 9}, {}};
  r = compiler::runtime_dynamic_vocab_for_partition(v, absent, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "vocabulary partition representative 9 is absent from the vocabulary");
}

}  // namespace
}  // namespace kestrix::runtime
