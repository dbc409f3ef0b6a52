// KEST automaton rule bodies: "fa { ... }" to an ExprNFA.
//
// States are numbered in order of first mention; edge expressions are
// interned so equal expressions share one label. One pass over the body's
// tokens; each edge expression costs what the expression parser costs.
//
// Tricky points:
//  - "start" and "accept" are statement words only when no arrow follows, so
//    a state may be named "start".
//  - A later start statement replaces the start list; accept statements add.
//  - Named and integer states never meet: their keys carry "n:" and "i:".
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "import/kest_try.h"
#include "kestrix/base/guards.h"
#include "kestrix/grammar/import/kest_parser.h"

namespace kestrix::grammar::kest {

struct KestParser::FaBuild {
  ExprNFA result{finite_automata::NFA::empty(), {}, std::vector<std::string>{}, std::nullopt, false, false, false};
  std::unordered_map<GrammarExpr, std::int32_t> symbol_index;
  std::unordered_map<std::string, std::uint32_t> state_index;

  std::int32_t intern(GrammarExpr expr) {
    if (auto it = symbol_index.find(expr); it != symbol_index.end()) return it->second;
    if (result.symbols.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      base::fail_internal_invariant("ExprNFA symbol table exceeded i32 labels");
    }
    const auto label = static_cast<std::int32_t>(result.symbols.size());
    symbol_index.emplace(expr, label);
    result.symbols.push_back(std::move(expr));
    return label;
  }
};

namespace {
bool is_expr_start_tok(const Tok& t) {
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
}  // namespace

base::Result<std::uint32_t> KestParser::state(FaBuild& fa) {
  const Tok t = next();
  std::string key, display;
  if (t.is(TokKind::Ident)) {
    key = "n:" + t.text;
    display = t.text;
  } else if (t.is(TokKind::Int)) {
    display = std::to_string(t.value);
    key = "i:" + display;
  } else {
    return base::err(fmt::format("expected FA state name or integer, got {}", t.debug()));
  }
  if (auto it = fa.state_index.find(key); it != fa.state_index.end()) return it->second;
  const std::uint32_t id = fa.result.nfa.add_state();
  fa.state_index.emplace(std::move(key), id);
  fa.result.state_names->push_back(std::move(display));
  return id;
}

base::Result<void> KestParser::start_or_accept(FaBuild& fa, bool is_start) {
  if (is_start) fa.result.nfa.start_states.clear();
  while (true) {
    KEST_TRY(s, state(fa));
    if (is_start) {
      auto& starts = fa.result.nfa.start_states;
      if (std::find(starts.begin(), starts.end(), s) == starts.end()) starts.push_back(s);
    } else {
      fa.result.nfa.states[s].is_accepting = true;
    }
    if (!peek().is(TokKind::Comma)) break;
    ++pos_;
  }
  return consume(Tok::simple(TokKind::Semi));
}

base::Result<ExprNFA> KestParser::parse_v1_expr_nfa_body(bool is_terminal) {
  KEST_CHECK(consume(Tok::simple(TokKind::LBrace)));
  FaBuild fa;
  while (!peek().is(TokKind::RBrace)) {
    const Tok& t = peek();
    const bool word_statement = !peek(1).is(TokKind::ThinArrow);
    if (t.is_ident("start") && word_statement) {
      ++pos_;
      KEST_CHECK(start_or_accept(fa, true));
    } else if (t.is_ident("accept") && word_statement) {
      ++pos_;
      if (peek().is(TokKind::Semi)) return base::err("KEST v1 FA must declare at least one accept state");
      KEST_CHECK(start_or_accept(fa, false));
    } else if (t.is(TokKind::Ident) || t.is(TokKind::Int)) {
      KEST_TRY(source, state(fa));
      KEST_CHECK(consume(Tok::simple(TokKind::ThinArrow)));
      KEST_TRY(target, state(fa));
      KEST_CHECK(consume(Tok::simple(TokKind::Colon)));
      if (!is_expr_start_tok(peek())) return base::err("KEST v1 FA edge expression cannot be empty; use 'eps'");
      KEST_TRY(expr, parse_nt_expr(is_terminal));
      if (expr == GrammarExpr::epsilon()) {
        fa.result.nfa.add_epsilon(source, target);
      } else {
        fa.result.nfa.add_transition(source, fa.intern(std::move(expr)), target);
      }
      KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
    } else if (t.is(TokKind::Eof)) {
      return base::err("unterminated KEST v1 FA body");
    } else {
      return base::err(fmt::format("unexpected token {} in KEST v1 FA body", t.debug()));
    }
  }
  ++pos_;
  if (fa.result.nfa.start_states.empty()) return base::err("FA definition has no start state");
  bool any_accepting = false;
  for (const auto& s : fa.result.nfa.states) any_accepting = any_accepting || s.is_accepting;
  if (!any_accepting) return base::err("FA definition has no accept state");
  return std::move(fa.result);
}

base::Result<ExprNFA> KestParser::parse_legacy_expr_nfa_body(bool is_terminal) {
  KEST_CHECK(consume(Tok::simple(TokKind::LBrace)));
  FaBuild fa;
  while (true) {
    const Tok& t = peek();
    const bool word_statement = !peek(1).is(TokKind::Dashes) && !peek(1).is(TokKind::Arrow);
    if (t.is_ident("start") && word_statement) {
      ++pos_;
      KEST_CHECK(start_or_accept(fa, true));
    } else if (t.is_ident("accept") && word_statement) {
      ++pos_;
      if (peek().is(TokKind::Semi)) {
        ++pos_;
        continue;
      }
      KEST_CHECK(start_or_accept(fa, false));
    } else if (t.is(TokKind::Ident) || t.is(TokKind::Int)) {
      KEST_TRY(source, state(fa));
      const Tok arrow = next();
      if (arrow.is(TokKind::Arrow)) {
        KEST_TRY(target, state(fa));
        KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
        fa.result.nfa.add_epsilon(source, target);
      } else if (arrow.is(TokKind::Dashes)) {
        if (peek().is(TokKind::Arrow)) {
          return base::err("FA transition expression cannot be empty; use epsilon transition syntax");
        }
        if (!is_expr_start_tok(peek())) {
          return base::err(fmt::format("expected FA transition expression item before '-->', got {}", peek().debug()));
        }
        KEST_TRY(expr, parse_nt_expr(is_terminal));
        if (expr == GrammarExpr::epsilon()) {
          return base::err(
              "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`");
        }
        KEST_CHECK(consume(Tok::simple(TokKind::Arrow)));
        KEST_TRY(target, state(fa));
        KEST_CHECK(consume(Tok::simple(TokKind::Semi)));
        fa.result.nfa.add_transition(source, fa.intern(std::move(expr)), target);
      } else {
        return base::err(fmt::format("expected '--' or '-->' after FA transition source, got {}", arrow.debug()));
      }
    } else if (t.is(TokKind::RBrace)) {
      ++pos_;
      break;
    } else {
      return base::err(fmt::format("unexpected token {} in FA definition", t.debug()));
    }
  }
  if (fa.result.nfa.start_states.empty()) return base::err("FA definition has no start state");
  return std::move(fa.result);
}

}  // namespace kestrix::grammar::kest
