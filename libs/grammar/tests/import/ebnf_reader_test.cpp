#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/ebnf.h"

namespace kestrix::grammar::ebnf {
namespace {

using G = GrammarExpr;

G ref(std::string s) { return G::ref(std::move(s)); }
G lit(std::string s) { return G::literal(std::move(s)); }
G seq(std::vector<G> v) { return G::sequence(std::move(v)); }
G alt(std::vector<G> v) { return G::choice(std::move(v)); }
G q(G e, Quantifier k) { return G::quantified(std::move(e), k); }

NamedGrammar read_ok(const std::string& text) {
  auto r = parse_ebnf_to_named(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : NamedGrammar{};
}

G body(const std::string& text) {
  const NamedGrammar g = read_ok(text);
  return g.rules.empty() ? G::epsilon() : g.rules.front().expr;
}

TEST(EbnfReader, ErrorMessages) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"", "empty grammar"},
      {"\n# only comments\n\n# and blank lines\n", "empty grammar"},
      {"a = b\n", "unexpected character '='"},
      {"a ::= b;\n", "unexpected character ';'"},
      {"a ::= \xc3\xa9\n", "unexpected character '\xc3\x83'"},
      {"a ::= 'abc", "unterminated string literal"},
      {"a ::= 'abc\\", "unexpected end of input in string escape"},
      {"a ::= '\\x4", "incomplete hex escape"},
      // Two characters, not two bytes, must follow the x.
      {"a ::= '\\x\xc3\xa9", "incomplete hex escape"},
      {"a ::= '\\x4\xc3\xa9", "invalid hex digit '\xc3\xa9'"},
      {"a ::= '\\x4g'", "invalid hex digit 'g'"},
      {"a ::= '\\x\xc3\xa9" "a'", "invalid hex digit '\xc3\xa9'"},
      {"a ::= [a-z", "unterminated char class"},
      {"a ::= [a\\", "unterminated char class escape"},
      {"a ::= @token(4294967296)", "special LLM token id does not fit in u32"},
      {"a ::= @token()", "expected @token(<token-id>)"},
      {"a ::= @token( 5)", "expected @token(<token-id>)"},
      {"a ::= @tok", "expected @token(<token-id>)"},
      {"a ::= @token(5", "expected @token(<token-id>)"},
      {"a ::= b**\n", "expected rule name, found Star"},
      {"a ::= b\n| c\n", "expected rule name, found Pipe"},
      {"'x' ::= b\n", "expected rule name, found Literal(\"x\")"},
      {"[^x] ::= b\n", "expected rule name, found CharClass { def: \"x\", negate: true }"},
      {"a b\n", "expected Separator, found Ident(\"b\")"},
      {"a", "unexpected end of input"},
      {"a ::= (b", "unexpected end of input"},
      {"a ::= (b\nc ::= d\n", "expected RParen, found Newline"},
      {"a ::= \"\xff\"", "EBNF source is not valid UTF-8"},
      {"a ::= " + std::string(kMaxEbnfNestingDepth + 1, '(') + "b" + std::string(kMaxEbnfNestingDepth + 1, ')'),
       "EBNF nesting is deeper than 200 levels"},
  };
  for (const auto& row : rows) {
    auto r = parse_ebnf_to_named(row.text);
    ASSERT_FALSE(r.ok()) << row.text;
    EXPECT_EQ(r.error(), row.message) << row.text;
  }
}

TEST(EbnfReader, ReadsRulesInOrder) {
  const NamedGrammar g = read_ok("expr ::= term (PLUS term)*\nPLUS ::= '+'\n");
  EXPECT_EQ(g.start, "expr");
  ASSERT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(g.rules[0].name, "expr");
  EXPECT_FALSE(g.rules[0].is_terminal);
  EXPECT_EQ(g.rules[0].expr, seq({ref("term"), q(seq({ref("PLUS"), ref("term")}), Quantifier::zero_or_more())}));
  EXPECT_EQ(g.rules[1].name, "PLUS");
  EXPECT_TRUE(g.rules[1].is_terminal);
  EXPECT_EQ(g.rules[1].expr, lit("+"));
  EXPECT_FALSE(g.ignore_terminal.has_value());

  // Terminal names are made of capitals, digits and underscores only.
  const NamedGrammar names = read_ok("A_1: x\n_: x\nAbc: x\na: x\n");
  const bool terminal[] = {true, true, false, false};
  ASSERT_EQ(names.rules.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(names.rules[i].is_terminal, terminal[i]) << names.rules[i].name;
}

TEST(EbnfReader, RuleShapes) {
  struct Row {
    std::string text;
    G expected;
  } rows[] = {
      {"a : b", ref("b")},
      {"a := b", ref("b")},
      {"a ::= b", ref("b")},
      {"a ::= b |", alt({ref("b"), seq({})})},
      {"a ::=", seq({})},
      {"a ::= b c* d+ e? .", seq({ref("b"), q(ref("c"), Quantifier::zero_or_more()),
                                  q(ref("d"), Quantifier::one_or_more()), q(ref("e"), Quantifier::optional()),
                                  G::any_byte()})},
      {"a ::= (b | c) # a comment\n", alt({ref("b"), ref("c")})},
      {"a ::= [^a\\]b]", G::char_class("a\\]b", true, true)},
      {"a ::= []", G::char_class("", false, true)},
      {"a ::= @token(4294967295)", G::special_token(4294967295u)},
      {"a ::= '\\x41\\u00e9'", lit("A\xc3\xa9")},
      {"a ::= '\\xFF'", lit("\xc3\xbf")},
      {"a ::= '\\q'", lit("\\q")},
      {"a ::= \"it's\" 'say \"hi\"'", seq({lit("it's"), lit("say \"hi\"")})},
      {"a ::= '\\n\\r\\t\\\\\\'\\\"'", lit("\n\r\t\\'\"")},
      {"a ::= '\\ud83d\\ude00'", lit("\xf0\x9f\x98\x80")},
  };
  for (const auto& row : rows) EXPECT_EQ(body(row.text), row.expected) << row.text;
  // "::" is two separators: the second one ends the body of a.
  auto two = parse_ebnf_to_named("a :: b");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), "expected rule name, found Separator");
}

TEST(EbnfReader, TokenDebugForms) {
  Token cls = Token::simple(TokenKind::CharClass);
  cls.text = "a\\]";
  EXPECT_EQ(cls.debug(), "CharClass { def: \"a\\\\]\", negate: false }");
  Token special = Token::simple(TokenKind::SpecialToken);
  special.id = 7;
  EXPECT_EQ(special.debug(), "SpecialToken(7)");
  EXPECT_EQ(Token::simple(TokenKind::Separator).debug(), "Separator");
}

}  // namespace
}  // namespace kestrix::grammar::ebnf
