#include "kestrix/glr/analysis/analyzed_grammar.h"

#include <gtest/gtest.h>

#include "tests/table/grammar_fixture.h"

namespace kestrix::glr::analysis {
namespace {

using testing::make_grammar;

std::vector<std::uint64_t> bits(const BitSet& s) { return s.to_vec(); }
std::vector<std::uint64_t> bits(const TerminalSet& s) { return s.to_vec(); }
std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Expected sets below were worked out by hand from the textbook definitions
// and cross-checked once against the FIRST/FOLLOW/nullable analysis of the
// `lark` Python package (run outside the project; not a dependency)
// (bit T = end of input).
TEST(Analysis, ArithmeticFirstAndFollow) {
  // Terminals: + 0, * 1, ( 2, ) 3, id 4; T = 5 is end of input.
  auto g = make_grammar({"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"});
  const auto a = AnalyzedGrammar::from_grammar_def(g.def);
  ASSERT_EQ(a.num_nonterminals, 4u);
  EXPECT_EQ(a.rules[0], (Rule{3, {Symbol::nonterminal(0)}}));
  EXPECT_EQ(a.nonterminal_names, (std::vector<std::string>{"E", "T", "F", "<augmented-start>"}));
  EXPECT_TRUE(a.nullable.empty());
  for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(bits(a.first[x]), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(bits(a.follow[0]), (std::vector<std::uint64_t>{0, 3, 5}));
  EXPECT_EQ(bits(a.follow[1]), (std::vector<std::uint64_t>{0, 1, 3, 5}));
  EXPECT_EQ(bits(a.follow[2]), (std::vector<std::uint64_t>{0, 1, 3, 5}));
  EXPECT_EQ(bits(a.follow[3]), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(a.rules_by_lhs[0], (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(a.rules_by_lhs[3], (std::vector<std::uint32_t>{0}));
}

TEST(Analysis, NullableThroughChains) {
  // S : A B c ; A : ; A : a ; B : A A ; D : A d (d never nullable)
  auto g = make_grammar({"S : A B c", "A :", "A : a", "B : A A", "D : A d"});
  const auto a = AnalyzedGrammar::from_grammar_def(g.def);
  const std::uint32_t S = g.nt["S"], A = g.nt["A"], B = g.nt["B"], D = g.nt["D"];
  EXPECT_EQ(a.nullable, (std::set<std::uint32_t>{A, B}));
  const std::uint32_t c = g.t["c"], ta = g.t["a"], d = g.t["d"];
  EXPECT_EQ(bits(a.first[S]), sorted({ta, c}));
  EXPECT_EQ(bits(a.first[D]), sorted({ta, d}));
  EXPECT_EQ(bits(a.follow[A]), sorted({ta, c, d}));
  EXPECT_EQ(bits(a.follow[B]), (std::vector<std::uint64_t>{c}));
}

// An optional member chain over many keys: S : X B0 e ; Bi : ki Bi+1 | Bi+1 ;
// Bn : (empty). FIRST(Bi) = {ki..kn-1} turns dense past width / 32 bits while
// FOLLOW(Bi) = {e} stays a list; FOLLOW(X) takes the dense FIRST(B0) into a
// list set. Both forms must give the same sets as the textbook definitions.
TEST(Analysis, FirstAndFollowAcrossTheDenseThreshold) {
  for (int keys : {3, 80, 300}) {
    std::vector<std::string> productions{"S : X B0 e", "X : x"};
    for (int i = 0; i < keys; ++i) {
      const std::string here = "B" + std::to_string(i), next = "B" + std::to_string(i + 1);
      productions.push_back(here + " : k" + std::to_string(i) + " " + next);
      productions.push_back(here + " : " + next);
    }
    productions.push_back("B" + std::to_string(keys) + " :");
    auto g = make_grammar(productions);
    const auto a = AnalyzedGrammar::from_grammar_def(g.def);
    const std::uint64_t e = g.t["e"], end = g.def.terminals.size();
    const auto keys_from = [&](int from) {
      std::vector<std::uint64_t> out;
      for (int i = from; i < keys; ++i) out.push_back(g.t["k" + std::to_string(i)]);
      return sorted(out);
    };
    for (int i = 0; i <= keys; ++i) {
      const std::uint32_t b = g.nt["B" + std::to_string(i)];
      EXPECT_EQ(bits(a.first[b]), keys_from(i)) << keys << " keys, B" << i;
      EXPECT_EQ(bits(a.follow[b]), (std::vector<std::uint64_t>{e})) << keys << " keys, B" << i;
    }
    auto first_s = keys_from(0);
    first_s.push_back(e);
    EXPECT_EQ(bits(a.first[g.nt["X"]]), (std::vector<std::uint64_t>{g.t["x"]})) << keys;
    EXPECT_EQ(bits(a.follow[g.nt["X"]]), sorted(first_s)) << keys;
    EXPECT_EQ(bits(a.follow[g.nt["S"]]), (std::vector<std::uint64_t>{end})) << keys;
  }
}

TEST(Analysis, EndOfInputAndOutOfRangeTerminals) {
  auto g = make_grammar({"S : a"});
  g.def.rules.push_back(Rule{0, {Symbol::terminal(0xFFFFFFFFu)}});
  g.def.rules.push_back(Rule{0, {Symbol::terminal(1)}});  // id == num_terminals: no bit
  const auto a = AnalyzedGrammar::from_grammar_def(g.def);
  EXPECT_EQ(bits(a.first[0]), (std::vector<std::uint64_t>{0, 1}));
}

TEST(Analysis, EmptyAndDirectRegularGrammars) {
  grammar::GrammarDef empty;
  const auto a = AnalyzedGrammar::from_grammar_def(empty);
  EXPECT_EQ(a.num_nonterminals, 1u);
  ASSERT_EQ(a.rules.size(), 1u);
  EXPECT_EQ(a.rules[0], (Rule{0, {Symbol::nonterminal(0)}}));
  EXPECT_EQ(a.reachable_nonterminals(), (std::set<std::uint32_t>{0}));

  auto g = make_grammar({"S : a"});
  g.def.terminals.push_back(grammar::Terminal(grammar::term::SpecialToken{1, 42}));
  g.def.direct_regular_automaton = grammar::DirectRegularAutomaton{{grammar::DirectRegularState{true, {}, {}}}, {0}};
  const auto d = AnalyzedGrammar::from_grammar_def(g.def);
  EXPECT_TRUE(d.rules.empty());
  EXPECT_EQ(d.num_nonterminals, 0u);
  EXPECT_TRUE(d.direct_regular_automaton.has_value());
  EXPECT_EQ(d.terminal_names, (std::vector<std::string>{"a", "@token(42)"}));
  EXPECT_EQ(bits(d.special_terminals), (std::vector<std::uint64_t>{1}));
}

TEST(Analysis, ComposedRules) {
  const auto a = AnalyzedGrammar::from_composed_rules({Rule{1, {Symbol::nonterminal(0)}}, Rule{0, {Symbol::terminal(0)}}},
                                                      1, {"x"}, {"A", "Start"}, 1);
  EXPECT_TRUE(a.requires_global_terminal_observation);
  EXPECT_EQ(bits(a.follow[0]), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(a.reachable_nonterminals(), (std::set<std::uint32_t>{0, 1}));
}

TEST(NormalForm, Messages) {
  // S : a S  is right recursive; the dynamic check accepts it.
  auto right = AnalyzedGrammar::from_grammar_def(make_grammar({"S : a S", "S : b"}).def);
  EXPECT_EQ(right.check_table_build_normal_form().error(),
            "right-recursive cycle detected: [0]. Right recursion causes unbounded reduce chains in terminal "
            "characterisation. Convert to left recursion or inline the cycle.");
  EXPECT_TRUE(right.check_dynamic_table_build_normal_form().ok());
  EXPECT_TRUE(AnalyzedGrammar::from_grammar_def(make_grammar({"S : S a", "S : b"}).def)
                  .check_table_build_normal_form()
                  .ok());

  // Ids: S 0, A 1, B 2.
  auto left = AnalyzedGrammar::from_grammar_def(make_grammar({"S : A", "A : B x", "B : A y", "B : z"}).def);
  EXPECT_EQ(left.check_recursion_boundedness().error(),
            "indirect left-recursive cycle detected: [1, 2]. Indirect left recursion may create unbounded GSS growth. "
            "Inline or rewrite the cycle.");

  // Unreachable U's empty rule and nullability are not reported.
  auto nullable = AnalyzedGrammar::from_grammar_def(make_grammar({"S : A b", "A :", "A : a", "U :"}).def);
  EXPECT_EQ(nullable.check_dynamic_table_build_normal_form().error(),
            "nullable nonterminals reachable at the table-build boundary: [1]. Rules with epsilon-productions or "
            "all-nullable RHS create reduce chains that the characterisation stage cannot handle when combined with "
            "recursion.\nzero-length productions reachable at the table-build boundary: rule#2: lhs=N1");
}

TEST(NormalForm, CycleSearchOrder) {
  const BoundaryGraph g = {{1, {2}}, {2, {3}}, {3, {2, 3}}};
  EXPECT_EQ(find_cycle(g, 1), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(find_cycle(g, 3), std::nullopt);
  // A chain far deeper than any call stack would allow.
  BoundaryGraph chain;
  for (std::uint32_t i = 0; i < 200000; ++i) chain[i] = {i + 1};
  chain[200000] = {0};
  EXPECT_EQ(find_cycle(chain, 2)->size(), 200001u);
}

}  // namespace
}  // namespace kestrix::glr::analysis
