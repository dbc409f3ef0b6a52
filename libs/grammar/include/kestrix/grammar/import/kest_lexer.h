// Tokens of KEST grammar text and the lexer that produces them.
//
// Both KEST forms (the versioned "kest 1;" form and the older unversioned one)
// share this lexer. It resolves string escapes, keeps regular-expression
// literals and character classes as text for the regex dialect, skips white
// space and comments, and stops at the first lexical error. Tokens carry no
// source position, and no message names one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"

namespace kestrix::grammar::kest {

// Declaration order matters: the parser and the debug form use these names.
enum class TokKind : std::uint8_t {
  Ident,
  StringLit,
  RegexLit,
  CharClass,
  Int,
  DeclEq,
  Equals,
  Colon,
  Semi,
  LParen,
  RParen,
  LBrace,
  RBrace,
  Pipe,
  Amp,
  Minus,
  Dashes,
  Arrow,
  ThinArrow,
  Tilde,
  Star,
  At,
  Plus,
  Quest,
  Comma,
  Dot,
  Eof,
};

std::string_view tok_kind_name(TokKind kind);

// One KEST token. Payload fields that a kind does not use stay at their
// defaults, so the defaulted equality compares kind and payload only.
//  - Ident, RegexLit: `text`.
//  - StringLit: `text` holds the byte string after escapes (any byte values).
//  - CharClass: `text` (without brackets) and `utf8` (the "/utf8" suffix).
//  - Int: `value`.
struct Tok {
  TokKind kind = TokKind::Eof;
  std::string text;
  std::uint64_t value = 0;
  bool utf8 = false;

  static Tok simple(TokKind kind) { return Tok{kind, {}, 0, false}; }
  static Tok ident(std::string text) { return Tok{TokKind::Ident, std::move(text), 0, false}; }
  static Tok string_lit(std::string bytes) { return Tok{TokKind::StringLit, std::move(bytes), 0, false}; }
  static Tok regex_lit(std::string text) { return Tok{TokKind::RegexLit, std::move(text), 0, false}; }
  static Tok char_class(std::string text, bool utf8) { return Tok{TokKind::CharClass, std::move(text), 0, utf8}; }
  static Tok integer(std::uint64_t value) { return Tok{TokKind::Int, {}, value, false}; }

  bool is(TokKind k) const { return kind == k; }
  bool is_ident(std::string_view word) const { return kind == TokKind::Ident && text == word; }

  // The form messages show: `Semi`, `Ident("start")`, `Int(1)`,
  // `StringLit([97, 98])`, `CharClass("a-z", true)`.
  std::string debug() const;

  friend bool operator==(const Tok&, const Tok&) = default;
};

// Value of one hexadecimal digit, or "invalid hex digit '{}'".
base::Result<std::uint8_t> hex_digit(std::uint8_t byte);

class Lexer {
 public:
  // The text is borrowed for the lexer's lifetime.
  explicit Lexer(std::string_view source) : src_(source) {}

  // The complete token list ending in `Eof`, or the first lexical error.
  base::Result<std::vector<Tok>> tokenize();

  // Appends the UTF-8 bytes of the character starting at `pos` and moves the
  // position just past it. Only called at character boundaries of valid UTF-8.
  void push_utf8_char_from(std::size_t pos, std::string& out);

 private:
  void skip_trivia();
  base::Result<Tok> string_literal();
  base::Result<Tok> regex_literal();
  base::Result<Tok> char_class();
  base::Result<Tok> integer();

  std::string_view src_;
  std::size_t pos_ = 0;
};

}  // namespace kestrix::grammar::kest
