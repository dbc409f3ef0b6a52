#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/kest_parser.h"

namespace kestrix::grammar::kest {
namespace {

using G = GrammarExpr;

ParsedKestScope parse_ok(const std::string& text) {
  auto r = parse_kest_scope(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : ParsedKestScope{};
}

std::string parse_error(const std::string& text) {
  auto r = parse_kest_scope(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

// The body of the single rule "a" of a v1 text.
G v1_body(const std::string& decl) {
  const auto scope = parse_ok("kest 1; start a; " + decl);
  EXPECT_EQ(scope.rules.size(), 1u);
  return scope.rules.empty() ? G::epsilon() : scope.rules[0].expr;
}

TEST(KestParser, ErrorMessages) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"kest 2; start a; nt a = 'x';", "unsupported or malformed KEST version header: kest 2; only kest 1; is supported"},
      {"kest 1", "unsupported or malformed KEST version header: kest 1; only kest 1; is supported"},
      {"kest start;", "unexpected keyword 'kest' in grammar"},
      {"kest 1; nt a = eps;", "grammar has no 'start' declaration"},
      {"kest 1; start a; start b;", "grammar has more than one 'start' declaration"},
      {"start a; ignore b; ignore c;", "grammar has more than one 'ignore' declaration"},
      {"kest 1; start a; nt a ::= x;", "KEST v1 declarations require '='; '::=' is legacy syntax"},
      {"start a; nt a = x;", "legacy unversioned KEST declarations require '::='"},
      {"start a; }", "unexpected '}' at top level"},
      {"start a; ;", "unexpected token Semi in grammar"},
      {"kest 1; start a; nt a = ;", "KEST v1 declaration bodies cannot be empty; use 'eps' explicitly"},
      {"kest 1; start a; nt a = x | ;", "KEST v1 expressions cannot contain empty alternatives; use 'eps' explicitly"},
      {"kest 1; start a; nt a = ();",
       "KEST v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly"},
      {"kest 1; start a; nt a = x - y z;", "invalid syntax: RHS sequence subtraction must be parenthesized"},
      {"kest 1; start a; nt a = x & ;", "expected at least one expression item"},
      {"kest 1; start a; t a = 'x'{2,1};", "repetition upper bound 1 is smaller than lower bound 2"},
      {"kest 1; start a; nt a = x**;", "expected Semi, got Star"},
      {"kest 1; start a; nt a = ',' ~ ( x )*;",
       "quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead"},
      {"kest 1; start a; nt a = ',' ~ ( x+? );",
       "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, e.g. `sep ~ ( "
       "(expr+)? )`, when the outer quantifier should bind to the separator"},
      {"kest 1; start a; nt a = /x/;", "raw regex literals are only allowed in terminal (`t`) rules"},
      {"start a; nt a ::= /x/;", "raw regex literals are only allowed in terminal (`t`) rules"},
      {"kest 1; start a; nt a = @token(3);",
       "KEST v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind it by name"},
      {"start a; nt a ::= @token(4294967296);", "special LLM token id does not fit in u32"},
      {"start a; nt a ::= @tok(1);", "expected 'token' after '@' in expression, got Ident(\"tok\")"},
      {"start a; nt a ::= x - ;", "unexpected token Semi in NT expression"},
      {"start a; nt a ::= , ;", "expected Semi, got Comma"},
      {"start a; nt a ::= ',' ~ ( ) ;", "unexpected token RParen in NT expression"},
      {"start a; nt a ::= x{y};", "expected integer, got Ident(\"y\")"},
      {"start a; nt 3 ::= x;", "expected identifier, got Int(3)"},
      {"start a; internal nt b ::= x;", "expected 't' after 'internal', got Ident(\"nt\")"},
      {"start a; extern thing X;", "expected 'token' or 'grammar' after 'extern', got Ident(\"thing\")"},
      {"start a; extern token X;", "extern token declarations require a leading 'kest 1;' header"},
      {"kest 1; start a; fa b = x;", "KEST v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'"},
      {"kest 1; start a; lexer group A = x;", "KEST v1 lexer groups must be inside 'pragma kestrix { ... }'"},
      {"kest 1; start a; pragma other { }", "unsupported KEST v1 pragma namespace \"other\""},
      {"kest 1; start a; pragma kestrix { start b; }", "unexpected token Ident(\"start\") in pragma kestrix"},
      {"kest 1; start a; pragma kestrix {", "unexpected token Eof in pragma kestrix"},
      {"start a; pragma kestrix { }", "unexpected keyword 'pragma' in grammar"},
      {"start a; lexer grp A ::= x;", "expected 'group' after 'lexer', got Ident(\"grp\")"},
      {"start a; lexer group A ::= ;", "expected terminal name, literal, or '*', got Semi"},
      {"start a; lexer group A ::= x; lexer group B ::= y, x;",
       "terminal 'x' is assigned to more than one lexer group"},
      {"start a; lexer group A ::= 'q\\n', 'q\\n';", "literal \"q\\n\" is assigned to more than one lexer group"},
      {"start a; lexer group A ::= *; lexer group B ::= *;",
       "the catch-all '*' is assigned to more than one lexer group"},
      {"start a; lexer group A ::= @literals, @literals;", "'@literals' is assigned to more than one lexer group"},
      {"start a; lexer group A ::= @lit;", "expected 'literals' after '@', got Ident(\"lit\")"},
      {"g sub ::= { nt s ::= 'x'; }; start a;", "subgrammar 'sub' has no 'start' declaration"},
      {"start a; g sub ::= { start s;", "unterminated subgrammar 'sub'"},
      {"start a; g sub ::= { start s; }", "expected Semi, got Eof"},
      {"start a; foo;", "unexpected keyword 'foo' in grammar"},
      {"start a; nt a ::= x", "expected Semi, got Eof"},
      {"'unterminated", "unterminated string literal"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_error(r.text), r.message) << r.text;
}

// Both forms check regexes against the dialect: the regex parser would take
// a pattern it cannot read as a literal (or as a language that allows
// nothing) and report success.
TEST(KestParser, InvalidRegexCarriesDialectMessage) {
  struct Row {
    std::string regex;
    std::string message;
  } rows[] = {
      {"(", "unterminated '(' group in regex"},
      {"a)b", "unmatched ')' in regex"},
      {"[a", "unterminated character class"},
      {"a\\bb", "unsupported regex escape \\b"},
      {"(?=a)a", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"a{2,x}", "unterminated or malformed bounded regex repetition"},
      {"a++",
       "regex quantifier follows another quantifier; possessive and stacked quantifiers are not supported (put the "
       "quantified item in a group to repeat it again)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_error("kest 1; start a; t a = /" + row.regex + "/;"), "invalid KEST v1 regex: " + row.message)
        << row.regex;
    EXPECT_EQ(parse_error("start a; t a ::= /" + row.regex + "/;"), "invalid KEST regex: " + row.message) << row.regex;
  }
}

TEST(KestParser, ExpressionShapes) {
  const G x = G::ref("x"), y = G::ref("y"), z = G::ref("z");
  struct Row {
    std::string decl;
    G expr;
  } rows[] = {
      {"nt a = eps;", G::epsilon()},
      {"nt a = x - (y z);", G::subtract(x, G::group(G::sequence({y, z})))},
      {"nt a = x - y - z;", G::subtract(x, G::choice({y, z}))},
      {"nt a = x - y & z;", G::subtract(x, G::intersect(y, z))},
      {"nt a = x y & z;", G::intersect(G::sequence({x, y}), z)},
      {"nt a = x | y z | (z);", G::choice({x, G::sequence({y, z}), z})},
      {"t a = 'x'{3};", G::quantified(G::literal("x"), Quantifier::range(3, 3))},
      {"t a = 'x'{3,};", G::quantified(G::literal("x"), Quantifier::range(3, std::nullopt))},
      {"t a = 'x'{1,4};", G::quantified(G::literal("x"), Quantifier::range(1, 4))},
      {"nt a = x? y* z+;",
       G::sequence({G::quantified(x, Quantifier::optional()), G::quantified(y, Quantifier::zero_or_more()),
                    G::quantified(z, Quantifier::one_or_more())})},
      {"nt a = [^0-9];", G::char_class("0-9", true, false)},
      {"nt a = [a-z]/utf8 .;", G::sequence({G::char_class("a-z", false, true), G::any_byte()})},
      {"t a = /[0-9]+/;", G::pattern("[0-9]+")},
      {"nt a = ',' ~ ( x y? );",
       G::separated_sequence({{x, std::nullopt}, {y, Quantifier::optional()}}, G::literal(","), true)},
      {"nt a = ',' ~+ ( (x y)* );",
       G::separated_sequence({{G::group(G::sequence({x, y})), Quantifier::zero_or_more()}}, G::literal(","),
                             false)},
  };
  for (const auto& r : rows) EXPECT_EQ(v1_body(r.decl), r.expr) << r.decl;
}

TEST(KestParser, LegacyForms) {
  const auto scope = parse_ok("start a; nt a ::= ; nt b ::= x | ; nt c ::= @token(7); internal t d ::= 'q';");
  ASSERT_EQ(scope.rules.size(), 4u);
  EXPECT_EQ(scope.rules[0].expr, G::sequence({}));
  EXPECT_EQ(scope.rules[1].expr, G::choice({G::ref("x"), G::sequence({})}));
  EXPECT_EQ(scope.rules[2].expr, G::special_token(7));
  EXPECT_TRUE(scope.rules[3].is_terminal);
  EXPECT_TRUE(scope.rules[3].is_internal);
  EXPECT_FALSE(scope.rules[0].is_terminal);
}

TEST(KestParser, ScopesExternsAndLexerGroups) {
  const auto scope = parse_ok(
      "kest 1; start a; ignore ws; extern token T; extern grammar E;"
      " g sub = { start s; nt s = 'x'; pragma kestrix { lexer group L = x; } };"
      " pragma kestrix { lexer group A = x, 'y', *, @literals; lexer group B = z; }");
  EXPECT_EQ(scope.start, "a");
  EXPECT_EQ(scope.ignore, std::optional<std::string>("ws"));
  ASSERT_EQ(scope.external_terminals.size(), 1u);
  EXPECT_EQ(scope.external_terminals[0].name, "T");
  EXPECT_TRUE(scope.external_terminals[0].token_ids.empty());
  ASSERT_EQ(scope.subgrammars.size(), 2u);
  EXPECT_EQ(scope.subgrammars[0].name, "E");
  EXPECT_EQ(scope.subgrammars[0].scope, nullptr);
  EXPECT_EQ(scope.subgrammars[1].name, "sub");
  ASSERT_NE(scope.subgrammars[1].scope, nullptr);
  EXPECT_EQ(scope.subgrammars[1].scope->start, "s");
  EXPECT_EQ(scope.subgrammars[1].scope->terminal_groups.at("x"), "L");
  EXPECT_EQ(scope.terminal_groups, (std::map<std::string, std::string>{{"x", "A"}, {"z", "B"}}));
  EXPECT_EQ(scope.literal_groups, (std::map<std::string, std::string>{{"y", "A"}}));
  EXPECT_EQ(scope.catch_all_group, std::optional<std::string>("A"));
  EXPECT_EQ(scope.literals_group, std::optional<std::string>("A"));
}

TEST(KestParser, DeepNestingIsRefused) {
  const std::size_t n = 100000;
  const std::string parens = "kest 1; start a; nt a = " + std::string(n, '(') + "x" + std::string(n, ')') + ";";
  const std::string limit = "KEST nesting is deeper than 200 levels";
  EXPECT_EQ(parse_error(parens), limit);
  std::string scopes = "start a;";
  for (std::size_t i = 0; i < 5000; ++i) scopes += " g s ::= {";
  EXPECT_EQ(parse_error(scopes), limit);
  // Moderate nesting still parses.
  EXPECT_EQ(v1_body("nt a = " + std::string(50, '(') + "x" + std::string(50, ')') + ";"), G::ref("x"));
}

}  // namespace
}  // namespace kestrix::grammar::kest
