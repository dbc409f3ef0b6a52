#include "kestrix/weighted_automata/token_deterministic.h"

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

}  // namespace
}  // namespace kestrix::weighted_automata
