#include "kestrix/weighted_automata/determinize.h"

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/weighted_automata/equivalence.h"

namespace kestrix::weighted_automata {
namespace {

using weight::U32RangeSet;

Weight w(std::uint32_t tsid, std::vector<std::uint32_t> tokens) {
  return Weight::from_token_set_for_tsid(tsid, U32RangeSet::from_values(tokens));
}

NWA with_states(std::uint32_t n) {
  NWA a;
  while (a.num_states() < n) a.add_state();
  return a;
}

DWA det(const NWA& n) {
  auto r = determinize(n);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(r).value() : DWA();
}

// The weight of `word` in `n` read straight off its paths: the union over
// every path (epsilon edges anywhere) of the intersection of its weights and
// the final weight of its last state.
Weight nwa_eval(const NWA& n, const LabelWord& word) {
  std::function<Weight(std::uint32_t, std::size_t, const Weight&)> go = [&](std::uint32_t s, std::size_t pos,
                                                                         const Weight& running) {
    if (running.is_empty()) return Weight::empty();
    const NWAState& st = n.states[s];
    Weight out = Weight::empty();
    if (pos == word.size() && st.final_weight) out = running.intersection_uncached(*st.final_weight);
    for (const auto& [t, e] : st.epsilons) out = out.union_with(go(t, pos, running.intersection_uncached(e)));
    if (pos < word.size()) {
      auto it = st.transitions.find(word[pos]);
      if (it != st.transitions.end()) {
        for (const auto& [t, e] : it->second) out = out.union_with(go(t, pos + 1, running.intersection_uncached(e)));
      }
    }
    return out;
  };
  Weight out = Weight::empty();
  for (std::uint32_t s : n.start_states) out = out.union_with(go(s, 0, Weight::all()));
  return out;
}


// Every word over `labels` of at most `max_len` labels, as a trie DWA whose
// final weights are the NWA's weights read off its paths: the reference the
// determinised automaton must equal.
DWA reference_trie(const NWA& n, const std::vector<std::int32_t>& labels, std::size_t max_len) {
  DWA d = DWA::with_start_state();
  std::vector<std::pair<std::uint32_t, LabelWord>> layer = {{0, {}}};
  for (std::size_t len = 0; len <= max_len; ++len) {
    std::vector<std::pair<std::uint32_t, LabelWord>> next;
    for (const auto& [state, word] : layer) {
      Weight f = nwa_eval(n, word);
      if (!f.is_empty()) d.set_final_weight(state, f);
      if (len == max_len) continue;
      for (std::int32_t l : labels) {
        const std::uint32_t t = d.add_state();
        d.add_transition(state, l, t, Weight::all());
        LabelWord longer = word;
        longer.push_back(l);
        next.emplace_back(t, std::move(longer));
      }
    }
    layer = std::move(next);
  }
  return d;
}

const std::vector<Weight>& weight_pool() {
  static const std::vector<Weight> pool = {
      Weight::all(), w(0, {0}), w(0, {0, 1}), w(0, {1, 2}), w(1, {2}),
      Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{
          {0, {1}}, {1, {0, 2}}})};
  return pool;
}

// A random acyclic NWA: labelled and epsilon edges go to higher state ids,
// several targets per label, up to three start states (repeats allowed).
NWA random_nwa(std::mt19937& rng) {
  const auto& pool = weight_pool();
  const std::uint32_t n = 1 + rng() % 6;
  NWA a = with_states(n);
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    const int edges = static_cast<int>(rng() % 4);
    for (int e = 0; e < edges; ++e) {
      const std::uint32_t t = s + 1 + static_cast<std::uint32_t>(rng() % (n - s - 1));
      const Weight& x = pool[rng() % pool.size()];
      if (rng() % 4 == 0) {
        a.add_epsilon(s, t, x);
      } else {
        a.add_transition(s, static_cast<std::int32_t>(rng() % 3) - 1, t, x);
      }
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) a.set_final_weight(s, pool[rng() % pool.size()]);
  }
  std::vector<std::uint32_t> starts;
  const int k = static_cast<int>(rng() % 4);
  for (int i = 0; i < k; ++i) starts.push_back(rng() % n);
  a.set_start_states(starts);
  return a;
}

TEST(Determinize, AgreesWithTheNwaOnEveryWord) {
  std::mt19937 rng(101);
  std::size_t multi_entry_subsets = 0;
  for (int iter = 0; iter < 400; ++iter) {
    const NWA n = random_nwa(rng);
    const DWA d = det(n);
    // Output depends only on the input (read before any cache is filled).
    EXPECT_EQ(det(n).debug_string(), d.debug_string());
    ASSERT_TRUE(d.is_acyclic());
    // No labelled path of an acyclic NWA with 6 states is longer than 5.
    const DWA ref = reference_trie(n, {-1, 0, 1}, 5);
    auto diff = find_difference(d, ref);
    ASSERT_TRUE(diff.ok());
    ASSERT_EQ(*diff, std::nullopt) << "iteration " << iter << " differs on " << format_label_word(**diff) << "\n"
                                   << d.debug_string();
    if (d.num_states() > 1) ++multi_entry_subsets;
  }
  EXPECT_GT(multi_entry_subsets, 100u);
}

// Layers of NWA states joined by random edges on four labels: enough
// distinct subsets that the final weights are computed in parallel, and
// final weights of 40 TSID ranges, so the intersection index is used.
TEST(Determinize, LayeredNwasWithManySubsetsAndLargeFinalWeights) {
  std::mt19937 rng(7);
  const auto& pool = weight_pool();
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> many;
  for (std::uint32_t t = 0; t < 80; t += 2) many.push_back({t, {t % 3}});
  const Weight wide = Weight::from_per_tsid_token_sets(many);
  ASSERT_GE(wide.num_entries(), 32u);
  std::size_t largest = 0;
  for (int iter = 0; iter < 6; ++iter) {
    constexpr std::uint32_t kLayers = 6, kWidth = 5;
    NWA n = with_states(kLayers * kWidth);
    for (std::uint32_t layer = 0; layer + 1 < kLayers; ++layer) {
      for (std::uint32_t i = 0; i < kWidth; ++i) {
        const std::uint32_t s = layer * kWidth + i;
        for (int e = 0; e < 6; ++e) {
          const std::uint32_t t = (layer + 1) * kWidth + rng() % kWidth;
          const Weight x = rng() % 3 == 0 ? w(rng() % 80, {0, 1, 2}) : pool[rng() % pool.size()];
          n.add_transition(s, static_cast<std::int32_t>(rng() % 4) - 1, t, x);
        }
      }
    }
    for (std::uint32_t s = 0; s < n.num_states(); ++s) {
      if (rng() % 2) n.set_final_weight(s, rng() % 2 ? wide : pool[rng() % pool.size()]);
    }
    n.set_start_states({0, 1});
    const DWA d = det(n);
    largest = std::max<std::size_t>(largest, d.num_states());
    auto diff = find_difference(d, reference_trie(n, {-1, 0, 1, 2}, kLayers - 1));
    ASSERT_TRUE(diff.ok());
    ASSERT_EQ(*diff, std::nullopt) << "iteration " << iter << " differs on " << format_label_word(**diff);
  }
  EXPECT_GT(largest, 64u);
}

struct Case {
  std::string name;
  std::function<NWA()> nwa;
  std::function<void(const DWA&)> check;
};

TEST(Determinize, TableOfCases) {
  const Weight x = w(0, {1, 2});
  const Weight y = w(0, {2, 3});
  const Weight z = w(1, {7});
  const std::vector<Case> cases = {
      {"no start state: one state, no edges, no final weight", [] { return with_states(3); },
       [](const DWA& d) {
         // States and start only: a self-check may have filled the caches.
         EXPECT_TRUE(d.states == DWA::with_start_state().states && d.start_state == 0) << d.debug_string();
       }},
      {"a final start state without edges",
       [&] {
         NWA n = with_states(1);
         n.set_final_weight(0, x);
         n.set_start_states({0});
         return n;
       },
       [&](const DWA& d) {
         ASSERT_EQ(d.num_states(), 1u);
         EXPECT_EQ(d.states[0].final_weight, std::optional<Weight>(x));
         EXPECT_EQ(d.num_transitions(), 0u);
       }},
      {"two paths into one state: one entry with the union of their weights",
       [&] {
         NWA n = with_states(4);
         n.add_transition(0, 1, 1, x);
         n.add_transition(0, 1, 2, y);
         n.add_epsilon(1, 3, Weight::all());
         n.add_epsilon(2, 3, Weight::all());
         n.set_final_weight(3, Weight::all());
         n.set_start_states({0});
         return n;
       },
       [&](const DWA& d) {
         ASSERT_EQ(d.num_states(), 2u);
         EXPECT_EQ(d.states[0].transitions.read().find(1)->weight, x.union_with(y));
         EXPECT_EQ(d.states[1].final_weight, std::optional<Weight>(x.union_with(y)));
       }},
      {"edges disjoint from the member weight give no transition; empty finals give none",
       [&] {
         NWA n = with_states(3);
         n.add_transition(0, 1, 1, x);
         n.add_transition(1, 2, 2, z);
         n.set_final_weight(1, z);
         n.set_final_weight(2, Weight::all());
         n.set_start_states({0});
         return n;
       },
       [](const DWA& d) {
         ASSERT_EQ(d.num_states(), 2u);
         EXPECT_TRUE(d.states[1].transitions.read().empty());
         EXPECT_FALSE(d.states[1].final_weight.has_value());
       }},
      {"equal subsets share a state, subsets differing in weight do not",
       [&] {
         NWA n = with_states(2);
         n.add_transition(0, 1, 1, Weight::all());
         n.add_transition(0, 2, 1, Weight::all());
         n.add_transition(0, 3, 1, x);
         n.set_final_weight(1, Weight::all());
         n.set_start_states({0});
         return n;
       },
       [](const DWA& d) {
         ASSERT_EQ(d.num_states(), 3u);
         const DwaRow& row = d.states[0].transitions.read();
         EXPECT_EQ(row.find(1)->target, 1u);
         EXPECT_EQ(row.find(2)->target, 1u);
         EXPECT_EQ(row.find(3)->target, 2u);
       }},
      {"an epsilon edge restricts its target; the edge keeps the weight before closure",
       [&] {
         NWA n = with_states(3);
         n.add_transition(0, 4, 1, Weight::all());
         n.add_epsilon(1, 2, y);
         n.set_final_weight(2, Weight::all());
         n.set_start_states({0});
         return n;
       },
       [&](const DWA& d) {
         ASSERT_EQ(d.num_states(), 2u);
         EXPECT_TRUE(d.states[0].transitions.read().find(4)->weight.is_full());
         EXPECT_EQ(d.states[1].final_weight, std::optional<Weight>(y));
       }},
      {"epsilon edges at the start: the closure of the start states",
       [&] {
         NWA n = with_states(3);
         n.add_epsilon(0, 1, x);
         n.add_epsilon(1, 2, y);
         n.set_final_weight(2, Weight::all());
         n.set_final_weight(1, z);
         n.set_start_states({0});
         return n;
       },
       [&](const DWA& d) {
         ASSERT_EQ(d.num_states(), 1u);
         EXPECT_EQ(d.states[0].final_weight, std::optional<Weight>(x.intersection(y)));
       }},
      {"states are numbered first-reached, labels ascending (-2 before 0)",
       [&] {
         NWA n = with_states(4);
         n.add_transition(0, 5, 1, Weight::all());
         n.add_transition(0, -2, 2, Weight::all());
         n.add_transition(0, 0, 3, Weight::all());
         for (std::uint32_t s = 1; s < 4; ++s) n.set_final_weight(s, w(s, {s}));
         n.set_start_states({0});
         return n;
       },
       [](const DWA& d) {
         ASSERT_EQ(d.num_states(), 4u);
         const DwaRow& row = d.states[0].transitions.read();
         EXPECT_EQ(row.find(-2)->target, 1u);
         EXPECT_EQ(row.find(0)->target, 2u);
         EXPECT_EQ(row.find(5)->target, 3u);
         EXPECT_EQ(d.states[1].final_weight, std::optional<Weight>(w(2, {2})));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NWA n = c.nwa();
    const DWA d = det(n);
    c.check(d);
  }
}

TEST(Determinize, AStartStateListedTwiceChangesNothing) {
  NWA once = with_states(3);
  once.add_transition(0, 1, 1, w(0, {1}));
  once.add_transition(2, 1, 1, w(0, {2}));
  once.set_final_weight(1, Weight::all());
  NWA twice = once;
  once.set_start_states({0, 2});
  twice.set_start_states({2, 0, 2, 0});
  EXPECT_EQ(det(once).debug_string(), det(twice).debug_string());
}

TEST(Determinize, CyclicNwaIsRefused) {
  NWA n = with_states(2);
  n.add_transition(0, 1, 1, Weight::all());
  n.add_epsilon(1, 0, Weight::all());
  n.set_start_states({0});
  auto r = determinize(n);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "weighted determinization currently supports only acyclic NWAs");
}

TEST(Determinize, EpsilonClosureGrowsToAFixpoint) {
  // 0 -ε(x)-> 1 -ε(all)-> 3 and 0 -ε(y)-> 2 -ε(all)-> 3: state 3 gets x ∪ y,
  // whichever path reaches it first.
  const Weight x = w(0, {1});
  const Weight y = w(0, {2});
  NWA n = with_states(4);
  n.add_epsilon(0, 1, x);
  n.add_epsilon(0, 2, y);
  n.add_epsilon(1, 3, Weight::all());
  n.add_epsilon(2, 3, Weight::all());
  auto closure = epsilon_closure(n, {{0, Weight::all()}});
  ASSERT_EQ(closure.size(), 4u);
  EXPECT_EQ(closure.at(3), x.union_with(y));
  // A state outside the automaton has no epsilon edges.
  EXPECT_EQ(epsilon_closure(n, {{9, x}}).size(), 1u);
  EXPECT_EQ(canonicalize({{2, Weight::empty()}, {1, x}}), (DeterminizedSubset{{1, x}}));
}

TEST(Determinize, BudgetsRaiseTheResourceLimit) {
  NWA n = with_states(4);
  for (std::uint32_t t = 1; t < 4; ++t) n.add_transition(0, static_cast<std::int32_t>(t), t, w(0, {t}));
  n.set_start_states({0});
  struct Row {
    WeightedDeterminizeBudget budget;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{.memory_bytes = 200, .work = 1000},
       "resource limit exceeded: weighted determinization needs more than 200 bytes (at 2 DWA states)"},
      {{.memory_bytes = 1 << 20, .work = 2},
       "resource limit exceeded: weighted determinization needs more than 2 steps (at 4 DWA states)"},
  };
  for (const Row& row : rows) {
    auto r = base::catch_compilation_resource_limit([&] { return determinize(n, row.budget); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.message);
  }
  auto fits = base::catch_compilation_resource_limit([&] { return determinize(n); });
  ASSERT_TRUE(fits.ok());
}

// ----- fast paths -----

// A layered NWA of `layers` x `width` states: labelled edges on four labels
// to the next layer (some labels with one edge, others with several), a few
// epsilon edges within a layer, single-TSID and wider weights, so that every
// road of the construction is taken: weight groups, direct singletons,
// point aggregates, multi-target preparation and the general path.
NWA layered_nwa(std::mt19937& rng, std::uint32_t layers, std::uint32_t width) {
  const auto& pool = weight_pool();
  NWA n = with_states(layers * width);
  for (std::uint32_t layer = 0; layer + 1 < layers; ++layer) {
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::uint32_t s = layer * width + i;
      const int edges = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edges; ++e) {
        const std::uint32_t t = (layer + 1) * width + static_cast<std::uint32_t>(rng() % width);
        const Weight x = rng() % 2 ? w(static_cast<std::uint32_t>(rng() % 3), {static_cast<std::uint32_t>(rng() % 3)})
                                   : pool[rng() % pool.size()];
        n.add_transition(s, static_cast<std::int32_t>(rng() % 4) - 1, t, x);
      }
      if (i + 1 < width && rng() % 6 == 0) n.add_epsilon(s, s + 1, pool[rng() % pool.size()]);
    }
  }
  for (std::uint32_t s = 0; s < n.num_states(); ++s) {
    if (rng() % 3) n.set_final_weight(s, pool[rng() % pool.size()]);
  }
  n.set_start_states({0, static_cast<std::uint32_t>(rng() % width)});
  return n;
}

struct Road {
  std::string name;
  bool grouped;
  bool normalize;
  bool waves;           // the waves switch, in a pool of two threads
  bool parallel_labels;
  std::optional<std::string> wave_max;
};

// Every road gives the NWA's weights; roads with the same normalisation give
// the same DWA, state numbers included, whatever the grouping, the waves or
// the thread count (on both sides of the 128-state wave threshold).
TEST(DeterminizeFastPaths, EveryRoadGivesTheSameDwa) {
  const std::vector<Road> roads = {
      {"ordinary", false, false, false, false, std::nullopt},
      {"grouped", true, false, false, false, std::nullopt},
      {"grouped, parallel labels", true, false, false, true, std::nullopt},
      {"grouped, waves", true, false, true, false, std::nullopt},
      {"grouped, waves of 3", true, false, true, false, "3"},
      {"ordinary, waves of 1", false, false, true, false, "1"},
      {"normalised", true, true, false, false, std::nullopt},
      {"normalised, ordinary", false, true, false, false, std::nullopt},
      {"normalised, waves of 2", true, true, true, false, "2"},
  };
  auto pool = base::ThreadPool::create(2);
  std::mt19937 rng(211);
  std::size_t normalisation_changed = 0;
  for (int iter = 0; iter < 24; ++iter) {
    // 4 x 8 and 4 x 33 states: below and above the automatic wave threshold.
    const std::uint32_t width = iter % 2 ? 33 : 8;
    const NWA n = layered_nwa(rng, 4, width);
    const DWA ref = reference_trie(n, {-1, 0, 1, 2}, 3);
    std::optional<std::string> plain, normalised;
    std::size_t plain_states = 0, normalised_states = 0;
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name + " iteration " + std::to_string(iter));
      using base::testing::ScopedEnv;
      ScopedEnv waves("KESTRIX_DETERMINIZE_PARALLEL_DIRECT_WAVES",
                      road.waves ? std::optional<std::string>("") : std::nullopt);
      ScopedEnv no_waves("KESTRIX_DISABLE_DETERMINIZE_PARALLEL_DIRECT_WAVES",
                         road.waves ? std::nullopt : std::optional<std::string>(""));
      ScopedEnv labels("KESTRIX_DETERMINIZE_PARALLEL_DIRECT_LABELS",
                       road.parallel_labels ? std::optional<std::string>("") : std::nullopt);
      ScopedEnv wave_max("KESTRIX_DETERMINIZE_WAVE_MAX", road.wave_max);
      auto r = pool->install([&] {
        return determinize_with_options(n, DeterminizeOptions{road.grouped, false, road.normalize});
      });
      ASSERT_TRUE(r.ok());
      const DWA& d = r.value();
      auto diff = find_difference(d, ref);
      ASSERT_TRUE(diff.ok());
      ASSERT_EQ(*diff, std::nullopt) << format_label_word(**diff);
      auto& same = road.normalize ? normalised : plain;
      if (!same) {
        same = d.debug_string();
        (road.normalize ? normalised_states : plain_states) = d.num_states();
      } else {
        EXPECT_EQ(d.debug_string(), *same);
      }
    }
    if (normalised_states != plain_states) ++normalisation_changed;
  }
  // Normalisation changes subsets (not weights) on these automata.
  EXPECT_GT(normalisation_changed, 0u);
}

TEST(DeterminizeFastPaths, DirectLabelsAndSingletons) {
  const Weight x = w(0, {1});
  const Weight y = w(0, {2});
  const Weight wide = w(0, {1, 2});
  struct Row {
    std::string name;
    std::function<NWA()> nwa;
    bool normalize;
    std::function<void(const DWA&)> check;
  };
  // 0 -a(x)-> 1 -c-> 3 and 0 -b(y)-> 2 -c-> 3: two one-member subsets reach
  // state 3 through direct edges of different weights.
  const auto two_direct = [&] {
    NWA n = with_states(4);
    n.add_transition(0, 1, 1, x);
    n.add_transition(0, 2, 2, y);
    n.add_transition(1, 3, 3, x);
    n.add_transition(2, 3, 3, y);
    n.set_final_weight(3, Weight::all());
    n.set_start_states({0});
    return n;
  };
  // Two contributions on one label into one state without epsilon edges.
  const auto two_into_one = [&] {
    NWA n = with_states(3);
    n.add_transition(0, 1, 1, x);
    n.add_transition(0, 1, 1, wide);
    n.add_transition(0, 1, 2, y);
    n.add_epsilon(0, 2, Weight::all());
    n.set_final_weight(1, Weight::all());
    n.set_start_states({0});
    return n;
  };
  const std::vector<Row> rows = {
      {"a direct singleton keeps the edge weight in its subset", two_direct, false,
       [&](const DWA& d) {
         // States: 0, [1:x], [2:y], [3:x], [3:y].
         ASSERT_EQ(d.num_states(), 5u);
         EXPECT_EQ(d.states[0].transitions.read().find(1)->weight, x);
         EXPECT_EQ(d.states[3].final_weight, std::optional<Weight>(x));
         EXPECT_EQ(d.states[4].final_weight, std::optional<Weight>(y));
       }},
      {"normalised, direct edges into one state share one DWA state", two_direct, true,
       [&](const DWA& d) {
         // States: 0, [1:all], [2:all], [3:all]; edges keep x and y.
         ASSERT_EQ(d.num_states(), 4u);
         EXPECT_EQ(d.states[1].transitions.read().find(3)->target, 3u);
         EXPECT_EQ(d.states[2].transitions.read().find(3)->target, 3u);
         EXPECT_EQ(d.states[1].transitions.read().find(3)->weight, x);
         EXPECT_EQ(d.states[2].transitions.read().find(3)->weight, y);
         EXPECT_TRUE(d.states[3].final_weight->is_full());
       }},
      {"two contributions into one state: one entry with their union, never normalised", two_into_one, true,
       [&](const DWA& d) {
         // Subset {0, 2} on label 1 reaches {1: x ∪ wide, 2: y}.
         ASSERT_EQ(d.num_states(), 2u);
         EXPECT_EQ(d.states[0].transitions.read().find(1)->weight, wide);
         EXPECT_EQ(d.states[1].final_weight, std::optional<Weight>(wide));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = determinize_with_options(row.nwa(), DeterminizeOptions{true, false, row.normalize});
    ASSERT_TRUE(r.ok());
    row.check(r.value());
  }
}

TEST(DeterminizeFastPaths, Switches) {
  using base::testing::ScopedEnv;
  struct Row {
    std::optional<std::string> disable, enable, min_states;
    std::size_t states;
    bool expected;
  };
  const std::vector<Row> normalize_rows = {
      {std::nullopt, std::nullopt, std::nullopt, 16383, false},
      {std::nullopt, std::nullopt, std::nullopt, 16384, true},
      {std::nullopt, std::nullopt, "0", 0, true},
      {std::nullopt, std::nullopt, " +7 ", 7, true},
      {std::nullopt, std::nullopt, "x", 16383, false},
      {std::nullopt, "", std::nullopt, 1, true},
      {"", "", std::nullopt, 20000, false},
  };
  for (const Row& row : normalize_rows) {
    ScopedEnv disable("KESTRIX_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", row.disable);
    ScopedEnv enable("KESTRIX_DETERMINIZE_NORMALIZE_SINGLETONS", row.enable);
    ScopedEnv min("KESTRIX_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", row.min_states);
    EXPECT_EQ(normalize_direct_singletons_enabled(row.states), row.expected)
        << row.states << " " << row.min_states.value_or("unset");
  }
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> wave_rows = {
      {std::nullopt, 1000}, {"0", 1000}, {"-5", 1000}, {"abc", 1000}, {" 7 ", 7}, {"+12", 12}};
  for (const auto& [value, expected] : wave_rows) {
    ScopedEnv max("KESTRIX_DETERMINIZE_WAVE_MAX", value);
    EXPECT_EQ(determinize_wave_limit(), expected) << value.value_or("unset");
  }
}

// The counters of the profile line tell which road ran: the one-member fast
// path only runs outside waves, and waves never run on one thread.
TEST(DeterminizeFastPaths, ProfileLinesAndWaveChoice) {
  using base::testing::ScopedEnv;
  // Three live states; unreachable padding sets the NWA's size.
  auto nwa_of_size = [](std::uint32_t size) {
    NWA n = with_states(size);
    n.add_transition(0, 1, 1, w(0, {1}));
    n.add_transition(1, 2, 2, w(0, {1}));
    n.set_final_weight(2, Weight::all());
    n.set_start_states({0});
    return n;
  };
  auto one = base::ThreadPool::create(1);
  auto two = base::ThreadPool::create(2);
  struct Row {
    std::string name;
    std::optional<std::string> profile;
    base::ThreadPool* pool;
    bool waves_switch;
    std::uint32_t size;
    std::string expected;  // a fragment of standard error; "" for silence
  };
  const std::vector<Row> rows = {
      {"profile on, one thread: waves stay off", "1", one.get(), true, 3, "direct_singleton_fast_path_labels=2 "},
      {"profile on, two threads and the switch: waves", "1", two.get(), true, 3,
       "direct_singleton_fast_path_labels=0 "},
      {"two threads, 127 states: no waves", "1", two.get(), false, 127, "direct_singleton_fast_path_labels=2 "},
      {"two threads, 128 states: waves", "1", two.get(), false, 128, "direct_singleton_fast_path_labels=0 "},
      {"one thread, 128 states: no waves", "1", one.get(), false, 128, "direct_singleton_fast_path_labels=2 "},
      {"only the exact value 1 profiles", "true", two.get(), true, 3, ""},
      {"01 is not 1", "01", one.get(), false, 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv profile("KESTRIX_PROFILE_DETERMINIZE", row.profile);
    ScopedEnv waves("KESTRIX_DETERMINIZE_PARALLEL_DIRECT_WAVES",
                    row.waves_switch ? std::optional<std::string>("") : std::nullopt);
    const NWA n = nwa_of_size(row.size);
    testing::internal::CaptureStderr();
    auto r = row.pool->install([&] { return determinize(n); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    if (row.expected.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("[kestrix/profile][determinize] nwa_states=" + std::to_string(row.size) + " dwa_states=3 "),
                std::string::npos)
          << err;
      EXPECT_NE(err.find(row.expected), std::string::npos) << err;
      EXPECT_NE(err.find("[kestrix/profile][determinize_scoped_weight_cache] intersections="), std::string::npos);
      EXPECT_NE(err.find("[kestrix/profile][determinize_final_groups] entries=1 groups=1 "), std::string::npos);
    }
  }
}

// Normalisation switches itself on from 16384 NWA states: two direct edges
// of different weights into state 3 then reach one DWA state. Unreachable
// padding sets the size; the self-check compares with the unnormalised run.
TEST(DeterminizeFastPaths, NormalisationFromSixteenThousandStates) {
  base::testing::ScopedEnv check("KESTRIX_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  for (const auto& [size, states] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16383, 5}, {16384, 4}}) {
    NWA n = with_states(size);
    n.add_transition(0, 1, 1, w(0, {1}));
    n.add_transition(0, 2, 2, w(0, {2}));
    n.add_transition(1, 3, 3, w(0, {1}));
    n.add_transition(2, 3, 3, w(0, {2}));
    n.set_final_weight(3, Weight::all());
    n.set_start_states({0});
    const DWA d = det(n);
    EXPECT_EQ(d.num_states(), states) << size;
  }
}

// Both self-checks on, over random NWAs: silent, and with profiling they
// report equivalence.
TEST(DeterminizeFastPaths, SelfChecksStaySilent) {
  using base::testing::ScopedEnv;
  ScopedEnv grouped("KESTRIX_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", "");
  ScopedEnv singletons("KESTRIX_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  ScopedEnv normalize("KESTRIX_DETERMINIZE_NORMALIZE_SINGLETONS", "");
  std::mt19937 rng(307);
  for (int iter = 0; iter < 200; ++iter) {
    const NWA n = iter % 4 ? random_nwa(rng) : layered_nwa(rng, 4, 6);
    auto r = determinize(n);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  ScopedEnv profile("KESTRIX_PROFILE_DETERMINIZE", "1");
  std::mt19937 again(5);
  const NWA n = layered_nwa(again, 3, 4);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(determinize(n).ok());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[kestrix/profile][determinize_normalized_singleton_equivalence] result=equivalent\n"),
            std::string::npos);
  EXPECT_NE(err.find("[kestrix/profile][determinize_grouped_weight_equivalence] result=equivalent\n"),
            std::string::npos);
}

// ----- depth two -----

DWA det2(const NWA& n) {
  auto r = determinize_depth2(n);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return r.ok() ? std::move(r).value() : DWA();
}

// Random NWAs of three layers (labelled edges only from one layer to the
// next, epsilon edges within a layer to higher ids), so that no accepted
// word has more than two labels.
TEST(DeterminizeDepth2, AgreesWithTheSubsetConstruction) {
  std::mt19937 rng(103);
  const auto& pool = weight_pool();
  std::size_t two_label_words = 0;
  for (int iter = 0; iter < 300; ++iter) {
    constexpr std::uint32_t kWidth = 3;
    NWA n = with_states(3 * kWidth);
    for (std::uint32_t s = 0; s < n.num_states(); ++s) {
      const std::uint32_t layer = s / kWidth;
      for (int e = static_cast<int>(rng() % 4); e > 0; --e) {
        if (rng() % 3 == 0) {
          const std::uint32_t t = s + 1 + static_cast<std::uint32_t>(rng() % kWidth);
          if (t / kWidth == layer) n.add_epsilon(s, t, pool[rng() % pool.size()]);
        } else if (layer < 2) {
          n.add_transition(s, static_cast<std::int32_t>(rng() % 3) - 1, (layer + 1) * kWidth + rng() % kWidth,
                           pool[rng() % pool.size()]);
        }
      }
      if (rng() % 2) n.set_final_weight(s, pool[rng() % pool.size()]);
    }
    n.set_start_states({static_cast<std::uint32_t>(rng() % kWidth), 0});
    const DWA d2 = det2(n);
    auto diff = find_difference(d2, det(n));
    ASSERT_TRUE(diff.ok());
    ASSERT_EQ(*diff, std::nullopt) << "iteration " << iter << " differs on " << format_label_word(**diff);
    for (const DWAState& st : d2.states) {
      if (st.final_weight && st.final_weight->is_full() && st.transitions.read().empty()) ++two_label_words;
    }
  }
  EXPECT_GT(two_label_words, 100u);
}

TEST(DeterminizeDepth2, NumbersStatesByFirstLabelWithOneEndState) {
  // Accepted words {[5], [7, 1], [9, 2]}.
  const Weight x = w(0, {1});
  NWA exact = with_states(5);
  exact.add_transition(0, 5, 4, x);
  exact.add_transition(0, 7, 1, x);
  exact.add_transition(0, 9, 2, x);
  exact.add_transition(1, 1, 4, Weight::all());
  exact.add_transition(2, 2, 4, Weight::all());
  exact.add_transition(2, 3, 3, Weight::all());  // never accepts
  exact.set_final_weight(4, Weight::all());
  exact.set_start_states({0});
  base::testing::ScopedEnv profile("KESTRIX_PROFILE_DETERMINIZE", "1");
  testing::internal::CaptureStderr();
  const DWA d = det2(exact);
  const std::string err = testing::internal::GetCapturedStderr();
  // Five (edge, suffix word) pairs: 1 and 2 reach 4's empty word, 0 reaches
  // the three words of 4, 1 and 2.
  EXPECT_NE(err.find("[kestrix/profile][determinize_depth2] nwa_states=5 dp_word_contributions=5 "
                     "max_state_words=3 accepted_words=3 intersection_cache_entries="),
            std::string::npos)
      << err;
  ASSERT_EQ(d.num_states(), 5u);
  const DwaRow& row = d.states[0].transitions.read();
  EXPECT_EQ(row.find(5)->target, 1u);
  EXPECT_EQ(row.find(7)->target, 2u);
  EXPECT_EQ(row.find(9)->target, 4u);
  EXPECT_EQ(d.states[2].transitions.read().find(1)->target, 3u);
  EXPECT_EQ(d.states[4].transitions.read().find(2)->target, 3u);
  EXPECT_TRUE(d.states[3].final_weight->is_full());
  EXPECT_EQ(d.states[4].transitions.read().size(), 1u);  // the label 3 path never accepts
  EXPECT_EQ(d.states[1].final_weight, std::optional<Weight>(x));
  EXPECT_FALSE(d.states[2].final_weight.has_value());
  auto diff = find_difference(d, det(exact));
  ASSERT_TRUE(diff.ok());
  EXPECT_EQ(*diff, std::nullopt);
}

TEST(DeterminizeDepth2, TableOfCases) {
  const Weight x = w(0, {1, 2});
  const Weight y = w(0, {2, 3});
  const Weight e = w(0, {2});
  const std::vector<Case> cases = {
      {"no start state", [] { return with_states(2); },
       [](const DWA& d) {
         // States and start only: a self-check may have filled the caches.
         EXPECT_TRUE(d.states == DWA::with_start_state().states && d.start_state == 0) << d.debug_string();
       }},
      {"no accepting path",
       [&] {
         NWA n = with_states(2);
         n.add_transition(0, 1, 1, x);
         n.set_start_states({0});
         return n;
       },
       [](const DWA& d) {
         // States and start only: a self-check may have filled the caches.
         EXPECT_TRUE(d.states == DWA::with_start_state().states && d.start_state == 0) << d.debug_string();
       }},
      {"a final start state without edges",
       [&] {
         NWA n = with_states(1);
         n.set_final_weight(0, x);
         n.set_start_states({0, 0});
         return n;
       },
       [&](const DWA& d) {
         ASSERT_EQ(d.num_states(), 1u);
         EXPECT_EQ(d.states[0].final_weight, std::optional<Weight>(x));
       }},
      {"[a] and [a, b] both accepted; an epsilon restricts the empty word too",
       [&] {
         NWA n = with_states(4);
         n.add_epsilon(0, 1, e.union_with(w(0, {1})));
         n.add_transition(1, 4, 2, x);
         n.add_transition(2, 6, 3, y);
         n.set_final_weight(1, Weight::all());
         n.set_final_weight(2, y);
         n.set_final_weight(3, Weight::all());
         n.set_start_states({0});
         return n;
       },
       [&](const DWA& d) {
         ASSERT_EQ(d.num_states(), 3u);
         EXPECT_EQ(d.states[0].final_weight, std::optional<Weight>(w(0, {1, 2})));
         EXPECT_EQ(d.states[0].transitions.read().find(4)->weight, e);
         EXPECT_EQ(d.states[1].final_weight, std::optional<Weight>(e));
         EXPECT_EQ(d.states[1].transitions.read().find(6)->weight, e);
       }},
      {"two paths for one word give the union",
       [&] {
         NWA n = with_states(3);
         n.add_transition(0, 1, 1, x);
         n.add_transition(0, 1, 2, y);
         n.set_final_weight(1, Weight::all());
         n.set_final_weight(2, Weight::all());
         n.set_start_states({0});
         return n;
       },
       [&](const DWA& d) {
         ASSERT_EQ(d.num_states(), 2u);
         EXPECT_EQ(d.states[1].final_weight, std::optional<Weight>(x.union_with(y)));
       }},
      {"a three-label path whose weight intersects to empty is ignored",
       [&] {
         NWA n = with_states(4);
         n.add_transition(0, 1, 1, w(0, {1}));
         n.add_transition(1, 1, 2, Weight::all());
         n.add_transition(2, 1, 3, w(0, {3}));
         n.set_final_weight(3, Weight::all());
         n.set_start_states({0});
         return n;
       },
       [](const DWA& d) { EXPECT_EQ(d.num_states(), 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(det2(c.nwa()));
  }
}

TEST(DeterminizeDepth2, RefusesCyclesAndDeepAcceptedPaths) {
  NWA cyclic = with_states(2);
  cyclic.add_transition(0, 1, 1, Weight::all());
  cyclic.add_epsilon(1, 0, Weight::all());
  auto r = determinize_depth2(cyclic);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "depth-2 weighted determinization supports only acyclic NWAs");

  NWA deep = with_states(4);
  for (std::uint32_t s = 0; s < 3; ++s) deep.add_transition(s, 1, s + 1, Weight::all());
  deep.set_final_weight(3, w(0, {1}));
  // The path is deep even when no start state reaches it.
  deep.set_start_states({});
  r = determinize_depth2(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "depth-2 determinization received an accepted path deeper than two labels");
}

}  // namespace
}  // namespace kestrix::weighted_automata
