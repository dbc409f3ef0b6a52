#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/runtime/dynamic_constraint.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

using testing::stop_message;

vocab::Vocab make_vocab(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
  std::vector<vocab::Vocab::Pair> pairs;
  for (const auto& [id, s] : entries) pairs.emplace_back(id, vocab::TokenBytes(s.begin(), s.end()));
  return vocab::Vocab(std::move(pairs));
}

// A tokenizer that keeps its terminal expressions (as compiled ones do).
lexer::Tokenizer tokenizer_with_exprs(const std::vector<std::string>& literals) {
  std::vector<lexer::Expr> exprs;
  for (const auto& l : literals) exprs.push_back(lexer::Expr::literal(l));
  auto kept = std::make_shared<const std::vector<lexer::Expr>>(exprs);
  return lexer::build_regex(exprs).into_tokenizer(static_cast<std::uint32_t>(exprs.size()), kept);
}

DynamicRuntimeParts parts_over(std::shared_ptr<const TokenByteMap> bytes) {
  DynamicRuntimeParts p;
  p.tokenizer = testing::regex_tokenizer({"a", "b"});
  p.table = testing::grammar_table({"S : a b"}, {"a", "b"});
  p.terminal_display_names = {"a", "b"};
  p.token_bytes = std::move(bytes);
  return p;
}

TEST(DynamicRuntimeParts, VocabularyInventoryIsOneSharedObjectPerVocabulary) {
  const auto v = make_vocab({{0, "a"}, {1, ""}, {3, "bc"}, {5, ""}});
  const auto map = vocab_token_bytes(v);
  EXPECT_EQ(*map, (TokenByteMap{{0, "a"}, {1, ""}, {3, "bc"}, {5, ""}}));
  const vocab::Vocab copy = v;
  EXPECT_EQ(vocab_token_bytes(copy), map);  // the same object, not an equal one
  EXPECT_EQ(*vocab_empty_byte_token_ids(v), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(vocab_empty_byte_token_ids(copy), vocab_empty_byte_token_ids(v));
  const auto other = make_vocab({{0, "a"}, {1, ""}, {3, "bc"}, {5, ""}});
  EXPECT_NE(vocab_token_bytes(other), map);
  EXPECT_TRUE(vocab_empty_byte_token_ids(make_vocab({{0, "a"}}))->empty());
}

TEST(DynamicRuntimeParts, AssemblyTakesEmptyByteIdsFromTheMapOrTheVocabulary) {
  auto bytes = std::make_shared<const TokenByteMap>(TokenByteMap{{0, "a"}, {1, ""}, {5, ""}});
  Constraint c = constraint_from_runtime_parts(parts_over(bytes), DynamicMaskVocab(), nullptr);
  EXPECT_EQ(*c.empty_byte_token_ids, (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(c.token_bytes, bytes);
  EXPECT_EQ(c.runtime_backend, ConstraintRuntimeBackend::Dynamic);
  EXPECT_TRUE(c.table.has_table());
  EXPECT_TRUE(c.composition_link_metadata_materialized);
  EXPECT_TRUE(c.end_tokens->empty());

  const auto v = make_vocab({{0, "a"}, {2, ""}});
  Constraint from_vocab = constraint_from_runtime_parts(parts_over(vocab_token_bytes(v)), DynamicMaskVocab(), &v);
  EXPECT_EQ(from_vocab.empty_byte_token_ids, vocab_empty_byte_token_ids(v));
  EXPECT_EQ(from_vocab.token_bytes, vocab_token_bytes(v));
}

TEST(DynamicRuntimeParts, AssemblyStopsOnAForeignInventoryOrMismatchedExpressions) {
  const auto v = make_vocab({{0, "a"}, {1, "b"}});
  const auto equal_copy = std::make_shared<const TokenByteMap>(*vocab_token_bytes(v));
  EXPECT_EQ(stop_message([&] { (void)constraint_from_runtime_parts(parts_over(equal_copy), DynamicMaskVocab(), &v); }),
            "compiled dynamic payload must retain its source vocabulary byte inventory");

  auto p = parts_over(vocab_token_bytes(v));
  p.terminal_exprs = std::vector<lexer::Expr>{lexer::Expr::literal("a")};
  EXPECT_EQ(stop_message([&] { (void)constraint_from_runtime_parts(std::move(p), DynamicMaskVocab(), &v); })
                .rfind("dynamic payload terminal expressions must match tokenizer terminal count", 0),
            0u);
}

TEST(DynamicRuntimeParts, RetainedTableConstructor) {
  const auto v = make_vocab({{0, "a"}, {1, "b"}});
  const auto build = [&](bool retain, std::optional<std::uint32_t> ignore) {
    return DynamicConstraint::from_parts_with_dynamic_vocab_backend_unfinalized(
        retain, testing::grammar_table({"S : a b"}, {"a", "b"}), {"a", "b"}, tokenizer_with_exprs({"a", "b"}),
        std::nullopt, ignore, {{1, 7}}, v, DynamicMaskVocab());
  };
  auto refused = build(false, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), base::Error::compilation("the template parser backend is not available yet"));

  struct Case {
    std::optional<std::uint32_t> ignore;
    bool has_ignore_expr;
  };
  for (const Case& k : {Case{std::nullopt, false}, Case{1, true}, Case{2, false}}) {
    auto made = build(true, k.ignore);
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made->alternative_count(), 1u);
    ASSERT_EQ(made->composition_grammars().size(), 1u);
    const Constraint& c = made->alternative(0);
    EXPECT_EQ(c.ignore_expr.has_value(), k.has_ignore_expr);
    if (k.has_ignore_expr) {
      EXPECT_EQ(*c.ignore_expr, lexer::Expr::literal("b"));
    }
    EXPECT_TRUE(c.table.has_table());
    EXPECT_EQ(c.token_bytes, vocab_token_bytes(v));
    ASSERT_NE(c.late_bind_vocab.get(), nullptr);
    EXPECT_TRUE(c.late_bind_vocab.get()->same_model_vocab(v));
    ASSERT_EQ(c.special_token_terminals.size(), 1u);
    EXPECT_EQ(c.special_token_terminals[0].token_id, 7u);
  }
}

TEST(DynamicRuntimeParts, StartNullabilityGoesToTheRetainedTable) {
  Constraint c = *testing::anbn_constraint();
  set_composition_start_nullable(c, true);
  EXPECT_TRUE(c.table.table->embedded_start_nullable());
  set_composition_start_nullable(c, false);
  EXPECT_FALSE(c.table.table->embedded_start_nullable());
  c.table.table.reset();
  EXPECT_EQ(stop_message([&] { set_composition_start_nullable(c, true); }),
            "source nullability cannot be set: constraint has neither a template parser nor a retained LR table");
}

}  // namespace
}  // namespace kestrix::runtime
