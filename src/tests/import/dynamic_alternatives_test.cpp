#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/import/dynamic_roads.h"
#include "tests/import/import_test_support.h"

namespace kestrix::import {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using testing::nonterminal;
using testing::ScopedEnv;
using testing::terminal;

// A one-edge automaton over `symbol`, emitted directly (an embedded regular
// region) unless `direct` says otherwise.
GrammarExpr automaton_over(GrammarExpr symbol, bool direct = true) {
  grammar::ExprNfaBuilder b;
  const auto end = b.add_state();
  b.add_transition(0, std::move(symbol), end);
  b.nfa.states[end].is_accepting = true;
  grammar::ExprNFA nfa = std::move(b).build();
  nfa.emit_direct = direct;
  return GrammarExpr::expr_nfa(std::move(nfa));
}

const grammar::ExprNFA& automaton_of(const NamedGrammar& g, const std::string& name) {
  for (const auto& r : g.rules)
    if (r.name == name && !r.is_terminal)
      if (const auto* a = r.expr.as<grammar::gx::Automaton>()) return *a->nfa;
  ADD_FAILURE() << "no automaton rule " << name;
  static const grammar::ExprNFA none;
  return none;
}

std::vector<std::string> rule_names(const NamedGrammar& g) {
  std::vector<std::string> out;
  for (const auto& r : g.rules) out.push_back((r.is_terminal ? "T:" : "N:") + r.name);
  return out;
}

const GrammarExpr& body_of(const NamedGrammar& g, const std::string& name) {
  for (const auto& r : g.rules)
    if (r.name == name && !r.is_terminal) return r.expr;
  ADD_FAILURE() << "no nonterminal " << name;
  static const GrammarExpr none;
  return none;
}

// s: R | t    t: R X    R: <automaton over A>    plus an unreachable rule.
NamedGrammar grammar_with_region(bool region_is_direct = true) {
  NamedGrammar g;
  g.rules.push_back(nonterminal("s", GrammarExpr::choice({GrammarExpr::ref("R"), GrammarExpr::ref("t")})));
  g.rules.push_back(nonterminal("t", GrammarExpr::sequence({GrammarExpr::ref("R"), GrammarExpr::ref("X")})));
  g.rules.push_back(nonterminal("R", automaton_over(GrammarExpr::ref("A"), region_is_direct)));
  g.rules.push_back(nonterminal("unused", GrammarExpr::ref("A")));
  g.rules.push_back(terminal("A", GrammarExpr::literal("a")));
  g.rules.push_back(terminal("X", GrammarExpr::literal("x")));
  g.start = "s";
  return g;
}

std::string alternatives_line(const std::string& err) {
  const auto lines = testing::lines_starting_with(err, "[kestrix/profile][dynamic_alternatives_top] ");
  EXPECT_EQ(lines.size(), 1u) << err;
  return lines.empty() ? std::string() : lines[0];
}

TEST(DynamicNamedAlternatives, SplitsTheStartChoiceAroundAnEmbeddedRegion) {
  ScopedEnv top("KESTRIX_PROFILE_DYNAMIC_TOP", "1");
  ::testing::internal::CaptureStderr();
  auto r = dynamic_named_alternatives_from_named(grammar_with_region(), nullptr, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);

  // The bare reference to the region: the region itself is the start and
  // becomes the direct-regular automaton; only what it reaches stays.
  const NamedGrammar& first = (*r)[0];
  EXPECT_EQ(first.start, "R");
  EXPECT_EQ(rule_names(first), (std::vector<std::string>{"N:R", "T:A"}));
  EXPECT_TRUE(automaton_of(first, "R").emit_as_direct_regular);

  // The other alternative keeps the start rule, now with that alternative
  // alone, and its copy of the region keeps its flags.
  const NamedGrammar& second = (*r)[1];
  EXPECT_EQ(second.start, "s");
  EXPECT_EQ(body_of(second, "s"), GrammarExpr::ref("t"));
  EXPECT_EQ(rule_names(second), (std::vector<std::string>{"N:s", "N:t", "N:R", "T:A", "T:X"}));
  EXPECT_TRUE(automaton_of(second, "R").emit_direct);
  EXPECT_FALSE(automaton_of(second, "R").emit_as_direct_regular);

  EXPECT_TRUE(std::regex_match(alternatives_line(err),
                               std::regex(R"(\S+ factor_ms=\d+\.\d{3} transform_ms=0\.000 extract_ms=\d+\.\d{3} )"
                                          R"(alternatives=2 embedded_region=true)")))
      << err;
}

TEST(DynamicNamedAlternatives, EveryAlternativeGetsTheEndTokenChoice) {
  auto r = dynamic_named_alternatives_from_named(grammar_with_region(), nullptr, {8, 6});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const auto end = GrammarExpr::choice({GrammarExpr::special_token(6), GrammarExpr::special_token(8)});
  for (const auto& [alternative, old_start] : {std::pair{0, "R"}, std::pair{1, "s"}}) {
    const NamedGrammar& g = (*r)[alternative];
    EXPECT_EQ(g.start, "__kestrix_start_with_end_token");
    EXPECT_EQ(body_of(g, g.start), GrammarExpr::sequence({GrammarExpr::ref(old_start), end}));
  }
}

TEST(DynamicNamedAlternatives, KeptWholeWithoutRegionOrChoice) {
  NamedGrammar three_way_no_region;
  three_way_no_region.rules.push_back(nonterminal(
      "s", GrammarExpr::choice({GrammarExpr::ref("A"), GrammarExpr::ref("X"), GrammarExpr::literal("q")})));
  three_way_no_region.rules.push_back(terminal("A", GrammarExpr::literal("a")));
  three_way_no_region.rules.push_back(terminal("X", GrammarExpr::literal("x")));
  three_way_no_region.start = "s";

  NamedGrammar region_without_choice = grammar_with_region();
  region_without_choice.rules[0].expr = GrammarExpr::ref("t");
  NamedGrammar choice_of_one = grammar_with_region();
  choice_of_one.rules[0].expr = GrammarExpr::choice({GrammarExpr::ref("t")});
  // A region already meant as the direct-regular automaton does not count.
  NamedGrammar already_direct_regular = grammar_with_region();
  std::get<grammar::gx::Automaton>(already_direct_regular.rules[2].expr.variant_mut()).nfa->emit_as_direct_regular =
      true;
  NamedGrammar not_emitted_directly = grammar_with_region(/*region_is_direct=*/false);

  struct Case {
    std::string label;
    NamedGrammar grammar;
  };
  const std::vector<Case> cases = {
      {"three-way start choice, no region", three_way_no_region},
      {"region, start not a choice", region_without_choice},
      {"region, start a choice of one", choice_of_one},
      {"automaton already direct-regular", already_direct_regular},
      {"automaton not emitted directly", not_emitted_directly},
  };
  ScopedEnv top("KESTRIX_PROFILE_DYNAMIC_TOP", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    auto r = dynamic_named_alternatives_from_named(c.grammar, nullptr, {3});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    const NamedGrammar& g = r->front();
    // Unchanged but for the end-token rule (and nothing dropped).
    ASSERT_EQ(g.rules.size(), c.grammar.rules.size() + 1);
    for (std::size_t i = 0; i < c.grammar.rules.size(); ++i) {
      EXPECT_EQ(g.rules[i].name, c.grammar.rules[i].name);
      EXPECT_EQ(g.rules[i].expr, c.grammar.rules[i].expr);
    }
    EXPECT_EQ(body_of(g, g.start), GrammarExpr::sequence({GrammarExpr::ref("s"), GrammarExpr::special_token(3)}));
    EXPECT_NE(alternatives_line(err).find(" alternatives=1 embedded_region=false"), std::string::npos) << err;
  }
}

TEST(DynamicNamedAlternatives, TransformRunsAndItsErrorPassesUnchanged) {
  const Transform failing = [](NamedGrammar&) -> base::Fallible<void> {
    return base::Err{base::Error::compilation("no such thing")};
  };
  auto failed = dynamic_named_alternatives_from_named(grammar_with_region(), &failing, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), base::Error::compilation("no such thing"));

  // A transform that removes the region's directness decides the split.
  const Transform flatten = [](NamedGrammar& g) -> base::Fallible<void> {
    for (auto& r : g.rules)
      if (auto* a = std::get_if<grammar::gx::Automaton>(&r.expr.variant_mut())) a->nfa->emit_direct = false;
    return {};
  };
  auto whole = dynamic_named_alternatives_from_named(grammar_with_region(), &flatten, {});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), 1u);
}

TEST(DynamicNamedAlternatives, FromSourceReaderErrorsAndTimingLine) {
  auto bad = dynamic_named_alternatives("s ::= (", parse_ebnf_to_named, nullptr, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::GrammarParse);

  ScopedEnv top("KESTRIX_PROFILE_DYNAMIC_TOP", "1");
  ::testing::internal::CaptureStderr();
  auto good = dynamic_named_alternatives("s ::= \"a\" | \"b\"\n", parse_ebnf_to_named, nullptr, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->size(), 1u);
  const auto lines = testing::lines_starting_with(err, "[kestrix/profile][dynamic_import_top] ");
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\S+ parse_named_ms=\d+\.\d{3} alternatives_ms=\d+\.\d{3})")));
}

}  // namespace
}  // namespace kestrix::import

namespace kestrix::import {
namespace {

// A Lark grammar whose first start alternative reaches 41 right-linear rules
// (each loops back to the first, so none is a macro to expand) and whose
// second is nested (not regular): the reader compresses the first
// into an embedded region, and the split gives it a grammar of its own.
std::string lark_with_regular_alternative() {
  std::string text = "start: r0 | nest\nnest: \"(\" nest \")\" | \"z\"\n";
  for (int i = 0; i < 40; ++i)
    text += "r" + std::to_string(i) + ": \"x" + std::to_string(i) + "\" r" + std::to_string(i + 1) + " | \"y\" r0\n";
  text += "r40: \"end\"\n";
  return text;
}

TEST(DynamicNamedAlternatives, LarkReaderRegionSplits) {
  auto r = dynamic_named_alternatives(lark_with_regular_alternative(), parse_lark_to_named, nullptr, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const NamedGrammar& regular = (*r)[0];
  ASSERT_NE(regular.start, "start");
  EXPECT_TRUE(automaton_of(regular, regular.start).emit_as_direct_regular);
  EXPECT_EQ((*r)[1].start, "start");
  EXPECT_EQ(body_of((*r)[1], "start"), GrammarExpr::ref("nest"));
}

}  // namespace
}  // namespace kestrix::import
