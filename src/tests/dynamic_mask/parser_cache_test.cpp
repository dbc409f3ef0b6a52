#include "runtime/dynamic_mask/parser_cache.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/stop.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/semantic_keys.h"
#include "runtime/commit/parser_advance.h"
#include "tests/dynamic_mask/fixtures.h"
#include "tests/dynamic_mask/parser_fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using namespace testing;
namespace lg = glr::ds::leveled_gss;

FullWalkParserCache cache_over(std::vector<PlainGss> roots) {
  std::vector<FullWalkParserRoot> records;
  for (auto& r : roots) records.push_back({std::move(r), nullptr});
  return FullWalkParserCache::from_roots(records);
}

// ----- nodes and children -----

TEST(FullWalkParserCache, RootsShareNodesByObjectNotByStructure) {
  const PlainGss g = one_stack({0});
  const PlainGss equal = one_stack({0});
  ASSERT_TRUE(g == equal);
  auto memo = std::make_shared<RootAdmissionMemo>(*pairs_constraint(), g);
  const std::vector<FullWalkParserRoot> roots = {{g, memo}, {g, nullptr}, {equal, nullptr}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  EXPECT_EQ(cache.node_count(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(cache.roots().begin(), cache.roots().end()),
            (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(cache.node(0).root_memo, memo);
  EXPECT_EQ(cache.node(1).root_memo, nullptr);
  // push_stacks never looks for an existing node.
  EXPECT_EQ(cache.push_stacks(g), 2u);
  EXPECT_EQ(cache.node_count(), 3u);
  EXPECT_EQ(cache.node(2).root_memo, nullptr);
}

// Every node reached by the cache holds exactly the stacks a direct parser
// step gives, every rejection is none, and a second sweep is answered from
// the memos: no new node, no new memo entry, the same ids.
TEST(FullWalkParserCache, AdvanceAgreesWithTheParserAndMemoisesRejections) {
  const auto c = pairs_constraint();
  FullWalkParserCache cache = cache_over({one_stack({0})});
  std::vector<std::vector<std::optional<std::uint32_t>>> first;
  std::deque<std::uint32_t> todo{0};
  std::vector<bool> seen{true};
  std::size_t rejections = 0;
  while (!todo.empty()) {
    const std::uint32_t node = todo.front();
    todo.pop_front();
    if (node >= first.size()) first.resize(node + 1);
    const PlainGss stacks = cache.node(node).stacks;
    if (stacks.max_depth() > 5) continue;
    for (std::uint32_t t = 0; t < kTerminals; ++t) {
      const auto child = cache.advance(*c, node, t);
      first[node].push_back(child);
      const auto want = parser_child(*c, stacks, t);
      ASSERT_EQ(child.has_value(), want.has_value()) << "node " << node << " terminal " << t;
      if (!child) {
        ++rejections;
        continue;
      }
      if (t == kWs) {
        EXPECT_EQ(*child, node);
        continue;
      }
      EXPECT_TRUE(cache.node(*child).stacks == *want) << "node " << node << " terminal " << t;
      if (*child >= seen.size()) seen.resize(*child + 1, false);
      if (!seen[*child]) {
        seen[*child] = true;
        todo.push_back(*child);
      }
    }
  }
  EXPECT_GT(rejections, 0u);
  const std::uint32_t nodes = cache.node_count();
  for (std::uint32_t node = 0; node < first.size(); ++node) {
    const std::size_t memo_entries = cache.node(node).transitions.size();
    for (std::uint32_t t = 0; t < first[node].size(); ++t) {
      EXPECT_EQ(cache.advance(*c, node, t), first[node][t]) << "node " << node << " terminal " << t;
    }
    EXPECT_EQ(cache.node(node).transitions.size(), memo_entries);
  }
  EXPECT_EQ(cache.node_count(), nodes);
  // A rejection is recorded as such.
  bool recorded = false;
  for (const auto& [t, child] : cache.node(0).transitions) recorded |= t == kB && child == kNoParserChild;
  EXPECT_TRUE(recorded);
}

// A join holds the union of its members' stacks, so every parser answer at
// the join is the union of the members' answers; one node serves each
// member set whatever the order or repetition, and one member is itself.
TEST(FullWalkParserCache, JoinHoldsTheUnionOfItsMembers) {
  const auto c = pairs_constraint();
  FullWalkParserCache cache = cache_over({one_stack({0})});
  const std::uint32_t a1 = *cache.advance(*c, 0, kA);   // after "a"
  const std::uint32_t a2 = *cache.advance(*c, a1, kA);  // after "aa"
  const std::uint32_t x = *cache.advance(*c, 0, kX);    // after "x"
  ASSERT_FALSE(cache.node(a1).stacks == cache.node(a2).stacks);
  const std::vector<std::uint32_t> a1_a2 = {a1, a2}, a2_a1_a2 = {a2, a1, a2}, only_a1 = {a1};
  const std::uint32_t j = cache.join(a1_a2);
  EXPECT_EQ(cache.join(a2_a1_a2), j);
  EXPECT_EQ(cache.join(only_a1), a1);
  // Stacks compare as sets (semantic keys), whatever the node shapes.
  auto keys = lg::GssSemanticKeyInterner<glr::accumulator::TerminalsDisallowed>::with_budget(4096, 4096, 4096);
  const auto same_stacks = [&](const PlainGss& x, const PlainGss& y) { return keys.key(x).id == keys.key(y).id; };
  EXPECT_TRUE(same_stacks(cache.node(j).stacks, lg::merge(cache.node(a1).stacks, cache.node(a2).stacks)));
  const std::vector<std::uint32_t> three = {x, a2, a1};
  const std::uint32_t k = cache.join(three);
  EXPECT_NE(k, j);
  for (const std::vector<std::uint32_t>& members : {a1_a2, three}) {
    const std::uint32_t joined = cache.join(members);
    ds::BitSet want(cache.admitted(*c, members[0]).len());
    for (const std::uint32_t m : members) want.union_with(cache.admitted(*c, m));
    EXPECT_TRUE(cache.admitted(*c, joined) == want) << "members " << members.size();
    for (std::uint32_t t = 0; t < kTerminals; ++t) {
      if (t == kWs) continue;
      std::optional<PlainGss> union_of_children;
      for (const std::uint32_t m : members) {
        const auto child = cache.advance(*c, m, t);
        if (!child) continue;
        const PlainGss& stacks = cache.node(*child).stacks;
        union_of_children = union_of_children ? lg::merge(*union_of_children, stacks) : stacks;
      }
      const auto child = cache.advance(*c, joined, t);
      ASSERT_EQ(child.has_value(), union_of_children.has_value()) << "members " << members.size() << " terminal " << t;
      if (child) EXPECT_TRUE(same_stacks(cache.node(*child).stacks, *union_of_children)) << "terminal " << t;
    }
  }
}

TEST(FullWalkParserCache, AdmittedEqualsTheCommitEngineAdmissionAndFillsTheRootMemo) {
  const auto c = pairs_constraint();
  const PlainGss root = one_stack({0});
  auto memo = std::make_shared<RootAdmissionMemo>(*c, root);
  const std::vector<FullWalkParserRoot> roots = {{root, memo}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  const std::uint32_t a = *cache.advance(*c, 0, kA);
  const std::uint32_t aa = *cache.advance(*c, a, kA);
  const std::uint32_t aab = *cache.advance(*c, aa, kB);
  const std::uint32_t x = *cache.advance(*c, 0, kX);
  for (const std::uint32_t node : {0u, a, aa, aab, x}) {
    const PlainGss stacks = cache.node(node).stacks;
    const ds::BitSet& admitted = cache.admitted(*c, node);
    for (std::uint32_t t = 0; t < kTerminals; ++t) {
      EXPECT_EQ(admitted.contains(t), commit::parser_may_advance_on(*c, stacks, t)) << "node " << node << " " << t;
    }
  }
  EXPECT_EQ(ones(cache.admitted(*c, 0)), (std::vector<std::uint32_t>{kA, kX}));
  EXPECT_EQ(ones(cache.admitted(*c, x)), std::vector<std::uint32_t>{});
  ASSERT_NE(memo->admitted.get(), nullptr);
  EXPECT_EQ(ones(*memo->admitted.get()), (std::vector<std::uint32_t>{kA, kX}));
}

TEST(FullWalkParserCache, AdmissionBuildsAreCountedOncePerNodeWhileProfiling) {
  base::testing::ScopedEnv profile("KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", "");
  const auto c = pairs_constraint();
  FullWalkParserCache cache = cache_over({one_stack({0})});
  ASSERT_TRUE(cache.profile());
  cache.admitted(*c, 0);
  cache.admitted(*c, 0);
  EXPECT_EQ(cache.admitted_builds, 1u);
}

TEST(FullWalkParserCache, RowTestRejectsTerminalsWithoutAnAction) {
  const auto c = pairs_constraint();
  const std::uint32_t accept_top =
      *lg::single_child_key<glr::accumulator::TerminalsDisallowed>(boundary_stacks(state_after(c, "ab")).root());
  const std::uint32_t beyond = c->lr_table().num_states + 5;
  struct Row {
    std::uint32_t terminal, state;
    bool no_action;
  };
  const Row rows[] = {
      {kA, 0, false},         {kX, 0, false},           {kB, 0, true},
      {commit::kEndMarker, 0, true},  // the start is not a whole document
      {commit::kEndMarker, accept_top, false},
      {kA, beyond, true},     {kTerminals + 3, 0, true},
  };
  // The admitted-terminal rows answer when every state has one; the action
  // rows otherwise. Both must agree.
  auto action_rows_only = std::make_shared<Constraint>(*c);
  action_rows_only->table.table->advance.clear();
  for (const Row& r : rows) {
    EXPECT_EQ(FullWalkParserCache::row_has_no_action(*c, r.terminal, r.state), r.no_action)
        << r.terminal << " in " << r.state;
    EXPECT_EQ(FullWalkParserCache::row_has_no_action(*action_rows_only, r.terminal, r.state), r.no_action)
        << r.terminal << " in " << r.state << " (action rows)";
  }
}

TEST(FullWalkParserCache, ParserWorkStopsWithoutARetainedTable) {
  auto c = pairs_constraint();
  c->table.table.reset();
  const std::vector<std::pair<const char*, std::function<void(FullWalkParserCache&)>>> reads = {
      {"advance", [&](FullWalkParserCache& cache) { cache.advance(*c, 0, kA); }},
      {"admitted", [&](FullWalkParserCache& cache) { cache.admitted(*c, 0); }},
  };
  for (const auto& [name, read] : reads) {
    FullWalkParserCache cache = cache_over({one_stack({0})});
    try {
      read(cache);
      ADD_FAILURE() << name << " did not stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(), kLrRuntimeAccessForbidden) << name;
    }
  }
  // The ignore terminal keeps the node without asking the parser.
  FullWalkParserCache cache = cache_over({one_stack({0})});
  EXPECT_EQ(cache.advance(*c, 0, kWs), std::optional<std::uint32_t>(0));
}

TEST(FullWalkParserCache, NodeIdsOutsideTheCacheAreInvariantFailures) {
  FullWalkParserCache cache = cache_over({one_stack({0})});
  const auto c = pairs_constraint();
  EXPECT_THROW(cache.advance(*c, 1, kA), base::InternalInvariantViolation);
  EXPECT_THROW(cache.admitted(*c, 7), base::InternalInvariantViolation);
  EXPECT_THROW(cache.set_boundary_memo(1, 0, kBoundaryAllowed), base::InternalInvariantViolation);
}

TEST(FullWalkParserCache, BoundaryMemosRouteByCoordinateKind) {
  const std::vector<FullWalkParserRoot> roots = {{one_stack({0}), nullptr}};
  FullWalkParserCache flat = FullWalkParserCache::from_roots(roots, true, 4);
  FullWalkParserCache config = FullWalkParserCache::from_roots(roots);
  struct Row {
    std::uint32_t coordinate;
    std::uint8_t value;
  };
  const Row rows[] = {{2, kBoundaryAllowed}, {kHotIdBase + 5, kBoundaryBlocked}, {100, kBoundaryAllowed},
                      {kHotIdBase + kHotBoundaryRowLen, kBoundaryBlocked}};
  for (FullWalkParserCache* cache : {&flat, &config}) {
    for (const Row& r : rows) {
      EXPECT_EQ(cache->boundary_memo(0, r.coordinate), kBoundaryUnknown);
      cache->set_boundary_memo(0, r.coordinate, r.value);
    }
    for (const Row& r : rows) EXPECT_EQ(cache->boundary_memo(0, r.coordinate), r.value) << r.coordinate;
    EXPECT_EQ(cache->boundary_memo(0, 3), kBoundaryUnknown);
  }
  EXPECT_EQ(flat.node(0).state_bytes, (std::vector<std::uint8_t>{0, 0, kBoundaryAllowed, 0}));
  EXPECT_TRUE(config.node(0).state_bytes.empty());
  EXPECT_EQ(flat.push_stacks(one_stack({0})), 1u);
  EXPECT_EQ(flat.node(1).state_bytes.size(), 4u);
}

// ----- initial lexer and boundary tests over the configuration table -----

// A constraint over a tokenizer whose reset state dispatches by epsilon
// edges to one component per pattern: S : t0 | t1 | ... for the first
// `alternatives` patterns; the ignore terminal, when given, is the last.
std::shared_ptr<Constraint> config_constraint(std::shared_ptr<const lexer::Tokenizer> tok,
                                              const std::vector<std::string>& productions,
                                              const std::vector<std::string>& terminals,
                                              std::optional<std::uint32_t> ignore) {
  auto c = testing::constraint_for(std::move(tok));
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->table.table = runtime::testing::grammar_table(productions, terminals);
  c->ignore_terminal = ignore;
  return c;
}

struct ConfigFixture {
  std::shared_ptr<const lexer::Tokenizer> tok;
  std::shared_ptr<Constraint> c;
  DynamicNfaScanCache scan;
  FullWalkConfigTransitions table;
  std::uint32_t reset;

  ConfigFixture(lexer::Tokenizer t, const std::vector<std::string>& productions,
                const std::vector<std::string>& terminals, std::optional<std::uint32_t> ignore, bool own = true)
      : tok(std::make_shared<const lexer::Tokenizer>(std::move(t))),
        c(config_constraint(tok, productions, terminals, ignore)),
        scan(DynamicNfaScanCache::new_with_tokenizer(*c, tok, std::nullopt, own)),
        table(scan, 16, 0),
        reset(scan.config_for_raw_start(0).value()) {}

  // The raw coordinate of the start state of pattern i's component.
  std::uint32_t component_start(std::uint32_t i) const {
    for (const std::uint32_t s : tok->singleton_epsilon_closure(0)) {
      if (s != 0 && ones(tok->possible_future_terminals(s)) == std::vector<std::uint32_t>{i}) {
        return raw_config_for_state(s);
      }
    }
    ADD_FAILURE() << "no component for " << i;
    return 0;
  }
};

// a, b and blanks (ignored); S : a b.
ConfigFixture ab_fixture() {
  return ConfigFixture(testing::epsilon_tokenizer({"a", "b", " +"}), {"S : a b"}, {"a", "b", "ws"}, 2u);
}

// One alternative per terminal t0..t{k-1}; with `ignore`, one more pattern
// for the ignore terminal that no rule uses.
ConfigFixture choice_fixture(std::uint32_t k, bool ignore) {
  std::vector<std::string> patterns, terminals, productions;
  for (std::uint32_t i = 0; i < k + (ignore ? 1 : 0); ++i) {
    patterns.push_back(std::string(1, static_cast<char>('a' + i)));
    terminals.push_back("t" + std::to_string(i));
    if (i < k) productions.push_back("S : t" + std::to_string(i));
  }
  return ConfigFixture(testing::epsilon_tokenizer(patterns), productions, terminals,
                       ignore ? std::optional<std::uint32_t>(k) : std::nullopt);
}

std::vector<std::uint32_t> iota(std::uint32_t n) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// The reset narrows to the terminals the node can take plus the ignore
// terminal, up to 16 of them; with more it stays the reset coordinate. The
// answer is remembered either way.
TEST(FullWalkParserCacheInitialLexer, NarrowsToAtMostSixteenTerminals) {
  struct Row {
    std::uint32_t alternatives;
    bool ignore;
    bool narrowed;
  };
  const Row rows[] = {{16, false, true}, {17, false, false}, {15, true, true}, {16, true, false}, {1, true, true}};
  for (const Row& r : rows) {
    ConfigFixture f = choice_fixture(r.alternatives, r.ignore);
    FullWalkParserCache cache = cache_over({one_stack({0})});
    const std::uint32_t got = cache.initial_lexer(*f.c, f.table, f.reset, 0);
    const std::uint32_t members = r.alternatives + (r.ignore ? 1 : 0);
    if (r.narrowed) {
      EXPECT_NE(got, f.reset) << r.alternatives;
      EXPECT_EQ(got, f.table.parser_initial_state(f.reset, set_of(members, iota(members)))) << r.alternatives;
      if (r.ignore) {
        // The ignore terminal belongs to the set: without it the start differs.
        EXPECT_NE(got, f.table.parser_initial_state(f.reset, set_of(members, iota(r.alternatives))));
      }
    } else {
      EXPECT_EQ(got, f.reset) << r.alternatives;
    }
    EXPECT_EQ(cache.node(0).initial_lexer, std::optional<std::uint32_t>(got));
    // Remembered, whatever default a later call passes.
    EXPECT_EQ(cache.initial_lexer(*f.c, f.table, f.reset + 1, 0), got);
  }
}

// Row candidates decide for a single top state; two top states fall back to
// the node's admitted set, which is then kept on the node.
TEST(FullWalkParserCacheInitialLexer, FallsBackToTheAdmittedSet) {
  ConfigFixture f = ab_fixture();
  FullWalkParserCache cache = cache_over({one_stack({0})});
  const std::uint32_t after_a = *cache.advance(*f.c, 0, 0);
  const std::uint32_t both = cache.push_stacks(lg::merge(cache.node(0).stacks, cache.node(after_a).stacks));

  const std::uint32_t start = cache.initial_lexer(*f.c, f.table, f.reset, 0);
  EXPECT_EQ(start, f.table.parser_initial_state(f.reset, set_of(3, {0, 2})));
  EXPECT_FALSE(cache.node(0).admitted.has_value());
  EXPECT_EQ(cache.initial_lexer(*f.c, f.table, f.reset, after_a),
            f.table.parser_initial_state(f.reset, set_of(3, {1, 2})));
  EXPECT_EQ(cache.initial_lexer(*f.c, f.table, f.reset, both),
            f.table.parser_initial_state(f.reset, set_of(3, {0, 1, 2})));
  ASSERT_TRUE(cache.node(both).admitted.has_value());
  EXPECT_EQ(ones(*cache.node(both).admitted), (std::vector<std::uint32_t>{0, 1}));
}

TEST(FullWalkParserCacheInitialLexer, KeepsTheDefaultWhenTheScanCacheCannotNarrow) {
  const auto check = [](ConfigFixture& f, const char* name) {
    FullWalkParserCache cache = cache_over({one_stack({0})});
    EXPECT_EQ(cache.initial_lexer(*f.c, f.table, 12345, 0), 12345u) << name;
    EXPECT_FALSE(cache.node(0).initial_lexer.has_value()) << name;
    EXPECT_FALSE(cache.node(0).admitted.has_value()) << name;
  };
  {
    base::testing::ScopedEnv off("KESTRIX_DISABLE_PARSER_LEXER_PROJECTION", "");
    ConfigFixture f = ab_fixture();
    check(f, "projection off");
  }
  {
    ConfigFixture f(runtime::testing::regex_tokenizer({"a", "b", " +"}), {"S : a b"}, {"a", "b", "ws"}, 2u);
    ASSERT_TRUE(f.scan.epsilon_free());
    check(f, "no epsilon transitions");
  }
  {
    ConfigFixture f(testing::epsilon_tokenizer({"a", "b", " +"}), {"S : a b"}, {"a", "b", "ws"}, 2u, false);
    check(f, "another tokenizer");
  }
}

TEST(FullWalkParserCacheBoundary, NarrowTestAnswersFromTheShortFutureList) {
  ConfigFixture f = ab_fixture();
  FullWalkParserCache cache = cache_over({one_stack({0})});
  const std::uint32_t after_a = *cache.advance(*f.c, 0, 0);
  const std::uint32_t a = f.component_start(0), b = f.component_start(1), ws = f.component_start(2);
  struct Row {
    const char* name;
    std::uint32_t config, node;
    std::uint8_t want;
  };
  const Row rows[] = {
      {"a at the start", a, 0, kNarrowYes},       {"b at the start", b, 0, kNarrowNo},
      {"reset at the start", f.reset, 0, kNarrowYes}, {"a after a", a, after_a, kNarrowNo},
      {"b after a", b, after_a, kNarrowYes},      {"blanks anywhere", ws, after_a, kNarrowYes},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cache.narrow_boundary_allowed(*f.c, f.table, r.config, r.node), r.want) << r.name;
  }
  // The rejection of b at the start is answered from the node's memo.
  const std::uint32_t nodes = cache.node_count();
  const std::size_t entries = cache.node(0).transitions.size();
  EXPECT_EQ(cache.narrow_boundary_allowed(*f.c, f.table, b, 0), kNarrowNo);
  EXPECT_EQ(cache.node_count(), nodes);
  EXPECT_EQ(cache.node(0).transitions.size(), entries);

  // The ignore terminal answers without asking the parser.
  FullWalkParserCache fresh = cache_over({one_stack({0})});
  EXPECT_EQ(fresh.narrow_boundary_allowed(*f.c, f.table, ws, 0), kNarrowYes);
  EXPECT_TRUE(fresh.node(0).transitions.empty());

  // More than 16 possible terminals: decline.
  ConfigFixture wide = choice_fixture(17, false);
  FullWalkParserCache wide_cache = cache_over({one_stack({0})});
  EXPECT_EQ(wide_cache.narrow_boundary_allowed(*wide.c, wide.table, wide.reset, 0), kNarrowDecline);
}

TEST(FullWalkParserCacheBoundary, HotTestTakesTheIgnoreTerminalOrTheAdmittedSet) {
  ConfigFixture f = ab_fixture();
  FullWalkParserCache cache = cache_over({one_stack({0})});
  const std::uint32_t after_a = *cache.advance(*f.c, 0, 0);
  const std::uint32_t done = *cache.advance(*f.c, after_a, 1);
  ASSERT_TRUE(cache.admitted(*f.c, done).is_empty());
  const std::uint32_t a = f.component_start(0), b = f.component_start(1);
  struct Row {
    const char* name;
    std::uint32_t config, node;
    bool want;
  };
  const Row rows[] = {
      {"blanks still possible, nothing admitted", f.reset, done, true},
      {"a, nothing admitted", a, done, false},
      {"a at the start", a, 0, true},
      {"b at the start", b, 0, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(cache.token_boundary_allowed_hot(*f.c, f.table, r.config, r.node), r.want) << r.name;
  }
}

// ----- many-branch transition cache -----

FullWalkBranch branch(std::uint32_t lexer, std::uint32_t parser, bool guarded = false) {
  FullWalkBranch b{lexer, parser, std::nullopt};
  if (guarded) b.guard = FullWalkPruneMemories{FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{lexer, 0}}};
  return b;
}

FullWalkManyState branches(std::vector<FullWalkBranch> list) {
  return FullWalkManyState{FullWalkBranches(list.begin(), list.end())};
}

TEST(FullWalkManyTransitionCache, InternsByValueUpToItsCapacity) {
  FullWalkManyTransitionCache cache(2, false, false);
  const auto one = branches({branch(1, 0)});
  const auto two = branches({branch(1, 0), branch(2, 1)});
  EXPECT_EQ(cache.intern(one), std::optional<std::uint32_t>(0));
  EXPECT_EQ(cache.intern(two), std::optional<std::uint32_t>(1));
  EXPECT_EQ(cache.intern(branches({branch(3, 0)})), std::nullopt);
  EXPECT_EQ(cache.size(), 2u);
  // A state equal to an interned one keeps its handle when full.
  EXPECT_EQ(cache.intern(branches({branch(1, 0), branch(2, 1)})), std::optional<std::uint32_t>(1));
  EXPECT_EQ(cache.row(1, 'x'), kManyNotStepped);
  EXPECT_EQ(cache.boundary(1), 2);
}

TEST(FullWalkManyTransitionCache, GeneralFlag) {
  struct Row {
    const char* name;
    FullWalkManyState state;
    bool pair_option, single_option, general;
  };
  const Row rows[] = {
      {"triple", FullWalkManyState{FullWalkTriple{{1, 2, 3}, 0}}, true, true, false},
      {"one unguarded, single on", branches({branch(1, 0)}), false, true, true},
      {"one unguarded, single off", branches({branch(1, 0)}), true, false, false},
      {"pair, pair on", branches({branch(1, 0), branch(2, 0)}), true, false, true},
      {"pair on two nodes, pair off", branches({branch(1, 0), branch(2, 1)}), false, false, false},
      {"one guarded", branches({branch(1, 0, true)}), false, false, true},
      {"three on two nodes", branches({branch(1, 0), branch(2, 0), branch(3, 1)}), false, false, true},
      {"four on one node", branches({branch(1, 0), branch(2, 0), branch(3, 0), branch(4, 0)}), false, false,
       false},
  };
  for (const Row& r : rows) {
    FullWalkManyTransitionCache cache(8, r.pair_option, r.single_option);
    const auto h = cache.intern(r.state);
    ASSERT_TRUE(h.has_value()) << r.name;
    EXPECT_EQ(cache.general(*h), r.general) << r.name;
  }
}

TEST(FullWalkManyTransitionCache, TransitionsRecordTheirByteSets) {
  FullWalkManyTransitionCache cache(4, false, false);
  const std::uint32_t h = *cache.intern(branches({branch(1, 0)}));
  const std::uint32_t g = *cache.intern(branches({branch(2, 0)}));
  cache.store_transition(h, 'a');
  EXPECT_EQ(cache.row(h, 'a'), kManyDead);
  EXPECT_FALSE(cache.self_loop(h));
  EXPECT_TRUE(cache.other_bytes(h).contains('a'));
  cache.record_transition(h, 'b', static_cast<std::uint16_t>(g));
  EXPECT_FALSE(cache.self_loop(h));
  cache.record_transition(h, 'c', static_cast<std::uint16_t>(h));
  EXPECT_TRUE(cache.self_loop(h));
  EXPECT_TRUE(cache.self_bytes(h).contains('c'));
  EXPECT_FALSE(cache.self_bytes(h).contains('b'));
  EXPECT_EQ(cache.row(h, 'c'), h);
  EXPECT_THROW(cache.store_transition(9, 'a'), base::InternalInvariantViolation);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
