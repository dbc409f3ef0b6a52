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
// Costs: linear in the grammar. Each production counts its right-side
// nonterminal occurrences not yet known productive; a nonterminal that
// becomes productive decrements the productions it occurs in, and a count
// reaching zero makes that production's left side productive. (Repeating
// passes over the rules until nothing changes would cost one pass per link
// of a chain, quadratic for the long chains generated grammars have.)
//
// Tricky: when the start symbol itself is unproductive the language is
// empty; the grammar is then left as it is (the table build needs a start
// production), and no token can complete a sentence anyway.
#include <algorithm>
#include <vector>

#include "kestrix/compiler/dynamic_compile.h"

namespace kestrix::compiler {

bool drop_unproductive_productions(grammar::GrammarDef& grammar) {
  const std::uint32_t nonterminals = std::max(grammar::num_nonterminals(grammar), grammar.start + 1);
  std::vector<std::uint32_t> pending(grammar.rules.size(), 0);
  // occurrences[n]: the productions whose right side holds n, once per occurrence.
  std::vector<std::vector<std::uint32_t>> occurrences(nonterminals);
  std::vector<bool> is_productive(nonterminals, false);
  std::vector<std::uint32_t> worklist;
  auto make_productive = [&](std::uint32_t n) {
    if (is_productive[n]) return;
    is_productive[n] = true;
    worklist.push_back(n);
  };
  for (std::uint32_t i = 0; i < grammar.rules.size(); ++i) {
    for (const auto& s : grammar.rules[i].rhs) {
      if (!s.is_nonterminal()) continue;
      ++pending[i];
      occurrences[s.id].push_back(i);
    }
    if (pending[i] == 0) make_productive(grammar.rules[i].lhs);
  }
  while (!worklist.empty()) {
    const std::uint32_t n = worklist.back();
    worklist.pop_back();
    for (const std::uint32_t i : occurrences[n]) {
      if (--pending[i] == 0) make_productive(grammar.rules[i].lhs);
    }
  }
  if (!is_productive[grammar.start]) return false;
  const auto keep = [&](const grammar::Rule& rule) {
    if (!is_productive[rule.lhs]) return false;
    for (const auto& s : rule.rhs) {
      if (s.is_nonterminal() && !is_productive[s.id]) return false;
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
