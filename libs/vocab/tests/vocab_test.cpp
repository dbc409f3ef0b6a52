#include "kestrix/vocab/vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix::vocab {
namespace {

TokenBytes b(std::string_view s) { return TokenBytes(s.begin(), s.end()); }
std::string str(ByteView v) { return std::string(v.begin(), v.end()); }

Vocab abc_vocab() { return Vocab({{2, b("c")}, {0, b("a")}, {1, b("bb")}}); }

TEST(VocabTest, BuildsAnIdOrderedMapWithLookups) {
  Vocab v = abc_vocab();
  std::vector<std::pair<TokenId, std::string>> seen;
  for (const auto& e : v.iter()) seen.emplace_back(e.id, str(e.bytes));
  EXPECT_EQ(seen, (std::vector<std::pair<TokenId, std::string>>{{0, "a"}, {1, "bb"}, {2, "c"}}));
  ASSERT_TRUE(v.get(1).has_value());
  EXPECT_EQ(str(*v.get(1)), "bb");
  EXPECT_FALSE(v.get(3).has_value());
  EXPECT_EQ(v.max_token_id(), 2u);
  EXPECT_EQ(v.max_token_byte_len(), 2u);
  EXPECT_EQ(v.debug(), "Vocab { entries: {0: [97], 1: [98, 98], 2: [99]}, exact_only_token_ids: {} }");
}

TEST(VocabTest, EmptyVocabulary) {
  for (const Vocab& v : {Vocab(), Vocab(std::vector<Vocab::Pair>{})}) {
    EXPECT_EQ(v.max_token_id(), 0u);
    EXPECT_EQ(v.max_token_byte_len(), 0u);
    EXPECT_FALSE(v.get(0).has_value());
    auto t = v.token(0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), "token ID 0 is not present in this vocabulary");
  }
}

TEST(VocabTest, LaterPairWinsForARepeatedId) {
  Vocab v({{5, b("a")}, {3, b("x")}, {5, b("b")}, {3, b("y")}, {5, b("c")}});
  EXPECT_EQ(str(*v.get(5)), "c");
  EXPECT_EQ(str(*v.get(3)), "y");
  EXPECT_EQ(v.iter().size(), 2u);
}

TEST(VocabTest, EmptyByteStringIsAnOrdinaryEntry) {
  Vocab v({{4, b("")}});
  ASSERT_TRUE(v.get(4).has_value());
  EXPECT_TRUE(v.get(4)->empty());
  EXPECT_TRUE(v.contains_exact_token_id(4));
  EXPECT_EQ(v.max_token_byte_len(), 0u);
  EXPECT_EQ(v.max_token_id(), 4u);
}

TEST(VocabTest, ExactOnlyIdsDropEntriesAndRepeats) {
  const std::vector<TokenId> exact{9, 3, 9, 11};
  Vocab v = Vocab::new_with_exact_token_ids({{3, b("a")}}, exact);
  EXPECT_EQ(std::vector<TokenId>(v.exact_only_token_ids().begin(), v.exact_only_token_ids().end()),
            (std::vector<TokenId>{9, 11}));
  EXPECT_FALSE(v.get(9).has_value());
  EXPECT_TRUE(v.contains_exact_token_id(9));
  EXPECT_FALSE(v.contains_exact_token_id(10));
  auto t = v.token(9);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->token_id(), 9u);
  // Exact-only ids do not count towards the largest id.
  EXPECT_EQ(v.max_token_id(), 3u);
  EXPECT_EQ(Vocab::new_with_exact_token_ids({}, exact).max_token_id(), 0u);
  EXPECT_EQ(v.debug(), "Vocab { entries: {3: [97]}, exact_only_token_ids: {9, 11} }");
}

TEST(VocabTest, CopiesShareStorage) {
  Vocab v = abc_vocab();
  Vocab copy = v;
  EXPECT_EQ(v.get(0)->data(), copy.get(0)->data());
  EXPECT_TRUE(v.same_model_vocab(copy));
  EXPECT_EQ(copy.max_token_byte_len(), 2u);
}

struct TokensCase {
  std::vector<TokenId> ids;
  std::string error;  // empty: success
  std::vector<TokenId> bound;
};

TEST(ExactTokensTest, BindsOrReportsTheFirstFault) {
  const std::vector<TokenId> exact{50};
  Vocab v = Vocab::new_with_exact_token_ids({{1, b("a")}, {3, b("b")}, {2, b("c")}}, exact);
  const std::vector<TokensCase> cases = {
      {{}, "exact-token binding must contain at least one token ID", {}},
      {{7, 7}, "exact-token binding contains duplicate token ID 7", {}},
      // Duplicates are found before absent ids, and the smallest repeated id
      // is named.
      {{9, 8, 5, 8, 5}, "exact-token binding contains duplicate token ID 5", {}},
      {{1, 9, 1}, "exact-token binding contains duplicate token ID 1", {}},
      {{9, 4, 2}, "token ID 4 is not present in this vocabulary", {}},
      {{3, 1}, "", {1, 3}},
      {{50, 2}, "", {2, 50}},
  };
  for (const TokensCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    auto r = v.tokens(c.ids);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->token_ids(), c.bound);
      EXPECT_TRUE(r->targets(v));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(ExactTokenTest, ReportsAbsentIds) {
  Vocab v = abc_vocab();
  auto ok = v.token(2);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->token_id(), 2u);
  auto bad = v.token(4294967295u);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "token ID 4294967295 is not present in this vocabulary");
}

TEST(ExactTokenTest, TargetsEqualVocabulariesOnly) {
  const std::vector<TokenId> exact{7};
  auto make = [&](std::string second, std::vector<TokenId> ex) {
    return Vocab::new_with_exact_token_ids({{0, b("a")}, {1, b(second)}}, ex);
  };
  Vocab v = make("bc", exact);
  ExactToken one = v.token(1).value();
  ExactTokens many = v.tokens({0, 7}).value();
  struct Case {
    const char* name;
    Vocab other;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"same storage", v, true},
      {"built separately from equal pairs", make("bc", {7}), true},
      {"one byte differs", make("bd", {7}), false},
      {"one byte more", make("bcd", {7}), false},
      {"one exact-only id differs", make("bc", {8}), false},
      {"no exact-only ids", make("bc", {}), false},
      {"one entry more", Vocab::new_with_exact_token_ids({{0, b("a")}, {1, b("bc")}, {2, b("")}}, exact), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one.targets(c.other), c.expected);
    EXPECT_EQ(many.targets(c.other), c.expected);
    EXPECT_EQ(c.other.same_model_vocab(v), c.expected);
  }
}

}  // namespace
}  // namespace kestrix::vocab
