#include "kestrix/grammar/simplify.h"

#include <gtest/gtest.h>

#include "tests/oracle.h"

namespace kestrix::grammar {
namespace {

using G = GrammarExpr;
G lit(std::string s) { return G::literal(std::move(s)); }
G seq(std::vector<G> v) { return G::sequence(std::move(v)); }
G alt(std::vector<G> v) { return G::choice(std::move(v)); }
G none() { return G::choice({}); }
G eps() { return G::epsilon(); }
G q(G item, Quantifier quant) { return G::quantified(std::move(item), quant); }
const Quantifier kOpt = Quantifier::optional();
const Quantifier kStar = Quantifier::zero_or_more();
const Quantifier kPlus = Quantifier::one_or_more();
Quantifier range(std::uint64_t lo, std::optional<std::uint64_t> hi) { return Quantifier::range(lo, hi); }

struct Case {
  const char* what;
  G input;
  G expected;
  SimplifyStats stats;
};

TEST(SimplifyNamedGrammar, RewritesTable) {
  const G x = lit("x");
  // stats: single_sequences, single_choices, flattened_sequences,
  // flattened_choices, removed_epsilons, quantifier_rewrites
  const Case cases[] = {
      {"eps eps", seq({eps(), eps()}), eps(), {0, 0, 0, 0, 2, 0}},
      {"none absorbs", seq({lit("a"), none(), seq({eps()})}), none(), {0, 0, 0, 0, 0, 0}},
      {"none in choice", alt({none(), lit("a")}), lit("a"), {0, 1, 0, 1, 0, 0}},
      {"nested seq", seq({lit("a"), seq({lit("b"), lit("c")})}), seq({lit("a"), lit("b"), lit("c")}),
       {0, 0, 1, 0, 0, 0}},
      {"nested alt", alt({lit("a"), alt({lit("b"), lit("c")})}), alt({lit("a"), lit("b"), lit("c")}),
       {0, 0, 0, 1, 0, 0}},
      {"eps stays in choice", alt({eps(), lit("a"), lit("a")}), alt({eps(), lit("a"), lit("a")}), {}},
      {"(x+)?", q(q(x, kPlus), kOpt), q(x, kStar), {0, 0, 0, 0, 0, 1}},
      {"(x?)+", q(q(x, kOpt), kPlus), q(x, kStar), {0, 0, 0, 0, 0, 1}},
      {"(x+)+", q(q(x, kPlus), kPlus), q(x, kPlus), {0, 0, 0, 0, 0, 1}},
      {"(x?)?", q(q(x, kOpt), kOpt), q(x, kOpt), {0, 0, 0, 0, 0, 1}},
      {"(x*)*", q(q(x, kStar), kStar), q(x, kStar), {0, 0, 0, 0, 0, 1}},
      {"(x{2,3})?", q(q(x, range(2, 3)), kOpt), q(q(x, range(2, 3)), kOpt), {}},
      {"x{0,1}", q(x, range(0, 1)), q(x, kOpt), {0, 0, 0, 0, 0, 1}},
      {"(x+){0,1}", q(q(x, kPlus), range(0, 1)), q(x, kStar), {0, 0, 0, 0, 0, 2}},
      {"x{1,1}", q(x, range(1, 1)), x, {0, 0, 0, 0, 0, 1}},
      {"x{0,0}", q(x, range(0, 0)), eps(), {0, 0, 0, 0, 0, 1}},
      {"x{0,}", q(x, range(0, std::nullopt)), q(x, range(0, std::nullopt)), {}},
      {"eps{2,3}", q(eps(), range(2, 3)), q(eps(), range(2, 3)), {}},
      {"none+", q(none(), kPlus), none(), {0, 0, 0, 0, 0, 1}},
      {"none{2}", q(none(), range(2, 2)), none(), {0, 0, 0, 0, 0, 1}},
      {"none{0,4}", q(none(), range(0, 4)), eps(), {0, 0, 0, 0, 0, 1}},
      {"eps*", q(seq({eps()}), kStar), eps(), {0, 0, 0, 0, 1, 1}},
      {"group untouched", G::group(alt({alt({x})})), G::group(alt({alt({x})})), {}},
      {"single seq", seq({eps(), x}), x, {1, 0, 0, 0, 1, 0}},
      {"subtract operands", G::subtract(seq({x}), alt({x})), G::subtract(x, x), {1, 1, 0, 0, 0, 0}},
  };
  for (const auto& tc : cases) {
    SimplifyStats stats;
    G out = simplify_expr(tc.input, stats);
    EXPECT_EQ(out, tc.expected) << tc.what;
    EXPECT_EQ(stats, tc.stats) << tc.what;
  }
}

TEST(SimplifyNamedGrammar, KeepsEveryRulesLanguage) {
  NamedGrammar g;
  g.start = "s";
  g.rules.push_back({"s",
                     seq({q(q(G::ref("t"), kPlus), kOpt), alt({none(), seq({lit("a"), eps()}), alt({lit("b")})}),
                          q(seq({lit("c"), lit("d")}), range(0, 1))}),
                     false, false});
  g.rules.push_back({"t", q(alt({lit("x"), none()}), range(1, 1)), true, false});
  g.rules.push_back({"u", G::separated_sequence({{seq({lit("k")}), kOpt}}, alt({lit(",")}), true), false, false});
  const NamedGrammar before = g;
  const auto stats = simplify_named_grammar_expressions(g);
  EXPECT_NE(stats, SimplifyStats{});
  EXPECT_EQ(g.rules.size(), before.rules.size());
  EXPECT_EQ(testing::NamedOracle(g, 6).start(), testing::NamedOracle(before, 6).start());
  EXPECT_EQ(g.rules[1].expr, lit("x"));
  EXPECT_EQ(g.rules[2].expr, G::separated_sequence({{lit("k"), kOpt}}, lit(","), true));

  NamedGrammar simple = g;
  EXPECT_EQ(simplify_named_grammar_expressions(simple), SimplifyStats{});
}

}  // namespace
}  // namespace kestrix::grammar
