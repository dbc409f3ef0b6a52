#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "kestrix/base/stop.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

// A stand-in handle: the vocabulary's own stage defines the type, and these
// tests only compare handle identity.
std::shared_ptr<const DynamicMaskVocab> opaque_vocab_handle() {
  auto owner = std::make_shared<int>(7);
  return std::shared_ptr<const DynamicMaskVocab>(owner, reinterpret_cast<const DynamicMaskVocab*>(owner.get()));
}

TEST(ConstraintCopy, SharesHandlesAndDuplicatesOwnedData) {
  auto c = testing::anbn_constraint();
  c->lazy_dynamic_mask_vocab.set(opaque_vocab_handle());
  c->dynamic_mask_vocab = opaque_vocab_handle();
  Constraint copy(*c);

  EXPECT_EQ(copy.tokenizer, c->tokenizer);
  EXPECT_EQ(copy.token_bytes, c->token_bytes);
  EXPECT_EQ(copy.end_tokens, c->end_tokens);
  EXPECT_EQ(copy.dynamic_mask_vocab, c->dynamic_mask_vocab);
  ASSERT_NE(copy.lazy_dynamic_mask_vocab.get(), nullptr);
  EXPECT_EQ(*copy.lazy_dynamic_mask_vocab.get(), *c->lazy_dynamic_mask_vocab.get());

  // The seed fallback is one map for both: an entry filled through the copy
  // is seen through the original.
  ASSERT_EQ(copy.seed_terminal_dense_fallback, c->seed_terminal_dense_fallback);
  {
    std::lock_guard lock(copy.seed_terminal_dense_fallback->mutex);
    copy.seed_terminal_dense_fallback->map[{1, 2}] = std::make_shared<const std::vector<std::uint64_t>>(1, 5);
  }
  EXPECT_EQ(c->seed_terminal_dense_fallback->map.count({1, 2}), 1u);

  // The retained table is the copy's own.
  copy.table.table->control_terminals.insert(1);
  EXPECT_TRUE(c->table.table->control_terminals.empty());
  copy.terminal_display_names[0] = "changed";
  EXPECT_EQ(c->terminal_display_names[0], "a");
}

TEST(ConstraintCopy, EmptyOnceCellStaysEmptyAndFillsOnItsOwn) {
  auto c = testing::anbn_constraint();
  Constraint copy(*c);
  copy.lazy_dynamic_mask_vocab.set(opaque_vocab_handle());
  EXPECT_EQ(c->lazy_dynamic_mask_vocab.get(), nullptr);
}

TEST(ConstraintCopy, CopyForChangeSharesNoDynamicVocabulary) {
  auto c = testing::anbn_constraint();
  // A vocabulary that was never built is dropped.
  c->dynamic_mask_vocab = std::make_shared<const DynamicMaskVocab>();
  c->lazy_dynamic_mask_vocab.set(opaque_vocab_handle());
  const Constraint changed = c->clone_for_change();
  EXPECT_EQ(changed.dynamic_mask_vocab, nullptr);
  EXPECT_EQ(changed.lazy_dynamic_mask_vocab.get(), nullptr);
  EXPECT_EQ(changed.tokenizer, c->tokenizer);
  EXPECT_NE(c->dynamic_mask_vocab, nullptr);

  // A built one keeps its tables but gets caches of its own.
  DynamicMaskVocab built;
  built.initialized = true;
  c->dynamic_mask_vocab = std::make_shared<const DynamicMaskVocab>(built);
  const Constraint changed2 = c->clone_for_change();
  ASSERT_NE(changed2.dynamic_mask_vocab, nullptr);
  EXPECT_NE(changed2.dynamic_mask_vocab, c->dynamic_mask_vocab);
  EXPECT_EQ(changed2.dynamic_mask_vocab->trie, c->dynamic_mask_vocab->trie);
  EXPECT_NE(changed2.dynamic_mask_vocab->mask_cache, c->dynamic_mask_vocab->mask_cache);
}

TEST(ConstraintParserAccess, EveryLrOnlyAccessorStopsWithoutTable) {
  Constraint c;
  const ds::BitSet terms(3);
  const std::vector<std::function<void()>> calls = {
      [&] { (void)c.parser_has_controls(); },
      [&] { (void)c.parser_advance_row(0); },
      [&] { (void)c.parser_advance_row_intersects(0, terms); },
      [&] { (void)c.parser_control_terminals(); },
      [&] { (void)c.parser_is_control_terminal(0); },
      [&] { (void)c.lr_table(); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " did not stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(),
                "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
                "operation through native parser programs");
    }
  }
}

TEST(ConstraintParserAccess, AdvanceRowsComeFromTheRetainedTable) {
  auto c = testing::anbn_constraint();
  const auto& t = c->lr_table();
  ds::BitSet only_a = ds::BitSet::from_sparse_u32(t.num_terminals + 1, std::vector<std::uint32_t>{0});
  ds::BitSet only_b = ds::BitSet::from_sparse_u32(t.num_terminals + 1, std::vector<std::uint32_t>{1});
  // The start state shifts "a" and nothing else.
  EXPECT_TRUE(c->parser_advance_row_intersects(0, only_a));
  EXPECT_FALSE(c->parser_advance_row_intersects(0, only_b));
  EXPECT_FALSE(c->parser_advance_row_intersects(t.num_states + 5, only_a));
  EXPECT_FALSE(c->parser_has_controls());
  EXPECT_FALSE(c->parser_is_control_terminal(0));
}

TEST(ConstraintMaskWidth, CallerIdsAreRefusedNotTruncated) {
  struct Case {
    std::uint32_t id;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, nullptr},
      {2097151, nullptr},
      {2097152, "end token id 2097152 cannot be represented in a token mask (ids must be at most 2097151)"},
      {0xFFFFFFFFu, "end token id 4294967295 cannot be represented in a token mask (ids must be at most 2097151)"},
  };
  for (const Case& k : cases) {
    Constraint c;
    const auto r = c.with_end_tokens({k.id});
    if (k.error == nullptr) {
      EXPECT_TRUE(r.ok()) << k.id;
      EXPECT_EQ(c.mask_len(), k.id / 32 + 1);
    } else {
      ASSERT_FALSE(r.ok()) << k.id;
      EXPECT_EQ(r.error(), k.error);
      EXPECT_TRUE(c.end_tokens->empty());
    }
  }
}

TEST(ConstraintMaskWidth, EndTokensAreSortedAndDeduplicated) {
  Constraint c;
  ASSERT_TRUE(c.with_end_tokens({9, 3, 9, 1}).ok());
  EXPECT_EQ(*c.end_tokens, (std::vector<std::uint32_t>{1, 3, 9}));
}

TEST(ConstraintMaskWidth, SpecialTokensCountInTheBody) {
  auto c = testing::anbn_constraint();
  EXPECT_EQ(c->body_max_original_token_id(), 2u);
  EXPECT_EQ(c->body_mask_len(), 1u);
  // A special token above the last byte token widens the body so it can be
  // allowed in a mask at all.
  c->special_token_terminals.push_back({1, 40});
  EXPECT_EQ(c->body_max_original_token_id(), 40u);
  EXPECT_EQ(c->body_mask_len(), 2u);
  ASSERT_TRUE(c->with_end_tokens({100}).ok());
  EXPECT_EQ(c->mask_len(), 4u);

  Constraint empty;
  EXPECT_EQ(empty.body_max_original_token_id(), std::nullopt);
  EXPECT_EQ(empty.mask_len(), 0u);
}

TEST(ConstraintTokenBytes, DenseFormWinsAndIterationIsAscending) {
  Constraint c;
  c.token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(
      std::map<std::uint32_t, Bytes>{{1, "map1"}, {4, "map4"}, {9, std::string("\0z", 2)}});
  c.token_bytes_dense = {std::nullopt, Bytes("dense1"), Bytes("dense2")};
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& [id, b] : c.token_bytes_iter()) got.emplace_back(id, *b);
  const std::vector<std::pair<std::uint32_t, std::string>> want = {
      {1, "dense1"}, {2, "dense2"}, {4, "map4"}, {9, std::string("\0z", 2)}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.token_bytes_of(0), nullptr);
}

TEST(ConstraintStartState, ProductStatesMoveTheStart) {
  Constraint c;
  EXPECT_EQ(c.start_lexer_state(), 0u);
  c.runtime_source_state_offset = 10;
  EXPECT_EQ(c.start_lexer_state(), 0u);
  c.runtime_product_exact_source_states = {0xFFFFFFFFu};
  EXPECT_EQ(c.start_lexer_state(), 0u);
  c.runtime_product_exact_source_states = {3, 1};
  EXPECT_EQ(c.start_lexer_state(), 13u);
}

TEST(DynamicParserBackend, TemplateSwitchWordsAreExact) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ordinary;
  };
  const Case cases[] = {{nullptr, true}, {"1", false}, {" on ", false}, {"yes", false}, {"true", false},
                        {"TRUE", true},  {"Yes", true}, {"0", true},     {"", true}};
  for (const Case& k : cases) {
    if (k.value) {
      setenv("KESTRIX_DYNAMIC_TEMPLATE_DFA", k.value, 1);
    } else {
      unsetenv("KESTRIX_DYNAMIC_TEMPLATE_DFA");
    }
    EXPECT_EQ(DynamicParserBackend::ordinary_dynamic(), k.ordinary) << (k.value ? k.value : "(unset)");
  }
  unsetenv("KESTRIX_DYNAMIC_TEMPLATE_DFA");
}

}  // namespace
}  // namespace kestrix::runtime
