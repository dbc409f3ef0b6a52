#include <gtest/gtest.h>

#include <string>

#include "kestrix/grammar/import/kest_parser.h"

namespace kestrix::grammar::kest {
namespace {

using G = GrammarExpr;

ExprNFA first_automaton(const std::string& text) {
  auto r = parse_kest_scope(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  if (!r.ok() || r->rules.empty()) return ExprNFA{};
  const auto* a = r->rules[0].expr.as<gx::Automaton>();
  EXPECT_NE(a, nullptr) << text;
  return a ? *a->nfa : ExprNFA{};
}

std::string parse_error(const std::string& text) {
  auto r = parse_kest_scope(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error();
}

TEST(KestFaBody, V1Automaton) {
  const ExprNFA fa =
      first_automaton("kest 1; start a; nt a = fa { start s; accept t; s -> t : 'x'; t -> s : eps; s -> s : \"x\"; };");
  ASSERT_EQ(fa.nfa.num_states(), 2u);
  EXPECT_EQ(fa.nfa.start_states, (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(fa.nfa.is_accepting(0));
  EXPECT_TRUE(fa.nfa.is_accepting(1));
  EXPECT_EQ(fa.symbols, (std::vector<G>{G::literal("x")}));
  EXPECT_EQ(fa.state_names, (std::optional<std::vector<std::string>>{{"s", "t"}}));
  EXPECT_EQ(fa.nfa.states[0].transitions.at(0), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(fa.nfa.states[1].epsilons, (std::vector<std::uint32_t>{0}));
}

TEST(KestFaBody, StartListsAndStateNames) {
  const ExprNFA fa = first_automaton("kest 1; start a; nt a = fa { start a; start b, b; accept 00, 0; start -> x : y; };");
  EXPECT_EQ(fa.state_names, (std::optional<std::vector<std::string>>{{"a", "b", "0", "start", "x"}}));
  EXPECT_EQ(fa.nfa.start_states, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(fa.nfa.is_accepting(2));
  EXPECT_EQ(fa.symbols, (std::vector<G>{G::ref("y")}));
}

TEST(KestFaBody, LegacyAutomaton) {
  const ExprNFA fa = first_automaton("start f; fa f ::= { start 0; accept 1; 0 -- 'a' 'b' --> 1; 1 --> 0; };");
  EXPECT_EQ(fa.state_names, (std::optional<std::vector<std::string>>{{"0", "1"}}));
  EXPECT_EQ(fa.symbols, (std::vector<G>{G::sequence({G::literal("a"), G::literal("b")})}));
  EXPECT_EQ(fa.nfa.states[0].transitions.at(0), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(fa.nfa.states[1].epsilons, (std::vector<std::uint32_t>{0}));
  // Legacy bodies need no accepting state, and "fa" stays a rule name elsewhere.
  EXPECT_EQ(first_automaton("start a; nt a ::= fa { start s; accept; };").nfa.num_states(), 1u);
  auto plain = parse_kest_scope("start a; nt a ::= fa{3};");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->rules[0].expr, G::quantified(G::ref("fa"), Quantifier::range(3, 3)));
}

TEST(KestFaBody, ErrorMessages) {
  struct Row {
    std::string text;
    std::string message;
  } rows[] = {
      {"kest 1; start a; nt a = fa { start ; };", "expected FA state name or integer, got Semi"},
      {"kest 1; start a; nt a = fa { start s; accept; };", "KEST v1 FA must declare at least one accept state"},
      {"kest 1; start a; nt a = fa { start s; accept s; s -> t : ; };",
       "KEST v1 FA edge expression cannot be empty; use 'eps'"},
      {"kest 1; start a; nt a = fa { start s;", "unterminated KEST v1 FA body"},
      {"kest 1; start a; nt a = fa { ; };", "unexpected token Semi in KEST v1 FA body"},
      {"kest 1; start a; nt a = fa { accept s; };", "FA definition has no start state"},
      {"kest 1; start a; nt a = fa { start s; };", "FA definition has no accept state"},
      {"kest 1; start a; nt a = fa { start s; accept s; s -- t : 'x'; };", "expected ThinArrow, got Dashes"},
      {"kest 1; start a; nt a = fa { start s; accept s; s -> t : /x/; };",
       "raw regex literals are only allowed in terminal (`t`) rules"},
      {"start a; fa f ::= { start 0; 0 -- --> 1; };",
       "FA transition expression cannot be empty; use epsilon transition syntax"},
      {"start a; fa f ::= { start 0; 0 -- eps --> 1; };",
       "an epsilon FA transition is written `source --> target`, not `source -- eps --> target`"},
      {"start a; fa f ::= { start 0; 0 -- ; };", "expected FA transition expression item before '-->', got Semi"},
      {"start a; fa f ::= { start 0; 0 = 1; };", "expected '--' or '-->' after FA transition source, got Equals"},
      {"start a; fa f ::= { start 0;", "unexpected token Eof in FA definition"},
      {"start a; fa f ::= { accept 0; };", "FA definition has no start state"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_error(r.text), r.message) << r.text;
}

}  // namespace
}  // namespace kestrix::grammar::kest
