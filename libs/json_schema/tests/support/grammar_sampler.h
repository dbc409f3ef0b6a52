// A small brute-force sampler of lowered grammars for tests: random
// sentences of a rule expression, with terminals resolved to byte
// expressions. Deterministic for a seed. Past a depth budget it prefers the
// first alternative that works and the least repetition, so recursive rules
// such as json_value end. Inline automata are sampled by random walks;
// exclusions and intersections by rejection, and when that keeps failing
// (and for compiled automata) by a walk over the bytes of their automaton.
#pragma once

#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/assembly/driver.h"

namespace kestrix::json_schema::testing {

class GrammarSampler {
 public:
  GrammarSampler(const std::vector<grammar::NamedRule>& rules, std::uint32_t seed) : rng_(seed), rules_(&rules) {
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
    if (const auto* a = e.as<gx::Automaton>()) return gen_automaton(*a->nfa, depth, out);
    // Any other leaf that describes bytes (exclusions, intersections,
    // classes): through its byte expression.
    auto leaf = leaves_.find(&e);
    if (leaf == leaves_.end()) {
      auto resolved = grammar::resolve_terminal_subexpressions(*rules_, {e});
      std::optional<lexer::Expr> expr;
      if (resolved.ok() && resolved.value().size() == 1) expr = std::move(resolved).value()[0];
      leaf = leaves_.emplace(&e, std::move(expr)).first;
    }
    return leaf->second && gen_expr(*leaf->second, depth, out);
  }

  // A random walk from a start state to an accepting one. Only edges that
  // can still reach acceptance are taken; past the depth budget the walk
  // takes the edge closest to acceptance and stops at the first accepting
  // state, so cyclic automata end.
  bool gen_automaton(const grammar::ExprNFA& a, int depth, std::string& out) {
    const auto& states = a.nfa.states;
    constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> dist(states.size(), kFar);
    std::vector<std::vector<std::uint32_t>> preds(states.size());
    std::deque<std::uint32_t> queue;
    for (std::uint32_t s = 0; s < states.size(); ++s) {
      for (auto t : states[s].epsilons) if (t < states.size()) preds[t].push_back(s);
      for (const auto& [label, targets] : states[s].transitions)
        for (auto t : targets) if (t < states.size()) preds[t].push_back(s);
      if (states[s].is_accepting) {
        dist[s] = 0;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const auto s = queue.front();
      queue.pop_front();
      for (auto p : preds[s]) {
        if (dist[p] == kFar) {
          dist[p] = dist[s] + 1;
          queue.push_back(p);
        }
      }
    }
    std::vector<std::uint32_t> starts;
    for (auto s : a.nfa.start_states) if (s < states.size() && dist[s] != kFar) starts.push_back(s);
    if (starts.empty()) return false;
    std::uint32_t state = starts[pick(0, starts.size() - 1, depth)];
    for (int steps = 0; steps < 4096; ++steps) {
      const bool deep = depth + steps / 4 > kDeep;
      if (states[state].is_accepting && (deep || pick(0, 3, depth) == 0)) return true;
      struct Edge {
        std::optional<std::int32_t> label;
        std::uint32_t to;
      };
      std::vector<Edge> edges;
      for (auto t : states[state].epsilons) if (t < states.size() && dist[t] != kFar) edges.push_back({std::nullopt, t});
      for (const auto& [label, targets] : states[state].transitions)
        for (auto t : targets) if (t < states.size() && dist[t] != kFar) edges.push_back({label, t});
      if (edges.empty()) return states[state].is_accepting;
      std::size_t choice = 0;
      if (deep) {
        for (std::size_t i = 1; i < edges.size(); ++i) if (dist[edges[i].to] < dist[edges[choice].to]) choice = i;
      } else {
        choice = pick(0, edges.size() - 1, depth);
      }
      if (edges[choice].label) {
        const auto label = static_cast<std::size_t>(*edges[choice].label);
        if (label >= a.symbols.size() || !gen(a.symbols[label], depth + 1, out)) return false;
      }
      state = edges[choice].to;
    }
    return false;
  }

  // The byte automaton of `e` (compiled once per node).
  const lexer::DFA& dfa_of(const lexer::Expr& e) {
    auto it = dfas_.find(&e);
    if (it == dfas_.end()) {
      it = dfas_.emplace(&e, std::make_shared<lexer::DFA>(lexer::build_regex(std::vector<lexer::Expr>{e}).dfa)).first;
    }
    return *it->second;
  }

  // A random walk over the bytes of the automaton of `e`, only through
  // states that can still accept, and towards acceptance once it is long.
  bool gen_dfa(const lexer::Expr& e, int depth, std::string& out) {
    const lexer::DFA& dfa = dfa_of(e);
    const std::size_t n = dfa.num_states();
    if (n == 0) return false;
    constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max();
    std::vector<std::vector<std::uint32_t>> preds(n);
    std::vector<std::size_t> dist(n, kFar);
    std::deque<std::uint32_t> queue;
    for (std::uint32_t s = 0; s < n; ++s) {
      for (int b = 0; b < 256; ++b) {
        if (auto t = dfa.step(s, static_cast<std::uint8_t>(b)); t && *t < n) preds[*t].push_back(s);
      }
      if (dfa.state(s).finalizers.contains(0)) {
        dist[s] = 0;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const auto s = queue.front();
      queue.pop_front();
      for (auto p : preds[s]) {
        if (dist[p] == kFar) {
          dist[p] = dist[s] + 1;
          queue.push_back(p);
        }
      }
    }
    if (dist[0] == kFar) return false;
    std::uint32_t state = 0;
    for (int steps = 0; steps < 4096; ++steps) {
      const bool long_enough = steps > 12 || depth > kDeep;
      if (dist[state] == 0 && (long_enough || pick(0, 3, 0) == 0)) return true;
      std::vector<std::pair<std::uint8_t, std::uint32_t>> moves;
      for (int b = 0; b < 256; ++b) {
        if (auto t = dfa.step(state, static_cast<std::uint8_t>(b)); t && *t < n && dist[*t] != kFar) {
          if (!long_enough || dist[*t] < dist[state]) moves.emplace_back(static_cast<std::uint8_t>(b), *t);
        }
      }
      if (moves.empty()) return dist[state] == 0;
      const auto& [byte, next] = moves[pick(0, moves.size() - 1, 0)];
      out.push_back(static_cast<char>(byte));
      state = next;
    }
    return false;
  }

  // Whether `text` is a whole match of `e`.
  bool whole_match(const lexer::Expr& e, const std::string& text) {
    const lexer::DFA& dfa = dfa_of(e);
    if (dfa.num_states() == 0) return false;
    std::uint32_t state = 0;
    for (char c : text) {
      auto next = dfa.step(state, static_cast<std::uint8_t>(c));
      if (!next) return false;
      state = *next;
    }
    return dfa.state(state).finalizers.contains(0);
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
      case lexer::Expr::Kind::Exclude:
      case lexer::Expr::Kind::Intersect: {
        // Rejection: a sample of the first operand that the second one
        // refuses (exclusion) or accepts (intersection).
        const bool exclude = e.kind() == lexer::Expr::Kind::Exclude;
        const lexer::Expr& inner = exclude ? *e.as<ex::Exclude>()->expr : *e.as<ex::Intersect>()->expr;
        const lexer::Expr& test = exclude ? *e.as<ex::Exclude>()->exclude : *e.as<ex::Intersect>()->intersect;
        for (int attempt = 0; attempt < 32; ++attempt) {
          std::string piece;
          if (!gen_expr(inner, depth + 1, piece)) continue;
          if (whole_match(test, piece) != exclude) {
            out += piece;
            return true;
          }
        }
        return gen_dfa(e, depth, out);
      }
      case lexer::Expr::Kind::Dfa:
        return gen_dfa(e, depth, out);
      default:
        return false;
    }
  }

  std::mt19937 rng_;
  std::map<const lexer::Expr*, std::shared_ptr<lexer::DFA>> dfas_;
  const std::vector<grammar::NamedRule>* rules_;
  std::map<const grammar::GrammarExpr*, std::optional<lexer::Expr>> leaves_;
  std::map<std::string, const grammar::GrammarExpr*> nonterminals_;
  std::map<std::string, lexer::Expr> terminals_;
  bool ok_ = false;
};

}  // namespace kestrix::json_schema::testing
