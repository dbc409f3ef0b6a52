#include "kestrix/weighted_automata/equivalence.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::weighted_automata {
namespace {

using weight::U32RangeSet;

// Tokens `tokens` on TSID `tsid`.
Weight w(std::uint32_t tsid, std::vector<std::uint32_t> tokens) {
  return Weight::from_token_set_for_tsid(tsid, U32RangeSet::from_values(tokens));
}

// A DWA given as edges (from, label, to, weight) and final weights; states
// are created up to `n`.
struct Edge {
  std::uint32_t from;
  std::int32_t label;
  std::uint32_t to;
  Weight weight;
};
struct Final {
  std::uint32_t state;
  Weight weight;
};
DWA make(std::uint32_t n, const std::vector<Edge>& edges, const std::vector<Final>& finals) {
  DWA d = DWA::with_start_state();
  while (d.num_states() < n) d.add_state();
  for (const Edge& e : edges) d.add_transition(e.from, e.label, e.to, e.weight);
  for (const Final& f : finals) d.set_final_weight(f.state, f.weight);
  return d;
}

// A chain 0 -l0-> 1 -l1-> ... of full-weight edges whose last state has
// final weight `last`.
DWA chain(const std::vector<std::int32_t>& labels, const Weight& last) {
  std::vector<Edge> edges;
  for (std::uint32_t i = 0; i < labels.size(); ++i) edges.push_back({i, labels[i], i + 1, Weight::all()});
  const auto n = static_cast<std::uint32_t>(labels.size() + 1);
  return make(n, edges, {{n - 1, last}});
}

struct Case {
  std::string name;
  std::function<DWA()> a;
  std::function<DWA()> b;
  std::optional<LabelWord> want;
};

TEST(FindDifference, TableOfCases) {
  const Weight x = w(0, {1, 2});
  const Weight y = w(0, {2, 3});
  const Weight z = w(1, {7});
  const std::vector<Case> cases = {
      {"identical automata", [&] { return make(3, {{0, 1, 1, x}, {1, 2, 2, y}}, {{2, z}, {1, x}}); },
       [&] { return make(3, {{0, 1, 1, x}, {1, 2, 2, y}}, {{2, z}, {1, x}}); }, std::nullopt},
      {"start final weights differ: the empty word", [&] { return make(1, {}, {{0, x}}); },
       [&] { return make(1, {}, {{0, y}}); }, LabelWord{}},
      {"final weight after one label differs", [&] { return make(2, {{0, 4, 1, Weight::all()}}, {{1, x}}); },
       [&] { return make(2, {{0, 4, 1, Weight::all()}}, {{1, y}}); }, LabelWord{4}},
      {"transition weight differs", [&] { return make(3, {{0, 1, 1, x}, {1, 2, 2, x}}, {{2, Weight::all()}}); },
       [&] { return make(3, {{0, 1, 1, x}, {1, 2, 2, y}}, {{2, Weight::all()}}); }, LabelWord{1, 2}},
      {"transition weight differs only outside the final weight: equal",
       [&] { return make(2, {{0, 1, 1, x}}, {{1, w(0, {2})}}); },
       [&] { return make(2, {{0, 1, 1, y}}, {{1, w(0, {2})}}); }, std::nullopt},
      {"differs only on a long word", [&] { return chain({3, 1, 4, 1, 5, 9, 2}, x); },
       [&] { return chain({3, 1, 4, 1, 5, 9, 2}, y); }, LabelWord{3, 1, 4, 1, 5, 9, 2}},
      {"a missing final weight against one at the end of a long word", [&] { return chain({0, 0, 0, 0, 0, 0}, z); },
       [&] { return make(6, {{0, 0, 1, Weight::all()}, {1, 0, 2, Weight::all()}, {2, 0, 3, Weight::all()},
                             {3, 0, 4, Weight::all()}, {4, 0, 5, Weight::all()}},
                         {}); },
       LabelWord{0, 0, 0, 0, 0, 0}},
      {"least witness among words of equal length (label -1 before 0)",
       [&] {
         return make(4, {{0, 5, 1, Weight::all()}, {0, 0, 2, Weight::all()}, {0, -1, 3, Weight::all()}},
                     {{1, x}, {2, x}, {3, x}});
       },
       [&] {
         return make(4, {{0, 5, 1, Weight::all()}, {0, 0, 2, Weight::all()}, {0, -1, 3, Weight::all()}},
                     {{1, y}, {2, y}, {3, y}});
       },
       LabelWord{-1}},
      {"least witness: the shorter word wins over a smaller label",
       [&] { return make(3, {{0, -7, 1, Weight::all()}, {1, -7, 2, Weight::all()}, {0, 9, 2, Weight::all()}},
                         {{2, x}}); },
       [&] { return make(4, {{0, -7, 1, Weight::all()}, {1, -7, 3, Weight::all()}, {0, 9, 2, Weight::all()}},
                         {{2, y}, {3, y}}); },
       LabelWord{9}},
      {"least witness: the first differing label decides at equal length",
       [&] {
         return make(5, {{0, 2, 1, Weight::all()}, {0, 3, 2, Weight::all()}, {1, 8, 3, Weight::all()},
                         {2, -4, 4, Weight::all()}},
                     {{3, x}, {4, x}});
       },
       [&] {
         return make(5, {{0, 2, 1, Weight::all()}, {0, 3, 2, Weight::all()}, {1, 8, 3, Weight::all()},
                         {2, -4, 4, Weight::all()}},
                     {{3, y}, {4, y}});
       },
       LabelWord{2, 8}},
      {"a label only one side has", [&] { return make(2, {{0, 1, 1, x}}, {{1, x}}); },
       [&] { return make(2, {}, {{1, x}}); }, LabelWord{1}},
      {"an edge whose weight misses the running weight acts as missing",
       [&] { return make(3, {{0, 1, 1, x}, {1, 2, 2, z}}, {{2, Weight::all()}}); },
       [&] { return make(2, {{0, 1, 1, x}}, {}); }, std::nullopt},
      {"differences in states no live word reaches are invisible",
       [&] { return make(3, {{0, 1, 1, x}}, {{1, x}, {2, x}}); },
       [&] { return make(3, {{0, 1, 1, x}}, {{1, x}, {2, y}}); }, std::nullopt},
      {"different shapes, one language",
       [&] { return make(3, {{0, 1, 1, x}, {0, 2, 2, x}}, {{1, y}, {2, y}}); },
       [&] { return make(2, {{0, 1, 1, Weight::all()}, {0, 2, 1, x}}, {{1, x.intersection(y)}}); }, std::nullopt},
      {"an empty final weight is no final weight", [&] { return make(1, {}, {{0, Weight::empty()}}); },
       [&] { return make(1, {}, {}); }, std::nullopt},
      {"an automaton without states against one dead start state", [] { return DWA(); },
       [] { return DWA::with_start_state(); }, std::nullopt},
      {"a start state outside the automaton weighs nothing",
       [&] {
         DWA d = make(1, {}, {{0, x}});
         d.start_state = 5;
         return d;
       },
       [] { return DWA(); }, std::nullopt},
      {"a target outside the automaton is a dead state",
       [&] { return make(1, {{0, 3, 9, x}}, {{0, x}}); }, [&] { return make(1, {}, {{0, x}}); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DWA a = c.a();
    const DWA b = c.b();
    auto ab = find_difference(a, b);
    ASSERT_TRUE(ab.ok()) << ab.error().message();
    EXPECT_EQ(*ab, c.want);
    // The answer does not depend on the order of the arguments.
    auto ba = find_difference(b, a);
    ASSERT_TRUE(ba.ok());
    EXPECT_EQ(*ba, c.want);
    // A witness is a word the two automata really weigh differently.
    if (c.want) {
      EXPECT_NE(a.eval_word(*c.want), b.eval_word(*c.want));
    }
  }
}

TEST(FindDifference, CyclicInputsAreRefused) {
  const DWA cyclic = make(2, {{0, 1, 1, Weight::all()}, {1, 2, 0, Weight::all()}}, {{1, Weight::all()}});
  const DWA self_loop = make(1, {{0, 1, 0, Weight::all()}}, {});
  const DWA acyclic = make(2, {{0, 1, 1, Weight::all()}}, {{1, Weight::all()}});
  const std::string msg = "exact weighted DWA equivalence currently supports only acyclic inputs";
  for (const auto& [a, b] : std::vector<std::pair<const DWA*, const DWA*>>{
           {&cyclic, &acyclic}, {&acyclic, &cyclic}, {&self_loop, &self_loop}, {&cyclic, &cyclic}}) {
    auto r = find_difference(*a, *b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), msg);
    EXPECT_EQ(r.error().to_string(), "Compilation error: " + msg);
  }
}

TEST(FindDifference, FormatsWitnessWords) {
  EXPECT_EQ(format_label_word(LabelWord{}), "[]");
  EXPECT_EQ(format_label_word(LabelWord{12, -3}), "[12, -3]");
}

// ----- the oracle checked by enumeration -----

// A random acyclic DWA: edges only go to higher state ids, labels in
// [-1, 1], weights from a small pool over TSIDs {0, 1} and tokens {0, 1, 2}
// so that intersections often become empty and often coincide.
struct Description {
  std::uint32_t n = 1;
  std::vector<Edge> edges;
  std::vector<Final> finals;
};

const std::vector<Weight>& weight_pool() {
  static const std::vector<Weight> pool = {
      Weight::all(), w(0, {0}), w(0, {0, 1}), w(0, {1, 2}), w(0, {0, 1, 2}), w(1, {2}),
      Weight::from_per_tsid_token_sets(std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>{
          {0, {1}}, {1, {0, 2}}}),
      Weight::empty()};
  return pool;
}

Description random_description(std::mt19937& rng) {
  const auto& pool = weight_pool();
  Description d;
  d.n = 1 + rng() % 5;
  for (std::uint32_t s = 0; s + 1 < d.n; ++s) {
    for (std::int32_t label = -1; label <= 1; ++label) {
      if (rng() % 3 == 0) continue;
      d.edges.push_back({s, label, s + 1 + static_cast<std::uint32_t>(rng() % (d.n - s - 1)), pool[rng() % pool.size()]});
    }
  }
  for (std::uint32_t s = 0; s < d.n; ++s) {
    if (rng() % 3 != 0) d.finals.push_back({s, pool[rng() % pool.size()]});
  }
  return d;
}

// One small change: an edge's weight, an edge dropped, or a final weight.
Description mutate(Description d, std::mt19937& rng) {
  const auto& pool = weight_pool();
  switch (rng() % 3) {
    case 0:
      if (!d.edges.empty()) d.edges[rng() % d.edges.size()].weight = pool[rng() % pool.size()];
      break;
    case 1:
      if (!d.edges.empty()) d.edges.erase(d.edges.begin() + static_cast<std::ptrdiff_t>(rng() % d.edges.size()));
      break;
    default:
      d.finals.push_back({static_cast<std::uint32_t>(rng() % d.n), pool[rng() % pool.size()]});
      break;
  }
  return d;
}

// Every word over `labels` up to `max_len`, shortest first, then in signed
// label order: the order in which a witness must be the first difference.
std::vector<LabelWord> words_in_order(const std::vector<std::int32_t>& labels, std::size_t max_len) {
  std::vector<LabelWord> out = {LabelWord{}};
  std::size_t layer_begin = 0;
  for (std::size_t len = 1; len <= max_len; ++len) {
    const std::size_t layer_end = out.size();
    for (std::size_t i = layer_begin; i < layer_end; ++i) {
      for (std::int32_t l : labels) {
        LabelWord next = out[i];
        next.push_back(l);
        out.push_back(std::move(next));
      }
    }
    layer_begin = layer_end;
  }
  return out;
}

TEST(FindDifference, AgreesWithEnumerationOfEveryWord) {
  std::mt19937 rng(37);
  // Words longer than 4 labels have no path in automata of at most 5
  // acyclic states, so this enumeration covers every live word.
  const std::vector<LabelWord> words = words_in_order({-1, 0, 1}, 4);
  int differing = 0;
  int deep = 0;
  for (int iter = 0; iter < 1500; ++iter) {
    const Description da = random_description(rng);
    const Description db = rng() % 4 == 0 ? random_description(rng) : mutate(da, rng);
    const DWA a = make(da.n, da.edges, da.finals);
    const DWA b = make(db.n, db.edges, db.finals);
    std::optional<LabelWord> want;
    for (const LabelWord& word : words) {
      if (a.eval_word(word) != b.eval_word(word)) {
        want = word;
        break;
      }
    }
    auto got = find_difference(a, b);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, want) << "iteration " << iter << "\n" << a.debug_string() << "\n" << b.debug_string();
    if (want) {
      ++differing;
      if (want->size() >= 2) ++deep;
    }
  }
  // The generator must exercise both answers and deep witnesses.
  EXPECT_GT(differing, 300);
  EXPECT_LT(differing, 1300);
  EXPECT_GT(deep, 50);
}

}  // namespace
}  // namespace kestrix::weighted_automata
