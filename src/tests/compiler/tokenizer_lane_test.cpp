#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kestrix/base/stop.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/compile/repeat_shape.h"
#include "tests/dynamic_mask/walk_step_fixtures.h"
#include "tokenizer_fixtures.h"

namespace kestrix::compiler {
namespace {

using base::testing::ScopedEnv;
using runtime::dynamic_mask::testing::all_strings;
using lexer::Expr;
using testing::grammar_of;
using testing::literal;
using testing::pattern;

vocab::Vocab make_vocab(const std::vector<std::string>& tokens) {
  std::vector<vocab::Vocab::Pair> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    pairs.emplace_back(static_cast<vocab::TokenId>(i), vocab::TokenBytes(tokens[i].begin(), tokens[i].end()));
  }
  return vocab::Vocab(std::move(pairs));
}

// Matches of non-empty width: the lane drains empty-string matches.
std::vector<std::pair<std::uint32_t, std::uint64_t>> nonempty_matches(const lexer::Tokenizer& t, std::string_view s) {
  auto m = testing::matches_of(t, s);
  std::erase_if(m, [](const auto& p) { return p.second == 0; });
  return m;
}

template <class F>
std::string stop_message(F f) {
  try {
    f();
  } catch (const base::Stop& e) {
    return e.message();
  }
  return "<no stop>";
}

// The lane on the grammar's factored terminals must match exactly what one
// combined build of the unfactored terminals matches.
void expect_lane_matches_combined_build(const grammar::GrammarDef& g, std::string_view alphabet, std::size_t max_len,
                                        bool profiling = false) {
  const auto exprs = prepare_factored_terminal_expressions(g);
  bool large = false;
  for (const auto& e : exprs) large = large || lexer::expression_contains_large_bounded_repeat(e);
  const auto lane = build_dynamic_tokenizer_lane(g, exprs, large, make_vocab({"a", "b", "ab"}), false, profiling);
  ASSERT_TRUE(lane.ok()) << lane.error().display();
  EXPECT_FALSE(lane->mask_token_quotient.has_value());
  EXPECT_FALSE(lane->has_virtual_residual_mask_projection);
  EXPECT_GE(lane->tokenizer_ms, 0.0);
  ASSERT_EQ(lane->tokenizer.num_terminals(), g.terminals.size());

  std::vector<Expr> plain;
  for (const auto& t : g.terminals) plain.push_back(terminal_expr(t));
  const lexer::Tokenizer reference =
      lexer::build_regex(plain).into_tokenizer(static_cast<std::uint32_t>(plain.size()),
                                               std::make_shared<const std::vector<Expr>>(plain));
  for (const std::string& s : all_strings(alphabet, max_len)) {
    ASSERT_EQ(nonempty_matches(lane->tokenizer, s), nonempty_matches(reference, s)) << "on \"" << s << "\"";
  }
}

grammar::GrammarDef keywords_and_words() {
  return grammar_of({literal("if"), literal("in"), literal("fi"), pattern("[a-z]+"), pattern("[0-9]+(\\.[0-9]+)?"),
                     literal(" "), pattern("\"[^\"]*\"")},
                    {{0, "kw"}, {1, "kw"}}, {{6, 4}});
}

// n literal terminals "w{i}" and a few patterns: over 95 terminals the
// master-prover gate runs.
grammar::GrammarDef many_terminals(std::size_t n) {
  std::vector<grammar::Terminal> terms;
  for (std::size_t i = 0; i + 2 < n; ++i) terms.push_back(literal("w" + std::to_string(i)));
  terms.push_back(pattern("[a-w]+"));
  terms.push_back(pattern("[0-9]{1,3}"));
  return grammar_of(std::move(terms));
}

TEST(DynamicLane, MatchesTheCombinedBuildInEveryLayout) {
  ScopedEnv s("KESTRIX_LEXER_SINGLETONS", std::nullopt);
  ScopedEnv a("KESTRIX_LEXER_ADAPTIVE", std::nullopt);
  ScopedEnv d("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH", std::nullopt);
  {
    SCOPED_TRACE("hybrid layout");
    expect_lane_matches_combined_build(keywords_and_words(), "ifn1.\" ", 4);
  }
  {
    SCOPED_TRACE("hybrid layout, literal groups not split");
    ScopedEnv min("KESTRIX_DYNAMIC_NONLITERAL_SINGLETONS", "false");
    expect_lane_matches_combined_build(keywords_and_words(), "ifn1.\" ", 4);
  }
  {
    SCOPED_TRACE("ordinary layout with singletons");
    ScopedEnv on("KESTRIX_LEXER_SINGLETONS", "1");
    expect_lane_matches_combined_build(keywords_and_words(), "ifn1.\" ", 4);
  }
  {
    SCOPED_TRACE("ordinary layout, adaptive");
    ScopedEnv on("KESTRIX_LEXER_ADAPTIVE", "1");
    expect_lane_matches_combined_build(keywords_and_words(), "ifn1.\" ", 4);
  }
  {
    SCOPED_TRACE("large grammar through the master-prover gate");
    expect_lane_matches_combined_build(many_terminals(100), "w1a0", 4);
  }
  {
    SCOPED_TRACE("a giant repeat is built physically");
    ScopedEnv q("KESTRIX_DYNAMIC_MASK_TOKEN_QUOTIENT", "");
    const auto g = grammar_of({pattern("x{0,5000}y"), literal("xx"), pattern("[xy]")});
    expect_lane_matches_combined_build(g, "xy", 6);
  }
}

// Giants with a repeat descriptor get virtual runtimes instead of their
// materialised states, and still match exactly what the combined build of
// the plain terminals matches. The summary line names the path taken.
TEST(DynamicLane, GiantsWithARepeatDescriptorStayVirtual) {
  ScopedEnv s("KESTRIX_LEXER_SINGLETONS", std::nullopt);
  ScopedEnv a("KESTRIX_LEXER_ADAPTIVE", std::nullopt);
  ScopedEnv d("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH", std::nullopt);
  ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", "1");
  struct Case {
    const char* name;
    grammar::GrammarDef g;
    std::string line;  // empty: a physical build
    std::string alphabet;
  };
  const Case cases[] = {
      {"whole_unit_repeat", grammar_of({pattern("[a-c]{0,5000}")}), "path=virtual_unit_repeat states=1", "abd"},
      {"unit_repeat_beside_others", grammar_of({pattern("x{2,5000}"), literal("xy"), pattern("[xy]+y")}),
       "path=hybrid_virtual_unit_repeat physical_states=", "xy"},
      {"two_repeat_components", grammar_of({pattern("(ab){0,5000}"), literal("a"), pattern("[ab]{0,6000}")}),
       "path=hybrid_virtual_repeat_components physical_states=", "ab"},
      {"giant_without_descriptor", grammar_of({pattern("x{0,5000}y"), literal("xx")}), "", "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    expect_lane_matches_combined_build(c.g, c.alphabet, 6);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(err.find("[kestrix/profile][dynamic_tokenizer] path="), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("[kestrix/profile][dynamic_tokenizer] " + c.line), std::string::npos) << err;
    }
  }
  const auto exprs = prepare_factored_terminal_expressions(grammar_of({pattern("(ab){0,5000}"), literal("a"),
                                                                       pattern("[ab]{0,6000}")}));
  ::testing::internal::CaptureStderr();
  const auto lane = build_dynamic_tokenizer_lane(grammar_of({pattern("(ab){0,5000}"), literal("a"), pattern("[ab]{0,6000}")}),
                                                 exprs, true, make_vocab({"a"}), false, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lane.ok());
  EXPECT_NE(err.find("bound=6000"), std::string::npos) << err;
  ASSERT_TRUE(lane->tokenizer.virtual_repeat_intersections());
  EXPECT_EQ(lane->tokenizer.virtual_repeat_intersections()->size(), 2u);
  EXPECT_EQ(lane->tokenizer.exprs()->size(), 3u);
}

TEST(DynamicLane, InvalidSingletonSwitchStops) {
  ScopedEnv bad("KESTRIX_LEXER_SINGLETONS", "maybe");
  const auto g = keywords_and_words();
  const auto exprs = prepare_factored_terminal_expressions(g);
  const auto v = make_vocab({"a"});
  EXPECT_EQ(stop_message([&] { (void)build_dynamic_tokenizer_lane(g, exprs, false, v, false, false); }),
            "invalid KESTRIX_LEXER_SINGLETONS=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off");
}

TEST(DynamicLane, FreshResidualClasses) {
  using Classes = std::vector<std::optional<std::uint32_t>>;
  const struct {
    const char* name;
    Classes classes;
    std::vector<std::size_t> fresh;
    Classes expected;
  } cases[] = {
      {"after the largest class", {3, std::nullopt, 9, std::nullopt}, {1, 3}, {3, 10, 9, 11}},
      {"from zero without classes", {std::nullopt, std::nullopt}, {0, 1}, {0, 1}},
      {"nothing to assign", {5}, {}, {5}},
  };
  for (const auto& c : cases) {
    Classes classes = c.classes;
    assign_fresh_residual_classes(classes, c.fresh);
    EXPECT_EQ(classes, c.expected) << c.name;
  }
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  Classes full{max, std::nullopt};
  EXPECT_EQ(stop_message([&] { assign_fresh_residual_classes(full, {1}); }), "residual isolation class id overflow");
  Classes near{max - 2, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(stop_message([&] { assign_fresh_residual_classes(near, {1, 2, 3}); }),
            "residual isolation class id overflow");
  EXPECT_EQ(near[1], max - 1);
  EXPECT_EQ(near[2], max);
}

TEST(DynamicLane, LaneSettingsParseRules) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } switches[] = {{std::nullopt, true}, {"", true}, {"OFF", true}, {" off ", false},
                  {"0", false},          {"no", false}, {"false", false}, {"False", true}};
  for (const auto& c : switches) {
    ScopedEnv e("KESTRIX_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS", c.value);
    EXPECT_EQ(lane_settings::projection_switch_on("KESTRIX_DYNAMIC_TRANSFER_VIRTUAL_RESIDUAL_PROJECTIONS"), c.on)
        << c.value.value_or("<unset>");
  }
  const struct {
    std::optional<std::string> value;
    std::uint64_t budget;
    std::uint32_t source_limit;
    std::uint64_t max_states;
    std::uint64_t min_candidates;
  } numbers[] = {
      {std::nullopt, 1048576, 1, 8192, 32}, {"0", 0, 1, 8192, 0},           {"abc", 1048576, 1, 8192, 32},
      {" +2 ", 2, 2, 2, 2},                 {"4294967296", 4294967296, 1, 4294967296, 4294967296},
  };
  for (const auto& c : numbers) {
    ScopedEnv b("KESTRIX_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES", c.value);
    ScopedEnv s("KESTRIX_DYNAMIC_LEXER_MAX_SOURCE_STATES", c.value);
    ScopedEnv m("KESTRIX_DYNAMIC_LEXER_MAX_STATES", c.value);
    ScopedEnv k("KESTRIX_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES", c.value);
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(lane_settings::projection_dense_state_budget(), c.budget) << label;
    EXPECT_EQ(lane_settings::determinization_source_state_limit(), c.source_limit) << label;
    EXPECT_EQ(lane_settings::determinization_max_states(), c.max_states) << label;
    EXPECT_EQ(lane_settings::master_prover_min_candidates(), c.min_candidates) << label;
  }
}

TEST(DynamicLane, ByteSupportAndCandidateCount) {
  const auto set = [](std::string_view s) { return ds::U8Set::from_bytes(s); };
  const struct {
    const char* name;
    Expr e;
    ds::U8Set support;
  } cases[] = {
      {"literal", Expr::literal("aab"), set("ab")},
      {"intersection", Expr::intersect(Expr::u8class(set("abc")), Expr::literal("bcd")), set("bc")},
      {"exclusion keeps the left side", Expr::exclude(Expr::literal("ab"), Expr::literal("xyz")), set("ab")},
      {"sequence and repeat", Expr::seq({Expr::repeat(Expr::literal("q"), 0, 2), Expr::shared(Expr::literal("r"))}),
       set("qr")},
      {"empty choice and epsilon", Expr::seq({Expr::choice({}), Expr::epsilon()}), set("")},
      {"dfa leaf", Expr::dfa(std::make_shared<const lexer::DFA>(lexer::compile_terminal_expr_dfa(Expr::literal("mn")))),
       set("mn")},
  };
  for (const auto& c : cases) EXPECT_EQ(expression_byte_support(c.e), c.support) << c.name;
  std::vector<Expr> exprs;
  for (const auto& c : cases) exprs.push_back(c.e);
  EXPECT_EQ(dynamic_direct_residual_master_prover_candidate_count(exprs, set("b")), 3u);
  EXPECT_EQ(dynamic_direct_residual_master_prover_candidate_count(exprs, set("ab")), 2u);
  // Every expression covers the empty set.
  EXPECT_EQ(dynamic_direct_residual_master_prover_candidate_count(exprs, set("")), exprs.size());
}

// The gate line of a lane run, or "" when the gate did not run.
std::string gate_line(const grammar::GrammarDef& g, const vocab::Vocab& v) {
  ScopedEnv line("KESTRIX_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS", "");
  const auto exprs = prepare_factored_terminal_expressions(g);
  ::testing::internal::CaptureStderr();
  const auto lane = build_dynamic_tokenizer_lane(g, exprs, false, v, false, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lane.ok());
  const auto at = err.find("[kestrix/profile][direct_residual_master_gate]");
  if (at == std::string::npos) return "";
  return err.substr(at, err.find('\n', at) - at);
}

// n terminals of which `covering` read both 'a' and 'b'.
grammar::GrammarDef gate_grammar(std::size_t n, std::size_t covering) {
  std::vector<grammar::Terminal> terms;
  for (std::size_t i = 0; i < n; ++i) terms.push_back(literal((i < covering ? "ab" : "c") + std::to_string(i)));
  return grammar_of(std::move(terms));
}

TEST(DynamicLane, MasterProverGate) {
  ScopedEnv s("KESTRIX_LEXER_SINGLETONS", std::nullopt);
  ScopedEnv a("KESTRIX_LEXER_ADAPTIVE", std::nullopt);
  ScopedEnv d("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH", std::nullopt);
  ScopedEnv force("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", std::nullopt);
  ScopedEnv automatic("KESTRIX_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS", std::nullopt);
  ScopedEnv min("KESTRIX_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES", std::nullopt);
  const auto v = make_vocab({"a", "b"});

  EXPECT_EQ(gate_line(gate_grammar(95, 40), v), "");
  {
    ScopedEnv hybrid("KESTRIX_DYNAMIC_NONLITERAL_SINGLETONS", std::nullopt);
    EXPECT_EQ(gate_line(gate_grammar(96, 40), v),
              "[kestrix/profile][direct_residual_master_gate] terminals=96 candidates=40 min_candidates=32 "
              "force=false auto=true selected=false");
    ScopedEnv on("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS", "1");
    EXPECT_NE(gate_line(gate_grammar(96, 0), v).find("force=true auto=true selected=true"), std::string::npos);
  }
  {
    ScopedEnv hybrid("KESTRIX_DYNAMIC_NONLITERAL_SINGLETONS", "0");
    EXPECT_NE(gate_line(gate_grammar(96, 32), v).find("candidates=32 min_candidates=32 force=false auto=true selected=true"),
              std::string::npos);
    EXPECT_NE(gate_line(gate_grammar(96, 31), v).find("candidates=31 min_candidates=32 force=false auto=true selected=false"),
              std::string::npos);
  }
}

TEST(DynamicLane, DeterminizationLine) {
  ScopedEnv s("KESTRIX_LEXER_SINGLETONS", std::nullopt);
  ScopedEnv a("KESTRIX_LEXER_ADAPTIVE", std::nullopt);
  ScopedEnv d("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH", std::nullopt);
  // Two components under an epsilon root: the tokenizer has epsilon edges.
  const auto g = grammar_of({pattern("[a-z]+"), pattern("[0-9]+")});
  const auto exprs = prepare_factored_terminal_expressions(g);
  const auto v = make_vocab({"a"});
  const auto run = [&](bool profiling) {
    ::testing::internal::CaptureStderr();
    auto lane = build_dynamic_tokenizer_lane(g, exprs, false, v, false, profiling);
    EXPECT_TRUE(lane.ok());
    EXPECT_TRUE(lane->tokenizer.has_epsilon_transitions());
    return ::testing::internal::GetCapturedStderr();
  };
  {
    ScopedEnv limit("KESTRIX_DYNAMIC_LEXER_MAX_SOURCE_STATES", std::nullopt);
    const std::string err = run(true);
    EXPECT_NE(err.find("[kestrix/profile][dynamic_lexer_determinization] source_states="), std::string::npos) << err;
    EXPECT_NE(err.find(" source_state_limit=1 attempted=false "), std::string::npos) << err;
    EXPECT_EQ(run(false).find("dynamic_lexer_determinization"), std::string::npos);
  }
  {
    ScopedEnv limit("KESTRIX_DYNAMIC_LEXER_MAX_SOURCE_STATES", "100000");
    EXPECT_NE(run(true).find(" source_state_limit=100000 attempted=true "), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrix::compiler
