// KEST lexer: grammar text to a flat token list.
//
// One forward pass over the bytes, one token per step, no backtracking except
// the short lookahead after a character class for its "/utf8" suffix (which
// restores the position when the suffix is absent). Linear in the text.
//
// Tricky points:
//  - "//" and "/*" always start comments, so a regex literal cannot begin
//    with "/" or "*"; a block comment closes only at a "*/" whose "*" lies at
//    least two bytes past the opening "/" ("/*/" stays open), and an unclosed
//    one quietly takes the rest of the text.
//  - String literals are byte strings: escapes may produce any byte, and
//    unknown escapes keep their backslash so regex-style text survives.
//  - Regex literals and classes keep their escapes as text for the regex
//    dialect; only "\/" inside a regex literal is resolved here.
//  - Integer literals are checked for overflow instead of wrapping, since a
//    silently wrapped repeat bound or token id would change the grammar.
#include "kestrix/grammar/import/kest_lexer.h"

#include <fmt/format.h>

#include <optional>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"

namespace kestrix::grammar::kest {
namespace {

constexpr std::string_view kKindNames[] = {
    "Ident",  "StringLit", "RegexLit", "CharClass", "Int",   "DeclEq", "Equals", "Colon",  "Semi",
    "LParen", "RParen",    "LBrace",   "RBrace",    "Pipe",  "Amp",    "Minus",  "Dashes", "Arrow",
    "ThinArrow", "Tilde",  "Star",     "At",        "Plus",  "Quest",  "Comma",  "Dot",    "Eof",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(TokKind::Eof) + 1);

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_word(unsigned char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character whose code point is the byte's value, as UTF-8 (Latin-1 view).
std::string byte_as_char(unsigned char b) {
  std::string out;
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

std::optional<TokKind> punctuation(unsigned char c) {
  switch (c) {
    case '&': return TokKind::Amp;
    case '(': return TokKind::LParen;
    case ')': return TokKind::RParen;
    case '*': return TokKind::Star;
    case '+': return TokKind::Plus;
    case ',': return TokKind::Comma;
    case '.': return TokKind::Dot;
    case ';': return TokKind::Semi;
    case '=': return TokKind::Equals;
    case '?': return TokKind::Quest;
    case '@': return TokKind::At;
    case '{': return TokKind::LBrace;
    case '|': return TokKind::Pipe;
    case '}': return TokKind::RBrace;
    case '~': return TokKind::Tilde;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view tok_kind_name(TokKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string Tok::debug() const {
  const std::string_view name = tok_kind_name(kind);
  switch (kind) {
    case TokKind::Ident:
    case TokKind::RegexLit:
      return fmt::format("{}({})", name, base::quote_debug(text));
    case TokKind::CharClass:
      return fmt::format("{}({}, {})", name, base::quote_debug(text), utf8 ? "true" : "false");
    case TokKind::Int:
      return fmt::format("{}({})", name, value);
    case TokKind::StringLit: {
      std::string out = "StringLit([";
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(static_cast<unsigned char>(text[i]));
      }
      out += "])";
      return out;
    }
    default:
      return std::string(name);
  }
}

base::Result<std::uint8_t> hex_digit(std::uint8_t byte) {
  if (byte >= '0' && byte <= '9') return static_cast<std::uint8_t>(byte - '0');
  if (byte >= 'a' && byte <= 'f') return static_cast<std::uint8_t>(byte - 'a' + 10);
  if (byte >= 'A' && byte <= 'F') return static_cast<std::uint8_t>(byte - 'A' + 10);
  return base::err(fmt::format("invalid hex digit '{}'", byte_as_char(byte)));
}

void Lexer::push_utf8_char_from(std::size_t pos, std::string& out) {
  if (pos >= src_.size()) base::fail_internal_invariant("KEST source originated from valid UTF-8");
  const auto lead = static_cast<unsigned char>(src_[pos]);
  std::size_t len = 1;
  if (lead < 0x80) {
    len = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
  } else {
    base::fail_internal_invariant("non-ASCII byte must begin a UTF-8 character");
  }
  if (pos + len > src_.size()) base::fail_internal_invariant("KEST source originated from valid UTF-8");
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(src_[pos + i]) & 0xC0) != 0x80) {
      base::fail_internal_invariant("KEST source originated from valid UTF-8");
    }
  }
  out.append(src_.substr(pos, len));
  pos_ = pos + len;
}

void Lexer::skip_trivia() {
  while (pos_ < src_.size()) {
    const auto c = static_cast<unsigned char>(src_[pos_]);
    if (is_space(c)) {
      ++pos_;
      continue;
    }
    if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      const std::size_t nl = src_.find('\n', pos_ + 2);
      pos_ = nl == std::string_view::npos ? src_.size() : nl;
      continue;
    }
    if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
      // The closing "*" may not be the opening one: search from two bytes on.
      const std::size_t close = src_.find("*/", pos_ + 2);
      pos_ = close == std::string_view::npos ? src_.size() : close + 2;
      continue;
    }
    return;
  }
}

base::Result<Tok> Lexer::string_literal() {
  const char quote = src_[pos_++];
  std::string bytes;
  while (true) {
    if (pos_ >= src_.size()) return base::err("unterminated string literal");
    const char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      return Tok::string_lit(std::move(bytes));
    }
    if (c != '\\') {
      bytes.push_back(c);
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= src_.size()) return base::err("unexpected EOF in string escape");
    const char e = src_[pos_ + 1];
    switch (e) {
      case '\\': bytes.push_back('\\'); pos_ += 2; break;
      case 'n': bytes.push_back('\n'); pos_ += 2; break;
      case 'r': bytes.push_back('\r'); pos_ += 2; break;
      case 't': bytes.push_back('\t'); pos_ += 2; break;
      case 'x': {
        if (src_.size() - (pos_ + 2) < 2) return base::err("incomplete hex escape in string");
        auto hi = hex_digit(static_cast<std::uint8_t>(src_[pos_ + 2]));
        if (!hi.ok()) return base::err(std::move(hi).error());
        auto lo = hex_digit(static_cast<std::uint8_t>(src_[pos_ + 3]));
        if (!lo.ok()) return base::err(std::move(lo).error());
        bytes.push_back(static_cast<char>(*hi * 16 + *lo));
        pos_ += 4;
        break;
      }
      default:
        if (e == quote) {
          bytes.push_back(quote);
        } else {
          bytes.push_back('\\');
          bytes.push_back(e);
        }
        pos_ += 2;
    }
  }
}

base::Result<Tok> Lexer::regex_literal() {
  ++pos_;  // opening "/"
  std::string text;
  while (true) {
    if (pos_ >= src_.size()) return base::err("unterminated regex literal");
    const char c = src_[pos_];
    if (c == '/') {
      ++pos_;
      return Tok::regex_lit(std::move(text));
    }
    if (c == '\\') {
      if (pos_ + 1 >= src_.size()) return base::err("unexpected EOF in regex escape");
      if (src_[pos_ + 1] == '/') {
        text.push_back('/');
        pos_ += 2;
      } else {
        text.push_back('\\');
        push_utf8_char_from(pos_ + 1, text);
      }
      continue;
    }
    push_utf8_char_from(pos_, text);
  }
}

base::Result<Tok> Lexer::char_class() {
  ++pos_;  // "["
  std::string text;
  if (pos_ < src_.size() && src_[pos_] == '^') {
    text.push_back('^');
    ++pos_;
  }
  while (true) {
    if (pos_ >= src_.size()) return base::err("unterminated char class");
    const char c = src_[pos_];
    if (c == ']') {
      ++pos_;
      break;
    }
    if (c == '\\') {
      if (pos_ + 1 >= src_.size()) return base::err("unterminated char class escape");
      text.push_back('\\');
      push_utf8_char_from(pos_ + 1, text);
      continue;
    }
    push_utf8_char_from(pos_, text);
  }
  // "/utf8" may follow after trivia; anything else is left for the next token.
  const std::size_t after = pos_;
  skip_trivia();
  if (pos_ < src_.size() && src_[pos_] == '/') {
    std::size_t end = pos_ + 1;
    while (end < src_.size() && is_word(static_cast<unsigned char>(src_[end]))) ++end;
    if (src_.substr(pos_ + 1, end - pos_ - 1) == "utf8") {
      pos_ = end;
      return Tok::char_class(std::move(text), true);
    }
  }
  pos_ = after;
  return Tok::char_class(std::move(text), false);
}

base::Result<Tok> Lexer::integer() {
  std::uint64_t value = 0;
  bool overflow = false;
  while (pos_ < src_.size() && is_digit(static_cast<unsigned char>(src_[pos_]))) {
    const auto digit = static_cast<std::uint64_t>(src_[pos_] - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
    ++pos_;
  }
  if (overflow) return base::err("integer literal does not fit in 64 bits");
  return Tok::integer(value);
}

base::Result<std::vector<Tok>> Lexer::tokenize() {
  // Regex literals and classes copy whole characters; doing that safely needs
  // valid UTF-8, which callers holding raw bytes cannot always promise.
  if (!base::is_valid_utf8(src_)) return base::err("KEST source is not valid UTF-8");
  std::vector<Tok> out;
  while (true) {
    skip_trivia();
    if (pos_ >= src_.size()) {
      out.push_back(Tok::simple(TokKind::Eof));
      return out;
    }
    const auto c = static_cast<unsigned char>(src_[pos_]);
    base::Result<Tok> tok = Tok::simple(TokKind::Eof);
    if (c == '\'' || c == '"') {
      tok = string_literal();
    } else if (c == '/') {
      tok = regex_literal();
    } else if (c == '[') {
      tok = char_class();
    } else if (auto p = punctuation(c)) {
      ++pos_;
      tok = Tok::simple(*p);
    } else if (c == '-') {
      const auto at = [&](std::size_t i) { return pos_ + i < src_.size() ? src_[pos_ + i] : '\0'; };
      if (at(1) == '-') {
        const bool arrow = at(2) == '>';
        pos_ += arrow ? 3 : 2;
        tok = Tok::simple(arrow ? TokKind::Arrow : TokKind::Dashes);
      } else if (at(1) == '>') {
        pos_ += 2;
        tok = Tok::simple(TokKind::ThinArrow);
      } else {
        ++pos_;
        tok = Tok::simple(TokKind::Minus);
      }
    } else if (c == ':') {
      if (src_.substr(pos_, 3) == "::=") {
        pos_ += 3;
        tok = Tok::simple(TokKind::DeclEq);
      } else {
        ++pos_;
        tok = Tok::simple(TokKind::Colon);
      }
    } else if (is_digit(c)) {
      tok = integer();
    } else if (is_ascii_letter(c) || c == '_') {
      const std::size_t start = pos_;
      while (pos_ < src_.size() && is_word(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      tok = Tok::ident(std::string(src_.substr(start, pos_ - start)));
    } else {
      return base::err(fmt::format("unexpected character '{}' (0x{:02X})", byte_as_char(c), c));
    }
    if (!tok.ok()) return base::err(std::move(tok).error());
    out.push_back(std::move(tok).value());
  }
}

}  // namespace kestrix::grammar::kest
