#include <cstdlib>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/grammar/lower.h"
#include "tests/oracle.h"

namespace kestrix::grammar {

void PrintTo(const Rule& r, std::ostream* os) {
  *os << r.lhs << " ->";
  for (const auto& s : r.rhs) *os << (s.is_terminal() ? " t" : " n") << s.id;
}

namespace {

using G = GrammarExpr;
using testing::Lang;

NamedRule nt(std::string name, G e) { return {std::move(name), std::move(e), false, false}; }
NamedRule tr(std::string name, G e) { return {std::move(name), std::move(e), true, false}; }
NamedRule internal(std::string name, G e) { return {std::move(name), std::move(e), true, true}; }
G lit(std::string s) { return G::literal(std::move(s)); }
G ref(std::string s) { return G::ref(std::move(s)); }
G seq(std::vector<G> v) { return G::sequence(std::move(v)); }
G alt(std::vector<G> v) { return G::choice(std::move(v)); }
G q(G e, Quantifier k) { return G::quantified(std::move(e), k); }
G opt(G e) { return q(std::move(e), Quantifier::optional()); }
G star(G e) { return q(std::move(e), Quantifier::zero_or_more()); }
G plus(G e) { return q(std::move(e), Quantifier::one_or_more()); }
G range(G e, std::uint64_t lo, std::optional<std::uint64_t> hi) { return q(std::move(e), Quantifier::range(lo, hi)); }
G sep(std::vector<gx::SepItem> items, G s, bool allow_empty) {
  return G::separated_sequence(std::move(items), std::move(s), allow_empty);
}

NamedGrammar grammar(std::vector<NamedRule> rules, std::string start = "s") {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}

GrammarDef lower_ok(const NamedGrammar& g, std::optional<LoweringOptions> options = std::nullopt) {
  auto r = lower_with_resolved_terminal_exprs_impl(g, std::nullopt, options);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(r).value() : GrammarDef{};
}

std::string lower_error(const NamedGrammar& g) {
  auto r = lower(g);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// An automaton for "a" "b"* "c" with a cycle, and its direct-emission twin.
ExprNFA abc_automaton(bool direct) {
  ExprNfaBuilder b;
  const auto s1 = b.add_state(), s2 = b.add_state();
  b.add_transition(0, lit("a"), s1);
  b.add_transition(s1, lit("b"), s1);
  b.add_transition(s1, lit("c"), s2);
  b.add_epsilon(s2, 0);
  b.nfa.states[s2].is_accepting = true;
  ExprNFA a = std::move(b).build();
  a.emit_direct = direct;
  return a;
}

struct Case {
  const char* name;
  NamedGrammar g;
};

std::vector<Case> equivalence_cases() {
  std::vector<Case> cases;
  cases.push_back({"choice_and_star", grammar({nt("s", alt({seq({lit("a"), star(ref("b"))}), lit("c")})),
                                               nt("b", lit("b"))})});
  cases.push_back({"nested_groups", grammar({nt("s", seq({plus(G::group(alt({lit("a"), lit("b")}))), opt(lit("c"))}))})});
  cases.push_back({"counted", grammar({nt("s", alt({range(lit("a"), 2, 4), seq({range(lit("b"), 0, 3), range(lit("a"), 2, std::nullopt)}),
                                                    range(lit("c"), 3, 3), range(lit("c"), 0, 0), range(lit("b"), 3, 2)}))})});
  cases.push_back({"named_counted", grammar({nt("s", range(G::group(alt({lit("a"), lit("bc")})), 1, 3))})});
  cases.push_back({"separated", grammar({nt("s", sep({{opt(lit("a")), std::nullopt}, {lit("b"), std::nullopt},
                                                       {lit("c"), Quantifier::zero_or_more()}},
                                                      lit(","), true))})});
  cases.push_back({"separated_nullable_items",
                   grammar({nt("s", alt({sep({{ref("n"), std::nullopt}, {ref("n"), std::nullopt}}, lit(","), false),
                                         seq({lit("c"), sep({{ref("n"), Quantifier::range(2, 3)}}, lit(","), true)})})),
                            nt("n", opt(lit("a")))})});
  cases.push_back({"separated_empty_only_items",
                   grammar({nt("s", sep({{G::epsilon(), std::nullopt}, {lit("a"), std::nullopt}, {lit(""), Quantifier::one_or_more()},
                                          {lit("b"), Quantifier::range(0, 0)}, {lit("c"), Quantifier::optional()}},
                                         lit(","), false))})});
  cases.push_back({"separated_impossible_item",
                   grammar({nt("s", alt({lit("c"), sep({{lit("a"), Quantifier::range(3, 2)}, {lit("b"), std::nullopt}},
                                                          lit(","), true)}))})});
  cases.push_back({"separated_rule_items",
                   grammar({nt("s", sep({{ref("r"), Quantifier::one_or_more()}, {lit("c"), Quantifier::optional()}}, lit(","), true)),
                            nt("r", seq({opt(ref("x")), opt(ref("y"))})), nt("x", lit("a")), nt("y", lit("b"))})});
  cases.push_back({"separated_nullable_ranges",
                   grammar({nt("s", sep({{range(opt(lit("a")), 2, 3), std::nullopt}, {range(lit("b"), 0, std::nullopt), std::nullopt},
                                          {range(ref("n"), 1, std::nullopt), Quantifier::optional()}},
                                         lit(","), false)),
                            nt("n", opt(lit("c")))})});
  cases.push_back({"separated_choice_items",
                   grammar({nt("s", sep({{alt({lit("a"), G::epsilon(), seq({opt(lit("b")), opt(lit("c"))})}), Quantifier::zero_or_more()}},
                                         lit(","), false))})});
  cases.push_back({"terminal_rules", grammar({nt("s", seq({ref("T"), opt(ref("T")), ref("U")})), tr("T", alt({lit("a"), lit("b")})),
                                               internal("I", lit("c")), tr("U", seq({ref("I"), opt(lit("a"))}))})});
  cases.push_back({"subtraction", grammar({nt("s", alt({G::subtract(ref("a"), lit("b")), seq({lit(","), G::subtract(ref("a"), ref("bc"))})})),
                                            nt("a", alt({lit("a"), lit("b"), lit("c")})), nt("bc", alt({lit("b"), lit("c")}))})});
  cases.push_back({"byte_level_ops", grammar({nt("s", alt({G::intersect(ref("AB"), lit("ab")), seq({lit(","), G::subtract(ref("AB"), lit("ab"))})})),
                                               tr("AB", plus(alt({lit("a"), lit("b")})))})});
  cases.push_back({"automaton", grammar({nt("s", G::expr_nfa(abc_automaton(false)))})});
  cases.push_back({"automaton_direct", grammar({nt("s", G::expr_nfa(abc_automaton(true)))})});
  cases.push_back({"automaton_minimized", grammar({nt("s", G::expr_nfa(into_determinized_and_minimized(abc_automaton(false))))})});
  cases.push_back({"automaton_in_separated", grammar({nt("s", sep({{ref("m"), Quantifier::zero_or_more()}}, lit(","), true)),
                                                       nt("m", G::expr_nfa(abc_automaton(false)))})});
  {
    ExprNfaBuilder b;
    const auto s1 = b.add_state();
    b.add_transition(0, opt(lit("a")), s1);
    b.add_transition(s1, alt({lit("b"), G::epsilon()}), 0);
    b.nfa.states[0].is_accepting = true;
    cases.push_back({"nullable_automaton_in_separated",
                     grammar({nt("s", sep({{ref("m"), Quantifier::one_or_more()}, {lit("c"), std::nullopt}}, lit(","), false)),
                              nt("m", G::expr_nfa(std::move(b).build()))})});
  }
  {
    std::vector<G> many;
    for (const char* s : {"a", "b", "c", "aa", "ab", "ac", "ba", "bb", "bc", "ca", "cb", "cc", "aaa", "aab", "aac", "aba"})
      many.push_back(lit(s));
    many.push_back(lit(""));
    cases.push_back({"literal_choice", grammar({nt("s", seq({lit(","), G::group(alt(many))}))})});
  }
  // A repetition beside other alternatives loops on a nonterminal of its
  // own: looping on the one the alternatives share would repeat them too
  // ("b" then "c" from (b | c*)).
  cases.push_back({"repetition_beside_alternatives",
                   grammar({nt("s", alt({opt(G::group(alt({lit("b"), star(lit("c"))}))),
                                         seq({lit("a"), G::group(alt({lit("b"), plus(lit("c"))}))}),
                                         seq({lit(","), G::group(alt({lit("b"), opt(star(lit("c")))}))}),
                                         seq({lit(","), lit(","), opt(G::group(alt({lit("b"), opt(G::group(alt({lit("a"), star(lit("c"))})))})))})}))})});
  cases.push_back({"repetition_beside_alternatives_in_separated",
                   grammar({nt("s", sep({{G::group(alt({lit("b"), star(lit("c"))})), std::nullopt},
                                         {G::group(alt({lit("b"), range(opt(lit("c")), 1, std::nullopt)})), std::nullopt},
                                         {lit("a"), Quantifier::optional()}},
                                        lit(","), false))})});
  {
    std::vector<G> many;
    for (const char* s : {"a", "aa", "ab", "ac", "ba", "bb", "bc", "ca", "cb", "cc", "aaa", "aab", "aac", "aba", "abb", "abc"})
      many.push_back(lit(s));
    many.push_back(plus(lit("c")));
    cases.push_back({"repetition_beside_shared_literal_choice", grammar({nt("s", opt(G::group(alt(many))))})});
  }
  return cases;
}

std::vector<std::optional<LoweringOptions>> option_table() {
  std::vector<std::optional<LoweringOptions>> out{std::nullopt};
  for (auto shape : {RepeatTreeShape::Balanced, RepeatTreeShape::Left, RepeatTreeShape::Right, RepeatTreeShape::Countdown,
                     RepeatTreeShape::LeftBalanced})
    for (auto obj : {OrderedObjectShape::Balanced, OrderedObjectShape::Left, OrderedObjectShape::Right,
                     OrderedObjectShape::LeftBalanced})
      out.push_back(LoweringOptions{obj, shape, shape == RepeatTreeShape::Right});
  return out;
}

TEST(Lowering, NamedAndFlatGrammarsAcceptTheSameStrings) {
  constexpr std::size_t kLen = 6;
  for (const auto& c : equivalence_cases()) {
    const Lang expected = testing::NamedOracle(c.g, kLen).start();
    EXPECT_FALSE(expected.empty()) << c.name;
    for (const auto& options : option_table()) {
      SCOPED_TRACE(std::string(c.name) + (options ? " shape " + std::to_string(int(options->repeat_tree_shape)) + "/" +
                                                        std::to_string(int(options->ordered_object_shape))
                                                  : " default"));
      const GrammarDef def = lower_ok(c.g, options);
      EXPECT_EQ(testing::flat_language(def, "abc,", kLen), expected);
    }
  }
}

TEST(Lowering, SeparatorsNeverLeadTrailOrDouble) {
  // The cases the brute force covers, spelled out: nothing but items may
  // stand next to a separator.
  auto g = grammar({nt("s", sep({{G::epsilon(), std::nullopt}, {lit("a"), Quantifier::optional()},
                                 {range(opt(lit("b")), 2, 2), std::nullopt}},
                                lit(","), true))});
  const Lang l = testing::flat_language(lower_ok(g), "ab,", 5);
  EXPECT_EQ(l, (Lang{"", "a", "b", "bb", "a,b", "a,bb"}));
}

TEST(Lowering, IdsNamedFirstThenAnonymousThenTerminalsOnFirstNeed) {
  auto g = grammar({nt("a", seq({lit("y"), G::group(seq({lit("x")}))})), tr("T", lit("t")), nt("b", ref("T"))}, "a");
  const GrammarDef d = lower_ok(g);
  EXPECT_EQ(d.nonterminal_names, (std::map<std::uint32_t, std::string>{{0, "a"}, {1, "T"}, {2, "b"}}));
  // Terminals: "y" first (rule a), then "x", then T's expression.
  ASSERT_EQ(d.terminals.size(), 3u);
  EXPECT_EQ(d.terminals[0].name(), "y");
  EXPECT_EQ(d.terminals[1].name(), "x");
  EXPECT_EQ(d.terminal_names.at(2), "T");
  // Nested sequence items each get a nonterminal of their own: 3 for the
  // group, 4 for "x" inside it.
  EXPECT_EQ(d.rules, (std::vector<Rule>{{4, {Symbol::terminal(1)}},
                                        {3, {Symbol::nonterminal(4)}},
                                        {0, {Symbol::terminal(0), Symbol::nonterminal(3)}},
                                        {1, {Symbol::terminal(2)}},
                                        {2, {Symbol::nonterminal(1)}}}));
}

TEST(Lowering, RuleShapes) {
  // r = x*: the loop rules in order.
  GrammarDef d = lower_ok(grammar({nt("r", star(lit("x")))}, "r"));
  EXPECT_EQ(d.rules, (std::vector<Rule>{{0, {}}, {0, {Symbol::nonterminal(0), Symbol::terminal(0)}}}));
  // (x | y) gets a nonterminal of its own; x | y gives r two rules.
  d = lower_ok(grammar({nt("r", G::group(alt({lit("x"), lit("y")})))}, "r"));
  EXPECT_EQ(d.rules, (std::vector<Rule>{{1, {Symbol::terminal(0)}}, {1, {Symbol::terminal(1)}}, {0, {Symbol::nonterminal(1)}}}));
  d = lower_ok(grammar({nt("r", alt({lit("x"), lit("y"), lit("x")}))}, "r"));
  EXPECT_EQ(d.rules, (std::vector<Rule>{{0, {Symbol::terminal(0)}}, {0, {Symbol::terminal(1)}}}));
  // Two terminal rules with equal bodies share a terminal named after the first.
  d = lower_ok(grammar({nt("s", seq({ref("A"), ref("B")})), tr("A", lit("q")), tr("B", lit("q"))}));
  EXPECT_EQ(d.terminals.size(), 1u);
  EXPECT_EQ(d.terminal_names.at(0), "A");
}

TEST(Lowering, NestedQuantifiersFoldIntoOneLoop) {
  // A quantifier over a quantified item lowers as the one quantifier of the
  // same language: nested loops would derive each string in 2^depth ways.
  const auto x = [] { return lit("x"); };
  const auto grouped = [](G e) { return G::group(std::move(e)); };
  const struct {
    const char* name;
    G nested;
    G folded;
  } cases[] = {
      {"(x*)*", star(grouped(star(x()))), star(x())},
      {"(((x)*)*)* with groups", star(grouped(star(grouped(star(grouped(x())))))), star(x())},
      {"(x+)*", star(plus(x())), star(x())},
      {"(x?)*", star(opt(x())), star(x())},
      {"(x*)+", plus(star(x())), star(x())},
      {"(x?)+", plus(grouped(opt(x()))), star(x())},
      {"(x+)+", plus(grouped(plus(x()))), plus(x())},
      {"(x*)?", opt(star(x())), star(x())},
      {"(x+)?", opt(plus(x())), star(x())},
      {"(x?)?", opt(grouped(opt(x()))), opt(x())},
  };
  for (const auto& c : cases) {
    // As a whole rule body and inside a sequence (an anonymous nonterminal).
    EXPECT_EQ(lower_ok(grammar({nt("r", c.nested)}, "r")).rules, lower_ok(grammar({nt("r", c.folded)}, "r")).rules)
        << c.name;
    EXPECT_EQ(lower_ok(grammar({nt("r", seq({lit("a"), c.nested}))}, "r")).rules,
              lower_ok(grammar({nt("r", seq({lit("a"), c.folded}))}, "r")).rules)
        << c.name << " in a sequence";
  }
  // Ranges never fold: (x{2})* is (xx)*, not x*.
  EXPECT_EQ(testing::flat_language(lower_ok(grammar({nt("r", star(grouped(range(x(), 2, 2))))}, "r")), "x", 5),
            (Lang{"", "xx", "xxxx"}));
}

TEST(Lowering, NestedQuantifiersFoldThroughNamedRules) {
  // The same folding when each loop is a rule of its own: `r: b*` with
  // `b: c*` lowers r as `r: c*` (b keeps its own rules for other users).
  const auto x = [] { return lit("x"); };
  const struct {
    const char* name;
    std::vector<NamedRule> nested;
    std::vector<NamedRule> folded;
  } cases[] = {
      {"r: b*, b: c*",
       {nt("r", star(ref("b"))), nt("b", star(ref("c"))), nt("c", x())},
       {nt("r", star(ref("c"))), nt("b", star(ref("c"))), nt("c", x())}},
      {"r: b+, b: (c?)",
       {nt("r", plus(ref("b"))), nt("b", G::group(opt(ref("c")))), nt("c", x())},
       {nt("r", star(ref("c"))), nt("b", G::group(opt(ref("c")))), nt("c", x())}},
      {"a range is not looked through",
       {nt("r", star(ref("b"))), nt("b", range(ref("c"), 2, 2)), nt("c", x())},
       {nt("r", star(ref("b"))), nt("b", range(ref("c"), 2, 2)), nt("c", x())}},
      {"a terminal is not looked through",
       {nt("r", star(ref("B"))), tr("B", plus(x()))},
       {nt("r", star(ref("B"))), tr("B", plus(x()))}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lower_ok(grammar(c.nested, "r")).rules, lower_ok(grammar(c.folded, "r")).rules) << c.name;
  // Rules that quantify themselves end the folding instead of looping.
  EXPECT_EQ(testing::flat_language(lower_ok(grammar({nt("r", star(ref("r")))}, "r")), "x", 3), (Lang{""}));
  EXPECT_EQ(testing::flat_language(
                lower_ok(grammar({nt("r", star(ref("b"))), nt("b", star(ref("r"))), nt("c", x())}, "r")), "x", 3),
            (Lang{""}));
}

std::size_t count_lhs(const GrammarDef& d, std::uint32_t lhs) {
  std::size_t n = 0;
  for (const auto& r : d.rules) n += r.lhs == lhs;
  return n;
}

TEST(Lowering, LongLiteralChoicesAreSharedFromSixteen) {
  auto literals = [](std::size_t n, bool reversed) {
    std::vector<G> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(lit("k" + std::to_string(reversed ? n - 1 - i : i)));
    return v;
  };
  // 15 literals: the inner nonterminal carries them directly.
  GrammarDef d = lower_ok(grammar({nt("s", seq({G::group(alt(literals(15, false)))}))}));
  EXPECT_EQ(count_lhs(d, 1), 15u);
  // 16 literals twice in the same order share one nonterminal; reversed makes another.
  d = lower_ok(grammar({nt("s", seq({G::group(alt(literals(16, false))), G::group(alt(literals(16, false))),
                                     G::group(alt(literals(16, true)))}))}));
  // s=0, choice 1 -> shared 2, choice 3 -> 2, choice 4 -> shared 5.
  EXPECT_EQ(d.rules.back(), (Rule{0, {Symbol::nonterminal(1), Symbol::nonterminal(3), Symbol::nonterminal(4)}}));
  EXPECT_EQ(count_lhs(d, 2), 16u);
  EXPECT_EQ(count_lhs(d, 1), 1u);
  EXPECT_EQ(count_lhs(d, 3), 1u);
  EXPECT_EQ(count_lhs(d, 5), 16u);
  // Plus the empty literal: n -> m and n -> t("").
  auto with_empty = literals(16, false);
  with_empty.push_back(lit(""));
  d = lower_ok(grammar({nt("s", seq({G::group(alt(with_empty))}))}));
  ASSERT_EQ(count_lhs(d, 1), 2u);
  EXPECT_EQ(d.terminals.back().name(), "");
}

TEST(Lowering, Messages) {
  auto dfa_rule = [] {
    ExprNFA a;
    a.emit_direct = true;
    a.emit_as_direct_regular = true;
    a.symbols = {ref("s")};
    a.nfa.add_state();
    a.nfa.add_transition(0, 0, 1);
    return a;
  };
  ExprNFA direct_regular;
  direct_regular.emit_direct = direct_regular.emit_as_direct_regular = true;
  struct Row {
    NamedGrammar g;
    std::string message;
  } rows[] = {
      {grammar({}), "undefined start rule: s"},
      {grammar({internal("s", lit("x"))}), "undefined start rule: s"},
      {grammar({nt("s", ref("nope"))}), "unknown rule referenced from nonterminal context: nope"},
      {grammar({nt("s", seq({lit("a"), G::group(seq({ref("nope")}))}))}),
       "unknown rule referenced from nonterminal context: nope"},
      {grammar({nt("s", ref("I")), internal("I", lit("i"))}), "internal-only terminal I referenced from nonterminal context"},
      {grammar({nt("s", ref("A")), tr("A", ref("B")), tr("B", ref("A"))}), "cycle detected in terminal rule references: A"},
      {grammar({nt("s", ref("A")), tr("A", ref("A"))}), "cycle detected in terminal rule references: A"},
      {grammar({nt("s", ref("A")), tr("A", ref("s"))}), "unresolved Ref(s) in terminal body — not found in terminal rules"},
      {grammar({nt("s", ref("A")), tr("A", seq({lit("x"), G::special_token(7)}))}),
       "@token(7) cannot be composed inside a byte terminal expression"},
      {grammar({nt("s", ref("A")), tr("A", G::group(G::special_token(7)))}),
       "@token(7) cannot be composed inside a byte terminal expression"},
      {grammar({nt("s", lit("x")), internal("A", G::special_token(7))}), "internal terminal A cannot be a special LLM token"},
      {grammar({nt("s", ref("A")), tr("A", sep({{lit("x"), std::nullopt}}, lit(","), true))}),
       "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"},
      {grammar({nt("s", G::group(G::expr_nfa(ExprNFA{})))}),
       "GrammarExpr::ExprNFA must be the complete expression of a named rule; found nested in s"},
      {grammar({nt("s", G::expr_nfa(dfa_rule()))}), "direct regular edge references nonterminal rule s"},
      {grammar({nt("s", G::expr_nfa(direct_regular)), nt("t", G::expr_nfa(direct_regular))}),
       "multiple direct regular parser automata in one grammar"},
      {grammar({nt("s", G::subtract(ref("a"), ref("T"))), nt("a", lit("x")), tr("T", lit("x"))}),
       "a - T requires T to name a nonterminal rule"},
      {grammar({nt("s", sep({{ref("zz"), std::nullopt}}, lit(","), true))}), "unknown rule referenced from SeparatedSequence: zz"},
  };
  for (const auto& r : rows) {
    try {
      EXPECT_EQ(lower_error(r.g), r.message);
    } catch (const std::exception& e) {
      ADD_FAILURE() << r.message << " threw " << e.what();
    }
  }

  NamedGrammar ign = grammar({nt("s", ref("S")), tr("S", G::special_token(3))});
  ign.ignore_terminal = "S";
  EXPECT_EQ(lower_error(ign), "a special LLM token terminal cannot be the ignore terminal");
  ign.ignore_terminal = "s";
  EXPECT_EQ(lower_error(ign), "<ok>");

  NamedGrammar groups = grammar({nt("s", seq({ref("A"), ref("B"), lit("q")})), tr("A", lit("x")), tr("B", lit("x"))});
  groups.terminal_lexer_partitions = {{"A", "g1"}, {"B", "g2"}};
  EXPECT_EQ(lower_error(groups), "terminal 'B' is assigned to both lexer groups 'g1' and 'g2'");
  groups.terminal_lexer_partitions = {{"Z", "g1"}};
  EXPECT_EQ(lower_error(groups), "lexer group references unknown or non-emitting terminal 'Z'");
  // A literal partition reaches every terminal with those bytes, named or not.
  groups.terminal_lexer_partitions = {{"A", "g1"}};
  groups.literal_lexer_partitions = {{"x", "g2"}};
  EXPECT_EQ(lower_error(groups), "anonymous literal \"x\" is assigned to both lexer groups 'g1' and 'g2'");
  groups.literal_lexer_partitions = {{"x", "g1"}};
  EXPECT_EQ(lower_error(groups), "<ok>");
  groups.literal_lexer_partitions = {{"q", "g2"}, {"unused", "g3"}};
  groups.default_lexer_partition = "rest";
  auto ok = lower(groups);
  ASSERT_TRUE(ok.ok());
  // "q" is needed first (rule s), A's terminal second; the unused literal does nothing.
  EXPECT_EQ(ok->lexer_partitions, (std::map<std::uint32_t, std::string>{{0, "g2"}, {1, "g1"}}));
  groups.rules.push_back(nt("extra", lit("w")));
  ok = lower(groups);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->lexer_partitions.at(2), "rest");
}

TEST(Lowering, DeepNestingFailsCleanly) {
  G e = lit("x");
  for (int i = 0; i < 600; ++i) e = G::group(std::move(e));
  auto r = lower(grammar({nt("s", std::move(e))}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::GrammarParse);
  EXPECT_EQ(r.error().message(), "grammar expression nesting exceeds 512 levels in rule s");
  // A long chain of terminal rules is bounded by the walk depth.
  std::vector<NamedRule> rules{nt("s", ref("T0"))};
  for (int i = 0; i < 5000; ++i) rules.push_back(tr("T" + std::to_string(i), ref("T" + std::to_string(i + 1))));
  rules.push_back(tr("T5000", lit("x")));
  r = lower(grammar(std::move(rules)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "grammar nesting exceeds 2000 levels while lowering");
}

TEST(Lowering, CountedRepetitionsFromInputAreBounded) {
  auto g = grammar({nt("s", range(lit("a"), 1000000000, 1000000000))});
  EXPECT_TRUE(lower(g).ok());  // halving: O(log n) nonterminals
  EXPECT_THROW((void)lower_with_resolved_terminal_exprs_impl(
                   g, std::nullopt, LoweringOptions{OrderedObjectShape::Left, RepeatTreeShape::Left, false}),
               base::CompilationResourceLimit);
}

// The terminal-id strings of a direct-regular automaton up to a length.
std::set<std::vector<std::uint32_t>> automaton_language(const DirectRegularAutomaton& a, std::size_t n) {
  auto closure = [&](std::set<std::uint32_t> s) {
    std::vector<std::uint32_t> work(s.begin(), s.end());
    while (!work.empty()) {
      auto x = work.back();
      work.pop_back();
      if (x >= a.states.size()) continue;
      for (auto t : a.states[x].epsilons)
        if (s.insert(t).second) work.push_back(t);
    }
    return s;
  };
  std::set<std::vector<std::uint32_t>> out;
  std::vector<std::pair<std::vector<std::uint32_t>, std::set<std::uint32_t>>> layer{
      {{}, closure({a.start_states.begin(), a.start_states.end()})}};
  for (std::size_t len = 0; len <= n; ++len) {
    std::vector<std::pair<std::vector<std::uint32_t>, std::set<std::uint32_t>>> next;
    for (const auto& [word, states] : layer) {
      for (auto s : states)
        if (s < a.states.size() && a.states[s].is_accepting) out.insert(word);
      std::map<std::uint32_t, std::set<std::uint32_t>> moves;
      for (auto s : states)
        if (s < a.states.size())
          for (const auto& [t, targets] : a.states[s].transitions) moves[t].insert(targets.begin(), targets.end());
      for (auto& [t, targets] : moves) {
        auto w = word;
        w.push_back(t);
        next.emplace_back(std::move(w), closure(targets));
      }
    }
    layer = std::move(next);
  }
  return out;
}

TEST(Lowering, DirectRegularLoopsDoNotLeakIntoSiblingEdges) {
  // s = (x* y B) | c as two edges from the start; after an x only y may follow.
  for (auto loop : {star(lit("x")), range(lit("x"), 0, std::nullopt), range(lit("x"), 1, std::nullopt), plus(lit("x"))}) {
    ExprNfaBuilder b;
    const auto end = b.add_state();
    b.add_transition(0, seq({loop, lit("y"), ref("B")}), end);
    b.add_transition(0, lit("c"), end);
    b.nfa.states[end].is_accepting = true;
    ExprNFA a = std::move(b).build();
    a.emit_direct = a.emit_as_direct_regular = true;
    const GrammarDef d = lower_ok(grammar({nt("s", G::expr_nfa(a)), tr("B", lit("b"))}));
    ASSERT_TRUE(d.direct_regular_automaton);
    std::map<std::string, std::uint32_t> id;
    for (const auto& [t, name] : d.terminal_names) id[name] = t;
    const Quantifier& lq = loop.as<gx::Quantified>()->quantifier;
    const bool zero_ok =
        lq.kind == Quantifier::Kind::ZeroOrMore || (lq.kind == Quantifier::Kind::Range && lq.min == 0);
    std::set<std::vector<std::uint32_t>> expected{{id["c"]}, {id["x"], id["y"], id["B"]}, {id["x"], id["x"], id["y"], id["B"]}};
    if (zero_ok) expected.insert({id["y"], id["B"]});
    EXPECT_EQ(automaton_language(*d.direct_regular_automaton, 4), expected);
  }
}

TEST(Lowering, DirectRegularEdgeShapes) {
  ExprNfaBuilder b;
  const auto end = b.add_state();
  b.add_transition(0, seq({ref("T"), ref("T"), ref("T")}), end);
  ExprNFA a = std::move(b).build();
  a.emit_direct = a.emit_as_direct_regular = true;
  const GrammarDef d = lower_ok(grammar({nt("s", G::expr_nfa(a)), tr("T", lit("t"))}));
  const auto& st = d.direct_regular_automaton->states;
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].transitions.at(0), std::vector<std::uint32_t>{2});
  EXPECT_EQ(st[2].transitions.at(0), std::vector<std::uint32_t>{3});
  EXPECT_EQ(st[3].transitions.at(0), std::vector<std::uint32_t>{1});
}

TEST(Lowering, ExactSubtraction) {
  auto lang = [](NamedGrammar g) { return testing::flat_language(lower_ok(g), "xyzq", 2); };
  EXPECT_EQ(lang(grammar({nt("s", G::subtract(ref("a"), ref("a"))), nt("a", alt({lit("x"), lit("y")}))})), Lang{});
  // Only the first of two equal alternatives goes.
  EXPECT_EQ(lang(grammar({nt("s", G::subtract(ref("a"), lit("x"))), nt("a", alt({lit("x"), lit("x"), lit("y")}))})),
            (Lang{"x", "y"}));
  // Alternatives compare after references are expanded.
  EXPECT_EQ(lang(grammar({nt("s", G::subtract(ref("a"), ref("c"))), nt("a", alt({lit("x"), lit("y"), lit("z")})),
                          nt("b", lit("y")), nt("c", ref("b"))})),
            (Lang{"x", "z"}));
  // Right alternatives that match nothing on the left are ignored.
  EXPECT_EQ(lang(grammar({nt("s", G::subtract(ref("a"), ref("b"))), nt("a", alt({lit("x"), lit("y")})),
                          nt("b", alt({lit("y"), lit("q")}))})),
            (Lang{"x"}));
  EXPECT_EQ(lower_error(grammar({nt("s", G::subtract(ref("r"), lit("x"))), nt("r", alt({ref("r"), lit("x")}))})), "<ok>");
}

TEST(Lowering, ResolvedTerminalExpressionsAreUsed) {
  std::map<std::string, lexer::Expr> resolved;
  resolved.emplace("T", lexer::Expr::literal("zz"));
  auto r = lower_with_resolved_terminal_exprs(grammar({nt("s", ref("T")), tr("T", lit("x"))}), std::move(resolved));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testing::flat_language(r.value(), "xz", 3), Lang{"zz"});
}

// A named terminal that is one byte string is a literal terminal (the
// tokenizer lexes literals together, every other expression on its own);
// equal ones share it, and anything else stays an expression.
TEST(Lowering, NamedTerminalsOfOneByteStringAreLiterals) {
  const GrammarDef d = lower_ok(grammar({nt("s", seq({ref("K"), ref("L"), ref("M"), ref("E"), ref("P")})),
                                         tr("K", lit("kw")), tr("L", G::group(lit("kw"))), tr("M", lit("mm")),
                                         tr("E", lit("")), tr("P", plus(lit("p")))}));
  ASSERT_EQ(d.terminals.size(), 4u);
  const auto* k = d.terminals[0].as<term::Literal>();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->bytes, "kw");
  EXPECT_EQ(d.terminal_names.at(0), "K");
  const auto* m = d.terminals[1].as<term::Literal>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->bytes, "mm");
  EXPECT_NE(d.terminals[2].as<term::Expr>(), nullptr);
  EXPECT_NE(d.terminals[3].as<term::Expr>(), nullptr);
  EXPECT_EQ(testing::flat_language(d, "kwmp", 8), (Lang{"kwkwmmp", "kwkwmmpp"}));
}

TEST(Lowering, AutomataInsideTerminalsCompileToOneLexerDfa) {
  // T = (a b* c)+ given as an automaton over literal labels.
  auto lowered = lower(grammar({nt("s", ref("T")), tr("T", G::expr_nfa(abc_automaton(false)))}));
  ASSERT_TRUE(lowered.ok()) << lowered.error().display();
  EXPECT_EQ(testing::flat_language(lowered.value(), "abc", 4), (Lang{"ac", "abc", "abbc", "acac"}));
  ExprNFA bad = abc_automaton(false);
  bad.nfa.add_transition(0, 9, 1);
  EXPECT_EQ(lower_error(grammar({nt("s", ref("T")), tr("T", G::expr_nfa(bad))})),
            "NFA symbol label 9 is out of range for 3 symbols");
}

TEST(TerminalResolution, EscapesAndSharing) {
  EXPECT_EQ(regex_escape_byte('.'), "\\.");
  EXPECT_EQ(regex_escape_byte('\t'), "\\t");
  EXPECT_EQ(regex_escape_byte(0x7f), "\\x7f");
  EXPECT_EQ(regex_escape_byte(0), "\\x00");
  EXPECT_EQ(regex_escape_byte('-'), "-");
  GrammarDef d = lower_ok(grammar({nt("s", seq({lit("\xff"), lit("\xff")}))}));
  ASSERT_EQ(d.terminals.size(), 1u);
  const auto* p = d.terminals[0].as<term::Pattern>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pattern, "\\xff");
  EXPECT_FALSE(p->utf8);
  EXPECT_EQ(d.terminal_names.at(0), "\xEF\xBF\xBD");
  // A special token first inside a rule, then through a terminal rule: one terminal.
  d = lower_ok(grammar({nt("s", seq({G::special_token(7), ref("S")})), tr("S", G::special_token(7))}));
  ASSERT_EQ(d.terminals.size(), 1u);
  EXPECT_EQ(d.terminal_names.at(0), "@token(7)");
  auto named = resolved_named_terminal_exprs({tr("A", seq({lit("ab"), lit("c")})), tr("B", seq({ref("A")}))});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->at("A").kind(), lexer::Expr::Kind::Seq);
  EXPECT_EQ(named->at("B").kind(), lexer::Expr::Kind::Shared);
}

}  // namespace
}  // namespace kestrix::grammar
