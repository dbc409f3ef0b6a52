#include "kestrix/weighted_automata/token_deterministic.h"

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/weighted_automata/determinize.h"
#include "kestrix/weighted_automata/equivalence.h"

namespace kestrix::weighted_automata {
namespace {

using weight::U32RangeSet;

// The weight of a set of cells: bit 3 * tsid + token, over TSIDs {0, 1}
// and tokens {0, 1, 2}.
Weight cells(std::uint32_t mask) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> items;
  for (std::uint32_t tsid = 0; tsid < 2; ++tsid) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t t = 0; t < 3; ++t) {
      if (mask >> (3 * tsid + t) & 1) tokens.push_back(t);
    }
    items.emplace_back(tsid, tokens);
  }
  return Weight::from_per_tsid_token_sets(items);
}

NWA with_states(std::uint32_t n) {
  NWA a;
  while (a.num_states() < n) a.add_state();
  return a;
}

NWA minimized(NWA n) {
  auto r = minimize_token_deterministic_nwa_owned(std::move(n));
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(r).value() : NWA();
}

std::optional<LabelWord> difference(const NWA& a, const NWA& b) {
  auto da = determinize(a);
  auto db = determinize(b);
  if (!da.ok() || !db.ok()) {
    ADD_FAILURE() << "determinize failed";
    return LabelWord{};
  }
  auto d = find_difference(*da, *db);
  if (!d.ok()) {
    ADD_FAILURE() << d.error().message();
    return LabelWord{};
  }
  return *d;
}

// A random acyclic token-deterministic NWA: the edges of one state on one
// label split the six cells among themselves (some cells go nowhere).
NWA random_token_nwa(std::mt19937& rng) {
  const std::uint32_t n = 1 + rng() % 7;
  NWA a = with_states(n);
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t label = -1; label <= 1; ++label) {
      if (rng() % 3 == 0) continue;
      const std::uint32_t k = 1 + rng() % 3;
      std::vector<std::uint32_t> masks(k, 0);
      for (std::uint32_t cell = 0; cell < 6; ++cell) {
        const std::uint32_t to = rng() % (k + 1);
        if (to < k) masks[to] |= 1u << cell;
      }
      for (std::uint32_t m : masks) {
        a.add_transition(s, label, s + 1 + static_cast<std::uint32_t>(rng() % (n - s - 1)), cells(m));
      }
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) a.set_final_weight(s, cells(rng() % 64));
  }
  std::vector<std::uint32_t> starts = {static_cast<std::uint32_t>(rng() % n)};
  if (rng() % 3 == 0) starts.push_back(rng() % n);
  a.set_start_states(starts);
  return a;
}

TEST(TokenDeterministicMinimize, KeepsTheWeightOfEveryWord) {
  std::mt19937 rng(118);
  std::size_t saved = 0;
  for (int iter = 0; iter < 400; ++iter) {
    const NWA a = random_token_nwa(rng);
    ASSERT_TRUE(is_token_deterministic_epsilon_free(a));
    const NWA b = minimized(a);
    ASSERT_EQ(difference(a, b), std::nullopt) << "iteration " << iter;
    ASSERT_LE(b.num_states(), a.num_states());
    saved += a.num_states() - b.num_states();
    // The pushed output is trimmed: minimising it again under the trimmed
    // switch keeps the language too.
    base::testing::ScopedEnv trimmed("KESTRIX_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", "");
    const NWA c = minimized(b);
    ASSERT_EQ(difference(b, c), std::nullopt) << "iteration " << iter << " (trimmed)";
  }
  EXPECT_GT(saved, 400u);
}

TEST(TokenDeterministicMinimize, FirstFitAbandonsAGroupAtItsFirstIncompatibleMember) {
  // Pairs p, q, r. a: final {p}, edge {q}; b: final {r}, edge {q};
  // c: final {r}, edge {p}. a~b agree on {q}, b~c agree on {r}, but a and c
  // differ on p's final weight: {a, b} form one group and c a second.
  const Weight p = cells(1), q = cells(2), r = cells(4);
  NWA n = with_states(4);
  n.set_final_weight(0, p);
  n.add_transition(0, 1, 3, q);
  n.set_final_weight(1, r);
  n.add_transition(1, 1, 3, q);
  n.set_final_weight(2, r);
  n.add_transition(2, 1, 3, p);
  n.set_final_weight(3, Weight::all());
  n.set_start_states({0, 1, 2});
  const NWA m = minimized(n);
  ASSERT_EQ(m.num_states(), 3u);
  EXPECT_EQ(m.start_states, (std::vector<std::uint32_t>{1, 1, 2}));
  EXPECT_EQ(m.states[1].final_weight, std::optional<Weight>(p.union_with(r)));
  EXPECT_EQ(difference(n, m), std::nullopt);
}

TEST(TokenDeterministicMinimize, AStartStateDoesNotTakeOnPairsOutsideItsDomain) {
  // States 0 (a start, final {p}) and 1 (final {q}, reached from the other
  // start 2) share height 0 with disjoint domains. Merging them would make
  // the empty word from start 0 accept q: 0 is entered with the full weight,
  // not with a weight restricted to its domain.
  const Weight p = cells(1), q = cells(2);
  NWA n = with_states(3);
  n.set_final_weight(0, p);
  n.set_final_weight(1, q);
  n.add_transition(2, 4, 1, Weight::all());
  n.set_start_states({0, 2});
  const NWA m = minimized(n);
  EXPECT_EQ(m.num_states(), 3u);
  EXPECT_EQ(difference(n, m), std::nullopt);
  // Two start states with disjoint domains still merge: the weights of all
  // starts are united anyway.
  NWA starts = with_states(2);
  starts.set_final_weight(0, p);
  starts.set_final_weight(1, q);
  starts.set_start_states({0, 1});
  const NWA ms = minimized(starts);
  EXPECT_EQ(ms.num_states(), 1u);
  EXPECT_EQ(difference(starts, ms), std::nullopt);
}

TEST(TokenDeterministicMinimize, TableOfCases) {
  // No states: no states and no starts.
  NWA none = minimized(NWA());
  EXPECT_EQ(none.num_states(), 0u);
  EXPECT_TRUE(none.start_states.empty());

  // A start without an accepting path gets no class: nothing is left.
  NWA dead = with_states(2);
  dead.add_transition(0, 1, 1, cells(7));
  dead.set_start_states({0, 5});
  NWA m = minimized(dead);
  EXPECT_EQ(m.num_states(), 0u);
  EXPECT_TRUE(m.start_states.empty());

  // Two states of one level with disjoint domains become one state carrying
  // the edges of both, though their labels differ.
  NWA disjoint = with_states(4);
  disjoint.add_transition(0, 1, 2, cells(1));
  disjoint.add_transition(1, 2, 3, cells(8));
  disjoint.set_final_weight(2, Weight::all());
  disjoint.set_final_weight(3, Weight::all());
  disjoint.set_start_states({0, 1});
  m = minimized(disjoint);
  ASSERT_EQ(m.num_states(), 2u);
  EXPECT_EQ(m.start_states, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(m.states[1].transitions.size(), 2u);
  EXPECT_EQ(difference(disjoint, m), std::nullopt);

  // An edge the push empties disappears with its label.
  NWA pushed = with_states(3);
  pushed.add_transition(0, 1, 1, cells(1));
  pushed.add_transition(0, 2, 2, cells(2));
  pushed.set_final_weight(1, cells(1));
  pushed.set_final_weight(2, cells(1));
  pushed.set_start_states({0});
  m = minimized(pushed);
  ASSERT_EQ(m.start_states.size(), 1u);
  EXPECT_EQ(m.states[m.start_states[0]].transitions.count(2), 0u);
  EXPECT_EQ(difference(pushed, m), std::nullopt);
}

TEST(TokenDeterministicMinimize, TokenDeterminismAndBadInput) {
  NWA overlap = with_states(2);
  overlap.add_transition(0, 1, 1, cells(3));
  overlap.add_transition(0, 1, 1, cells(6));
  EXPECT_FALSE(is_token_deterministic_epsilon_free(overlap));
  NWA split = with_states(2);
  split.add_transition(0, 1, 1, cells(3));
  split.add_transition(0, 1, 1, cells(4));
  EXPECT_TRUE(is_token_deterministic_epsilon_free(split));
  EXPECT_TRUE(is_token_deterministic_epsilon_free(NWA()));
  NWA eps = with_states(2);
  eps.add_epsilon(0, 1, Weight::all());
  EXPECT_FALSE(is_token_deterministic_epsilon_free(eps));

  NWA cyclic = with_states(2);
  cyclic.add_transition(0, 1, 1, Weight::all());
  cyclic.add_transition(1, 1, 0, Weight::all());
  NWA out_of_range = with_states(1);
  out_of_range.add_transition(0, 1, 4, Weight::all());
  for (NWA* bad : {&cyclic, &eps, &out_of_range}) {
    auto r = minimize_token_deterministic_nwa_owned(*bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "token-deterministic NWA minimization requires an acyclic epsilon-free automaton");
  }
}

// ----- the disjoint-source quotient -----

// Source k of a union uses TSID 10 + k only, so sources never share a pair.
Weight source_cells(std::size_t k, std::uint32_t tokens_mask) {
  std::vector<std::uint32_t> tokens;
  for (std::uint32_t t = 0; t < 3; ++t) {
    if (tokens_mask >> t & 1) tokens.push_back(t);
  }
  return Weight::from_token_set_for_tsid(static_cast<std::uint32_t>(10 + k), U32RangeSet::from_values(tokens));
}

// A random acyclic epsilon-free NWA of one source (several edges per label,
// not necessarily token-deterministic: the quotient does not need it).
NWA random_source_nwa(std::mt19937& rng, std::size_t k) {
  const std::uint32_t n = 1 + rng() % 6;
  NWA a = with_states(n);
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t label = -1; label <= 1; ++label) {
      const int edges = static_cast<int>(rng() % 3);
      for (int e = 0; e < edges; ++e) {
        a.add_transition(s, label, s + 1 + static_cast<std::uint32_t>(rng() % (n - s - 1)),
                         source_cells(k, 1 + rng() % 7));
      }
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) a.set_final_weight(s, source_cells(k, 1 + rng() % 7));
  }
  a.set_start_states({0});
  return a;
}

NWA quotient(NWA n, const std::vector<std::optional<std::size_t>>& sources) {
  auto r = quotient_disjoint_source_nwa_owned(std::move(n), sources);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(r).value() : NWA();
}

TEST(DisjointSourceQuotient, KeepsTheWeightOfEveryWordAndMergesAcrossSources) {
  std::mt19937 rng(331);
  for (int iter = 0; iter < 150; ++iter) {
    NWA u;
    std::vector<std::optional<std::size_t>> sources;
    std::vector<std::uint32_t> starts;
    const std::size_t k_count = 1 + rng() % 4;
    for (std::size_t k = 0; k < k_count; ++k) {
      const NWA part = random_source_nwa(rng, k);
      starts = u.union_in_place(part, starts);
      for (std::uint32_t s = 0; s < part.num_states(); ++s) {
        sources.push_back(rng() % 8 == 0 ? std::nullopt : std::optional<std::size_t>(k));
      }
    }
    u.set_start_states(starts);
    const NWA q = quotient(u, sources);
    ASSERT_EQ(difference(u, q), std::nullopt) << "iteration " << iter;
    // Per height, as many output states as the largest number of reachable
    // states of one source, plus one per state without a source; start
    // states are counted apart, as they share only with start states.
    const auto order = topo_order(u);
    ASSERT_TRUE(order.has_value());
    const auto h = heights(u, *order);
    const auto reach = reachable_from_starts(u);
    std::vector<bool> is_start(u.num_states(), false);
    for (std::uint32_t s : starts) is_start[s] = true;
    std::map<std::pair<std::uint32_t, bool>, std::map<std::size_t, std::size_t>> per_source;
    std::size_t expected = 0;
    for (std::uint32_t s = 0; s < u.num_states(); ++s) {
      if (!reach[s]) continue;
      if (sources[s]) {
        ++per_source[{h[s], is_start[s]}][*sources[s]];
      } else {
        ++expected;
      }
    }
    for (const auto& [level, counts] : per_source) {
      std::size_t most = 0;
      for (const auto& [k, count] : counts) most = std::max(most, count);
      expected += most;
    }
    EXPECT_EQ(q.num_states(), expected) << "iteration " << iter;
  }
}

TEST(DisjointSourceQuotient, TableOfCases) {
  const Weight a = source_cells(0, 1), b = source_cells(1, 2);
  struct Case {
    std::string name;
    std::function<NWA()> nwa;
    std::vector<std::optional<std::size_t>> sources;
    std::function<void(const NWA&)> check;
  };
  const std::vector<Case> cases = {
      {"no states", [] { return NWA(); }, {}, [](const NWA& q) { EXPECT_EQ(q.num_states(), 0u); }},
      {"two sources' finals share a state, one source's two finals do not",
       [&] {
         NWA n = with_states(4);
         n.add_transition(0, 1, 1, a);
         n.add_transition(0, 2, 2, a);
         n.add_transition(0, 3, 3, b);
         n.set_final_weight(1, a);
         n.set_final_weight(2, a);
         n.set_final_weight(3, b);
         n.set_start_states({0, 0});
         return n;
       },
       {0, 0, 0, 1},
       [&](const NWA& q) {
         // Height 0: {1, 3} and {2}; height 1: {0}. The start stays doubled.
         ASSERT_EQ(q.num_states(), 3u);
         EXPECT_EQ(q.states[0].final_weight, std::optional<Weight>(a.union_with(b)));
         EXPECT_EQ(q.start_states, (std::vector<std::uint32_t>{2, 2}));
         EXPECT_EQ(q.states[2].transitions.at(3), (std::vector<std::pair<std::uint32_t, Weight>>{{0, b}}));
       }},
      {"a start state does not share with another source's inner state",
       [&] {
         // 0 (source 0) is a start accepting a; 2 (source 1) accepts b after
         // one label. Both have height 0; merged, the empty word would
         // accept b.
         NWA n = with_states(3);
         n.set_final_weight(0, a);
         n.add_transition(1, 4, 2, b);
         n.set_final_weight(2, b);
         n.set_start_states({0, 1});
         return n;
       },
       {0, 1, 1},
       [&](const NWA& q) {
         ASSERT_EQ(q.num_states(), 3u);
         EXPECT_EQ(q.states[0].final_weight, std::optional<Weight>(a));
       }},
      {"states without a source stay alone; unreachable states are dropped",
       [&] {
         NWA n = with_states(4);
         n.add_transition(0, 1, 1, a);
         n.add_transition(0, 2, 2, b);
         n.set_final_weight(1, a);
         n.set_final_weight(2, b);
         n.set_final_weight(3, b);
         n.set_start_states({0});
         return n;
       },
       {std::nullopt, std::nullopt, 1, 1},
       [&](const NWA& q) {
         ASSERT_EQ(q.num_states(), 3u);
         EXPECT_EQ(q.start_states, (std::vector<std::uint32_t>{2}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NWA n = c.nwa();
    const NWA q = quotient(n, c.sources);
    c.check(q);
    if (n.num_states() > 0) EXPECT_EQ(difference(n, q), std::nullopt);
  }
}

TEST(DisjointSourceQuotient, BadInputAndThePartsHistogram) {
  NWA cyclic = with_states(2);
  cyclic.add_transition(0, 1, 1, Weight::all());
  cyclic.add_transition(1, 1, 0, Weight::all());
  cyclic.set_start_states({0});
  NWA epsilon = with_states(2);
  epsilon.add_epsilon(0, 1, Weight::all());
  struct Row {
    NWA nwa;
    std::vector<std::optional<std::size_t>> sources;
    std::string message;
  };
  const std::vector<Row> rows = {
      {cyclic, {0}, "token-deterministic NWA source metadata length mismatch"},
      {cyclic, {0, 1}, "source-domain token NWA quotient requires an acyclic epsilon-free automaton"},
      {epsilon, {0, 1}, "source-domain token NWA quotient requires an acyclic epsilon-free automaton"},
  };
  for (const Row& row : rows) {
    auto r = quotient_disjoint_source_nwa_owned(row.nwa, row.sources);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.message);
  }
  // One state with three edges on label 1 and nine on label 2 into one
  // accepting state: buckets three and overflow.
  NWA fan = with_states(2);
  for (std::uint32_t t = 0; t < 3; ++t) fan.add_transition(0, 1, 1, source_cells(0, 1u << t));
  for (int i = 0; i < 9; ++i) fan.add_transition(0, 2, 1, source_cells(0, 1 + i % 7));
  fan.set_final_weight(1, source_cells(0, 7));
  fan.set_start_states({0});
  const std::vector<std::optional<std::size_t>> one_source = {0, 0};
  {
    base::testing::ScopedEnv parts("KESTRIX_PROFILE_TOKEN_NWA_QUOTIENT_PARTS", "");
    testing::internal::CaptureStderr();
    const NWA q = quotient(fan, one_source);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[kestrix/profile][token_nwa_source_quotient_parts] one=0 two=0 three=1 four=0 five=0 six=0 "
                       "seven=0 overflow=1\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(q.states[1].transitions.at(1)[0].second, source_cells(0, 7));
  }
  base::testing::ScopedEnv parts("KESTRIX_PROFILE_TOKEN_NWA_QUOTIENT_PARTS", std::nullopt);
  base::testing::ScopedEnv profile("KESTRIX_PROFILE_TOKEN_NWA_MINIMIZE", "");
  testing::internal::CaptureStderr();
  quotient(fan, one_source);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("token_nwa_source_quotient_parts"), std::string::npos);
  EXPECT_NE(err.find("[kestrix/profile][token_deterministic_nwa_source_quotient] input_states=2 input_transitions=12 "
                     "groups=2 merged_states=2 branch_parts=12 "),
            std::string::npos)
      << err;
}

TEST(TokenDeterministicMinimize, ProfileLine) {
  NWA n = with_states(3);
  n.add_transition(0, 1, 1, cells(1));
  n.add_transition(0, 2, 2, cells(3));
  n.set_final_weight(1, cells(7));
  n.set_final_weight(2, cells(1));
  n.set_start_states({0});
  base::testing::ScopedEnv profile("KESTRIX_PROFILE_TOKEN_NWA_MINIMIZE", "");
  testing::internal::CaptureStderr();
  const NWA m = minimized(n);
  const std::string err = testing::internal::GetCapturedStderr();
  // Edge 1 lies in its target's domain (a subset hit); edge 2 is cut to it
  // (a memo miss).
  EXPECT_NE(err.find("[kestrix/profile][token_deterministic_nwa_minimize] input_states=3 input_transitions=2 "
                     "push_skipped=false "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" push_branch_intersections=2 push_noop_hits=0 push_subset_checks=2 push_subset_hits=1 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" push_intersection_cache_hits=0 push_intersection_cache_misses=1 push_reachable_parts=4 "
                     "push_unique_reachable_parts="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" output_states=" + std::to_string(m.num_states()) + " "), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrix::weighted_automata
