#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/cache_key.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/initial_prune_guard.h"
#include "runtime/dynamic_mask/seeding.h"
#include "tests/dynamic_mask/fixtures.h"
#include "tests/dynamic_mask/front_fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;
using testing::has_bit;

Gss stack(std::vector<std::uint32_t> bottom_first, TerminalsDisallowed acc = {}) {
  return lg::from_single_stack<TerminalsDisallowed>(std::move(bottom_first), std::move(acc));
}

ConstraintState with_map(const std::shared_ptr<Constraint>& c, ParserStateMap::Entries entries) {
  ConstraintState s = ConstraintState::start_dynamic(c);
  s.parser_states = ParserStateMap::from_sorted_entries(std::move(entries));
  return s;
}

std::vector<std::uint32_t> whole_mask(const ConstraintState& s, std::size_t extra = 0, std::uint32_t fill = 0) {
  std::vector<std::uint32_t> words(s.constraint().mask_len() + extra, fill);
  fill_mask_dynamic(s, words);
  return words;
}

std::uint32_t lexer_state_after(const Constraint& c, const std::string& bytes) {
  std::uint32_t s = 0;
  for (unsigned char b : bytes) {
    const auto next = c.tokenizer->step(s, b);
    EXPECT_TRUE(next.has_value()) << "no transition on " << bytes;
    s = next.value_or(0);
  }
  return s;
}

// ----- entry points and the result cache -----

// The byte tokens of the mask agree with committing every token on a copy,
// along prefixes that end inside strings, numbers, blanks and after
// punctuation (the number and blank prefixes leave guarded roots).
TEST(DynamicMaskEntry, WholeMaskAgreesWithCommits) {
  for (const bool epsilon : {false, true}) {
    const auto c = epsilon ? testing::epsilon_json_constraint() : testing::json_constraint();
    for (const std::string prefix : {"", "{", "{\"", "{\"a", "{\"ab\"", "{\"a\":", "{\"a\": ", "[1", "[12",
                                     "[1,", "[1 ", "[[], {}", "{\"a\": [1, 2]"}) {
      const ConstraintState s = testing::state_after(c, prefix);
      const auto mask = whole_mask(s);
      EXPECT_EQ(testing::byte_tokens_only(*c, mask), testing::brute_force_byte_tokens(s, mask.size()))
          << "after " << prefix << (epsilon ? " (epsilon lexer)" : "");
    }
  }
}

// The number prefixes above do exercise guarded roots: a number that may
// go on leaves a root whose stacks forbid completing it again at once.
TEST(DynamicMaskSeeding, ANumberThatMayGoOnSeedsAGuardedRoot) {
  const auto c = testing::json_constraint();
  const ConstraintState s = testing::state_after(c, "[1");
  auto seed = seed_dynamic_walk(s, *dynamic_mask_vocab_for_runtime(*c), false);
  ASSERT_TRUE(seed.ok());
  const auto& b = seed.value().branches;
  EXPECT_TRUE(std::any_of(b.begin(), b.end(), [](const DynamicBranch& x) { return x.memories != nullptr; }));
}

// A second call is answered by the cache and writes the walk's words, over
// whatever the buffer held.
TEST(DynamicMaskEntry, CacheHitWritesTheWordsOfTheWalk) {
  const auto c = testing::json_constraint();
  const ConstraintState s = testing::state_after(c, "{\"a\": [1");
  EXPECT_FALSE(dynamic_mask_state_has_cached_result(s));
  const auto walked = whole_mask(s);
  EXPECT_TRUE(dynamic_mask_state_has_cached_result(s));
  const auto hit = whole_mask(s, 0, 0xA5A5A5A5u);
  EXPECT_EQ(hit, walked);
  // Another state with an equal map is answered from the same entry.
  EXPECT_TRUE(dynamic_mask_state_has_cached_result(testing::state_after(c, "{\"b\": [1")));
}

// A stored entry that cannot be copied into the body (its words run past
// it) is a miss, and whatever it wrote on the way never reaches the caller.
TEST(DynamicMaskEntry, UncopyableCacheEntryIsAMissAndLeavesNoTrace) {
  const auto c = testing::json_constraint();
  const ConstraintState s = testing::state_after(c, "[1,");
  const auto expected = whole_mask(testing::state_after(testing::json_constraint(), "[1,"));

  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  auto query = dynamic_mask_lookup_query_for_vocab(s, *vocab);
  ASSERT_TRUE(query.has_value());
  std::vector<std::uint32_t> poison(40, 0);
  poison[0] = 0xFFFFFFFFu;
  poison[39] = 1;
  vocab->cache_mask(query->second.to_owned_state_key(), query->first, poison, false);
  ASSERT_TRUE(dynamic_mask_state_has_cached_result(s));

  EXPECT_EQ(whole_mask(s), expected);
}

TEST(DynamicMaskEntry, WordsPastTheBodyAreZeroedInEveryMode) {
  const auto c = testing::json_constraint();
  const ConstraintState s = testing::state_after(c, "[");
  const std::size_t body = dynamic_mask_body_words(*c);
  ASSERT_EQ(body, 2u);  // the special token 60 is the largest body id

  const auto whole = whole_mask(s, 3, 0xFFFFFFFFu);
  for (std::size_t w = body; w < whole.size(); ++w) EXPECT_EQ(whole[w], 0u) << w;

  std::vector<std::uint32_t> additive(body + 3, 0xFFFFFFFFu);
  or_mask_dynamic_additions(s, additive);
  for (std::size_t w = 0; w < body; ++w) EXPECT_EQ(additive[w], 0xFFFFFFFFu) << w;
  for (std::size_t w = body; w < additive.size(); ++w) EXPECT_EQ(additive[w], 0u) << w;
}

TEST(DynamicMaskEntry, AdditionsOrIntoTheCallersWordsAndCandidatesRestrictThem) {
  const auto c = testing::json_constraint();
  const ConstraintState s = testing::state_after(c, "[");
  const auto dynamic = whole_mask(s);
  ASSERT_TRUE(has_bit(dynamic, 9));                     // "1"
  ASSERT_TRUE(has_bit(dynamic, 2));                     // "["
  ASSERT_TRUE(has_bit(dynamic, testing::kSpecialNul));  // the special value
  ASSERT_FALSE(has_bit(dynamic, 5));                    // ":"

  std::vector<std::uint32_t> words(c->mask_len(), 0);
  words[0] = 1u << 5;  // a bit the static engine set stays set
  or_mask_dynamic_additions(s, words);
  EXPECT_EQ(words[0], dynamic[0] | (1u << 5));
  EXPECT_EQ(words[1], dynamic[1]);

  // Candidates: only "1" in word 0; the one-word candidate buffer leaves
  // word 1 unrestricted.
  std::vector<std::uint32_t> restricted(c->mask_len(), 0);
  const std::vector<std::uint32_t> candidates = {1u << 9};
  or_mask_dynamic_candidate_additions(s, restricted, candidates);
  EXPECT_EQ(restricted[0], 1u << 9);
  EXPECT_EQ(restricted[1], dynamic[1]);
}

TEST(DynamicMaskEntry, ShortBufferStopsWithoutWriting) {
  const auto c = testing::json_constraint();
  const ConstraintState s = ConstraintState::start_dynamic(c);
  std::vector<std::uint32_t> words(1, 0x12345678u);
  try {
    fill_mask_dynamic(s, words);
    FAIL() << "expected a stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), "mask buffer is smaller than constraint mask");
  }
  EXPECT_EQ(words[0], 0x12345678u);
}

TEST(DynamicMaskEntry, StrictStaticTrapNamesTheEntry) {
  const auto c = testing::json_constraint();
  const ConstraintState s = ConstraintState::start_dynamic(c);
  c->runtime_backend = ConstraintRuntimeBackend::Static;
  base::testing::ScopedEnv trap("KESTRIX_STRICT_STATIC_TRAP_DYNAMIC", "");
  std::vector<std::uint32_t> words(c->mask_len(), 0);
  const std::vector<std::uint32_t> candidates(c->mask_len(), 0xFFFFFFFFu);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"fill_mask_dynamic", [&] { fill_mask_dynamic(s, words); }},
      {"or_mask_dynamic_additions", [&] { or_mask_dynamic_additions(s, words); }},
      {"or_mask_dynamic_candidate_additions", [&] { or_mask_dynamic_candidate_additions(s, words, candidates); }},
  };
  for (const Case& k : cases) {
    try {
      k.call();
      ADD_FAILURE() << k.name << " did not trap";
    } catch (const base::Stop& e) {
      EXPECT_EQ(e.message(), std::string("KESTRIX_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback '") + k.name +
                                 "' fired on a strict-static path");
    }
    StrictStaticDynamicPermit permit;
    EXPECT_NO_THROW(k.call()) << k.name;
  }
}

// Parser stacks whose reductions never settle: two tops that reduce into
// each other through replacing gotos, on the only terminal.
std::shared_ptr<Constraint> unsettled_constraint() {
  using glr::table::Action;
  glr::table::GLRTable t;
  t.num_states = 10;
  t.num_terminals = 2;
  t.action.resize(10);
  t.goto_.resize(10);
  t.action[5] = glr::table::ActionRow::from_pairs({{0, Action::reduce(0, 0)}});
  t.action[6] = glr::table::ActionRow::from_pairs({{0, Action::reduce(0, 0)}});
  t.goto_[5] = glr::table::GotoRow::from_pairs(std::vector<std::pair<std::uint32_t, glr::table::GotoEntry>>{{0, glr::table::GotoEntry{6, true}}});
  t.goto_[6] = glr::table::GotoRow::from_pairs(std::vector<std::pair<std::uint32_t, glr::table::GotoEntry>>{{0, glr::table::GotoEntry{5, true}}});
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(runtime::testing::regex_tokenizer({"a", "b"}));
  c->table.table = std::move(t);
  c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(
      std::map<std::uint32_t, Bytes>{{0, "a"}, {1, "b"}, {2, "ab"}});
  return c;
}

// The work of one mask is bounded: a parser that never settles ends the
// call with a clean error naming the limit, and the caller's words are as
// they were.
TEST(DynamicMaskEntry, ParserResourceLimitIsACleanErrorAndWritesNothing) {
  const auto c = unsettled_constraint();
  const ConstraintState s = with_map(c, {{0, stack({0, 5})}});
  const std::string prefix = "\"parser resource limit: ";
  std::vector<std::uint32_t> words(c->mask_len(), 0x0F0F0F0Fu);
  const std::vector<std::uint32_t> before = words;
  for (const bool additive : {false, true}) {
    try {
      if (additive) {
        or_mask_dynamic_additions(s, words);
      } else {
        fill_mask_dynamic(s, words);
      }
      ADD_FAILURE() << "the mask was computed";
    } catch (const base::InternalInvariantViolation& e) {
      const std::string head = additive ? "unbounded additive dynamic mask generation cannot time out: "
                                        : "unbounded dynamic mask generation cannot time out: ";
      EXPECT_EQ(e.message().rfind(head + prefix, 0), 0u) << e.message();
    }
    EXPECT_EQ(words, before);
  }
}

// A rejected state walks nothing: only the special-token rules could set a
// bit, and with no stacks none does.
TEST(DynamicMaskEntry, RejectedStateHasAnEmptyMask) {
  const auto c = testing::json_constraint();
  const auto words = whole_mask(with_map(c, {}), 0, 0xFFFFFFFFu);
  for (std::uint32_t w : words) EXPECT_EQ(w, 0u);
}

TEST(DynamicMaskEntry, RecursiveEntryDeclinesOrdinaryConstraints) {
  const auto c = testing::json_constraint();
  std::vector<std::uint32_t> words(c->mask_len(), 7);
  auto r = try_fill_recursive_mask_shared(ConstraintState::start_dynamic(c), words);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_EQ(words, std::vector<std::uint32_t>(c->mask_len(), 7));
}

// ----- seeding -----

TEST(DynamicMaskSeeding, EmptyMapSeedsNoRoot) {
  const auto c = testing::json_constraint();
  auto seed = seed_dynamic_walk(with_map(c, {}), *dynamic_mask_vocab_for_runtime(*c), false);
  ASSERT_TRUE(seed.ok());
  EXPECT_TRUE(seed.value().branches.empty());
  EXPECT_NE(seed.value().scan, nullptr);
}

// Stacks are split by accumulator; what an accumulator forbade becomes the
// root's sorted triples (projected state, lexer state, terminal), and stacks
// without one make an unguarded root.
TEST(DynamicMaskSeeding, AccumulatorsBecomeSortedTriples) {
  const auto c = testing::json_constraint();
  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  const Gss guarded = stack({0, 2}, TerminalsDisallowed().with_insert(5, 7).with_insert(3, 1).with_insert(5, 2));
  const Gss plain = stack({0, 4});
  auto seed = seed_dynamic_walk(with_map(c, {{0, lg::merge(guarded, plain)}}), *vocab, false);
  ASSERT_TRUE(seed.ok());
  const auto& branches = seed.value().branches;
  ASSERT_EQ(branches.size(), 2u);
  std::size_t with_memories = 0;
  for (const DynamicBranch& b : branches) {
    EXPECT_EQ(b.exact, 0u);
    if (!b.memories) continue;
    ++with_memories;
    const std::vector<PendingTerminalTriple> expected = {{projected_walk_state(*vocab, 3), 3, 1},
                                                         {projected_walk_state(*vocab, 5), 5, 2},
                                                         {projected_walk_state(*vocab, 5), 5, 7}};
    EXPECT_EQ(*b.memories, expected);
    EXPECT_EQ(lg::single_top_value(b.gss), 2u);
  }
  EXPECT_EQ(with_memories, 1u);
}

// Lexer states on the very same GSS share one admission memo; a non-initial
// lexer state starts from its raw configuration.
TEST(DynamicMaskSeeding, EntriesOnOneGssShareTheAdmissionMemo) {
  const auto c = testing::json_constraint();
  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  const std::uint32_t in_number = lexer_state_after(*c, "1");
  const Gss g = stack({0, 3});
  const Gss equal_copy = stack({0, 3});
  auto seed = seed_dynamic_walk(with_map(c, {{0, g}, {in_number, g}, {in_number + 1, equal_copy}}), *vocab, false);
  ASSERT_TRUE(seed.ok());
  const auto& b = seed.value().branches;
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].exact, 0u);
  EXPECT_EQ(b[1].exact, in_number);
  ASSERT_NE(b[0].admission_memo, nullptr);
  EXPECT_EQ(b[0].admission_memo, b[1].admission_memo);
  EXPECT_NE(b[2].admission_memo, b[0].admission_memo);  // equal stacks, another object
  auto raw = seed.value().scan->config_for_raw_start(projected_walk_state(*vocab, in_number));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(b[1].config, raw.value());
  EXPECT_FALSE(b[1].filtered);
  EXPECT_FALSE(b[1].transparent);
}

// The initial root over a lexer with epsilon moves starts from the reset
// configuration narrowed to what the parser admits, plus the ignore
// terminal, and is marked filtered and transparent (the narrowed start can
// match nothing the parser refuses).
TEST(DynamicMaskSeeding, InitialRootIsNarrowedToAdmittedTerminals) {
  using namespace testing;
  base::testing::ScopedEnv no_determinising("KESTRIX_DYNAMIC_EAGER_MASK_EXECUTION", "off");
  const auto c = epsilon_json_constraint();
  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  ASSERT_FALSE(vocab->mask_tokenizer || vocab->mask_determinized_tokenizer);
  auto seed = seed_dynamic_walk(ConstraintState::start_dynamic(c), *vocab, false);
  ASSERT_TRUE(seed.ok()) << seed.error();
  const auto& b = seed.value().branches;
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].filtered);
  EXPECT_TRUE(b[0].transparent);
  ASSERT_FALSE(is_raw_config(b[0].config));
  const auto& futures = seed.value().scan->config_futures(b[0].config);
  for (std::uint32_t t : {kLb, kLs, kStr, kNum, kWs}) EXPECT_TRUE(futures.contains(t)) << t;
  for (std::uint32_t t : {kRb, kRs, kComma, kColon}) EXPECT_FALSE(futures.contains(t)) << t;
}

// The initial configuration is narrowed only for small admitted sets: 16
// terminals still are, 17 start from the raw reset configuration.
TEST(DynamicMaskSeeding, InitialRootNarrowsAtMostSixteenTerminals) {
  base::testing::ScopedEnv no_determinising("KESTRIX_DYNAMIC_EAGER_MASK_EXECUTION", "off");
  std::vector<std::string> names, patterns;
  for (char ch = 'a'; ch <= 'r'; ++ch) {
    names.push_back(std::string("t") + ch);
    patterns.push_back(std::string(1, ch));
  }
  for (const std::size_t admitted : {16u, 17u}) {
    // S : t0 | ... | t(admitted-2) | tr tr: the start admits `admitted` terminals.
    std::vector<std::string> productions;
    for (std::size_t i = 0; i + 1 < admitted; ++i) productions.push_back("S : " + names[i]);
    productions.push_back("S : tr tr");
    auto tok = std::make_shared<const lexer::Tokenizer>(testing::epsilon_tokenizer(patterns));
    auto c = testing::constraint_for(tok);
    c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
    c->table.table = runtime::testing::grammar_table(productions, names);
    c->table.table->rebuild_unconditional_advance_rows();
    std::map<std::uint32_t, Bytes> bytes;
    for (std::uint32_t i = 0; i < patterns.size(); ++i) bytes[i] = patterns[i];
    c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(bytes);
    const auto vocab = dynamic_mask_vocab_for_runtime(*c);
    auto seed = seed_dynamic_walk(ConstraintState::start_dynamic(c), *vocab, false);
    ASSERT_TRUE(seed.ok()) << seed.error();
    const auto& b = seed.value().branches;
    ASSERT_EQ(b.size(), 1u);
    auto raw = seed.value().scan->config_for_raw_start(projected_walk_state(*vocab, 0));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(b[0].filtered, admitted == 16) << admitted;
    EXPECT_EQ(b[0].config == raw.value(), admitted == 17) << admitted;
  }
}

TEST(DynamicMaskEngineSelection, JointGuardedWalkNeedsTwoToEightPlainRootsOnStateZero) {
  const auto memories = std::make_shared<const std::vector<PendingTerminalTriple>>(
      std::vector<PendingTerminalTriple>{{4, 4, 1}});
  const auto root = [&](std::uint32_t exact, bool guarded, bool transparent = false) {
    DynamicBranch b;
    b.exact = exact;
    b.memories = guarded ? memories : nullptr;
    b.transparent = transparent;
    return b;
  };
  struct Case {
    const char* what;
    std::vector<DynamicBranch> roots;
    bool joint;
  };
  const std::vector<Case> cases = {
      {"one guarded root", {root(4, true)}, false},
      {"guarded and plain on 0", {root(4, true), root(0, false)}, true},
      {"guarded on 0", {root(0, true), root(0, false)}, false},
      {"plain root off 0", {root(4, true), root(3, false)}, false},
      {"transparent root", {root(4, true), root(0, false, true)}, false},
      {"eight roots", {root(4, true), root(5, true), root(6, true), root(7, true), root(8, true), root(9, true),
                       root(10, true), root(0, false)}, true},
      {"nine roots", {root(4, true), root(5, true), root(6, true), root(7, true), root(8, true), root(9, true),
                      root(10, true), root(11, true), root(0, false)}, false},
  };
  for (const Case& k : cases) {
    DynamicBranches list(k.roots.begin(), k.roots.end());
    EXPECT_EQ(joint_initial_guard_walk_enabled(list, 0), k.joint) << k.what;
  }
}

// ----- initial prune guard -----

// A token is blocked when reading its bytes from the state passes a state
// that matches the terminal (before the lexer dies).
std::vector<std::uint32_t> brute_force_blocked(const Constraint& c, std::uint32_t s, std::uint32_t t, std::size_t words) {
  std::vector<std::uint32_t> out(words, 0);
  const lexer::Tokenizer& tok = *c.tokenizer;
  for (const auto& [id, bytes] : c.token_bytes_iter()) {
    testing::States states = testing::closure(tok, s);
    for (unsigned char b : *bytes) {
      states = testing::nfa_step(tok, states, b);
      if (states.empty()) break;
      const auto m = testing::matched_union(tok, states);
      if (std::find(m.begin(), m.end(), t) != m.end()) {
        if (id / 32 < words) out[id / 32] |= 1u << (id % 32);
        break;
      }
    }
  }
  return out;
}

struct GuardCase {
  std::uint32_t state;  // the lexer state the triple was recorded with
  std::uint32_t terminal;
};

void expect_blocked_masks_match(const std::function<std::shared_ptr<Constraint>()>& make,
                                const std::vector<GuardCase>& cases) {
  for (const GuardCase& k : cases) {
    // One constraint per road, so neither answer comes from the other's cache.
    const auto exact_c = make();
    const auto fallback_c = make();
    const std::uint32_t s = k.state;
    const std::size_t words = 1;
    const auto expected = brute_force_blocked(*exact_c, s, k.terminal, words);
    const auto vocab = dynamic_mask_vocab_for_runtime(*exact_c);
    const InitialPruneGuard exact{std::make_shared<const std::vector<PendingTerminalTriple>>(
        std::vector<PendingTerminalTriple>{{projected_walk_state(*vocab, s), s, k.terminal}})};
    auto got = exact.blocked_output_mask(*exact_c, words);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_NE(got.value(), nullptr);
    EXPECT_EQ(*got.value(), expected) << "exact, state " << s << ", terminal " << k.terminal;
    // A mask state the analysis cannot read sends the triple to the
    // fallback scan over the constraint's own tokenizer.
    const InitialPruneGuard fallback{std::make_shared<const std::vector<PendingTerminalTriple>>(
        std::vector<PendingTerminalTriple>{{0x00FFFFFFu, s, k.terminal}})};
    auto via_fallback = fallback.blocked_output_mask(*fallback_c, words);
    ASSERT_TRUE(via_fallback.ok()) << via_fallback.error();
    EXPECT_EQ(*via_fallback.value(), expected) << "fallback, state " << s << ", terminal " << k.terminal;
  }
}

TEST(InitialPruneGuard, BlockedMaskMatchesBruteForce) {
  using namespace testing;
  const auto c = json_constraint();
  const auto at = [&](const std::string& bytes) { return lexer_state_after(*c, bytes); };
  expect_blocked_masks_match(json_constraint, {{at("1"), kNum}, {at("12"), kNum}, {at(" "), kWs}, {at("\"a"), kStr},
                                               {0, kNum}, {0, kStr}, {at("1"), kStr}});
}

// The same over a lexer with epsilon moves (the walk may read it through a
// determinised tokenizer, the fallback reads the lexer itself).
TEST(InitialPruneGuard, BlockedMaskMatchesBruteForceWithEpsilonMoves) {
  const auto make = [] {
    auto tok = std::make_shared<const lexer::Tokenizer>(
        testing::epsilon_tokenizer({"ab", "a+", "b", "c[de]"}, {{3, 'c', 0}, {1, 'a', 2}}));
    auto c = testing::constraint_for(tok);
    c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(std::map<std::uint32_t, Bytes>{
        {0, "a"}, {1, "ab"}, {2, "aa"}, {3, "b"}, {4, "cab"}, {5, "cd"}, {6, "ce"}, {7, "aab"}, {8, "ba"}, {9, "ca"}});
    return c;
  };
  // Every (state, terminal) pair of the lexer.
  const auto probe = make();
  std::vector<GuardCase> cases;
  for (std::uint32_t s = 0; s < probe->tokenizer->num_states(); ++s) {
    for (std::uint32_t t = 0; t < 4; ++t) cases.push_back({s, t});
  }
  expect_blocked_masks_match(make, cases);
}

TEST(InitialPruneGuard, GuardsWithTheSamePairsShareOneCachedMask) {
  const auto c = testing::json_constraint();
  const std::uint32_t s = lexer_state_after(*c, "1");
  const auto triples = [&](std::uint32_t m) {
    return std::make_shared<const std::vector<PendingTerminalTriple>>(
        std::vector<PendingTerminalTriple>{{m, s, testing::kNum}});
  };
  auto a = InitialPruneGuard{triples(s)}.blocked_output_mask(*c, 1);
  auto b = InitialPruneGuard{triples(0x00FFFFFFu)}.blocked_output_mask(*c, 1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());  // one shared list

  auto none = InitialPruneGuard{}.blocked_output_mask(*c, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);
}

TEST(InitialPruneGuard, NewRecursiveSortsAndDropsEmpty) {
  EXPECT_EQ(InitialPruneGuard::new_recursive(TerminalsDisallowed()).memories, nullptr);
  const auto g = InitialPruneGuard::new_recursive(TerminalsDisallowed().with_insert(9, 1).with_insert(2, 4).with_insert(2, 3));
  ASSERT_NE(g.memories, nullptr);
  EXPECT_EQ(*g.memories, (std::vector<PendingTerminalTriple>{{2, 2, 3}, {2, 2, 4}, {9, 9, 1}}));
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
