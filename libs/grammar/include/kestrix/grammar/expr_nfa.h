// Operations on ExprNFA (declared in ast.h): an automaton whose edge labels
// index a table of grammar-expression symbols, the body of a named rule
// written as an automaton. Built through ExprNfaBuilder; the lowering
// determinises and minimises it unless it asks for direct emission.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::grammar {

ExprNFA with_state_names(ExprNFA a, std::vector<std::string> names);

// Subset construction over the automaton's labels, or a renumbering when it
// is already deterministic. States are numbered breadth first from the start
// subset, successors in ascending label order; no dead state is made.
finite_automata::DFA determinize_nfa(const ExprNFA& a);
finite_automata::DFA determinize_general_nfa(const ExprNFA& a);
// The minimal DFA; reuses the cached one when it is present and acyclic.
// With KESTRIX_PROFILE_COMPILE present and at least 1024 states, one profile
// line goes to standard error.
finite_automata::DFA determinize_and_minimize(const ExprNFA& a);
// The image of the minimal DFA as a new automaton that keeps that DFA cached.
ExprNFA into_determinized_and_minimized(ExprNFA a);

class ExprNfaBuilder {
 public:
  ExprNfaBuilder() = default;

  std::uint32_t add_state() { return nfa.add_state(); }
  // Interns the expression by structural equality; labels are dense from 0
  // in order of first appearance.
  std::int32_t add_symbol(GrammarExpr e);
  std::int32_t add_transition(std::uint32_t source, GrammarExpr e, std::uint32_t target);
  void add_labeled_transition(std::uint32_t source, std::int32_t label, std::uint32_t target) {
    nfa.add_transition(source, label, target);
  }
  void add_epsilon(std::uint32_t source, std::uint32_t target) { nfa.add_epsilon(source, target); }

  ExprNFA build() &&;
  std::pair<finite_automata::NFA, std::vector<GrammarExpr>> into_nfa_and_symbols() &&;

  const std::vector<GrammarExpr>& symbols() const { return symbols_; }

  // Open to the caller, who marks accepting states and edits the start list.
  finite_automata::NFA nfa;

 private:
  std::vector<GrammarExpr> symbols_;
  // Structural hash -> labels with that hash; equality is confirmed on a hit.
  std::unordered_map<std::uint64_t, std::vector<std::int32_t>> symbol_ids_;
};

}  // namespace kestrix::grammar
