#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/terminal_passes.h"
#include "support/flat_recognizer.h"

namespace kestrix::grammar {
namespace {

using testing::flat_grammar;
using testing::brute_language;
using testing::N;
using testing::T;

std::string invariant_message(auto&& f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& v) {
    return v.message();
  }
  return "<no stop>";
}

TEST(NullableTerminalExpansion, GivesEachNullableTerminalItsOwnNonterminal) {
  GrammarDef g = flat_grammar({"a", "", "b", "", "c", "", "", "", "", ""},
                              {Rule{0, {T(3), N(7), T(9)}}, Rule{7, {T(3), T(0)}}});
  expand_nullable_terminals(g, 0, {3, 9});
  const std::vector<Rule> want = {Rule{0, {N(8), N(7), N(9)}}, Rule{7, {N(8), T(0)}}, Rule{8, {}},
                                  Rule{8, {T(3)}}, Rule{9, {}}, Rule{9, {T(9)}}};
  EXPECT_EQ(g.rules, want);
  EXPECT_TRUE(g.nonterminal_names.empty());
}

TEST(NullableTerminalExpansion, EmptySetChangesNothingAndUnusedTerminalStillExpands) {
  GrammarDef g = flat_grammar({"a", ""}, {Rule{0, {T(0)}}});
  const GrammarDef before = g;
  expand_nullable_terminals(g, 0, {});
  EXPECT_EQ(g.rules, before.rules);
  EXPECT_EQ(nullable_terminals_for_grammar(g), (std::set<std::uint32_t>{1}));
  expand_nullable_terminals(g, 0, nullable_terminals_for_grammar(g));
  EXPECT_EQ(g.rules, (std::vector<Rule>{Rule{0, {T(0)}}, Rule{1, {}}, Rule{1, {T(1)}}}));
}

TEST(NullableTerminalExpansion, KeepsTheLanguage) {
  // S: "" a "" | S b, with two nullable terminals used in several places.
  GrammarDef g = flat_grammar({"", "a", "b", ""}, {Rule{0, {T(0), T(1), T(3)}}, Rule{0, {N(0), T(2), T(0)}}});
  const auto before = brute_language(g, "ab", 5);
  expand_nullable_terminals(g, g.start, nullable_terminals_for_grammar(g));
  EXPECT_EQ(brute_language(g, "ab", 5), before);
  EXPECT_FALSE(before.empty());
}

TEST(RulePruning, KeepsReachableRulesInOrder) {
  const std::vector<Rule> rules = {Rule{2, {T(0)}}, Rule{0, {N(1)}}, Rule{3, {N(0)}}, Rule{1, {N(2), N(9)}},
                                   Rule{4, {}}};
  EXPECT_EQ(prune_unreachable_rules(rules, 0),
            (std::vector<Rule>{Rule{2, {T(0)}}, Rule{0, {N(1)}}, Rule{1, {N(2), N(9)}}}));
  EXPECT_TRUE(prune_unreachable_rules(rules, 7).empty());
  // Hostile ids are hashed, not used to size arrays.
  EXPECT_EQ(prune_unreachable_rules({Rule{UINT32_MAX, {N(UINT32_MAX)}}}, UINT32_MAX).size(), 1u);
}

TEST(TerminalCompaction, AlreadyCompactGrammarIsUnchanged) {
  GrammarDef g = flat_grammar({"a", "b"}, {Rule{0, {T(0), T(1)}}});
  EXPECT_FALSE(compact_unused_terminals(g));
  ASSERT_EQ(g.terminals.size(), 2u);
  EXPECT_EQ(g.terminals[1].id(), 1u);
}

TEST(TerminalCompaction, DropsUnusedAndRenumbersEverywhere) {
  GrammarDef g = flat_grammar({"a", "b", "c"}, {Rule{0, {T(0), T(2)}}});
  g.terminal_names = {{0, "A"}, {1, "B"}, {2, "C"}};
  g.lexer_partitions = {{1, "p"}, {2, "q"}};
  g.residual_isolation_classes = {{2, 4}};
  g.direct_regular_automaton = DirectRegularAutomaton{{DirectRegularState{true, {{2, {0}}}, {}}}, {0}};
  EXPECT_TRUE(compact_unused_terminals(g));
  EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{T(0), T(1)}));
  ASSERT_EQ(g.terminals.size(), 2u);
  EXPECT_EQ(g.terminals[1].id(), 1u);
  EXPECT_EQ(g.terminals[1].as<term::Literal>()->bytes, "c");
  EXPECT_EQ(g.terminal_names, (std::map<std::uint32_t, std::string>{{0, "A"}, {1, "C"}}));
  EXPECT_EQ(g.lexer_partitions, (std::map<std::uint32_t, std::string>{{1, "q"}}));
  EXPECT_EQ(g.residual_isolation_classes, (std::map<std::uint32_t, std::uint32_t>{{1, 4}}));
  EXPECT_EQ(g.direct_regular_automaton->states[0].transitions.begin()->first, 1u);
}

TEST(TerminalCompaction, MergesIdenticalTerminalsAndTheirAutomatonTargets) {
  GrammarDef g = flat_grammar({"x", "y", "x"}, {Rule{0, {T(2), T(1), T(0)}}});
  g.terminal_names = {{0, "first"}, {2, "later"}};
  g.direct_regular_automaton =
      DirectRegularAutomaton{{DirectRegularState{false, {{0, {5, 3}}, {2, {3, 7}}}, {}}}, {0}};
  EXPECT_TRUE(compact_unused_terminals(g));
  EXPECT_EQ(g.terminals.size(), 2u);
  EXPECT_EQ(g.rules[0].rhs, (std::vector<Symbol>{T(0), T(1), T(0)}));
  EXPECT_EQ(g.terminal_names, (std::map<std::uint32_t, std::string>{{0, "later"}}));
  const auto& tr = g.direct_regular_automaton->states[0].transitions;
  EXPECT_EQ(tr, (std::map<std::uint32_t, std::vector<std::uint32_t>>{{0, {3, 5, 7}}}));
}

TEST(TerminalCompaction, KeepsApartWhatTheLexerTellsApart) {
  struct Row {
    const char* what;
    void (*setup)(GrammarDef&);
  } rows[] = {
      {"ignore terminal", [](GrammarDef& g) { g.ignore_terminal = 1; }},
      {"lexer partition", [](GrammarDef& g) { g.lexer_partitions = {{0, "p"}, {1, "q"}}; }},
      {"isolation class", [](GrammarDef& g) { g.residual_isolation_classes = {{1, 2}}; }},
  };
  for (const auto& row : rows) {
    GrammarDef g = flat_grammar({"x", "x"}, {Rule{0, {T(0)}}, Rule{0, {T(1)}}});
    row.setup(g);
    EXPECT_FALSE(compact_unused_terminals(g)) << row.what;
    EXPECT_EQ(g.terminals.size(), 2u) << row.what;
  }
}

TEST(TerminalCompaction, MapsByIdWhenIdsAreNotPositions) {
  // Terminal ids in reverse list order; the rules mean "a" then "b".
  GrammarDef g;
  g.terminals = {term::Literal{2, "c"}, term::Literal{1, "b"}, term::Literal{0, "a"}};
  g.rules = {Rule{0, {T(0), T(1)}}};
  g.terminal_names = {{0, "A"}, {1, "B"}};
  const auto before = brute_language(g, "abc", 3);
  ASSERT_EQ(before, (std::set<std::string>{"ab"}));
  EXPECT_TRUE(compact_unused_terminals(g));
  EXPECT_EQ(brute_language(g, "abc", 3), before);
  ASSERT_EQ(g.terminals.size(), 2u);
  for (std::uint32_t p = 0; p < 2; ++p) EXPECT_EQ(g.terminals[p].id(), p);
  EXPECT_EQ(g.terminal_names.at(g.rules[0].rhs[0].id), "A");
  EXPECT_EQ(g.terminal_names.at(g.rules[0].rhs[1].id), "B");
}

TEST(TerminalCompaction, MissingIdsStop) {
  struct Row {
    void (*setup)(GrammarDef&);
    const char* message;
  } rows[] = {
      {[](GrammarDef& g) { g.rules = {Rule{0, {T(1)}}}; },
       "terminal id 1 referenced by a rule but missing from grammar.terminals"},
      {[](GrammarDef& g) { g.ignore_terminal = 5; }, "ignore terminal id 5 missing from grammar.terminals"},
      {[](GrammarDef& g) {
         g.direct_regular_automaton = DirectRegularAutomaton{{DirectRegularState{true, {{9, {0}}}, {}}}, {0}};
       },
       "direct regular terminal id 9 missing from grammar.terminals"},
  };
  for (const auto& row : rows) {
    GrammarDef g = flat_grammar({"a"}, {Rule{0, {T(0)}}});
    row.setup(g);
    EXPECT_EQ(invariant_message([&] { compact_unused_terminals(g); }), row.message);
  }
}

}  // namespace
}  // namespace kestrix::grammar

namespace kestrix::grammar {
namespace {

TEST(TerminalCompaction, RepeatedIdMeansTheFirstTerminal) {
  GrammarDef g;
  g.terminals = {term::Literal{0, "a"}, term::Literal{0, "b"}};
  g.rules = {Rule{0, {T(0)}}};
  EXPECT_TRUE(compact_unused_terminals(g));
  ASSERT_EQ(g.terminals.size(), 1u);
  EXPECT_EQ(g.terminals[0].as<term::Literal>()->bytes, "a");
}

}  // namespace
}  // namespace kestrix::grammar
