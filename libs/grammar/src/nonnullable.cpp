// Non-nullable lowering: rules whose left side derives exactly the non-empty
// strings of an expression. Separated sequences need it, because a separator
// may only stand between items that are present and therefore non-empty.
//
// Named rules are lowered once: a rule that cannot derive the empty string is
// referenced as it is; a nullable one gets a non-empty twin, recorded before
// its body is lowered so a rule that reaches itself refers to the twin under
// construction. Terminal-like expressions become terminals with the empty
// string taken out of their language. A sequence of nullable elements derives
// its non-empty strings once per position that can carry the first non-empty
// part. Automata use two copies of the state nonterminals: paths so far, and
// non-empty paths so far.
//
// Nullable counted repetitions are lowered as one to `max` non-empty copies
// (empty copies contribute nothing), and compiled lexer automata get a
// non-empty terminal like every other terminal-like expression.
#include <deque>

#include <fmt/format.h>

#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "lowerer.h"

namespace kestrix::grammar {

namespace {

bool nullable_rec(const GrammarExpr& e0, const std::unordered_map<std::string, bool>& rules) {
  const GrammarExpr& e = e0.strip_groups();
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Ref>) {
          auto it = rules.find(v.name);
          return it != rules.end() && it->second;
        } else if constexpr (std::is_same_v<T, gx::Sequence>) {
          for (const auto& c : v.items)
            if (!nullable_rec(c, rules)) return false;
          return true;
        } else if constexpr (std::is_same_v<T, gx::Choice>) {
          for (const auto& c : v.items)
            if (nullable_rec(c, rules)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, gx::Epsilon>) {
          return true;
        } else if constexpr (std::is_same_v<T, gx::Subtract>) {
          return nullable_rec(*v.left, rules) && !nullable_rec(*v.right, rules);
        } else if constexpr (std::is_same_v<T, gx::Intersect>) {
          return nullable_rec(*v.left, rules) && nullable_rec(*v.right, rules);
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          switch (v.quantifier.kind) {
            case Quantifier::Kind::Optional:
            case Quantifier::Kind::ZeroOrMore: return true;
            case Quantifier::Kind::OneOrMore: return nullable_rec(*v.item, rules);
            case Quantifier::Kind::Range: return v.quantifier.min == 0 || nullable_rec(*v.item, rules);
          }
          return false;
        } else if constexpr (std::is_same_v<T, gx::Literal>) {
          return v.bytes.empty();
        } else if constexpr (std::is_same_v<T, gx::SpecialToken> || std::is_same_v<T, gx::AnyByte>) {
          return false;
        } else if constexpr (std::is_same_v<T, gx::CharClass>) {
          return lexer::parse_regex(char_class_pattern(v), v.utf8).is_nullable();
        } else if constexpr (std::is_same_v<T, gx::Pattern>) {
          return lexer::parse_regex(v.pattern, true).is_nullable();
        } else if constexpr (std::is_same_v<T, gx::LexerDfa>) {
          return v.dfa && lexer::Expr::dfa(v.dfa).is_nullable();
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          if (!v.allow_empty) return false;
          for (const auto& it : v.items) {
            const bool n = nullable_rec(it.expr, rules);
            if (!it.quantifier) {
              if (!n) return false;
              continue;
            }
            switch (it.quantifier->kind) {
              case Quantifier::Kind::Optional:
              case Quantifier::Kind::ZeroOrMore: break;
              case Quantifier::Kind::OneOrMore:
                if (!n) return false;
                break;
              case Quantifier::Kind::Range:
                if (it.quantifier->min != 0 && !n) return false;
                break;
            }
          }
          return true;
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          const auto& a = *v.nfa;
          const std::size_t n = a.nfa.states.size();
          std::vector<char> visited(n, 0);
          std::vector<signed char> sym(a.symbols.size(), -1);
          std::deque<std::uint32_t> queue;
          for (std::uint32_t s : a.nfa.start_states)
            if (s < n && !visited[s]) {
              visited[s] = 1;
              queue.push_back(s);
            }
          while (!queue.empty()) {
            const std::uint32_t s = queue.front();
            queue.pop_front();
            if (a.nfa.states[s].is_accepting) return true;
            auto go = [&](std::uint32_t t) {
              if (t < n && !visited[t]) {
                visited[t] = 1;
                queue.push_back(t);
              }
            };
            for (std::uint32_t t : a.nfa.states[s].epsilons) go(t);
            for (const auto& [label, targets] : a.nfa.states[s].transitions) {
              if (label < 0 || static_cast<std::size_t>(label) >= a.symbols.size()) continue;
              auto& known = sym[static_cast<std::size_t>(label)];
              if (known < 0) known = nullable_rec(a.symbols[static_cast<std::size_t>(label)], rules) ? 1 : 0;
              if (known)
                for (std::uint32_t t : targets) go(t);
            }
          }
          return false;
        } else {
          return false;
        }
      },
      e.variant());
}

}  // namespace

bool grammar_expr_is_nullable(const GrammarExpr& e, const std::unordered_map<std::string, bool>& nullable_rules) {
  return nullable_rec(e, nullable_rules);
}

bool Lowerer::is_nullable(const GrammarExpr& e) const { return grammar_expr_is_nullable(e, nullable_rules); }

GResult<SymbolOpt> Lowerer::nonnullable_terminal_symbol(const GrammarExpr& e0) {
  const GrammarExpr& e = e0.strip_groups();
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Subtract:
    case K::Intersect:
    case K::CharClass:
    case K::Pattern:
    case K::AnyByte:
    case K::LexerDfa: {
      auto x = resolve_terminal_expr(nullptr, e);
      if (!x.ok()) return base::Err{std::move(x).error()};
      lexer::Expr expr = std::move(x).value();
      if (expr.is_nullable()) expr = lexer::optimize(lexer::Expr::exclude(std::move(expr), lexer::Expr::epsilon()));
      return SymbolOpt(Symbol::terminal(
          register_terminal_expr(fmt::format("__nonnullable_terminal_{}", anonymous_count), std::move(expr))));
    }
    case K::Literal: {
      const auto& b = e.as<gx::Literal>()->bytes;
      if (b.empty()) return SymbolOpt{};
      return SymbolOpt(Symbol::terminal(literal_terminal_id(b)));
    }
    case K::SpecialToken: {
      const std::uint32_t k = e.as<gx::SpecialToken>()->token_id;
      return SymbolOpt(Symbol::terminal(special_terminal_id(fmt::format("@token({})", k), k)));
    }
    default:
      return SymbolOpt{};
  }
}

GResult<SymbolOpt> Lowerer::lower_nonnullable_expr_symbol(const GrammarExpr& e0) {
  DepthGuard guard(walk_depth);
  if (guard.exceeded()) return gerr(depth_message());
  const GrammarExpr& e = e0.strip_groups();
  using K = GrammarExpr::Kind;
  switch (e.kind()) {
    case K::Ref: {
      auto r = lower_nonnullable_named_rule(e.as<gx::Ref>()->name);
      if (!r.ok()) return base::Err{std::move(r).error()};
      return SymbolOpt(r.value());
    }
    case K::Epsilon:
      return SymbolOpt{};
    case K::Subtract: {
      auto rewritten = exact_nonterminal_subtraction_expr(e);
      if (!rewritten.ok()) return base::Err{std::move(rewritten).error()};
      if (rewritten.value()) return lower_nonnullable_expr_symbol(*rewritten.value());
      return nonnullable_terminal_symbol(e);
    }
    case K::Intersect:
    case K::SpecialToken:
    case K::CharClass:
    case K::Pattern:
    case K::AnyByte:
    case K::LexerDfa:
      return nonnullable_terminal_symbol(e);
    case K::Literal:
      if (e.as<gx::Literal>()->bytes.empty()) return SymbolOpt{};
      return nonnullable_terminal_symbol(e);
    case K::Quantified:
      if (e.as<gx::Quantified>()->quantifier.kind == Quantifier::Kind::Optional)
        return lower_nonnullable_expr_symbol(*e.as<gx::Quantified>()->item);
      [[fallthrough]];
    default: {
      const std::uint32_t n = new_anonymous();
      auto r = emit_nonnullable_expr(n, e);
      if (!r.ok()) return base::Err{std::move(r).error()};
      return SymbolOpt(Symbol::nonterminal(n));
    }
  }
}

GResult<Symbol> Lowerer::lower_nonnullable_named_rule(const std::string& name) {
  if (auto it = nonnullable_rule_ids.find(name); it != nonnullable_rule_ids.end()) return Symbol::nonterminal(it->second);
  auto body = named_exprs.find(name);
  if (body == named_exprs.end()) return gerr(fmt::format("unknown rule referenced from SeparatedSequence: {}", name));
  const bool nullable = nullable_rules.count(name) && nullable_rules.at(name);
  const bool terminal = rule_is_terminal.count(name) && rule_is_terminal.at(name);
  if (!nullable && (!terminal || !internal_terminal_names.count(name))) return Symbol::nonterminal(nonterminal_id(name));
  const std::uint32_t n = new_anonymous();
  nonnullable_rule_ids.emplace(name, n);
  if (terminal) {
    auto x = resolve_terminal_expr(&name, *body->second);
    if (!x.ok()) return base::Err{std::move(x).error()};
    lexer::Expr expr = std::move(x).value();
    if (expr.is_nullable()) expr = lexer::optimize(lexer::Expr::exclude(std::move(expr), lexer::Expr::epsilon()));
    const std::uint32_t t = register_terminal_expr(fmt::format("__nonnullable_ref_{}", name), std::move(expr));
    emit_rule(n, {Symbol::terminal(t)});
  } else {
    auto r = emit_nonnullable_expr(n, *body->second);
    if (!r.ok()) return base::Err{std::move(r).error()};
  }
  return Symbol::nonterminal(n);
}

GResult<void> Lowerer::emit_nonnullable_expr(std::uint32_t a, const GrammarExpr& e0) {
  DepthGuard guard(walk_depth);
  if (guard.exceeded()) return gerr(depth_message());
  const GrammarExpr& e = e0.strip_groups();
  auto full = [&](const GrammarExpr& x) { return lower_expr_terminalish(x); };
  return std::visit(
      [&](const auto& v) -> GResult<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Ref>) {
          auto r = lower_nonnullable_named_rule(v.name);
          if (!r.ok()) return base::Err{std::move(r).error()};
          emit_rule(a, {r.value()});
          return {};
        } else if constexpr (std::is_same_v<T, gx::Sequence>) {
          bool all_nullable = true;
          for (const auto& c : v.items) all_nullable = all_nullable && is_nullable(c);
          if (!all_nullable) {
            std::vector<Symbol> rhs;
            for (const auto& c : v.items) {
              auto s = full(c);
              if (!s.ok()) return base::Err{std::move(s).error()};
              rhs.push_back(s.value());
            }
            emit_rule(a, std::move(rhs));
            return {};
          }
          for (std::size_t i = 0; i < v.items.size(); ++i) {
            auto ni = lower_nonnullable_expr_symbol(v.items[i]);
            if (!ni.ok()) return base::Err{std::move(ni).error()};
            if (!ni.value()) continue;
            std::vector<Symbol> rhs;
            for (std::size_t j = 0; j < v.items.size(); ++j) {
              if (j == i) {
                rhs.push_back(*ni.value());
                continue;
              }
              auto s = full(v.items[j]);
              if (!s.ok()) return base::Err{std::move(s).error()};
              rhs.push_back(s.value());
            }
            emit_rule(a, std::move(rhs));
          }
          return {};
        } else if constexpr (std::is_same_v<T, gx::Choice>) {
          for (const auto& c : v.items) {
            if (v.items.size() > 1 && repeats_on_target(c, true)) {
              // A repetition loops on its own nonterminal, not on a, which
              // the other alternatives share.
              auto s = lower_nonnullable_expr_symbol(c);
              if (!s.ok()) return base::Err{std::move(s).error()};
              if (s.value()) emit_rule(a, {*s.value()});
              continue;
            }
            auto r = emit_nonnullable_expr(a, c);
            if (!r.ok()) return r;
          }
          return {};
        } else if constexpr (std::is_same_v<T, gx::Epsilon>) {
          return {};
        } else if constexpr (std::is_same_v<T, gx::Subtract>) {
          auto rewritten = exact_nonterminal_subtraction_expr(e);
          if (!rewritten.ok()) return base::Err{std::move(rewritten).error()};
          if (rewritten.value()) return emit_nonnullable_expr(a, *rewritten.value());
          auto t = nonnullable_terminal_symbol(e);
          if (!t.ok()) return base::Err{std::move(t).error()};
          if (t.value()) emit_rule(a, {*t.value()});
          return {};
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          const auto& q = v.quantifier;
          if (q.kind == Quantifier::Kind::Optional) return emit_nonnullable_expr(a, *v.item);
          auto s = lower_nonnullable_expr_symbol(*v.item);
          if (!s.ok()) return base::Err{std::move(s).error()};
          if (!s.value()) return {};
          if (q.kind == Quantifier::Kind::ZeroOrMore || q.kind == Quantifier::Kind::OneOrMore) {
            emit_rule(a, {*s.value()});
            emit_rule(a, repeat_rhs(a, *s.value()));
            return {};
          }
          const bool item_nullable = is_nullable(*v.item);
          const std::uint64_t m = item_nullable ? 1 : std::max<std::uint64_t>(q.min, 1);
          if (q.max) {
            if (*q.max < m) return {};
            emit_rule(a, {Symbol::nonterminal(repeat_range_nonterminal(*s.value(), m, *q.max, repeat_shape()))});
            return {};
          }
          if (item_nullable) {
            // One or more non-empty copies.
            emit_rule(a, {*s.value()});
            emit_rule(a, repeat_rhs(a, *s.value()));
            return {};
          }
          return emit_repeat_range(a, *v.item, m, std::nullopt);
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          if (v.items.empty()) return {};
          auto r = lower_separated_sequence_inner(v.items, 0, v.items.size(), *v.separator, object_shape());
          if (!r.ok()) return base::Err{std::move(r).error()};
          if (r.value().first) emit_rule(a, {*r.value().first});
          return {};
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          return emit_nonnullable_expr_nfa(a, *v.nfa);
        } else {
          auto t = nonnullable_terminal_symbol(e);
          if (!t.ok()) return base::Err{std::move(t).error()};
          if (t.value()) emit_rule(a, {*t.value()});
          return {};
        }
      },
      e.variant());
}

GResult<void> Lowerer::emit_nonnullable_expr_nfa(std::uint32_t a, const ExprNFA& nfa) {
  const finite_automata::DFA d = determinize_and_minimize(nfa);
  const std::uint64_t n = d.states.size();
  if (d.start_state >= n) return gerr(fmt::format("ExprNFA start state {} is out of range for {} states", d.start_state, n));
  auto P = expr_nfa_state_nonterminals(n, d.start_state);
  if (!P.ok()) return base::Err{std::move(P).error()};
  auto Q = expr_nfa_state_nonterminals(n, d.start_state);
  if (!Q.ok()) return base::Err{std::move(Q).error()};
  const std::uint32_t p0 = P.value(), q0 = Q.value();
  emit_rule(p0 + d.start_state, {});
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [label, t] : d.states[s].transitions) {
      if (t >= n) return gerr(fmt::format("ExprNFA transition from state {} targets out-of-range state {}", s, t));
      if (label < 0 || static_cast<std::size_t>(label) >= nfa.symbols.size())
        return gerr(fmt::format("ExprNFA transition label {} is not a valid symbol index", label));
      const GrammarExpr& x = nfa.symbols[static_cast<std::size_t>(label)];
      if (is_nullable(x)) {
        auto sx = lower_expr_terminalish(x);
        if (!sx.ok()) return base::Err{std::move(sx).error()};
        emit_rule(p0 + t, {Symbol::nonterminal(p0 + s), sx.value()});
      }
      auto nx = lower_nonnullable_expr_symbol(x);
      if (!nx.ok()) return base::Err{std::move(nx).error()};
      if (nx.value()) emit_rule(q0 + t, {Symbol::nonterminal(p0 + s), *nx.value()});
      auto sx = lower_expr_terminalish(x);
      if (!sx.ok()) return base::Err{std::move(sx).error()};
      emit_rule(q0 + t, {Symbol::nonterminal(q0 + s), sx.value()});
    }
  }
  for (std::uint32_t f = 0; f < n; ++f)
    if (d.states[f].is_accepting) emit_rule(a, {Symbol::nonterminal(q0 + f)});
  return {};
}

}  // namespace kestrix::grammar
