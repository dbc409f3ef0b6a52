// AnalyzedGrammar: a flat grammar prepared for LR table construction: the
// rules with an augmented start rule in front, display names, the nullable
// set, FIRST and FOLLOW per nonterminal, rules by left side, and the checks
// of the normal form that table construction relies on.
//
// FIRST and FOLLOW sets have num_terminals + 1 bits; the last is end of
// input. They are TerminalSets: with one terminal per object key or keyword
// most of them hold a few bits of a wide universe. A Terminal(0xFFFFFFFF) symbol stands for end of input; any other
// terminal id at or above num_terminals sets no bit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/ds/bitset.h"
#include "kestrix/glr/analysis/terminal_set.h"
#include "kestrix/grammar/flat.h"

namespace kestrix::glr::analysis {

using ::kestrix::ds::BitSet;
using grammar::Rule;
using grammar::Symbol;

struct AnalyzedGrammar {
  std::vector<Rule> rules;
  std::vector<std::string> terminal_names;
  std::vector<std::string> nonterminal_names;
  std::vector<TerminalSet> first;
  std::vector<TerminalSet> follow;
  std::vector<std::vector<std::uint32_t>> rules_by_lhs;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  BitSet special_terminals;
  std::map<std::uint32_t, std::uint32_t> residual_isolation_classes;
  std::set<std::uint32_t> nullable;
  std::uint32_t num_terminals = 0;
  std::uint32_t num_nonterminals = 0;
  bool requires_global_terminal_observation = false;

  static AnalyzedGrammar from_grammar_def(const grammar::GrammarDef& grammar);
  static AnalyzedGrammar from_composed_rules(std::vector<Rule> rules, std::uint32_t num_terminals,
                                             std::vector<std::string> terminal_names,
                                             std::vector<std::string> nonterminal_names,
                                             std::uint32_t end_nonterminal);

  // Reachable from the last nonterminal id (the augmented start), root included.
  std::set<std::uint32_t> reachable_nonterminals() const;

  // ----- normal-form checks: ok, or every violation's message joined by "\n" -----
  base::Result<void> check_table_build_normal_form() const;
  base::Result<void> check_dynamic_table_build_normal_form() const;
  base::Result<void> check_no_nullable_nonterminals() const;
  base::Result<void> check_no_reachable_zero_length_productions() const;
  base::Result<void> check_recursion_boundedness() const;
};

std::set<std::uint32_t> compute_nullable(const std::vector<Rule>& rules, std::uint32_t n);
std::vector<TerminalSet> compute_first(const std::vector<Rule>& rules, std::uint32_t n, std::uint32_t num_terminals,
                                       const std::set<std::uint32_t>& nullable);
std::vector<TerminalSet> compute_follow(const std::vector<Rule>& rules, std::uint32_t n, std::uint32_t num_terminals,
                                        std::uint32_t end_nonterminal, const std::vector<TerminalSet>& first,
                                        const std::set<std::uint32_t>& nullable);

using BoundaryGraph = std::map<std::uint32_t, std::set<std::uint32_t>>;
// The first cycle of at least min_len nodes in ascending depth-first order.
std::optional<std::vector<std::uint32_t>> find_cycle(const BoundaryGraph& graph, std::size_t min_len);
BoundaryGraph filter_graph_to_reachable(const BoundaryGraph& graph, const std::set<std::uint32_t>& reachable);

}  // namespace kestrix::glr::analysis
