// Lark parser and assembly: token list to named rules, then to a grammar.
//
// Recursive descent with at most two tokens of lookahead (the ".." of ranges
// and the "Newline* |" continuation), linear in the token count.
//
// Tricky points:
//  - A rule ends at the first token that cannot continue its body; it goes
//    on over a line feed only when the next non-empty line begins with "|".
//    Whatever stops a body is then read as the next rule's name, which is
//    where stray tokens are reported ("expected rule name, got RParen").
//  - Parentheses add no Group node: the inner expression is the atom.
//  - "~ n" without ".." leaves a single following "." alone (it may be an
//    any-byte atom).
//  - Parentheses and brackets recurse; both count against one depth limit so
//    hostile nesting yields an error instead of exhausting the stack.
#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/grammar/import/lark.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/lexer/automata/lexer/regex.h"

#include "import/kest_try.h"
#include "import/reader_text.h"

namespace kestrix::grammar::lark {
namespace {

using import_text::DepthScope;
using import_text::is_terminal_name;

bool can_begin_atom(const Token& t) {
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Terminal:
    case TokenKind::Literal:
    case TokenKind::SpecialToken:
    case TokenKind::Regex:
    case TokenKind::LParen:
    case TokenKind::LBracket:
    case TokenKind::Dot:
      return true;
    default:
      return false;
  }
}

GrammarExpr one_or_many(std::vector<GrammarExpr> items, bool choice) {
  if (items.size() == 1) return std::move(items.front());
  return choice ? GrammarExpr::choice(std::move(items)) : GrammarExpr::sequence(std::move(items));
}

}  // namespace

std::string escape_char_class_byte(std::uint8_t byte) {
  switch (byte) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '-':
    case '\\':
    case ']':
    case '^':
      return std::string{'\\', static_cast<char>(byte)};
    default:
      if (byte >= 0x20 && byte <= 0x7E) return std::string(1, static_cast<char>(byte));
      return fmt::format("\\x{:02x}", byte);
  }
}

const Token* Parser::peek(std::size_t ahead) const {
  const std::size_t i = pos_ + ahead;
  return i < tokens_.size() ? &tokens_[i] : nullptr;
}

bool Parser::peek_is(TokenKind kind, std::size_t ahead) const {
  const Token* t = peek(ahead);
  return t != nullptr && t->is(kind);
}

void Parser::skip(TokenKind kind) {
  while (peek_is(kind)) ++pos_;
}

std::optional<Token> Parser::advance() {
  if (at_end()) return std::nullopt;
  return tokens_[pos_++];
}

base::Result<void> Parser::expect_token(const Token& expected) {
  auto t = advance();
  if (!t) return base::err(fmt::format("expected {}, got end of input", expected.debug()));
  if (*t != expected) return base::err(fmt::format("expected {}, got {}", expected.debug(), t->debug()));
  return {};
}

base::Result<void> Parser::consume_alias_if_present() {
  if (!peek_is(TokenKind::Arrow)) return {};
  ++pos_;
  auto t = advance();
  if (!t) return base::err("expected alias name after ->, got end of input");
  if (!t->is(TokenKind::Ident) && !t->is(TokenKind::Terminal)) {
    return base::err(fmt::format("expected alias name after ->, got {}", t->debug()));
  }
  return {};
}

base::Result<GrammarExpr> Parser::parse_alternatives() {
  std::vector<GrammarExpr> alternatives;
  KEST_TRY(first, parse_sequence());
  alternatives.push_back(std::move(first));
  KEST_CHECK(consume_alias_if_present());
  while (true) {
    std::size_t ahead = 0;
    while (peek_is(TokenKind::Newline, ahead)) ++ahead;
    if (!peek_is(TokenKind::Pipe, ahead)) break;
    pos_ += ahead + 1;
    KEST_TRY(next, parse_sequence());
    alternatives.push_back(std::move(next));
    KEST_CHECK(consume_alias_if_present());
  }
  return one_or_many(std::move(alternatives), true);
}

base::Result<GrammarExpr> Parser::parse_sequence() {
  std::vector<GrammarExpr> items;
  while (const Token* t = peek()) {
    if (!can_begin_atom(*t)) break;
    KEST_TRY(atom, parse_atom());
    KEST_TRY(item, parse_postfix(std::move(atom)));
    items.push_back(std::move(item));
  }
  if (items.empty()) return GrammarExpr::sequence({});
  return one_or_many(std::move(items), false);
}

base::Result<GrammarExpr> Parser::parse_postfix(GrammarExpr item) {
  const Token* t = peek();
  if (t == nullptr) return item;
  switch (t->kind) {
    case TokenKind::Star:
      ++pos_;
      return GrammarExpr::quantified(std::move(item), Quantifier::zero_or_more());
    case TokenKind::Plus:
      ++pos_;
      return GrammarExpr::quantified(std::move(item), Quantifier::one_or_more());
    case TokenKind::Question:
      ++pos_;
      return GrammarExpr::quantified(std::move(item), Quantifier::optional());
    case TokenKind::Tilde: {
      ++pos_;
      auto n = advance();
      if (!n || !n->is(TokenKind::Number)) return base::err("expected number after ~");
      if (peek_is(TokenKind::Dot) && peek_is(TokenKind::Dot, 1)) {
        pos_ += 2;
        auto m = advance();
        if (!m || !m->is(TokenKind::Number)) return base::err("expected number after ..");
        if (m->value < n->value) return base::err("tilde max must be >= min");
        return GrammarExpr::quantified(std::move(item), Quantifier::range(n->value, m->value));
      }
      return GrammarExpr::quantified(std::move(item), Quantifier::range(n->value, n->value));
    }
    default:
      return item;
  }
}

base::Result<GrammarExpr> Parser::parse_literal_atom(std::string text) {
  if (!(peek_is(TokenKind::Dot) && peek_is(TokenKind::Dot, 1))) {
    if (text.empty()) return GrammarExpr::sequence({});
    return GrammarExpr::literal(std::move(text));
  }
  pos_ += 2;
  auto end = advance();
  if (!end) return base::err("expected literal after .. in Lark literal range, got end of input");
  if (!end->is(TokenKind::Literal)) {
    return base::err(fmt::format("expected literal after .. in Lark literal range, got {}", end->debug()));
  }
  if (text.size() != 1 || end->text.size() != 1) {
    return base::err("Lark literal ranges currently require single-byte endpoints");
  }
  const auto lo = static_cast<std::uint8_t>(text[0]);
  const auto hi = static_cast<std::uint8_t>(end->text[0]);
  if (hi < lo) {
    return base::err(
        fmt::format("invalid Lark literal range {}..{}", base::quote_debug(text), base::quote_debug(end->text)));
  }
  // The class is read in UTF-8 mode; single-byte endpoints are ASCII there.
  return GrammarExpr::char_class(escape_char_class_byte(lo) + "-" + escape_char_class_byte(hi), false, true);
}

base::Result<GrammarExpr> Parser::parse_nested(TokenKind close) {
  if (depth_ >= kMaxLarkNestingDepth) {
    return base::err(fmt::format("Lark nesting is deeper than {} levels", kMaxLarkNestingDepth));
  }
  DepthScope depth(depth_);
  KEST_TRY(inner, parse_alternatives());
  KEST_CHECK(expect_token(Token::simple(close)));
  return inner;
}

base::Result<GrammarExpr> Parser::parse_atom() {
  auto t = advance();
  if (!t) return base::err(fmt::format("expected atom, got {}", debug_optional_token(t)));
  switch (t->kind) {
    case TokenKind::Ident:
    case TokenKind::Terminal:
      return GrammarExpr::ref(std::move(t->text));
    case TokenKind::Literal:
      return parse_literal_atom(std::move(t->text));
    case TokenKind::SpecialToken:
      return GrammarExpr::special_token(static_cast<std::uint32_t>(t->value));
    case TokenKind::Regex: {
      // The regex parser takes text it cannot read as a literal; a pattern
      // outside the dialect is refused here rather than matched as one.
      auto valid = lexer::validate_regular_regex(t->text);
      if (!valid.ok()) return base::err(fmt::format("invalid regex /{}/: {}", t->text, valid.error()));
      return GrammarExpr::pattern(std::move(t->text));
    }
    case TokenKind::LParen:
      return parse_nested(TokenKind::RParen);
    case TokenKind::LBracket: {
      KEST_TRY(inner, parse_nested(TokenKind::RBracket));
      return GrammarExpr::quantified(std::move(inner), Quantifier::optional());
    }
    case TokenKind::Dot:
      return GrammarExpr::any_byte();
    default:
      return base::err(fmt::format("expected atom, got {}", debug_optional_token(t)));
  }
}

base::Result<NamedGrammar> assemble_lark_named(std::string_view text) {
  KEST_TRY(tokens, Lexer(text).tokenize());
  Parser p(std::move(tokens));
  p.skip(TokenKind::Newline);
  if (p.at_end()) return base::err("empty grammar");

  std::vector<NamedRule> rules;
  std::vector<GrammarExpr> ignored;
  while (!p.at_end()) {
    if (p.peek_is(TokenKind::PercentIgnore)) {
      p.advance();
      KEST_TRY(atom, p.parse_atom());
      ignored.push_back(std::move(atom));
      p.skip(TokenKind::Newline);
      continue;
    }
    while (p.peek_is(TokenKind::Question) || p.peek_is(TokenKind::Bang)) p.advance();
    auto name = p.advance();
    if (!name) return base::err("expected rule name, got end of input");
    if (!name->is(TokenKind::Ident) && !name->is(TokenKind::Terminal)) {
      return base::err(fmt::format("expected rule name, got {}", name->debug()));
    }
    if (p.peek_is(TokenKind::Dot) && p.peek_is(TokenKind::Number, 1)) {
      p.advance();
      p.advance();
    }
    KEST_CHECK(p.expect_token(Token::simple(TokenKind::Colon)));
    KEST_TRY(body, p.parse_alternatives());
    const bool terminal = is_terminal_name(name->text);
    rules.push_back(NamedRule{std::move(name->text), std::move(body), terminal, false});
    p.skip(TokenKind::Newline);
  }
  if (rules.empty()) return base::err("empty grammar");

  NamedGrammar g;
  g.start = rules.front().name;
  for (const auto& r : rules) {
    if (r.name == "start") {
      g.start = "start";
      break;
    }
  }
  g.rules = std::move(rules);
  if (!ignored.empty()) {
    g.ignore_terminal = "__IGNORE";
    g.rules.push_back(NamedRule{"__IGNORE", one_or_many(std::move(ignored), true), true, false});
  }
  return g;
}

base::Result<NamedGrammar> parse_lark_to_named_uncompressed(std::string_view text) {
  KEST_TRY(assembled, assemble_lark_named(text));
  return normalize_lark_named(std::move(assembled));
}

}  // namespace kestrix::grammar::lark
