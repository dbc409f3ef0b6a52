#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/lark.h"
#include "kestrix/grammar/import/lark_normalize.h"

namespace kestrix::grammar::lark {
namespace {

using G = GrammarExpr;

G ref(std::string s) { return G::ref(std::move(s)); }
G lit(std::string s) { return G::literal(std::move(s)); }
G seq(std::vector<G> v) { return G::sequence(std::move(v)); }
G alt(std::vector<G> v) { return G::choice(std::move(v)); }
G q(G e, Quantifier k) { return G::quantified(std::move(e), k); }

std::string read_error(const std::string& text) {
  auto r = parse_lark_to_named_uncompressed(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

NamedGrammar assembled(const std::string& text) {
  auto r = assemble_lark_named(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : NamedGrammar{};
}

// The body of the first rule of the text.
G body(const std::string& text) {
  const NamedGrammar g = assembled(text);
  return g.rules.empty() ? G::epsilon() : g.rules.front().expr;
}

TEST(LarkReader, ErrorMessages) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"", "empty grammar"},
      {"\n\n# only a comment\n// and another\n%import common.WS\n", "empty grammar"},
      {"%ignore \" \"\n%ignore /\\t/\n", "empty grammar"},
      {"a: \"x\"\n\"y\"\n", "expected rule name, got Literal(\"y\")"},
      {"a: x,\n", "expected rule name, got Comma"},
      {"a: x)\n", "expected rule name, got RParen"},
      {"?", "expected rule name, got end of input"},
      {"a x\n", "expected Colon, got Ident(\"x\")"},
      {"a", "expected Colon, got end of input"},
      {"a: x ~ 5..2\n", "tilde max must be >= min"},
      {"a: x ~ a\n", "expected number after ~"},
      {"a: x ~", "expected number after ~"},
      {"a: x ~ 2..a\n", "expected number after .."},
      {"a: x ~ 18446744073709551616\n", "integer literal does not fit in 64 bits"},
      {"a: \"ab\"..\"c\"\n", "Lark literal ranges currently require single-byte endpoints"},
      {"a: \"\\xe9\"..\"\\xff\"\n", "Lark literal ranges currently require single-byte endpoints"},
      {"a: \"z\"..\"a\"\n", "invalid Lark literal range \"z\"..\"a\""},
      {"a: \"a\"..b\n", "expected literal after .. in Lark literal range, got Ident(\"b\")"},
      {"a: \"a\"..", "expected literal after .. in Lark literal range, got end of input"},
      {"a: \"abc", "unterminated string"},
      {"a: \"abc\\", "unterminated escape"},
      {"a: \"\\x4", "unterminated \\x escape"},
      {"a: \"\\xzz\"", "invalid \\x escape: \\xzz"},
      {"a: \"\\x-1\"", "invalid \\x escape: \\x-1"},
      {"a: \"\\x\xc3\xa9\"", "invalid \\x escape: \\x\xc3\x83\xc2\xa9"},
      {"a: /", "unterminated regex"},
      {"a: /abc", "unterminated regex"},
      {"a: /abc\\", "unterminated regex"},
      {"%ignore", "expected atom, got None"},
      {"%ignore\nstart: x\n", "expected atom, got Some(Newline)"},
      {"a: x\n%ignore ]\n", "expected atom, got Some(RBracket)"},
      {"a: x ->", "expected alias name after ->, got end of input"},
      {"a: x -> \"y\"", "expected alias name after ->, got Literal(\"y\")"},
      {"a: (x", "expected RParen, got end of input"},
      {"a: [x\n]", "expected RBracket, got Newline"},
      {"a: @token(4294967296)", "special LLM token id does not fit in u32"},
      {"a: @token()", "expected @token(<token-id>)"},
      {"a: @ token(1)", "expected @token(<token-id>)"},
      {"a: @tok", "expected @token(<token-id>)"},
      {"a: @token(12", "expected @token(<token-id>)"},
      {"a: @token(12]", "expected @token(<token-id>)"},
      {"a: $", "unexpected character '$' at position 3"},
      {"a: x\nb: \xc3\xa9", "unexpected character '\xc3\x83' at position 8"},
      {"a: x - y", "unexpected '-'"},
      {"-", "unexpected '-'"},
      // The lexer reads the whole text first: its error wins over an
      // earlier syntax error.
      {"a: )\nb: $", "unexpected character '$' at position 8"},
      {"a: \"\xff\"", "Lark source is not valid UTF-8"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error(row.text), row.message) << row.text;
}

TEST(LarkReader, DeepNestingIsRefusedNotOverflowed) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return "a: " + std::string(depth, open) + "\"x\"" + std::string(depth, close) + "\n";
  };
  EXPECT_EQ(read_error(nested(kMaxLarkNestingDepth + 1, '(', ')')), "Lark nesting is deeper than 200 levels");
  EXPECT_EQ(read_error(nested(100000, '[', ']')), "Lark nesting is deeper than 200 levels");
  EXPECT_EQ(body(nested(kMaxLarkNestingDepth, '(', ')')), lit("x"));
}

TEST(LarkReader, RuleShapes) {
  const Quantifier opt = Quantifier::optional();
  struct Row {
    std::string text;
    G expected;
  } rows[] = {
      {"a: x y\n", seq({ref("x"), ref("y")})},
      {"a: x | Y\n", alt({ref("x"), ref("Y")})},
      {"a: | x\n", alt({seq({}), ref("x")})},
      {"a: \"\"\n", seq({})},
      {"a:\n", seq({})},
      // Alternatives continue over line feeds only before a bar.
      {"a: x\n  | y\n\n  | z\nb: w\n", alt({ref("x"), ref("y"), ref("z")})},
      {"a: (x y) [z]\n", seq({seq({ref("x"), ref("y")}), q(ref("z"), opt)})},
      {"a: x* y+ z? .\n",
       seq({q(ref("x"), Quantifier::zero_or_more()), q(ref("y"), Quantifier::one_or_more()), q(ref("z"), opt),
            G::any_byte()})},
      {"a: x ~ 3\n", q(ref("x"), Quantifier::range(3, 3))},
      {"a: x ~ 2..5\n", q(ref("x"), Quantifier::range(2, 5))},
      // A single dot after the count is an any-byte atom, not a range.
      {"a: x ~ 2 .\n", seq({q(ref("x"), Quantifier::range(2, 2)), G::any_byte()})},
      {"a: \"a\"..\"z\"\n", G::char_class("a-z", false, true)},
      {"a: \"-\"..\"]\"\n", G::char_class("\\--\\]", false, true)},
      {"a: \"\\t\"..\"\\x7f\"\n", G::char_class("\\t-\\x7f", false, true)},
      {"a: /a\\/b/\n", G::pattern("a\\/b")},
      // No flags after a regex or a literal: a following letter is a name.
      {"a: /x/i\n", seq({G::pattern("x"), ref("i")})},
      {"a: \"x\"i\n", seq({lit("x"), ref("i")})},
      {"?expr.2: x -> alias\n", ref("x")},
      {"!a: x -> ALIAS | y\n", alt({ref("x"), ref("y")})},
      {"a: @token(4294967295) @token(0)\n", seq({G::special_token(4294967295u), G::special_token(0)})},
      {"a: x # comment ( [\n", ref("x")},
      {"a: x // comment ( [\n", ref("x")},
  };
  for (const auto& row : rows) EXPECT_EQ(body(row.text), row.expected) << row.text;
}

TEST(LarkReader, StringEscapes) {
  struct Row {
    std::string literal;  // as written between the double quotes
    std::string bytes;
  } rows[] = {
      {"\\x41", "A"},
      {"\\xe9", "\xc3\xa9"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\U0001F600", "\xf0\x9f\x98\x80"},
      {"\\x+f", "\x0f"},
      {"\\q", "\\q"},
      {"\\\xc3\xa9", "\\\xc3\xa9"},
      {"\\n\\r\\t\\\\", "\n\r\t\\"},
      {"\\\"'\\'", "\"''"},
      {"a\nb", "a\nb"},
  };
  for (const auto& row : rows) EXPECT_EQ(body("a: \"" + row.literal + "\""), lit(row.bytes)) << row.literal;
  // The other quote is an ordinary character inside a single-quoted literal.
  EXPECT_EQ(body("a: 'say \"hi\"'"), lit("say \"hi\""));
}

// Every regex is checked against the dialect when it is read: the regex
// parser would take a pattern it cannot read as a literal, or as a language
// that allows nothing, and report success.
TEST(LarkReader, RegexesOutsideTheDialectAreRefused) {
  const std::string stacked =
      "regex quantifier follows another quantifier; possessive and stacked quantifiers are not supported (put the "
      "quantified item in a group to repeat it again)";
  struct Row {
    std::string regex;  // as written between the slashes
    std::string message;
  } rows[] = {
      {"a++", stacked},
      {"a{1,3}+", stacked},
      {"a)b", "unmatched ')' in regex"},
      {"(a", "unterminated '(' group in regex"},
      {"[a", "unterminated character class"},
      {"a\\bb", "unsupported regex escape \\b"},
      {"(?=a)a", "lookaround, conditionals, inline flags, and other special regex groups are not supported"},
      {"a{2,x}", "unterminated or malformed bounded regex repetition"},
      {"^a", "regex anchors are not supported; KEST regexes already use full-match semantics"},
  };
  for (const auto& row : rows) {
    const std::string expected = "invalid regex /" + row.regex + "/: " + row.message;
    EXPECT_EQ(read_error("start: /" + row.regex + "/\n"), expected) << row.regex;
    EXPECT_EQ(read_error("start: \"x\"\n%ignore /" + row.regex + "/\n"), expected) << row.regex;
  }
}

// "\xHH" in a Lark regex names the character U+00HH, as it does in a Lark
// string; the dialect's "\x" is one byte, so from 0x80 up the reader writes
// the character escape instead.
TEST(LarkReader, RegexHexEscapesNameCharacters) {
  struct Row {
    std::string written;
    std::string pattern;
  } rows[] = {
      {"[^\\x00-\\xff]", "[^\\x00-\\u00ff]"},
      {"\\xE9+", "\\u00e9+"},
      {"\\x41\\x7f", "\\x41\\x7f"},
      {"\\\\xff", "\\\\xff"},
  };
  for (const auto& row : rows) EXPECT_EQ(body("a: /" + row.written + "/\n"), G::pattern(row.pattern)) << row.written;
  // Malformed escapes are left for the dialect's own message.
  EXPECT_EQ(read_error("a: /\\xfg/\n"), "invalid regex /\\xfg/: invalid \\x escape");
  EXPECT_EQ(read_error("a: /\\x8/\n"), "invalid regex /\\x8/: incomplete \\x escape");
}

TEST(LarkReader, Assembly) {
  {
    // The rule named start is the start wherever it stands.
    const NamedGrammar g = assembled("b: x\nstart: b\nx: \"q\"\n");
    EXPECT_EQ(g.start, "start");
    EXPECT_FALSE(g.ignore_terminal.has_value());
  }
  {
    const NamedGrammar g = assembled("%ignore WS b: x\nWS: \" \"\n%ignore \"\\t\"\nA_1: \"a\"\n_x: \"b\"\n");
    EXPECT_EQ(g.start, "b");
    EXPECT_EQ(g.ignore_terminal, std::optional<std::string>("__IGNORE"));
    ASSERT_EQ(g.rules.size(), 5u);
    const std::pair<std::string, bool> names[] = {{"b", false}, {"WS", true}, {"A_1", true}, {"_x", false},
                                                  {"__IGNORE", true}};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(g.rules[i].name, names[i].first);
      EXPECT_EQ(g.rules[i].is_terminal, names[i].second) << names[i].first;
      EXPECT_FALSE(g.rules[i].is_internal);
    }
    EXPECT_EQ(g.rules[4].expr, alt({ref("WS"), lit("\t")}));
  }
  {
    // A name defined twice gives two rules.
    const NamedGrammar g = assembled("a: \"x\"\na: \"y\"\n");
    ASSERT_EQ(g.rules.size(), 2u);
    EXPECT_EQ(g.rules[1].expr, lit("y"));
  }
}

TEST(LarkReader, TokenDebugForms) {
  EXPECT_EQ(Token::with_text(TokenKind::Literal, "a\"b\\\n").debug(), "Literal(\"a\\\"b\\\\\\n\")");
  EXPECT_EQ(Token::with_text(TokenKind::Terminal, "NUM").debug(), "Terminal(\"NUM\")");
  EXPECT_EQ(Token::with_value(TokenKind::Number, 3).debug(), "Number(3)");
  EXPECT_EQ(Token::simple(TokenKind::PercentIgnore).debug(), "PercentIgnore");
  EXPECT_EQ(debug_optional_token(Token::simple(TokenKind::Colon)), "Some(Colon)");
  EXPECT_EQ(debug_optional_token(std::nullopt), "None");
}

TEST(LarkReader, EscapeCharClassByte) {
  const std::pair<int, std::string> rows[] = {
      {'\t', "\\t"}, {'\n', "\\n"}, {'\r', "\\r"}, {'-', "\\-"},   {'\\', "\\\\"},   {']', "\\]"},
      {'^', "\\^"},  {'a', "a"},    {' ', " "},    {0, "\\x00"},   {127, "\\x7f"}, {0xff, "\\xff"},
  };
  for (const auto& [byte, text] : rows) EXPECT_EQ(escape_char_class_byte(static_cast<std::uint8_t>(byte)), text);
}

}  // namespace
}  // namespace kestrix::grammar::lark
