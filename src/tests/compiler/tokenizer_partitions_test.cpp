#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "tokenizer_fixtures.h"

namespace kestrix::compiler {
namespace {

using base::testing::ScopedEnv;
using testing::grammar_of;
using testing::literal;
using testing::pattern;
using Classes = std::vector<std::optional<std::uint32_t>>;

TEST(TerminalExpr, ByKind) {
  EXPECT_EQ(terminal_expr(literal("ab")), lexer::Expr::literal("ab"));
  EXPECT_EQ(terminal_expr(pattern("a|b")), lexer::parse_regex("a|b", false));
  const lexer::Expr e = lexer::Expr::repeat(lexer::Expr::literal("x"), 1, 3);
  EXPECT_EQ(terminal_expr(testing::expression(e)), e);
  // A special token matches no byte string.
  EXPECT_EQ(terminal_expr(testing::special(7)), lexer::Expr::choice({}));
}

TEST(PartitionIds, WithResidualClasses) {
  const struct {
    const char* name;
    grammar::GrammarDef grammar;
    bool singletons;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"class and name", grammar_of({literal("a"), literal("b"), literal("c")}, {{2, "kw"}}, {{1, 7}}), false,
       {0, 1, 2}},
      {"named around an unnamed", grammar_of({literal("a"), literal("b"), literal("c")}, {{0, "kw"}, {2, "kw"}}), false,
       {0, 1, 0}},
      {"named first, later defaults share",
       grammar_of({literal("a"), literal("b"), literal("c"), pattern("[0-9]")}, {{0, "kw"}, {1, "kw"}}), false,
       {0, 0, 1, 1}},
      {"singletons beat classes", grammar_of({literal("a"), literal("b"), literal("c")}, {{2, "kw"}}, {{0, 3}, {1, 3}}),
       true, {0, 1, 2}},
      {"equal classes share", grammar_of({literal("a"), literal("b"), literal("c")}, {}, {{0, 3}, {2, 3}}), false,
       {0, 1, 0}},
      {"no terminals", grammar_of({}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lexer_partition_ids_with_residual_classes(c.grammar, c.singletons,
                                                        lexer_residual_isolation_classes(c.grammar)),
              c.ids);
  }
}

template <class F>
std::string invariant_message(F f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& e) {
    return e.message();
  }
  return "<no failure>";
}

TEST(PartitionIds, OneClassEntryPerTerminalIsRequired) {
  const auto g = grammar_of({literal("a"), literal("b")});
  const std::string expected = "one residual-isolation entry is required per terminal";
  for (bool hybrid : {false, true}) {
    EXPECT_EQ(invariant_message([&] { lexer_partition_ids_dynamic_hybrid(g, Classes(1), hybrid); }), expected);
  }
  EXPECT_EQ(invariant_message([&] { lexer_partition_ids_with_residual_classes(g, true, Classes(3)); }), expected);
}

TEST(PartitionIds, LiteralGroupMinimumParsing) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t expected;
  } cases[] = {{std::nullopt, 64}, {"0", 1}, {" +8 ", 8}, {"abc", 64}, {"", 64}, {"+", 64},
               {"99999999999999999999999", 64}, {"-3", 64}, {"12", 12}};
  for (const auto& c : cases) {
    ScopedEnv env("KESTRIX_DYNAMIC_LITERAL_GROUP_MIN_SIZE", c.value);
    EXPECT_EQ(dynamic_literal_group_min_size(), c.expected) << c.value.value_or("<unset>");
  }
}

// n literals in partition "kw", then a pattern and a literal with class 5.
grammar::GrammarDef keyword_group(std::size_t n) {
  std::vector<grammar::Terminal> terms;
  std::map<std::uint32_t, std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    terms.push_back(literal("k" + std::to_string(i)));
    names[static_cast<std::uint32_t>(i)] = "kw";
  }
  terms.push_back(pattern("[0-9]+"));
  terms.push_back(literal("z"));
  names[static_cast<std::uint32_t>(n + 1)] = "kw";
  return grammar_of(std::move(terms), std::move(names), {{static_cast<std::uint32_t>(n + 1), 5}});
}

TEST(PartitionIds, DynamicHybrid) {
  ScopedEnv unset("KESTRIX_DYNAMIC_LITERAL_GROUP_MIN_SIZE", std::nullopt);
  {
    // 63 literals of one group stay below the minimum of 64: one partition each.
    const auto g = keyword_group(63);
    const auto ids = lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true);
    std::vector<std::uint32_t> expected(65);
    for (std::uint32_t i = 0; i < 65; ++i) expected[i] = i;
    EXPECT_EQ(ids, expected);
  }
  {
    // 64 share their named partition; the pattern is alone; the class wins.
    const auto g = keyword_group(64);
    const auto ids = lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true);
    ASSERT_EQ(ids.size(), 66u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 64);
    EXPECT_EQ(ids[64], 1u);
    EXPECT_EQ(ids[65], 2u);
  }
  {
    // Minimum 0 counts as 1: nothing is split; without hybrid, the plain layout.
    ScopedEnv min0("KESTRIX_DYNAMIC_LITERAL_GROUP_MIN_SIZE", "0");
    const auto g = grammar_of({literal("a"), pattern("b+"), literal("c")});
    const auto classes = lexer_residual_isolation_classes(g);
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, classes, true), (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, classes, false), (std::vector<std::uint32_t>{0, 0, 0}));
  }
  {
    // The default minimum splits a small group of two unnamed literals.
    const auto g = grammar_of({literal("a"), pattern("b+"), literal("c")});
    EXPECT_EQ(lexer_partition_ids_dynamic_hybrid(g, lexer_residual_isolation_classes(g), true),
              (std::vector<std::uint32_t>{0, 1, 2}));
  }
}

TEST(Switches, AdaptiveAndSummary) {
  const struct {
    std::optional<std::string> adaptive;
    std::optional<std::string> depth;
    bool expected;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, "", true},  {"", "3", false},
      {"1", std::nullopt, true},           {"off", "3", false},       {"yes", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ScopedEnv a("KESTRIX_LEXER_ADAPTIVE", c.adaptive);
    ScopedEnv d("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH", c.depth);
    EXPECT_EQ(lexer_adaptive_enabled(), c.expected)
        << c.adaptive.value_or("<unset>") << " / " << c.depth.value_or("<unset>");
  }
  const struct {
    std::optional<std::string> value;
    bool on;
  } summary[] = {{std::nullopt, false}, {"", false}, {" OFF ", false}, {"No", false}, {"1", true}, {"verbose", true}};
  for (const auto& c : summary) {
    ScopedEnv s("KESTRIX_PROFILE_COMPILE_SUMMARY", c.value);
    EXPECT_EQ(pm_profile::profile_summary_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(ResidualStrategy, TopologyChoosesTheDirectRoad) {
  const auto singletons = [](std::uint32_t n) {
    std::vector<std::uint32_t> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
    return ids;
  };
  {
    ScopedEnv trace("KESTRIX_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", "1");
    ScopedEnv direct("KESTRIX_L1_DIRECT_TERMINAL_RESIDUALS", std::nullopt);
    const auto s60 = choose_residual_strategy(singletons(60), false);
    EXPECT_EQ(s60.partitions, 60u);
    EXPECT_EQ(s60.singleton_partitions, 60u);
    EXPECT_FALSE(s60.product_trace);
    EXPECT_TRUE(s60.direct);
    EXPECT_TRUE(s60.direct_by_partition_topology);
    const auto s47 = choose_residual_strategy(singletons(47), false);
    EXPECT_EQ(s47.partitions, 0u);
    EXPECT_TRUE(s47.product_trace);
    EXPECT_FALSE(s47.direct);
  }
  {
    // Unset: off for the static compile, on when the caller defaults it on.
    ScopedEnv trace("KESTRIX_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", std::nullopt);
    EXPECT_FALSE(choose_residual_strategy(singletons(3), false).product_trace);
    EXPECT_TRUE(choose_residual_strategy(singletons(3), true).product_trace);
  }
  {
    ScopedEnv trace("KESTRIX_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", "0");
    EXPECT_FALSE(choose_residual_strategy(singletons(3), true).product_trace);
    ScopedEnv direct("KESTRIX_L1_DIRECT_TERMINAL_RESIDUALS", "1");
    EXPECT_TRUE(choose_residual_strategy(singletons(3), true).direct);
  }
}

}  // namespace
}  // namespace kestrix::compiler

namespace kestrix::compiler {
namespace {

grammar::GrammarDef choice_grammar() {
  return testing::grammar_of({testing::literal("ab"), testing::pattern("ab|ac"), testing::pattern("[0-9]+")},
                             {{0, "kw"}, {1, "kw"}});
}

TEST(CompileTokenizer, OrdinaryCompileTokenizerFactorsOnlyWithTheDefaultMode) {
  base::testing::ScopedEnv s("KESTRIX_LEXER_SINGLETONS", std::nullopt);
  const auto g = choice_grammar();
  std::vector<lexer::Expr> plain, factored = prepare_factored_terminal_expressions(g);
  for (const auto& t : g.terminals) plain.push_back(terminal_expr(t));
  ASSERT_NE(plain, factored);
  EXPECT_EQ(*build_ordinary_compile_tokenizer(g, kAdaptiveDefault).exprs(), factored);
  EXPECT_EQ(*build_ordinary_compile_tokenizer(g, 0).exprs(), plain);
  EXPECT_EQ(*build_ordinary_compile_tokenizer(g, 1).exprs(), plain);
  const auto t = build_tokenizer(g);
  EXPECT_EQ(testing::matches_of(t, "ab"), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 2}, {1, 2}}));
  EXPECT_EQ(testing::matches_of(t, "ac1"), (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 2}}));
}

TEST(CompileTokenizer, DetailLinesDescribeThePartitionLayout) {
  base::testing::ScopedEnv s("KESTRIX_LEXER_SINGLETONS", std::nullopt);
  base::testing::ScopedEnv detail("KESTRIX_PROFILE_TOKENIZER_DETAIL", "");
  base::testing::ScopedEnv trace("KESTRIX_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS", std::nullopt);
  base::testing::ScopedEnv direct("KESTRIX_L1_DIRECT_TERMINAL_RESIDUALS", std::nullopt);
  ::testing::internal::CaptureStderr();
  (void)build_tokenizer(choice_grammar());
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* line : {
           "[kestrix/profile][tokenizer] terminals=3\n",
           "[kestrix/profile][tokenizer] lexer_partition id=0 names={\"kw\"} terminals=2 labels=[ab, ab|ac]\n",
           "[kestrix/profile][tokenizer] lexer_partition id=1 names={\"<default>\"} terminals=1 labels=[[0-9]+]\n",
           "[kestrix/profile][l1_residual_strategy] partitions=0 singleton_partitions=0 product_trace=false "
           "direct=false direct_by_partition_topology=false\n",
           "[kestrix/profile][tokenizer] partitioned_build_done terminals=3 partitions=2 elapsed_ms=",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
  }
}

}  // namespace
}  // namespace kestrix::compiler
