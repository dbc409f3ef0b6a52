#include <gtest/gtest.h>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/expr_nfa.h"

namespace kestrix::grammar {
namespace {

using G = GrammarExpr;

std::shared_ptr<const lexer::DFA> one_state_dfa() {
  auto d = std::make_shared<lexer::DFA>(1);
  d->add_transition(0, 'a', 0);
  return d;
}

TEST(GrammarExpr, GroupsAreNodesOfTheirOwn) {
  const G x = G::literal("x");
  EXPECT_NE(G::group(x), x);
  EXPECT_NE(G::group(x).hash(), x.hash());
  EXPECT_EQ(G::group(x), G::group(G::literal("x")));
  EXPECT_EQ(G::group(x).hash(), G::group(G::literal("x")).hash());
  const G nested = G::group(G::group(x));
  EXPECT_EQ(nested.strip_groups(), x);
}

TEST(GrammarExpr, QuantifiersCompareByVariantAndBounds) {
  const G x = G::ref("x");
  struct Row {
    Quantifier a, b;
    bool equal;
  } rows[] = {
      {Quantifier::range(3, 3), Quantifier::range(3, 3), true},
      {Quantifier::range(3, 3), Quantifier::range(3, std::nullopt), false},
      {Quantifier::optional(), Quantifier::range(0, 1), false},
      {Quantifier::zero_or_more(), Quantifier::zero_or_more(), true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.a == r.b, r.equal);
    EXPECT_EQ(G::quantified(x, r.a) == G::quantified(x, r.b), r.equal);
    if (r.equal) {
      EXPECT_EQ(G::quantified(x, r.a).hash(), G::quantified(x, r.b).hash());
    }
  }
}

TEST(GrammarExpr, DistinctButEqualDfasAreEqual) {
  const G a = G::lexer_dfa(one_state_dfa());
  const G b = G::lexer_dfa(one_state_dfa());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  auto other = std::make_shared<lexer::DFA>(2);
  EXPECT_NE(a, G::lexer_dfa(other));
}

TEST(GrammarExpr, SeparatedSequencesDifferInFlagsAndQuantifiers) {
  auto seq = [](bool allow_empty, std::optional<Quantifier> q) {
    return G::separated_sequence({{G::ref("a"), q}, {G::ref("b"), std::nullopt}}, G::literal(","), allow_empty);
  };
  EXPECT_EQ(seq(true, std::nullopt), seq(true, std::nullopt));
  EXPECT_NE(seq(true, std::nullopt), seq(false, std::nullopt));
  EXPECT_NE(seq(true, std::nullopt), seq(true, Quantifier::optional()));
  EXPECT_EQ(seq(true, Quantifier::optional()).hash(), seq(true, Quantifier::optional()).hash());
}

TEST(GrammarExpr, AutomataCompareWithoutNamesCacheOrFlags) {
  ExprNfaBuilder b;
  const auto s1 = b.add_state();
  b.add_transition(0, G::literal("x"), s1);
  b.nfa.states[s1].is_accepting = true;
  ExprNFA a = std::move(b).build();
  ExprNFA c = with_state_names(a, {"p", "q"});
  c.emit_direct = true;
  c.minimized_dfa = finite_automata::DFA();
  EXPECT_EQ(G::expr_nfa(a), G::expr_nfa(c));
  EXPECT_EQ(G::expr_nfa(a).hash(), G::expr_nfa(c).hash());
  c.nfa.states[0].is_accepting = true;
  EXPECT_NE(G::expr_nfa(a), G::expr_nfa(c));
}

TEST(NamedGrammar, EmittedAnonymousLiterals) {
  ExprNfaBuilder b;
  b.add_transition(0, G::literal("in_nfa"), b.add_state());
  NamedGrammar g;
  g.rules = {
      {"T", G::literal("term_only"), true, false},
      {"a", G::sequence({G::literal("x"), G::subtract(G::literal("sub"), G::literal("y")),
                         G::intersect(G::literal("int"), G::literal("z")), G::literal(""), G::ref("T")}),
       false, false},
      {"b", G::choice({G::literal("x"), G::quantified(G::group(G::literal("q")), Quantifier::optional())}), false,
       false},
      {"c", G::separated_sequence({{G::literal("item"), std::nullopt}}, G::literal(","), true), false, false},
      {"d", G::expr_nfa(std::move(b).build()), false, false},
  };
  EXPECT_EQ(emitted_anonymous_literals(g), (std::set<std::string>{",", "in_nfa", "item", "q", "x"}));
  set_literal_lexer_partition(g, "p1", {"x"});
  set_literal_lexer_partition(g, "p2", {"x", "q"});
  EXPECT_EQ(g.literal_lexer_partitions, (std::map<std::string, std::string>{{"q", "p2"}, {"x", "p2"}}));
}

TEST(NamedGrammar, TerminalNamesIncludeInternalOnes) {
  NamedGrammar g;
  g.rules = {{"A", G::literal("a"), true, true}, {"b", G::ref("A"), false, false}, {"C", G::literal("c"), true, false}};
  EXPECT_EQ(terminal_names_set(g), (std::unordered_set<std::string>{"A", "C"}));
}

TEST(GrammarExpr, DeepTreesAreDroppedWithoutRecursion) {
  G e = G::literal("x");
  for (int i = 0; i < 1000000; ++i) {
    if (i % 2) {
      e = G::group(std::move(e));
    } else {
      std::vector<G> items;
      items.push_back(std::move(e));
      items.push_back(G::literal("y"));
      e = G::sequence(std::move(items));
    }
  }
  EXPECT_GT(grammar_expr_depth(e), 1000000u);
}

TEST(NamedGrammar, DeepNestingIsRefused) {
  G e = G::literal("x");
  for (std::size_t i = 0; i < kMaxGrammarDepth; ++i) e = G::group(std::move(e));
  NamedGrammar g;
  g.rules.push_back({"deep", std::move(e), false, false});
  auto r = check_grammar_depth(g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "grammar expression nesting exceeds 512 levels in rule deep");
  EXPECT_EQ(r.error().display(), "Grammar parse error: grammar expression nesting exceeds 512 levels in rule deep");
  EXPECT_EQ(Error("m\"x").debug(), "GrammarParse(\"m\\\"x\")");
}

}  // namespace
}  // namespace kestrix::grammar
