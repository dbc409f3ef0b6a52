// A small brute-force sampler of lowered grammars for tests: random
// sentences of a rule expression, with terminals resolved to byte
// expressions. Deterministic for a seed. Past a depth budget it prefers the
// first alternative that works and the least repetition, so recursive rules
// such as json_value end.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::json_schema::testing {

class GrammarSampler {
 public:
  GrammarSampler(const std::vector<grammar::NamedRule>& rules, std::uint32_t seed) : rng_(seed) {
    for (const auto& rule : rules) {
      if (!rule.is_terminal && !nonterminals_.count(rule.name)) nonterminals_.emplace(rule.name, &rule.expr);
    }
    auto resolved = grammar::resolved_named_terminal_exprs(rules);
    if (resolved.ok()) terminals_ = std::move(resolved).value();
    ok_ = resolved.ok();
  }

  bool ok() const { return ok_; }

  std::optional<std::string> sample(const grammar::GrammarExpr& e) {
    std::string out;
    if (!gen(e, 0, out)) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kDeep = 6;
  static constexpr int kGiveUp = 40;

  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi, int depth) {
    if (depth > kDeep || hi <= lo) return lo;
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  std::uint64_t count(std::uint64_t min, std::optional<std::uint64_t> max, int depth) {
    const std::uint64_t hi = max ? std::min(*max, min + 3) : min + 3;
    return pick(min, hi, depth);
  }


  template <class Items, class Gen>
  bool try_alternatives(const Items& items, int depth, std::string& out, Gen&& g) {
    if (items.empty()) return false;
    const std::size_t start = depth > kDeep ? 0 : pick(0, items.size() - 1, depth);
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string attempt = out;
      if (g(items[(start + i) % items.size()], attempt)) {
        out = std::move(attempt);
        return true;
      }
    }
    return false;
  }

  bool gen(const grammar::GrammarExpr& e, int depth, std::string& out) {
    namespace gx = grammar::gx;
    if (depth > kGiveUp) return false;
    if (const auto* r = e.as<gx::Ref>()) {
      if (auto t = terminals_.find(r->name); t != terminals_.end()) return gen_expr(t->second, depth, out);
      if (auto n = nonterminals_.find(r->name); n != nonterminals_.end()) return gen(*n->second, depth + 1, out);
      return false;
    }
    if (const auto* g = e.as<gx::Group>()) return gen(*g->inner, depth, out);
    if (const auto* s = e.as<gx::Sequence>()) {
      for (const auto& item : s->items) {
        if (!gen(item, depth + 1, out)) return false;
      }
      return true;
    }
    if (const auto* c = e.as<gx::Choice>()) {
      return try_alternatives(c->items, depth, out,
                              [&](const grammar::GrammarExpr& alt, std::string& o) { return gen(alt, depth + 1, o); });
    }
    if (e.as<gx::Epsilon>()) return true;
    if (const auto* q = e.as<gx::Quantified>()) {
      const auto n = count_of(q->quantifier, depth);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!gen(*q->item, depth + 1, out)) return false;
      }
      return true;
    }
    if (const auto* l = e.as<gx::Literal>()) {
      out += l->bytes;
      return true;
    }
    if (const auto* p = e.as<gx::Pattern>()) return gen_expr(lexer::parse_regex(p->pattern, true), depth, out);
    if (const auto* s = e.as<gx::SeparatedSequence>()) {
      std::vector<const grammar::GrammarExpr*> occurrences;
      for (const auto& item : s->items) {
        const std::uint64_t n = item.quantifier ? count_of(*item.quantifier, depth) : 1;
        for (std::uint64_t i = 0; i < n; ++i) occurrences.push_back(&item.expr);
      }
      for (std::size_t i = 0; i < occurrences.size(); ++i) {
        if (i > 0 && !gen(*s->separator, depth + 1, out)) return false;
        if (!gen(*occurrences[i], depth + 1, out)) return false;
      }
      return true;
    }
    return false;
  }

  std::uint64_t count_of(const grammar::Quantifier& q, int depth) {
    using K = grammar::Quantifier::Kind;
    switch (q.kind) {
      case K::Optional: return count(0, 1, depth);
      case K::ZeroOrMore: return count(0, std::nullopt, depth);
      case K::OneOrMore: return count(1, std::nullopt, depth);
      case K::Range: return count(q.min, q.max, depth);
    }
    return 0;
  }

  bool gen_expr(const lexer::Expr& e, int depth, std::string& out) {
    namespace ex = lexer::expr;
    if (depth > kGiveUp) return false;
    switch (e.kind()) {
      case lexer::Expr::Kind::U8Seq:
        for (auto b : e.as<ex::U8Seq>()->bytes) out.push_back(static_cast<char>(b));
        return true;
      case lexer::Expr::Kind::U8Class: {
        std::vector<std::uint8_t> members;
        for (auto b : e.as<ex::U8Class>()->set) members.push_back(b);
        if (members.empty()) return false;
        out.push_back(static_cast<char>(members[pick(0, members.size() - 1, 0)]));
        return true;
      }
      case lexer::Expr::Kind::Seq:
        for (const auto& item : e.as<ex::Seq>()->items) {
          if (!gen_expr(item, depth + 1, out)) return false;
        }
        return true;
      case lexer::Expr::Kind::Choice:
        return try_alternatives(e.as<ex::Choice>()->items, depth, out,
                                [&](const lexer::Expr& alt, std::string& o) { return gen_expr(alt, depth + 1, o); });
      case lexer::Expr::Kind::Repeat: {
        const auto& r = *e.as<ex::Repeat>();
        const std::uint64_t n = count(r.min, r.max, depth);
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!gen_expr(*r.expr, depth + 1, out)) return false;
        }
        return true;
      }
      case lexer::Expr::Kind::Shared:
        return gen_expr(e.as<ex::Shared>()->node->expr, depth, out);
      case lexer::Expr::Kind::Epsilon:
        return true;
      default:  // DFA, intersection, exclusion: not sampled
        return false;
    }
  }

  std::mt19937 rng_;
  std::map<std::string, const grammar::GrammarExpr*> nonterminals_;
  std::map<std::string, lexer::Expr> terminals_;
  bool ok_ = false;
};

}  // namespace kestrix::json_schema::testing
