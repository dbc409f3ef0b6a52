// The run time of grammars given as automata: the per-state terminal
// support, the frontier queries the commit engine and the dynamic walkers
// ask before the general path, and the dynamic mask engine on that run time
// against the brute-force oracle on the ordinary table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/compiler/dynamic_compile.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/unproductive.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/direct_regular_support.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/entry.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"

namespace kestrix::runtime {
namespace {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;
using glr::parser::Gss;
using grammar::DirectRegularAutomaton;

std::vector<std::uint32_t> terminals_of(const DirectRegularTerminalSupport& s, std::uint32_t state) {
  std::vector<std::uint64_t> words((s.num_terminals + 63) / 64, 0);
  s.or_state_into(state, words);
  std::vector<std::uint32_t> out;
  for (std::size_t t = 0; t < s.num_terminals; ++t) {
    if ((words[t / 64] >> (t % 64)) & 1u) out.push_back(static_cast<std::uint32_t>(t));
  }
  return out;
}

// ----- terminal support -----

// A chain 0 -eps-> 1 -eps-> 2 with the given terminals on each state.
DirectRegularAutomaton chain(std::vector<std::vector<std::uint32_t>> terminals) {
  DirectRegularAutomaton a;
  a.states.resize(terminals.size());
  for (std::size_t s = 0; s < terminals.size(); ++s) {
    for (std::uint32_t t : terminals[s]) a.states[s].transitions[t] = {0};
    if (s + 1 < terminals.size()) a.states[s].epsilons = {static_cast<std::uint32_t>(s + 1)};
  }
  a.start_states = {0};
  return a;
}

TEST(DirectRegularTerminalSupport, GeometryAndEpsilonUnion) {
  struct Case {
    const char* what;
    std::size_t num_terminals;
    std::uint8_t levels;
    std::vector<std::vector<std::uint32_t>> terminals;  // per state of the chain
    std::vector<std::vector<std::uint32_t>> expected;   // per state
  };
  const Case cases[] = {
      {"64 terminals: one leaf, no branch", 64, 0, {{0, 63}, {5}}, {{0, 5, 63}, {5}}},
      {"65 terminals: terminal 64 in the right leaf", 65, 1, {{64}, {1}}, {{1, 64}, {1}}},
      {"300 terminals: three levels", 300, 3, {{299}, {130, 7}, {}}, {{7, 130, 299}, {7, 130}, {}}},
      {"keys at or past the count are ignored", 10, 0, {{10, 11}, {9}}, {{9}, {9}}},
  };
  for (const Case& k : cases) {
    const auto s = DirectRegularTerminalSupport::build(chain(k.terminals), k.num_terminals);
    EXPECT_EQ(s.levels, k.levels) << k.what;
    ASSERT_EQ(s.roots.size(), k.terminals.size()) << k.what;
    for (std::uint32_t st = 0; st < k.terminals.size(); ++st) {
      EXPECT_EQ(terminals_of(s, st), k.expected[st]) << k.what << " state " << st;
      for (std::uint32_t t = 0; t < k.num_terminals + 2; ++t) {
        const bool in = std::find(k.expected[st].begin(), k.expected[st].end(), t) != k.expected[st].end();
        EXPECT_EQ(s.contains(st, t), in) << k.what << " state " << st << " terminal " << t;
      }
    }
  }
}

TEST(DirectRegularTerminalSupport, SharedNodesSmallSupportsAndTheEmptyCases) {
  // States 0 and 1 read the same terminals: one root.
  DirectRegularAutomaton a;
  a.states.resize(4);
  a.states[0].transitions = {{3, {1}}, {70, {1}}};
  a.states[1].transitions = {{70, {0}}, {3, {2}}};
  for (std::uint32_t t = 0; t < 5; ++t) a.states[2].transitions[t] = {3};
  a.start_states = {0};
  const auto s = DirectRegularTerminalSupport::build(a, 128);
  EXPECT_EQ(s.roots[0], s.roots[1]);
  const auto& two = s.node_small_support[s.roots[0]];
  ASSERT_EQ(two.len, 2);
  EXPECT_EQ(two.terminals[0], 3);
  EXPECT_EQ(two.terminals[1], 70);
  EXPECT_EQ(s.node_small_support[s.roots[2]].len, DirectRegularSmallSupport::kNotSmall);
  EXPECT_EQ(s.node_counts[s.roots[2]], 5);
  // No transitions and no epsilons: the empty root, which ORs nothing.
  EXPECT_EQ(s.roots[3], s.zero[s.levels]);
  EXPECT_TRUE(terminals_of(s, 3).empty());
  EXPECT_TRUE(terminals_of(s, 99).empty());
  // The start state has a dense row; ORing into a short array writes only
  // the words that fit.
  EXPECT_TRUE(s.dense_state_rows.contains(0));
  std::vector<std::uint64_t> one_word(1, 0);
  s.or_state_into(1, one_word);
  EXPECT_EQ(one_word[0], std::uint64_t{1} << 3);

  // Relative ids are 16 bits: with 65536 terminals the root's halves span
  // 32768 each and terminal 65535 is still small; one more terminal makes
  // the root's halves span 65536, and no root is small any more.
  DirectRegularAutomaton wide;
  wide.states.resize(1);
  wide.states[0].transitions = {{0, {0}}, {65535, {0}}};
  const auto fits = DirectRegularTerminalSupport::build(wide, 65536);
  ASSERT_EQ(fits.node_small_support[fits.roots[0]].len, 2);
  EXPECT_EQ(fits.node_small_support[fits.roots[0]].terminals[1], 65535);
  const auto past = DirectRegularTerminalSupport::build(wide, 65537);
  EXPECT_EQ(past.node_small_support[past.roots[0]].len, DirectRegularSmallSupport::kNotSmall);
  EXPECT_EQ(past.node_counts[past.roots[0]], 2);
  EXPECT_TRUE(past.contains(0, 65535));
  EXPECT_FALSE(past.contains(0, 65534));

  // An epsilon cycle, no terminals or no states: the empty support.
  DirectRegularAutomaton cycle = chain({{1}, {2}});
  cycle.states[1].epsilons = {0};
  for (const auto& [what, support] :
       {std::pair{"cycle", DirectRegularTerminalSupport::build(cycle, 4)},
        std::pair{"no terminals", DirectRegularTerminalSupport::build(chain({{0}}), 0)},
        std::pair{"no states", DirectRegularTerminalSupport::build(DirectRegularAutomaton{}, 4)}}) {
    EXPECT_TRUE(support.empty()) << what;
    EXPECT_FALSE(support.contains(0, 1)) << what;
  }
}

// ----- queries -----

// Automaton: 0 -t0-> 1, 1 -t1-> 1 and -t2-> 2, 1 -eps-> 3, 2 accepting,
// 3 -t1-> 2; start state 0. Frontier values are one-based.
DirectRegularAutomaton small_automaton() {
  DirectRegularAutomaton a;
  a.states.resize(4);
  a.states[0].transitions[0] = {1};
  a.states[1].transitions[1] = {1};
  a.states[1].transitions[2] = {2};
  a.states[1].epsilons = {3};
  a.states[2].is_accepting = true;
  a.states[3].transitions[1] = {2};
  a.start_states = {0};
  return a;
}

std::shared_ptr<Constraint> sparse_constraint(bool with_support) {
  auto c = std::make_shared<Constraint>();
  c->direct_regular_automaton = small_automaton();
  c->table.table = glr::table::GLRTable{};
  c->table.table->num_terminals = 3;
  c->table.table->num_states = 5;
  if (with_support) {
    auto v = std::make_shared<DynamicMaskVocab>();
    v->initialized = true;
    v->set_direct_regular_terminal_support(std::make_shared<const DirectRegularTerminalSupport>(
        DirectRegularTerminalSupport::build(*c->direct_regular_automaton, 3)));
    c->dynamic_mask_vocab = std::move(v);
  }
  return c;
}

Gss frontier(std::vector<std::uint32_t> states, TerminalsDisallowed acc = {}) {
  return lg::from_sorted_unique_single_value_stacks<TerminalsDisallowed>(states, std::move(acc));
}

// Both roads (the support-pruned closure and the cached frontier) give the
// same answers.
TEST(DirectRegularQueries, AdvanceAndAdmissionWithAndWithoutTheSupport) {
  struct Case {
    std::vector<std::uint32_t> tops;
    std::uint32_t terminal;
    std::vector<std::uint32_t> after;  // top values; empty = rejected
    std::vector<std::uint32_t> admissible;
  };
  const Case cases[] = {
      {{0}, 0, {2}, {0}},        // the start value stands for automaton state 0
      {{0}, 1, {}, {0}},         //
      {{2}, 1, {2, 3}, {1, 2}},  // state 1 loops on t1; its epsilon 3 reaches 2
      {{2}, 2, {3}, {1, 2}},     //
      {{4}, 1, {3}, {1}},        // automaton state 3 alone
      {{3}, 0, {}, {}},          // the accepting state reads nothing
  };
  for (const bool with_support : {true, false}) {
    const auto c = sparse_constraint(with_support);
    ASSERT_TRUE(c->uses_sparse_direct_regular_runtime());
    for (const Case& k : cases) {
      const std::string what = (with_support ? "support " : "frontier ") + frontier(k.tops).debug() + " t" +
                               std::to_string(k.terminal);
      const auto next = c->direct_regular_cached_advance(frontier(k.tops), k.terminal);
      ASSERT_TRUE(next.has_value()) << what;
      EXPECT_EQ(next->is_empty(), k.after.empty()) << what;
      if (!k.after.empty()) {
        EXPECT_EQ(next->top_values(), frontier(k.after).top_values()) << what;
        EXPECT_EQ(next->max_depth(), 1u) << what;
      }
      const auto admissible = c->direct_regular_admissible_terminals(frontier(k.tops));
      ASSERT_TRUE(admissible.has_value()) << what;
      EXPECT_EQ(*admissible, ds::BitSet::from_sparse_u32(3, k.admissible)) << what;
    }
  }
}

TEST(DirectRegularQueries, AccumulatorsDepthAndRangeDecideWhatIsAnswered) {
  const auto c = sparse_constraint(true);
  const TerminalsDisallowed acc = TerminalsDisallowed().with_insert(7, 1);
  // The accumulator is carried onto the result.
  const auto next = c->direct_regular_cached_advance(frontier({1}, acc), 0);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(lg::uniform_accumulator(*next), acc);
  // A move back onto the same frontier gives the same GSS.
  const Gss loop = frontier({2, 3}, acc);
  const auto again = c->direct_regular_cached_advance(loop, 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->root().get(), loop.root().get());

  // Stacks carrying different accumulators, a stack of depth 2, a value past
  // the automaton: no answer.
  const std::pair<std::vector<std::uint32_t>, TerminalsDisallowed> mixed[] = {{{2}, acc}, {{4}, TerminalsDisallowed()}};
  const Gss unsettled = lg::from_stacks<TerminalsDisallowed>(mixed);
  EXPECT_EQ(c->direct_regular_cached_advance(unsettled, 1), std::nullopt);
  const Gss deep = lg::from_single_stack<TerminalsDisallowed>({1, 2}, TerminalsDisallowed());
  EXPECT_EQ(c->direct_regular_cached_advance(deep, 1), std::nullopt);
  EXPECT_EQ(c->direct_regular_admissible_terminals(deep), std::nullopt);
  EXPECT_EQ(c->direct_regular_dynamic_frontier(deep), nullptr);
  EXPECT_EQ(c->direct_regular_cached_advance(frontier({9}), 1), std::nullopt);
  EXPECT_EQ(c->direct_regular_admissible_terminals(frontier({9})), std::nullopt);

  // A table with action rows is not the sparse run time.
  c->table.table->num_rules = 1;
  EXPECT_EQ(c->direct_regular_cached_advance(frontier({1}), 0), std::nullopt);
  EXPECT_EQ(c->direct_regular_admissible_terminals(frontier({1})), std::nullopt);
}

TEST(DirectRegularQueries, FrontierCacheKeysOnTheSharedNodeAndEmptiesWhenFull) {
  const auto c = sparse_constraint(false);
  auto v = std::make_shared<DynamicMaskVocab>();
  v->initialized = true;
  c->dynamic_mask_vocab = v;
  const Gss g = frontier({2, 4});
  const auto first = c->direct_regular_dynamic_frontier(g);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->actionable_terminals, ds::BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{1, 2}));
  // The same node (another handle) hits the cache; equal stacks in another
  // node are computed again but give the same moves.
  EXPECT_EQ(c->direct_regular_dynamic_frontier(Gss(g.root())).get(), first.get());
  const auto other = c->direct_regular_dynamic_frontier(frontier({2, 4}));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(other->actionable_terminals, first->actionable_terminals);
  EXPECT_EQ(v->direct_regular_frontier_cache->value.size(), 2u);

  std::vector<Gss> held;
  for (int i = 2; i < 1024; ++i) {
    held.push_back(frontier({2}));
    ASSERT_NE(c->direct_regular_dynamic_frontier(held.back()), nullptr);
  }
  EXPECT_EQ(v->direct_regular_frontier_cache->value.size(), 1024u);
  held.push_back(frontier({3}));
  ASSERT_NE(c->direct_regular_dynamic_frontier(held.back()), nullptr);
  EXPECT_EQ(v->direct_regular_frontier_cache->value.size(), 1u);
}

// ----- the dynamic engine on the automaton run time -----

using dynamic_mask::testing::MaskOracle;
using dynamic_mask::testing::OracleVocab;
using dynamic_mask::testing::SamplePiece;

// 32 right-linear rules: enough for the Lark reader to turn the grammar into
// one automaton over its terminals.
std::string right_linear_lark() {
  std::string text = "start: r0\n";
  const int n = 32;
  for (int i = 0; i < n; ++i) {
    text += "r" + std::to_string(i) + ": ";
    if (i + 1 < n) {
      text += "\"a\" r" + std::to_string(i + 1) + " | \"b\" r" + std::to_string(i + 1) + " | \"b\" r0 | ";
    }
    text += i == 0 ? "\"a\" \";\"\n" : "\";\"\n";
  }
  return text;
}

grammar::GrammarDef lowered(const std::string& text) {
  auto named = grammar::lark::parse_lark_to_named(text);
  EXPECT_TRUE(named.ok()) << (named.ok() ? "" : named.error());
  auto def = grammar::lower(grammar::factor_named_grammar(std::move(named.value())));
  EXPECT_TRUE(def.ok());
  return std::move(def.value());
}

std::shared_ptr<Constraint> compiled(const grammar::GrammarDef& g, const vocab::Vocab& v) {
  auto r = compiler::compile_dynamic_owned_impl(g, v, glr::table::GlrTableConstruction::ExperimentalCoreMerged,
                                                true, true);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return std::make_shared<Constraint>(r.value().alternative(0));
}

vocab::Vocab to_vocab(const OracleVocab& ov) {
  std::vector<vocab::Vocab::Pair> pairs;
  for (const auto& [id, bytes] : *ov.tokens) pairs.push_back({id, vocab::TokenBytes(bytes.begin(), bytes.end())});
  return vocab::Vocab(std::move(pairs));
}

// The compiled constraint (a table with action rows) answers on the general
// path and is the oracle's reference. The same constraint with the automaton
// as its parser and an empty shell of a table (what the automaton road
// assembles) runs on the direct-regular queries; its dynamic masks must
// agree with the oracle bit for bit after every prefix (the first
// `oracle_steps` of each sample), and its acceptance with the reference's.
void check_against_oracle(const OracleVocab& ov, std::size_t oracle_steps) {
  const vocab::Vocab v = to_vocab(ov);
  grammar::GrammarDef g = lowered(right_linear_lark());
  ASSERT_TRUE(g.direct_regular_automaton.has_value());
  ASSERT_GT(g.direct_regular_automaton->states.size(), 32u);
  const auto reference = compiled(g, v);
  ASSERT_FALSE(reference->uses_sparse_direct_regular_runtime());

  auto sparse = compiled(g, v);
  grammar::drop_unproductive(g);  // as the compile does before its table
  sparse->direct_regular_automaton = *g.direct_regular_automaton;
  glr::table::GLRTable shell;
  shell.num_states = static_cast<std::uint32_t>(g.direct_regular_automaton->states.size() + 1);
  shell.num_terminals = reference->table.require().num_terminals;
  sparse->table.table = std::move(shell);
  sparse->rebuild_dynamic_runtime_caches();
  ASSERT_TRUE(sparse->uses_sparse_direct_regular_runtime());
  const auto support = sparse->dynamic_mask_vocab->direct_regular_terminal_support;
  ASSERT_TRUE(support && !support->empty());
  // A second rebuild makes the same support.
  sparse->rebuild_dynamic_runtime_caches();
  EXPECT_EQ(sparse->dynamic_mask_vocab->direct_regular_terminal_support->roots, support->roots);

  MaskOracle oracle(reference);
  for (const std::string sample : {"a;", "ab;", "abbaab;", "babbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbba;"}) {
    const auto tokens = dynamic_mask::testing::greedy_tokens({SamplePiece(sample)}, ov);
    ASSERT_TRUE(tokens.has_value()) << sample;
    ConstraintState want = ConstraintState::start_dynamic(reference);
    ConstraintState got = ConstraintState::start_dynamic(sparse);
    for (std::size_t step = 0; step <= tokens->size(); ++step) {
      const std::string where = ov.name + " " + sample + " step " + std::to_string(step);
      std::vector<std::uint32_t> mask(sparse->mask_len(), 0xA5A5A5A5u);
      dynamic_mask::fill_mask_dynamic(got, mask);
      if (step < oracle_steps) {
        const auto expected = oracle.mask(want);
        ASSERT_TRUE(expected.ok()) << where << ": " << expected.error();
        EXPECT_EQ(mask, expected.value()) << where;
      }
      EXPECT_EQ(got.is_accepting(), want.is_accepting()) << where;
      // The state's parser stacks are automaton frontiers the queries answer.
      for (const auto& [ts, gss] : got.parser_states.entries()) {
        EXPECT_TRUE(sparse->direct_regular_admissible_terminals(gss).has_value()) << where;
      }
      if (step == tokens->size()) break;
      ASSERT_TRUE(want.commit_token((*tokens)[step]).ok()) << where;
      ASSERT_TRUE(got.commit_token((*tokens)[step]).ok()) << where;
    }
  }
}

// Also with each walk switch read at every use set to its other side: they
// may steer the walk over the automaton's frontiers, never its answer.
TEST(DirectRegularRuntime, DynamicMasksOnTheAutomatonMatchTheOracle) {
  static const OracleVocab ov = dynamic_mask::testing::synthetic_vocab();
  check_against_oracle(ov, static_cast<std::size_t>(-1));
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"KESTRIX_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1"},
           {"KESTRIX_DISABLE_PARSER_LEXER_PROJECTION", "1"},
           {"KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER", "1"},
           {"KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0"},
           {"KESTRIX_EXPERIMENT_HOT_SCALAR_PERSIST", "1"}}) {
    SCOPED_TRACE(name);
    base::testing::ScopedEnv env(name, value);
    check_against_oracle(ov, static_cast<std::size_t>(-1));
  }
}

// The oracle is slow on the real vocabulary (about 20 s for every step of
// the samples): the first steps only.
TEST(DirectRegularRuntime, RealVocabulary) {
  static std::string why;
  static const std::optional<OracleVocab> ov = dynamic_mask::testing::real_vocab(&why);
  if (!ov) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  check_against_oracle(*ov, 4);
}

}  // namespace
}  // namespace kestrix::runtime
