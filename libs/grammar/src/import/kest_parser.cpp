// KEST parser: token list to the parsed scope tree.
//
// Recursive descent with one token of lookahead (two for the header and the
// legacy automaton test). Linear in the token count.
//
// Tricky points:
//  - The two syntaxes share most declarations; v1 refuses empty bodies,
//    empty alternatives and the legacy "::=", while legacy text reads an
//    empty body or alternative as the empty sequence.
//  - "&" binds whole sequences on the minuend side of "-" but single postfix
//    items on the subtrahend side, and an unparenthesised sequence after "-"
//    is refused rather than silently misread.
//  - Sub-grammar blocks and parentheses recurse; both count against one depth
//    limit so hostile nesting yields an error instead of exhausting the stack.
#include "kestrix/grammar/import/kest_parser.h"

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/lexer/automata/lexer/regex.h"

#include "import/kest_try.h"

namespace kestrix::grammar::kest {
namespace {

bool is_expr_start(const Tok& t) {
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::StringLit:
    case TokKind::RegexLit:
    case TokKind::CharClass:
    case TokKind::LParen:
    case TokKind::At:
    case TokKind::Dot:
      return true;
    default:
      return false;
  }
}

bool is_quantifier_start(const Tok& t) {
  return t.is(TokKind::Quest) || t.is(TokKind::Star) || t.is(TokKind::Plus) || t.is(TokKind::LBrace);
}

// Leaves the parser's depth counter as it found it, on every return path.
class DepthScope {
 public:
  explicit DepthScope(std::size_t& depth) : depth_(depth) { ++depth_; }
  ~DepthScope() { --depth_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  std::size_t& depth_;
};

const Tok kEof = Tok::simple(TokKind::Eof);

}  // namespace

base::Result<KestParser> KestParser::create(std::vector<Tok> tokens) {
  bool versioned = false;
  const auto at = [&](std::size_t i) -> const Tok& { return i < tokens.size() ? tokens[i] : kEof; };
  if (at(0).is_ident("kest") && at(1).is(TokKind::Int)) {
    if (at(1).value != 1 || !at(2).is(TokKind::Semi)) {
      return base::err(fmt::format(
          "unsupported or malformed KEST version header: kest {}; only kest 1; is supported", at(1).value));
    }
    versioned = true;
  }
  return KestParser(std::move(tokens), versioned);
}

const Tok& KestParser::peek(std::size_t ahead) const {
  const std::size_t i = pos_ + ahead;
  return i < tokens_.size() ? tokens_[i] : kEof;
}

Tok KestParser::next() {
  Tok t = peek();
  ++pos_;
  return t;
}

base::Result<void> KestParser::enter() {
  if (depth_ >= kMaxKestNestingDepth) {
    return base::err(fmt::format("KEST nesting is deeper than {} levels", kMaxKestNestingDepth));
  }
  return {};
}

base::Result<void> KestParser::consume(const Tok& expected) {
  const Tok t = next();
  if (t != expected) return base::err(fmt::format("expected {}, got {}", expected.debug(), t.debug()));
  return {};
}

base::Result<std::string> KestParser::expect_ident() {
  Tok t = next();
  if (!t.is(TokKind::Ident)) return base::err(fmt::format("expected identifier, got {}", t.debug()));
  return std::move(t.text);
}

base::Result<std::uint64_t> KestParser::expect_int() {
  const Tok t = next();
  if (!t.is(TokKind::Int)) return base::err(fmt::format("expected integer, got {}", t.debug()));
  return t.value;
}

base::Result<void> KestParser::consume_decl_eq() {
  const Tok t = next();
  if (versioned_) {
    if (!t.is(TokKind::Equals)) return base::err("KEST v1 declarations require '='; '::=' is legacy syntax");
  } else if (!t.is(TokKind::DeclEq)) {
    return base::err("legacy unversioned KEST declarations require '::='");
  }
  return {};
}

base::Result<ParsedKestScope> KestParser::parse_root_scope() {
  if (versioned_) pos_ += 3;
  return parse_scope(false, "grammar");
}

base::Result<ParsedKestScope> KestParser::parse_scope(bool nested, const std::string& scope_name) {
  KEST_CHECK(enter());
  DepthScope depth(depth_);
  ParsedKestScope scope;
  bool has_start = false;
  while (true) {
    const Tok& t = peek();
    if (t.is(TokKind::RBrace)) {
      if (!nested) return base::err("unexpected '}' at top level");
      ++pos_;
      break;
    }
    if (t.is(TokKind::Eof)) {
      if (nested) return base::err(fmt::format("unterminated {}", scope_name));
      break;
    }
    if (!t.is(TokKind::Ident)) return base::err(fmt::format("unexpected token {} in {}", t.debug(), scope_name));
    const std::string keyword = t.text;
    if (keyword == "start" || keyword == "ignore") {
      ++pos_;
      KEST_TRY(name, expect_ident());
      KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
      if (keyword == "start") {
        if (has_start) return base::err(fmt::format("{} has more than one 'start' declaration", scope_name));
        has_start = true;
        scope.start = std::move(name);
      } else {
        if (scope.ignore) return base::err(fmt::format("{} has more than one 'ignore' declaration", scope_name));
        scope.ignore = std::move(name);
      }
    } else if (keyword == "t" || keyword == "nt") {
      ++pos_;
      KEST_TRY(rule, parse_rule(keyword == "t", false));
      scope.rules.push_back(std::move(rule));
    } else if (keyword == "internal") {
      ++pos_;
      const Tok after = next();
      if (!after.is_ident("t")) return base::err(fmt::format("expected 't' after 'internal', got {}", after.debug()));
      KEST_TRY(rule, parse_rule(true, true));
      scope.rules.push_back(std::move(rule));
    } else if (keyword == "g" || keyword == "subgrammar") {
      ++pos_;
      KEST_TRY(name, expect_ident());
      KEST_CHECK(consume_decl_eq());
      KEST_CHECK(consume(Tok::simple(TokKind::LBrace)));
      KEST_TRY(body, parse_scope(true, fmt::format("subgrammar '{}'", name)));
      KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
      scope.subgrammars.push_back({std::move(name), std::make_shared<ParsedKestScope>(std::move(body))});
    } else if (keyword == "extern") {
      ++pos_;
      const Tok what = next();
      if (what.is_ident("token")) {
        if (!versioned_) return base::err("extern token declarations require a leading 'kest 1;' header");
        KEST_TRY(name, expect_ident());
        KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
        scope.external_terminals.push_back({std::move(name), {}});
      } else if (what.is_ident("grammar")) {
        KEST_TRY(name, expect_ident());
        KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
        scope.subgrammars.push_back({std::move(name), nullptr});
      } else {
        return base::err(fmt::format("expected 'token' or 'grammar' after 'extern', got {}", what.debug()));
      }
    } else if (keyword == "pragma" && versioned_) {
      ++pos_;
      KEST_TRY(ns, expect_ident());
      if (ns != "kestrix") return base::err(fmt::format("unsupported KEST v1 pragma namespace {}", base::quote_debug(ns)));
      KEST_CHECK(consume(Tok::simple(TokKind::LBrace)));
      while (!peek().is(TokKind::RBrace)) {
        if (!peek().is_ident("lexer")) {
          return base::err(fmt::format("unexpected token {} in pragma kestrix", peek().debug()));
        }
        ++pos_;
        KEST_CHECK(parse_lexer_group(scope));
      }
      KEST_CHECK(consume(Tok::simple(TokKind::RBrace)));
    } else if (keyword == "lexer") {
      if (versioned_) return base::err("KEST v1 lexer groups must be inside 'pragma kestrix { ... }'");
      ++pos_;
      KEST_CHECK(parse_lexer_group(scope));
    } else if (keyword == "fa" || keyword == "nfa") {
      if (versioned_) {
        return base::err("KEST v1 FA syntax is a declaration body, for example 'nt name = fa { ... };'");
      }
      ++pos_;
      KEST_TRY(name, expect_ident());
      KEST_CHECK(consume(Tok::simple(TokKind::DeclEq)));
      KEST_TRY(fa, parse_legacy_expr_nfa_body(false));
      KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
      scope.rules.push_back(NamedRule{std::move(name), GrammarExpr::expr_nfa(std::move(fa)), false, false});
    } else {
      return base::err(fmt::format("unexpected keyword '{}' in {}", keyword, scope_name));
    }
  }
  if (!has_start) return base::err(fmt::format("{} has no 'start' declaration", scope_name));
  return scope;
}

base::Result<NamedRule> KestParser::parse_rule(bool is_terminal, bool is_internal) {
  KEST_TRY(name, expect_ident());
  KEST_CHECK(consume_decl_eq());
  std::optional<GrammarExpr> automaton;
  if (versioned_ && peek().is_ident("fa")) {
    ++pos_;
    KEST_TRY(fa, parse_v1_expr_nfa_body(is_terminal));
    automaton = GrammarExpr::expr_nfa(std::move(fa));
  } else if (!versioned_ && peek().is_ident("fa") && peek(1).is(TokKind::LBrace) &&
             (peek(2).is(TokKind::RBrace) || peek(2).is_ident("start") || peek(2).is_ident("accept") ||
              ((peek(2).is(TokKind::Int) || peek(2).is(TokKind::Ident)) &&
               (peek(3).is(TokKind::Dashes) || peek(3).is(TokKind::Arrow))))) {
    ++pos_;
    KEST_TRY(fa, parse_legacy_expr_nfa_body(is_terminal));
    automaton = GrammarExpr::expr_nfa(std::move(fa));
  } else if (versioned_ && !is_expr_start(peek())) {
    return base::err("KEST v1 declaration bodies cannot be empty; use 'eps' explicitly");
  }
  if (automaton) {
    KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
    return NamedRule{std::move(name), std::move(*automaton), is_terminal, is_internal};
  }
  KEST_TRY(body, parse_nt_expr(is_terminal));
  KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
  return NamedRule{std::move(name), std::move(body), is_terminal, is_internal};
}

base::Result<GrammarExpr> KestParser::parse_nt_expr(bool is_terminal) {
  KEST_CHECK(enter());
  DepthScope depth(depth_);
  std::vector<GrammarExpr> alternatives;
  const auto one = [&]() -> base::Result<void> {
    if (!is_expr_start(peek())) {
      // Only legacy text gets here: v1 checked for an expression start first.
      alternatives.push_back(GrammarExpr::sequence({}));
      return {};
    }
    KEST_TRY(alt, parse_nt_exclude(is_terminal));
    alternatives.push_back(std::move(alt));
    return {};
  };
  if (versioned_ && !is_expr_start(peek())) {
    return base::err("KEST v1 expressions cannot contain empty alternatives or groups; use 'eps' explicitly");
  }
  KEST_CHECK(one());
  while (peek().is(TokKind::Pipe)) {
    ++pos_;
    if (versioned_ && !is_expr_start(peek())) {
      return base::err("KEST v1 expressions cannot contain empty alternatives; use 'eps' explicitly");
    }
    KEST_CHECK(one());
  }
  if (alternatives.size() == 1) return std::move(alternatives[0]);
  return GrammarExpr::choice(std::move(alternatives));
}

base::Result<GrammarExpr> KestParser::parse_nt_exclude(bool is_terminal) {
  KEST_TRY(minuend, parse_nt_seq(is_terminal));
  while (peek().is(TokKind::Amp)) {
    ++pos_;
    KEST_TRY(rhs, parse_nt_seq(is_terminal));
    minuend = GrammarExpr::intersect(std::move(minuend), std::move(rhs));
  }
  if (!peek().is(TokKind::Minus)) return minuend;
  std::vector<GrammarExpr> subtrahends;
  while (peek().is(TokKind::Minus)) {
    ++pos_;
    if (peek().is(TokKind::LParen)) {
      ++pos_;
      KEST_TRY(inner, parse_nt_expr(is_terminal));
      KEST_CHECK(consume(Tok::simple(TokKind::RParen)));
      subtrahends.push_back(GrammarExpr::group(std::move(inner)));
      continue;
    }
    KEST_TRY(sub, parse_nt_postfix(is_terminal));
    while (peek().is(TokKind::Amp)) {
      ++pos_;
      KEST_TRY(rhs, parse_nt_postfix(is_terminal));
      sub = GrammarExpr::intersect(std::move(sub), std::move(rhs));
    }
    if (is_expr_start(peek())) return base::err("invalid syntax: RHS sequence subtraction must be parenthesized");
    subtrahends.push_back(std::move(sub));
  }
  GrammarExpr subtrahend =
      subtrahends.size() == 1 ? std::move(subtrahends[0]) : GrammarExpr::choice(std::move(subtrahends));
  return GrammarExpr::subtract(std::move(minuend), std::move(subtrahend));
}

base::Result<GrammarExpr> KestParser::parse_nt_seq(bool is_terminal) {
  std::vector<GrammarExpr> items;
  while (is_expr_start(peek())) {
    KEST_TRY(item, parse_nt_postfix(is_terminal));
    items.push_back(std::move(item));
  }
  if (items.empty()) return base::err("expected at least one expression item");
  if (items.size() == 1) return std::move(items[0]);
  return GrammarExpr::sequence(std::move(items));
}

base::Result<std::optional<Quantifier>> KestParser::parse_quantifier() {
  const Tok& t = peek();
  if (t.is(TokKind::Quest)) return (++pos_, std::optional<Quantifier>(Quantifier::optional()));
  if (t.is(TokKind::Star)) return (++pos_, std::optional<Quantifier>(Quantifier::zero_or_more()));
  if (t.is(TokKind::Plus)) return (++pos_, std::optional<Quantifier>(Quantifier::one_or_more()));
  if (!t.is(TokKind::LBrace)) return std::optional<Quantifier>();
  ++pos_;
  KEST_TRY(lo, expect_int());
  std::optional<std::uint64_t> hi = lo;
  if (peek().is(TokKind::Comma)) {
    ++pos_;
    hi.reset();
    if (!peek().is(TokKind::RBrace)) {
      KEST_TRY(m, expect_int());
      if (m < lo) return base::err(fmt::format("repetition upper bound {} is smaller than lower bound {}", m, lo));
      hi = m;
    }
  }
  KEST_CHECK(consume(Tok::simple(TokKind::RBrace)));
  return std::optional<Quantifier>(Quantifier::range(lo, hi));
}

base::Result<GrammarExpr> KestParser::parse_nt_postfix(bool is_terminal) {
  KEST_TRY(atom, parse_nt_atom(is_terminal));
  if (peek().is(TokKind::Tilde)) {
    ++pos_;
    return parse_separated_sequence(std::move(atom), is_terminal);
  }
  KEST_TRY(q, parse_quantifier());
  if (q) return GrammarExpr::quantified(std::move(atom), *q);
  return atom;
}

base::Result<GrammarExpr> KestParser::parse_separated_sequence(GrammarExpr separator, bool is_terminal) {
  bool allow_empty = true;
  if (peek().is(TokKind::Plus)) {
    ++pos_;
    allow_empty = false;
  }
  KEST_CHECK(consume(Tok::simple(TokKind::LParen)));
  std::vector<gx::SepItem> items;
  do {
    GrammarExpr item = GrammarExpr::epsilon();
    if (peek().is(TokKind::LParen)) {
      ++pos_;
      KEST_CHECK(enter());
      DepthScope depth(depth_);
      KEST_TRY(inner, parse_nt_expr(is_terminal));
      KEST_CHECK(consume(Tok::simple(TokKind::RParen)));
      item = GrammarExpr::group(std::move(inner));
    } else {
      KEST_TRY(a, parse_nt_atom(is_terminal));
      item = std::move(a);
    }
    KEST_TRY(q, parse_quantifier());
    if (q && is_quantifier_start(peek())) {
      return base::err(
          "only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, e.g. `sep ~ ( "
          "(expr+)? )`, when the outer quantifier should bind to the separator");
    }
    items.push_back({std::move(item), q});
  } while (is_expr_start(peek()));
  KEST_CHECK(consume(Tok::simple(TokKind::RParen)));
  if (is_quantifier_start(peek())) {
    return base::err("quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead");
  }
  return GrammarExpr::separated_sequence(std::move(items), std::move(separator), allow_empty);
}

base::Result<GrammarExpr> KestParser::parse_nt_atom(bool is_terminal) {
  Tok t = next();
  switch (t.kind) {
    case TokKind::Ident:
      if (t.text == "eps") return GrammarExpr::epsilon();
      return GrammarExpr::ref(std::move(t.text));
    case TokKind::StringLit:
      return GrammarExpr::literal(std::move(t.text));
    case TokKind::RegexLit:
      if (!is_terminal) return base::err("raw regex literals are only allowed in terminal (`t`) rules");
      // Both forms check the pattern: the regex parser takes text it cannot
      // read as a literal, which would silently change the language.
      if (auto valid = lexer::validate_regular_regex(t.text); !valid.ok()) {
        return base::err(fmt::format("invalid KEST {}regex: {}", versioned_ ? "v1 " : "", valid.error()));
      }
      return GrammarExpr::pattern(std::move(t.text));
    case TokKind::CharClass: {
      const bool negated = !t.text.empty() && t.text[0] == '^';
      return GrammarExpr::char_class(negated ? t.text.substr(1) : t.text, negated, t.utf8);
    }
    case TokKind::LParen: {
      KEST_TRY(inner, parse_nt_expr(is_terminal));
      KEST_CHECK(consume(Tok::simple(TokKind::RParen)));
      return inner;
    }
    case TokKind::Dot:
      return GrammarExpr::any_byte();
    case TokKind::At: {
      if (versioned_) {
        return base::err(
            "KEST v1 does not expose numeric @token(id) syntax; declare 'extern token NAME;' and bind it by name");
      }
      const Tok word = next();
      if (!word.is_ident("token")) {
        return base::err(fmt::format("expected 'token' after '@' in expression, got {}", word.debug()));
      }
      KEST_CHECK(consume(Tok::simple(TokKind::LParen)));
      KEST_TRY(id, expect_int());
      KEST_CHECK(consume(Tok::simple(TokKind::RParen)));
      if (id > UINT32_MAX) return base::err("special LLM token id does not fit in u32");
      return GrammarExpr::special_token(static_cast<std::uint32_t>(id));
    }
    default:
      return base::err(fmt::format("unexpected token {} in NT expression", t.debug()));
  }
}

base::Result<void> KestParser::parse_lexer_group(ParsedKestScope& scope) {
  const Tok word = next();
  if (!word.is_ident("group")) return base::err(fmt::format("expected 'group' after 'lexer', got {}", word.debug()));
  KEST_TRY(name, expect_ident());
  KEST_CHECK(consume_decl_eq());
  while (true) {
    Tok m = next();
    if (m.is(TokKind::Ident)) {
      if (!scope.terminal_groups.emplace(m.text, name).second) {
        return base::err(fmt::format("terminal '{}' is assigned to more than one lexer group", m.text));
      }
    } else if (m.is(TokKind::StringLit)) {
      if (!scope.literal_groups.emplace(m.text, name).second) {
        return base::err(fmt::format("literal {} is assigned to more than one lexer group",
                                     base::quote_debug(base::utf8_lossy(m.text))));
      }
    } else if (m.is(TokKind::Star)) {
      if (scope.catch_all_group) return base::err("the catch-all '*' is assigned to more than one lexer group");
      scope.catch_all_group = name;
    } else if (m.is(TokKind::At)) {
      const Tok what = next();
      if (!what.is_ident("literals")) {
        return base::err(fmt::format("expected 'literals' after '@', got {}", what.debug()));
      }
      if (scope.literals_group) return base::err("'@literals' is assigned to more than one lexer group");
      scope.literals_group = name;
    } else {
      return base::err(fmt::format("expected terminal name, literal, or '*', got {}", m.debug()));
    }
    if (!peek().is(TokKind::Comma)) break;
    ++pos_;
  }
  return consume(Tok::simple(TokKind::Semi));
}

base::Result<ParsedKestScope> parse_kest_scope(std::string_view text) {
  KEST_TRY(tokens, Lexer(text).tokenize());
  KEST_TRY(parser, KestParser::create(std::move(tokens)));
  return parser.parse_root_scope();
}

}  // namespace kestrix::grammar::kest
