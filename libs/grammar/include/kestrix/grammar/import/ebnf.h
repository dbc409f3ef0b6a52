// The EBNF reader: a small line-oriented EBNF read into a NamedGrammar.
//
// One rule per line, "name" then ":", ":=" or "::=" then the body;
// alternatives with "|", grouping with parentheses, the postfix operators
// "*", "+" and "?" (at most one per atom), quoted literals in either quote,
// character classes "[...]" (always read as UTF-8 classes), "." for any
// byte, "@token(N)" for a special token and comments from "#". A rule whose
// name is made only of "A"-"Z", "0"-"9" and "_" is a terminal. The first
// rule is the start. Names are not resolved here.
//
// A lexer turns the whole text into tokens, then a recursive-descent parser
// reads them. The first error ends the read with one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::grammar::ebnf {

// Parentheses nest by recursion; deeper input is refused with
// "EBNF nesting is deeper than {} levels" instead of exhausting the stack.
inline constexpr std::size_t kMaxEbnfNestingDepth = 200;

// Declaration order matters: the names are the tokens' debug forms.
enum class TokenKind : std::uint8_t {
  Ident,
  Literal,
  SpecialToken,
  CharClass,
  LParen,
  RParen,
  Pipe,
  Star,
  Plus,
  Question,
  Separator,
  Newline,
  Dot,
};

std::string_view token_kind_name(TokenKind kind);

// One EBNF token. Fields a kind does not use stay at their defaults.
//  - Ident: `text`; Literal: `text` after escapes (always UTF-8).
//  - SpecialToken: `id`.
//  - CharClass: `text` is the class text between the brackets with its
//    escapes as written (without a leading "^"), `negate` the "^".
struct Token {
  TokenKind kind = TokenKind::Newline;
  std::string text;
  std::uint32_t id = 0;
  bool negate = false;

  static Token simple(TokenKind kind) { return Token{kind, {}, 0, false}; }
  bool is(TokenKind k) const { return kind == k; }
  // `Newline`, `Ident("expr")`, `SpecialToken(7)`,
  // `CharClass { def: "a-z", negate: false }`.
  std::string debug() const;

  friend bool operator==(const Token&, const Token&) = default;
};

class Lexer {
 public:
  // The text is borrowed for the lexer's lifetime.
  explicit Lexer(std::string_view source) : src_(source) {}

  base::Result<std::vector<Token>> tokenize();

  // Appends the whole UTF-8 character starting at `pos` and moves past it.
  // Only called at character boundaries of valid UTF-8.
  void push_utf8_char_from(std::size_t pos, std::string& out);

 private:
  base::Result<Token> string_literal();
  base::Result<Token> char_class();
  base::Result<Token> special_token();

  std::string_view src_;
  std::size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The next token, moving past it; nothing at the end.
  std::optional<Token> advance();
  // Takes the next token and requires it to equal `expected`.
  base::Result<void> expect(const Token& expected);

  base::Result<GrammarExpr> parse_alternatives();
  base::Result<GrammarExpr> parse_sequence();

  base::Result<NamedGrammar> parse_grammar();

 private:
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool peek_is(TokenKind kind) const { return peek() != nullptr && peek()->is(kind); }
  base::Result<GrammarExpr> parse_atom();

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

base::Result<NamedGrammar> parse_ebnf_to_named(std::string_view text);

}  // namespace kestrix::grammar::ebnf
