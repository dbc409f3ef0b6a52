#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/import/kest_writer.h"

namespace kestrix::grammar::kest {
namespace {

using G = GrammarExpr;
using Q = Quantifier;

NamedGrammar one_rule(std::string name, G body, bool terminal = false) {
  NamedGrammar g;
  g.start = name;
  g.rules.push_back(NamedRule{std::move(name), std::move(body), terminal, false});
  return g;
}

// The text's rule lines (everything after the blank line that ends the header).
std::string rule_lines(const NamedGrammar& g) {
  const std::string text = to_kest(g);
  const auto cut = text.find("\n\n");
  return cut == std::string::npos ? text : text.substr(cut + 2);
}

void expect_same_grammar(const NamedGrammar& a, const NamedGrammar& b, const std::string& context) {
  EXPECT_EQ(a.start, b.start) << context;
  EXPECT_EQ(a.ignore_terminal, b.ignore_terminal) << context;
  EXPECT_EQ(a.terminal_lexer_partitions, b.terminal_lexer_partitions) << context;
  EXPECT_EQ(a.literal_lexer_partitions, b.literal_lexer_partitions) << context;
  EXPECT_EQ(a.default_lexer_partition, b.default_lexer_partition) << context;
  ASSERT_EQ(a.rules.size(), b.rules.size()) << context;
  for (std::size_t i = 0; i < a.rules.size(); ++i) {
    EXPECT_EQ(a.rules[i].name, b.rules[i].name) << context;
    EXPECT_TRUE(a.rules[i].expr == b.rules[i].expr) << context << "\nrule " << a.rules[i].name;
    EXPECT_EQ(a.rules[i].is_terminal, b.rules[i].is_terminal) << context;
    EXPECT_EQ(a.rules[i].is_internal, b.rules[i].is_internal) << context;
  }
}

TEST(KestWriter, DocumentLayout) {
  NamedGrammar g = one_rule("s", G::sequence({G::ref("T"), G::literal("a")}));
  g.rules.push_back(NamedRule{"T", G::literal("t"), true, false});
  g.rules.push_back(NamedRule{"I", G::literal("i"), true, true});
  g.rules.push_back(NamedRule{"e", G::sequence({}), false, false});
  EXPECT_EQ(to_kest(g), "start s;\n\nnt s ::= T \"a\";\nt T ::= \"t\";\ninternal t I ::= \"i\";\nnt e ::= ;\n");
  g.ignore_terminal = "T";
  g.default_lexer_partition = "rest";
  g.terminal_lexer_partitions = {{"T", "main"}};
  g.literal_lexer_partitions = {{"z", "main"}};
  EXPECT_EQ(to_kest(g),
            "start s;\nignore T;\nlexer group main ::= T, \"z\";\nlexer group rest ::= *;\n\n"
            "nt s ::= T \"a\";\nt T ::= \"t\";\ninternal t I ::= \"i\";\nnt e ::= ;\n");
}

TEST(KestWriter, ExpressionLevels) {
  const G a = G::ref("a"), b = G::ref("b"), c = G::ref("c");
  struct Row {
    G expr;
    std::string text;
  } rows[] = {
      {G::subtract(a, G::choice({b, c})), "a - b - c"},
      {G::sequence({G::subtract(a, G::choice({b, c})), c}), "(a - b - c) c"},
      {G::subtract(G::choice({a, b}), c), "(a | b) - c"},
      // A sequence after "-" is parenthesised so that the text reads back.
      {G::subtract(a, G::sequence({b, c})), "a - (b c)"},
      {G::subtract(a, G::choice({G::sequence({b, c}), a})), "a - (b c) - a"},
      {G::subtract(a, G::group(G::choice({b, c}))), "a - (b | c)"},
      {G::intersect(G::sequence({a, b}), G::subtract(b, c)), "a b & (b - c)"},
      {G::choice({a, G::sequence({}), G::intersect(a, b)}), "a |  | (a & b)"},
      {G::quantified(a, Q::range(3, 3)), "a{3}"},
      {G::quantified(a, Q::range(2, std::nullopt)), "a{2,}"},
      {G::quantified(G::sequence({a, b}), Q::range(1, 4)), "(a b){1,4}"},
      {G::quantified(G::quantified(a, Q::zero_or_more()), Q::optional()), "(a*)?"},
      {G::literal(std::string("a\"b\xFF\t\\", 6)), "\"a\\\"b\\xFF\\t\\\\\""},
      {G::pattern("a/b"), "/a\\/b/"},
      {G::char_class("a-z", true, true), "[^a-z]/utf8"},
      {G::char_class("0-9", false, false), "[0-9]"},
      {G::special_token(7), "@token(7)"},
      {G::any_byte(), "."},
      {G::epsilon(), "eps"},
      {G::lexer_dfa(nullptr), "LexerDfa"},
      {G::separated_sequence({{a, Q::one_or_more()}, {G::group(G::choice({b, c})), std::nullopt}}, G::literal(","),
                             true),
       "\",\" ~ ( a+ (b | c) )"},
      {G::separated_sequence({{a, std::nullopt}}, G::literal(","), false), "\",\" ~+ ( a )"},
  };
  for (const auto& row : rows) EXPECT_EQ(dump_nt_expr(row.expr), row.text);
  EXPECT_EQ(rule_lines(one_rule("x", G::subtract(a, G::choice({b, c})))), "nt x ::= a - b - c;\n");
}

TEST(KestWriter, ExclusionOfASequenceReadsBack) {
  const G body = G::subtract(G::ref("a"), G::sequence({G::literal("b"), G::literal("c")}));
  NamedGrammar g = one_rule("s", body);
  g.rules.push_back(NamedRule{"a", G::literal("abc"), false, false});
  auto back = from_kest(to_kest(g));
  ASSERT_TRUE(back.ok()) << back.error();
  // The parentheses read back as a group around the same sequence.
  EXPECT_EQ(back->rules[0].expr,
            G::subtract(G::ref("a"), G::group(G::sequence({G::literal("b"), G::literal("c")}))));
}

TEST(KestWriter, AutomatonBodies) {
  ExprNFA a{finite_automata::NFA::empty(), {}, std::nullopt, std::nullopt, false, false, false};
  for (int i = 0; i < 3; ++i) a.nfa.add_state();
  a.nfa.start_states = {0};
  a.nfa.states[2].is_accepting = true;
  a.nfa.states[1].is_accepting = true;
  a.symbols = {G::group(G::group(G::epsilon())), G::choice({G::ref("x"), G::literal("y")}), G::sequence({})};
  a.nfa.add_transition(0, 1, 1);
  a.nfa.add_transition(0, -1, 1);
  a.nfa.add_transition(1, 0, 2);
  a.nfa.add_transition(1, 2, 0);
  a.nfa.add_transition(1, 7, 2);
  a.nfa.add_epsilon(1, 0);
  const std::string body =
      "  start 0;\n  accept 1, 2;\n\n"
      "  0 -- /*invalid-symbol--1*/ eps --> 1;\n"
      "  0 -- x | \"y\" --> 1;\n"
      "  1 --> 0;\n"
      "  1 --> 2;\n"
      "  1 --> 0;\n"
      "  1 -- /*invalid-symbol-7*/ eps --> 2;\n";
  EXPECT_EQ(dump_expr_nfa(a), body);
  EXPECT_EQ(dump_nt_expr(G::expr_nfa(a)), "ExprNFA(states=3, symbols=3)");

  ExprNFA named = a;
  named.state_names = std::vector<std::string>{"p", "q"};  // state 2 has no name: its number stands in
  EXPECT_EQ(dump_expr_nfa(named).substr(0, 30), "  start p;\n  accept q, 2;\n\n  p");

  EXPECT_EQ(rule_lines(one_rule("f", G::expr_nfa(a))), "fa f ::= {\n" + body + "};\n");
  EXPECT_EQ(rule_lines(one_rule("T", G::expr_nfa(a), true)), "t T ::= fa {\n" + body + "};\n");
}

TEST(KestWriter, LiteralsGroup) {
  const auto groups = [](std::map<std::string, std::string> literals) {
    NamedGrammar g = one_rule("s", G::choice({G::literal("a"), G::literal("b"), G::literal("c")}));
    g.rules.push_back(NamedRule{"T", G::literal("only_in_terminal"), true, false});
    g.literal_lexer_partitions = std::move(literals);
    return lexer_groups_for_dump(g);
  };
  using Dump = LexerGroupDump;
  // Every anonymous literal has a group: the one holding them stands as @literals.
  EXPECT_EQ(groups({{"a", "lits"}, {"b", "lits"}, {"c", "lits"}}), (Dump{{"lits", {"@literals"}}}));
  // One anonymous literal without a group: no @literals, members listed.
  EXPECT_EQ(groups({{"a", "lits"}, {"b", "lits"}}), (Dump{{"lits", {"\"a\"", "\"b\""}}}));
  // A name containing "literal" beats a larger count.
  EXPECT_EQ(groups({{"a", "alpha"}, {"b", "alpha"}, {"c", "my_literals"}}),
            (Dump{{"alpha", {"\"a\"", "\"b\""}}, {"my_literals", {"@literals"}}}));
  // Otherwise the larger count, then the first name; other literals stay listed.
  EXPECT_EQ(groups({{"a", "zeta"}, {"b", "zeta"}, {"c", "beta"}, {"only_in_terminal", "zeta"}}),
            (Dump{{"beta", {"\"c\""}}, {"zeta", {"\"only_in_terminal\"", "@literals"}}}));
  EXPECT_EQ(groups({{"a", "zeta"}, {"b", "beta"}, {"c", "gamma"}}),
            (Dump{{"beta", {"@literals"}}, {"gamma", {"\"c\""}}, {"zeta", {"\"a\""}}}));
}

// Text to grammar to text to the same grammar, and the second text equal to
// the first dump.
TEST(KestWriter, RoundTrips) {
  const char* texts[] = {
      "start s; nt s ::= a (b | c)* d? e+ f{2} g{1,} h{0,3} | eps | ; nt a ::= ;",
      "start s; nt s ::= a & h - b - (c d) - (e | f) - (e & g); nt t ::= (a - b) - (c & (d - e));",
      "start s; nt s ::= x & y z & w; t T ::= [^a-z]/utf8 [0-9] . /a\\/b[c]*/ 'q\\'\\n\\x00\\xff' \"\\\"\";",
      "start s; nt s ::= ',' ~ ( a b? (c | d)* ) ';' ~+ ( e ); nt t ::= @token(4) @token(4294967295);",
      "start s; ignore WS; lexer group K ::= T, 'x', @literals; lexer group R ::= *;"
      "t WS ::= ' '+; t T ::= 't'; internal t I ::= 'i'; t U ::= I T; nt s ::= 'x' 'y' T U;",
      "start s; lexer group K ::= 'x'; lexer group L ::= @literals; nt s ::= 'x' 'y';",
      "start s; t T ::= fa { start 0; accept 2; 0 -- 'a' --> 1; 1 -- [0-9] --> 2; 1 --> 2; };"
      "fa s ::= { start p, q; accept q; p -- T T --> q; q -- 'a' | s --> p; q --> p; };",
  };
  for (const char* text : texts) {
    auto first = from_kest(text);
    ASSERT_TRUE(first.ok()) << text << ": " << first.error();
    const std::string dumped = to_kest(*first);
    auto second = from_kest(dumped);
    ASSERT_TRUE(second.ok()) << dumped << ": " << second.error();
    expect_same_grammar(*first, *second, dumped);
    EXPECT_EQ(to_kest(*second), dumped);
  }
}

}  // namespace
}  // namespace kestrix::grammar::kest
