#include "kestrix/grammar/exact_subtraction_pass.h"

#include <gtest/gtest.h>

#include "tests/oracle.h"

namespace kestrix::grammar {
namespace {

using G = GrammarExpr;
G lit(std::string s) { return G::literal(std::move(s)); }
G ref(std::string s) { return G::ref(std::move(s)); }
G alt(std::vector<G> v) { return G::choice(std::move(v)); }
G sub(G a, G b) { return G::subtract(std::move(a), std::move(b)); }
NamedRule nt(std::string name, G e) { return {std::move(name), std::move(e), false, false}; }
NamedRule helper(std::string name, G e) { return {std::move(name), std::move(e), false, true}; }

NamedGrammar grammar(std::vector<NamedRule> rules) {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = "s";
  return g;
}

void expect_rules(const NamedGrammar& g, const std::vector<NamedRule>& expected) {
  ASSERT_EQ(g.rules.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g.rules[i].name, expected[i].name) << i;
    EXPECT_EQ(g.rules[i].expr, expected[i].expr) << g.rules[i].name;
    EXPECT_EQ(g.rules[i].is_terminal, expected[i].is_terminal) << g.rules[i].name;
    EXPECT_EQ(g.rules[i].is_internal, expected[i].is_internal) << g.rules[i].name;
  }
}

TEST(LowerExactSubtractions, OneRemovedAlternative) {
  NamedGrammar g = grammar({nt("s", sub(ref("A"), lit("y"))), nt("A", alt({lit("x"), lit("y"), lit("z")}))});
  const auto before = testing::NamedOracle(g, 3).start();
  auto r = lower_exact_subtractions(g);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), (ExactSubtractionStats{1, 1, 2, 0, 1}));
  expect_rules(g, {nt("s", ref("__exact_sub_A_result")), nt("A", alt({lit("x"), lit("y"), lit("z")})),
                   helper("__exact_sub_A_part", alt({lit("x"), lit("z")})), helper("__exact_sub_A_part_1", lit("y")),
                   helper("__exact_sub_A_result", ref("__exact_sub_A_part"))});
  EXPECT_EQ(testing::NamedOracle(g, 3).start(), before);
}

TEST(LowerExactSubtractions, FivePartitionsShareTreeRules) {
  // Subsets: {0} (twice), {1}, {2}, {3}, {} -> alternatives a..e fall in five
  // partitions; removing d leaves the runs [0, 3) and [4, 5).
  NamedGrammar g = grammar({
      nt("s", alt({sub(ref("A"), lit("d")), sub(ref("A"), lit("a")), sub(ref("A"), ref("B")), sub(ref("A"), lit("c")),
                   sub(ref("A"), lit("a")), sub(G::group(ref("A")), lit("nothing"))})),
      nt("A", alt({lit("a"), lit("b"), lit("c"), lit("d"), lit("e")})),
      nt("B", lit("b")),
  });
  const auto before = testing::NamedOracle(g, 2).start();
  auto r = lower_exact_subtractions(g);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().sites, 6u);
  EXPECT_EQ(r.value().result_rules, 5u);
  EXPECT_EQ(r.value().partition_rules, 5u);
  EXPECT_EQ(testing::NamedOracle(g, 2).start(), before);
  // The first result (removing d) is the cover [0,2) [2,3) [4,5).
  const G* first = nullptr;
  for (const auto& rule : g.rules)
    if (rule.name == "__exact_sub_A_result") first = &rule.expr;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, alt({ref("__exact_sub_A_tree"), ref("__exact_sub_A_part_2"), ref("__exact_sub_A_part_4")}));
  for (const auto& rule : g.rules) {
    if (rule.name == "__exact_sub_A_tree") {
      EXPECT_EQ(rule.expr, alt({ref("__exact_sub_A_part"), ref("__exact_sub_A_part_1")}));
    }
  }
}

TEST(LowerExactSubtractions, EdgeCases) {
  // A - A removes everything: the empty choice.
  NamedGrammar all = grammar({nt("s", sub(ref("A"), ref("A"))), nt("A", alt({lit("x"), lit("y")}))});
  ASSERT_TRUE(lower_exact_subtractions(all).ok());
  EXPECT_EQ(all.rules.back().expr, alt({}));

  // Nothing to lower: unchanged, all counts zero; subtractions inside
  // terminal rules and with a literal on the left stay.
  NamedGrammar none = grammar({nt("s", sub(lit("x"), lit("y"))), {"T", sub(ref("A"), lit("x")), true, false},
                               nt("A", alt({lit("x"), lit("y")}))});
  const NamedGrammar before = none;
  auto r = lower_exact_subtractions(none);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), ExactSubtractionStats{});
  expect_rules(none, before.rules);

  // Generated names skip taken ones and sanitise the left rule's name.
  NamedGrammar names = grammar({nt("s", sub(ref("my-rule"), lit("x"))), nt("my-rule", alt({lit("x"), lit("y")})),
                                nt("__exact_sub_my_rule_part", lit("q"))});
  ASSERT_TRUE(lower_exact_subtractions(names).ok());
  EXPECT_EQ(names.rules[3].name, "__exact_sub_my_rule_part_1");
  EXPECT_EQ(sanitize_name_component("\xC3\xA9t\xC3\xA9"), "__t__");
  EXPECT_EQ(sanitize_name_component(""), "rule");
}

TEST(LowerExactSubtractions, UnknownRightRuleLeavesTheGrammarUnchanged) {
  NamedGrammar g = grammar({nt("s", sub(ref("A"), ref("Missing"))), nt("A", alt({lit("x"), lit("y")}))});
  const NamedGrammar before = g;
  auto r = lower_exact_subtractions(g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown rule referenced in exact alternative subtraction: Missing");
  expect_rules(g, before.rules);
}

TEST(LowerExactSubtractions, RightOperandSubtractionIsOneAlternative) {
  // (A - B) on the right is compared as a whole: it matches no alternative of
  // A, so nothing is removed, and the inner subtraction is no site.
  NamedGrammar g = grammar({nt("s", sub(ref("A"), sub(ref("A"), ref("B")))), nt("A", alt({lit("x"), lit("y")})),
                            nt("B", lit("x"))});
  auto r = lower_exact_subtractions(g);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().sites, 1u);
  EXPECT_EQ(g.rules.back().expr, ref("__exact_sub_A_part"));
}

}  // namespace
}  // namespace kestrix::grammar
