// The Lark reader: a subset of the Lark grammar notation read into a
// NamedGrammar.
//
// The accepted subset: rule and terminal definitions (names with a lower-case
// letter are rules, names without one are terminals), the prefixes "?" and
// "!" and a priority ".N" (accepted and ignored), alternatives with "|" (also
// at the start of a following line), aliases "-> name" (ignored), grouping
// with parentheses, optional parts in brackets, the postfix operators "?",
// "*", "+" and "~ n" / "~ n..m", string literals in either quote, regular
// expressions between slashes (no flags), single-byte literal ranges
// "a".."z", "%ignore" with one atom, the special-token atom "@token(N)", the
// any-byte atom "." and comments from "#" or "//". Every other "%" directive
// is skipped to the end of its line.
//
// A byte lexer turns the whole text into tokens first (so a lexical error
// anywhere wins over a syntax error earlier on), then a recursive-descent
// parser reads the rules. The first error ends the read with one message and
// no partial grammar. The normalisation that follows assembly lives in
// lark_normalize.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::grammar::lark {

// Parentheses and brackets nest by recursion; deeper input is refused with
// "Lark nesting is deeper than {} levels" instead of exhausting the stack.
inline constexpr std::size_t kMaxLarkNestingDepth = 200;

// Declaration order matters: the names are the tokens' debug forms.
enum class TokenKind : std::uint8_t {
  Ident,
  Terminal,
  Literal,
  SpecialToken,
  Regex,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Pipe,
  Star,
  Plus,
  Question,
  Colon,
  Newline,
  Dot,
  Tilde,
  Number,
  Comma,
  Arrow,
  Bang,
  PercentIgnore,
};

std::string_view token_kind_name(TokenKind kind);

// One Lark token. Fields a kind does not use stay at their defaults, so the
// defaulted equality compares the kind and its payload only.
//  - Ident, Terminal, Regex: `text` (a regex keeps its escapes as written).
//  - Literal: `text`, the string after escapes (always UTF-8).
//  - SpecialToken (a u32 id), Number: `value`.
struct Token {
  TokenKind kind = TokenKind::Newline;
  std::string text;
  std::uint64_t value = 0;

  static Token simple(TokenKind kind) { return Token{kind, {}, 0}; }
  static Token with_text(TokenKind kind, std::string text) { return Token{kind, std::move(text), 0}; }
  static Token with_value(TokenKind kind, std::uint64_t value) { return Token{kind, {}, value}; }

  bool is(TokenKind k) const { return kind == k; }
  // `Colon`, `Ident("expr")`, `Number(3)`, `SpecialToken(7)`.
  std::string debug() const;

  friend bool operator==(const Token&, const Token&) = default;
};

// "None", or "Some(" + the token's debug form + ")".
std::string debug_optional_token(const std::optional<Token>& token);

class Lexer {
 public:
  // The text is borrowed for the lexer's lifetime.
  explicit Lexer(std::string_view source) : src_(source) {}

  // Every token of the text, or the first lexical error.
  base::Result<std::vector<Token>> tokenize();

  // Reads a string literal whose opening quote has been consumed, up to and
  // including the closing quote.
  base::Result<std::string> lex_string(char quote);

  // Appends the whole UTF-8 character starting at `pos` and moves past it.
  // Only called at character boundaries of valid UTF-8.
  void push_utf8_char_from(std::size_t pos, std::string& out);

 private:
  base::Result<Token> regex();
  base::Result<Token> special_token();
  base::Result<Token> number();
  base::Result<void> hex_escape(std::string& out);
  // The value of a "\x" escape at `at` naming a character from U+0080 to
  // U+00FF inside a regex; nothing for any other text.
  std::optional<std::uint8_t> latin1_hex_escape(std::size_t at) const;

  std::string_view src_;
  std::size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The next token (a copy), moving past it; nothing at the end.
  std::optional<Token> advance();
  // Takes the next token and requires it to equal `expected`.
  base::Result<void> expect_token(const Token& expected);

  base::Result<GrammarExpr> parse_atom();
  base::Result<GrammarExpr> parse_sequence();
  base::Result<GrammarExpr> parse_alternatives();
  base::Result<void> consume_alias_if_present();

  // The token `ahead` places on, or null past the end.
  const Token* peek(std::size_t ahead = 0) const;
  bool peek_is(TokenKind kind, std::size_t ahead = 0) const;
  bool at_end() const { return pos_ >= tokens_.size(); }
  void skip(TokenKind kind);

 private:
  base::Result<GrammarExpr> parse_literal_atom(std::string text);
  base::Result<GrammarExpr> parse_postfix(GrammarExpr item);
  base::Result<GrammarExpr> parse_nested(TokenKind close);

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// The byte written so that it stands for itself inside a class body of the
// regular-expression dialect ("\-", "\t", "\x00", "a").
std::string escape_char_class_byte(std::uint8_t byte);

// Lexes, parses and assembles the text, then normalises the grammar
// (normalize_lark_named). The rule named "start" is the start, else the
// first rule; ignored atoms become the terminal "__IGNORE".
base::Result<NamedGrammar> parse_lark_to_named_uncompressed(std::string_view text);

// The assembly alone, before normalisation.
base::Result<NamedGrammar> assemble_lark_named(std::string_view text);

}  // namespace kestrix::grammar::lark
