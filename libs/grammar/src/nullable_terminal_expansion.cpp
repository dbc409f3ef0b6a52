// Nullable-terminal expansion and rule pruning.
//
// A terminal that matches the empty string would make the lexer emit empty
// tokens; giving it a nonterminal N(t) with the alternatives "nothing" and
// "t" moves the emptiness into the grammar, where the normalisers handle it.
// Linear in the size of the rules. Pruning is a depth-first search from the
// start over the rules indexed by left side; ids index hash maps, never
// arrays sized by the largest id, since ids come from untrusted grammars.
#include <unordered_map>
#include <unordered_set>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/terminal_passes.h"

namespace kestrix::grammar {

std::set<std::uint32_t> nullable_terminals_for_grammar(const GrammarDef& grammar) {
  std::set<std::uint32_t> out;
  for (const auto& t : grammar.terminals)
    if (t.is_nullable()) out.insert(t.id());
  return out;
}

void expand_nullable_terminals(GrammarDef& grammar, std::uint32_t start, const std::set<std::uint32_t>& nullable) {
  if (nullable.empty()) return;
  std::uint32_t next = start;
  for (const auto& r : grammar.rules) {
    next = std::max(next, r.lhs);
    for (const auto& s : r.rhs)
      if (s.is_nonterminal()) next = std::max(next, s.id);
  }
  std::unordered_map<std::uint32_t, std::uint32_t> replacement;
  std::vector<Rule> added;
  for (std::uint32_t t : nullable) {
    if (next == UINT32_MAX) base::fail_compilation_resource_limit("nonterminal ids exhausted by nullable-terminal expansion");
    ++next;
    replacement.emplace(t, next);
    added.push_back(Rule{next, {}});
    added.push_back(Rule{next, {Symbol::terminal(t)}});
  }
  for (auto& r : grammar.rules)
    for (auto& s : r.rhs)
      if (s.is_terminal())
        if (auto it = replacement.find(s.id); it != replacement.end()) s = Symbol::nonterminal(it->second);
  grammar.rules.insert(grammar.rules.end(), added.begin(), added.end());
}

std::vector<Rule> prune_unreachable_rules(const std::vector<Rule>& rules, std::uint32_t start) {
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_lhs;
  for (std::size_t i = 0; i < rules.size(); ++i) by_lhs[rules[i].lhs].push_back(i);
  std::unordered_set<std::uint32_t> reached;
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t n = stack.back();
    stack.pop_back();
    if (!reached.insert(n).second) continue;
    auto it = by_lhs.find(n);
    if (it == by_lhs.end()) continue;
    for (std::size_t i : it->second)
      for (const auto& s : rules[i].rhs)
        if (s.is_nonterminal() && !reached.count(s.id)) stack.push_back(s.id);
  }
  std::vector<Rule> out;
  for (const auto& r : rules)
    if (reached.count(r.lhs)) out.push_back(r);
  return out;
}

}  // namespace kestrix::grammar
