// The lazy-union table: interning sets of lexer states on demand, their
// rows filled byte by byte, their terminal facts, the cache's limits and
// resets, and invalid union states. Small tokenizers whose states are easy
// to name: one component per pattern behind an epsilon start, so the
// components' starts are the dispatch roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/steps.h"
#include "tests/dynamic_mask/fixtures.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

using full_walk_dense::FullWalkLazyUnion;
using full_walk_dense::LazyUnionPhysical;
using Ids = std::vector<std::uint32_t>;

// A tokenizer, its 16-bit rows and a vocabulary whose lazy-union cache the
// tables use.
struct Fixture {
  explicit Fixture(lexer::Tokenizer t) : tok(std::move(t)) {
    fast = FastTokenizerTransitions::for_full_walk(tok);
    if (const auto r = tok.sorted_deterministic_dispatch_roots()) roots = *r;
  }
  LazyUnionPhysical physical(bool flat) const {
    LazyUnionPhysical p;
    if (!flat) return p;
    const auto& f16 = std::get<FastTokenizerTransitions::Flat16>(fast->form());
    p.flat16 = *f16.transitions;
    p.finalizer_code = *f16.finalizer_code;
    p.continues = *f16.single_finalizer_continues;
    return p;
  }
  std::optional<std::pair<FullWalkLazyUnion, std::uint32_t>> make(const Ids& from, bool flat = true,
                                                                   FullWalkLazyUnion::Options o = {}) {
    return FullWalkLazyUnion::make(tok, physical(flat), vocab, vocab.lock_lazy_union_cache(), from, invalid, o);
  }
  DynamicLazyUnionCache& cache() { return vocab.lazy_union_cache->value; }
  std::uint32_t n() const { return tok.num_states(); }
  std::uint32_t step(std::uint32_t s, char c) const { return tok.get_transition(s, static_cast<std::uint8_t>(c)); }

  lexer::Tokenizer tok;
  std::optional<FastTokenizerTransitions> fast;
  Ids roots;
  DynamicMaskVocab vocab;
  std::uint8_t invalid = 0;
};

Ids members_of(const FullWalkLazyUnion& t, std::uint32_t s) {
  const auto m = t.members(s);
  return Ids(m.begin(), m.end());
}

// The `count` first sets of two or more of the physical states below `n`,
// in a fixed order.
std::vector<Ids> distinct_sets(std::uint32_t n, std::size_t count) {
  std::vector<Ids> out;
  for (std::uint64_t mask = 3; out.size() < count; ++mask) {
    if (std::popcount(mask) < 2 || (mask >> n) != 0) continue;
    Ids s;
    for (std::uint32_t i = 0; i < n; ++i) {
      if ((mask >> i) & 1) s.push_back(i);
    }
    out.push_back(std::move(s));
  }
  return out;
}

void fill(Fixture& f, std::size_t count) {
  for (const Ids& s : distinct_sets(f.n(), count)) {
    ASSERT_TRUE(FullWalkLazyUnion::intern_sorted_physical(f.n(), f.cache(), s, false));
  }
}

TEST(LazyUnion, InterningGivesOneStatePerSet) {
  Fixture f(epsilon_tokenizer({"ab", "a[a-z]*", "[0-9]+"}));
  ASSERT_EQ(f.roots.size(), 3u);
  const std::uint32_t a = f.roots[0], b = f.roots[1], c = f.roots[2];
  auto made = f.make({b, a});
  ASSERT_TRUE(made);
  const FullWalkLazyUnion& t = made->first;
  const std::uint32_t ab = made->second;
  EXPECT_EQ(ab, f.n()) << "the first union of a fresh cache";
  EXPECT_EQ(members_of(t, ab), (Ids{std::min(a, b), std::max(a, b)}));

  struct Row {
    const char* name;
    Ids states;
    std::optional<std::uint32_t> want;  // none: a new union state
  };
  const Row rows[] = {
      {"the same set in the other order", {a, b}, ab},
      {"a duplicate", {b, a, b}, ab},
      {"one state is itself", {c}, c},
      {"a union and one of its members", {ab, a}, ab},
      {"a union and a new state", {ab, c}, std::nullopt},
      {"the same three physical states", {c, b, a}, f.n() + 1},
  };
  for (const Row& r : rows) {
    const auto got = t.intern_states(r.states);
    ASSERT_TRUE(got) << r.name;
    if (r.want) {
      EXPECT_EQ(*got, *r.want) << r.name;
    } else {
      EXPECT_EQ(*got, f.n() + 1) << r.name;
    }
  }
  EXPECT_EQ(f.cache().subsets.size(), 2u);
  EXPECT_EQ(f.invalid, 0);
  // A union id the cache does not hold: nothing, and no failure of the walk.
  EXPECT_EQ(t.intern_states(Ids{f.n() + 50, a}), std::nullopt);
  EXPECT_EQ(f.invalid, 0);
}

TEST(LazyUnion, MakeNeedsTwoRootsAndReleasesTheLockWhenItGivesNothing) {
  Fixture f(epsilon_tokenizer({"ab", "a[a-z]*"}));
  const std::uint32_t a = f.roots[0];
  EXPECT_FALSE(f.make({a}));
  EXPECT_FALSE(f.make({}));
  EXPECT_TRUE(f.vocab.try_lock_lazy_union_cache()) << "one root: the lock is free again";
  auto same = f.make({a, a});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->second, a) << "two equal roots are the physical root";
  EXPECT_TRUE(f.cache().subsets.empty());
  same.reset();
  EXPECT_TRUE(f.vocab.try_lock_lazy_union_cache()) << "the table held the lock until it went";
}

TEST(LazyUnion, PairModeKeepsTwoStateSetsInThePairMap) {
  for (const bool pair_mode : {false, true}) {
    Fixture f(epsilon_tokenizer({"ab", "a[a-z]*", "[0-9]+"}));
    FullWalkLazyUnion::Options o;
    o.use_pair_memo = pair_mode;
    auto made = f.make({f.roots[0], f.roots[1]}, true, o);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->first.intern_states(Ids{f.roots[1], f.roots[0]}), made->second);
    const bool in_pairs = f.cache().state_by_pair && f.cache().state_by_pair->size() == 1;
    EXPECT_EQ(in_pairs, pair_mode);
    EXPECT_EQ(f.cache().state_by_subset.size(), pair_mode ? 0u : 1u);
    // Three states always go through the set map.
    ASSERT_TRUE(made->first.intern_states(f.roots));
    EXPECT_EQ(f.cache().state_by_subset.size(), pair_mode ? 1u : 2u);
  }
}

// A walk starts from an empty cache once half the id range is used, or when
// the cache was built for another tokenizer; otherwise it keeps the unions.
TEST(LazyUnion, CacheResetsWhenAWalkStarts) {
  struct Row {
    const char* name;
    std::size_t cached;
    bool other_base;
    bool kept;
  };
  const Row rows[] = {
      {"4095 unions", 4095, false, true},
      {"4096 unions", 4096, false, false},
      {"another state count", 3, true, false},
  };
  for (const Row& r : rows) {
    Fixture f(epsilon_tokenizer({"abcdefghij", "a[a-z]*", "[0-9]+"}));
    ASSERT_GE(f.n(), 14u);
    f.cache().base_state_count = r.other_base ? f.n() + 1 : f.n();
    fill(f, r.cached);
    const Ids first = f.cache().subsets.empty() ? Ids{} : Ids(f.cache().subsets[0].begin(), f.cache().subsets[0].end());
    // Roots of high ids: their union is not among the low sets filled in.
    auto made = f.make({f.roots[1], f.roots[2]});
    ASSERT_TRUE(made) << r.name;
    EXPECT_EQ(f.cache().base_state_count, f.n()) << r.name;
    if (r.kept) {
      EXPECT_EQ(f.cache().subsets.size(), r.cached + 1) << r.name;
      EXPECT_EQ(made->first.intern_states(first), f.n()) << r.name << ": the first union keeps its id";
    } else {
      EXPECT_EQ(f.cache().subsets.size(), 1u) << r.name;
      EXPECT_EQ(made->second, f.n()) << r.name;
    }
  }
}

TEST(LazyUnion, AFullCacheSetsTheFlagAndStoresNothing) {
  Fixture f(epsilon_tokenizer({"abcdefghij", "[a-z]+x", "[a-z]+y"}));
  auto made = f.make({f.roots[1], f.roots[2]});
  ASSERT_TRUE(made);
  const FullWalkLazyUnion& t = made->first;
  const std::uint32_t u = made->second;
  // Fill the rest of the id range behind the table's back (the test holds
  // the lock through it).
  for (const Ids& s : distinct_sets(f.n(), FullWalkLazyUnion::kMaxUnions + 1)) {
    if (f.cache().subsets.size() == FullWalkLazyUnion::kMaxUnions) break;
    FullWalkLazyUnion::intern_sorted_physical(f.n(), f.cache(), s, false);
  }
  ASSERT_EQ(f.cache().subsets.size(), FullWalkLazyUnion::kMaxUnions);
  EXPECT_EQ(f.invalid, 0);
  // Stepping the union on 'q' needs the set of the two components' next
  // states, which no set of the fill holds (it is made of low ids only when
  // those are the next states; checked).
  const Ids next{std::min(f.step(f.roots[1], 'q'), f.step(f.roots[2], 'q')),
                 std::max(f.step(f.roots[1], 'q'), f.step(f.roots[2], 'q'))};
  ASSERT_EQ(f.cache().state_by_subset.count(absl::InlinedVector<std::uint32_t, 8>(next.begin(), next.end())), 0u);
  EXPECT_EQ(t.entry(u, 'q'), FullWalkLazyUnion::kDead);
  EXPECT_EQ(f.invalid, 1);
  const auto& row = std::get<DynamicLazyUnionRow::Sparse>(f.cache().rows[u - f.n()].row);
  EXPECT_TRUE(row.empty()) << "nothing stored for the failed byte";
  f.invalid = 0;
  const Ids fresh{f.roots[0], f.roots[2]};
  ASSERT_EQ(f.cache().state_by_subset.count(absl::InlinedVector<std::uint32_t, 8>(fresh.begin(), fresh.end())), 0u);
  EXPECT_EQ(t.intern_states(fresh), std::nullopt);
  EXPECT_EQ(f.invalid, 1);
  // What the dispatch does after such a walk: clear, and the next walk
  // interns from the first id again.
  made.reset();
  {
    auto lock = f.vocab.lock_lazy_union_cache();
    FullWalkLazyUnion::clear_cache(f.cache());
  }
  auto again = f.make({f.roots[0], f.roots[1]});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, f.n());
}

TEST(LazyUnion, RowsFillByteByByteAndTurnDenseAtTheNinthByte) {
  Fixture f(epsilon_tokenizer({"[a-z]+x", "[a-z]+y", "x+"}));
  auto made = f.make({f.roots[0], f.roots[1]});
  ASSERT_TRUE(made);
  const FullWalkLazyUnion& t = made->first;
  const std::uint32_t u = made->second;
  const std::size_t index = u - f.n();
  const auto row = [&]() -> const DynamicLazyUnionRow& { return f.cache().rows[index]; };

  // No member moves on '#': the dead answer is stored like any other.
  EXPECT_EQ(t.entry(u, '#'), FullWalkLazyUnion::kDead);
  ASSERT_TRUE(std::holds_alternative<DynamicLazyUnionRow::Sparse>(row().row));
  EXPECT_EQ(std::get<DynamicLazyUnionRow::Sparse>(row().row).size(), 1u);
  EXPECT_EQ(t.entry(u, '#'), FullWalkLazyUnion::kDead);
  EXPECT_EQ(std::get<DynamicLazyUnionRow::Sparse>(row().row).size(), 1u) << "found, not computed again";

  std::vector<std::uint32_t> first;
  for (const char c : std::string("abcdefg")) first.push_back(t.entry(u, static_cast<std::uint8_t>(c)));
  ASSERT_TRUE(std::holds_alternative<DynamicLazyUnionRow::Sparse>(row().row));
  EXPECT_EQ(std::get<DynamicLazyUnionRow::Sparse>(row().row).size(), 8u);
  for (const std::uint32_t e : first) {
    ASSERT_NE(e, FullWalkLazyUnion::kDead);
    EXPECT_GE(FullWalkLazyUnion::target(e), f.n()) << "two components move: a union";
    EXPECT_EQ(e & FullWalkLazyUnion::kFinalizing, 0u);
  }
  const std::uint32_t h = t.entry(u, 'h');
  ASSERT_TRUE(std::holds_alternative<DynamicLazyUnionRow::Dense>(row().row)) << "the ninth byte";
  const auto& dense = *std::get<DynamicLazyUnionRow::Dense>(row().row);
  EXPECT_EQ(dense['#'], FullWalkLazyUnion::kDead);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(dense['a' + i], first[i]);
  EXPECT_EQ(dense['h'], h);
  EXPECT_EQ(dense['z'], FullWalkLazyUnion::kNotComputed);
  EXPECT_EQ(t.entry(u, 'z'), first[0]) << "every letter leads both components to the same pair";

  // Members that step to one state give that physical state, flagged when
  // a member's step is.
  const std::uint32_t x0 = f.roots[2], x1 = f.step(x0, 'x');
  const auto xx = t.intern_states(Ids{x0, x1});
  ASSERT_TRUE(xx);
  EXPECT_EQ(t.entry(*xx, 'x'), x1 | FullWalkLazyUnion::kFinalizing);
  EXPECT_EQ(f.invalid, 0);
}

// Terminal facts of union states: the terminals the members complete, and
// whether a single one can still grow.
TEST(LazyUnion, FinalizerFactsOfUnions) {
  struct Row {
    std::vector<std::string> patterns;
    std::string text;  // the bytes from the roots' union to the state checked
    std::uint32_t code;
    bool continues;
    Ids matched;
    std::optional<std::uint32_t> sole;
  };
  const Row rows[] = {
      {{"ab", "a[a-z]*"}, "ab", full_walk_dense::kManyFinalizers, false, {0, 1}, std::nullopt},
      {{"ab", "a[a-z]*"}, "a", 1, true, {1}, std::nullopt},
      {{"abc", "a[a-z]"}, "ab", 1, false, {1}, std::nullopt},
      {{"abc", "abd"}, "ab", full_walk_dense::kNoFinalizer, false, {}, std::nullopt},
      {{"abc", "abcd"}, "abc", 0, false, {0}, std::nullopt},
      {{"ab", "ab"}, "", full_walk_dense::kNoFinalizer, false, {}, std::nullopt},
  };
  for (const bool flat : {true, false}) {
    for (const Row& r : rows) {
      Fixture f(epsilon_tokenizer(r.patterns));
      auto made = f.make(f.roots, flat);
      ASSERT_TRUE(made) << r.text;
      const FullWalkLazyUnion& t = made->first;
      std::uint32_t s = made->second;
      std::uint32_t e = 0;
      for (const char ch : r.text) {
        e = t.entry(s, static_cast<std::uint8_t>(ch));
        ASSERT_NE(e, FullWalkLazyUnion::kDead) << r.text;
        s = FullWalkLazyUnion::target(e);
      }
      const std::string label = fmt::format("'{}' over {}", r.text, flat ? "16-bit rows" : "the tokenizer");
      ASSERT_GE(s, f.n()) << label << ": a union, not one state";
      EXPECT_EQ(t.finalizer_code(s), r.code) << label;
      EXPECT_EQ(t.continues(s), r.continues) << label;
      const auto m = t.matched_terminals(s);
      EXPECT_EQ(Ids(m.begin(), m.end()), r.matched) << label;
      if (!r.text.empty()) EXPECT_EQ((e & FullWalkLazyUnion::kFinalizing) != 0, !r.matched.empty()) << label;
      EXPECT_EQ(f.invalid, 0) << label;
    }
  }
  // Physical states without finalizer codes ask the tokenizer: a state of
  // one automaton completing two terminals has the many code.
  Fixture g(runtime::testing::regex_tokenizer({"ab", "a[a-z]*"}));
  const std::uint32_t start = 0, ab = g.step(g.step(start, 'a'), 'b');
  auto made = g.make({start, g.step(start, 'a')}, /*flat=*/false);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first.finalizer_code(ab), full_walk_dense::kManyFinalizers);
  EXPECT_EQ(made->first.finalizer_code(g.step(ab, 'c')), 1u);
  EXPECT_TRUE(made->first.continues(g.step(ab, 'c')));
}

// A byte keeps a union in place when it keeps every member in place; the
// step is finalizing when some member's is.
TEST(LazyUnion, IdentityBytesAndWitnessesOfUnions) {
  Fixture f(epsilon_tokenizer({"x*y", "x+", "abcdefghij"}));
  const std::uint32_t plain = f.roots[0];           // loops on 'x', completes nothing
  const std::uint32_t start = f.roots[1];           // leaves on 'x'
  const std::uint32_t flagged = f.step(start, 'x');  // loops on 'x', completes "x+"
  ASSERT_EQ(f.step(plain, 'x'), plain);
  ASSERT_EQ(f.step(flagged, 'x'), flagged);
  struct Row {
    const char* name;
    Ids states;
    bool identity;
    bool finalizing;
  };
  const Row rows[] = {
      {"a plain loop", {plain}, true, false},
      {"a flagged loop", {flagged}, false, true},
      {"plain and flagged members", {plain, flagged}, false, true},
      {"one member leaves", {plain, start}, false, false},
  };
  for (const bool flat : {true, false}) {
    auto made = f.make({f.roots[0], f.roots[1]}, flat);
    ASSERT_TRUE(made);
    const FullWalkLazyUnion& t = made->first;
    for (const Row& r : rows) {
      const auto s = t.intern_states(r.states);
      ASSERT_TRUE(s) << r.name;
      const auto c = t.proven_identity_byte_classes(*s);
      ASSERT_TRUE(c) << r.name;
      EXPECT_EQ(c->identity.contains('x'), r.identity) << r.name << (flat ? " (rows)" : " (tokenizer)");
      EXPECT_EQ(c->finalizing_identity.contains('x'), r.finalizing) << r.name << (flat ? " (rows)" : " (tokenizer)");
    }
    // Witness components: up to eight members, ascending; none above.
    const std::uint32_t chain = f.roots[2];
    Ids eight, nine;
    std::uint32_t s = chain;
    for (const char c : std::string("abcdefghi")) {
      if (eight.size() < 8) eight.push_back(s);
      nine.push_back(s);
      s = f.step(s, c);
    }
    std::sort(eight.begin(), eight.end());
    std::sort(nine.begin(), nine.end());
    const auto u8 = t.intern_states(eight);
    const auto u9 = t.intern_states(nine);
    ASSERT_TRUE(u8 && u9);
    const auto w8 = t.continuation_witness_components(*u8);
    EXPECT_EQ(Ids(w8.begin(), w8.end()), eight);
    EXPECT_TRUE(t.continuation_witness_components(*u9).empty());
    EXPECT_FALSE(t.proven_identity_byte_classes(*u9)) << "not computed over more than eight members";
    EXPECT_TRUE(t.proven_identity_byte_classes(*u8));
    made.reset();
  }
}

TEST(LazyUnion, InvalidUnionStatesAnswerNeutrallyAndReport) {
  for (const bool present : {false, true}) {
    Fixture f(epsilon_tokenizer({"ab", "a[a-z]*"}));
    std::optional<base::testing::ScopedEnv> env;
    if (present) env.emplace("KESTRIX_PROFILE_INVALID_LAZY_UNION_STATE", "");
    auto made = f.make(f.roots);
    ASSERT_TRUE(made);
    const FullWalkLazyUnion& t = made->first;
    const std::uint32_t bad = f.n() + 100;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.entry(bad, 'a'), FullWalkLazyUnion::kDead);
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.invalid, 1);
    const std::string want =
        present ? fmt::format("[kestrix/profile][invalid_lazy_union_state] state={} base={} index=100 subsets=1 "
                              "rows=1 metadata=1 reserved=8192\n",
                              bad, f.n())
                : "";
    EXPECT_EQ(line, want);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(t.finalizer_code(bad), full_walk_dense::kNoFinalizer);
    EXPECT_FALSE(t.continues(bad));
    EXPECT_TRUE(t.matched_terminals(bad).empty());
    EXPECT_FALSE(t.futures(bad).contains(0));
    EXPECT_EQ(t.sole_live_terminal(bad), std::nullopt);
    EXPECT_FALSE(t.proven_identity_byte_classes(bad));
    EXPECT_TRUE(t.continuation_witness_components(bad).empty());
    (void)::testing::internal::GetCapturedStderr();
  }
}

TEST(LazyUnion, WideUnionsOverTheTokenizerMaterialiseTheirRowAtOnce) {
  // A chain of 80 states, each moving on 'a' to 'c': unions of chain states
  // are dense enough (three transitions per member) for a whole row.
  Fixture f(runtime::testing::regex_tokenizer({"[a-c]{80}"}));
  Ids chain;
  std::uint32_t s = 0;
  for (int i = 0; i < 70; ++i) {
    chain.push_back(s);
    s = f.step(s, 'a');
  }
  ASSERT_TRUE(f.tok.dynamic_direct_transition_count(chain[1])) << "the tokenizer counts its transitions";
  struct Row {
    const char* name;
    std::size_t members;
    bool flat;
    std::size_t sparse;  // bytes computed before the miss
    bool materialised;
  };
  const Row rows[] = {
      {"64 members, 8 bytes", 64, false, 8, true},
      {"63 members", 63, false, 8, false},
      {"7 bytes computed", 64, false, 7, false},
      {"16-bit rows", 64, true, 8, false},
  };
  for (const Row& r : rows) {
    if (r.flat && !f.fast) continue;
    Ids members(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(r.members));
    std::sort(members.begin(), members.end());
    auto made = f.make(members, r.flat);
    ASSERT_TRUE(made) << r.name;
    const FullWalkLazyUnion& t = made->first;
    const std::uint32_t u = made->second;
    for (std::size_t i = 0; i < r.sparse; ++i) {
      EXPECT_EQ(t.entry(u, static_cast<std::uint8_t>('d' + i)), FullWalkLazyUnion::kDead) << r.name;
    }
    const std::uint32_t e = t.entry(u, 'b');
    ASSERT_NE(e, FullWalkLazyUnion::kDead) << r.name;
    const auto& row = f.cache().rows[u - f.n()].row;
    const auto* dense = std::get_if<DynamicLazyUnionRow::Dense>(&row);
    const bool whole = dense && std::none_of((*dense)->begin(), (*dense)->end(), [](std::uint32_t w) {
                         return w == FullWalkLazyUnion::kNotComputed;
                       });
    EXPECT_EQ(whole, r.materialised) << r.name;
    // Either way 'b' leads to the union of the members' successors.
    Ids next;
    for (const std::uint32_t m : members) next.push_back(f.step(m, 'b'));
    std::sort(next.begin(), next.end());
    EXPECT_EQ(members_of(t, FullWalkLazyUnion::target(e)), next) << r.name;
    EXPECT_EQ(f.invalid, 0) << r.name;
    made.reset();
    auto lock = f.vocab.lock_lazy_union_cache();
    FullWalkLazyUnion::clear_cache(f.cache());
  }
}

TEST(LazyUnion, PairMemoSwitchTakesTrueWords) {
  struct Row {
    std::optional<const char*> value;
    bool on;
  };
  const Row rows[] = {{std::nullopt, true}, {" Yes ", false}, {"1", false}, {"TRUE", false},
                      {"0", true},          {"no", true},     {"", true}};
  for (const Row& r : rows) {
    std::optional<base::testing::ScopedEnv> env;
    if (r.value) env.emplace("KESTRIX_DISABLE_LAZY_UNION_PAIR_MEMO", *r.value);
    EXPECT_EQ(full_walk_dense::lazy_union_pair_memo_enabled_now(), r.on) << (r.value ? *r.value : "unset");
  }
}

// With the union-pair memo, merges of two states are answered from it;
// it stops growing at its bound.
TEST(LazyUnion, UnionPairMemoRemembersMergesUpToItsBound) {
  Fixture f(epsilon_tokenizer({std::string(80, 'q'), "a[a-z]*", "[0-9]+"}));
  ASSERT_GE(f.n(), 80u);
  FullWalkLazyUnion::Options o;
  o.union_pair_memo = true;
  auto made = f.make({f.roots[0], f.roots[1]}, true, o);
  ASSERT_TRUE(made);
  const FullWalkLazyUnion& t = made->first;
  ASSERT_TRUE(f.cache().state_by_union_pair);
  EXPECT_EQ(f.cache().state_by_union_pair->size(), 1u) << "the roots' merge";
  std::size_t merges = 0;
  for (std::uint32_t a = 1; a < f.n(); ++a) {
    for (std::uint32_t b = a + 1; b < f.n(); ++b) {
      ASSERT_TRUE(t.intern_states(Ids{a, b}));
      ++merges;
    }
  }
  ASSERT_GT(merges, FullWalkLazyUnion::kUnionPairMemoEntries);
  EXPECT_EQ(f.cache().state_by_union_pair->size(), FullWalkLazyUnion::kUnionPairMemoEntries);
  // A remembered merge; one past the bound is still interned, only not
  // remembered.
  EXPECT_EQ(t.intern_states(Ids{f.roots[1], f.roots[0]}), made->second);
  EXPECT_EQ(t.intern_states(Ids{f.n() - 1, f.n() - 2}), t.intern_states(Ids{f.n() - 2, f.n() - 1}));
  EXPECT_EQ(f.cache().state_by_union_pair->count((std::uint64_t{f.n() - 2} << 32) | (f.n() - 1)), 0u);
  EXPECT_EQ(f.invalid, 0);
}

// Plain branches on one parser node merge into their exact union; the
// merge does not depend on the order of the branches, and a full cache
// falls back to the vocabulary's projection (none here) after setting the
// flag.
TEST(LazyUnion, MergesOfBranchesOnOneParserNode) {
  Fixture f(epsilon_tokenizer({"abcdefghij", "[a-z]+x", "[0-9]+"}));
  auto made = f.make({f.roots[0], f.roots[1]});
  ASSERT_TRUE(made);
  const FullWalkLazyUnion& t = made->first;
  const std::uint32_t a = f.roots[0], b = f.roots[1], c = f.roots[2];
  const std::uint32_t ab = made->second;
  using full_walk_dense::FullWalkBranch;
  using full_walk_dense::FullWalkBranches;
  const auto plain = [](std::uint32_t s, std::uint32_t n) { return FullWalkBranch{{}, s, n}; };
  struct Row {
    const char* name;
    FullWalkBranches list;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;  // (state, node); none: kept apart
  };
  const Row rows[] = {
      {"one branch", {plain(a, 5)}, std::nullopt},
      {"different nodes", {plain(a, 5), plain(b, 6)}, std::nullopt},
      {"one node", {plain(a, 5), plain(b, 5)}, std::pair{ab, 5u}},
      {"the other order", {plain(b, 5), plain(a, 5)}, std::pair{ab, 5u}},
      {"a union and its member", {plain(ab, 7), plain(b, 7)}, std::pair{ab, 7u}},
      {"a guarded branch", {plain(a, 5), FullWalkBranch{{{b, 1}}, b, 5}}, std::nullopt},
  };
  full_walk_dense::PairUnionMemo pairs;
  full_walk_dense::TripleUnionMemo triples;
  for (const Row& r : rows) {
    EXPECT_EQ(full_walk_dense::full_walk_merge_branches_same_parser(t, f.vocab, pairs, triples, r.list), r.want)
        << r.name;
  }
  const auto three = full_walk_dense::full_walk_merge_branches_same_parser(
      t, f.vocab, pairs, triples, FullWalkBranches{plain(c, 2), plain(a, 2), plain(b, 2)});
  ASSERT_TRUE(three);
  EXPECT_EQ(members_of(t, three->first), (Ids{a, b, c}));
  EXPECT_EQ(f.cache().subsets.size(), 2u) << "nothing interned for the refused merges";
  EXPECT_EQ(f.invalid, 0);

  // A full cache: no union, the flag set, and no projection for the pair.
  for (const Ids& set : distinct_sets(f.n(), FullWalkLazyUnion::kMaxUnions + 1)) {
    if (f.cache().subsets.size() == FullWalkLazyUnion::kMaxUnions) break;
    FullWalkLazyUnion::intern_sorted_physical(f.n(), f.cache(), set, false);
  }
  ASSERT_EQ(f.cache().subsets.size(), FullWalkLazyUnion::kMaxUnions);
  const std::uint32_t x1 = f.step(b, 'q');
  ASSERT_NE(x1, lexer::kNoTransition);
  const Ids fresh{std::min(c, x1), std::max(c, x1)};
  ASSERT_EQ(f.cache().state_by_subset.count(absl::InlinedVector<std::uint32_t, 8>(fresh.begin(), fresh.end())), 0u);
  EXPECT_EQ(full_walk_dense::full_walk_merge_branches_same_parser(t, f.vocab, pairs, triples,
                                                                   FullWalkBranches{plain(c, 3), plain(x1, 3)}),
            std::nullopt);
  EXPECT_EQ(f.invalid, 1);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
