// Dropping productions that can never derive a terminal string.
//
// What it computes: the productive nonterminals (those with a production
// whose every symbol is a terminal or a productive nonterminal, to a fixed
// point) and removes each production whose left side or some right-side
// nonterminal is not productive.
//
// Why: a production through an unproductive nonterminal keeps its prefix
// reachable in the LR table, so the mask would allow tokens that start a
// sentence which can never be finished. Dropping such productions does not
// change the language.
//
// Costs: one pass over the rules per round; rounds are bounded by the
// number of nonterminals (a worklist would be linear, but grammars reaching
// here are small enough that the simple form is clear and fast).
//
// Tricky: when the start symbol itself is unproductive the language is
// empty; the grammar is then left as it is (the table build needs a start
// production), and no token can complete a sentence anyway.
#include <set>

#include "kestrix/compiler/dynamic_compile.h"

namespace kestrix::compiler {

bool drop_unproductive_productions(grammar::GrammarDef& grammar) {
  std::set<std::uint32_t> productive;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& rule : grammar.rules) {
      if (productive.contains(rule.lhs)) continue;
      bool all = true;
      for (const auto& s : rule.rhs) {
        if (s.is_nonterminal() && !productive.contains(s.id)) {
          all = false;
          break;
        }
      }
      if (all) changed |= productive.insert(rule.lhs).second;
    }
  }
  if (!productive.contains(grammar.start)) return false;
  const auto keep = [&](const grammar::Rule& rule) {
    if (!productive.contains(rule.lhs)) return false;
    for (const auto& s : rule.rhs) {
      if (s.is_nonterminal() && !productive.contains(s.id)) return false;
    }
    return true;
  };
  std::vector<grammar::Rule> kept;
  kept.reserve(grammar.rules.size());
  for (auto& rule : grammar.rules) {
    if (keep(rule)) kept.push_back(std::move(rule));
  }
  const bool dropped = kept.size() != grammar.rules.size();
  grammar.rules = std::move(kept);
  return dropped;
}

}  // namespace kestrix::compiler
