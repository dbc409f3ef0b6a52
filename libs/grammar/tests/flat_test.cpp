#include <gtest/gtest.h>

#include "kestrix/grammar/flat.h"

namespace kestrix::grammar {
namespace {

TEST(GrammarDefJson, MinimalFormTakesDefaults) {
  auto g = grammar_def_from_json(
      R"({"rules": [{"lhs": 0, "rhs": [{"Terminal": 1}, {"Nonterminal": 1}]}], "start": 0,
          "terminals": [{"Literal": {"id": 1, "bytes": [104, 105]}}], "extra": {"anything": [1]}})");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->rules[0].rhs, (std::vector<Symbol>{Symbol::terminal(1), Symbol::nonterminal(1)}));
  EXPECT_EQ(g->terminals[0].name(), "hi");
  EXPECT_FALSE(g->ignore_terminal);
  EXPECT_FALSE(g->direct_regular_automaton);
  EXPECT_FALSE(g->requires_global_terminal_observation);
  EXPECT_TRUE(g->nonterminal_names.empty());
}

TEST(GrammarDefJson, FullFormWithArraysAndStringKeys) {
  auto g = grammar_def_from_json(R"([
      [[0, [{"Terminal": 0}]]], 0,
      [{"Pattern": [0, "a+", true]}, {"SpecialToken": {"id": 1, "token_id": 7}},
       {"Expr": {"id": 2, "expr": "Epsilon"}}],
      {"0": "s"}, {"10": "ten", "2": "two"}, null, {"0": "g"}, {"1": 3}, true,
      {"states": [{"is_accepting": true, "transitions": {"0": [0]}, "epsilons": []}], "start_states": [0]}])");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->terminal_names.begin()->first, 2u);
  EXPECT_EQ(g->terminals[1].name(), "@token(7)");
  EXPECT_TRUE(g->terminals[2].is_nullable());
  EXPECT_EQ(g->residual_isolation_classes.at(1), 3u);
  ASSERT_TRUE(g->direct_regular_automaton);
  EXPECT_EQ(g->direct_regular_automaton->states[0].transitions.at(0), std::vector<std::uint32_t>{0});
}

TEST(GrammarDefJson, Errors) {
  struct Row {
    const char* text;
    const char* message;
  } rows[] = {
      {R"({"rules": [], "terminals": []})", "missing field `start`"},
      {R"({"rules": [], "start": 0, "start": 1, "terminals": []})", "duplicate field `start`"},
      {R"({"rules": [{"lhs": 0, "rhs": ["Terminal"]}], "start": 0, "terminals": []})",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"rules": [{"lhs": 0, "rhs": [{"Both": 1}]}], "start": 0, "terminals": []})",
       "unknown variant `Both`, expected `Terminal` or `Nonterminal`"},
      {R"({"rules": [], "start": 0, "terminals": [{"Pattern": {"id": 0, "pattern": "x"}}]})",
       "missing field `utf8`"},
      {R"({"rules": [], "start": -1, "terminals": []})", "invalid value: integer `-1`, expected u32"},
      {R"({"rules": [], "start": 4294967296, "terminals": []})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"rules": [], "start": 0, "terminals": [{"Literal": {"id": 0, "bytes": [256]}}]})",
       "invalid value: integer `256`, expected u8"},
      {R"([[], 0])", "invalid length 2, expected struct GrammarDef with 10 elements"},
      {R"({"rules": [], "start": 0, "terminals": [{"Literal": [0]}]})",
       "invalid length 1, expected struct variant Terminal::Literal with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct GrammarDef"},
      {R"({"rules": [], "start": 0, "terminals": [], "terminal_names": {"x": "y"}})",
       "invalid value: string \"x\", expected u32"},
  };
  for (const auto& r : rows) {
    auto g = grammar_def_from_json(r.text);
    ASSERT_FALSE(g.ok()) << r.text;
    EXPECT_EQ(g.error(), r.message) << r.text;
  }
  std::string deep(2000, '[');
  EXPECT_EQ(grammar_def_from_json(deep).error(), "JSON nesting exceeds the depth limit of 512");
  EXPECT_FALSE(grammar_def_from_json("{").ok());
}

TEST(GrammarDefJson, ByteClassesPast64BitsStayExact) {
  // [a-z] is bytes 97..122: the low half of the set is above 2^64.
  const lexer::U8Set az = lexer::U8Set::from_range('a', 'z');
  unsigned __int128 lo = 0;
  for (int b = 0; b < 128; ++b)
    if (az.contains(static_cast<std::uint8_t>(b))) lo |= static_cast<unsigned __int128>(1) << b;
  std::string digits;
  for (unsigned __int128 v = lo; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + int(v % 10)));
  auto g = grammar_def_from_json(R"({"rules": [], "start": 0, "terminals": [{"Expr": {"id": 0, "expr": {"U8Class": {"lo": )" +
                                 digits + R"(, "hi": 0}}}}]})");
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(g->terminals[0].as<term::Expr>()->expr, lexer::Expr::u8class(az));
}

TEST(FlatRecords, SymbolBytesAndBadVariant) {
  base::RecordWriter w;
  write_symbol(w, Symbol::nonterminal(5));
  EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{1, 0, 0, 0, 5, 0, 0, 0}));
  std::vector<std::uint8_t> bad{2, 0, 0, 0, 5, 0, 0, 0};
  base::RecordReader r(bad);
  read_symbol(r);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("variant index 0 <= i < 2"), std::string::npos);
}

TEST(FlatRecords, RulesAndAutomatonRoundTripAndRefuseShortInput) {
  std::vector<Rule> rules{{0, {Symbol::terminal(3), Symbol::nonterminal(1)}}, {1, {}}};
  DirectRegularAutomaton a;
  a.states.resize(2);
  a.states[0].transitions[4] = {1, 0};
  a.states[0].epsilons = {1};
  a.states[1].is_accepting = true;
  a.start_states = {0};
  base::RecordWriter w;
  write_rules(w, rules);
  write_direct_regular_automaton(w, a);
  const auto bytes = w.data();
  base::RecordReader r(bytes);
  EXPECT_EQ(read_rules(r), rules);
  EXPECT_EQ(read_direct_regular_automaton(r), a);
  EXPECT_TRUE(r.finish().ok());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    base::RecordReader s(std::span(bytes.data(), cut));
    read_rules(s);
    read_direct_regular_automaton(s);
    EXPECT_FALSE(s.ok()) << cut;
  }
  // A huge declared count is refused before anything is allocated.
  std::vector<std::uint8_t> huge{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
  base::RecordReader h(huge);
  EXPECT_TRUE(read_rules(h).empty());
  EXPECT_FALSE(h.ok());
}

TEST(GrammarDefQueries, NumNonterminals) {
  GrammarDef g;
  g.start = 40;
  EXPECT_EQ(num_nonterminals(g), 0u);
  g.rules = {{0, {Symbol::nonterminal(7), Symbol::terminal(99)}}};
  EXPECT_EQ(num_nonterminals(g), 8u);
}

TEST(GrammarDefQueries, StartIsNullable) {
  auto lit = [](std::uint32_t id, std::string b) { return Terminal(term::Literal{id, std::move(b)}); };
  GrammarDef g;
  g.terminals = {lit(0, ""), Terminal(term::SpecialToken{1, 5}), lit(2, "x")};
  g.rules = {{0, {Symbol::terminal(0)}}};
  EXPECT_TRUE(start_is_nullable(g));
  g.rules = {{0, {Symbol::terminal(1)}}};
  EXPECT_FALSE(start_is_nullable(g));
  g.rules = {{0, {Symbol::nonterminal(1), Symbol::nonterminal(1)}}, {1, {}}};
  EXPECT_TRUE(start_is_nullable(g));
  g.rules = {{0, {Symbol::nonterminal(1)}}, {1, {Symbol::terminal(2)}}};
  EXPECT_FALSE(start_is_nullable(g));
  g.start = 5;
  EXPECT_FALSE(start_is_nullable(g));
  // The automaton reaches acceptance through a terminal that matches "".
  g.start = 0;
  DirectRegularAutomaton a;
  a.states.resize(2);
  a.states[0].transitions[0] = {1};
  a.states[1].is_accepting = true;
  a.start_states = {7, 0};
  g.direct_regular_automaton = a;
  EXPECT_TRUE(start_is_nullable(g));
  g.direct_regular_automaton->states[0].transitions = {{2, {1}}};
  EXPECT_FALSE(start_is_nullable(g));
  g.rules.push_back({0, {}});
  EXPECT_TRUE(start_is_nullable(g));
}

TEST(GrammarDefQueries, DisplayNames) {
  GrammarDef g;
  g.terminals = {Terminal(term::Literal{4, "\xff"})};
  EXPECT_EQ(terminal_display_name(g, 4), "\xEF\xBF\xBD");
  g.terminal_names[4] = "named";
  EXPECT_EQ(terminal_display_name(g, 4), "named");
  EXPECT_EQ(terminal_display_name(g, 7), "T7");
}

}  // namespace
}  // namespace kestrix::grammar
