#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/grammar/import/kest_lexer.h"

namespace kestrix::grammar::kest {
namespace {

using K = TokKind;

std::vector<Tok> lex(std::string_view text) {
  auto r = Lexer(text).tokenize();
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : std::vector<Tok>{};
}

std::string lex_error(std::string_view text) {
  auto r = Lexer(text).tokenize();
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

Tok s(K k) { return Tok::simple(k); }
Tok eof() { return s(K::Eof); }

TEST(KestLexer, TokenStreams) {
  struct Row {
    std::string text;
    std::vector<Tok> tokens;
  } rows[] = {
      {"", {eof()}},
      {" \t\r\n // only a comment\n/* and a block */", {eof()}},
      {"a /* open", {Tok::ident("a"), eof()}},
      {"/*/ x */ b", {Tok::ident("b"), eof()}},
      {"/**/c", {Tok::ident("c"), eof()}},
      {"a // note\nb", {Tok::ident("a"), Tok::ident("b"), eof()}},
      {"x-->y", {Tok::ident("x"), s(K::Arrow), Tok::ident("y"), eof()}},
      {"x->y", {Tok::ident("x"), s(K::ThinArrow), Tok::ident("y"), eof()}},
      {"x--y", {Tok::ident("x"), s(K::Dashes), Tok::ident("y"), eof()}},
      {"x-y", {Tok::ident("x"), s(K::Minus), Tok::ident("y"), eof()}},
      {"--->", {s(K::Dashes), s(K::ThinArrow), eof()}},
      {"::= :: :", {s(K::DeclEq), s(K::Colon), s(K::Colon), s(K::Colon), eof()}},
      {"&()*+,.;=?@{|}~",
       {s(K::Amp), s(K::LParen), s(K::RParen), s(K::Star), s(K::Plus), s(K::Comma), s(K::Dot), s(K::Semi),
        s(K::Equals), s(K::Quest), s(K::At), s(K::LBrace), s(K::Pipe), s(K::RBrace), s(K::Tilde), eof()}},
      {"12ab _x9 007", {Tok::integer(12), Tok::ident("ab"), Tok::ident("_x9"), Tok::integer(7), eof()}},
      {"18446744073709551615", {Tok::integer(UINT64_MAX), eof()}},
      {"kest 1;", {Tok::ident("kest"), Tok::integer(1), s(K::Semi), eof()}},
  };
  for (const auto& r : rows) EXPECT_EQ(lex(r.text), r.tokens) << r.text;
}

TEST(KestLexer, StringLiteralEscapes) {
  struct Row {
    std::string text;
    std::string bytes;
  } rows[] = {
      {R"('\x41')", "A"},
      {R"('\xff')", std::string(1, '\xff')},
      {R"('\xAb')", std::string(1, '\xab')},
      {R"('\x00')", std::string(1, '\0')},
      {R"('\q')", "\\q"},
      {R"('\\\n\r\t')", "\\\n\r\t"},
      {R"("a\'b")", "a\\'b"},
      {R"('a\'b')", "a'b"},
      {R"('a\"b')", "a\\\"b"},
      {"'line\nbreak é'", "line\nbreak é"},
      {R"('say "hi"')", "say \"hi\""},
      {"''", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(lex(r.text), (std::vector<Tok>{Tok::string_lit(r.bytes), eof()})) << r.text;
}

TEST(KestLexer, RegexLiteralsAndClasses) {
  struct Row {
    std::string text;
    std::vector<Tok> tokens;
  } rows[] = {
      {R"(/a\/b/)", {Tok::regex_lit("a/b"), eof()}},
      {R"(/\d+/)", {Tok::regex_lit("\\d+"), eof()}},
      {R"(/é\é/)", {Tok::regex_lit("é\\é"), eof()}},
      {"[]", {Tok::char_class("", false), eof()}},
      {"[^]", {Tok::char_class("^", false), eof()}},
      {R"([a\]b])", {Tok::char_class("a\\]b", false), eof()}},
      {"[é-ü]", {Tok::char_class("é-ü", false), eof()}},
      {"[a-z] /utf8", {Tok::char_class("a-z", true), eof()}},
      {"[a-z]/* c */ /utf8;", {Tok::char_class("a-z", true), s(K::Semi), eof()}},
      {"[a-z]/utf8x/", {Tok::char_class("a-z", false), Tok::regex_lit("utf8x"), eof()}},
      {"[a-z] // c\n x", {Tok::char_class("a-z", false), Tok::ident("x"), eof()}},
  };
  for (const auto& r : rows) EXPECT_EQ(lex(r.text), r.tokens) << r.text;
}

TEST(KestLexer, ErrorMessages) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"a\vb", "unexpected character '\v' (0x0B)"},
      {"\f", "unexpected character '\f' (0x0C)"},
      {"é", "unexpected character 'Ã' (0xC3)"},
      {"#", "unexpected character '#' (0x23)"},
      {"'abc", "unterminated string literal"},
      {"'abc\\", "unexpected EOF in string escape"},
      {"'\\x4", "incomplete hex escape in string"},
      {"'\\x4'", "invalid hex digit '''"},
      {"'\\xg1'", "invalid hex digit 'g'"},
      {"/abc", "unterminated regex literal"},
      {"/abc\\", "unexpected EOF in regex escape"},
      {"[abc", "unterminated char class"},
      {"[abc\\", "unterminated char class escape"},
      {"18446744073709551616", "integer literal does not fit in 64 bits"},
      {"x 99999999999999999999999 y", "integer literal does not fit in 64 bits"},
      {std::string("'\xff'"), "KEST source is not valid UTF-8"},
  };
  for (const auto& r : rows) EXPECT_EQ(lex_error(r.text), r.message) << r.text;
}

TEST(KestLexer, HexDigit) {
  EXPECT_EQ(*hex_digit('0'), 0);
  EXPECT_EQ(*hex_digit('9'), 9);
  EXPECT_EQ(*hex_digit('a'), 10);
  EXPECT_EQ(*hex_digit('F'), 15);
  EXPECT_EQ(hex_digit('G').error(), "invalid hex digit 'G'");
  EXPECT_EQ(hex_digit(0xE9).error(), "invalid hex digit 'é'");
}

TEST(KestLexer, DebugForms) {
  struct Row {
    Tok tok;
    std::string debug;
  } rows[] = {
      {s(K::Semi), "Semi"},
      {s(K::ThinArrow), "ThinArrow"},
      {eof(), "Eof"},
      {Tok::ident("start"), R"(Ident("start"))"},
      {Tok::integer(1), "Int(1)"},
      {Tok::string_lit("ab"), "StringLit([97, 98])"},
      {Tok::string_lit(""), "StringLit([])"},
      {Tok::string_lit("\xff"), "StringLit([255])"},
      {Tok::regex_lit("a\"b\\c\n\t\r"), R"(RegexLit("a\"b\\c\n\t\r"))"},
      {Tok::regex_lit(std::string("\x01\0", 2)), R"(RegexLit("\u{1}\0"))"},
      {Tok::char_class("^a-z", true), R"(CharClass("^a-z", true))"},
      {Tok::char_class("", false), R"(CharClass("", false))"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.tok.debug(), r.debug);
}

TEST(KestLexer, EqualityComparesKindAndPayload) {
  EXPECT_EQ(Tok::ident("a"), Tok::ident("a"));
  EXPECT_NE(Tok::ident("a"), Tok::regex_lit("a"));
  EXPECT_NE(Tok::char_class("a", true), Tok::char_class("a", false));
  EXPECT_NE(Tok::integer(1), Tok::integer(2));
}

}  // namespace
}  // namespace kestrix::grammar::kest
