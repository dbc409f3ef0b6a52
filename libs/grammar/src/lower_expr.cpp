// Expression lowering: every expression written in a nonterminal rule
// becomes one flat symbol, a terminal when the lexer can match it on its own
// and a nonterminal otherwise, with that nonterminal's rules appended.
//
// Sequence items are each lowered to a symbol of their own, so nested
// structure becomes nested nonterminals. Large grammars (memoize_lowering)
// share one nonterminal between structurally equal composite expressions.
// Choices with 16 or more literal alternatives go through one shared
// nonterminal per literal list, so a long keyword list used in many places
// is emitted once.
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "lowerer.h"

namespace kestrix::grammar {

namespace {
constexpr std::size_t kSharedLiteralChoiceMin = 16;
}

std::uint32_t Lowerer::nonterminal_id(const std::string& name) {
  if (auto it = nonterminal_ids.find(name); it != nonterminal_ids.end()) return it->second;
  const std::uint32_t id = reserve_block(1);
  nonterminal_ids.emplace(name, id);
  return id;
}

std::uint32_t Lowerer::reserve_block(std::uint64_t n) {
  if (n > kMaxLoweringNonterminals || next_nonterminal > kMaxLoweringNonterminals - n)
    base::fail_compilation_resource_limit(
        fmt::format("grammar lowering needs more than {} nonterminals", kMaxLoweringNonterminals));
  const std::uint32_t id = next_nonterminal;
  next_nonterminal += static_cast<std::uint32_t>(n);
  return id;
}

std::uint32_t Lowerer::new_anonymous() {
  const std::uint32_t id = reserve_block(1);
  ++anonymous_count;
  return id;
}

std::optional<std::string> literal_bytes(const GrammarExpr& e) {
  const auto* lit = e.strip_groups().as<gx::Literal>();
  if (lit && !lit->bytes.empty()) return lit->bytes;
  return std::nullopt;
}

std::vector<GrammarExpr> top_level_alternatives(const GrammarExpr& e) {
  const GrammarExpr& s = e.strip_groups();
  if (const auto* c = s.as<gx::Choice>()) return c->items;
  return {s};
}

GResult<Symbol> Lowerer::lower_expr_terminalish(const GrammarExpr& e0) {
  const GrammarExpr& e = e0.strip_groups();
  return std::visit(
      [&](const auto& v) -> GResult<Symbol> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Ref>) {
          if (!named_exprs.count(v.name))
            return gerr(fmt::format("unknown rule referenced from nonterminal context: {}", v.name));
          if (internal_terminal_names.count(v.name))
            return gerr(fmt::format("internal-only terminal {} referenced from nonterminal context", v.name));
          return Symbol::nonterminal(nonterminal_id(v.name));
        } else if constexpr (std::is_same_v<T, gx::Epsilon>) {
          const std::uint32_t a = new_anonymous();
          emit_rule(a, {});
          return Symbol::nonterminal(a);
        } else if constexpr (std::is_same_v<T, gx::Literal>) {
          return Symbol::terminal(literal_terminal_id(v.bytes));
        } else if constexpr (std::is_same_v<T, gx::SpecialToken>) {
          return Symbol::terminal(special_terminal_id(fmt::format("@token({})", v.token_id), v.token_id));
        } else if constexpr (std::is_same_v<T, gx::CharClass>) {
          const std::string p = char_class_pattern(v);
          return Symbol::terminal(terminal_id(p, p, v.utf8));
        } else if constexpr (std::is_same_v<T, gx::Pattern>) {
          return Symbol::terminal(terminal_id(v.pattern, v.pattern, true));
        } else if constexpr (std::is_same_v<T, gx::AnyByte>) {
          return Symbol::terminal(terminal_id(".", ".", false));
        } else if constexpr (std::is_same_v<T, gx::Subtract>) {
          auto rewritten = exact_nonterminal_subtraction_expr(e);
          if (!rewritten.ok()) return base::Err{std::move(rewritten).error()};
          if (rewritten.value()) return lower_expr(*rewritten.value());
          return anonymous_terminal_expr(e);
        } else if constexpr (std::is_same_v<T, gx::Intersect> || std::is_same_v<T, gx::LexerDfa>) {
          return anonymous_terminal_expr(e);
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          return gerr("GrammarExpr::ExprNFA must be the complete expression of a named rule");
        } else {
          // Sequence, Choice, Quantified, SeparatedSequence (Group was stripped).
          return lower_expr(e);
        }
      },
      e.variant());
}

GResult<Symbol> Lowerer::lower_expr(const GrammarExpr& e) {
  using K = GrammarExpr::Kind;
  const K k = e.kind();
  const bool memo = memoize_lowering && (k == K::Group || k == K::Sequence || k == K::Choice || k == K::Subtract ||
                                         k == K::Intersect || k == K::Quantified || k == K::SeparatedSequence);
  std::uint64_t h = 0;
  if (memo) {
    h = e.hash();
    if (auto it = lowered_expr_memo.find(h); it != lowered_expr_memo.end())
      for (const auto& [expr, sym] : it->second)
        if (expr == e) return sym;
  }
  const std::uint32_t n = new_anonymous();
  // Input reaches here unchecked (a nested reference to an unknown rule, a
  // separated sequence over one), so a failure is the input's fault and is
  // reported as such rather than as a broken invariant.
  auto r = emit(n, e);
  if (!r.ok()) return base::Err{std::move(r).error()};
  if (memo) lowered_expr_memo[h].emplace_back(e, Symbol::nonterminal(n));
  return Symbol::nonterminal(n);
}

bool Lowerer::repeats_on_target(const GrammarExpr& e0, bool nonnullable) const {
  // Optional wrappers emit their item into the same nonterminal, so look
  // through them (iteratively: the nesting comes from input).
  const GrammarExpr* e = &e0.strip_groups();
  for (;;) {
    const auto* q = e->as<gx::Quantified>();
    if (!q) return false;
    switch (q->quantifier.kind) {
      case Quantifier::Kind::Optional:
        e = &q->item->strip_groups();
        continue;
      case Quantifier::Kind::ZeroOrMore:
      case Quantifier::Kind::OneOrMore:
        return true;
      case Quantifier::Kind::Range:
        // The non-empty lowering loops in place for an unbounded range over
        // a nullable item; every other range gets a loop of its own.
        return nonnullable && !q->quantifier.max && is_nullable(*q->item);
    }
    return false;
  }
}

GResult<void> Lowerer::emit_choice(std::uint32_t n, const std::vector<GrammarExpr>& alts) {
  // One alternative emitted into n; a repetition gets a nonterminal of its
  // own, or its loop would also repeat the other alternatives of n.
  auto emit_alternative = [&](const GrammarExpr& a) -> GResult<void> {
    if (alts.size() < 2 || !repeats_on_target(a, false)) return emit(n, a);
    auto s = lower_expr(a);
    if (!s.ok()) return base::Err{std::move(s).error()};
    emit_rule(n, {s.value()});
    return {};
  };
  std::vector<std::string> lits;
  for (const auto& a : alts)
    if (auto b = literal_bytes(a)) lits.push_back(std::move(*b));
  if (lits.size() < kSharedLiteralChoiceMin) {
    for (const auto& a : alts) {
      auto r = emit_alternative(a);
      if (!r.ok()) return r;
    }
    return {};
  }
  std::uint32_t m;
  if (auto it = shared_literal_choices.find(lits); it != shared_literal_choices.end()) {
    m = it->second;
  } else {
    m = new_anonymous();
    for (const auto& l : lits) emit_rule(m, {Symbol::terminal(literal_terminal_id(l))});
    shared_literal_choices.emplace(std::move(lits), m);
  }
  emit_rule(n, {Symbol::nonterminal(m)});
  for (const auto& a : alts) {
    if (literal_bytes(a)) continue;
    auto r = emit_alternative(a);
    if (!r.ok()) return r;
  }
  return {};
}

GResult<void> Lowerer::emit(std::uint32_t n, const GrammarExpr& e) {
  DepthGuard guard(walk_depth);
  if (guard.exceeded()) return gerr(depth_message());
  return std::visit(
      [&](const auto& v) -> GResult<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Group>) {
          return emit(n, *v.inner);
        } else if constexpr (std::is_same_v<T, gx::Sequence>) {
          std::vector<Symbol> rhs;
          for (const auto& item : v.items) {
            auto s = lower_expr(item);
            if (!s.ok()) return base::Err{std::move(s).error()};
            rhs.push_back(s.value());
          }
          emit_rule(n, std::move(rhs));
          return {};
        } else if constexpr (std::is_same_v<T, gx::Choice>) {
          return emit_choice(n, v.items);
        } else if constexpr (std::is_same_v<T, gx::Epsilon>) {
          emit_rule(n, {});
          return {};
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          const auto& q = v.quantifier;
          const auto [kind, item] = fold_nested_quantifiers(q.kind, *v.item, this);
          switch (kind) {
            case Quantifier::Kind::Optional:
              emit_rule(n, {});
              return emit(n, *item);
            case Quantifier::Kind::ZeroOrMore: {
              auto s = lower_expr(*item);
              if (!s.ok()) return base::Err{std::move(s).error()};
              emit_rule(n, {});
              emit_rule(n, repeat_rhs(n, s.value()));
              return {};
            }
            case Quantifier::Kind::OneOrMore: {
              auto s = lower_expr(*item);
              if (!s.ok()) return base::Err{std::move(s).error()};
              emit_rule(n, {s.value()});
              emit_rule(n, repeat_rhs(n, s.value()));
              return {};
            }
            case Quantifier::Kind::Range:
              return emit_repeat_range(n, *v.item, q.min, q.max);
          }
          return {};
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          if (v.items.empty()) {
            // Nothing can be present: the list is empty or nothing.
            if (v.allow_empty) emit_rule(n, {});
            return {};
          }
          auto r = lower_separated_sequence_inner(v.items, 0, v.items.size(), *v.separator, object_shape());
          if (!r.ok()) return base::Err{std::move(r).error()};
          const auto& [sym, absent] = r.value();
          if (sym) emit_rule(n, {*sym});
          if (absent && v.allow_empty) emit_rule(n, {});
          return {};
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          return emit_expr_nfa(n, *v.nfa);
        } else {
          auto rewritten = exact_nonterminal_subtraction_expr(
              *static_cast<const GrammarExpr*>(&e));
          if (!rewritten.ok()) return base::Err{std::move(rewritten).error()};
          if (rewritten.value()) return emit(n, *rewritten.value());
          auto s = lower_expr_terminalish(e);
          if (!s.ok()) return base::Err{std::move(s).error()};
          emit_rule(n, {s.value()});
          return {};
        }
      },
      e.variant());
}

}  // namespace kestrix::grammar
