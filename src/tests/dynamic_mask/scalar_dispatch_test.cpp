// The dense walk over subset tables, and the dispatch that takes walk
// tokenizers with an epsilon start over deterministic dispatch roots (what
// grammars compiled through the public entry get) to it.
//
// The subset build is checked on tokenizers whose reachable root sets are
// easy to count: cycles of prime lengths over one byte reach lcm(primes)
// distinct sets. The dispatch is checked bit for bit against the
// brute-force oracle at every prefix of sample decodings, under every
// engine route and output start, with the dispatch on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/api/grammar.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/full_walk_dense/scalar_dispatch.h"
#include "runtime/dynamic_mask/seeding.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "runtime/dynamic_mask/full_walk_dense/union_routes.h"
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "tests/dynamic_mask/fixtures.h"
#include "tests/dynamic_mask/lock_holder.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/dynamic_mask/oracle_walks.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

using full_walk_dense::build_dense_subset16;
using full_walk_dense::dense_subset16_state_for;
using full_walk_dense::FullWalkCachedSubset16;
using full_walk_dense::kMaxSubsets;
using full_walk_dense::kSubsetDead;

// An epsilon start over one cycle "(x{p})*" per prime p, and its 16-bit rows.
struct Cycles {
  lexer::Tokenizer tok;
  std::optional<FastTokenizerTransitions> fast;
  std::vector<std::uint32_t> roots;
  std::span<const std::uint16_t> rows() const {
    return *std::get<FastTokenizerTransitions::Flat16>(fast->form()).transitions;
  }
};

Cycles cycles(const std::vector<int>& primes) {
  std::vector<std::string> patterns;
  for (const int p : primes) patterns.push_back(fmt::format("(x{{{}}})*", p));
  Cycles c{epsilon_tokenizer(patterns), std::nullopt, {}};
  c.fast = FastTokenizerTransitions::for_full_walk(c.tok);
  const auto roots = c.tok.sorted_deterministic_dispatch_roots();
  if (roots) c.roots = *roots;
  return c;
}

TEST(Subset16, BuildCountsTheReachableSetsUpToItsBounds) {
  struct Row {
    std::vector<int> primes;
    std::uint32_t depth;
    std::optional<std::size_t> rows;  // none: the build yields nothing
  };
  const Row rows[] = {
      {{2, 3, 5, 7}, 1000, 210},          // every residue tuple once
      {{2, 3, 5, 7, 11}, 5000, 2310},
      {{2, 3, 5, 7, 11, 13}, 40000, std::nullopt},  // 30030 sets: past kMaxSubsets
      {{2, 3, 5, 7}, 3, 4},               // sets first reached at depths 0..3
      {{2, 3}, 0, 1},                     // the root alone, its row dead
  };
  for (const Row& r : rows) {
    const Cycles c = cycles(r.primes);
    ASSERT_TRUE(c.tok.has_scalar_deterministic_dispatch());
    ASSERT_TRUE(c.fast && std::holds_alternative<FastTokenizerTransitions::Flat16>(c.fast->form()));
    ASSERT_EQ(c.roots.size(), r.primes.size());
    const auto t = build_dense_subset16(c.tok, c.rows(), c.roots, r.depth);
    const std::string label = fmt::format("{} primes, depth {}", r.primes.size(), r.depth);
    ASSERT_EQ(t.has_value(), r.rows.has_value()) << label;
    if (!t) continue;
    EXPECT_LE(t->rows.size(), kMaxSubsets) << label;
    EXPECT_EQ(t->rows.size(), *r.rows) << label;
    EXPECT_EQ(t->root_state, t->base_state_count) << label;
    EXPECT_EQ(std::vector<std::uint32_t>(t->subsets[0].begin(), t->subsets[0].end()), c.roots) << label;
    // The last set reached sits at the depth bound or closes the cycle.
    const auto& last = *t->rows.back();
    if (r.depth < 1000) {
      EXPECT_TRUE(std::all_of(last.begin(), last.end(), [](std::uint32_t w) { return w == kSubsetDead; })) << label;
    } else {
      EXPECT_EQ(last['x'] & 0x7FFFFFFFu, t->root_state) << label;
    }
  }
}

TEST(Subset16, RootListsAndStateLookup) {
  const Cycles c = cycles({2, 3});
  const std::uint32_t a = c.roots[0], b = c.roots[1];
  const auto sorted = build_dense_subset16(c.tok, c.rows(), std::vector<std::uint32_t>{a, b}, 50);
  const auto shuffled = build_dense_subset16(c.tok, c.rows(), std::vector<std::uint32_t>{b, a, b}, 50);
  ASSERT_TRUE(sorted && shuffled);
  EXPECT_EQ(sorted->rows.size(), 6u);
  EXPECT_EQ(shuffled->root_state, sorted->root_state);
  EXPECT_EQ(shuffled->subsets, sorted->subsets);

  // One physical root: a table without rows whose root is that state. Not
  // a physical state, or an epsilon state: nothing.
  const auto single = build_dense_subset16(c.tok, c.rows(), std::vector<std::uint32_t>{a}, 50);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->root_state, a);
  EXPECT_TRUE(single->rows.empty());
  const std::uint32_t n = c.tok.num_states();
  EXPECT_FALSE(build_dense_subset16(c.tok, c.rows(), std::vector<std::uint32_t>{n}, 50));
  EXPECT_FALSE(build_dense_subset16(c.tok, c.rows(), std::vector<std::uint32_t>{a, n}, 50));
  EXPECT_FALSE(build_dense_subset16(c.tok, c.rows(), std::vector<std::uint32_t>{0, a}, 50));  // 0: the start
  EXPECT_FALSE(build_dense_subset16(c.tok, c.rows(), std::vector<std::uint32_t>{}, 50));

  // The lookup the dispatch rewrites branches with.
  EXPECT_EQ(dense_subset16_state_for(*sorted, std::vector<std::uint32_t>{a, b}), sorted->root_state);
  EXPECT_EQ(dense_subset16_state_for(*sorted, std::vector<std::uint32_t>{b}), b);
  EXPECT_EQ(dense_subset16_state_for(*sorted, std::vector<std::uint32_t>{n}), std::nullopt);
  EXPECT_EQ(dense_subset16_state_for(*sorted, std::vector<std::uint32_t>{}), std::nullopt);
  // Two states of one cycle are never reached together.
  const std::uint32_t a1 = c.tok.get_transition(a, 'x');
  EXPECT_EQ(dense_subset16_state_for(*sorted, std::vector<std::uint32_t>{std::min(a, a1), std::max(a, a1)}),
            std::nullopt);
}

// Members completing different terminals give the many code and no
// continue flag; one terminal gives its id, continuing when it can grow.
TEST(Subset16, FinalizerFactsOfSets) {
  struct Row {
    std::vector<std::string> patterns;
    std::string text;  // the bytes from the roots to the set checked
    std::uint32_t code;
    bool continues;
    std::vector<std::uint32_t> matched;
  };
  const Row rows[] = {
      {{"ab", "a[a-z]*"}, "ab", full_walk_dense::kManyFinalizers, false, {0, 1}},
      {{"ab", "a[a-z]*"}, "a", 1, true, {1}},
      {{"abc", "a[a-z]"}, "ab", 1, false, {1}},
      {{"abc", "abd"}, "ab", full_walk_dense::kNoFinalizer, false, {}},
  };
  for (const Row& r : rows) {
    const lexer::Tokenizer tok = epsilon_tokenizer(r.patterns);
    const auto fast = FastTokenizerTransitions::for_full_walk(tok);
    ASSERT_TRUE(fast);
    const auto& f16 = std::get<FastTokenizerTransitions::Flat16>(fast->form());
    const auto roots = tok.sorted_deterministic_dispatch_roots();
    ASSERT_TRUE(roots);
    auto built = build_dense_subset16(tok, *f16.transitions, *roots, 10);
    ASSERT_TRUE(built) << r.text;
    const auto shared = std::make_shared<const DynamicDenseSubset16>(std::move(*built));
    const auto view = FullWalkCachedSubset16::make(f16, tok, shared);
    ASSERT_TRUE(view);
    std::uint32_t s = shared->root_state;
    std::uint32_t e = 0;
    for (const char ch : r.text) {
      e = view->entry(s, static_cast<std::uint8_t>(ch));
      ASSERT_NE(e, kSubsetDead) << r.text;
      s = FullWalkCachedSubset16::target(e);
    }
    ASSERT_GE(s, tok.num_states()) << r.text << ": a set, not one state";
    EXPECT_EQ(view->finalizer_code(s), r.code) << r.text;
    EXPECT_EQ(view->continues(s), r.continues) << r.text;
    const auto m = view->matched_terminals(s);
    EXPECT_EQ(std::vector<std::uint32_t>(m.begin(), m.end()), r.matched) << r.text;
    EXPECT_EQ((e & full_walk_dense::kSubsetFinalizing) != 0, !r.matched.empty()) << r.text;
  }
}

// Epsilon walk tokenizers get 16-bit rows only when the epsilon edges are
// those of a start over deterministic dispatch roots; an epsilon edge in the
// middle of a component keeps them on the configuration walk.
TEST(ScalarDispatch, OnlyDispatchTokenizersKeepRowsWithEpsilons) {
  struct Row {
    const char* name;
    std::vector<Chain> chains;
    bool dispatch;
  };
  const Row rows[] = {{"start over roots", {}, true}, {"edge inside a component", {{0, 'a', 1}}, false}};
  for (const Row& r : rows) {
    const lexer::Tokenizer tok = epsilon_tokenizer({"ab", "a[a-z]*", "[0-9]+"}, r.chains);
    ASSERT_TRUE(tok.has_epsilon_transitions()) << r.name;
    EXPECT_EQ(tok.has_scalar_deterministic_dispatch(), r.dispatch) << r.name;
    const auto fast = FastTokenizerTransitions::for_full_walk(tok);
    EXPECT_EQ(fast.has_value(), r.dispatch) << r.name;
    if (fast) EXPECT_TRUE(std::holds_alternative<FastTokenizerTransitions::Flat16>(fast->form())) << r.name;
  }
}

// ----- the dispatch against the oracle -----

::kestrix::vocab::Vocab public_vocab(const OracleVocab& v) {
  std::vector<::kestrix::vocab::Vocab::Pair> pairs;
  for (const auto& [id, bytes] : *v.tokens) pairs.push_back({id, ::kestrix::vocab::TokenBytes(bytes.begin(), bytes.end())});
  return ::kestrix::vocab::Vocab(std::move(pairs));
}

struct PublicCase {
  const char* name;
  ::kestrix::Grammar grammar;
  std::vector<std::string> samples;
};

std::vector<PublicCase> public_cases() {
  const char* json = R"grammar(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
array: "[" [value ("," value)*] "]"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
STRING: /"([^"\\]|\\["\\\/bnrt])*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\n\r]+/
%ignore WS
)grammar";
  const char* arith = R"grammar(
start: stmt+
stmt: "let" ID "=" expr ";" | "print" expr ";" | "if" expr "then" stmt
?expr: expr "+" term | expr "-" term | term
?term: term "*" factor | factor
?factor: ID | NUM | "(" expr ")" | "-" factor
ID: /[a-z][a-z0-9]*/
NUM: /[0-9]+/
WS: / +/
%ignore WS
)grammar";
  return {
      {"json",
       ::kestrix::Grammar::lark(json),
       {"{\"name\": \"x\\\"y\", \"n\": [1, -2.5e3, true, null], \"o\": {}}", "[[12],false]"}},
      {"arith", ::kestrix::Grammar::lark(arith), {"let x1 = (a + 42) * b; if x1 then print x1 - -3;", "print letter*(then1);"}},
  };
}

struct Lane {
  std::string name;
  WalkEngineRoute route = WalkEngineRoute::Automatic;
  bool dispatch = true;
  std::optional<full_walk_dense::DenseWalkOverrides> dense;
  // Off: every master (the generic walks' and the dense walk's).
  bool master = true;
  // Off: the dense walk's masters (one root and several).
  bool dense_master = true;
  // The lazy-union route off: a subset-table miss builds the table.
  bool lazy = true;
};

std::vector<Lane> dispatch_lanes() {
  using full_walk_dense::OutputMode;
  std::vector<Lane> out = {
      // The automatic route takes the dense walk with its own master; it
      // passes over it only while the configuration master alone may give
      // a verdict (one exact root, the dense walk's masters off).
      {"automatic", WalkEngineRoute::Automatic, true, std::nullopt},
      {"automatic, dense masters off", WalkEngineRoute::Automatic, true, std::nullopt, true, false},
      {"dense route, dense masters off", WalkEngineRoute::DenseWalk, true, std::nullopt, true, false},
      {"dense route, master off", WalkEngineRoute::DenseWalk, true, std::nullopt, false},
      {"automatic, master off", WalkEngineRoute::Automatic, true, std::nullopt, false},
      {"automatic, master off, dispatch off", WalkEngineRoute::Automatic, false, std::nullopt, false},
      {"automatic, dispatch off", WalkEngineRoute::Automatic, false, std::nullopt},
      {"dense route", WalkEngineRoute::DenseWalk, true, std::nullopt},
      {"dense route, dispatch off", WalkEngineRoute::DenseWalk, false, std::nullopt},
      {"config route", WalkEngineRoute::ConfigWalk, true, std::nullopt},
  };
  const std::pair<const char*, OutputMode> modes[] = {
      {"negative", OutputMode::Negative}, {"positive", OutputMode::Positive}, {"deferred", OutputMode::Deferred}};
  for (const auto& [name, mode] : modes) {
    for (const bool compact : {false, true}) {
      full_walk_dense::DenseWalkOverrides o;
      o.output_mode = mode;
      o.compact_rows = compact;
      if (compact) o.compact_above = 0;
      out.push_back({fmt::format("dense route {}{}", name, compact ? " compact rows" : ""), WalkEngineRoute::DenseWalk,
                     true, o});
    }
    // A master's row decides the start: the forced modes only show where
    // no master is taken.
    full_walk_dense::DenseWalkOverrides o;
    o.output_mode = mode;
    out.push_back({fmt::format("dense route {}, master off", name), WalkEngineRoute::DenseWalk, true, o, false});
  }
  full_walk_dense::DenseWalkOverrides pairs_off;
  pairs_off.guarded_pairs = false;
  out.push_back({"dense route, guarded pairs off", WalkEngineRoute::DenseWalk, true, pairs_off});
  full_walk_dense::DenseWalkOverrides slow;
  slow.acceleration = false;
  out.push_back({"dense route, acceleration off", WalkEngineRoute::DenseWalk, true, slow});
  // Every lane above walks the lazy-union table (no subset table is cached
  // yet); this one builds the subset table of the dispatch roots, and the
  // next finds it cached with the lazy route back on.
  out.push_back({"dense route, subset table built", WalkEngineRoute::DenseWalk, true, std::nullopt, true, false});
  out.push_back({"dense route, subset table cached", WalkEngineRoute::DenseWalk, true, std::nullopt});
  out.push_back({"automatic, master off, subset table cached", WalkEngineRoute::Automatic, true, std::nullopt, false});
  return out;
}

struct LaneScope {
  explicit LaneScope(const Lane& lane) {
    set_walk_engine_route(lane.route);
    full_walk_dense::set_dense_walk_overrides(lane.dense);
    if (!lane.dispatch) env.emplace("KESTRIX_DISABLE_SCALAR_DISPATCH_FULL_WALK", "");
    if (!lane.master) master.emplace("KESTRIX_DISABLE_CONFIG_MASTER", "");
    if (!lane.master || !lane.dense_master) {
      one_root.emplace("KESTRIX_DISABLE_GENERIC_MASTER_PROOF", "");
      several.emplace("KESTRIX_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER", "");
    }
    if (!lane.lazy) full_walk_dense::set_lazy_union_route_override(false);
  }
  ~LaneScope() {
    set_walk_engine_route(WalkEngineRoute::Automatic);
    full_walk_dense::set_dense_walk_overrides(std::nullopt);
    full_walk_dense::set_lazy_union_route_override(std::nullopt);
  }
  std::optional<base::testing::ScopedEnv> env;
  std::optional<base::testing::ScopedEnv> master;
  std::optional<base::testing::ScopedEnv> one_root;
  std::optional<base::testing::ScopedEnv> several;
};

std::uint64_t dispatch_walks() {
  const WalkEngineCounts& k = walk_engine_counts();
  return k.of(WalkEngine::ScalarDispatch, true) + k.of(WalkEngine::ScalarDispatch, false);
}

void every_dispatch_lane(const OracleVocab& ov, bool few) {
  const ::kestrix::vocab::Vocab v = public_vocab(ov);
  for (const PublicCase& k : public_cases()) {
    ::kestrix::BuildOptions options;
    options.optimization = ::kestrix::Optimization::FAST_BUILD;
    auto compiled = k.grammar.compile_with(v, std::move(options));
    ASSERT_TRUE(compiled.ok()) << k.name << ": " << compiled.error().display();
    const auto c = std::make_shared<const Constraint>(std::move(compiled).value());
    const auto mv = dynamic_mask_vocab_for_runtime(*c);
    ASSERT_TRUE(mv);
    const lexer::Tokenizer& walk = mv->mask_determinized_tokenizer ? *mv->mask_determinized_tokenizer
                                   : mv->mask_tokenizer             ? *mv->mask_tokenizer
                                                                       : *c->tokenizer;
    // What this file is about: the public entry gives an epsilon start over
    // dispatch roots, and the vocabulary keeps 16-bit rows for it.
    ASSERT_TRUE(walk.has_epsilon_transitions()) << k.name;
    ASSERT_TRUE(walk.has_scalar_deterministic_dispatch()) << k.name;
    ASSERT_TRUE(mv->mask_tokenizer_fast_transitions &&
                std::holds_alternative<FastTokenizerTransitions::Flat16>(mv->mask_tokenizer_fast_transitions->form()))
        << k.name;

    // The oracle's masks along each sample.
    MaskOracle oracle(c);
    std::vector<std::vector<std::uint32_t>> tokens;
    std::vector<std::vector<std::vector<std::uint32_t>>> want;
    for (const std::string& sample : k.samples) {
      const auto t = greedy_tokens({SamplePiece(sample)}, ov);
      ASSERT_TRUE(t) << k.name;
      tokens.push_back(*t);
      std::vector<std::vector<std::uint32_t>> masks;
      ConstraintState s = ConstraintState::start_dynamic(c);
      for (std::size_t i = 0; i <= t->size(); ++i) {
        auto m = oracle.mask(s);
        ASSERT_TRUE(m.ok()) << k.name << ": " << m.error();
        masks.push_back(std::move(m).value());
        if (i < t->size()) ASSERT_TRUE(s.commit_token((*t)[i]).ok()) << k.name;
      }
      want.push_back(std::move(masks));
    }

    const auto roots = walk.sorted_deterministic_dispatch_roots();
    ASSERT_TRUE(roots);
    for (const Lane& lane : dispatch_lanes()) {
      if (few && lane.dense) continue;
      LaneScope scope(lane);
      const std::uint64_t before = dispatch_walks();
      const std::uint64_t verdicts_before = master_counts().verdicts;
      const std::uint64_t lazy_before = full_walk_dense::union_route_counts().lazy_walks;
      const bool cached_before = mv->cached_dense_subset16(*roots) != nullptr;
      int bad = 0;
      for (std::size_t w = 0; w < tokens.size() && bad < 3; ++w) {
        ConstraintState s = ConstraintState::start_dynamic(c);
        for (std::size_t i = 0; i < want[w].size() && bad < 3; ++i) {
          std::vector<std::uint32_t> got(c->mask_len(), 0);
          or_mask_dynamic_additions(s, got);
          if (got != want[w][i]) {
            ++bad;
            ADD_FAILURE() << k.name << "/" << ov.name << " [" << lane.name << "] sample " << w << " after " << i
                          << " tokens";
          }
          if (i < tokens[w].size()) {
            ASSERT_TRUE(s.commit_token(tokens[w][i]).ok());
          }
        }
      }
      const std::uint64_t ran = dispatch_walks() - before;
      const std::uint64_t lazy = full_walk_dense::union_route_counts().lazy_walks - lazy_before;
      const std::uint64_t verdicts = master_counts().verdicts - verdicts_before;
      // Inside JSON strings the safe-string slice stays in the string
      // terminal: the dense walk proves it on the dispatch's table.
      if (!lane.master) {
        EXPECT_EQ(verdicts, 0u) << k.name << " [" << lane.name << "]";
      } else if (k.name == std::string("json") && lane.route == WalkEngineRoute::DenseWalk && lane.dispatch &&
                 !lane.dense && lane.dense_master) {
        EXPECT_GT(verdicts, 0u) << k.name << " [" << lane.name << "]";
      }
      if (lane.name == "automatic" || lane.name == "automatic, dense masters off") {
        // either way; the masks are what counts here
      } else if (lane.dispatch && lane.route != WalkEngineRoute::ConfigWalk) {
        EXPECT_GT(ran, 0u) << k.name << " [" << lane.name << "]";
        // Without a cached subset table the dispatch walks the lazy-union
        // table; with one (or the lazy route off) it never does.
        if (cached_before || !lane.lazy) {
          EXPECT_EQ(lazy, 0u) << k.name << " [" << lane.name << "]";
        } else {
          EXPECT_EQ(lazy, ran) << k.name << " [" << lane.name << "]";
        }
      } else {
        EXPECT_EQ(ran, 0u) << k.name << " [" << lane.name << "]";
        EXPECT_EQ(lazy, 0u) << k.name << " [" << lane.name << "]";
      }
      // Only the lane with the lazy route off builds the subset table.
      EXPECT_EQ(mv->cached_dense_subset16(*roots) != nullptr, cached_before || !lane.lazy)
          << k.name << " [" << lane.name << "]";
    }
    EXPECT_LE(mv->dense_subset16_cache_bytes(), DynamicMaskVocab::kDenseSubset16CacheBytes);
    {
      std::lock_guard lock(mv->lazy_union_cache->mutex);
      EXPECT_LE(mv->lazy_union_cache->value.subsets.size(), full_walk_dense::FullWalkLazyUnion::kMaxUnions);
    }
  }
}

TEST(ScalarDispatch, PublicEntryGrammarsMatchTheOracleOnEveryLane) { every_dispatch_lane(synthetic_vocab(), false); }

TEST(ScalarDispatch, PublicEntryGrammarsMatchTheOracleOnTheRealVocabulary) {
  std::string why;
  const auto v = real_vocab(&why);
  if (!v) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  every_dispatch_lane(*v, /*few=*/true);
}

// ----- the lazy route's faults and limits -----

// One public grammar compiled on a vocabulary, with the oracle's masks at
// every prefix of its samples.
struct CompiledCase {
  std::shared_ptr<const Constraint> c;
  std::shared_ptr<const DynamicMaskVocab> mv;
  std::vector<std::vector<std::uint32_t>> tokens;
  std::vector<std::vector<std::vector<std::uint32_t>>> want;
};

CompiledCase compiled_case(const PublicCase& k, const OracleVocab& ov) {
  CompiledCase out;
  ::kestrix::BuildOptions options;
  options.optimization = ::kestrix::Optimization::FAST_BUILD;
  auto compiled = k.grammar.compile_with(public_vocab(ov), std::move(options));
  EXPECT_TRUE(compiled.ok()) << k.name;
  if (!compiled.ok()) return out;
  out.c = std::make_shared<const Constraint>(std::move(compiled).value());
  out.mv = dynamic_mask_vocab_for_runtime(*out.c);
  MaskOracle oracle(out.c);
  for (const std::string& sample : k.samples) {
    const auto t = greedy_tokens({SamplePiece(sample)}, ov);
    EXPECT_TRUE(t) << k.name;
    if (!t) continue;
    std::vector<std::vector<std::uint32_t>> masks;
    ConstraintState s = ConstraintState::start_dynamic(out.c);
    for (std::size_t i = 0; i <= t->size(); ++i) {
      auto m = oracle.mask(s);
      EXPECT_TRUE(m.ok()) << k.name;
      masks.push_back(m.ok() ? std::move(m).value() : std::vector<std::uint32_t>{});
      if (i < t->size()) EXPECT_TRUE(s.commit_token((*t)[i]).ok()) << k.name;
    }
    out.tokens.push_back(*t);
    out.want.push_back(std::move(masks));
  }
  return out;
}

// The masks along every sample; the number of prefixes that differ from
// the oracle's. `each` runs after every mask.
template <class F>
int compare_samples(const CompiledCase& k, F&& each) {
  int bad = 0;
  for (std::size_t w = 0; w < k.tokens.size(); ++w) {
    ConstraintState s = ConstraintState::start_dynamic(k.c);
    for (std::size_t i = 0; i < k.want[w].size(); ++i) {
      std::vector<std::uint32_t> got(k.c->mask_len(), 0);
      or_mask_dynamic_additions(s, got);
      if (got != k.want[w][i]) ++bad;
      each();
      if (i < k.tokens[w].size() && !s.commit_token(k.tokens[w][i]).ok()) return bad + 1;
    }
  }
  return bad;
}

// A busy lock sends the dispatch to the other engines; a cache that fills
// inside a walk drops that walk, empties the cache and does the same. The
// masks stay the oracle's either way.
TEST(ScalarDispatch, LazyRouteFaultsLeaveTheMaskToTheOtherEngines) {
  struct Row {
    const char* name;
    bool hold_lock;
    std::optional<std::uint32_t> capacity;
  };
  const Row rows[] = {
      {"lock held by another thread", true, std::nullopt},
      {"two unions fit in the cache", false, 2},
      {"no fault", false, std::nullopt},
  };
  const OracleVocab ov = synthetic_vocab();
  for (const Row& r : rows) {
    for (const PublicCase& k : public_cases()) {
      const CompiledCase cc = compiled_case(k, ov);
      ASSERT_TRUE(cc.c && cc.mv) << k.name;
      set_walk_engine_route(WalkEngineRoute::DenseWalk);
      full_walk_dense::set_lazy_union_capacity_override(r.capacity);
      std::optional<LazyUnionLockHolder> holder;
      if (r.hold_lock) holder.emplace(*cc.mv);
      const full_walk_dense::UnionRouteCounts before = full_walk_dense::union_route_counts();
      const std::uint64_t dispatched = dispatch_walks();
      std::size_t largest = 0;
      const int bad = compare_samples(cc, [&] {
        if (r.hold_lock) return;
        std::lock_guard lock(cc.mv->lazy_union_cache->mutex);
        largest = std::max(largest, cc.mv->lazy_union_cache->value.subsets.size());
      });
      holder.reset();
      full_walk_dense::set_lazy_union_capacity_override(std::nullopt);
      set_walk_engine_route(WalkEngineRoute::Automatic);
      EXPECT_EQ(bad, 0) << k.name << " [" << r.name << "]";
      const full_walk_dense::UnionRouteCounts& after = full_walk_dense::union_route_counts();
      const std::uint64_t busy = after.busy - before.busy;
      const std::uint64_t lazy = after.lazy_walks - before.lazy_walks;
      const std::uint64_t invalid = after.invalid_walks - before.invalid_walks;
      if (r.hold_lock) {
        EXPECT_GT(busy, 0u) << k.name;
        EXPECT_EQ(lazy, 0u) << k.name;
        EXPECT_EQ(dispatch_walks(), dispatched) << k.name << ": no dispatch walk ran";
      } else if (r.capacity) {
        EXPECT_GT(invalid, 0u) << k.name;
        EXPECT_LE(largest, *r.capacity) << k.name << ": each walk past the capacity emptied the cache";
      } else {
        EXPECT_EQ(busy + invalid, 0u) << k.name;
        EXPECT_GT(lazy, 0u) << k.name;
      }
      const lexer::Tokenizer& walk = cc.mv->mask_determinized_tokenizer ? *cc.mv->mask_determinized_tokenizer
                                     : cc.mv->mask_tokenizer           ? *cc.mv->mask_tokenizer
                                                                       : *cc.c->tokenizer;
      const auto roots = walk.sorted_deterministic_dispatch_roots();
      ASSERT_TRUE(roots) << k.name;
      EXPECT_EQ(cc.mv->cached_dense_subset16(*roots), nullptr) << k.name << ": the dispatch never builds a subset table";
    }
  }
}

// Threads filling masks for states of one constraint at once share the
// vocabulary's lazy-union cache (one walk at a time holds it; the others
// take other engines meanwhile) and get the masks of one thread.
TEST(ScalarDispatch, ThreadsSharingTheLazyUnionCacheGetOneThreadsMasks) {
  const OracleVocab ov = synthetic_vocab();
  for (const PublicCase& k : public_cases()) {
    const CompiledCase cc = compiled_case(k, ov);
    ASSERT_TRUE(cc.c && cc.mv) << k.name;
    set_walk_engine_route(WalkEngineRoute::DenseWalk);
    std::array<int, 4> bad{};
    std::array<std::uint64_t, 4> lazy{};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < bad.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) bad[t] += compare_samples(cc, [] {});
        lazy[t] = full_walk_dense::union_route_counts().lazy_walks;
      });
    }
    for (std::thread& th : threads) th.join();
    set_walk_engine_route(WalkEngineRoute::Automatic);
    std::uint64_t walks = 0;
    for (std::size_t t = 0; t < bad.size(); ++t) {
      EXPECT_EQ(bad[t], 0) << k.name << " thread " << t;
      walks += lazy[t];
    }
    EXPECT_GT(walks, 0u) << k.name;
  }
}

// The root output scope: with the caller's scope holding part of the mask,
// the walk may skip subtrees made only of scope tokens once it has made
// 1,024 steps, and what it writes outside the scope is the mask.
void dispatch_with_scopes(const OracleVocab& ov, bool expect_skips) {
  const full_walk_dense::ScopeCounters before = full_walk_dense::dense_scope_counts();
  for (const PublicCase& k : public_cases()) {
    const CompiledCase cc = compiled_case(k, ov);
    ASSERT_TRUE(cc.c && cc.mv) << k.name;
    for (std::size_t w = 0; w < cc.tokens.size(); ++w) {
      ConstraintState s = ConstraintState::start_dynamic(cc.c);
      for (std::size_t i = 0; i < cc.want[w].size(); ++i) {
        const std::vector<std::uint32_t> want = without_end_tokens(*cc.c, cc.want[w][i]);
        struct Scope {
          const char* name;
          std::vector<std::uint32_t> words;
        };
        std::vector<Scope> scopes = {{"the whole mask", want}, {"every other word of it", want}, {"nothing", {}}};
        for (std::size_t x = 1; x < scopes[1].words.size(); x += 2) scopes[1].words[x] = 0;
        scopes[2].words.assign(want.size(), 0);
        for (const Scope& scope : scopes) {
          auto seed = seed_dynamic_walk(s, *cc.mv, false);
          ASSERT_TRUE(seed.ok()) << k.name;
          if (seed.value().branches.empty()) continue;
          std::vector<std::uint32_t> got(want.size(), 0);
          const full_walk_dense::ScopeCounters one = full_walk_dense::dense_scope_counts();
          auto walked = full_walk_dense::try_scalar_dispatch(
              s, *cc.mv, *cc.mv->trie, seed.value().branches, *seed.value().scan, got,
              std::span<const std::uint32_t>(scope.words));
          ASSERT_TRUE(walked.ok()) << k.name << ": " << walked.error();
          if (!walked.value()) continue;
          for (std::size_t x = 0; x < got.size(); ++x) got[x] |= scope.words[x];
          EXPECT_EQ(without_end_tokens(*cc.c, got), want)
              << k.name << "/" << ov.name << " sample " << w << " after " << i << " tokens, scope " << scope.name;
          const full_walk_dense::ScopeCounters& now = full_walk_dense::dense_scope_counts();
          // A walk skips nothing before its 1,024th step.
          if (now.visited - one.visited < full_walk_dense::kScopeArmSteps) {
            EXPECT_EQ(now.skips, one.skips) << k.name << " sample " << w << " after " << i;
          }
        }
        if (i < cc.tokens[w].size()) ASSERT_TRUE(s.commit_token(cc.tokens[w][i]).ok());
      }
    }
  }
  const full_walk_dense::ScopeCounters& after = full_walk_dense::dense_scope_counts();
  EXPECT_GT(after.visited, before.visited);
  if (expect_skips) {
    EXPECT_GT(after.skips, before.skips);
  }
}

TEST(ScalarDispatch, RootOutputScopeKeepsTheMask) { dispatch_with_scopes(synthetic_vocab(), false); }

TEST(ScalarDispatch, RootOutputScopeSkipsSubtreesOnTheRealVocabulary) {
  std::string why;
  const auto v = real_vocab(&why);
  if (!v) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  dispatch_with_scopes(*v, true);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
