// Terminal expression compiler: the exclusion plan, the single-expression
// NFA road, nested group-operation materialisation with its caches, and
// expression graphs. Languages are checked against the slow oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "expr_oracle.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/compile/expression_graph.h"
#include "kestrix/lexer/compile/nested_group_ops.h"
#include "kestrix/lexer/compile/plan.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "nfa_builder.h"

namespace kestrix::lexer {
namespace {

using testing::all_strings;
using testing::matches;

Expr lit(std::string_view s) { return Expr::literal(s); }
Expr cls(std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }

bool dfa_accepts(const DFA& d, std::string_view s) { return !testing::run(d, s).empty(); }

void expect_same_language(const DFA& d, const Expr& e, std::size_t len = 5, std::string_view alphabet = "abc") {
  for (const std::string& s : all_strings(len, alphabet)) {
    EXPECT_EQ(dfa_accepts(d, s), matches(e, s)) << e.debug() << " on \"" << s << "\"";
  }
}

template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& e) {
    return e.message();
  }
  return "<no stop>";
}

// ----- exclusion plan -----

TEST(ExclusionPlan, SplitsTopLevelOperationsIntoInternalGroups) {
  const Expr a = lit("a"), b = lit("b"), c = lit("c"), d = lit("d"), e = lit("e");
  {
    ExclusionCompilePlan p = build_exclusion_compile_plan_with_labels({Expr::exclude(a, b)}, std::nullopt);
    EXPECT_EQ(p.visible_groups, 1u);
    EXPECT_EQ(p.exprs, (std::vector<Expr>{a, b}));
    EXPECT_EQ(p.exclusions, (GroupPlanMap{{0, {1}}}));
    EXPECT_TRUE(p.intersections.empty());
    EXPECT_FALSE(p.labels.has_value());
  }
  {
    ExclusionCompilePlan p = build_exclusion_compile_plan_with_labels(
        {Expr::intersect(Expr::exclude(a, b), c)}, std::vector<std::string>{"t"});
    EXPECT_EQ(p.exprs, (std::vector<Expr>{a, b, c}));
    ASSERT_TRUE(p.labels.has_value());
    EXPECT_EQ(*p.labels, (std::vector<ProductComponentProfileLabel>{{"t", "visible", false},
                                                                    {"t::exclude#0", "internal_exclusion", false},
                                                                    {"t::intersect#0", "internal_intersection", false}}));
    EXPECT_EQ(p.exclusions, (GroupPlanMap{{0, {1}}}));
    EXPECT_EQ(p.intersections, (GroupPlanMap{{0, {2}}}));
  }
  {
    ExclusionCompilePlan p = build_exclusion_compile_plan_with_labels(
        {Expr::exclude(a, b), Expr::exclude(Expr::exclude(c, d), e)}, std::vector<std::string>{"a", "c"});
    EXPECT_EQ(p.exprs, (std::vector<Expr>{a, c, b, d, e}));
    EXPECT_EQ(p.exclusions, (GroupPlanMap{{0, {2}}, {1, {3, 4}}}));
    std::vector<std::string> names;
    for (const auto& l : *p.labels) names.push_back(l.label);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "a::exclude#0", "c::exclude#0", "c::exclude#1"}));
  }
}

TEST(ExclusionPlan, NestedOperandsBecomeDfaLeavesAndSharedIsOpenedOnlyAroundOperations) {
  const Expr a = cls("ab"), b = lit("b"), c = lit("a");
  ExclusionCompilePlan nested = build_exclusion_compile_plan_with_labels({Expr::exclude(a, Expr::exclude(b, c))}, std::nullopt);
  ASSERT_EQ(nested.exprs.size(), 2u);
  EXPECT_EQ(nested.exprs[1].kind(), Expr::Kind::Dfa);

  ExclusionCompilePlan opened =
      build_exclusion_compile_plan_with_labels({Expr::shared(Expr::exclude(a, b))}, std::vector<std::string>{"x"});
  EXPECT_EQ(opened.exprs, (std::vector<Expr>{a, b}));

  ExclusionCompilePlan kept = build_exclusion_compile_plan_with_labels({Expr::shared(a)}, std::vector<std::string>{"x"});
  EXPECT_EQ(kept.exprs[0].kind(), Expr::Kind::Shared);
  EXPECT_TRUE((*kept.labels)[0].shared);
  EXPECT_TRUE(kept.exclusions.empty());

  ExclusionCompilePlan empty = build_exclusion_compile_plan_with_labels({}, std::nullopt);
  EXPECT_EQ(empty.visible_groups, 0u);
  EXPECT_TRUE(empty.exprs.empty());

  EXPECT_EQ(invariant_message([&] {
              build_exclusion_compile_plan_with_labels({a, b}, std::vector<std::string>{"1", "2", "3"});
            }),
            "visible profile labels must match expression count");
}

TEST(ExclusionPlan, TreeWalks) {
  const Expr op = Expr::exclude(lit("a"), lit("b"));
  const Expr e = Expr::seq({op, Expr::repeat(Expr::shared(Expr::intersect(lit("a"), op)), 0, 2)});
  EXPECT_EQ(group_op_node_count(e), 3u);
  EXPECT_TRUE(expr_contains_group_op(e));
  EXPECT_TRUE(expr_is_shared(e));
  EXPECT_FALSE(expr_is_shared(op));
  EXPECT_FALSE(expr_contains_group_op(lit("ab")));
}

// ----- single-expression compile -----

TEST(SingleExprCompile, MatchesOracleOnRandomExpressions) {
  std::mt19937 rng(7);
  for (int i = 0; i < 150; ++i) {
    const Expr e = testing::random_expr(rng, 3);
    const DFA d = compile_single_expr_dfa(e);
    expect_same_language(d, e, 5);
    ASSERT_EQ(d.num_groups(), 1u) << e.debug();
  }
}

TEST(SingleExprCompile, RepeatEdgeCases) {
  const Expr a = lit("a");
  const std::vector<Expr> cases = {
      Expr::repeat(a, 0, 0),                        // only the empty string
      Expr::repeat(a, 3, 2),                        // nothing
      Expr::repeat(a, 5, 5),                        // blocks of 4 and 1
      Expr::repeat(a, 0, 5),                        // up-to chain
      Expr::repeat(a, 2, 7),
      Expr::repeat(Expr::choice({a, lit("")}), 1, std::nullopt),  // nullable loop body
      Expr::repeat(Expr::seq({a, lit("b")}), 0, 40),
  };
  for (const Expr& e : cases) expect_same_language(compile_single_expr_dfa(e), e, 8, "ab");
  // The empty choice matches nothing, not even the empty string, alone, as
  // one alternative of another choice, inside a sequence or under a repeat.
  EXPECT_FALSE(expr_accepts_empty(Expr::choice({})));
  const std::vector<std::pair<Expr, std::vector<std::string>>> empty_choice_cases = {
      {Expr::choice({}), {}},
      {Expr::choice({a, Expr::choice({})}), {"a"}},
      {Expr::seq({a, Expr::choice({})}), {}},
      {Expr::repeat(Expr::choice({}), 0, std::nullopt), {""}},
      {Expr::repeat(Expr::choice({}), 1, std::nullopt), {}},
  };
  for (const auto& [e, accepted] : empty_choice_cases) {
    const DFA d = compile_single_expr_dfa(e);
    for (const std::string& s : all_strings(3, "ab")) {
      const bool want = std::find(accepted.begin(), accepted.end(), s) != accepted.end();
      EXPECT_EQ(dfa_accepts(d, s), want) << e.debug() << " on \"" << s << "\"";
    }
  }
}

TEST(SingleExprCompile, RepeatBlocksAreSharedNotUnrolled) {
  // 0..1000 copies of one byte need O(1000) NFA states, not O(1000^2).
  NFA nfa;
  nfa.states = build_states(2);
  append_compiled_expr(Expr::repeat(lit("a"), 0, 1000), nfa, 0, 1);
  EXPECT_LT(nfa.states.size(), 2100u);
}

TEST(SingleExprCompile, DfaLeafContributesItsGroupZeroLanguageWithEpsilonEdges) {
  // Group 0 accepts "a" (reached through an epsilon edge) and group 1 accepts "b".
  DFA d(3);
  d.ensure_group_capacity(2);
  d.add_epsilon_transition(0, 1);
  d.add_transition(1, 'a', 2);
  d.add_transition(0, 'b', 2);
  BitSet f(2);
  f.set(0);
  d.overwrite_state_metadata(2, f, BitSet(2));
  BitSet g1(2);
  g1.set(1);
  d.overwrite_state_metadata(0, g1, BitSet(2));  // group 1 also accepts the empty string
  const Expr leaf = Expr::seq({Expr::dfa(std::make_shared<const DFA>(std::move(d))), lit("c")});
  const DFA out = compile_single_expr_dfa(leaf);
  EXPECT_TRUE(dfa_accepts(out, "ac"));
  EXPECT_TRUE(dfa_accepts(out, "bc"));  // b leads to state 2, which finalizes group 0
  EXPECT_FALSE(dfa_accepts(out, "c"));  // group 1's empty match is not group 0's language
}

TEST(SingleExprCompile, PrefixTrieSharesStatesAndKeepsGroups) {
  NFA nfa;
  nfa.states = build_states(1);
  append_prefix_shared_expressions(nfa, {{0, lit("abc")}, {1, lit("abd")}, {2, Expr::seq({lit("ab"), cls("xy")})}});
  // Shared a, b; then c, d and the class: 1 + 2 + 3 states.
  EXPECT_EQ(nfa.states.size(), 6u);
  nfa.condense_epsilon_sccs();
  const DFA d = nfa.to_minimized_dfa();
  EXPECT_EQ(testing::run(d, "abc"), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(testing::run(d, "abd"), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(testing::run(d, "aby"), (std::vector<std::uint64_t>{2}));
}

TEST(SingleExprCompile, GroupOperationsStopAndHugeRepeatsHitTheBudget) {
  NFA nfa;
  nfa.states = build_states(2);
  EXPECT_EQ(invariant_message([&] { append_compiled_expr(Expr::intersect(lit("a"), lit("a")), nfa, 0, 1); }),
            "nested Expr::Intersect must be lowered before NFA compilation");
  EXPECT_EQ(invariant_message([&] { append_compiled_expr(Expr::exclude(lit("a"), lit("a")), nfa, 0, 1); }),
            "nested Expr::Exclude must be lowered before NFA compilation");
  auto r = base::catch_compilation_resource_limit([] { return compile_single_expr_dfa(Expr::repeat(lit("a"), 0, 1000000)); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "terminal expression NFA exceeded its budget of 1048576 states");
}

TEST(SingleExprCompile, ByteSetsAndNullability) {
  const Expr e = Expr::seq({lit("ab"), Expr::intersect(cls("xyz"), cls("yzw")), Expr::exclude(lit("q"), lit("r"))});
  EXPECT_EQ(expr_u8set(e), U8Set::from_bytes("abyzq"));
  EXPECT_FALSE(expr_accepts_empty(e));
  EXPECT_TRUE(expr_accepts_empty(Expr::exclude(Expr::repeat(lit("a"), 0, 3), lit("b"))));
  EXPECT_FALSE(expr_accepts_empty(Expr::exclude(lit(""), Expr::epsilon())));
}

// ----- nested group operations -----

TEST(NestedGroupOps, EqualOperationsCompileOnce) {
  const Expr op = Expr::exclude(cls("abc"), lit("b"));
  NestedGroupOpCache cache;
  const Expr m = materialize_nested_group_ops(Expr::seq({op, lit("x"), op}), cache);
  EXPECT_EQ(cache.misses, 1u);
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_FALSE(expr_contains_group_op(m));
  expect_same_language(compile_single_expr_dfa(m), Expr::seq({op, lit("x"), op}), 4, "abcx");

  const Expr plain_shared = Expr::shared(lit("ab"));
  NestedGroupOpCache c2;
  const Expr same = materialize_nested_group_ops(plain_shared, c2);
  EXPECT_EQ(same.as<expr::Shared>()->node, plain_shared.as<expr::Shared>()->node);
  const Expr replaced = materialize_nested_group_ops(Expr::shared(Expr::seq({lit("a"), op})), c2);
  ASSERT_EQ(replaced.kind(), Expr::Kind::Shared);  // a new payload, so shared DAGs stay DAGs
  EXPECT_EQ(replaced.as<expr::Shared>()->node->expr.kind(), Expr::Kind::Seq);
  EXPECT_FALSE(expr_contains_group_op(replaced));
}

TEST(NestedGroupOps, NestedOperationsKeepTheirLanguage) {
  const std::vector<Expr> cases = {
      Expr::seq({lit("a"), Expr::exclude(Expr::repeat(cls("ab"), 1, 3), Expr::seq({lit("b"), lit("b")}))}),
      Expr::repeat(Expr::intersect(Expr::repeat(cls("ab"), 0, 2), Expr::seq({cls("a"), cls("ab")})), 1, 3),
      Expr::exclude(Expr::repeat(cls("abc"), 0, 3), Expr::exclude(Expr::repeat(lit("a"), 1, std::nullopt), lit("aa"))),
  };
  for (const Expr& e : cases) expect_same_language(compile_terminal_expr_dfa(e), e, 6);
}

TEST(NestedGroupOps, SharedDuplicateCacheThresholdsAndPrewarmLayers) {
  const Expr d2 = Expr::exclude(cls("ab"), lit("a"));
  const Expr d1 = Expr::intersect(Expr::seq({d2, lit("c")}), Expr::seq({cls("b"), lit("c")}));
  std::vector<Expr> exprs;
  std::map<std::uint32_t, std::vector<std::size_t>> parts;
  for (std::size_t i = 0; i < 63; ++i) {
    exprs.push_back(Expr::seq({lit("x"), d1}));
    parts[static_cast<std::uint32_t>(i)] = {i};
  }
  EXPECT_EQ(shared_duplicate_nested_group_op_cache(exprs, parts), nullptr);

  exprs.push_back(lit("y"));
  parts[63] = {63};
  auto cache = shared_duplicate_nested_group_op_cache(exprs, parts);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->duplicated.size(), 2u);  // d1 and d2 (inside d1)
  EXPECT_FALSE(cache->fully_prewarmed());
  prewarm_shared_duplicate_nested_group_ops(cache);
  EXPECT_TRUE(cache->fully_prewarmed());

  NestedGroupOpCache local;
  local.shared_cache = cache;
  local.require_prewarmed = true;
  const Expr m = materialize_nested_group_ops(exprs[0], local);
  EXPECT_EQ(local.hits, 1u);
  EXPECT_EQ(local.misses, 0u);
  expect_same_language(compile_single_expr_dfa(m), exprs[0], 4, "abcx");

  auto fresh = shared_duplicate_nested_group_op_cache(exprs, parts);
  NestedGroupOpCache strict;
  strict.shared_cache = fresh;
  strict.require_prewarmed = true;
  EXPECT_EQ(invariant_message([&] { materialize_nested_group_ops(exprs[0], strict); }),
            "shared nested group-op cache must be prewarmed before parallel compilation");
}

TEST(NestedGroupOps, LiftAndRebuild) {
  const Expr a = lit("a"), b = lit("b"), l = cls("xy"), r = cls("yz");
  auto lifted = lift_single_nested_intersection(Expr::seq({a, Expr::intersect(l, r), b}));
  ASSERT_TRUE(lifted.has_value());
  EXPECT_EQ(*lifted, Expr::intersect(optimize(Expr::seq({a, l, b})), optimize(Expr::seq({a, r, b}))));
  EXPECT_FALSE(lift_single_nested_intersection(Expr::seq({Expr::intersect(l, r), Expr::intersect(l, r)})).has_value());
  EXPECT_FALSE(lift_single_nested_intersection(Expr::intersect(l, r)).has_value());

  const std::vector<Expr> ex = {a, b, l, r};
  auto rebuilt = rebuild_single_visible_group_expression(ex, {{0, {1, 2}}}, {{0, {3}}});
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(*rebuilt, optimize(Expr::intersect(Expr::exclude(Expr::exclude(a, b), l), r)));
  EXPECT_FALSE(rebuild_single_visible_group_expression(ex, {{1, {2}}}, {}).has_value());
  EXPECT_FALSE(rebuild_single_visible_group_expression(ex, {{0, {1}}}, {}).has_value());  // groups 2, 3 unused
  EXPECT_FALSE(rebuild_single_visible_group_expression({}, {}, {}).has_value());
}

// ----- expression graphs -----

finite_automata::NFA graph(std::size_t n) {
  finite_automata::NFA g = finite_automata::NFA::empty();
  for (std::size_t i = 0; i < n; ++i) g.add_state();
  return g;
}

TEST(ExpressionGraph, ConcatenatesSymbolLanguagesAlongPaths) {
  // 0 -ab-> 1 -(c|"")-> 2 (accepting), 1 -x-> 1; duplicate targets allowed.
  const std::vector<Expr> symbols = {lit("ab"), Expr::choice({lit("c"), lit("")}), lit("x")};
  finite_automata::NFA g = graph(3);
  g.start_states = {0};
  g.add_transition(0, 0, 1);
  g.add_transition(0, 0, 1);
  g.add_transition(1, 1, 2);
  g.add_transition(1, 2, 1);
  g.states[2].is_accepting = true;
  auto r = compile_expression_labeled_nfa(g, symbols);
  ASSERT_TRUE(r.ok()) << r.error();
  const Expr language = Expr::seq({lit("ab"), Expr::repeat(lit("x"), 0, std::nullopt), Expr::choice({lit("c"), lit("")})});
  expect_same_language(r.value(), language, 6, "abcx");
}

TEST(ExpressionGraph, RejectsBadIdsWithMessages) {
  const std::vector<Expr> symbols(5, lit("a"));
  struct Case {
    std::function<void(finite_automata::NFA&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& g) { g.start_states.clear(); }, "expression-labelled NFA has no start state"},
      {[](auto& g) { g.add_transition(0, -1, 1); }, "NFA has invalid negative symbol label -1"},
      {[](auto& g) { g.add_transition(0, 5, 1); }, "NFA symbol label 5 is out of range for 5 symbols"},
      {[](auto& g) { g.add_transition(0, 1, 9); }, "NFA target state 9 is out of range"},
      {[](auto& g) { g.add_epsilon(1, 7); }, "NFA epsilon target 7 is out of range"},
      {[](auto& g) { g.start_states.push_back(4); }, "NFA start state 4 is out of range"},
  };
  for (const Case& c : cases) {
    finite_automata::NFA g = graph(2);
    g.start_states = {0};
    c.edit(g);
    auto r = compile_expression_labeled_nfa(g, symbols);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace kestrix::lexer
