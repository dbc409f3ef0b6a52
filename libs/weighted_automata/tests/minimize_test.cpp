#include "kestrix/weighted_automata/minimize.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/stop.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/weighted_automata/determinize.h"
#include "kestrix/weighted_automata/equivalence.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::weighted_automata {
namespace {

using base::testing::ScopedEnv;

constexpr const char* kDisableSmall = "KESTRIX_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT";
constexpr const char* kAssertDomains = "KESTRIX_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS";
constexpr const char* kDisablePairwiseSmall = "KESTRIX_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL";
constexpr std::uint32_t kNoColorForTest = 0xffffffffu;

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

DWA with_states(std::uint32_t n) {
  DWA a;
  while (a.num_states() < n) a.add_state();
  return a;
}

// Same states, rows and start state; caches are not compared.
bool same_dwa(const DWA& a, const DWA& b) { return a.states == b.states && a.start_state == b.start_state; }

std::optional<LabelWord> difference(const DWA& a, const DWA& b) {
  auto d = find_difference(a, b);
  if (!d.ok()) {
    ADD_FAILURE() << d.error().message();
    return LabelWord{};
  }
  return *d;
}

// A random acyclic DWA in layers: every edge goes to a later state, weights
// are random cell sets (a few full), about half the states accept.
DWA random_layered_dwa(std::mt19937& rng, std::uint32_t n, std::int32_t labels) {
  DWA a = with_states(n);
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (std::int32_t label = -1; label < labels - 1; ++label) {
      if (rng() % 3 == 0) continue;
      const std::uint32_t span = std::min<std::uint32_t>(n - s - 1, 6);
      const std::uint32_t to = s + 1 + static_cast<std::uint32_t>(rng() % span);
      a.add_transition(s, label, to, rng() % 10 == 0 ? Weight::all() : cells(rng() % 64));
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) a.set_final_weight(s, rng() % 8 == 0 ? Weight::all() : cells(rng() % 64));
  }
  a.start_state = 0;
  return a;
}

// The live part of an automaton: states reachable from the start that can
// still accept something. The minimiser never gives more states than this.
std::uint32_t live_states(const DWA& a) {
  const std::uint32_t n = a.num_states();
  std::vector<bool> accepts(n, false);
  bool changed = true;
  while (changed) {
    changed = false;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (accepts[s]) continue;
      bool ok = a.states[s].final_weight && !a.states[s].final_weight->is_empty();
      for (const DwaTransition& t : a.states[s].transitions.read()) ok = ok || (t.target < n && accepts[t.target]);
      if (ok) accepts[s] = changed = true;
    }
  }
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> stack{a.start_state};
  std::uint32_t count = 0;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n || seen[s]) continue;
    seen[s] = true;
    if (accepts[s]) ++count;
    for (const DwaTransition& t : a.states[s].transitions.read()) stack.push_back(t.target);
  }
  return std::max<std::uint32_t>(count, 1);
}

struct Road {
  const char* name;
  bool disable_small;
  bool path_conditioned;
  // Exact classes at every height, coloured by the token-behaviour
  // colourings unless they decline or the overlap-indexed merge is forced.
  bool class_road = false;
  // KESTRIX_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED, KESTRIX_POINTWISE_TSID_RANGES,
  // KESTRIX_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT and
  // KESTRIX_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS when given.
  const char* force_overlap = nullptr;
  const char* tsid_ranges = nullptr;
  const char* reconstruct = nullptr;
  const char* overlay_slots = nullptr;
  std::uint8_t class_order = 0;
};

constexpr Road kRoads[] = {
    {"small direct", false, false},
    {"general", true, false},
    {"general, path-conditioned", true, true},
    {"general, class road (pointwise)", true, false, true},
    {"general, path-conditioned, class road (pointwise)", true, true, true},
    {"general, class road, overlap-indexed", true, false, true, "1"},
    {"general, path-conditioned, class road, overlap-indexed", true, true, true, "1"},
    {"general, class road, pointwise without builders or overlay slots", true, false, true, nullptr, nullptr, "off",
     "0"},
    {"general, class road, pointwise, classes ordered, one overlay slot", true, false, true, nullptr, nullptr,
     nullptr, "1", 1},
    {"general, class road, TSID ranges", true, false, true, nullptr, "1"},
    {"general, path-conditioned, class road, TSID ranges", true, true, true, nullptr, "1"},
    {"general, class road, TSID ranges or pointwise (auto), classes ordered", true, false, true, nullptr, "auto",
     nullptr, nullptr, 2},
};

std::optional<std::string> present_if(bool on) { return on ? std::optional<std::string>("") : std::nullopt; }
std::optional<std::string> value_if(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

DWA run_road(const Road& road, DWA a) {
  ScopedEnv small(kDisableSmall, present_if(road.disable_small));
  ScopedEnv pairwise(kDisablePairwiseSmall, present_if(road.class_road));
  ScopedEnv check(kAssertDomains, std::optional<std::string>(""));
  ScopedEnv overlap("KESTRIX_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", value_if(road.force_overlap));
  ScopedEnv ranges("KESTRIX_POINTWISE_TSID_RANGES", value_if(road.tsid_ranges));
  ScopedEnv reconstruct("KESTRIX_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT", value_if(road.reconstruct));
  ScopedEnv slots("KESTRIX_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", value_if(road.overlay_slots));
  if (road.path_conditioned) return minimize_owned_path_conditioned(std::move(a));
  if (road.class_order != 0) return minimize_owned_with_pointwise_class_order(std::move(a), road.class_order);
  return minimize_owned(std::move(a));
}

TEST(MinimizeAcyclic, EveryRoadKeepsTheWeightOfEveryWord) {
  for (const Road& road : kRoads) {
    std::mt19937 rng(105);
    std::size_t saved = 0;
    for (int iter = 0; iter < 300; ++iter) {
      const DWA a = random_layered_dwa(rng, 1 + rng() % 10, 3);
      const DWA m = run_road(road, a);
      ASSERT_EQ(difference(a, m), std::nullopt) << road.name << ", iteration " << iter << "\n" << a.debug_string();
      // Path-conditioned domains are what arrives, so a reachable state that
      // accepts nothing still has one and keeps an output state.
      ASSERT_LE(m.num_states(), road.path_conditioned ? a.num_states() : live_states(a))
          << road.name << ", iteration " << iter;
      saved += a.num_states() - m.num_states();
      // Output ids grow with height: the start state is the last one.
      ASSERT_EQ(m.start_state, m.num_states() - 1) << road.name << ", iteration " << iter;
    }
    EXPECT_GT(saved, 300u) << road.name;
  }
}

TEST(MinimizeAcyclic, DeterminisedRandomNwasKeepTheirLanguage) {
  // Determinised NWAs have many states that differ only on pairs no word
  // carries to them: the shape the compile feeds the minimiser.
  std::mt19937 rng(101);
  for (int iter = 0; iter < 150; ++iter) {
    NWA nwa;
    const std::uint32_t n = 2 + rng() % 8;
    while (nwa.num_states() < n) nwa.add_state();
    for (std::uint32_t s = 0; s + 1 < n; ++s) {
      for (int e = 0; e < 3; ++e) {
        const std::int32_t label = static_cast<std::int32_t>(rng() % 3) - 1;
        nwa.add_transition(s, label, s + 1 + static_cast<std::uint32_t>(rng() % (n - s - 1)), cells(rng() % 64));
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (rng() % 2) nwa.set_final_weight(s, cells(rng() % 64));
    }
    nwa.set_start_states({0});
    auto d = determinize(nwa);
    ASSERT_TRUE(d.ok()) << d.error().message();
    for (const Road& road : kRoads) {
      const DWA m = run_road(road, *d);
      ASSERT_EQ(difference(*d, m), std::nullopt) << road.name << ", iteration " << iter;
      ASSERT_LE(m.num_states(), d->num_states()) << road.name << ", iteration " << iter;
    }
  }
}

TEST(MinimizeAcyclic, DontCaresLetStatesMergeThatExactMinimisationKeepsApart) {
  // 1 and 2 are reached with disjoint pairs ({p} and {q}) and accept
  // different sets, but each accepts all of what can reach it: in ordinary
  // mode their forward domains are disjoint and they merge.
  const Weight p = cells(1), q = cells(2);
  DWA a = with_states(5);
  a.add_transition(0, 1, 1, p);
  a.add_transition(0, 2, 2, q);
  a.add_transition(1, 7, 3, p);
  a.add_transition(2, 7, 4, q);
  a.set_final_weight(3, p.union_with(cells(4)));
  a.set_final_weight(4, q);
  for (const Road& road : kRoads) {
    const DWA m = run_road(road, a);
    EXPECT_EQ(m.num_states(), 3u) << road.name;
    EXPECT_EQ(difference(a, m), std::nullopt) << road.name;
  }
}

TEST(MinimizeAcyclic, TableOfCases) {
  const Weight p = cells(1), q = cells(2), pq = cells(3);
  struct Case {
    const char* name;
    DWA input;
    std::uint32_t states;
    // Path-conditioned mode keeps reachable states that accept nothing.
    std::uint32_t path_conditioned_states;
  };
  std::vector<Case> cases;
  {
    DWA a = with_states(1);
    a.set_final_weight(0, p);
    cases.push_back({"one accepting state", std::move(a), 1, 1});
  }
  {
    // Three accepting sinks merge into one state, final weight the union.
    DWA a = with_states(4);
    a.add_transition(0, 1, 1, p);
    a.add_transition(0, 2, 2, q);
    a.add_transition(0, 3, 3, pq);
    a.set_final_weight(1, p);
    a.set_final_weight(2, q);
    a.set_final_weight(3, pq);
    cases.push_back({"accepting sinks", std::move(a), 2, 2});
  }
  {
    // Both states see p and accept it differently after one more label:
    // they must stay apart.
    DWA a = with_states(4);
    a.add_transition(0, 1, 1, pq);
    a.add_transition(0, 2, 2, pq);
    a.add_transition(1, 5, 3, p);
    a.add_transition(2, 6, 3, p);
    a.set_final_weight(3, Weight::all());
    cases.push_back({"different labels on a shared domain", std::move(a), 4, 4});
  }
  {
    // A transition into a state that accepts nothing disappears.
    DWA a = with_states(3);
    a.add_transition(0, 1, 1, p);
    a.add_transition(0, 2, 2, Weight::all());
    a.set_final_weight(1, p);
    cases.push_back({"dead target", std::move(a), 2, 3});
  }
  {
    // An unreachable accepting state is left out.
    DWA a = with_states(3);
    a.add_transition(0, 1, 1, p);
    a.set_final_weight(1, p);
    a.set_final_weight(2, q);
    a.add_transition(2, 1, 1, q);
    cases.push_back({"unreachable state", std::move(a), 2, 2});
  }
  for (const Case& c : cases) {
    for (const Road& road : kRoads) {
      const DWA m = run_road(road, c.input);
      EXPECT_EQ(m.num_states(), road.path_conditioned ? c.path_conditioned_states : c.states)
          << c.name << ", " << road.name;
      EXPECT_EQ(difference(c.input, m), std::nullopt) << c.name << ", " << road.name;
    }
  }
}

TEST(MinimizeAcyclic, EmptyLanguageNoStatesAndCyclesAtEveryEntryPoint) {
  DWA empty = with_states(3);
  empty.add_transition(0, 1, 1, cells(1));
  empty.add_transition(1, 1, 2, cells(2));
  empty.set_final_weight(2, cells(1));
  for (bool disable_small : {false, true}) {
    ScopedEnv small(kDisableSmall, disable_small ? std::optional<std::string>("") : std::nullopt);
    const DWA m = minimize(empty);
    EXPECT_TRUE(same_dwa(m, DWA::with_start_state()));
    EXPECT_EQ(minimize_owned(DWA()).num_states(), 0u);
  }
  // Path-conditioned on the general path: the start state's domain is full,
  // so the automaton is coloured as usual, down to a start without edges.
  {
    ScopedEnv small(kDisableSmall, "");
    const DWA m = minimize_owned_path_conditioned(empty);
    EXPECT_EQ(difference(empty, m), std::nullopt);
  }
  // A cycle, even out of reach of the start state, comes back unchanged.
  DWA cyclic = with_states(3);
  cyclic.set_final_weight(0, cells(1));
  cyclic.add_transition(1, 1, 2, cells(1));
  cyclic.add_transition(2, 1, 1, cells(1));
  EXPECT_TRUE(same_dwa(minimize(cyclic), cyclic));
  EXPECT_TRUE(same_dwa(minimize_acyclic_owned(cyclic), cyclic));
  EXPECT_TRUE(same_dwa(minimize_owned_path_conditioned(cyclic), cyclic));
}

TEST(MinimizeAcyclic, PathConditionedUnitesOnlyWhatEachMemberSees) {
  // s -a{(0,1)}-> p, s -b{(0,2)}-> q, final(p) = {(0,3)}, final(q) =
  // {(0,1),(0,2)}. The domains {(0,1)} and {(0,2)} are disjoint, so p and q
  // merge; uniting their raw final weights would make "a" accept (0,1).
  const Weight t1 = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{{0, {1}}});
  const Weight t2 = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{{0, {2}}});
  const Weight t3 = Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{{0, {3}}});
  DWA a = with_states(3);
  a.add_transition(0, 'a', 1, t1);
  a.add_transition(0, 'b', 2, t2);
  a.set_final_weight(1, t3);
  a.set_final_weight(2, t1.union_with(t2));
  ScopedEnv small(kDisableSmall, "");
  ScopedEnv check(kAssertDomains, "");
  const DWA m = minimize_owned_path_conditioned(a);
  EXPECT_EQ(m.num_states(), 2u);
  EXPECT_TRUE(m.eval_word(std::vector<std::int32_t>{'a'}).is_empty());
  EXPECT_EQ(difference(a, m), std::nullopt);

  // Accepting ends whose arriving pairs overlap and whose final weights
  // differ there must not merge, though neither has a transition.
  DWA b = with_states(3);
  b.add_transition(0, 'a', 1, cells(3));
  b.add_transition(0, 'b', 2, cells(3));
  b.set_final_weight(1, cells(1));
  b.set_final_weight(2, cells(2));
  const DWA mb = minimize_owned_path_conditioned(b);
  EXPECT_EQ(mb.num_states(), 3u);
  EXPECT_EQ(difference(b, mb), std::nullopt);
}

// The start 0 and a hub 1 above a wide layer of `wide` states, each reached
// from the hub on its own label and leading to one of
// three accepting sinks; the rest of the states are unreachable padding.
DWA wide_layer(std::uint32_t total, std::uint32_t wide, std::mt19937& rng) {
  DWA a = with_states(total);
  a.add_transition(0, 0, 1, Weight::all());
  for (std::uint32_t i = 0; i < wide; ++i) {
    a.add_transition(1, static_cast<std::int32_t>(i), 2 + i, cells(1 + rng() % 63));
    a.add_transition(2 + i, 0, 2 + wide + rng() % 3, cells(1 + rng() % 63));
  }
  for (std::uint32_t k = 0; k < 3; ++k) a.set_final_weight(2 + wide + k, cells(1 + rng() % 63));
  return a;
}

TEST(MinimizeAcyclic, BothSidesOfTheDirectPathLimits) {
  std::mt19937 rng(192);
  // 192 states with 65 at one height: the direct path gives up and the
  // general path gives exactly what it gives with the direct path off.
  // 64 at one height stays on the direct path; 193 states never take it.
  struct Case {
    std::uint32_t total;
    std::uint32_t wide;
  };
  for (const Case c : {Case{192, 65}, Case{192, 64}, Case{193, 64}}) {
    const DWA a = wide_layer(c.total, c.wide, rng);
    const DWA direct = minimize(a);
    DWA general;
    {
      ScopedEnv small(kDisableSmall, "");
      general = minimize(a);
    }
    EXPECT_EQ(difference(a, direct), std::nullopt) << c.total << "/" << c.wide;
    EXPECT_EQ(difference(a, general), std::nullopt) << c.total << "/" << c.wide;
    if (c.wide > 64 || c.total > 192) {
      EXPECT_TRUE(same_dwa(direct, general)) << c.total << "/" << c.wide;
    }
  }
}

TEST(MinimizeAcyclic, WideHeightsKeepTheWeightOfEveryWord) {
  // Heights of 20 to 90 states reach every colouring of the general path:
  // pairwise for narrow sets, exact classes and the overlap-indexed merge
  // for the rest.
  std::mt19937 rng(109);
  for (int iter = 0; iter < 40; ++iter) {
    const std::uint32_t wide = 20 + rng() % 70;
    const DWA a = wide_layer(wide + 5 + rng() % 3, wide, rng);
    for (const Road& road : kRoads) {
      const DWA m = run_road(road, a);
      ASSERT_EQ(difference(a, m), std::nullopt) << road.name << ", iteration " << iter;
      ASSERT_LE(m.num_states(), wide + 5) << road.name << ", iteration " << iter;
    }
  }
}

// The lines of one run, keyed by their event tag.
std::vector<std::string> profile_tags(const std::string& err) {
  std::vector<std::string> tags;
  std::size_t at = 0;
  while ((at = err.find("[kestrix/profile][", at)) != std::string::npos) {
    at += 18;
    tags.push_back(err.substr(at, err.find(']', at) - at));
  }
  return tags;
}

TEST(MinimizeAcyclic, ProfileLinesNameEveryStage) {
  DWA a = with_states(4);
  a.add_transition(0, 1, 1, cells(3));
  a.add_transition(0, 2, 2, cells(3));
  a.add_transition(1, 1, 3, cells(1));
  a.add_transition(2, 1, 3, cells(1));
  a.set_final_weight(3, cells(1));
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  {
    testing::internal::CaptureStderr();
    const DWA m = minimize(a);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(profile_tags(err), (std::vector<std::string>{"weighted_dwa_minimize_reconstruct",
                                                           "weighted_dwa_minimize_small_direct"}));
    EXPECT_NE(err.find("input_states=4 input_transitions=4 output_states=3 output_transitions=3 total_ms="),
              std::string::npos)
        << err;
  }
  {
    ScopedEnv small(kDisableSmall, "");
    testing::internal::CaptureStderr();
    const DWA m = minimize(a);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(profile_tags(err),
              (std::vector<std::string>{"weighted_dwa_minimize_push", "weighted_dwa_minimize_height",
                                        "weighted_dwa_minimize_height", "weighted_dwa_minimize_height",
                                        "weighted_dwa_minimize_reconstruct", "weighted_dwa_minimize"}));
    EXPECT_NE(err.find("states=4 topo_ms="), std::string::npos) << err;
    EXPECT_NE(err.find("union_sizes=[0,3,1,0,0,0,0] max_union_size=2 union_key_occurrences=1"), std::string::npos) << err;
    EXPECT_NE(err.find("pushed_transitions=2 apply_ms="), std::string::npos) << err;
    EXPECT_NE(err.find("height=1 candidates=2 colors=1 fast_height0=false"), std::string::npos) << err;
    EXPECT_NE(err.find("max_height=2 active_states=4 max_bucket_size=2 output_states=3 output_transitions=3"),
              std::string::npos)
        << err;
  }
}

Weight tsids(std::uint32_t start, std::uint32_t end) {
  return Weight::from_uniform(weight::U32Range{start, end}, weight::U32RangeSet{{0, 0}});
}

// A random weight over TSIDs {0..3, u32::MAX - 1, u32::MAX} and tokens
// {0, 1, 2, u32::MAX - 1, u32::MAX}, so that sweeps meet ranges that end at
// u32::MAX; now and then the full or the empty weight.
Weight random_edge_weight(std::mt19937& rng) {
  if (rng() % 12 == 0) return Weight::all();
  if (rng() % 12 == 0) return Weight::empty();
  const std::uint32_t kMax = 0xffffffffu;
  const std::uint32_t tsid_list[] = {0, 1, 2, 3, kMax - 1, kMax};
  const std::uint32_t token_list[] = {0, 1, 2, kMax - 1, kMax};
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> items;
  for (std::uint32_t tsid : tsid_list) {
    std::vector<std::uint32_t> tokens;
    for (std::uint32_t token : token_list) {
      if (tsid == kMax && token == kMax) continue;  // the full weight's own cell
      if (rng() % 2) tokens.push_back(token);
    }
    items.emplace_back(tsid, tokens);
  }
  return Weight::from_per_tsid_token_sets(items);
}

TEST(DomainComparisons, AgreeWithTheirDefinitionsByIntersection) {
  std::mt19937 rng(115);
  for (int iter = 0; iter < 4000; ++iter) {
    const Weight a = random_edge_weight(rng);
    // b is often a close copy of a so that equal answers are common.
    const Weight b = rng() % 2 ? random_edge_weight(rng) : a.union_with(random_edge_weight(rng).intersection(cells(rng() % 64)));
    const Weight d1 = random_edge_weight(rng);
    const Weight d2 = random_edge_weight(rng);
    const Weight d = d1.intersection(d2);
    ASSERT_EQ(weights_equal_on_domain(a, b, d1), a.intersection(d1) == b.intersection(d1))
        << iter << " " << a.debug_string() << " " << b.debug_string() << " " << d1.debug_string();
    ASSERT_EQ(weights_equal_on_domain_intersection(a, b, d1, d2), a.intersection(d) == b.intersection(d))
        << iter << " " << a.debug_string() << " " << b.debug_string() << " " << d1.debug_string() << " "
        << d2.debug_string();
    ASSERT_EQ(weight_is_disjoint_from_domain_intersection(a, d1, d2), a.intersection(d).is_empty())
        << iter << " " << a.debug_string() << " " << d1.debug_string() << " " << d2.debug_string();
  }
  // Token sets sharing one token, and an empty set.
  const auto set = [](std::uint32_t lo, std::uint32_t hi) { return weight::shared_rangeset(weight::U32RangeSet{{lo, hi}}); };
  EXPECT_TRUE(token_sets_intersect_three(set(1, 5), set(5, 9), set(5, 5)));
  EXPECT_FALSE(token_sets_intersect_three(set(1, 5), set(6, 9), set(5, 9)));
  EXPECT_FALSE(token_sets_intersect_three(set(1, 5), set(1, 5), weight::TokenSet::empty()));
}

TEST(PairwiseColoring, TableOfPairs) {
  // Two candidates 0 and 1 with given domains, final weights and productive
  // transitions; states 2 and 3 are targets coloured 0 and 1, state 4 is an
  // uncoloured target.
  const Weight p = cells(1), q = cells(2), pq = cells(3), r = cells(4);
  struct Side {
    Weight domain;
    std::optional<Weight> final_weight;
    std::vector<ProductiveTransition> transitions;
  };
  struct Case {
    const char* name;
    Side a;
    Side b;
    bool together;
  };
  const Weight none = Weight::empty();
  const std::vector<Case> cases = {
      {"disjoint domains", {p, p, {{p, 1, 2}}}, {q, std::nullopt, {{q, 2, 3}}}, true},
      {"disjoint domains, one label to two colours", {p, p, {{p, 1, 2}}}, {q, q, {{q, 1, 3}}}, false},
      {"one label to two colours with empty weights", {p, p, {{none, 1, 2}}}, {q, q, {{none, 1, 3}}}, true},
      {"identical lists, overlapping domains", {pq, p, {{p, 1, 2}}}, {pq, p, {{p, 1, 2}}}, true},
      {"finals differ on the shared domain", {pq, p, {}}, {pq, q, {}}, false},
      {"finals differ only outside the shared domain", {p, p, {}}, {pq, pq, {}}, true},
      {"one final meets the shared domain", {pq, p, {}}, {pq, std::nullopt, {}}, false},
      {"a lone label outside the shared domain", {p, p, {{q, 1, 2}}}, {pq, p, {}}, true},
      {"a lone label inside the shared domain", {p, p, {{p, 1, 2}}}, {pq, p, {}}, false},
      {"both weights miss the shared domain", {p, p, {{q, 1, 2}}}, {pq, p, {{r, 1, 2}}}, true},
      {"only one weight misses the shared domain", {p, p, {{q, 1, 2}}}, {pq, p, {{p, 1, 2}}}, false},
      {"equal on the domain, coloured and uncoloured targets", {p, p, {{p, 1, 2}}}, {pq, p, {{pq, 1, 4}}}, false},
  };
  for (const Case& c : cases) {
    DWA a = with_states(5);
    std::vector<Weight> domains = {c.a.domain, c.b.domain, Weight::all(), Weight::all(), Weight::all()};
    if (c.a.final_weight) a.set_final_weight(0, *c.a.final_weight);
    if (c.b.final_weight) a.set_final_weight(1, *c.b.final_weight);
    std::vector<std::vector<ProductiveTransition>> productive(5);
    productive[0] = c.a.transitions;
    productive[1] = c.b.transitions;
    const std::vector<std::uint32_t> colors = {kNoColorForTest, kNoColorForTest, 0, 1, kNoColorForTest};
    const auto local = build_and_color_pairwise_greedy(a, {0, 1}, domains, colors, productive);
    EXPECT_EQ(local, (std::vector<std::size_t>{0, c.together ? 0u : 1u})) << c.name;
  }
  DWA none_dwa = with_states(1);
  EXPECT_TRUE(build_and_color_pairwise_greedy(none_dwa, {}, {Weight::all()}, {kNoColorForTest}, {{}}).empty());
}

TEST(HybridColoring, BroadAndIndexedDomainsKeepTheWeightOfEveryWord) {
  // Weights over TSID runs of up to 400 TSIDs: classes covering at most 256
  // TSIDs are indexed, wider ones are probed broadly, and groups of 64 and
  // more get summaries.
  std::mt19937 rng(114);
  auto run = [&] {
    const std::uint32_t start = rng() % 600;
    const std::uint32_t len = rng() % 4 == 0 ? 250 + rng() % 150 : rng() % 8;
    return Weight::from_uniform(weight::U32Range{start, start + len},
                                weight::U32RangeSet{{rng() % 3, 2 + rng() % 2}});
  };
  for (int iter = 0; iter < 20; ++iter) {
    const std::uint32_t wide = 70 + rng() % 200;
    DWA a = with_states(wide + 5);
    a.add_transition(0, 0, 1, Weight::all());
    for (std::uint32_t i = 0; i < wide; ++i) {
      a.add_transition(1, static_cast<std::int32_t>(i), 2 + i, run().union_with(run()));
      a.add_transition(2 + i, 0, 2 + wide + rng() % 3, run().union_with(run()));
      if (rng() % 3 == 0) a.set_final_weight(2 + i, run());
    }
    for (std::uint32_t k = 0; k < 3; ++k) {
      a.set_final_weight(2 + wide + k, Weight::from_uniform(weight::U32Range{0, 1000}, weight::U32RangeSet{{0, 1}}));
    }
    for (const Road& road : kRoads) {
      DWA m;
      try {
        m = run_road(road, a);
      } catch (const base::Stop& stop) {
        FAIL() << road.name << ", iteration " << iter << ": " << stop.message();
      }
      ASSERT_EQ(difference(a, m), std::nullopt) << road.name << ", iteration " << iter;
    }
  }
}

TEST(HybridColoring, ClassProfilesAreLabelSortedAndKeepUncolouredTargetsOutOfTheColourList) {
  DWA a = with_states(3);
  a.set_final_weight(0, cells(1));
  std::vector<std::vector<ProductiveTransition>> productive(3);
  productive[0] = {{cells(2), 5, 1}, {cells(4), -2, 2}, {cells(1), 0, 1}};
  const std::vector<std::uint32_t> colors = {kNoColorForTest, 7, kNoColorForTest};
  const ClassProfile p = build_class_profile(0, colors, productive, a);
  EXPECT_EQ(p.target_colors, (std::vector<std::pair<std::int32_t, std::uint32_t>>{{0, 7}, {5, 7}}));
  ASSERT_EQ(p.weights.size(), 3u);
  EXPECT_EQ(p.weights[0], (std::pair<std::int32_t, Weight>{-2, cells(4)}));
  EXPECT_EQ(p.weights[2], (std::pair<std::int32_t, Weight>{5, cells(2)}));
  EXPECT_EQ(p.final_weight, std::optional<Weight>(cells(1)));
  const ClassProfile empty = build_class_profile(1, colors, productive, a);
  EXPECT_TRUE(empty.target_colors.empty() && empty.weights.empty() && !empty.final_weight);
}

TEST(HybridColoring, ExactClassesShareOneColour) {
  // 20 accepting states with one final weight: one exact class, one colour.
  DWA a = with_states(20);
  std::vector<std::uint32_t> candidates;
  std::vector<Weight> domains(20, tsids(0, 3));
  for (std::uint32_t s = 0; s < 20; ++s) {
    a.set_final_weight(s, tsids(0, 3));
    candidates.push_back(s);
  }
  const std::vector<std::uint32_t> colors(20, kNoColorForTest);
  const std::vector<std::vector<ProductiveTransition>> productive(20);
  ScopedEnv pairwise(kDisablePairwiseSmall, "");
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  const HybridColoring h = build_and_color_hybrid(a, candidates, domains, colors, productive, 0, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.colors, std::vector<std::size_t>(20, 0));
  EXPECT_FALSE(h.builders.has_value());
  EXPECT_EQ(profile_tags(err), std::vector<std::string>{"weighted_dwa_minimize_hybrid"});
  EXPECT_NE(err.find("candidates=20 classes=1 groups=1 "), std::string::npos) << err;
}

TEST(HybridColoring, ASummarisedGroupStillComparesItsPendingMembers) {
  // Classes 0..63 cover one TSID each (1000 + i) and form group 0. Classes
  // 64..66 cover TSIDs 0..299 and 67 covers 500..799: more than 256 TSIDs,
  // so each probes the group broadly, and the fourth broad probe summarises
  // the group (members 0..66); 67 joins after the summary, as a pending
  // member. Class 68 covers TSID 600 and accepts nothing there: its domain
  // misses the summary's but meets 67's, and the two disagree.
  const std::uint32_t n = 69;
  DWA a = with_states(n);
  std::vector<Weight> domains(n);
  for (std::uint32_t i = 0; i < 64; ++i) domains[i] = tsids(1000 + i, 1000 + i);
  for (std::uint32_t i = 64; i < 67; ++i) domains[i] = tsids(0, 299);
  domains[67] = tsids(500, 799);
  domains[68] = tsids(600, 600);
  for (std::uint32_t i = 0; i < 68; ++i) a.set_final_weight(i, domains[i].union_with(tsids(2000 + i, 2000 + i)));
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t s = 0; s < n; ++s) candidates.push_back(s);
  const std::vector<std::uint32_t> colors(n, kNoColorForTest);
  const std::vector<std::vector<ProductiveTransition>> productive(n);
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  const HybridColoring h = build_and_color_hybrid(a, candidates, domains, colors, productive, 0, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(h.colors.size(), n);
  for (std::uint32_t i = 0; i < 68; ++i) EXPECT_EQ(h.colors[i], 0u) << i;
  EXPECT_EQ(h.colors[68], 1u);
  EXPECT_EQ(profile_tags(err), (std::vector<std::string>{"weighted_dwa_minimize_hybrid_shape",
                                                         "weighted_dwa_minimize_hybrid",
                                                         "weighted_dwa_minimize_hybrid_detail"}));
  EXPECT_NE(err.find("candidates=69 classes=69 groups=2 "), std::string::npos) << err;
  EXPECT_NE(err.find("summary_checks=1 summary_promotions=1 summary_work_promotions=0 summary_snapshot_rebuilds=0 "
                     "summary_pending_member_scans=1 "),
            std::string::npos)
      << err;
}

TEST(MergedStates, CoalescingSwitchWords) {
  const char* name = "KESTRIX_WEIGHT_UNION_COALESCE_TOKEN_RANGES";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {" 0 ", false}, {"FALSE", false}, {"false", false},
      {"1", true},           {"no", true}, {"off", true}, {"x", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv env(name, value);
    EXPECT_EQ(read_token_range_coalescing_switch(), on) << value.value_or("(unset)");
  }
}

TEST(WeightPushing, CutsWeightsToTheTargetsDomainAndDropsDeadTargets) {
  const Weight p = cells(1), q = cells(2);
  DWA a = with_states(5);
  a.add_transition(0, 1, 1, cells(3));      // cut down to {p}
  a.add_transition(0, 2, 2, Weight::all());  // dead target: removed
  a.add_transition(0, 3, 3, cells(7));      // full domain: untouched
  a.add_transition(0, 4, 4, q);             // already inside: untouched
  a.set_final_weight(1, p);
  a.set_final_weight(3, Weight::all());
  a.set_final_weight(4, cells(6));
  auto pushed = push_weights(a);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_TRUE(pushed->changed);
  EXPECT_EQ(pushed->order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  const DwaRow& row = a.states[0].transitions.read();
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row.find(1)->weight, p);
  EXPECT_EQ(row.find(2), nullptr);
  EXPECT_EQ(row.find(3)->weight, cells(7));
  EXPECT_EQ(row.find(4)->weight, q);
  EXPECT_EQ(pushed->forward_domains[0], cells(7).union_with(p).union_with(q));
  EXPECT_TRUE(pushed->forward_domains[2].is_empty());
  EXPECT_TRUE(pushed->forward_domains[3].is_full());

  DWA cyclic = with_states(2);
  cyclic.add_transition(0, 1, 1, p);
  cyclic.add_transition(1, 1, 0, p);
  const DWA before = cyclic;
  EXPECT_FALSE(push_weights(cyclic).has_value());
  EXPECT_TRUE(same_dwa(cyclic, before));
}

TEST(WeightPushing, TargetsWithManyIncomingTransitionsGetOneIndex) {
  // Eight transitions (two labels from each of four states) enter state 4,
  // which accepts part of the pairs: one prepared index serves all eight.
  // A transition to a state outside the automaton is left alone, and an
  // empty weight into a partial domain stays as it is.
  DWA a = with_states(6);
  for (std::uint32_t s = 0; s < 4; ++s) {
    a.add_transition(s, 1, 4, cells(7));
    a.add_transition(s, 2, 4, cells(7 << 3));
  }
  a.add_transition(0, 3, 40, cells(7));
  a.add_transition(0, 4, 4, Weight::empty());
  a.set_final_weight(4, cells(1 | 8));
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  auto pushed = push_weights(a);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_NE(err.find("target_full=0 target_empty=0 target_partial=9 "), std::string::npos) << err;
  EXPECT_NE(err.find("intersection_indexes=1 indexed_intersection_uses=9 "), std::string::npos) << err;
  EXPECT_NE(err.find("pushed_transitions=8 "), std::string::npos) << err;
  const DwaRow& row = a.states[0].transitions.read();
  EXPECT_EQ(row.find(1)->weight, cells(1));
  EXPECT_EQ(row.find(2)->weight, cells(8));
  EXPECT_EQ(row.find(3)->weight, cells(7));
  ASSERT_NE(row.find(4), nullptr);
  EXPECT_TRUE(row.find(4)->weight.is_empty());
}

TEST(WeightPushing, TopologicalOrderListsSourcesFirstAndIgnoresOutsideTargets) {
  DWA a = with_states(4);
  a.add_transition(3, 1, 1, cells(1));
  a.add_transition(0, 1, 1, cells(1));
  a.add_transition(1, 1, 2, cells(1));
  a.add_transition(2, 1, 9, cells(1));
  EXPECT_EQ(compute_topo_order(a), (std::vector<std::uint32_t>{0, 3, 1, 2}));
  EXPECT_EQ(compute_topo_order(DWA()), std::vector<std::uint32_t>{});
}

TEST(MergedStates, ReconstructUnitesCollectedWeightsAndDropsEmptyUnions) {
  const Weight p = cells(1), q = cells(2);
  std::vector<MergedStateBuilder> builders(2);
  builders[0].final_weights = {p, q};
  builders[1].add_transition(-1, 0, p);
  builders[1].add_transition(-1, 1, q);  // the first colour recorded stays
  builders[1].add_transition(4, 0, Weight::empty());
  builders[1].add_transition(4, 0, Weight::empty());
  const DWA d = reconstruct_dwa(2, {kNoColorForTest, 0, 1}, std::move(builders));
  ASSERT_EQ(d.num_states(), 2u);
  EXPECT_EQ(d.start_state, 1u);
  EXPECT_EQ(d.states[0].final_weight, std::optional<Weight>(cells(3)));
  EXPECT_EQ(d.states[1].final_weight, std::nullopt);
  const DwaRow& row = d.states[1].transitions.read();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row.entries()[0], (DwaTransition{-1, 0, cells(3)}));
}

}  // namespace
}  // namespace kestrix::weighted_automata
