// Slow oracles for the lowering tests: the strings up to a short length that
// a NamedGrammar and a GrammarDef derive, computed by fixed points over sets
// of strings. They cover literals, references, groups, sequences, choices,
// epsilon, subtraction and intersection as set operations, quantifiers,
// separated sequences and expression automata; terminals may be literals or
// byte-level expressions without compiled automata.
#pragma once

#include <map>
#include <set>
#include <string>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/flat.h"

namespace kestrix::grammar::testing {

using Lang = std::set<std::string>;

inline Lang concat(const Lang& a, const Lang& b, std::size_t n) {
  Lang out;
  for (const auto& x : a)
    for (const auto& y : b)
      if (x.size() + y.size() <= n) out.insert(x + y);
  return out;
}

inline Lang repeat(const Lang& item, std::uint64_t lo, std::optional<std::uint64_t> hi, std::size_t n) {
  // Copies beyond n + lo cannot add strings of length <= n (extra copies are empty).
  const std::uint64_t cap = hi ? std::min<std::uint64_t>(*hi, n + lo + 1) : n + lo + 1;
  Lang out;
  Lang cur{""};
  for (std::uint64_t k = 0; k <= cap; ++k) {
    if (k >= lo) out.insert(cur.begin(), cur.end());
    if (k == cap) break;
    cur = concat(cur, item, n);
    if (cur.empty()) break;
  }
  return out;
}

class NamedOracle {
 public:
  NamedOracle(const NamedGrammar& g, std::size_t n) : g_(g), n_(n) {
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& r : g_.rules) {
        Lang l = eval(r.expr);
        Lang& cur = langs_[r.name];
        for (auto& s : l) changed |= cur.insert(s).second;
      }
    }
  }
  Lang start() const {
    auto it = langs_.find(g_.start);
    return it == langs_.end() ? Lang{} : it->second;
  }

 private:
  Lang eval(const GrammarExpr& e) {
    using K = GrammarExpr::Kind;
    switch (e.kind()) {
      case K::Ref: return langs_[e.as<gx::Ref>()->name];
      case K::Group: return eval(*e.as<gx::Group>()->inner);
      case K::Sequence: {
        Lang cur{""};
        for (const auto& c : e.as<gx::Sequence>()->items) cur = concat(cur, eval(c), n_);
        return cur;
      }
      case K::Choice: {
        Lang out;
        for (const auto& c : e.as<gx::Choice>()->items) {
          Lang l = eval(c);
          out.insert(l.begin(), l.end());
        }
        return out;
      }
      case K::Epsilon: return {""};
      case K::Subtract: {
        Lang a = eval(*e.as<gx::Subtract>()->left), b = eval(*e.as<gx::Subtract>()->right);
        for (const auto& s : b) a.erase(s);
        return a;
      }
      case K::Intersect: {
        Lang a = eval(*e.as<gx::Intersect>()->left), b = eval(*e.as<gx::Intersect>()->right), out;
        for (const auto& s : a)
          if (b.count(s)) out.insert(s);
        return out;
      }
      case K::Quantified: {
        const auto* q = e.as<gx::Quantified>();
        Lang item = eval(*q->item);
        switch (q->quantifier.kind) {
          case Quantifier::Kind::Optional: return repeat(item, 0, 1, n_);
          case Quantifier::Kind::ZeroOrMore: return repeat(item, 0, std::nullopt, n_);
          case Quantifier::Kind::OneOrMore: return repeat(item, 1, std::nullopt, n_);
          case Quantifier::Kind::Range: return repeat(item, q->quantifier.min, q->quantifier.max, n_);
        }
        return {};
      }
      case K::Literal: {
        const auto& b = e.as<gx::Literal>()->bytes;
        return b.size() <= n_ ? Lang{b} : Lang{};
      }
      case K::SeparatedSequence: return separated(*e.as<gx::SeparatedSequence>());
      case K::ExprNFA: {
        const ExprNFA& a = *e.as<gx::Automaton>()->nfa;
        std::vector<Lang> at(a.nfa.states.size());
        for (auto s : a.nfa.start_states)
          if (s < at.size()) at[s].insert("");
        for (bool changed = true; changed;) {
          changed = false;
          for (std::size_t s = 0; s < at.size(); ++s) {
            auto add = [&](std::uint32_t t, const Lang& l) {
              if (t >= at.size()) return;
              for (const auto& x : l) changed |= at[t].insert(x).second;
            };
            for (auto t : a.nfa.states[s].epsilons) add(t, at[s]);
            for (const auto& [label, targets] : a.nfa.states[s].transitions) {
              Lang l = concat(at[s], eval(a.symbols[static_cast<std::size_t>(label)]), n_);
              for (auto t : targets) add(t, l);
            }
          }
        }
        Lang out;
        for (std::size_t s = 0; s < at.size(); ++s)
          if (a.nfa.states[s].is_accepting) out.insert(at[s].begin(), at[s].end());
        return out;
      }
      default: return {};
    }
  }

  // Items occur as their quantifiers allow, counting only non-empty
  // occurrences (an empty occurrence is an absent one); one separator stands
  // between consecutive present occurrences.
  Lang separated(const gx::SeparatedSequence& s) {
    Lang sep = eval(*s.separator);
    std::set<std::pair<std::string, bool>> cur{{"", false}};
    bool all_absent = true;
    for (const auto& it : s.items) {
      Lang l = eval(it.expr);
      const bool nullable = l.count("") != 0;
      Lang ne = l;
      ne.erase("");
      std::uint64_t lo = 1, hi = 1;
      bool unbounded = false;
      if (it.quantifier) {
        switch (it.quantifier->kind) {
          case Quantifier::Kind::Optional: lo = 0; break;
          case Quantifier::Kind::ZeroOrMore: lo = 0; unbounded = true; break;
          case Quantifier::Kind::OneOrMore: unbounded = true; break;
          case Quantifier::Kind::Range:
            lo = it.quantifier->min;
            unbounded = !it.quantifier->max;
            hi = it.quantifier->max.value_or(0);
            break;
        }
      }
      if (nullable) lo = 0;
      if (!unbounded && hi < lo) return {};
      if (lo > 0) all_absent = false;
      const std::uint64_t cap = unbounded ? n_ : std::min<std::uint64_t>(hi, n_);
      std::set<std::pair<std::string, bool>> next;
      for (const auto& [str, any] : cur) {
        std::set<std::pair<std::string, bool>> layer{{str, any}};
        for (std::uint64_t k = 0;; ++k) {
          if (k >= lo) next.insert(layer.begin(), layer.end());
          if (k == cap || layer.empty()) break;
          std::set<std::pair<std::string, bool>> grown;
          for (const auto& [x, a] : layer) {
            Lang pre = a ? concat({x}, sep, n_) : Lang{x};
            for (const auto& y : concat(pre, ne, n_)) grown.insert({y, true});
          }
          layer = std::move(grown);
        }
      }
      cur = std::move(next);
    }
    Lang out;
    for (const auto& [str, any] : cur)
      if (any || (s.allow_empty && all_absent)) out.insert(str);
    return out;
  }

  const NamedGrammar& g_;
  std::size_t n_;
  std::map<std::string, Lang> langs_;
};

inline Lang expr_lang(const lexer::Expr& e, const std::string& alphabet, std::size_t n) {
  using K = lexer::Expr::Kind;
  switch (e.kind()) {
    case K::U8Seq: {
      const auto& b = e.as<lexer::expr::U8Seq>()->bytes;
      return b.size() <= n ? Lang{std::string(b.begin(), b.end())} : Lang{};
    }
    case K::U8Class: {
      Lang out;
      for (char c : alphabet)
        if (e.as<lexer::expr::U8Class>()->set.contains(static_cast<std::uint8_t>(c)) && n >= 1)
          out.insert(std::string(1, c));
      return out;
    }
    case K::Seq: {
      Lang cur{""};
      for (const auto& c : e.as<lexer::expr::Seq>()->items) cur = concat(cur, expr_lang(c, alphabet, n), n);
      return cur;
    }
    case K::Choice: {
      Lang out;
      for (const auto& c : e.as<lexer::expr::Choice>()->items) {
        Lang l = expr_lang(c, alphabet, n);
        out.insert(l.begin(), l.end());
      }
      return out;
    }
    case K::Dfa: {
      // A DFA leaf stands for its group-0 language; epsilon edges are closed over.
      const lexer::DFA& d = *e.as<lexer::expr::Dfa>()->dfa;
      auto close = [&](std::set<std::uint32_t> states) {
        std::vector<std::uint32_t> work(states.begin(), states.end());
        while (!work.empty()) {
          const std::uint32_t s = work.back();
          work.pop_back();
          for (std::uint32_t t : d.state(s).epsilon_targets)
            if (states.insert(t).second) work.push_back(t);
        }
        return states;
      };
      Lang out;
      std::vector<std::pair<std::string, std::set<std::uint32_t>>> frontier = {{"", close({0})}};
      while (!frontier.empty()) {
        auto [word, states] = std::move(frontier.back());
        frontier.pop_back();
        for (std::uint32_t s : states)
          if (d.state(s).finalizers.contains(0)) out.insert(word);
        if (word.size() == n) continue;
        for (char c : alphabet) {
          std::set<std::uint32_t> next;
          for (std::uint32_t s : states)
            if (auto t = d.step(s, static_cast<std::uint8_t>(c))) next.insert(*t);
          if (!next.empty()) frontier.push_back({word + c, close(std::move(next))});
        }
      }
      return out;
    }
    case K::Exclude: {
      Lang a = expr_lang(*e.as<lexer::expr::Exclude>()->expr, alphabet, n);
      for (const auto& s : expr_lang(*e.as<lexer::expr::Exclude>()->exclude, alphabet, n)) a.erase(s);
      return a;
    }
    case K::Intersect: {
      Lang a = expr_lang(*e.as<lexer::expr::Intersect>()->expr, alphabet, n), out;
      Lang b = expr_lang(*e.as<lexer::expr::Intersect>()->intersect, alphabet, n);
      for (const auto& s : a)
        if (b.count(s)) out.insert(s);
      return out;
    }
    case K::Repeat: {
      const auto* r = e.as<lexer::expr::Repeat>();
      return repeat(expr_lang(*r->expr, alphabet, n), r->min, r->max, n);
    }
    case K::Shared: return expr_lang(e.as<lexer::expr::Shared>()->node->expr, alphabet, n);
    case K::Epsilon: return {""};
    default: return {};
  }
}

// The strings of the start nonterminal; terminals by id (not by position).
inline Lang flat_language(const GrammarDef& g, const std::string& alphabet, std::size_t n) {
  std::map<std::uint32_t, Lang> term;
  for (const auto& t : g.terminals) {
    if (const auto* l = t.as<term::Literal>()) term[t.id()] = l->bytes.size() <= n ? Lang{l->bytes} : Lang{};
    else if (const auto* x = t.as<term::Expr>()) term[t.id()] = expr_lang(x->expr, alphabet, n);
  }
  std::map<std::uint32_t, Lang> nt;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& r : g.rules) {
      Lang cur{""};
      for (const auto& s : r.rhs) cur = concat(cur, s.is_terminal() ? term[s.id] : nt[s.id], n);
      for (const auto& x : cur) changed |= nt[r.lhs].insert(x).second;
    }
  }
  return nt[g.start];
}

}  // namespace kestrix::grammar::testing
