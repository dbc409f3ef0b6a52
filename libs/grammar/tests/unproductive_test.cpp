#include <gtest/gtest.h>

#include "kestrix/grammar/unproductive.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "support/flat_recognizer.h"

namespace kestrix::grammar {
namespace {

using lexer::Expr;
using testing::flat_grammar;
using testing::N;
using testing::T;

Expr lit(std::string_view s) { return Expr::literal(s); }
Expr nothing() { return Expr::u8class(ds::U8Set::empty()); }

TEST(EmptyLanguage, ByStructureAndByAutomaton) {
  struct Case {
    const char* name;
    Expr e;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"empty class", nothing(), true},
      {"empty choice", Expr::choice({}), true},
      {"choice of empties", Expr::choice({nothing(), Expr::choice({})}), true},
      {"choice with one live branch", Expr::choice({nothing(), lit("a")}), false},
      {"sequence through an empty part", Expr::seq({lit("a"), nothing(), lit("b")}), true},
      {"empty string", Expr::epsilon(), false},
      {"empty literal", lit(""), false},
      {"star of nothing is the empty string", Expr::repeat(nothing(), 0, std::nullopt), false},
      {"plus of nothing", Expr::repeat(nothing(), 1, std::nullopt), true},
      {"maximum below minimum", Expr::repeat(lit("a"), 3, 2), true},
      {"shared empty", Expr::shared(Expr::seq({nothing()})), true},
      {"disjoint intersection", Expr::intersect(lit("a"), lit("b")), true},
      {"overlapping intersection", Expr::intersect(lit("a"), Expr::choice({lit("a"), lit("b")})), false},
      {"everything excluded", Expr::exclude(lit("a"), Expr::repeat(Expr::u8class(ds::U8Set::full()), 0, std::nullopt)), true},
      {"something left", Expr::exclude(Expr::choice({lit("a"), lit("b")}), lit("a")), false},
      {"sequence of an undecided part and a live one",
       Expr::seq({Expr::intersect(lit("ab"), Expr::seq({lit("a"), lit("b")})), lit("c")}), false},
      {"byte-mode class of every byte, negated", lexer::parse_regex("[^\\x00-\\xff]", false), true},
  };
  for (const auto& c : cases) EXPECT_EQ(expr_language_is_empty(c.e), c.empty) << c.name;
}

TEST(EmptyLanguage, TerminalKinds) {
  EXPECT_FALSE(terminal_language_is_empty(term::Literal{0, ""}));
  EXPECT_FALSE(terminal_language_is_empty(term::SpecialToken{0, 7}));
  EXPECT_TRUE(terminal_language_is_empty(term::Pattern{0, "[^\\x00-\\xff]", false}));
  EXPECT_FALSE(terminal_language_is_empty(term::Pattern{0, "[a-c]+", true}));
  EXPECT_TRUE(terminal_language_is_empty(term::Expr{0, Expr::choice({})}));
}

// Terminals 0 "a", 1 "b", 2 "c" and 3 matching nothing.
GrammarDef with_empty_terminal(std::vector<Rule> rules, std::uint32_t start = 0) {
  GrammarDef g = flat_grammar({"a", "b", "c"}, std::move(rules), start);
  g.terminals.push_back(term::Expr{3, nothing()});
  return g;
}

TEST(DropUnproductive, RulesThroughNothingGoAndTheLanguageStays) {
  struct Case {
    const char* name;
    GrammarDef g;
    bool derives;
    bool dropped;
    std::vector<Rule> left;
  };
  const std::vector<Case> cases = {
      {"an empty terminal blocks its rule", with_empty_terminal({{0, {T(0), T(3)}}, {0, {T(1)}}}), true, true,
       {{0, {T(1)}}}},
      {"an empty terminal blocks the rules that use its rule",
       with_empty_terminal({{0, {T(0), N(1)}}, {0, {T(1)}}, {1, {T(2), T(3)}}}), true, true, {{0, {T(1)}}}},
      {"a rule that never ends", with_empty_terminal({{0, {T(0), N(1)}}, {0, {T(1)}}, {1, {N(1), T(1)}}}), true, true,
       {{0, {T(1)}}}},
      {"productive only after many rounds, listed backwards",
       with_empty_terminal({{0, {T(0), N(1)}}, {1, {T(0), N(2)}}, {2, {T(0), N(3)}}, {3, {T(1)}}}), true, false,
       {{0, {T(0), N(1)}}, {1, {T(0), N(2)}}, {2, {T(0), N(3)}}, {3, {T(1)}}}},
      {"the start only through an empty terminal: left as it is", with_empty_terminal({{0, {T(0), T(3)}}}), false,
       false, {{0, {T(0), T(3)}}}},
      {"a start without rules", with_empty_terminal({{1, {T(0)}}}), false, false, {{1, {T(0)}}}},
      {"an unused empty terminal changes nothing", with_empty_terminal({{0, {}}, {0, {N(0), T(0)}}}), true, false,
       {{0, {}}, {0, {N(0), T(0)}}}},
      {"hostile ids", flat_grammar({"a"}, {{UINT32_MAX, {T(0)}}, {UINT32_MAX, {N(7)}}}, UINT32_MAX), true, true,
       {{UINT32_MAX, {T(0)}}}},
  };
  for (auto c : cases) {
    EXPECT_EQ(derives_some_string(c.g), c.derives) << c.name;
    const auto before = testing::brute_language(c.g, "abc", 4);
    EXPECT_EQ(drop_unproductive(c.g), c.dropped) << c.name;
    EXPECT_EQ(c.g.rules, c.left) << c.name;
    EXPECT_EQ(testing::brute_language(c.g, "abc", 4), before) << c.name;
  }
}

TEST(DropUnproductive, TrimsTheDirectRegularAutomatonToLiveStates) {
  // 0 -a-> 1 -nothing-> 2 (accepting); 0 -b-> 2; 0 -c-> 3, a state that
  // leads nowhere.
  auto automaton = [] {
    DirectRegularAutomaton a;
    a.states.resize(4);
    a.start_states = {0};
    a.states[0].transitions = {{0, {1}}, {1, {2}}, {2, {3}}};
    a.states[1].transitions = {{3, {2}}};
    a.states[1].epsilons = {3};
    a.states[2].is_accepting = true;
    return a;
  };
  GrammarDef g = with_empty_terminal({});
  g.direct_regular_automaton = automaton();
  EXPECT_TRUE(derives_some_string(g));
  EXPECT_TRUE(drop_unproductive(g));
  DirectRegularAutomaton want = automaton();
  want.states[0].transitions = {{1, {2}}};
  want.states[1].transitions.clear();
  want.states[1].epsilons.clear();
  EXPECT_EQ(*g.direct_regular_automaton, want);
  EXPECT_FALSE(drop_unproductive(g));

  // Without the "b" edge nothing is accepted any more.
  g.direct_regular_automaton = automaton();
  g.direct_regular_automaton->states[0].transitions.erase(1);
  EXPECT_FALSE(derives_some_string(g));
  EXPECT_FALSE(drop_unproductive(g));
  // Rules beside the automaton still count.
  g.rules = {{0, {T(2)}}};
  EXPECT_TRUE(derives_some_string(g));
}

}  // namespace
}  // namespace kestrix::grammar
