// EBNF reader: lexer and recursive-descent parser, text to NamedGrammar.
//
// One pass of the lexer over the text, then one of the parser over the
// tokens; both linear.
//
// Tricky points:
//  - A rule cannot continue on the next line: the line feed (or any token
//    that cannot continue the body, such as a second postfix operator) ends
//    it, and what follows is read as the next rule's name.
//  - ":" takes a following "=" or ":=" with it, but "::" alone is two
//    separators.
//  - String escapes produce text: "\xFF" is U+00FF (two bytes in UTF-8), so
//    literals are always valid UTF-8. Class text keeps its escapes for the
//    regex dialect.
//  - Parentheses recurse; the depth is bounded so hostile nesting yields an
//    error instead of exhausting the stack.
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/import/ebnf.h"
#include "kestrix/lexer/automata/lexer/regex.h"

#include "import/kest_try.h"
#include "import/reader_text.h"

namespace kestrix::grammar::ebnf {
namespace {

using namespace import_text;

constexpr std::string_view kKindNames[] = {
    "Ident", "Literal", "SpecialToken", "CharClass", "LParen",    "RParen",  "Pipe",
    "Star",  "Plus",    "Question",     "Separator", "Newline", "Dot",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(TokenKind::Dot) + 1);

constexpr const char* kOrigin = "EBNF source originated from valid UTF-8";

std::optional<TokenKind> punctuation(unsigned char c) {
  switch (c) {
    case '(': return TokenKind::LParen;
    case ')': return TokenKind::RParen;
    case '|': return TokenKind::Pipe;
    case '*': return TokenKind::Star;
    case '+': return TokenKind::Plus;
    case '?': return TokenKind::Question;
    case '.': return TokenKind::Dot;
    default: return std::nullopt;
  }
}

GrammarExpr one_or_many(std::vector<GrammarExpr> items, bool choice) {
  if (items.size() == 1) return std::move(items.front());
  return choice ? GrammarExpr::choice(std::move(items)) : GrammarExpr::sequence(std::move(items));
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string Token::debug() const {
  const std::string_view name = token_kind_name(kind);
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::Literal:
      return fmt::format("{}({})", name, base::quote_debug(text));
    case TokenKind::SpecialToken:
      return fmt::format("{}({})", name, id);
    case TokenKind::CharClass:
      return fmt::format("{} {{ def: {}, negate: {} }}", name, base::quote_debug(text), negate ? "true" : "false");
    default:
      return std::string(name);
  }
}

void Lexer::push_utf8_char_from(std::size_t pos, std::string& out) {
  const std::size_t len = utf8_char_len(src_, pos, kOrigin);
  out.append(src_.substr(pos, len));
  pos_ = pos + len;
}

base::Result<Token> Lexer::string_literal() {
  const char quote = src_[pos_++];
  Token t = Token::simple(TokenKind::Literal);
  std::string& out = t.text;
  while (true) {
    if (pos_ >= src_.size()) return base::err("unterminated string literal");
    const char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      return t;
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
    if (pos_ + 1 >= src_.size()) return base::err("unexpected end of input in string escape");
    const char e = src_[pos_ + 1];
    switch (e) {
      case '"':
      case '\'':
      case '\\': out.push_back(e); pos_ += 2; break;
      case 'n': out.push_back('\n'); pos_ += 2; break;
      case 'r': out.push_back('\r'); pos_ += 2; break;
      case 't': out.push_back('\t'); pos_ += 2; break;
      case 'x': {
        // Two more characters (not bytes) must follow, each a hex digit.
        const std::size_t first = pos_ + 2;
        const std::size_t second = first < src_.size() ? first + utf8_char_len(src_, first, kOrigin) : src_.size();
        if (second >= src_.size()) return base::err("incomplete hex escape");
        const std::size_t end = second + utf8_char_len(src_, second, kOrigin);
        std::uint32_t value = 0;
        for (std::size_t i : {first, second}) {
          auto v = hex_value(static_cast<unsigned char>(src_[i]));
          if (!v) {
            const std::string_view shown = src_.substr(i, utf8_char_len(src_, i, kOrigin));
            return base::err(fmt::format("invalid hex digit '{}'", shown));
          }
          value = value * 16 + *v;
        }
        append_code_point(value, out);
        pos_ = end;
        break;
      }
      default:
        out.push_back('\\');
        push_utf8_char_from(pos_ + 1, out);
    }
  }
}

base::Result<Token> Lexer::char_class() {
  ++pos_;  // "["
  Token t = Token::simple(TokenKind::CharClass);
  if (pos_ < src_.size() && src_[pos_] == '^') {
    t.negate = true;
    ++pos_;
  }
  while (true) {
    if (pos_ >= src_.size()) return base::err("unterminated char class");
    const char c = src_[pos_];
    if (c == ']') {
      ++pos_;
      return t;
    }
    if (c == '\\') {
      if (pos_ + 1 >= src_.size()) return base::err("unterminated char class escape");
      t.text.push_back('\\');
      push_utf8_char_from(pos_ + 1, t.text);
      continue;
    }
    push_utf8_char_from(pos_, t.text);
  }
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
  Token t = Token::simple(TokenKind::SpecialToken);
  t.id = value;
  return t;
}

base::Result<std::vector<Token>> Lexer::tokenize() {
  // Literals and classes copy whole characters; doing that safely needs valid
  // UTF-8, which callers holding raw bytes cannot always promise.
  if (!base::is_valid_utf8(src_)) return base::err("EBNF source is not valid UTF-8");
  std::vector<Token> out;
  while (pos_ < src_.size()) {
    const auto c = static_cast<unsigned char>(src_[pos_]);
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      out.push_back(Token::simple(TokenKind::Newline));
    } else if (c == '#') {
      const std::size_t nl = src_.find('\n', pos_);
      pos_ = nl == std::string_view::npos ? src_.size() : nl;
    } else if (auto p = punctuation(c)) {
      ++pos_;
      out.push_back(Token::simple(*p));
    } else if (c == ':') {
      if (src_.substr(pos_, 3) == "::=") {
        pos_ += 3;
      } else if (src_.substr(pos_, 2) == ":=") {
        pos_ += 2;
      } else {
        ++pos_;
      }
      out.push_back(Token::simple(TokenKind::Separator));
    } else if (is_ascii_letter(c) || c == '_') {
      const std::size_t start = pos_;
      while (pos_ < src_.size() && is_word(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      Token t = Token::simple(TokenKind::Ident);
      t.text = std::string(src_.substr(start, pos_ - start));
      out.push_back(std::move(t));
    } else if (c == '"' || c == '\'' || c == '[' || c == '@') {
      auto t = c == '[' ? char_class() : c == '@' ? special_token() : string_literal();
      if (!t.ok()) return base::err(std::move(t).error());
      out.push_back(std::move(t).value());
    } else {
      return base::err(fmt::format("unexpected character '{}'", byte_as_char(c)));
    }
  }
  return out;
}

std::optional<Token> Parser::advance() {
  if (pos_ >= tokens_.size()) return std::nullopt;
  return tokens_[pos_++];
}

base::Result<void> Parser::expect(const Token& expected) {
  auto t = advance();
  if (!t) return base::err("unexpected end of input");
  if (*t != expected) return base::err(fmt::format("expected {}, found {}", expected.debug(), t->debug()));
  return {};
}

base::Result<GrammarExpr> Parser::parse_alternatives() {
  std::vector<GrammarExpr> alternatives;
  KEST_TRY(first, parse_sequence());
  alternatives.push_back(std::move(first));
  while (peek_is(TokenKind::Pipe)) {
    ++pos_;
    KEST_TRY(next, parse_sequence());
    alternatives.push_back(std::move(next));
  }
  return one_or_many(std::move(alternatives), true);
}

base::Result<GrammarExpr> Parser::parse_atom() {
  Token t = *advance();
  switch (t.kind) {
    case TokenKind::Ident: return GrammarExpr::ref(std::move(t.text));
    case TokenKind::Literal: return GrammarExpr::literal(std::move(t.text));
    case TokenKind::SpecialToken: return GrammarExpr::special_token(t.id);
    case TokenKind::CharClass: return GrammarExpr::char_class(std::move(t.text), t.negate, true);
    case TokenKind::Dot: return GrammarExpr::any_byte();
    case TokenKind::LParen: {
      if (depth_ >= kMaxEbnfNestingDepth) {
        return base::err(fmt::format("EBNF nesting is deeper than {} levels", kMaxEbnfNestingDepth));
      }
      DepthScope depth(depth_);
      KEST_TRY(inner, parse_alternatives());
      KEST_CHECK(expect(Token::simple(TokenKind::RParen)));
      return inner;
    }
    default:
      base::fail_internal_invariant("EBNF atom begins with a token that cannot begin an atom");
  }
}

base::Result<GrammarExpr> Parser::parse_sequence() {
  std::vector<GrammarExpr> items;
  while (const Token* t = peek()) {
    const bool atom_start = t->is(TokenKind::Ident) || t->is(TokenKind::Literal) || t->is(TokenKind::SpecialToken) ||
                            t->is(TokenKind::CharClass) || t->is(TokenKind::LParen) || t->is(TokenKind::Dot);
    if (!atom_start) break;
    KEST_TRY(atom, parse_atom());
    if (peek_is(TokenKind::Star)) {
      ++pos_;
      atom = GrammarExpr::quantified(std::move(atom), Quantifier::zero_or_more());
    } else if (peek_is(TokenKind::Plus)) {
      ++pos_;
      atom = GrammarExpr::quantified(std::move(atom), Quantifier::one_or_more());
    } else if (peek_is(TokenKind::Question)) {
      ++pos_;
      atom = GrammarExpr::quantified(std::move(atom), Quantifier::optional());
    }
    items.push_back(std::move(atom));
  }
  if (items.empty()) return GrammarExpr::sequence({});
  return one_or_many(std::move(items), false);
}

base::Result<NamedGrammar> Parser::parse_grammar() {
  while (peek_is(TokenKind::Newline)) ++pos_;
  if (pos_ >= tokens_.size()) return base::err("empty grammar");
  NamedGrammar g;
  while (pos_ < tokens_.size()) {
    Token name = *advance();
    if (!name.is(TokenKind::Ident)) return base::err(fmt::format("expected rule name, found {}", name.debug()));
    KEST_CHECK(expect(Token::simple(TokenKind::Separator)));
    KEST_TRY(body, parse_alternatives());
    const bool terminal = is_terminal_name(name.text);
    g.rules.push_back(NamedRule{std::move(name.text), std::move(body), terminal, false});
    while (peek_is(TokenKind::Newline)) ++pos_;
  }
  g.start = g.rules.front().name;
  return g;
}

base::Result<NamedGrammar> parse_ebnf_to_named(std::string_view text) {
  KEST_TRY(tokens, Lexer(text).tokenize());
  return Parser(std::move(tokens)).parse_grammar();
}

}  // namespace kestrix::grammar::ebnf
