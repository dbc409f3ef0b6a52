// A slow whole-text recognizer for lowered JSON grammars, for tests only.
//
// Nonterminal bodies are matched by a memoised search over end positions;
// every terminal and every leaf that describes bytes (literals, regexes) is
// resolved through the grammar library and compiled alone into a lexer
// automaton, then run over the text. Inline automata are simulated state by
// state. Direct left recursion (the list rules of pattern maps) is grown
// from a seed: a rule re-entered at the same position answers with the ends
// found so far, and the rule is re-run until they stop growing.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/lexer/assembly/driver.h"

namespace kestrix::json_schema::testing {

class GrammarMatcher {
 public:
  explicit GrammarMatcher(const grammar::NamedGrammar& g) : g_(g) {
    for (const auto& rule : g_.rules) rules_.emplace(rule.name, &rule);
  }

  bool accepts(std::string_view text) {
    text_ = text;
    memo_.clear();
    in_progress_.clear();
    left_recursive_.clear();
    seeds_.clear();
    return rule_ends(g_.start, 0).contains(text.size());
  }

 private:
  using Ends = std::set<std::size_t>;

  Ends rule_ends(const std::string& name, std::size_t pos) {
    auto rule = rules_.find(name);
    if (rule == rules_.end()) return {};
    if (rule->second->is_terminal) return leaf_ends(rule->second->expr, pos);
    auto key = std::make_pair(name, pos);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    if (in_progress_.contains(key)) {
      // Left recursion: answer with what is known so far and grow it below.
      left_recursive_.insert(key);
      auto seed = seeds_.find(key);
      return seed == seeds_.end() ? Ends{} : seed->second;
    }
    in_progress_.insert(key);
    Ends out;
    for (;;) {
      seeds_[key] = out;
      Ends next = ends(rule->second->expr, pos);
      next.insert(out.begin(), out.end());
      const bool grew = next != out;
      out = std::move(next);
      if (!left_recursive_.contains(key) || !grew) break;
    }
    in_progress_.erase(key);
    seeds_.erase(key);
    memo_[key] = out;
    return out;
  }

  Ends ends(const grammar::GrammarExpr& e, std::size_t pos) {
    namespace gx = grammar::gx;
    using K = grammar::GrammarExpr::Kind;
    switch (e.kind()) {
      case K::Ref:
        return rule_ends(e.as<gx::Ref>()->name, pos);
      case K::Group:
        return ends(*e.as<gx::Group>()->inner, pos);
      case K::Epsilon:
        return {pos};
      case K::Sequence: {
        Ends cur{pos};
        for (const auto& item : e.as<gx::Sequence>()->items) {
          Ends next;
          for (std::size_t p : cur) {
            Ends got = ends(item, p);
            next.insert(got.begin(), got.end());
          }
          cur = std::move(next);
        }
        return cur;
      }
      case K::Choice: {
        Ends out;
        for (const auto& item : e.as<gx::Choice>()->items) {
          Ends got = ends(item, pos);
          out.insert(got.begin(), got.end());
        }
        return out;
      }
      case K::Quantified: {
        const auto* q = e.as<gx::Quantified>();
        auto [lo, hi] = bounds(q->quantifier);
        Ends out;
        Ends cur{pos};
        for (std::uint64_t k = 0;; ++k) {
          if (k >= lo) out.insert(cur.begin(), cur.end());
          if ((hi && k == *hi) || cur.empty() || k > text_.size() + lo) break;
          Ends next;
          for (std::size_t p : cur) {
            Ends got = ends(*q->item, p);
            next.insert(got.begin(), got.end());
          }
          cur = std::move(next);
        }
        return out;
      }
      case K::SeparatedSequence: {
        // Ends reached with no occurrence placed yet (`fresh`) and with at
        // least one (`placed`): only the latter need a separator before the
        // next occurrence.
        const auto* s = e.as<gx::SeparatedSequence>();
        Ends fresh{pos};
        Ends placed;
        for (const auto& item : s->items) {
          std::uint64_t lo = 1;
          std::optional<std::uint64_t> hi = 1;
          if (item.quantifier) std::tie(lo, hi) = bounds(*item.quantifier);
          Ends out_fresh, out_placed;
          Ends cur_fresh = fresh, cur_placed = placed;
          for (std::uint64_t k = 0;; ++k) {
            if (k >= lo) {
              out_fresh.insert(cur_fresh.begin(), cur_fresh.end());
              out_placed.insert(cur_placed.begin(), cur_placed.end());
            }
            if ((hi && k == *hi) || (cur_fresh.empty() && cur_placed.empty()) || k > text_.size() + lo) break;
            Ends next;
            for (std::size_t p : cur_fresh) {
              Ends got = ends(item.expr, p);
              next.insert(got.begin(), got.end());
            }
            for (std::size_t p : cur_placed) {
              for (std::size_t q : ends(*s->separator, p)) {
                Ends got = ends(item.expr, q);
                next.insert(got.begin(), got.end());
              }
            }
            cur_fresh.clear();
            cur_placed = std::move(next);
          }
          fresh = std::move(out_fresh);
          placed = std::move(out_placed);
        }
        if (s->allow_empty) placed.insert(fresh.begin(), fresh.end());
        return placed;
      }
      case K::ExprNFA:
        return automaton_ends(*e.as<gx::Automaton>()->nfa, pos);
      default:
        return leaf_ends(e, pos);
    }
  }

  // Every (state, position) pair the automaton reaches from its starts;
  // the positions of accepting states are the ends.
  Ends automaton_ends(const grammar::ExprNFA& a, std::size_t pos) {
    const auto& states = a.nfa.states;
    std::set<std::pair<std::uint32_t, std::size_t>> seen;
    std::vector<std::pair<std::uint32_t, std::size_t>> work;
    for (auto s : a.nfa.start_states) work.emplace_back(s, pos);
    Ends out;
    while (!work.empty()) {
      auto [s, p] = work.back();
      work.pop_back();
      if (s >= states.size() || !seen.emplace(s, p).second) continue;
      if (states[s].is_accepting) out.insert(p);
      for (auto t : states[s].epsilons) work.emplace_back(t, p);
      for (const auto& [label, targets] : states[s].transitions) {
        if (label < 0 || static_cast<std::size_t>(label) >= a.symbols.size()) continue;
        for (std::size_t q : ends(a.symbols[static_cast<std::size_t>(label)], p)) {
          for (auto t : targets) work.emplace_back(t, q);
        }
      }
    }
    return out;
  }

  static std::pair<std::uint64_t, std::optional<std::uint64_t>> bounds(const grammar::Quantifier& q) {
    switch (q.kind) {
      case grammar::Quantifier::Kind::Optional: return {0, 1};
      case grammar::Quantifier::Kind::ZeroOrMore: return {0, std::nullopt};
      case grammar::Quantifier::Kind::OneOrMore: return {1, std::nullopt};
      case grammar::Quantifier::Kind::Range: return {q.min, q.max};
    }
    return {0, 0};
  }

  Ends leaf_ends(const grammar::GrammarExpr& e, std::size_t pos) {
    auto it = dfas_.find(&e);
    if (it == dfas_.end()) {
      auto resolved = grammar::resolve_terminal_subexpressions(g_.rules, {e});
      std::shared_ptr<lexer::DFA> dfa;
      if (resolved.ok()) dfa = std::make_shared<lexer::DFA>(lexer::build_regex(resolved.value()).dfa);
      it = dfas_.emplace(&e, std::move(dfa)).first;
    }
    Ends out;
    const lexer::DFA* dfa = it->second.get();
    if (dfa == nullptr || dfa->num_states() == 0) return out;
    std::uint32_t state = 0;
    for (std::size_t p = pos;; ++p) {
      if (dfa->state(state).finalizers.contains(0)) out.insert(p);
      if (p == text_.size()) break;
      auto next = dfa->step(state, static_cast<std::uint8_t>(text_[p]));
      if (!next) break;
      state = *next;
    }
    return out;
  }

  const grammar::NamedGrammar& g_;
  std::map<std::string, const grammar::NamedRule*> rules_;
  std::map<const grammar::GrammarExpr*, std::shared_ptr<lexer::DFA>> dfas_;
  std::map<std::pair<std::string, std::size_t>, Ends> memo_;
  std::set<std::pair<std::string, std::size_t>> in_progress_;
  std::set<std::pair<std::string, std::size_t>> left_recursive_;
  std::map<std::pair<std::string, std::size_t>, Ends> seeds_;
  std::string_view text_;
};

}  // namespace kestrix::json_schema::testing
