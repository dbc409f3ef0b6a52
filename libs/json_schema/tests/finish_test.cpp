#include "kestrix/json_schema/finish.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/env_guard.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using grammar::NamedRule;
using testing::ScopedEnv;
using Partitions = std::map<std::string, std::string>;

// Every switch of the finishing passes unset, whatever the environment.
struct CleanEnv {
  ScopedEnv a{"KESTRIX_JSON_PATTERN_SINGLETONS", std::nullopt};
  ScopedEnv b{"KESTRIX_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", std::nullopt};
  ScopedEnv c{"KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", std::nullopt};
  ScopedEnv d{"KESTRIX_PROFILE_COMPILE", std::nullopt};
  ScopedEnv e{"KESTRIX_PROFILE_COMPILE_SUMMARY", std::nullopt};
};

NamedRule terminal(std::string name, GrammarExpr body) { return {std::move(name), std::move(body), true, false}; }

// start: A B C D E F "," ; terminals A..F with the lowering's partitions.
NamedGrammar lowered_grammar(Partitions partitions) {
  NamedGrammar g;
  std::vector<GrammarExpr> items;
  for (const char* n : {"A", "B", "C", "D", "E", "F"}) items.push_back(GrammarExpr::ref(n));
  items.push_back(GrammarExpr::literal(","));
  g.rules.push_back({"start", GrammarExpr::sequence(std::move(items)), false, false});
  g.rules.push_back(terminal("A", GrammarExpr::pattern("[a-z]+")));
  g.rules.push_back(terminal("B", GrammarExpr::pattern("[a-z]+")));
  g.rules.push_back(terminal("C", GrammarExpr::pattern("[0-9]+")));
  g.rules.push_back(terminal("D", GrammarExpr::literal("x")));
  g.rules.push_back(terminal("E", GrammarExpr::literal("x")));
  g.rules.push_back(terminal("F", GrammarExpr::literal("null")));
  g.rules.push_back({"HIDDEN", GrammarExpr::literal("h"), true, true});
  g.start = "start";
  g.terminal_lexer_partitions = std::move(partitions);
  g.default_lexer_partition = "json_other";
  return g;
}

const Partitions kLowered = {{"A", "json_patterns"}, {"B", "json_patterns"}, {"C", "json_pattern_family_0"},
                             {"D", "json_literals"}, {"E", "json_patterns"}, {"F", "json_literals"}};

TEST(FinishJsonGrammar, PartitionsFollowResolvedExpressions) {
  CleanEnv env;
  struct Case {
    bool singletons;
    Partitions lowered;
    Partitions expected;
  };
  const Case cases[] = {
      // Equal expressions share the first terminal's singleton; the literal
      // D equals the pattern E and joins it.
      {true, kLowered,
       {{"A", "json_pattern_A"}, {"B", "json_pattern_A"}, {"C", "json_pattern_family_0"}, {"D", "json_pattern_D"},
        {"E", "json_pattern_D"}, {"F", "json_literals"}}},
      {false, kLowered,
       {{"A", "json_patterns"}, {"B", "json_patterns"}, {"C", "json_patterns"}, {"D", "json_patterns"},
        {"E", "json_patterns"}, {"F", "json_literals"}}},
      // Equal expressions in two families take the smaller family name; no
      // entry or an unknown name is Other.
      {true,
       {{"A", "json_pattern_family_9"}, {"B", "json_pattern_family_10"}, {"C", "custom"}, {"E", "json_pattern_"}},
       {{"A", "json_pattern_family_10"}, {"B", "json_pattern_family_10"}, {"C", "json_other"}, {"D", "json_pattern_D"},
        {"E", "json_pattern_D"}, {"F", "json_other"}}},
  };
  for (const auto& tc : cases) {
    NamedGrammar g = lowered_grammar(tc.lowered);
    g.literal_lexer_partitions = {{"zz", "elsewhere"}};
    auto r = finalize_lexer_partitions_with_options(g, tc.singletons);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(g.terminal_lexer_partitions, tc.expected);
    EXPECT_EQ(g.literal_lexer_partitions, (Partitions{{",", "json_literals"}, {"zz", "elsewhere"}}));
    EXPECT_FALSE(g.default_lexer_partition.has_value());
    EXPECT_EQ(r.value().size(), 6u);  // public terminals only
  }
}

TEST(FinishJsonGrammar, ReusesTheLoweringsPartitionsWhenItCan) {
  CleanEnv env;
  const Partitions families = {{"A", "json_pattern_family_0"}, {"B", "json_pattern_family_1"},
                               {"D", "json_literals"}};
  NamedGrammar g = lowered_grammar(families);
  ::testing::internal::CaptureStderr();
  {
    ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
    ASSERT_TRUE(prepare_named_grammar(g).ok());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g.terminal_lexer_partitions, families);
  EXPECT_EQ(g.default_lexer_partition, std::optional<std::string>("json_other"));
  EXPECT_EQ(g.literal_lexer_partitions, (Partitions{{",", "json_literals"}}));

  // A plain pattern member, or reuse switched off, forces the full finish.
  struct FullCase {
    Partitions lowered;
    std::optional<std::string> reuse;
    const char* d_partition;
    const char* f_partition;
  };
  const FullCase full_cases[] = {{kLowered, std::nullopt, "json_pattern_D", "json_literals"},
                                   {families, "0", "json_literals", "json_other"}};
  for (const auto& tc : full_cases) {
    ScopedEnv reuse_env("KESTRIX_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS", tc.reuse);
    NamedGrammar h = lowered_grammar(tc.lowered);
    ASSERT_TRUE(prepare_named_grammar(h).ok());
    EXPECT_FALSE(h.default_lexer_partition.has_value());
    EXPECT_EQ(h.terminal_lexer_partitions.at("D"), tc.d_partition);
    EXPECT_EQ(h.terminal_lexer_partitions.at("F"), tc.f_partition);
  }
}

TEST(FinishJsonGrammar, FullFinishPrintsOneProfileLine) {
  CleanEnv env;
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE_SUMMARY", "");
  NamedGrammar g = lowered_grammar(kLowered);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_named_grammar_for_lowering(g).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      err,
      "\\[kestrix/profile\\]\\[json_schema_prepare_named\\] simplify_ms=0\\.000 exact_subtractions_ms=0\\.000 "
      "promote_literals_ms=0\\.000 finalize_partitions_ms=[0-9]+\\.[0-9][0-9][0-9] total_ms=[0-9]+\\.[0-9][0-9][0-9]\n"))
      << err;
}

TEST(FinishJsonGrammar, ExactSubtractionsOnlyWhenSwitchedOnAndNeverForDump) {
  CleanEnv env;
  ScopedEnv exact("KESTRIX_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", "1");
  auto with_subtraction = [] {
    NamedGrammar g = lowered_grammar(kLowered);
    g.rules.push_back({"pick", GrammarExpr::choice({GrammarExpr::literal("p"), GrammarExpr::literal("q")}), false, false});
    g.rules.push_back({"rest", GrammarExpr::subtract(GrammarExpr::ref("pick"), GrammarExpr::literal("p")), false, false});
    return g;
  };
  NamedGrammar dumped = with_subtraction();
  ASSERT_TRUE(prepare_named_grammar_for_dump(dumped).ok());
  EXPECT_EQ(dumped.rules.size(), 10u);
  EXPECT_EQ(dumped.rules[9].expr.kind(), GrammarExpr::Kind::Subtract);

  NamedGrammar prepared = with_subtraction();
  ASSERT_TRUE(prepare_named_grammar(prepared).ok());
  EXPECT_EQ(prepared.rules[9].expr, GrammarExpr::ref("__exact_sub_pick_result"));
}

TEST(FinishJsonGrammar, ResolutionErrorsComeBackUnchanged) {
  CleanEnv env;
  NamedGrammar g = lowered_grammar(kLowered);
  g.rules.push_back(terminal("BAD", GrammarExpr::ref("MISSING")));
  auto r = prepare_named_grammar_for_lowering(g);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_TRUE(g.terminal_lexer_partitions.empty());
}

}  // namespace
}  // namespace kestrix::json_schema
