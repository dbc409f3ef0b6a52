#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kestrix/compiler/grammar_preparation.h"

namespace kestrix::compiler {
namespace {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

// Every string of terminal display names of length <= max_len that the rules
// derive from the start, by breadth-first expansion of the leftmost
// nonterminal. Fine for the tiny grammars here.
std::set<std::string> language(const GrammarDef& g, std::size_t max_len) {
  std::set<std::string> out;
  std::vector<std::vector<Symbol>> work = {{Symbol::nonterminal(g.start)}};
  std::set<std::vector<Symbol>> seen(work.begin(), work.end());
  while (!work.empty()) {
    std::vector<Symbol> form = std::move(work.back());
    work.pop_back();
    std::size_t terminals = 0;
    std::size_t first_nt = form.size();
    for (std::size_t i = 0; i < form.size(); ++i) {
      if (form[i].is_terminal()) ++terminals;
      else if (first_nt == form.size()) first_nt = i;
    }
    if (terminals > max_len || form.size() > 3 * max_len + 3) continue;
    if (first_nt == form.size()) {
      std::string word;
      for (const Symbol& s : form) word += grammar::terminal_display_name(g, s.id);
      out.insert(word);
      continue;
    }
    for (const Rule& r : g.rules) {
      if (r.lhs != form[first_nt].id) continue;
      std::vector<Symbol> next(form.begin(), form.begin() + first_nt);
      next.insert(next.end(), r.rhs.begin(), r.rhs.end());
      next.insert(next.end(), form.begin() + first_nt + 1, form.end());
      if (seen.insert(next).second) work.push_back(std::move(next));
    }
  }
  return out;
}

GrammarDef optional_prefix_grammar() {
  // S -> A b ; A -> (empty) | a A
  GrammarDef g;
  g.start = 0;
  g.terminals = {grammar::term::Literal{0, "a"}, grammar::term::Literal{1, "b"}};
  g.terminal_names = {{0, "a"}, {1, "b"}};
  g.rules = {
      {0, {Symbol::nonterminal(1), Symbol::terminal(1)}},
      {1, {}},
      {1, {Symbol::terminal(0), Symbol::nonterminal(1)}},
  };
  return g;
}

TEST(GrammarPreparationTest, DynamicPipelineNormalisesAndKeepsTheLanguage) {
  const GrammarDef input = optional_prefix_grammar();
  const GrammarDef prepared = prepare_dynamic_grammar(input);
  EXPECT_EQ(language(prepared, 4), language(input, 4));
  EXPECT_EQ(language(prepared, 4), (std::set<std::string>{"b", "ab", "aab", "aaab"}));
  // The dynamic normalisation inlines null productions: no empty right side
  // is left for a nonterminal that is not the start.
  for (const Rule& r : prepared.rules) {
    EXPECT_TRUE(!r.rhs.empty() || r.lhs == prepared.start) << "empty production for " << r.lhs;
  }
}

// S -> A b | c S ; A -> (empty) | A a | B ; B -> A d: right recursion,
// nullable left recursion and indirect left recursion through A and B.
GrammarDef recursive_grammar() {
  GrammarDef g;
  g.start = 0;
  g.terminals = {grammar::term::Literal{0, "a"}, grammar::term::Literal{1, "b"}, grammar::term::Literal{2, "c"},
                 grammar::term::Literal{3, "d"}};
  g.terminal_names = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}};
  const auto t = Symbol::terminal;
  const auto n = Symbol::nonterminal;
  g.rules = {
      {0, {n(1), t(1)}}, {0, {t(2), n(0)}}, {1, {}}, {1, {n(1), t(0)}}, {1, {n(2)}}, {2, {n(1), t(3)}},
  };
  return g;
}

TEST(GrammarPreparationTest, StaticAndPartitionPipelinesRunWithEveryNormaliser) {
  const grammar::GrammarNormalizers n = available_grammar_normalizers();
  EXPECT_TRUE(n.normalize_grammar && n.normalize_dynamic_glr_grammar && n.has_indirect_left_recursion &&
              n.inline_null_productions && n.merge_identical_nonterminals && n.eliminate_right_recursion);
  for (const GrammarDef& input : {optional_prefix_grammar(), recursive_grammar()}) {
    const GrammarDef prepared = grammar::prepare_grammar_transforms_only(input, n);
    EXPECT_EQ(language(prepared, 5), language(input, 5));
    EXPECT_FALSE(n.has_indirect_left_recursion(prepared.rules));
    for (const Rule& r : prepared.rules) {
      EXPECT_FALSE(!r.rhs.empty() && r.rhs.back() == Symbol::nonterminal(r.lhs)) << "right recursion of " << r.lhs;
    }
    const GrammarDef partition = grammar::prepare_grammar_for_vocab_partition(input, n);
    EXPECT_EQ(language(partition, 5), language(input, 5));
  }
}

}  // namespace
}  // namespace kestrix::compiler
