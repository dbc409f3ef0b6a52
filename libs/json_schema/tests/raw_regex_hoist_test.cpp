// Raw regexes in automaton symbols become terminals of their own.
#include <gtest/gtest.h>

#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::Quantifier;

GrammarExpr automaton(std::vector<GrammarExpr> symbols, bool minimized) {
  grammar::ExprNFA nfa;
  nfa.symbols = std::move(symbols);
  nfa.is_minimized = minimized;
  if (minimized) nfa.minimized_dfa = finite_automata::DFA();
  return GrammarExpr::expr_nfa(std::move(nfa));
}

const grammar::ExprNFA& nfa_of(const GrammarExpr& e) { return *e.as<grammar::gx::Automaton>()->nfa; }

TEST(RawRegexHoist, EveryOccurrenceBecomesItsOwnTerminal) {
  Lowerer lowerer;
  lowerer.next_rule_number = 7;
  const GrammarExpr hoisted = lowerer.hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr::sequence(
      {GrammarExpr::pattern("[a-z]+"), GrammarExpr::quantified(GrammarExpr::pattern("[a-z]+"), Quantifier::optional()),
       GrammarExpr::literal("x")}));
  EXPECT_EQ(hoisted, GrammarExpr::sequence({GrammarExpr::ref("json_fa_regex_symbol_7"),
                                            GrammarExpr::quantified(GrammarExpr::ref("json_fa_regex_symbol_8"),
                                                                    Quantifier::optional()),
                                            GrammarExpr::literal("x")}));
  ASSERT_EQ(lowerer.rules.size(), 2u);
  for (const auto& rule : lowerer.rules) {
    EXPECT_TRUE(rule.is_terminal && !rule.is_internal) << rule.name;
    EXPECT_EQ(rule.expr, GrammarExpr::pattern("[a-z]+")) << rule.name;
  }
  EXPECT_EQ(lowerer.rules[0].name, "json_fa_regex_symbol_7");
  EXPECT_EQ(lowerer.terminal_classes.at("json_fa_regex_symbol_8"), JsonTerminalPartitionClass::Other);
}

TEST(RawRegexHoist, OneItemSequenceStaysOneAndOtherLeavesStay) {
  Lowerer lowerer;
  const GrammarExpr one = lowerer.hoist_raw_regexes_out_of_expr_nfa_symbol(
      GrammarExpr::sequence({GrammarExpr::pattern("a|b")}));
  EXPECT_EQ(one, GrammarExpr::sequence({GrammarExpr::ref("json_fa_regex_symbol_0")}));
  for (const GrammarExpr& leaf : {GrammarExpr::char_class("a-z", false, false), GrammarExpr::literal("ab"),
                                  GrammarExpr::ref("JSON_STRING")}) {
    EXPECT_EQ(lowerer.hoist_raw_regexes_out_of_expr_nfa_symbol(leaf), leaf);
  }
  EXPECT_EQ(lowerer.rules.size(), 1u);
  EXPECT_FALSE(lowerer.expr_contains_raw_regex(GrammarExpr::char_class("a-z", false, false)));
  EXPECT_TRUE(lowerer.expr_contains_raw_regex(automaton({GrammarExpr::literal("a"), GrammarExpr::pattern("b")}, false)));
}

TEST(RawRegexHoist, NestedAutomatonKeepsItsCachedFormOnlyWhenUnchanged) {
  struct Case {
    const char* what;
    bool minimized;
    bool raw;
    bool keeps;
  };
  const Case cases[] = {
      {"determinised, no raw regex", true, false, true},
      {"determinised, a raw regex", true, true, false},
      {"not determinised, no raw regex", false, false, false},
  };
  for (const auto& c : cases) {
    Lowerer lowerer;
    std::vector<GrammarExpr> symbols{GrammarExpr::literal("a")};
    if (c.raw) symbols.push_back(GrammarExpr::pattern("[0-9]"));
    GrammarExpr in = automaton(std::move(symbols), c.minimized);
    if (!c.minimized) std::get<grammar::gx::Automaton>(in.variant_mut()).nfa->minimized_dfa = finite_automata::DFA();
    const GrammarExpr out = lowerer.hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr::group(std::move(in)));
    const grammar::ExprNFA& nfa = nfa_of(*out.as<grammar::gx::Group>()->inner);
    EXPECT_EQ(nfa.is_minimized, c.keeps) << c.what;
    EXPECT_EQ(nfa.minimized_dfa.has_value(), c.keeps) << c.what;
    EXPECT_EQ(lowerer.rules.size(), c.raw ? 1u : 0u) << c.what;
    if (c.raw) {
      EXPECT_EQ(nfa.symbols[1], GrammarExpr::ref("json_fa_regex_symbol_0")) << c.what;
    }
  }
}

TEST(RawRegexHoist, NonterminalAutomatonBodiesAreHoistedOnRegistration) {
  Lowerer lowerer;
  lowerer.add_nonterminal_rule("n", automaton({GrammarExpr::pattern("[0-9]+"), GrammarExpr::literal(",")}, true));
  ASSERT_EQ(lowerer.rules.size(), 2u);
  EXPECT_EQ(lowerer.rules[0].name, "json_fa_regex_symbol_0");
  EXPECT_EQ(lowerer.rules[1].name, "n");
  const grammar::ExprNFA& nfa = nfa_of(lowerer.rules[1].expr);
  EXPECT_EQ(nfa.symbols[0], GrammarExpr::ref("json_fa_regex_symbol_0"));
  EXPECT_FALSE(nfa.is_minimized);
  EXPECT_FALSE(nfa.minimized_dfa.has_value());
}

}  // namespace
}  // namespace kestrix::json_schema
