#include <gtest/gtest.h>

#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/right_linear.h"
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
G opt(G e) { return G::quantified(std::move(e), Quantifier::optional()); }
G star(G e) { return G::quantified(std::move(e), Quantifier::zero_or_more()); }

NamedGrammar grammar(std::vector<NamedRule> rules, std::string start = "S") {
  NamedGrammar g;
  g.rules = std::move(rules);
  g.start = std::move(start);
  return g;
}

const ExprNFA& automaton_of(const NamedRule& r) { return *r.expr.as<gx::Automaton>()->nfa; }

// Byte strings up to n accepted by the direct-regular automaton of a
// lowered grammar (terminals by id; literals and byte expressions).
Lang direct_regular_language(const GrammarDef& d, const std::string& alphabet, std::size_t n) {
  std::map<std::uint32_t, Lang> term;
  for (const auto& t : d.terminals) {
    if (const auto* l = t.as<term::Literal>()) term[t.id()] = {l->bytes};
    else if (const auto* x = t.as<term::Expr>()) term[t.id()] = testing::expr_lang(x->expr, alphabet, n);
  }
  const auto& a = *d.direct_regular_automaton;
  std::set<std::pair<std::uint32_t, std::string>> seen;
  std::vector<std::pair<std::uint32_t, std::string>> work;
  for (auto s : a.start_states) work.push_back({s, ""});
  Lang out;
  while (!work.empty()) {
    auto [s, w] = work.back();
    work.pop_back();
    if (!seen.insert({s, w}).second) continue;
    if (a.states[s].is_accepting) out.insert(w);
    for (auto e : a.states[s].epsilons) work.push_back({e, w});
    for (const auto& [t, targets] : a.states[s].transitions)
      for (const auto& piece : term[t])
        if (w.size() + piece.size() <= n)
          for (auto target : targets) work.push_back({target, w + piece});
  }
  return out;
}

Lang lowered_language(const NamedGrammar& g, const std::string& alphabet, std::size_t n) {
  auto d = lower(g);
  EXPECT_TRUE(d.ok()) << d.error().message();
  if (!d.ok()) return {};
  Lang l = testing::flat_language(d.value(), alphabet, n);
  if (d->direct_regular_automaton) {
    Lang r = direct_regular_language(d.value(), alphabet, n);
    l.insert(r.begin(), r.end());
  }
  return l;
}

TEST(RightLinearCompression, BuildsOneStatePerRuleInNameOrder) {
  NamedGrammar g = grammar({nt("S", seq({lit("a"), ref("B")})), nt("B", alt({seq({lit("b"), ref("B")}), lit("c")}))});
  ASSERT_TRUE(compress_right_linear_grammar_impl(g, 1, false));
  ASSERT_EQ(g.rules.size(), 1u);
  EXPECT_EQ(g.rules[0].name, "S");
  const ExprNFA& a = automaton_of(g.rules[0]);
  EXPECT_TRUE(a.emit_direct);
  EXPECT_TRUE(a.emit_as_direct_regular);
  EXPECT_EQ(a.symbols, (std::vector<G>{lit("b"), lit("c"), lit("a")}));
  const auto& st = a.nfa.states;
  ASSERT_EQ(st.size(), 5u);
  EXPECT_TRUE(st[2].is_accepting);
  EXPECT_EQ(st[1].transitions.at(0), std::vector<std::uint32_t>{3});
  EXPECT_EQ(st[3].epsilons, std::vector<std::uint32_t>{1});
  EXPECT_EQ(st[1].transitions.at(1), std::vector<std::uint32_t>{2});
  EXPECT_EQ(st[0].transitions.at(2), std::vector<std::uint32_t>{4});
  EXPECT_EQ(st[4].epsilons, std::vector<std::uint32_t>{1});
}

TEST(RightLinearCompression, RefusesWhatIsNotRightLinear) {
  struct Row {
    const char* what;
    NamedGrammar g;
    std::size_t least;
  } rows[] = {
      {"reference not in tail position",
       grammar({nt("S", seq({ref("B"), lit("a")})), nt("B", alt({seq({lit("b"), ref("B")}), lit("c")}))}), 1},
      {"loop over a compiled rule",
       grammar({nt("S", seq({lit("a"), star(ref("B"))})), nt("B", alt({seq({lit("b"), ref("B")}), lit("c")}))}), 1},
      {"separated sequence anywhere",
       grammar({nt("S", seq({lit("a"), ref("B")})),
                nt("B", alt({G::separated_sequence({gx::SepItem{lit("b"), std::nullopt}}, lit(","), false),
                             seq({lit("b"), ref("B")})}))}),
       1},
      {"fewer parser rules than asked", grammar({nt("S", seq({lit("a"), ref("B")})), nt("B", seq({lit("b"), ref("B")}))}),
       3},
      {"start is a terminal rule", grammar({tr("S", lit("a"))}), 0},
      {"a parser rule defined twice", grammar({nt("S", seq({lit("a"), ref("B")})), nt("B", lit("b")), nt("B", lit("c"))}),
       1},
  };
  for (auto& row : rows) {
    const NamedGrammar before = row.g;
    EXPECT_FALSE(compress_right_linear_grammar_impl(row.g, row.least, false)) << row.what;
    EXPECT_EQ(row.g.rules.size(), before.rules.size()) << row.what;
  }
  NamedGrammar ignoring = grammar({nt("S", lit("a"))});
  ignoring.ignore_terminal = "WS";
  EXPECT_FALSE(compress_right_linear_grammar_impl(ignoring, 0, false));
}

TEST(RightLinearCompression, MacrosBecomeSymbolEdges) {
  NamedGrammar g = grammar({tr("Z", lit("z")), nt("S", seq({ref("m"), ref("S")})),
                            nt("m", seq({alt({lit("x"), lit("y")}), ref("Z")})), nt("T", opt(ref("S")))},
                           "S");
  // T is unreachable but compiled; S: m S has its reference in tail position.
  g.rules.push_back(nt("U", seq({lit("u"), opt(ref("S"))})));
  ASSERT_TRUE(compress_right_linear_grammar_impl(g, 1, false));
  ASSERT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(g.rules[0].name, "Z");
  const ExprNFA& a = automaton_of(g.rules[1]);
  EXPECT_EQ(a.symbols.front(), seq({alt({lit("x"), lit("y")}), ref("Z")}));
}

TEST(RightLinearCompression, MacroSizeLimit) {
  auto body = [](std::size_t literals) {
    std::vector<G> items;
    for (std::size_t i = 0; i < literals; ++i) items.push_back(lit("a"));
    return seq(std::move(items));
  };
  for (auto [literals, is_macro] : {std::pair<std::size_t, bool>{63, true}, {64, false}}) {
    NamedGrammar g = grammar({nt("S", seq({lit("s"), ref("m")})), nt("m", body(literals)),
                              nt("d", seq({ref("m"), ref("S")}))});
    RulesByName by_name;
    for (const auto& r : g.rules) by_name[r.name] = &r;
    const auto table = discover_macros(by_name, {}, {"S", "m", "d"}, "S");
    EXPECT_EQ(table.count("m"), is_macro ? 1u : 0u) << literals;
    EXPECT_EQ(table.count("d"), 0u);  // depends on the start
    if (is_macro) {
      EXPECT_EQ(table.at("m").size, literals + 1);
    }
  }
  // Two rules that refer to each other are never macros.
  NamedGrammar g = grammar({nt("S", lit("s")), nt("p", ref("q")), nt("q", alt({ref("p"), lit("a")}))});
  RulesByName by_name;
  for (const auto& r : g.rules) by_name[r.name] = &r;
  EXPECT_TRUE(discover_macros(by_name, {}, {"S", "p", "q"}, "S").empty());
}

TEST(RightLinearCompression, KeepsTheLanguage) {
  constexpr std::size_t kLen = 5;
  NamedGrammar cases[] = {
      grammar({nt("S", seq({lit("a"), ref("B")})), nt("B", alt({seq({lit("b"), ref("B")}), lit("c")}))}),
      grammar({nt("S", alt({seq({star(lit("a")), lit("b"), ref("S")}), lit("c")}))}),
      grammar({nt("S", seq({ref("m"), opt(ref("T"))})), nt("m", alt({lit("a"), lit("b")})),
               nt("T", seq({lit("c"), ref("S")}))}),
      grammar({tr("W", alt({lit("a"), lit("ab")})), nt("S", alt({seq({ref("W"), ref("S")}), seq({lit("c"), ref("U")})})),
               nt("U", alt({G::epsilon(), seq({lit("b"), ref("S")})}))}),
  };
  for (auto& g : cases) {
    const Lang before = testing::NamedOracle(g, kLen).start();
    ASSERT_TRUE(compress_right_linear_grammar_impl(g, 1, false));
    EXPECT_EQ(testing::NamedOracle(g, kLen).start(), before);
    EXPECT_EQ(lowered_language(g, "abc", kLen), before);
  }
}

TEST(RightLinearCompression, LoopsDoNotLeakIntoSiblingAlternatives) {
  // S = x* y B | c, B a tail reference: after an x, only x or y may follow.
  NamedGrammar g = grammar({nt("S", alt({seq({star(lit("x")), lit("y"), ref("B")}), lit("c")})),
                            nt("B", alt({seq({lit("b"), ref("B")}), lit("b")}))});
  const Lang before = testing::NamedOracle(g, 4).start();
  ASSERT_TRUE(compress_right_linear_grammar_impl(g, 1, false));
  const Lang after = lowered_language(g, "xycb", 4);
  EXPECT_EQ(after.count("xc"), 0u);
  EXPECT_EQ(after.count("xyb"), 1u);
  EXPECT_EQ(after, before);
}

TEST(RightLinearCompression, ProfileLine) {
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  NamedGrammar g = grammar({nt("S", seq({lit("a"), ref("B")})), nt("B", alt({seq({lit("b"), ref("B")}), lit("c")}))});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(compress_right_linear_grammar_impl(g, 1, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kestrix/profile][right_linear_compression] selected=true input_rules=2 parser_rules=2 macros=0 "
            "nfa_states=5 nfa_transitions=5\n");
}

// A chain r0 .. r{n-1}: r_i = "a" r_{i+1} | "b", the last one looping on
// itself, so none is a macro and every one is a compiled state.
std::vector<NamedRule> chain(const std::string& prefix, std::size_t n) {
  std::vector<NamedRule> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string next = prefix + std::to_string(i + 1 < n ? i + 1 : i);
    out.push_back(nt(prefix + std::to_string(i), alt({seq({lit("a"), ref(next)}), lit("b")})));
  }
  return out;
}

TEST(LargeRightLinearCompression, WholeGrammarFirst) {
  NamedGrammar g = grammar(chain("r", 40), "r0");
  ASSERT_TRUE(compress_large_right_linear_grammar(g));
  ASSERT_EQ(g.rules.size(), 1u);
  EXPECT_EQ(g.rules[0].name, "r0");
  NamedGrammar small = grammar(chain("r", 31), "r0");
  EXPECT_FALSE(compress_large_right_linear_grammar(small));
}

TEST(LargeRightLinearCompression, SwitchesTurnItOff) {
  struct Row {
    const char* variable;
    std::optional<std::string> value;
    bool compresses;
  } rows[] = {
      {"KESTRIX_GLR_TABLE_CONSTRUCTION", "  LALR ", false},
      {"KESTRIX_GLR_TABLE_CONSTRUCTION", "legacy-row-bisim", false},
      {"KESTRIX_GLR_TABLE_CONSTRUCTION", "lalr1", true},
      {"KESTRIX_DISABLE_RIGHT_LINEAR_COMPRESSION", "YES", false},
      {"KESTRIX_DISABLE_RIGHT_LINEAR_COMPRESSION", "0", true},
      {"KESTRIX_DISABLE_RIGHT_LINEAR_COMPRESSION", "", true},
  };
  for (const auto& row : rows) {
    ScopedEnv env(row.variable, row.value);
    NamedGrammar g = grammar(chain("r", 40), "r0");
    EXPECT_EQ(compress_large_right_linear_grammar(g), row.compresses) << row.variable << "=" << *row.value;
  }
}

NamedGrammar regional(bool taken_name) {
  // S = r0 | q "z" | "w": q is not right-linear (a reference before "z"), so
  // the whole grammar does not compress; alternative 0 reaches a 33-rule
  // region.
  std::vector<NamedRule> rules = {nt("S", alt({ref("r0"), seq({ref("q"), lit("z")}), lit("w")})),
                                  nt("q", alt({seq({ref("q"), lit("a")}), lit("b")})), nt("lost", lit("l"))};
  for (auto& r : chain("r", 33)) rules.push_back(std::move(r));
  if (taken_name) rules.push_back(nt("__kestrix_regular_region_0", lit("t")));
  return grammar(std::move(rules));
}

TEST(LargeRightLinearCompression, CompressesOneRegion) {
  for (bool taken : {false, true}) {
    NamedGrammar g = regional(taken);
    const Lang before = testing::NamedOracle(g, 5).start();
    ASSERT_TRUE(compress_large_right_linear_grammar(g));
    const std::string name = taken ? "__kestrix_regular_region_1" : "__kestrix_regular_region_0";
    EXPECT_EQ(g.rules.front().expr.as<gx::Choice>()->items[0], ref(name));
    ASSERT_EQ(g.rules.size(), 3u);  // S, q and the region rule, last
    EXPECT_EQ(g.rules[1].name, "q");
    EXPECT_EQ(g.rules[2].name, name);
    EXPECT_TRUE(g.rules[2].is_internal);
    EXPECT_TRUE(automaton_of(g.rules[2]).emit_direct);
    EXPECT_FALSE(automaton_of(g.rules[2]).emit_as_direct_regular);
    EXPECT_EQ(testing::NamedOracle(g, 5).start(), before);
    EXPECT_EQ(lowered_language(g, "abzw", 5), before);
  }
}

TEST(LargeRightLinearCompression, ProfileLine) {
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE_SUMMARY", "");
  NamedGrammar g = regional(false);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(compress_large_right_linear_grammar(g));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kestrix/profile][right_linear_partial_compression] selected=true compressed_rules=33 "
            "remaining_parser_rules=3\n");
}

TEST(LargeRightLinearCompression, GivesUpWithoutAChoiceOrOnAMissingName) {
  NamedGrammar no_choice = regional(false);
  no_choice.rules[0].expr = seq({ref("r0"), ref("q")});
  EXPECT_FALSE(compress_large_right_linear_grammar(no_choice));
  NamedGrammar partitioned = regional(false);
  partitioned.default_lexer_partition = "p";
  EXPECT_FALSE(compress_large_right_linear_grammar(partitioned));
  // Alternative 0 reaches an undefined name; alternative 1 the region.
  NamedGrammar missing = regional(false);
  missing.rules[0].expr = alt({seq({lit("m"), ref("nowhere")}), ref("r0"), seq({ref("q"), lit("z")})});
  ASSERT_TRUE(compress_large_right_linear_grammar(missing));
  EXPECT_EQ(missing.rules[0].expr.as<gx::Choice>()->items[1], ref("__kestrix_regular_region_0"));
}

TEST(RetainReachableRules, BreadthFirstFromStart) {
  NamedGrammar g = grammar({nt("S", ref("a")), nt("x", lit("x")), nt("a", seq({ref("b"), ref("undefined")})),
                            nt("b", lit("b"))});
  retain_reachable_rules(g);
  std::vector<std::string> names;
  for (const auto& r : g.rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"S", "a", "b"}));
  g.start = "none";
  retain_reachable_rules(g);
  EXPECT_TRUE(g.rules.empty());
}

}  // namespace
}  // namespace kestrix::grammar
