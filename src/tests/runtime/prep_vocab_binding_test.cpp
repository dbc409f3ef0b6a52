// Token bytes, mask length and vocabulary binding of a constraint.
#include <gtest/gtest.h>

#include "kestrix/runtime/artifact/constraint.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

std::shared_ptr<const std::map<std::uint32_t, Bytes>> bytes_map(std::map<std::uint32_t, Bytes> m) {
  return std::make_shared<const std::map<std::uint32_t, Bytes>>(std::move(m));
}

vocab::Vocab vocab_of(std::vector<std::pair<std::uint32_t, std::string>> pairs) {
  std::vector<vocab::Vocab::Pair> v;
  for (auto& [id, s] : pairs) v.emplace_back(id, vocab::TokenBytes(s.begin(), s.end()));
  return vocab::Vocab(std::move(v));
}

TEST(MaskLength, CountsByteTokensSpecialTokensAndEndTokens) {
  struct Case {
    const char* name;
    std::map<std::uint32_t, Bytes> bytes;
    std::vector<std::uint32_t> end_tokens;
    std::vector<SpecialTokenTerminal> specials;
    std::vector<LateGrammarSlot> slots;
    std::optional<std::uint32_t> body_max;
    std::optional<std::uint32_t> max;
    std::size_t mask_len;
  };
  const Case cases[] = {
      {"nothing at all", {}, {}, {}, {}, std::nullopt, std::nullopt, 0},
      {"largest id 31 fits one word", {{0, "a"}, {31, "b"}}, {}, {}, {}, 31u, 31u, 1},
      {"largest id 32 needs two words", {{0, "a"}, {32, "b"}}, {}, {}, {}, 32u, 32u, 2},
      {"only end tokens", {}, {70}, {}, {}, std::nullopt, 70u, 3},
      {"end token above the last byte token", {{0, "a"}, {5, "b"}}, {40}, {}, {}, 5u, 40u, 2},
      {"end token below the last byte token", {{0, "a"}, {64, "b"}}, {3}, {}, {}, 64u, 64u, 3},
      {"special token above the last byte token", {{0, "a"}, {5, "b"}}, {}, {{7, 100}}, {}, 100u, 100u, 4},
      {"special token on a late-grammar slot", {{0, "a"}, {5, "b"}}, {}, {{7, 100}}, {{"slot", 7}}, 5u, 5u, 1},
      {"only a special token", {}, {}, {{2, 33}}, {}, 33u, 33u, 2},
  };
  for (const Case& k : cases) {
    Constraint c;
    c.token_bytes = bytes_map(k.bytes);
    ASSERT_TRUE(c.with_end_tokens(k.end_tokens).ok()) << k.name;
    c.special_token_terminals = k.specials;
    c.late_grammar_slots = k.slots;
    EXPECT_EQ(c.body_max_original_token_id(), k.body_max) << k.name;
    EXPECT_EQ(c.max_original_token_id(), k.max) << k.name;
    EXPECT_EQ(c.mask_len(), k.mask_len) << k.name;
  }
}

TEST(MaskLength, SpecialTokenIdsTheMaskCannotHoldAreRefused) {
  Constraint c;
  ASSERT_TRUE(c.add_special_token_terminal(3, kMaxMaskTokenId).ok());
  EXPECT_EQ(c.mask_len(), kMaxMaskWords);
  const auto r = c.add_special_token_terminal(4, 4000000000u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "special token id 4000000000 cannot be represented in a token mask (ids must be at most 2097151)");
  ASSERT_EQ(c.special_token_terminals.size(), 1u);
  EXPECT_EQ(c.mask_len(), kMaxMaskWords);
}

TEST(SpecialTokens, SlotPlaceholdersAreNoTokens) {
  Constraint c;
  ASSERT_TRUE(c.add_special_token_terminal(2, 50).ok());
  ASSERT_TRUE(c.add_special_token_terminal(3, 60).ok());
  c.late_grammar_slots.push_back({"later", 3});
  EXPECT_TRUE(c.has_special_token_id(50));
  EXPECT_FALSE(c.has_special_token_id(60));
  EXPECT_FALSE(c.has_special_token_id(2));
  EXPECT_TRUE(c.is_late_grammar_slot_terminal(3));
  EXPECT_FALSE(c.is_late_grammar_slot_terminal(2));
}

TEST(TokenBytes, LongestTokenAndIterationCoverBothForms) {
  Constraint c;
  EXPECT_EQ(c.max_token_byte_len(), 0u);
  c.token_bytes = bytes_map({{1, "abc"}, {4, std::string("\0x", 2)}});
  c.token_bytes_dense = {std::nullopt, Bytes("abc"), Bytes("hello")};
  EXPECT_EQ(c.max_token_byte_len(), 5u);
  const auto all = c.token_bytes_iter();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, 1u);
  EXPECT_EQ(all[1].first, 2u);
  EXPECT_EQ(*all[1].second, "hello");
  EXPECT_EQ(all[2].first, 4u);
  EXPECT_EQ(*all[2].second, std::string("\0x", 2));
}

TEST(VocabBinding, MatchesOnlyTheSameIdsAndBytes) {
  auto c = testing::anbn_constraint();
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> pairs;
    bool match;
  };
  const Case cases[] = {
      {"same", {{0, "a"}, {1, "b"}, {2, "ab"}}, true},
      {"one byte changed", {{0, "a"}, {1, "b"}, {2, "aa"}}, false},
      {"one token more", {{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}}, false},
      {"one token less", {{0, "a"}, {1, "b"}}, false},
      {"same bytes, other id", {{0, "a"}, {1, "b"}, {5, "ab"}}, false},
      {"longer bytes", {{0, "a"}, {1, "b"}, {2, "abx"}}, false},
  };
  for (const Case& k : cases) EXPECT_EQ(c->token_bytes_match_vocab(vocab_of(k.pairs)), k.match) << k.name;
}

TEST(VocabBinding, BindChecksBytesThenSticksToTheFirstVocabulary) {
  auto c = testing::anbn_constraint();
  const auto changed = c->bind_vocab_exact(vocab_of({{0, "a"}, {1, "b"}, {2, "aa"}}));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "constraint was not compiled for the supplied vocabulary");
  EXPECT_EQ(c->late_bind_vocab.get(), nullptr);

  const auto v = vocab_of({{0, "a"}, {1, "b"}, {2, "ab"}});
  ASSERT_TRUE(c->bind_vocab_exact(v).ok());
  ASSERT_NE(c->late_bind_vocab.get(), nullptr);
  EXPECT_TRUE(c->late_bind_vocab.get()->same_model_vocab(v));

  // An equal vocabulary built separately binds again and replaces it.
  ASSERT_TRUE(c->bind_vocab_exact(vocab_of({{0, "a"}, {1, "b"}, {2, "ab"}})).ok());

  // Once bound, a vocabulary that differs only in exact-only ids is refused.
  const auto exact = vocab::Vocab::new_with_exact_token_ids(
      {{0, {'a'}}, {1, {'b'}}, {2, {'a', 'b'}}}, std::vector<vocab::TokenId>{9});
  const auto other = c->bind_vocab_exact(exact);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "constraint was not compiled for the supplied exact vocabulary");
  EXPECT_TRUE(c->late_bind_vocab.get()->same_model_vocab(v));
}

}  // namespace
}  // namespace kestrix::runtime
