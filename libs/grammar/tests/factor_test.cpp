#include <gtest/gtest.h>

#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/lower.h"
#include "support/env_guard.h"
#include "tests/oracle.h"

namespace kestrix::grammar {
namespace {

using G = GrammarExpr;
using testing::Lang;
using testing::ScopedEnv;

NamedRule nt(std::string name, G e) { return {std::move(name), std::move(e), false, false}; }
NamedRule tr(std::string name, G e) { return {std::move(name), std::move(e), true, false}; }
G lit(std::string s) { return G::literal(std::move(s)); }
G ref(std::string s) { return G::ref(std::move(s)); }
G seq(std::vector<G> v) { return G::sequence(std::move(v)); }
G alt(std::vector<G> v) { return G::choice(std::move(v)); }
G member(std::string key, std::string value) { return seq({lit(std::move(key)), lit(":"), ref(std::move(value))}); }

NamedGrammar grammar(std::vector<NamedRule> rules, std::string start = "s") {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}

std::vector<std::string> names(const NamedGrammar& g) {
  std::vector<std::string> out;
  for (const auto& r : g.rules) out.push_back(r.name);
  return out;
}

const G& body(const NamedGrammar& g, const std::string& name) {
  for (const auto& r : g.rules)
    if (r.name == name) return r.expr;
  static const G none;
  ADD_FAILURE() << "no rule " << name;
  return none;
}

Lang lowered(const NamedGrammar& g, std::size_t n) {
  auto d = lower(g);
  EXPECT_TRUE(d.ok()) << d.error().message();
  return d.ok() ? testing::flat_language(d.value(), "abxyz:{},", n) : Lang{};
}

TEST(ChoiceFactoring, FastPathAndProfileLine) {
  ScopedEnv profile("KESTRIX_PROFILE_NAMED_FACTORING", "");
  const NamedGrammar g = grammar({nt("s", alt({lit("a"), lit("b"), lit("x")})), tr("_T", alt({lit("a"), lit("b")}))});
  ::testing::internal::CaptureStderr();
  const NamedGrammar out = factor_named_grammar(g);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rules.size(), 2u);
  EXPECT_EQ(out.rules[0].expr, g.rules[0].expr);
  EXPECT_EQ(err.rfind("[kestrix/profile][named_factoring] input_rules=2 output_rules=2 fast_path=true elapsed_ms=", 0),
            0u)
      << err;
}

TEST(ChoiceFactoring, MergesRepeatedDefinitions) {
  ScopedEnv profile("KESTRIX_PROFILE_NAMED_FACTORING", "1");
  NamedGrammar g = grammar({nt("a", lit("x")), nt("s", ref("a")), nt("a", alt({lit("y"), lit("z")}))}, "s");
  g.ignore_terminal = "WS";
  ::testing::internal::CaptureStderr();
  const NamedGrammar out = factor_named_grammar(g);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(names(out), (std::vector<std::string>{"a", "s"}));
  EXPECT_EQ(body(out, "a"), alt({lit("x"), alt({lit("y"), lit("z")})}));
  EXPECT_EQ(out.ignore_terminal, std::optional<std::string>("WS"));
  EXPECT_NE(err.find("input_rules=3 output_rules=2 fast_path=false"), std::string::npos) << err;
}

TEST(ChoiceFactoring, SafeAlternativesMoveIntoASharedHelper) {
  NamedGrammar g = grammar({nt("s", seq({ref("_a"), ref("_b")})), nt("_a", alt({lit("x"), lit("y"), lit("z")})),
                            nt("_b", alt({lit("x"), lit("y"), lit("z")})), nt("_c", alt({lit("x"), seq({lit("y"), ref("_c")})}))});
  const NamedGrammar out = factor_named_grammar(g);
  EXPECT_EQ(names(out), (std::vector<std::string>{"s", "___a_safe", "_a", "_b", "_c"}));
  EXPECT_EQ(body(out, "_a"), ref("___a_safe"));
  EXPECT_EQ(body(out, "_b"), ref("___a_safe"));
  EXPECT_EQ(body(out, "___a_safe"), alt({lit("x"), lit("y"), lit("z")}));
  // _c is recursive: its one safe alternative stays in place.
  EXPECT_EQ(body(out, "_c"), alt({lit("x"), seq({lit("y"), ref("_c")})}));
}

TEST(ChoiceFactoring, RegexFeaturesAndNestedChoicesAreLeftAlone) {
  NamedGrammar g = grammar({nt("s", ref("_a")), nt("_a", alt({lit("x"), G::char_class("a-z", false, false)})),
                            nt("_b", G::intersect(alt({lit("x"), lit("y")}), lit("x"))),
                            nt("_c", G::group(alt({lit("x"), lit("y")})))});
  const NamedGrammar out = factor_named_grammar(g);
  EXPECT_EQ(out.rules.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out.rules[i].expr, g.rules[i].expr) << i;
}

TEST(ChoiceFactoring, TakenHelperNameGetsACounter) {
  NamedGrammar g = grammar({nt("s", ref("_a")), nt("___a_safe", lit("q")), nt("___a_safe_1", lit("r")),
                            nt("_a", alt({lit("x"), lit("y")}))});
  const NamedGrammar out = factor_named_grammar(g);
  EXPECT_EQ(body(out, "_a"), ref("___a_safe_2"));
}

TEST(ChoiceFactoring, MembersGroupByValueInFirstOccurrenceOrder) {
  // v and w are recursive, so members referencing them are unsafe.
  NamedGrammar g = grammar({
      nt("s", ref("_o")),
      nt("v", alt({lit("a"), seq({lit("{"), ref("_o"), lit("}")})})),
      nt("w", alt({lit("b"), seq({lit("{"), ref("_o"), lit("}")})})),
      nt("_o", alt({member("x", "w"), member("y", "v"), member("z", "w"),
                    seq({lit("x"), lit("y"), lit("z"), lit(":"), ref("v")}), seq({ref("v"), lit(":"), ref("v")}),
                    lit("a")})),
  });
  const NamedGrammar out = factor_named_grammar(g);
  // Safe "a" first; then the w group (first seen), the v group, then the
  // member whose key is unsafe.
  EXPECT_EQ(body(out, "_o"),
            alt({lit("a"), seq({ref("___o_keys"), lit(":"), ref("w")}), seq({ref("___o_keys_1"), lit(":"), ref("v")}),
                 seq({ref("v"), lit(":"), ref("v")})}));
  EXPECT_EQ(body(out, "___o_keys"), alt({lit("x"), lit("z")}));
  EXPECT_EQ(body(out, "___o_keys_1"), alt({lit("y"), seq({lit("x"), lit("y"), lit("z")})}));
  EXPECT_EQ(names(out), (std::vector<std::string>{"s", "v", "w", "___o_keys", "___o_keys_1", "_o"}));
  EXPECT_EQ(lowered(out, 5), lowered(g, 5));
}

TEST(ChoiceFactoring, SingleMemberKeysInlineOrHelper) {
  NamedGrammar g = grammar({
      nt("s", ref("_o")), nt("v", alt({lit("a"), seq({lit("{"), ref("_o"), lit("}")})})),
      nt("_o", alt({seq({lit("x"), lit("y"), lit(":"), ref("v")}), lit("b")})),
      nt("_p", alt({seq({lit("x"), lit("y"), lit("z"), lit(":"), ref("v")}), lit("b")})),
  });
  const NamedGrammar out = factor_named_grammar(g);
  // A two-child key stays a sequence inline (a fresh Sequence node of its own).
  EXPECT_EQ(body(out, "_o"), alt({lit("b"), seq({seq({lit("x"), lit("y")}), lit(":"), ref("v")})}));
  EXPECT_EQ(body(out, "_p"), alt({lit("b"), seq({ref("___p_key"), lit(":"), ref("v")})}));
  EXPECT_EQ(body(out, "___p_key"), seq({lit("x"), lit("y"), lit("z")}));
}

TEST(ChoiceFactoring, SubtractionOperandsKeepTheirAlternatives) {
  // Exact subtraction removes "x" from _a; factoring _a (or _b) into a helper
  // would leave it nothing to remove.
  NamedGrammar g = grammar({nt("s", G::subtract(ref("_a"), ref("_b"))), nt("_a", alt({lit("x"), lit("y"), lit("z")})),
                            nt("_b", alt({lit("x"), lit("a")})), nt("t", G::subtract(ref("_a"), alt({lit("y"), lit("z")})))});
  const NamedGrammar out = factor_named_grammar(g);
  for (std::size_t i = 0; i < g.rules.size(); ++i) EXPECT_EQ(out.rules[i].expr, g.rules[i].expr) << i;
  EXPECT_EQ(lowered(out, 2), (Lang{"y", "z"}));
}

TEST(ChoiceFactoring, KeepsTheLanguage) {
  const NamedGrammar cases[] = {
      grammar({nt("s", ref("_l")), nt("_l", alt({lit("a"), seq({lit("b"), ref("_l")}), lit("x"), lit("y")}))}),
      grammar({nt("s", seq({ref("_o"), ref("_o")})),
               nt("_o", alt({member("x", "v"), member("y", "v"), lit("a"), lit("b")})),
               nt("v", alt({lit("z"), seq({lit("{"), ref("v")})}))}),
      grammar({nt("s", G::quantified(ref("_q"), Quantifier::zero_or_more())),
               nt("_q", G::quantified(alt({lit("a"), lit("b"), seq({lit("x"), ref("s")})}), Quantifier::optional()))}),
  };
  for (const auto& g : cases) EXPECT_EQ(lowered(factor_named_grammar(g), 4), lowered(g, 4));
}

TEST(ChoiceFactoring, DeepNestingDoesNotExhaustTheStack) {
  G e = alt({lit("a"), lit("b")});
  for (int i = 0; i < 5000; ++i) e = G::quantified(std::move(e), Quantifier::optional());
  NamedGrammar g = grammar({nt("s", ref("_d")), nt("_d", std::move(e))});
  const NamedGrammar out = factor_named_grammar(g);
  EXPECT_EQ(out.rules.size(), 2u);
  EXPECT_FALSE(contains_regex_features(out.rules[1].expr));
}

}  // namespace
}  // namespace kestrix::grammar
