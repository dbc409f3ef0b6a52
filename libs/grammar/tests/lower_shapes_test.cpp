// Shapes of the rules the lowering emits: repetition trees, automaton
// emission, memoisation and the environment settings. These reach into the
// lowering state through its private header.
#include <cstdlib>

#include <gtest/gtest.h>

#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/grammar/lower.h"
#include "src/lowerer.h"

namespace kestrix::grammar {
namespace {

using G = GrammarExpr;
using N = std::vector<Symbol>;
Symbol n(std::uint32_t id) { return Symbol::nonterminal(id); }
Symbol t(std::uint32_t id) { return Symbol::terminal(id); }

std::vector<N> rhs_of(const Lowerer& l, std::uint32_t lhs) {
  std::vector<N> out;
  for (const auto& r : l.rules)
    if (r.lhs == lhs) out.push_back(r.rhs);
  return out;
}

LoweringOptions shape(RepeatTreeShape s) { return {OrderedObjectShape::Left, s, false}; }

TEST(RepeatTrees, ExactBalancedHalves) {
  Lowerer l(shape(RepeatTreeShape::Balanced));
  const auto x5 = l.repeat_exact_nonterminal(t(0), 5, RepeatTreeShape::Balanced);
  const auto x2 = l.repeat_exact_cache.at({t(0), 2}), x3 = l.repeat_exact_cache.at({t(0), 3});
  const auto x1 = l.repeat_exact_cache.at({t(0), 1});
  EXPECT_EQ(rhs_of(l, x5), (std::vector<N>{{n(x2), n(x3)}}));
  EXPECT_EQ(rhs_of(l, x2), (std::vector<N>{{n(x1), n(x1)}}));
  EXPECT_EQ(rhs_of(l, x3), (std::vector<N>{{n(x1), n(x2)}}));
  EXPECT_EQ(rhs_of(l, x1), (std::vector<N>{{t(0)}}));
  // A later request under another shape reuses the cached tree.
  EXPECT_EQ(l.repeat_exact_nonterminal(t(0), 3, RepeatTreeShape::Left), x3);
  const auto x0 = l.repeat_exact_nonterminal(t(0), 0, RepeatTreeShape::Left);
  EXPECT_EQ(rhs_of(l, x0), (std::vector<N>{{}}));
}

TEST(RepeatTrees, AtMostFromPowersOfTwo) {
  Lowerer l(std::nullopt);
  const auto m6 = l.repeat_max_nonterminal(t(0), 6);
  auto M = [&](std::uint64_t k) { return n(l.repeat_max_cache.at({t(0), k})); };
  auto X = [&](std::uint64_t k) { return n(l.repeat_exact_cache.at({t(0), k})); };
  EXPECT_EQ(rhs_of(l, m6), (std::vector<N>{{M(3)}, {X(4), M(2)}}));
  EXPECT_EQ(rhs_of(l, M(3).id), (std::vector<N>{{M(1)}, {X(2), M(1)}}));
  EXPECT_EQ(rhs_of(l, M(2).id), (std::vector<N>{{M(1)}, {X(2)}}));
  EXPECT_EQ(rhs_of(l, M(1).id), (std::vector<N>{{M(0)}, {X(1)}}));
}

TEST(RepeatTrees, LeftRangeListsItsLastBucket) {
  Lowerer l(shape(RepeatTreeShape::Left));
  const auto r = l.repeat_range_nonterminal(t(0), 1, 300, RepeatTreeShape::Left);
  const auto rules = rhs_of(l, r);
  ASSERT_EQ(rules.size(), 129u);
  EXPECT_EQ(rules[0], (N{n(l.repeat_range_cache.at({t(0), 1, 172}))}));
  EXPECT_EQ(rules[1], (N{n(l.repeat_exact_cache.at({t(0), 173}))}));
  EXPECT_EQ(rules[128], (N{n(l.repeat_exact_cache.at({t(0), 300}))}));
}

TEST(RepeatTrees, UnboundedRangeLoopsOnItsOwnNonterminal) {
  Lowerer l(std::nullopt);
  l.named_exprs["r"] = nullptr;
  const auto a = l.new_anonymous();
  ASSERT_TRUE(l.emit_repeat_range(a, G::literal("x"), 2, std::nullopt).ok());
  const auto loop = a + 1;
  EXPECT_EQ(rhs_of(l, loop), (std::vector<N>{{}, {n(loop), t(0)}}));
  EXPECT_EQ(rhs_of(l, a), (std::vector<N>{{n(l.repeat_exact_cache.at({t(0), 2})), n(loop)}}));
}

struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() { unsetenv(name_); }
  const char* name_;
};

TEST(RepeatTrees, ShapesFromTheEnvironment) {
  struct Row {
    const char* value;
    RepeatTreeShape shape;
  } repeat_rows[] = {{nullptr, RepeatTreeShape::Balanced}, {"left", RepeatTreeShape::Left},
                     {"Left", RepeatTreeShape::Right},     {"", RepeatTreeShape::Right},
                     {"deterministic", RepeatTreeShape::Countdown}, {"left_balanced", RepeatTreeShape::LeftBalanced}};
  for (const auto& r : repeat_rows) {
    EnvVar v("KESTRIX_REPEAT_TREE_SHAPE", r.value);
    EXPECT_EQ(repeat_tree_shape_from_env(), r.shape) << (r.value ? r.value : "unset");
  }
  struct ObjRow {
    const char* value;
    OrderedObjectShape shape;
  } object_rows[] = {{nullptr, OrderedObjectShape::Left}, {" Balanced ", OrderedObjectShape::Balanced},
                     {"LEFT-BALANCED", OrderedObjectShape::LeftBalanced}, {"factored", OrderedObjectShape::Right},
                     {"sideways", OrderedObjectShape::Left}};
  for (const auto& r : object_rows) {
    EnvVar v("KESTRIX_ORDERED_OBJECT_SHAPE", r.value);
    EXPECT_EQ(comma_sep_shape(), r.shape) << (r.value ? r.value : "unset");
  }
  struct BucketRow {
    const char* value;
    std::uint64_t bucket;
  } bucket_rows[] = {{nullptr, 128}, {"+5", 5}, {" 5", 128}, {"x", 128}, {"99999999999999999999", 128}, {"0", 0}};
  for (const auto& r : bucket_rows) {
    EnvVar v("KESTRIX_LEFT_REPEAT_RANGE_BACK_BUCKET", r.value);
    EXPECT_EQ(left_repeat_range_back_bucket(), r.bucket) << (r.value ? r.value : "unset");
  }
}

finite_automata::DFA chain_dfa(std::size_t states, std::int32_t label) {
  finite_automata::DFA d = finite_automata::DFA::empty();
  for (std::size_t i = 0; i < states; ++i) d.add_state();
  for (std::uint32_t i = 0; i + 1 < states; ++i) d.add_transition(i, label, i + 1);
  d.states.back().is_accepting = true;
  return d;
}

TEST(AutomatonEmission, LeftLinearRules) {
  Lowerer l(std::nullopt);
  ExprNFA a;
  a.symbols = {G::literal("a"), G::literal("b")};
  finite_automata::DFA d = finite_automata::DFA::empty();
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 0, 1);
  d.add_transition(1, 1, 2);
  d.states[2].is_accepting = true;
  const auto A = l.new_anonymous();
  ASSERT_TRUE(l.emit_expr_dfa_leftlinear(A, a, d).ok());
  const auto S = A + 1;
  EXPECT_EQ(l.rules, (std::vector<Rule>{{S, {}}, {S + 1, {n(S), t(0)}}, {S + 2, {n(S + 1), t(1)}}, {A, {n(S + 2)}}}));
  d.add_transition(2, 7, 0);
  EXPECT_EQ(l.emit_expr_dfa_leftlinear(A, a, d).error().message(), "ExprNFA transition label 7 is not a valid symbol index");
}

TEST(AutomatonEmission, LargeAutomataSpreadSequencesAndReuseFragments) {
  ExprNFA a;
  a.symbols = {G::sequence({G::literal("x"), G::literal("y")})};
  for (std::size_t states : {100u, 600u}) {
    Lowerer l(std::nullopt);
    const auto A = l.new_anonymous();
    ASSERT_TRUE(l.emit_expr_dfa_leftlinear(A, a, chain_dfa(states, 0)).ok());
    const auto S = A + 1;
    const N second = rhs_of(l, S + 2).at(0);
    if (states < 512) {
      // One nonterminal for the whole sequence, shared by every edge.
      ASSERT_EQ(second.size(), 2u);
      EXPECT_EQ(rhs_of(l, S + 1).at(0)[1], second[1]);
      EXPECT_TRUE(second[1].is_nonterminal());
    } else {
      EXPECT_EQ(second, (N{n(S + 1), t(0), t(1)}));
    }
  }
}

TEST(AutomatonEmission, ReindexedRouteDropsStatesOutsideTheOrder) {
  ExprNfaBuilder b;
  const auto s1 = b.add_state(), s2 = b.add_state();
  b.add_transition(0, G::literal("a"), s1);
  b.add_transition(s1, G::literal("b"), s2);
  b.nfa.states[s2].is_accepting = true;
  ExprNFA m = into_determinized_and_minimized(std::move(b).build());
  // An unreachable state with an edge into the automaton.
  m.minimized_dfa->add_state();
  m.minimized_dfa->add_transition(3, 0, 0);
  NamedGrammar g;
  g.rules = {{"s", G::expr_nfa(m), false, false}};
  g.start = "s";
  auto r = lower(g);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->rules.size(), 4u);  // S(start) -> e, two edges, s -> S(accept)
}

TEST(Lowering, LargeGrammarsShareEqualSubexpressions) {
  std::vector<G> pad;
  for (int i = 0; i < 2100; ++i) pad.push_back(G::literal("p"));
  auto pair = [] { return G::group(G::sequence({G::literal("a"), G::literal("b")})); };
  NamedGrammar g;
  g.rules = {{"s", G::sequence({pair(), pair()}), false, false}, {"pad", G::sequence(pad), false, false}};
  g.start = "s";
  auto big = lower(g);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->rules[big->rules.size() - 2].rhs[0], big->rules[big->rules.size() - 2].rhs[1]);
  g.rules.pop_back();
  auto small = lower(g);
  ASSERT_TRUE(small.ok());
  EXPECT_NE(small->rules.back().rhs[0], small->rules.back().rhs[1]);
}

TEST(Lowering, GlobalTerminalObservationFollowsTerminalNames) {
  NamedGrammar g;
  g.rules = {{"s", G::ref("json_string_complex_pattern_x"), false, false},
             {"json_string_complex_pattern_x", G::literal("q"), true, false}};
  g.start = "s";
  EXPECT_TRUE(lower(g)->requires_global_terminal_observation);
  g.rules[1].is_terminal = false;
  EXPECT_FALSE(lower(g)->requires_global_terminal_observation);
}

}  // namespace
}  // namespace kestrix::grammar
