// The dense walk's building blocks at their edges: the flat-table entry
// encoding, compact liveness rows (slots, evictions, promotion within the
// budget, expansion), the many-state memo and its limits, branch lists, the
// deferred output's final side, the kernel-profile generation setting, and
// masks computed from two threads at once. The walk as a whole is checked
// against the brute-force oracle in walk_lanes_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/full_walk_dense/boundary_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/model.h"
#include "runtime/dynamic_mask/full_walk_dense/output.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/table.h"
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/dynamic_mask/oracle_walks.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {
namespace {

using runtime::testing::regex_tokenizer;

// ----- the table -----

// Arrays for `tok` with every entry dead, codes "none", no continue flags.
template <class E>
FastTokenizerTransitions::FlatN<E> dead_arrays(std::uint64_t states) {
  FastTokenizerTransitions::FlatN<E> f;
  f.transitions = std::make_shared<const std::vector<E>>(states * 256, static_cast<E>(~E{0}));
  f.finalizer_code = std::make_shared<const std::vector<std::uint32_t>>(states, kNoFinalizer);
  f.single_finalizer_continues = std::make_shared<const std::vector<std::uint8_t>>(states, 0);
  return f;
}

template <class E>
FastTokenizerTransitions::FlatN<E> with_entry(FastTokenizerTransitions::FlatN<E> f, std::uint32_t s, std::uint8_t b,
                                              E e) {
  auto rows = std::make_shared<std::vector<E>>(*f.transitions);
  (*rows)[std::size_t{s} * 256 + b] = e;
  f.transitions = rows;
  return f;
}

// An all-ones entry kills the branch; a set top bit marks a finalizing
// target, also for target 0 (0x8000 and 0x80000000 are live).
TEST(DenseTable, EntryEncodingAtBothWidths) {
  const lexer::Tokenizer tok = regex_tokenizer({"a", "b"});
  const std::uint32_t n = tok.num_states();
  {
    auto f = with_entry<std::uint16_t>(dead_arrays<std::uint16_t>(n), 0, 'x', 0x8000);
    const auto t = FullWalkFlat16::make(f, tok);
    ASSERT_TRUE(t);
    struct Row {
      std::uint8_t byte;
      bool dead;
      bool finalizing;
      std::uint32_t target;
    };
    for (const Row& r : {Row{'x', false, true, 0}, Row{'y', true, true, 0x7FFF}}) {
      const std::uint16_t e = t->entry(0, r.byte);
      EXPECT_EQ(e == FullWalkFlat16::kDead, r.dead) << r.byte;
      EXPECT_EQ((e & FullWalkFlat16::kFinalizing) != 0, r.finalizing) << r.byte;
      EXPECT_EQ(FullWalkFlat16::target(e), r.target) << r.byte;
    }
  }
  {
    auto f = with_entry<std::uint32_t>(dead_arrays<std::uint32_t>(n), 0, 'x', 0x80000000u);
    f = with_entry<std::uint32_t>(f, 0, 'z', 1);
    const auto t = FullWalkFlat32::make(f, tok);
    ASSERT_TRUE(t);
    EXPECT_NE(t->entry(0, 'x'), FullWalkFlat32::kDead);
    EXPECT_NE(t->entry(0, 'x') & FullWalkFlat32::kFinalizing, 0u);
    EXPECT_EQ(FullWalkFlat32::target(t->entry(0, 'x')), 0u);
    EXPECT_EQ(t->entry(0, 'z'), 1u);
    EXPECT_EQ(t->entry(0, 'y'), FullWalkFlat32::kDead);
    // A row of 256 dead entries: both identity classes present and empty.
    const auto classes = t->proven_identity_byte_classes(1);
    ASSERT_TRUE(classes);
    EXPECT_EQ(classes->identity.count(), 0u);
    EXPECT_EQ(classes->finalizing_identity.count(), 0u);
    EXPECT_EQ(t->continuation_witness_components(1), WitnessComponents{1});
  }
}

// A view is refused when the arrays do not fit the tokenizer: rows missing,
// a code short, or more states than 16-bit entries can name without a
// target reading as finalizing (0x7FFF states at most).
TEST(DenseTable, ViewsAreCheckedOnceAgainstTheTokenizer) {
  const lexer::Tokenizer tok = regex_tokenizer({"a", "b"});
  const std::uint32_t n = tok.num_states();
  EXPECT_TRUE(FullWalkFlat16::make(dead_arrays<std::uint16_t>(n), tok));
  EXPECT_FALSE(FullWalkFlat16::make(dead_arrays<std::uint16_t>(n + 1), tok));
  auto short_codes = dead_arrays<std::uint16_t>(n);
  short_codes.finalizer_code = std::make_shared<const std::vector<std::uint32_t>>(n - 1, kNoFinalizer);
  EXPECT_FALSE(FullWalkFlat16::make(short_codes, tok));
  EXPECT_FALSE(FullWalkFlat16::make(FastTokenizerTransitions::Flat16{}, tok));

  const std::uint32_t offset = regex_tokenizer({"aaaa"}).num_states() - 4;
  struct Row {
    std::uint32_t states;
    bool flat16;
  };
  for (const Row& r : {Row{32767, true}, Row{32768, false}}) {
    const lexer::Tokenizer big = regex_tokenizer({std::string(r.states - 1 - offset, 'a'), "b"});
    ASSERT_EQ(big.num_states(), r.states);
    EXPECT_EQ(FullWalkFlat16::make(dead_arrays<std::uint16_t>(r.states), big).has_value(), r.flat16) << r.states;
    EXPECT_TRUE(FullWalkFlat32::make(dead_arrays<std::uint32_t>(r.states), big)) << r.states;
  }
}

// The tokenizer's own flat rows read back as its transitions; a state that
// loops on 'a' and completes its terminal again has 'a' in its finalizing
// identity class.
TEST(DenseTable, TokenizerRowsAndIdentityClasses) {
  const lexer::Tokenizer tok = regex_tokenizer({"a+", "b"});
  const auto flat = FastTokenizerTransitions::flat16_for(tok);
  ASSERT_TRUE(flat);
  const auto t = FullWalkFlat16::make(std::get<FastTokenizerTransitions::Flat16>(flat->form()), tok);
  ASSERT_TRUE(t);
  const std::uint32_t start = 0;
  const std::uint16_t e = t->entry(start, 'a');
  ASSERT_NE(e, FullWalkFlat16::kDead);
  ASSERT_NE(e & FullWalkFlat16::kFinalizing, 0);
  const std::uint32_t as = FullWalkFlat16::target(e);
  EXPECT_EQ(t->finalizer_code(as), 0u);
  EXPECT_TRUE(t->continues(as));
  EXPECT_EQ(t->sole_live_terminal(as), std::optional<std::uint32_t>(0));
  const auto classes = t->proven_identity_byte_classes(as);
  ASSERT_TRUE(classes);
  EXPECT_TRUE(classes->finalizing_identity.contains('a'));
  EXPECT_FALSE(classes->identity.contains('a'));
  EXPECT_EQ(t->entry(as, 'b'), FullWalkFlat16::kDead);
  EXPECT_EQ(t->matched_terminals(as), MatchedTerminals{0});
}

// ----- compact liveness rows -----

TEST(DenseBoundaryRows, CompactRowsAbove152StatesUnlessSwitchedOff) {
  struct Row {
    std::uint32_t states;
    bool compact_switch;
    bool compact;
  };
  for (const Row& r : {Row{152, true, false}, Row{153, true, true}, Row{153, false, false}, Row{40000, true, true}}) {
    DenseParserCacheSettings s;
    s.compact_rows = r.compact_switch;
    const auto cache = FullWalkParserCache::from_roots({}, r.states, false, s);
    EXPECT_EQ(cache.direct_rows() != nullptr, r.compact) << r.states << " states, switch " << r.compact_switch;
  }
}

// The switch follows the lenient boolean rule: these values switch compact
// rows off, the others (unset included) leave them on.
TEST(DenseBoundaryRows, SwitchValues) {
  struct Row {
    const char* value;
    bool disabled;
  };
  for (const Row& r : {Row{"1", true}, Row{" yes ", true}, Row{"On", true}, Row{"", false}, Row{"0", false},
                       Row{"no", false}, Row{"off", false}, Row{"false", false}}) {
    base::testing::ScopedEnv env("KESTRIX_DISABLE_COMPACT_BOUNDARY_ROWS", r.value);
    EXPECT_EQ(env_flag("KESTRIX_DISABLE_COMPACT_BOUNDARY_ROWS", false), r.disabled) << '"' << r.value << '"';
  }
}

// States 5 and 21 share slot 5: the second evicts the first (which then
// reads unknown); writing an empty slot or the same state again is no
// eviction.
TEST(DenseBoundaryRows, SlotsEvictions) {
  boundary_cache::FullWalkBoundaryDirectCache c(100);
  c.push_row();
  c.store(0, 5, 2);
  c.store(0, 5, 2);
  EXPECT_EQ(c.row(0).evictions, 0);
  c.store(0, 21, 1);
  EXPECT_EQ(c.row(0).evictions, 1);
  EXPECT_EQ(c.read(0, 5), 0);
  EXPECT_EQ(c.read(0, 21), 1);
  c.store(0, 0, 2);  // state 0 in an empty slot reads back
  EXPECT_EQ(c.read(0, 0), 2);
  EXPECT_EQ(c.read(0, 16), 0);
  EXPECT_EQ(c.row(0).evictions, 1);
}

// Evicts slot 0 of `node` `n` times with alternating states below `domain`.
void evict(boundary_cache::FullWalkBoundaryDirectCache& c, std::uint32_t node, int n) {
  for (int i = 0; i <= n; ++i) c.store(node, static_cast<std::uint32_t>(16 * (i % 2 + 1)), 2);
}

// The 64th eviction promotes a row while the walk's 64 KiB allow one more
// dense row: with 40,000 states the first promotion succeeds, the second
// does not; a promoted row keeps its slots' verdicts.
TEST(DenseBoundaryRows, PromotionWithinTheBudget) {
  boundary_cache::FullWalkBoundaryDirectCache c(40000);
  c.push_row();
  c.push_row();
  c.store(0, 7, 1);
  evict(c, 0, 63);
  EXPECT_EQ(c.dense_rows(), 0u);
  evict(c, 0, 1);
  EXPECT_EQ(c.dense_rows(), 1u);
  EXPECT_EQ(c.promoted(), 40000u);
  EXPECT_EQ(c.read(0, 7), 1);
  EXPECT_EQ(c.read(0, 32), 2);
  c.store(0, 39999, 1);
  EXPECT_EQ(c.read(0, 39999), 1);
  evict(c, 1, 100);
  EXPECT_EQ(c.dense_rows(), 1u);
  EXPECT_EQ(c.promoted(), 40000u);

  // Expansion gives every row a byte row of the domain with the same
  // verdicts.
  c.store(1, 3, 1);
  std::vector<std::vector<std::uint8_t>> rows(2);
  c.expand_into(rows);
  ASSERT_EQ(rows[0].size(), 40000u);
  ASSERT_EQ(rows[1].size(), 40000u);
  EXPECT_EQ(rows[0][7], 1);
  EXPECT_EQ(rows[0][39999], 1);
  EXPECT_EQ(rows[1][3], 1);
  EXPECT_EQ(rows[1][5], 0);
}

// ----- branches and many-states -----

FullWalkBranch plain(std::uint32_t s, std::uint32_t n) { return FullWalkBranch{{}, s, n}; }
FullWalkBranch guarded(std::uint32_t s, std::uint32_t n, FullWalkPruneGuard g) {
  return FullWalkBranch{std::move(g), s, n};
}

TEST(DenseBranches, PushUniqueAndTheCompactForm) {
  FullWalkBranches list;
  full_walk_push_unique(list, plain(1, 0));
  full_walk_push_unique(list, plain(1, 0));
  full_walk_push_unique(list, guarded(1, 0, {{4, 7}, {5, 8}}));
  full_walk_push_unique(list, guarded(1, 0, {{5, 8}, {4, 7}}));  // other order: another branch
  EXPECT_EQ(list.size(), 3u);

  struct Row {
    const char* name;
    FullWalkBranches list;
    bool three;
  };
  const Row rows[] = {
      {"three plain on one node", {plain(1, 0), plain(2, 0), plain(3, 0)}, true},
      {"one guarded", {plain(1, 0), plain(2, 0), guarded(3, 0, {{3, 1}})}, false},
      {"two nodes", {plain(1, 0), plain(2, 1), plain(3, 0)}, false},
      {"two", {plain(1, 0), plain(2, 0)}, false},
      {"four", {plain(1, 0), plain(2, 0), plain(3, 0), plain(4, 0)}, false},
  };
  for (const Row& r : rows) {
    const FullWalkManyState s = full_walk_many_state_from_branches(r.list);
    EXPECT_EQ(s.three() != nullptr, r.three) << r.name;
    EXPECT_EQ(s.expanded(), r.list) << r.name;
  }
}

TEST(DenseBranches, RememberedTerminalsOnlyWhileTheyCanGrow) {
  const lexer::Tokenizer tok = regex_tokenizer({"a+", "b"});
  const auto flat = FastTokenizerTransitions::flat16_for(tok);
  const auto t = FullWalkFlat16::make(std::get<FastTokenizerTransitions::Flat16>(flat->form()), tok);
  const std::uint32_t as = FullWalkFlat16::target(t->entry(0, 'a'));
  const std::uint32_t bs = FullWalkFlat16::target(t->entry(0, 'b'));
  EXPECT_EQ(full_walk_remember_terminal_match({}, tok, as, 0), (FullWalkPruneGuard{{as, 0}}));
  EXPECT_TRUE(full_walk_remember_terminal_match({}, tok, bs, 1).empty());
  EXPECT_EQ(full_walk_remember_terminal_match({{as, 0}}, tok, as, 0), (FullWalkPruneGuard{{as, 0}}));
}

TEST(DenseManyMemo, HoldingAndItsLimits) {
  FullWalkManyTransitionMemo none(0);
  EXPECT_FALSE(none.hold(full_walk_many_state_from_branches({plain(1, 0), plain(2, 0), plain(3, 0)})).is_held());

  FullWalkManyTransitionMemo memo(1024);
  const auto first = memo.hold(FullWalkManyState{FullWalkBranches{plain(1, 0), guarded(0, 1, {{1, 2}})}});
  const auto again = memo.hold(FullWalkManyState{FullWalkBranches{plain(1, 0), guarded(0, 1, {{1, 2}})}});
  ASSERT_TRUE(first.is_held());
  EXPECT_EQ(first.held, again.held);

  FullWalkBranches nine;
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(plain(i, 0));
  EXPECT_FALSE(memo.hold(FullWalkManyState{nine}).is_held());
  EXPECT_FALSE(memo.hold(FullWalkManyState{FullWalkBranches{guarded(0, 0, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}})}})
                   .is_held());
  EXPECT_TRUE(
      memo.hold(FullWalkManyState{FullWalkBranches{guarded(0, 0, {{1, 1}, {2, 2}, {3, 3}, {4, 4}})}}).is_held());

  // Fill up to 1,024 states: the 1,025th distinct state is not held.
  for (std::uint32_t i = 0; memo.size() < 1024; ++i) {
    ASSERT_TRUE(memo.hold(full_walk_many_state_from_branches({plain(i, 0), plain(i + 1, 0), plain(i + 2, 1)}))
                    .is_held());
  }
  const FullWalkManyState extra = full_walk_many_state_from_branches({plain(7, 9), plain(8, 9), plain(9, 9)});
  const auto c = memo.hold(extra);
  EXPECT_FALSE(c.is_held());
  EXPECT_EQ(c.state, extra);
  EXPECT_TRUE(memo.hold(FullWalkManyState{FullWalkBranches{plain(1, 0), guarded(0, 1, {{1, 2}})}}).is_held());
}

// Classes are computed for at most 64 lexer states per walk: the 65th is
// absent and not stored, a stored state keeps answering.
TEST(DenseManyMemo, IdentityProofsForAtMost64States) {
  const lexer::Tokenizer tok = regex_tokenizer({std::string(80, 'a')});
  const std::uint32_t n = tok.num_states();
  ASSERT_GT(n, 65u);
  const auto t = FullWalkFlat16::make(dead_arrays<std::uint16_t>(n), tok);
  FullWalkIdentityProofCache cache;
  for (std::uint32_t s = 0; s < 64; ++s) EXPECT_TRUE(cache.get(*t, s)) << s;
  EXPECT_FALSE(cache.get(*t, 64));
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.get(*t, 3));
}

TEST(DenseSoleLiveTerminal, Table) {
  const auto set = [](std::initializer_list<std::uint64_t> xs) {
    ds::BitSet b(16);
    for (auto x : xs) b.set(x);
    return b;
  };
  struct Row {
    ds::BitSet matched, future;
    std::optional<std::uint32_t> want;
  };
  const Row rows[] = {{set({}), set({}), std::nullopt},
                      {set({5}), set({5}), 5},
                      {set({}), set({5}), 5},
                      {set({5}), set({6}), std::nullopt},
                      {set({5, 6}), set({}), std::nullopt}};
  for (const Row& r : rows) EXPECT_EQ(bitset_sole_live_terminal(r.matched, r.future), r.want);
}

// ----- parser cache -----

// On the JSON grammar's start stacks: roots sharing one stack object share
// a node; answers are memoised (refusals too); a terminal outside a computed
// admitted set never reaches the parser; the ignore terminal keeps the node
// and makes every lexer state that can still produce it live.
TEST(DenseParserCache, NodesAdvancesAndLiveness) {
  const auto grammars = testing::oracle_grammars();
  const auto c = testing::oracle_constraint(grammars.front(), testing::synthetic_vocab());
  const ConstraintState state = ConstraintState::start_dynamic(c);
  ASSERT_FALSE(state.parser_states.empty());
  const PlainGss g = plain_gss(state.parser_states.begin()->second);
  const std::uint32_t lb = 0, colon = 5, ws = 11;
  DenseParserCacheSettings settings;
  settings.acceleration = false;
  const std::vector<DenseParserRoot> roots{{g, nullptr}, {g, nullptr}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots, c->tokenizer->num_states(), true, settings);
  EXPECT_EQ(cache.node_count(), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(cache.roots().begin(), cache.roots().end()), (std::vector<std::uint32_t>{0, 0}));

  EXPECT_EQ(cache.advance(*c, 0, colon), kNowhere);
  EXPECT_EQ(cache.advance(*c, 0, colon), kNowhere);
  const std::uint32_t child = cache.advance(*c, 0, lb);
  EXPECT_EQ(child, 1u);
  EXPECT_EQ(cache.advance(*c, 0, lb), child);
  EXPECT_EQ(cache.advance(*c, 0, ws), 0u);
  EXPECT_EQ(cache.node_count(), 2u);
  EXPECT_EQ(cache.parser_advance_calls, 5u);
  EXPECT_EQ(cache.inadmissible_finalizers, 0u);

  const lexer::Tokenizer& tok = *c->tokenizer;
  const std::uint32_t after_colon = tok.get_transition(0, ':');
  const std::uint32_t after_space = tok.get_transition(0, ' ');
  ASSERT_NE(after_colon, lexer::kNoTransition);
  ASSERT_NE(after_space, lexer::kNoTransition);
  EXPECT_FALSE(cache.row_live(*c, tok, 0, after_colon));
  EXPECT_TRUE(cache.row_live(*c, tok, 0, after_space));
  EXPECT_TRUE(cache.row_live(*c, tok, child, after_space));
  EXPECT_EQ(cache.verdict(0, after_colon), kVerdictDead);

  const ds::BitSet& admitted = cache.admitted(*c, 0);
  EXPECT_FALSE(admitted.contains(colon));
  EXPECT_EQ(cache.row_future_allowed(*c, tok, 0, after_colon), 2);
  FullWalkParserCache fresh = FullWalkParserCache::from_roots(roots, tok.num_states(), true, settings);
  fresh.admitted(*c, 0);
  EXPECT_EQ(fresh.advance(*c, 0, colon), kNowhere);
  EXPECT_EQ(fresh.inadmissible_finalizers, 1u);
  EXPECT_EQ(fresh.parser_advance_calls, 0u);
}

// Children get nodes of their own until the cache holds 32 nodes; from
// then on (acceleration on) equal stacks share the lowest node of their
// key, and each hit is counted. With acceleration off every child is new.
TEST(DenseParserCache, InterningFrom32Nodes) {
  const auto grammars = testing::oracle_grammars();
  const auto c = testing::oracle_constraint(grammars.front(), testing::synthetic_vocab());
  const ConstraintState state = ConstraintState::start_dynamic(c);
  const PlainGss g = plain_gss(state.parser_states.begin()->second);
  for (const bool acceleration : {true, false}) {
    DenseParserCacheSettings settings;
    settings.acceleration = acceleration;
    const std::vector<DenseParserRoot> roots{{g, nullptr}};
    FullWalkParserCache cache = FullWalkParserCache::from_roots(roots, c->tokenizer->num_states(), false, settings);
    EXPECT_FALSE(cache.interning());
    for (int i = 1; i < 31; ++i) EXPECT_EQ(cache.intern_parser_stacks(g), static_cast<std::uint32_t>(i));
    EXPECT_EQ(cache.node_count(), 31u);
    EXPECT_EQ(cache.intern_parser_stacks(g), 31u);  // the 32nd node is still pushed
    EXPECT_EQ(cache.interning(), acceleration);
    EXPECT_EQ(cache.intern_parser_stacks(g), acceleration ? 0u : 32u);
    EXPECT_EQ(cache.canonical_hits(), acceleration ? 1u : 0u);
  }
}

// ----- output -----

// Deferred output writes the cheaper side at the end: with more accepted
// than rejected tokens the negative side (every token, less the rejected
// ones: a token without a verdict keeps its bit), with equal counts or
// fewer accepted the positive side (only the accepted ones: it stays
// clear).
TEST(DenseOutputModes, DeferredEndsOnTheCheaperSide) {
  const auto grammars = testing::oracle_grammars();
  const auto c = testing::oracle_constraint(grammars.front(), testing::synthetic_vocab());
  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  ASSERT_FALSE(vocab->grammar_quotiented);
  std::vector<std::uint32_t> words(c->mask_len(), 0);
  DenseOutput probe(*vocab, *vocab->trie, words);
  // Single-token markers, the first five and an unjudged witness.
  std::vector<std::uint64_t> markers;
  for (std::uint32_t p = 0; p < probe.marker_count() && markers.size() < 7; ++p) {
    const std::uint64_t m = probe.marker(p);
    if ((m >> 63) == 0 && __builtin_popcount(static_cast<std::uint32_t>(m)) == 1) markers.push_back(m);
  }
  ASSERT_EQ(markers.size(), 7u);
  const auto is_set = [&](std::uint64_t m) { return (words[m >> 32] & static_cast<std::uint32_t>(m)) != 0; };
  struct Row {
    int accepted, rejected;
    bool witness_set;
  };
  for (const Row& r : {Row{3, 2, true}, Row{3, 3, false}, Row{2, 3, false}, Row{0, 0, false}}) {
    DenseOutput out(*vocab, *vocab->trie, words);
    out.start(OutputMode::Deferred);
    for (int i = 0; i < r.accepted; ++i) out.token(markers[i], true);
    for (int i = 0; i < r.rejected; ++i) out.token(markers[3 + i], false);
    EXPECT_EQ(out.mode(), OutputMode::Deferred);
    out.finish();
    for (int i = 0; i < r.accepted; ++i) EXPECT_TRUE(is_set(markers[i]));
    for (int i = 0; i < r.rejected; ++i) EXPECT_FALSE(is_set(markers[3 + i]));
    EXPECT_EQ(is_set(markers[6]), r.witness_set) << r.accepted << " accepted, " << r.rejected << " rejected";
  }
  // Past half of the trie's tokens rejected, the accepted ones are committed
  // and output goes on positively.
  DenseOutput out(*vocab, *vocab->trie, words);
  out.start(OutputMode::Deferred);
  out.token(markers[0], true);
  out.dropped_subtree(0, false);
  EXPECT_EQ(out.mode(), OutputMode::Positive);
  EXPECT_TRUE(is_set(markers[0]));
  EXPECT_FALSE(is_set(markers[6]));
}

// A canonical marker whose token has no original ids stops the walk in
// every output mode, accepted or not.
TEST(DenseOutputModes, CanonicalMarkerWithoutIdsStops) {
  const auto grammars = testing::oracle_grammars();
  const auto c = testing::oracle_constraint(grammars.front(), testing::synthetic_vocab());
  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  std::vector<std::uint32_t> words(c->mask_len(), 0);
  const std::uint64_t canonical = std::uint64_t{1} << 63;
  for (const std::uint64_t marker : {canonical, canonical | 0xFFFFFFFFu}) {
    for (const OutputMode mode : {OutputMode::Negative, OutputMode::Positive, OutputMode::Deferred}) {
      for (const bool accepted : {true, false}) {
        DenseOutput out(*vocab, *vocab->trie, words);
        out.start(mode);
        try {
          out.token(marker, accepted);
          ADD_FAILURE() << "no stop for marker " << marker;
        } catch (const base::InternalInvariantViolation& e) {
          EXPECT_EQ(e.message(), "dynamic vocabulary trie node lacks token ids");
        }
      }
    }
  }
}

// ----- settings -----

TEST(DenseSettings, KernelProfileGeneration) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  for (const Row& r : {Row{"7", 7}, Row{"+7", 7}, Row{"-7", std::nullopt}, Row{" 7", std::nullopt},
                       Row{"7 ", std::nullopt}, Row{"", std::nullopt}, Row{"+", std::nullopt},
                       Row{"18446744073709551615", 18446744073709551615ull},
                       Row{"18446744073709551616", std::nullopt}}) {
    EXPECT_EQ(parse_kernel_generation(r.text), r.want) << '"' << r.text << '"';
  }
}

// ----- threads -----

// Masks of states of one constraint computed from two threads at once are
// the masks computed one after the other.
TEST(DenseWalkThreads, TwoThreadsGiveTheSameMasks) {
  const auto grammars = testing::oracle_grammars();
  const testing::OracleVocab v = testing::synthetic_vocab();
  const auto c = testing::oracle_constraint(grammars.front(), v);
  const auto& walks = testing::oracle_walks(grammars.front(), v);
  ASSERT_FALSE(walks.empty());
  const auto masks_along = [&](const testing::OracleSampleWalk& w) {
    std::vector<std::vector<std::uint32_t>> out;
    ConstraintState s = ConstraintState::start_dynamic(c);
    for (std::size_t i = 0; i < w.masks.size(); ++i) {
      std::vector<std::uint32_t> got(c->mask_len(), 0);
      or_mask_dynamic_additions(s, got);
      out.push_back(std::move(got));
      if (i < w.tokens.size() && !s.commit_token(w.tokens[i]).ok()) break;
    }
    return out;
  };
  const WalkEngineCounts before = walk_engine_counts();
  const auto alone = masks_along(walks[0]);
  const WalkEngineCounts& after = walk_engine_counts();
  EXPECT_GT(after.of(WalkEngine::DenseFlat16, true) + after.of(WalkEngine::DenseFlat16, false),
            before.of(WalkEngine::DenseFlat16, true) + before.of(WalkEngine::DenseFlat16, false));
  std::vector<std::vector<std::uint32_t>> a, b;
  std::thread ta([&] { a = masks_along(walks[0]); });
  std::thread tb([&] { b = masks_along(walks[0]); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, alone);
  EXPECT_EQ(b, alone);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
