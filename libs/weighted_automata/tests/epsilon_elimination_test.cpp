#include "kestrix/weighted_automata/epsilon_elimination.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/weighted_automata/determinize.h"
#include "kestrix/weighted_automata/equivalence.h"

namespace kestrix::weighted_automata {
namespace {

using weight::U32RangeSet;
using Edges = std::vector<std::pair<std::uint32_t, Weight>>;

Weight w(std::uint32_t tsid, std::vector<std::uint32_t> tokens) {
  return Weight::from_token_set_for_tsid(tsid, U32RangeSet::from_values(tokens));
}

NWA with_states(std::uint32_t n) {
  NWA a;
  while (a.num_states() < n) a.add_state();
  return a;
}

NWA eliminated(const NWA& n) {
  auto r = eliminate_acyclic_epsilons(n);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(r).value() : NWA();
}

TEST(EliminateEpsilons, KeepsTheWeightOfEveryWord) {
  std::mt19937 rng(119);
  const std::vector<Weight> pool = {Weight::all(), Weight::empty(), w(0, {0}), w(0, {0, 1}), w(0, {1, 2}), w(1, {2})};
  int with_epsilons = 0;
  for (int iter = 0; iter < 400; ++iter) {
    const std::uint32_t n = 1 + rng() % 7;
    NWA a = with_states(n);
    for (std::uint32_t s = 0; s + 1 < n; ++s) {
      for (int e = static_cast<int>(rng() % 4); e > 0; --e) {
        const std::uint32_t t = s + 1 + static_cast<std::uint32_t>(rng() % (n - s - 1));
        if (rng() % 2) {
          a.add_epsilon(s, t, pool[rng() % pool.size()]);
        } else {
          a.add_transition(s, static_cast<std::int32_t>(rng() % 3) - 1, t, pool[rng() % pool.size()]);
        }
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng() % 2) a.set_final_weight(s, pool[rng() % pool.size()]);
    }
    a.set_start_states({static_cast<std::uint32_t>(rng() % n), 0});
    const NWA b = eliminated(a);
    ASSERT_EQ(b.num_states(), a.num_states());
    EXPECT_EQ(b.start_states, a.start_states);
    for (const NWAState& s : b.states) {
      ASSERT_TRUE(s.epsilons.empty());
      if (s.final_weight) {
        EXPECT_FALSE(s.final_weight->is_empty());
      }
    }
    for (const NWAState& s : a.states) {
      if (!s.epsilons.empty()) {
        ++with_epsilons;
        break;
      }
    }
    auto da = determinize(a);
    auto db = determinize(b);
    ASSERT_TRUE(da.ok() && db.ok());
    auto diff = find_difference(*da, *db);
    ASSERT_TRUE(diff.ok());
    ASSERT_EQ(*diff, std::nullopt) << "iteration " << iter << " differs on " << format_label_word(**diff);
  }
  EXPECT_GT(with_epsilons, 200);
}

TEST(EliminateEpsilons, TableOfCases) {
  const Weight e1 = w(0, {1, 2, 3});
  const Weight e2 = w(0, {2, 3, 4});
  const Weight x = w(0, {3, 4, 5});
  const Weight y = w(0, {1});
  struct Case {
    std::string name;
    std::function<NWA()> in;
    std::function<void(const NWA&)> check;
  };
  const std::vector<Case> cases = {
      {"without epsilons: empty edges dropped, equal (label, target) united, targets ascending",
       [&] {
         NWA n = with_states(3);
         n.add_transition(0, 1, 2, x);
         n.add_transition(0, 1, 1, Weight::empty());
         n.add_transition(0, 1, 2, y);
         n.add_transition(0, 1, 1, y);
         n.set_final_weight(1, Weight::empty());
         n.set_start_states({2, 0});
         return n;
       },
       [&](const NWA& n) {
         EXPECT_EQ(n.states[0].transitions.at(1), (Edges{{1, y}, {2, x.union_with(y)}}));
         EXPECT_FALSE(n.states[1].final_weight.has_value());
         EXPECT_EQ(n.start_states, (std::vector<std::uint32_t>{2, 0}));
       }},
      {"an epsilon chain restricts by every weight along it",
       [&] {
         NWA n = with_states(4);
         n.add_epsilon(0, 1, e1);
         n.add_epsilon(1, 2, e2);
         n.add_transition(2, 7, 3, x);
         n.set_final_weight(2, Weight::all());
         return n;
       },
       [&](const NWA& n) {
         const Weight want = e1.intersection(e2).intersection(x);
         EXPECT_EQ(n.states[0].transitions.at(7), (Edges{{3, want}}));
         EXPECT_EQ(n.states[0].final_weight, std::optional<Weight>(e1.intersection(e2)));
         // Nothing is trimmed: the middle state keeps its folded edges.
         EXPECT_EQ(n.states[1].transitions.at(7), (Edges{{3, e2.intersection(x)}}));
       }},
      {"a full epsilon copies the target; an empty one contributes nothing",
       [&] {
         NWA n = with_states(3);
         n.add_epsilon(0, 1, Weight::all());
         n.add_epsilon(0, 2, Weight::empty());
         n.add_transition(1, -1, 2, x);
         n.set_final_weight(1, y);
         n.set_final_weight(2, Weight::all());
         return n;
       },
       [&](const NWA& n) {
         EXPECT_EQ(n.states[0].transitions.at(-1), (Edges{{2, x}}));
         EXPECT_EQ(n.states[0].final_weight, std::optional<Weight>(y));
       }},
      {"two epsilon paths to one edge give one edge with the union",
       [&] {
         NWA n = with_states(4);
         n.add_epsilon(0, 1, e1);
         n.add_epsilon(0, 2, y);
         n.add_epsilon(1, 2, Weight::all());
         n.add_transition(2, 0, 3, Weight::all());
         return n;
       },
       [&](const NWA& n) { EXPECT_EQ(n.states[0].transitions.at(0), (Edges{{3, e1.union_with(y)}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(eliminated(c.in()));
  }
}

TEST(EliminateEpsilons, RefusesBadInput) {
  struct Case {
    std::string name;
    std::function<NWA()> in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an epsilon cycle",
       [] {
         NWA n = with_states(2);
         n.add_epsilon(0, 1, Weight::all());
         n.add_epsilon(1, 0, Weight::all());
         return n;
       },
       "epsilon elimination requires an acyclic NWA"},
      {"a cycle through a labelled edge",
       [] {
         NWA n = with_states(2);
         n.add_epsilon(0, 1, Weight::all());
         n.add_transition(1, 3, 0, Weight::all());
         return n;
       },
       "epsilon elimination requires an acyclic NWA"},
      {"an epsilon target out of range before a later labelled one",
       [] {
         NWA n = with_states(2);
         n.add_epsilon(0, 5, Weight::all());
         n.add_transition(1, 3, 9, Weight::all());
         return n;
       },
       "epsilon target out of range"},
      {"a labelled target out of range",
       [] {
         NWA n = with_states(2);
         n.add_transition(0, 3, 2, Weight::all());
         n.add_epsilon(1, 7, Weight::all());
         return n;
       },
       "transition target out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = eliminate_acyclic_epsilons(c.in());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kestrix::weighted_automata
