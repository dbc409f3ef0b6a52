// Tokenizer assembly: components, byte classes, product metadata, traces and
// lookups, the product construction behind the driver, and lexer partitions.
// The assembled automata are checked against a brute-force evaluation of
// every terminal's language on every prefix of sample strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "expr_oracle.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/assembly/byte_classes.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/assembly/partitions.h"
#include "kestrix/lexer/assembly/product_component.h"
#include "kestrix/lexer/assembly/product_dfa.h"
#include "kestrix/lexer/assembly/product_metadata.h"
#include "kestrix/lexer/assembly/product_trace.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/compile/nested_group_ops.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "nfa_builder.h"

namespace kestrix::lexer {
namespace {

using testing::all_strings;
using testing::matches;

Expr lit(std::string_view s) { return Expr::literal(s); }
Expr cls(std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }
Expr re(std::string_view p) { return parse_regex(p, false); }

template <class F>
std::string invariant_message(F&& f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& e) {
    return e.message();
  }
  return "<no stop>";
}

// Every prefix of every sample: the terminals the automaton finalizes equal
// the terminals whose language holds the prefix.
void expect_matched_terminals(const DFA& dfa, const std::vector<Expr>& terms, const std::vector<std::string>& samples) {
  for (const std::string& s : samples) {
    for (std::size_t n = 0; n <= s.size(); ++n) {
      const std::string_view prefix(s.data(), n);
      std::vector<std::uint64_t> want;
      for (std::size_t t = 0; t < terms.size(); ++t) {
        if (matches(terms[t], prefix)) want.push_back(t);
      }
      ASSERT_EQ(testing::run(dfa, prefix), want) << "prefix \"" << prefix << "\"";
    }
  }
}

struct TerminalSet {
  std::string name;
  std::vector<Expr> terms;
  std::vector<std::string> samples;
};

std::vector<TerminalSet> terminal_sets() {
  const Expr ident = re("[a-z_][a-z0-9_]*");
  return {
      {"literals", {lit("if"), lit("in"), lit("int"), lit("=")}, {"int", "if=", "in", "i", "=="}},
      {"classes", {cls("0123456789"), re("[a-f0-9]+"), re("[^a]")}, {"0a9", "ffb", "a", "z0"}},
      {"repeats", {re("a{2,4}"), re("(ab){1,3}"), re("a*b")}, {"aaaaab", "ababab", "b", "abb"}},
      {"keywords_and_identifiers", {lit("if"), lit("else"), ident, re("[0-9]+")}, {"if", "else_", "ifx", "el", "x9", "42"}},
      {"exclusion", {Expr::exclude(ident, Expr::choice({lit("if"), lit("else")})), lit("if")}, {"if", "ifs", "else", "elsa"}},
      {"intersection", {Expr::intersect(re("[a-c]+"), re("(..)*")), re("c+")}, {"abca", "cc", "ccc", "b"}},
      {"exclusion_and_intersection",
       {Expr::intersect(Expr::exclude(re("[ab]*"), re("a*")), re("...")), re("b.*"), Expr::exclude(re("[ab]+"), lit("ab"))},
       {"aab", "bbbb", "aaa", "ab", "ba"}},
      {"nested_operations",
       {Expr::seq({lit("x"), Expr::exclude(re("[ab]{1,3}"), lit("ab"))}), Expr::repeat(Expr::intersect(re("[ab]+"), re("a.")), 1, 2)},
       {"xab", "xaab", "abab", "aa", "xb"}},
      {"nullable", {re("a*"), Expr::epsilon(), re("b?")}, {"", "aa", "b", "ab"}},
      // The internal operand equals a visible terminal: both share one coordinate.
      {"merged_coordinates", {Expr::exclude(ident, lit("if")), lit("if"), Expr::intersect(ident, lit("if"))},
       {"if", "iff", "i"}},
      {"json_like",
       {re("\"([^\"\\\\]|\\\\.)*\""), re("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?"), lit("true"), lit(","),
        re("[ \t\n]+")},
       {"\"a\\\"b\"", "-12.5e+3", "0.", "true,", " \t"}},
      {"overlapping_prefixes", {lit("a"), lit("ab"), lit("abc"), re("a[bc]*")}, {"abcbc", "acb", "abc"}},
  };
}

TEST(ProductAssembly, MatchedTerminalsEqualBruteForce) {
  for (const TerminalSet& set : terminal_sets()) {
    SCOPED_TRACE(set.name);
    const Regex r = build_regex(set.terms);
    EXPECT_EQ(r.dfa.num_groups(), set.terms.size());
    expect_matched_terminals(r.dfa, set.terms, set.samples);
    expect_matched_terminals(build_regex_local_small_product(set.terms).dfa, set.terms, set.samples);
  }
}

TEST(ProductAssembly, RandomTerminalSetsOverSmallAlphabet) {
  std::mt19937 rng(11);
  const std::vector<std::string> samples = all_strings(4, "abc");
  for (int round = 0; round < 25; ++round) {
    std::vector<Expr> terms;
    for (int t = 0; t < 3; ++t) terms.push_back(testing::random_expr(rng, 2));
    if (round % 3 == 0) terms[1] = Expr::exclude(terms[1], testing::random_expr(rng, 2));
    if (round % 3 == 1) terms[2] = Expr::intersect(terms[2], testing::random_expr(rng, 2));
    expect_matched_terminals(build_regex(terms).dfa, terms, samples);
    // Every terminal in its own partition: joined under the epsilon root.
    expect_matched_terminals(build_regex_partitioned_with_adaptive(terms, {0, 1, 2}, false).dfa, terms, samples);
  }
}

TEST(ProductAssembly, PossibleFuturesCoverEveryReachableMatch) {
  for (const TerminalSet& set : terminal_sets()) {
    const DFA dfa = build_regex(set.terms).dfa;
    for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
      // A group finalized one byte further on must be a possible future here.
      for (const auto& [b, t] : dfa.states()[s].transitions) {
        for (std::uint64_t g : dfa.states()[t].finalizers.iter()) {
          EXPECT_TRUE(dfa.states()[s].possible_future_group_ids.contains(g)) << set.name << " state " << s;
        }
      }
    }
  }
}

// Every state reachable from the start (by bytes and epsilon edges) can
// still finalize some group: a walker that only follows edges never lands
// where no terminal can ever complete.
void expect_no_reachable_dead_state(const DFA& dfa) {
  std::vector<bool> seen(dfa.num_states(), false);
  std::vector<std::uint32_t> stack{0};
  seen[0] = true;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    const DFAState& st = dfa.states()[s];
    EXPECT_TRUE(s == 0 || !st.finalizers.is_zero() || !st.possible_future_group_ids.is_zero()) << "state " << s;
    auto visit = [&](std::uint32_t t) {
      if (!seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    };
    for (const auto& [b, t] : st.transitions) visit(t);
    for (std::uint32_t t : st.epsilon_targets) visit(t);
  }
}

TEST(CompileDriver, GroupOperationsLeaveNoEdgeIntoADeadState) {
  // Each set's group operations make product states that only an internal
  // group (or only one side of an intersection) could still finish.
  const std::vector<TerminalSet> sets = {
      {"exclusion_beside_a_literal", {Expr::exclude(lit("x"), lit("y")), lit("z")}, {"x", "y", "xz", "yz"}},
      {"exclusion_of_a_longer_right", {Expr::exclude(lit("y"), lit("x")), lit("xy")}, {"y", "x", "xy"}},
      {"intersection_then_exclusion", {Expr::exclude(Expr::intersect(lit("a"), re("[a-z]")), lit("q")), lit("z")},
       {"a", "b", "q", "az"}},
      {"intersection_that_never_meets_again", {Expr::intersect(re("[0-9]*0"), re("[1-4][0-9]?")), lit("null")},
       {"10", "5", "50", "100", "null"}},
      {"nested_exclusion_in_a_sequence", {Expr::seq({Expr::exclude(re("[a-c]"), lit("b")), lit("z")}), lit("b")},
       {"az", "bz", "b"}},
  };
  for (const TerminalSet& set : sets) {
    SCOPED_TRACE(set.name);
    const std::vector<std::uint32_t> own_partitions = [&] {
      std::vector<std::uint32_t> ids(set.terms.size());
      for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
      return ids;
    }();
    for (const DFA& dfa : {build_regex(set.terms).dfa,
                           build_regex_partitioned_with_adaptive(set.terms, own_partitions, false).dfa}) {
      expect_no_reachable_dead_state(dfa);
      expect_matched_terminals(dfa, set.terms, set.samples);
    }
  }
  for (const TerminalSet& set : terminal_sets()) {
    SCOPED_TRACE(set.name);
    expect_no_reachable_dead_state(build_regex(set.terms).dfa);
  }
}

TEST(CompileDriver, GroupCountsAndMinimisation) {
  const Regex empty = build_regex({});
  EXPECT_EQ(empty.dfa.num_states(), 1u);
  EXPECT_EQ(empty.dfa.num_groups(), 0u);

  const Regex one = build_regex({re("ab|ac")});
  EXPECT_EQ(one.dfa.num_groups(), 1u);
  EXPECT_EQ(one.dfa.group_id_to_u8set()[0], U8Set::from_bytes("abc"));
  EXPECT_EQ(one.dfa, one.dfa.minimize());

  // One visible group with an exclusion: the product keeps a single group.
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels({Expr::exclude(re("[ab]+"), lit("a"))}, std::nullopt);
  DriverResult direct = compile_with_plan_internal_options(std::move(plan), true, false);
  EXPECT_EQ(direct.dfa.num_groups(), 1u);
  ASSERT_TRUE(direct.trace.has_value());
  EXPECT_TRUE(direct.trace->direct_single_visible_group);
  EXPECT_EQ(direct.trace->tuples.size(), direct.dfa.num_states());

  const Regex two = build_regex({Expr::exclude(re("[ab]+"), lit("a")), lit("a")});
  EXPECT_EQ(two.dfa.num_groups(), 2u);
  EXPECT_EQ(build_regex_monolithic({lit("a"), re("a+")}).dfa, build_regex({lit("a"), re("a+")}).dfa);
}

TEST(CompileDriver, ForcedMinimisationDropsTheTrace) {
  ::setenv("KESTRIX_FORCE_TOKENIZER_MINIMIZE", "", 1);
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels({lit("a"), re("a+")}, std::nullopt);
  DriverResult r = compile_with_plan_internal_options(std::move(plan), true, false);
  ::unsetenv("KESTRIX_FORCE_TOKENIZER_MINIMIZE");
  EXPECT_FALSE(r.trace.has_value());
  EXPECT_EQ(r.dfa, r.dfa.minimize());
}

TEST(CompileDriver, LargeBoundedRepeatFailsCleanly) {
  auto r = base::catch_compilation_resource_limit([] { return build_regex({re("a{0,1000000}")}); });
  EXPECT_FALSE(r.ok());
  ::setenv("KESTRIX_LEXER_PRODUCT_WORK_BUDGET", "50", 1);
  auto p = base::catch_compilation_resource_limit([] { return build_regex({re("[a-z]{1,20}"), re("[a-m]{3,30}")}); });
  ::unsetenv("KESTRIX_LEXER_PRODUCT_WORK_BUDGET");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "lexer product construction exceeded its work budget of 50 units");
}

// ----- components -----

std::shared_ptr<const DFA> dfa_of(const Expr& e) { return std::make_shared<const DFA>(compile_terminal_expr_dfa(e)); }

TEST(ProductComponents, StateFlagsByKind) {
  DFA body(4);
  ProductComponent rep{ProductComponent::VirtualRepeat{2, 3, std::make_shared<const DFA>(std::move(body))}};
  EXPECT_EQ(product_component_state_flags(rep, 8), std::make_pair(true, true));
  EXPECT_EQ(product_component_state_flags(rep, 12), std::make_pair(true, false));
  EXPECT_EQ(product_component_state_flags(rep, 9), std::make_pair(false, true));

  ProductComponent seq = ProductComponent::fixed_sequence({U8Set::from_byte('a'), U8Set(), U8Set::from_byte('c')});
  EXPECT_EQ(*std::get<ProductComponent::FixedSequence>(seq.kind).live, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(product_component_state_flags(seq, 3), std::make_pair(true, false));
  EXPECT_EQ(product_component_state_flags(seq, 4), std::make_pair(false, false));
  EXPECT_EQ(product_component_state_flags(seq, 2), std::make_pair(false, true));
  EXPECT_FALSE(seq.dead_state().has_value());
}

TEST(ProductComponents, DeadStateNeedsAFullSelfLoop) {
  DFA d(2);
  for (unsigned b = 0; b < 256; ++b) d.add_transition(1, static_cast<std::uint8_t>(b), 1);
  EXPECT_EQ(explicit_dead_sink_state(d), 1u);
  EXPECT_EQ((ProductComponent{ProductComponent::Dfa{std::make_shared<const DFA>(d)}}.dead_state()), 1u);
  DFA missing(2);
  for (unsigned b = 0; b < 255; ++b) missing.add_transition(1, static_cast<std::uint8_t>(b), 1);
  EXPECT_FALSE(explicit_dead_sink_state(missing).has_value());
}

TEST(ProductComponents, BatchCompileDeduplicates) {
  const CompiledProductComponents empty = compile_product_components_profiled({}, true, false, false);
  EXPECT_TRUE(empty.components.empty());
  EXPECT_EQ(empty.cache_hits, 0u);
  EXPECT_TRUE(empty.profiles->empty());

  const CompiledProductComponents c =
      compile_product_components_profiled({lit("ab"), Expr::shared(lit("ab")), re("c+")}, true, false, true);
  EXPECT_EQ(c.unique_index_by_group, (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_EQ(c.cache_hits, 1u);
  ASSERT_EQ(c.profiles->size(), 2u);
  EXPECT_EQ((*c.profiles)[0].uses, 2u);
  EXPECT_EQ((*c.profiles)[0].states, 3u);  // a fixed sequence of two positions
  EXPECT_TRUE(std::holds_alternative<ProductComponent::FixedSequence>(c.components[0].kind));
  EXPECT_TRUE(std::holds_alternative<ProductComponent::Dfa>(c.components[2].kind));

  // With component traces asked for, fixed sequences are materialised.
  const ProductComponent traced = compile_product_component_with_options(Expr::seq({cls("ab"), lit("c")}), true, true, nullptr);
  EXPECT_TRUE(std::holds_alternative<ProductComponent::Dfa>(traced.kind));
}

TEST(ProductComponents, FiniteLanguageAndResidualDfa) {
  EXPECT_TRUE(product_component_has_finite_language(ProductComponent{ProductComponent::Dfa{dfa_of(re("ab|cd"))}}));
  EXPECT_FALSE(product_component_has_finite_language(ProductComponent{ProductComponent::Dfa{dfa_of(re("a*b"))}}));
  EXPECT_TRUE(product_component_has_finite_language(
      ProductComponent{ProductComponent::Dfa{dfa_of(Expr::exclude(lit("a"), lit("a")))}}));

  const ProductComponent seq = ProductComponent::fixed_sequence({U8Set::from_bytes("ab"), U8Set::from_byte('c')});
  const auto residual = seq.terminal_residual_dfa_arc();
  ASSERT_NE(residual, nullptr);
  for (const std::string& s : all_strings(3, "abc")) {
    EXPECT_EQ(!testing::run(*residual, s).empty(), s == "ac" || s == "bc") << s;
  }
  EXPECT_EQ(residual->group_id_to_u8set()[0], U8Set::from_bytes("abc"));
}

// ----- byte classes and metadata -----

TEST(ByteClasses, PartitionAndRows) {
  DFA d(3);
  d.add_transition(0, 'a', 1);
  d.add_transition(0, 'b', 2);
  const ByteClassPartition p = compute_dfa_byte_equivalence_classes({&d});
  ASSERT_EQ(p.num_classes(), 3u);
  EXPECT_EQ(p.class_bytes[0], (std::vector<std::uint8_t>{'a'}));
  EXPECT_EQ(p.class_bytes[1], (std::vector<std::uint8_t>{'b'}));  // split off the rest by the second splitter
  EXPECT_EQ(p.class_bytes[2].size(), 254u);

  DFA none(2);
  EXPECT_EQ(compute_dfa_byte_equivalence_classes({&none}).num_classes(), 1u);

  const ProductComponent seq = ProductComponent::fixed_sequence({U8Set::from_bytes("ab"), U8Set::from_byte('c')});
  const ByteClassPartition sp = compute_product_equivalence_classes({seq});
  const auto rows = build_product_class_transitions({seq}, sp);
  ASSERT_EQ(rows[0].rows.size(), 3u);
  EXPECT_EQ(rows[0].rows[0], (ClassRow{{sp.byte_to_class['a'], 1}}));
  EXPECT_EQ(sp.byte_to_class['a'], sp.byte_to_class['b']);
  EXPECT_EQ(rows[0].rows[1], (ClassRow{{sp.byte_to_class['c'], 2}}));
  EXPECT_TRUE(rows[0].rows[2].empty());
}

TEST(ProductMetadata, SingleVisibleFinalizerAppliesGroupOperations) {
  const ProductComponent acc = ProductComponent::fixed_sequence({});  // state 0 accepts
  const std::vector<ProductComponent> comps = {acc, acc};
  const CoordinateGroups layout = {{0}, {1}};
  const ProductTuple both{{0, 0}, {1, 0}};
  EXPECT_FALSE(product_state_single_visible_finalizer_with_layout(comps, layout, 2, both, {{0, {1}}}, {}).contains(0));
  EXPECT_TRUE(product_state_single_visible_finalizer_with_layout(comps, layout, 2, both, {}, {{0, {1}}}).contains(0));
  const ProductTuple only_first{{0, 0}};
  EXPECT_FALSE(product_state_single_visible_finalizer_with_layout(comps, layout, 2, only_first, {}, {{0, {1}}}).contains(0));
  EXPECT_TRUE(product_state_single_visible_finalizer_with_layout(comps, layout, 2, only_first, {{0, {1}}}, {}).contains(0));
}

TEST(ProductMetadata, BackwardReachabilityFutures) {
  // 0 -> 1 (accepting, no transitions); 2 loops on itself and accepts; 3 -> 4 (dead end).
  DFA d(5);
  d.ensure_group_capacity(1);
  BitSet on(1);
  on.set(0);
  d.overwrite_state_metadata(1, on, BitSet(1));
  d.overwrite_state_metadata(2, on, BitSet(1));
  const std::vector<ClassRow> rows = {{{0, 1}, {1, 1}}, {}, {{0, 2}}, {{0, 4}}, {}};
  set_single_group_futures_from_class_graph(d, rows);
  std::vector<bool> live;
  for (std::uint32_t s = 0; s < 5; ++s) live.push_back(d.states()[s].possible_future_group_ids.contains(0));
  EXPECT_EQ(live, (std::vector<bool>{true, false, true, false, false}));

  const std::vector<bool> acc = {false, true, true, false, false};
  const std::vector<std::uint32_t> offsets = {0, 2, 2, 3, 4, 4};
  const std::vector<std::uint32_t> targets = {1, 1, 2, 4};
  std::unique_ptr<bool[]> flags(new bool[5]);
  for (int i = 0; i < 5; ++i) flags[i] = acc[i];
  EXPECT_EQ(compute_single_group_futures_from_class_graph_csr({flags.get(), 5}, offsets, targets, 0), live);
}

// ----- traces and lookups -----

TEST(ProductTrace, FingerprintCollisionsAreConfirmedByTuple) {
  ProductStateLookup lookup{ProductStateLookup::Fingerprint{}};
  const ProductTuple a{{0, 1}}, b{{0, 2}};
  lookup.insert_with_fingerprint(a, 42, 0);
  lookup.insert_with_fingerprint(b, 42, 1);  // same fingerprint, different tuple
  EXPECT_EQ(lookup.get_with_fingerprint(a, 42), 0u);
  EXPECT_EQ(lookup.get_with_fingerprint(b, 42), 1u);
  EXPECT_FALSE(lookup.get_with_fingerprint(ProductTuple{{0, 3}}, 42).has_value());
  EXPECT_EQ(product_state_fingerprint({}), kProductFingerprintSeed);
}

TEST(ProductTrace, DensePairsCheckBothCoordinates) {
  ProductStateLookup::DensePairs d;
  d.width = 2;
  d.table.assign(4, UINT32_MAX);
  ProductStateLookup lookup{std::move(d)};
  lookup.insert(ProductTuple{{0, 1}, {1, 0}}, 7);
  // (0, 2) would alias cell 2 = (1, 0) without the bound on the second coordinate.
  EXPECT_FALSE(lookup.get(ProductTuple{{0, 0}, {1, 2}}).has_value());
  lookup.insert(ProductTuple{{0, 0}, {1, 2}}, 8);
  EXPECT_EQ(lookup.get(ProductTuple{{0, 1}, {1, 0}}), 7u);
  EXPECT_EQ(lookup.get(ProductTuple{{0, 0}, {1, 2}}), 8u);
  lookup.insert(ProductTuple{{0, 5}}, 9);  // coordinate 1 dead: fallback
  EXPECT_EQ(lookup.get(ProductTuple{{0, 5}}), 9u);
  EXPECT_FALSE(lookup.get(ProductTuple{{0, UINT32_MAX}, {1, 1}}).has_value());
}

TEST(ProductTrace, PairsTurnIntoTuples) {
  ProductStateTuples t{ProductStateTuples::Pairs{{{1, 2}, {3, 4}, {5, 6}}}};
  t.push(ProductTuple{{0, 5}});
  EXPECT_FALSE(t.is_pairs());
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.tuple(1), (ProductTuple{{0, 3}, {1, 4}}));
  EXPECT_EQ(t.tuple(3), (ProductTuple{{0, 5}}));
  EXPECT_EQ(invariant_message([&] { t.tuple(4); }), "product state tuple index is out of range");
}

TEST(ProductTrace, AddTupleStateReusesOrCreates) {
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels({re("a+"), lit("b")}, std::nullopt);
  DriverResult r = compile_with_plan_internal_options(std::move(plan), true, false);
  ASSERT_TRUE(r.trace.has_value());
  const std::size_t before = r.dfa.num_states();
  auto [id0, created0] = add_product_tuple_state(r.dfa, *r.trace, r.trace->tuples.tuple(0), {}, {});
  EXPECT_EQ(id0, 0u);
  EXPECT_FALSE(created0);
  // Both components complete at once: no input reaches this tuple.
  const ProductTuple both{{0, 1}, {1, 1}};
  ASSERT_FALSE(r.trace->lookup.get(both).has_value());
  auto [id1, created1] = add_product_tuple_state(r.dfa, *r.trace, both, {}, {});
  EXPECT_TRUE(created1);
  EXPECT_EQ(id1, before);
  EXPECT_EQ(r.dfa.states()[id1].finalizers.to_vec(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(r.trace->lookup.get(both), id1);
  EXPECT_EQ(r.trace->tuples.tuple(id1), both);
}

TEST(ProductDfa, ProfileSummaryCutsLongText) {
  EXPECT_EQ(expr_profile_summary(lit("ab")), lit("ab").debug());
  const std::string long_text = expr_profile_summary(lit(std::string(200, 'x')));
  EXPECT_EQ(long_text.size(), 80u);
  EXPECT_EQ(long_text.substr(77), "...");
}

// ----- partitions -----

TEST(LexerPartitions, JoinsComponentsInPartitionIdOrder) {
  const std::vector<Expr> terms = {lit("a"), re("b+"), lit("c")};
  const Regex r = build_regex_partitioned_with_adaptive(terms, {7, 2, 7}, false);
  const DFA& d = r.dfa;
  EXPECT_EQ(d.num_groups(), 3u);
  // Root: no bytes, no finalizers, one epsilon edge per partition.
  EXPECT_TRUE(d.states()[0].transitions.empty());
  EXPECT_TRUE(d.states()[0].finalizers.is_zero());
  ASSERT_EQ(d.states()[0].epsilon_targets.size(), 2u);
  EXPECT_EQ(d.states()[0].epsilon_targets[0], 1u);  // partition 2 (terminal 1) first
  EXPECT_TRUE(d.step(1, 'b').has_value());
  EXPECT_EQ(d.states()[0].possible_future_group_ids.to_vec(), (std::vector<std::uint64_t>{0, 1, 2}));
  expect_matched_terminals(d, terms, {"a", "bbb", "c", "ab"});

  // One partition: the same automaton as the one-shot build.
  EXPECT_EQ(build_regex_partitioned_with_adaptive(terms, {4, 4, 4}, true).dfa, build_regex(terms).dfa);
  const Regex empty = build_regex_partitioned({}, {});
  EXPECT_EQ(empty.dfa.num_states(), 1u);
}

TEST(LexerPartitions, NullableStartIsNotARootFinalizer) {
  const std::vector<Expr> terms = {re("a*"), lit("b")};
  const DFA d = build_regex_partitioned_with_adaptive(terms, {0, 1}, false).dfa;
  EXPECT_TRUE(d.states()[0].finalizers.is_zero());
  EXPECT_EQ(testing::run(d, ""), (std::vector<std::uint64_t>{0}));  // through the epsilon edge
}

TEST(LexerPartitions, InputChecks) {
  const std::vector<Expr> terms = {lit("a"), lit("b")};
  struct Case {
    std::vector<std::uint32_t> ids;
    std::optional<ResidualIsolation> isolation;
    std::optional<std::vector<std::string>> labels;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0}, ResidualIsolation{}, std::vector<std::string>{}, "one lexer partition id is required per terminal"},
      {{0, 1}, ResidualIsolation{3}, std::nullopt, "one residual isolation class entry is required per terminal"},
      {{0, 1}, std::nullopt, std::vector<std::string>{"x"}, "one profile label is required per terminal"},
      {{0, 0, 1}, ResidualIsolation{3, 4, std::nullopt}, std::nullopt,
       "one lexer partition cannot contain distinct protected residual classes"},
      {{0, 0, 1}, ResidualIsolation{3, std::nullopt, std::nullopt}, std::nullopt,
       "one lexer partition cannot mix protected and unprotected residual coordinates"},
  };
  for (const Case& c : cases) {
    std::vector<Expr> ts = terms;
    if (c.ids.size() == 3) ts.push_back(lit("c"));
    EXPECT_EQ(invariant_message([&] { compile_terminal_partitions(ts, c.labels, c.ids, c.isolation, false); }), c.message);
  }
  // One partition all of class 3 and one without classes are accepted, and
  // a single partition may mix (isolation plays no part there).
  const std::vector<Expr> three = {lit("a"), lit("b"), lit("c")};
  EXPECT_EQ(compile_terminal_partitions(three, std::nullopt, {0, 0, 1}, ResidualIsolation{3, 3, std::nullopt}, false)
                .dfa.num_groups(),
            3u);
  EXPECT_EQ(compile_terminal_partitions(three, std::nullopt, {5, 5, 5}, ResidualIsolation{3, std::nullopt, 4}, false)
                .dfa.num_groups(),
            3u);
}

TEST(LexerPartitions, ProtectedFlagFollowsIsolation) {
  std::map<std::uint32_t, std::vector<std::size_t>> parts{{0, {0}}, {1, {1}}};
  const auto comps = compile_partition_components({lit("a"), lit("b")}, std::nullopt, parts,
                                                  ResidualIsolation{std::nullopt, 2}, nullptr);
  ASSERT_EQ(comps.size(), 2u);
  EXPECT_FALSE(comps[0].residual_protected);
  EXPECT_TRUE(comps[1].residual_protected);
  EXPECT_EQ(comps[1].terminal_ids, (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

std::size_t count_lines_with(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(ProductDfa, ComponentRankLinesAreCappedUnlessTracing) {
  std::vector<Expr> terms;
  for (int i = 0; i < 25; ++i) terms.push_back(Expr::literal("kw" + std::to_string(i)));
  ::setenv("KESTRIX_PROFILE_TOKENIZER_DETAIL", "", 1);
  ::testing::internal::CaptureStderr();
  const Regex detail = build_regex(terms);
  const std::string capped = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KESTRIX_PROFILE_TOKENIZER_DETAIL");
  EXPECT_EQ(count_lines_with(capped, "[tokenizer/component-rank] rank="), 20u);
  EXPECT_EQ(count_lines_with(capped, "[tokenizer/component-rank] omitted=5 set KESTRIX_PROFILE_TOKENIZER_TRACE=1"), 1u);
  EXPECT_EQ(count_lines_with(capped, "minimized_states=not_run"), 1u);

  ::setenv("KESTRIX_PROFILE_TOKENIZER_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  const Regex traced = build_regex_with_profile_labels(terms, std::vector<std::string>(25, "t"));
  const std::string all = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KESTRIX_PROFILE_TOKENIZER_TRACE");
  EXPECT_EQ(count_lines_with(all, "[tokenizer/component-rank] rank="), 25u);
  EXPECT_EQ(count_lines_with(all, "omitted="), 0u);
  EXPECT_EQ(count_lines_with(all, "[tokenizer/product-growth] component_index="), 25u);
  EXPECT_EQ(count_lines_with(all, "name=\"t\" origin=visible shared=false"), 50u);
  // Profiling never changes the automaton.
  EXPECT_EQ(detail.dfa, traced.dfa);
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

TEST(LexerPartitions, SharedNestedOperationsAcrossManySingletonPartitions) {
  // 64 single-terminal partitions that all reuse two nested operations: the
  // shared duplicate cache is built, prewarmed, and read by parallel compiles.
  const Expr inner = Expr::exclude(re("[ab]+"), lit("a"));
  const Expr outer = Expr::intersect(Expr::seq({inner, re("c*")}), re("...?"));
  std::vector<Expr> terms;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const std::string tag(1, static_cast<char>('d' + i % 4));
    terms.push_back(i % 2 == 0 ? Expr::seq({lit(tag), outer}) : Expr::seq({outer, lit(tag)}));
    ids.push_back(i);
  }
  ::setenv("KESTRIX_PROFILE_TOKENIZER_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  const Regex first = build_regex_partitioned_with_adaptive(terms, ids, false);
  const std::string profile = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KESTRIX_PROFILE_TOKENIZER_TIMING");
  // The outer operation contains the inner one, so prewarm takes two layers.
  EXPECT_EQ(count_lines_with(profile, "shared_duplicate_nested_ops partitions=64 singleton_partitions=64 duplicated=2 "), 1u);
  EXPECT_EQ(count_lines_with(profile, "shared_nested_prewarm entries=2 layers=2 "), 1u);
  EXPECT_EQ(count_lines_with(profile, "partition_compile partition="), 64u);
  EXPECT_EQ(count_lines_with(profile, "partitioned_build terminals=64 partitions=64 "), 1u);
  expect_matched_terminals(first.dfa, terms, {"dbbc", "bbcd", "ebc", "bce", "dab", "abd", "fbbb"});
  // Same ids and numbering on every run, whatever the scheduling.
  EXPECT_EQ(build_regex_partitioned_with_adaptive(terms, ids, false).dfa, first.dfa);
}

TEST(ProductAssembly, SequentialAndParallelComponentCompilesAgree) {
  for (const TerminalSet& set : terminal_sets()) {
    EXPECT_EQ(build_regex(set.terms).dfa, build_regex_local_small_product(set.terms).dfa) << set.name;
  }
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

// Shared payloads reused at every level: tiny in memory, 2^60 strings long
// when unfolded. Every walk must visit payloads once and every construction
// must stop at its budget instead of following the unfolding.
Expr doubling(Expr leaf, bool choice) {
  Expr e = Expr::shared(std::move(leaf));
  for (int i = 0; i < 60; ++i) {
    e = Expr::shared(choice ? Expr::choice({e, e}) : Expr::seq({e, e}));
  }
  return e;
}

TEST(CompileDriver, SharedDagsStopAtTheBudgetInsteadOfUnfolding) {
  const std::vector<std::vector<Expr>> cases = {
      {doubling(lit("a"), false)},
      {doubling(Expr::epsilon(), true)},
      {doubling(lit("a"), false), lit("b")},
      {Expr::exclude(doubling(cls("ab"), false), lit("a")), lit("b")},
  };
  for (const auto& terms : cases) {
    auto r = base::catch_compilation_resource_limit([&] { return build_regex(terms); });
    EXPECT_FALSE(r.ok());
  }
  // Payload-level walks stay linear even where nothing needs compiling.
  const Expr big = doubling(Expr::exclude(lit("a"), lit("b")), false);
  EXPECT_EQ(group_op_node_count(big), std::size_t{1} << 60);
  EXPECT_EQ(expr_u8set(big), U8Set::from_byte('a'));
  NestedGroupOpCache cache;
  const Expr m = materialize_nested_group_ops(big, cache);
  EXPECT_FALSE(expr_contains_group_op(m));
  EXPECT_EQ(cache.misses, 1u);
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

std::string driver_profile(const char* variable, const std::vector<Expr>& terms) {
  ::setenv(variable, "", 1);
  ::testing::internal::CaptureStderr();
  (void)build_regex(terms);
  std::string out = ::testing::internal::GetCapturedStderr();
  ::unsetenv(variable);
  return out;
}

TEST(CompileDriver, ProfileSwitchesFollowTheGroupCount) {
  const std::vector<Expr> single = {re("ab+")};
  const std::vector<Expr> excluded = {Expr::exclude(re("[ab]+"), lit("a"))};
  EXPECT_EQ(count_lines_with(driver_profile("KESTRIX_PROFILE_TOKENIZER_DETAIL", single), "[tokenizer] co"), 0u);
  const std::string traced = driver_profile("KESTRIX_PROFILE_TOKENIZER_TRACE", single);
  EXPECT_EQ(count_lines_with(traced, "combined groups=1 visible_groups=1 product_dfa=false"), 1u);
  EXPECT_EQ(count_lines_with(traced, "compile_plan groups=1 visible_groups=1 product_dfa=false group_set_ms="), 1u);
  EXPECT_EQ(count_lines_with(traced, "minimized_states=not_run"), 0u);
  const std::string direct = driver_profile("KESTRIX_PROFILE_TOKENIZER_DETAIL", excluded);
  EXPECT_EQ(count_lines_with(direct, "combined groups=2 visible_groups=1 product_dfa=true"), 1u);
  EXPECT_EQ(count_lines_with(direct, "minimized_states=not_run\n"), 1u);
  EXPECT_EQ(count_lines_with(direct, "direct_single_visible_group=true"), 1u);
}

TEST(CompileDriver, BecomesARuntimeTokenizer) {
  auto exprs = std::make_shared<const std::vector<Expr>>(std::vector<Expr>{lit("a"), re("b+")});
  Regex r = build_regex(*exprs);
  const DFA copy = r.dfa;
  const Tokenizer t = std::move(r).into_tokenizer(2, exprs);
  EXPECT_EQ(t.dfa(), copy);
  EXPECT_EQ(t.num_terminals(), 2u);
  // "bb" runs through the tokenizer and ends in a state of terminal 1.
  auto s = t.step(0, 'b');
  ASSERT_TRUE(s.has_value());
  s = t.step(*s, 'b');
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(t.dfa().state(*s).finalizers.contains(1));
  EXPECT_FALSE(t.step(*s, 'a').has_value());
}

}  // namespace
}  // namespace kestrix::lexer
