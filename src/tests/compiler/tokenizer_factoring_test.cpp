#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/lexer/compile/factor.h"
#include "tokenizer_fixtures.h"

namespace kestrix::compiler {
namespace {

using base::testing::ScopedEnv;
using lexer::Expr;
using testing::expression;
using testing::grammar_of;
using testing::literal;
using testing::pattern;

// Runs prepare_factored_terminal_expressions with the summary line on and
// returns the line's text.
std::string summary_line_of(const grammar::GrammarDef& g, std::vector<Expr>* out) {
  ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  *out = prepare_factored_terminal_expressions(g);
  return ::testing::internal::GetCapturedStderr();
}

const lexer::SharedExpr* shared_node(const Expr& e) {
  const auto* s = e.as<lexer::expr::Shared>();
  return s == nullptr ? nullptr : s->node.get();
}

TEST(SharedFactoring, WithoutSharedNodesEveryTerminalIsFactoredPlainly) {
  ScopedEnv off("KESTRIX_DISABLE_SHARED_FACTORING", std::nullopt);
  const auto g = grammar_of({literal("ab"), pattern("ab|ac"), expression(Expr::choice({Expr::literal("xy"), Expr::literal("xz")})),
                             testing::special(3)});
  std::vector<Expr> out;
  const std::string line = summary_line_of(g, &out);
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], lexer::factor_regex_expr(terminal_expr(g.terminals[i])));
  EXPECT_NE(line.find("[kestrix/profile][shared_terminal_factoring] repeated=0 collect_ms="), std::string::npos) << line;
  EXPECT_NE(line.find(" shared_factor_ms=0.000 total_ms="), std::string::npos) << line;
}

TEST(SharedFactoring, RepeatedSharedNodesAreFactoredOnceAndReused) {
  ScopedEnv off("KESTRIX_DISABLE_SHARED_FACTORING", std::nullopt);
  // `inner` is used once, inside `outer`; `outer` is used by two terminals.
  const Expr inner = Expr::shared(Expr::choice({Expr::literal("pq"), Expr::literal("pr")}));
  const Expr outer = Expr::shared(Expr::choice({Expr::seq({Expr::literal("ab"), inner}), Expr::literal("ac")}));
  const auto g = grammar_of({expression(Expr::seq({outer, Expr::literal("x")})),
                             expression(Expr::seq({Expr::literal("y"), outer})), literal("z")});
  std::vector<Expr> out;
  const std::string line = summary_line_of(g, &out);
  EXPECT_NE(line.find("repeated=2 "), std::string::npos) << line;

  // Both terminals hold the same factored node in place of `outer`.
  const auto* t0 = out[0].as<lexer::expr::Seq>();
  const auto* t1 = out[1].as<lexer::expr::Seq>();
  ASSERT_TRUE(t0 != nullptr && t1 != nullptr);
  const lexer::SharedExpr* a = shared_node(t0->items.front());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, shared_node(t1->items.back()));
  EXPECT_NE(a, shared_node(outer));
  EXPECT_EQ(a->expr, lexer::factor_regex_expr(outer));

  // Same language as the unfactored terminals.
  std::vector<Expr> plain;
  for (const auto& t : g.terminals) plain.push_back(terminal_expr(t));
  const auto factored_tok = build_tokenizer_from_exprs(out, std::nullopt);
  const auto plain_tok = build_tokenizer_from_exprs(plain, std::nullopt);
  for (const char* s : {"abpqx", "abprx", "acx", "yac", "yabpr", "yabpq", "z", "abpx", "ya", "x", "yacx"}) {
    EXPECT_EQ(testing::matches_of(factored_tok, s), testing::matches_of(plain_tok, s)) << s;
  }
}

TEST(SharedFactoring, DisablingIsByPresence) {
  ScopedEnv off("KESTRIX_DISABLE_SHARED_FACTORING", "0");
  const Expr s = Expr::shared(Expr::choice({Expr::literal("ab"), Expr::literal("ac")}));
  const auto g = grammar_of({expression(s), expression(Expr::seq({s, Expr::literal("!")}))});
  std::vector<Expr> out;
  const std::string line = summary_line_of(g, &out);
  EXPECT_NE(line.find("repeated=0 "), std::string::npos) << line;
  // Inlined: no shared node survives.
  EXPECT_EQ(out[0], lexer::factor_regex_expr(s));
  EXPECT_EQ(shared_node(out[0]), nullptr);
}

TEST(TreePredicates, BudgetCountsEveryVisitedNode) {
  const Expr leaf = Expr::literal("a");
  const Expr pair = Expr::seq({leaf, leaf});
  const Expr shared = Expr::shared(pair);
  const struct {
    const char* name;
    Expr e;
    std::uint64_t budget;
    bool reached;
    std::uint64_t left;
  } cases[] = {
      {"seq of two leaves, budget 3", pair, 3, true, 0},
      {"seq of two leaves, budget 4", pair, 4, false, 1},
      {"leaf, budget 2", leaf, 2, false, 1},
      {"leaf, budget 1", leaf, 1, true, 0},
      // A shared node counts itself and its content at every use: 1 + 2 * 4.
      {"shared twice, budget 10", Expr::choice({shared, shared}), 10, false, 1},
      {"shared twice, budget 9", Expr::choice({shared, shared}), 9, true, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t budget = c.budget;
    EXPECT_EQ(expression_tree_reaches_budget(c.e, budget), c.reached) << c.name;
    EXPECT_EQ(budget, c.left) << c.name;
  }
}

TEST(TreePredicates, IntersectionAnywhere) {
  const Expr inter = Expr::intersect(Expr::literal("a"), Expr::literal("a"));
  EXPECT_TRUE(expression_contains_intersection(inter));
  EXPECT_TRUE(expression_contains_intersection(Expr::exclude(Expr::literal("b"), Expr::shared(inter))));
  EXPECT_TRUE(expression_contains_intersection(Expr::repeat(Expr::choice({Expr::literal("b"), inter}), 0, 3)));
  EXPECT_FALSE(expression_contains_intersection(Expr::exclude(Expr::literal("b"), Expr::literal("c"))));
}

}  // namespace
}  // namespace kestrix::compiler
