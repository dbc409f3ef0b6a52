// Lark lexer: grammar text to a flat token list.
//
// One forward pass over the bytes, one token per step, linear in the text.
//
// Tricky points:
//  - Line feeds are tokens: a rule ends at the first token that cannot
//    continue its body, normally the line feed.
//  - "%ignore" is the only directive with meaning; it counts only when the
//    word ends there ("%ignored" is some other directive), and every other
//    "%" line (imports, declarations) is skipped to its line feed.
//  - String escapes produce text, never raw bytes: "\xe9" is the character
//    U+00E9 (two bytes), so a literal is always valid UTF-8.
//  - Regex literals keep their escapes as written for the regex dialect
//    (except "\x80" to "\xff", which become "\u0080" to "\u00ff" so they keep
//    naming characters); the closing "/" is the first one not preceded by a
//    backslash, and no flag letters are read after it (a letter there starts
//    a name).
//  - Numbers and token ids are checked for overflow instead of wrapping: a
//    wrapped repeat count or token id would silently change the grammar.
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/import/lark.h"
#include "kestrix/lexer/automata/lexer/regex.h"

#include "import/reader_text.h"

namespace kestrix::grammar::lark {
namespace {

using namespace import_text;

constexpr std::string_view kKindNames[] = {
    "Ident", "Terminal", "Literal", "SpecialToken", "Regex",  "LParen", "RParen", "LBracket",
    "RBracket", "Pipe",  "Star",    "Plus",         "Question", "Colon", "Newline", "Dot",
    "Tilde", "Number",   "Comma",   "Arrow",        "Bang",   "PercentIgnore",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(TokenKind::PercentIgnore) + 1);

std::optional<TokenKind> punctuation(unsigned char c) {
  switch (c) {
    case '!': return TokenKind::Bang;
    case '(': return TokenKind::LParen;
    case ')': return TokenKind::RParen;
    case '[': return TokenKind::LBracket;
    case ']': return TokenKind::RBracket;
    case '|': return TokenKind::Pipe;
    case '*': return TokenKind::Star;
    case '+': return TokenKind::Plus;
    case '?': return TokenKind::Question;
    case ':': return TokenKind::Colon;
    case '.': return TokenKind::Dot;
    case '~': return TokenKind::Tilde;
    case ',': return TokenKind::Comma;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string Token::debug() const {
  const std::string_view name = token_kind_name(kind);
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::Terminal:
    case TokenKind::Literal:
    case TokenKind::Regex:
      return fmt::format("{}({})", name, base::quote_debug(text));
    case TokenKind::SpecialToken:
    case TokenKind::Number:
      return fmt::format("{}({})", name, value);
    default:
      return std::string(name);
  }
}

std::string debug_optional_token(const std::optional<Token>& token) {
  return token ? fmt::format("Some({})", token->debug()) : std::string("None");
}

void Lexer::push_utf8_char_from(std::size_t pos, std::string& out) {
  const std::size_t len = utf8_char_len(src_, pos, "Lark source originated from valid UTF-8");
  out.append(src_.substr(pos, len));
  pos_ = pos + len;
}

// "\x" with the two bytes after it read as an unsigned byte in base 16. As an
// ordinary integer parse does, a leading "+" is accepted ("\x+f" is 15).
base::Result<void> Lexer::hex_escape(std::string& out) {
  const std::size_t at = pos_ + 2;  // past the backslash and "x"
  if (src_.size() - at < 2) return base::err("unterminated \\x escape");
  const auto a = static_cast<unsigned char>(src_[at]);
  const auto b = static_cast<unsigned char>(src_[at + 1]);
  std::optional<std::uint8_t> value;
  if (a == '+') {
    value = hex_value(b);
  } else if (auto hi = hex_value(a), lo = hex_value(b); hi && lo) {
    value = static_cast<std::uint8_t>(*hi * 16 + *lo);
  }
  if (!value) return base::err(fmt::format("invalid \\x escape: \\x{}{}", byte_as_char(a), byte_as_char(b)));
  append_code_point(*value, out);
  pos_ = at + 2;
  return {};
}

base::Result<std::string> Lexer::lex_string(char quote) {
  std::string out;
  while (true) {
    if (pos_ >= src_.size()) return base::err("unterminated string");
    const char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      return out;
    }
    if (c != '\\') {
      push_utf8_char_from(pos_, out);
      continue;
    }
    if (auto u = lexer::decode_unicode_escape(src_, pos_)) {
      append_code_point(u->first, out);
      pos_ = u->second;
      continue;
    }
    if (pos_ + 1 >= src_.size()) return base::err("unterminated escape");
    const char e = src_[pos_ + 1];
    switch (e) {
      case '\\': out.push_back('\\'); pos_ += 2; break;
      case 'n': out.push_back('\n'); pos_ += 2; break;
      case 'r': out.push_back('\r'); pos_ += 2; break;
      case 't': out.push_back('\t'); pos_ += 2; break;
      case '"':
      case '\'': out.push_back(e); pos_ += 2; break;
      case 'x': {
        auto r = hex_escape(out);
        if (!r.ok()) return base::err(std::move(r).error());
        break;
      }
      default:
        // Unknown escapes stay as written, so regex-style text survives.
        out.push_back('\\');
        push_utf8_char_from(pos_ + 1, out);
    }
  }
}

base::Result<Token> Lexer::regex() {
  ++pos_;  // the opening "/"
  std::string text;
  while (true) {
    if (pos_ >= src_.size()) return base::err("unterminated regex");
    const char c = src_[pos_];
    if (c == '/') {
      ++pos_;
      return Token::with_text(TokenKind::Regex, std::move(text));
    }
    if (c == '\\') {
      if (pos_ + 1 >= src_.size()) return base::err("unterminated regex");
      if (auto ch = latin1_hex_escape(pos_)) {
        text += fmt::format("\\u{:04x}", *ch);
        pos_ += 4;
        continue;
      }
      text.push_back('\\');
      push_utf8_char_from(pos_ + 1, text);
      continue;
    }
    push_utf8_char_from(pos_, text);
  }
}

// A Lark regex means "\xHH" as the character U+00HH, as its strings do, while
// the regex dialect reads "\x" as one raw byte. The two agree below 0x80; from
// 0x80 up the byte alone is not a character, so "[^\x00-\xff]" would lose
// every character above U+00FF. Those escapes are passed on as "\u00HH".
std::optional<std::uint8_t> Lexer::latin1_hex_escape(std::size_t at) const {
  if (src_.size() - at < 4 || src_[at + 1] != 'x') return std::nullopt;
  const auto hi = hex_value(static_cast<unsigned char>(src_[at + 2]));
  const auto lo = hex_value(static_cast<unsigned char>(src_[at + 3]));
  if (!hi || !lo || *hi < 8) return std::nullopt;
  return static_cast<std::uint8_t>(*hi * 16 + *lo);
}

base::Result<Token> Lexer::special_token() {
  constexpr std::string_view kExpected = "expected @token(<token-id>)";
  if (src_.substr(pos_ + 1, 6) != "token(") return base::err(std::string(kExpected));
  std::size_t at = pos_ + 7;
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (at < src_.size() && is_digit(static_cast<unsigned char>(src_[at]))) {
    const auto digit = static_cast<std::uint32_t>(src_[at] - '0');
    if (value > (UINT32_MAX - digit) / 10) return base::err("special LLM token id does not fit in u32");
    value = value * 10 + digit;
    ++digits;
    ++at;
  }
  if (digits == 0 || at >= src_.size() || src_[at] != ')') return base::err(std::string(kExpected));
  pos_ = at + 1;
  return Token::with_value(TokenKind::SpecialToken, value);
}

base::Result<Token> Lexer::number() {
  std::uint64_t value = 0;
  bool overflow = false;
  while (pos_ < src_.size() && is_digit(static_cast<unsigned char>(src_[pos_]))) {
    const auto digit = static_cast<std::uint64_t>(src_[pos_] - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
    ++pos_;
  }
  if (overflow) return base::err("integer literal does not fit in 64 bits");
  return Token::with_value(TokenKind::Number, value);
}

base::Result<std::vector<Token>> Lexer::tokenize() {
  // Literals and regexes copy whole characters; doing that safely needs valid
  // UTF-8, which callers holding raw bytes cannot always promise.
  if (!base::is_valid_utf8(src_)) return base::err("Lark source is not valid UTF-8");
  std::vector<Token> out;
  const auto skip_to_line_end = [&] {
    const std::size_t nl = src_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? src_.size() : nl;
  };
  while (pos_ < src_.size()) {
    const auto c = static_cast<unsigned char>(src_[pos_]);
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      out.push_back(Token::simple(TokenKind::Newline));
    } else if (auto p = punctuation(c)) {
      ++pos_;
      out.push_back(Token::simple(*p));
    } else if (c == '-') {
      if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '>') {
        pos_ += 2;
        out.push_back(Token::simple(TokenKind::Arrow));
      } else {
        return base::err("unexpected '-'");
      }
    } else if (c == '#') {
      skip_to_line_end();
    } else if (c == '%') {
      const bool ignore = src_.size() - pos_ - 1 >= 6 && src_.substr(pos_ + 1, 6) == "ignore" &&
                          (pos_ + 7 >= src_.size() || !is_word(static_cast<unsigned char>(src_[pos_ + 7])));
      if (ignore) {
        pos_ += 7;
        out.push_back(Token::simple(TokenKind::PercentIgnore));
      } else {
        skip_to_line_end();
      }
    } else if (c == '"' || c == '\'') {
      ++pos_;
      auto s = lex_string(static_cast<char>(c));
      if (!s.ok()) return base::err(std::move(s).error());
      out.push_back(Token::with_text(TokenKind::Literal, std::move(s).value()));
    } else if (c == '/') {
      if (pos_ + 1 >= src_.size()) return base::err("unterminated regex");
      if (src_[pos_ + 1] == '/') {
        skip_to_line_end();
        continue;
      }
      auto t = regex();
      if (!t.ok()) return base::err(std::move(t).error());
      out.push_back(std::move(t).value());
    } else if (c == '@') {
      auto t = special_token();
      if (!t.ok()) return base::err(std::move(t).error());
      out.push_back(std::move(t).value());
    } else if (is_ascii_letter(c) || c == '_') {
      const std::size_t start = pos_;
      while (pos_ < src_.size() && is_word(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      std::string name(src_.substr(start, pos_ - start));
      const TokenKind kind = is_terminal_name(name) ? TokenKind::Terminal : TokenKind::Ident;
      out.push_back(Token::with_text(kind, std::move(name)));
    } else if (is_digit(c)) {
      auto t = number();
      if (!t.ok()) return base::err(std::move(t).error());
      out.push_back(std::move(t).value());
    } else {
      return base::err(fmt::format("unexpected character '{}' at position {}", byte_as_char(c), pos_));
    }
  }
  return out;
}

}  // namespace kestrix::grammar::lark
