// A slow whole-text recognizer for lowered JSON grammars, for tests only.
//
// Nonterminal bodies are matched by a memoised search over end positions;
// every terminal and every leaf that describes bytes (literals, regexes) is
// resolved through the grammar library and compiled alone into a lexer
// automaton, then run over the text. Left recursion yields nothing (lowered
// JSON grammars have none): a rule re-entered at the same position while in
// progress contributes no ends.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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
    if (!in_progress_.insert(key).second) return {};
    Ends out = ends(rule->second->expr, pos);
    in_progress_.erase(key);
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
        std::uint64_t lo = 0;
        std::optional<std::uint64_t> hi;
        switch (q->quantifier.kind) {
          case grammar::Quantifier::Kind::Optional: hi = 1; break;
          case grammar::Quantifier::Kind::ZeroOrMore: break;
          case grammar::Quantifier::Kind::OneOrMore: lo = 1; break;
          case grammar::Quantifier::Kind::Range: lo = q->quantifier.min; hi = q->quantifier.max; break;
        }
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
      default:
        return leaf_ends(e, pos);
    }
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
  std::string_view text_;
};

}  // namespace kestrix::json_schema::testing
