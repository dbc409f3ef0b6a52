#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

namespace kestrix::terminal_dwa::equivalence {
namespace {

// ---------------------------------------------------------------------------
// Reference definition of a token's outcome, written directly over the raw
// view (no byte classes, no hashing): a structural string per (state, token).
// Two tokens belong together exactly when their strings are equal from every
// analysed state.
struct Reference {
  const TokenizerView& view;
  std::vector<ds::BitSet> follows;  // normalised disallowed-follow rows
  std::size_t groups;

  bool dead(std::size_t s) const { return view.states[s].futures.empty(); }
  std::uint32_t next(std::size_t s, std::uint8_t b) const { return view.next(s, b); }

  static std::string list(const std::vector<std::size_t>& l) {
    std::string out = "[";
    for (auto g : l) out += std::to_string(g) + ",";
    return out + "]";
  }
  std::string completion(std::optional<std::size_t> end, const std::optional<ds::BitSet>& dis) const {
    if (!end) return "X";
    if (!dis || dis->is_zero()) return "P" + list(view.states[*end].futures);
    std::vector<std::size_t> kept;
    for (auto g : view.states[*end].futures)
      if (!dis->get(g)) kept.push_back(g);
    return "Q" + list(kept);
  }

  std::string outcome(std::size_t state, std::string_view token) const {
    const std::size_t m = token.size();
    std::map<std::size_t, std::size_t> last;  // group -> latest completion depth
    std::optional<std::size_t> end;
    std::size_t cur = state;
    bool alive = !dead(cur);
    for (std::size_t v = 1; alive && v <= m; ++v) {
      const auto t = next(cur, static_cast<std::uint8_t>(token[v - 1]));
      if (t == kNoTransition) {
        alive = false;
        break;
      }
      cur = t;
      for (auto g : view.states[t].finalizers) last[g] = v;
      if (dead(t)) alive = false;
    }
    if (alive) end = cur;
    std::string out = "P" + (end ? list(view.states[*end].futures) : std::string("X"));
    if (!end) out = "X";
    if (last.empty()) return out;
    // Suffix structure after each completion, per this state alone.
    struct Node {
      std::optional<std::size_t> end;
      std::vector<std::pair<std::size_t, std::size_t>> edges;
      std::optional<ds::BitSet> dis;
    };
    std::map<std::size_t, Node> nodes;
    std::map<std::size_t, std::vector<std::size_t>> targets;
    for (auto [g, d] : last) targets[d].push_back(g);
    std::vector<std::size_t> work;
    for (auto& [d, gs] : targets) {
      if (d >= m) continue;
      ds::BitSet dis = follows[gs[0]];
      for (std::size_t k = 1; k < gs.size(); ++k) dis.intersect_with(follows[gs[k]]);
      nodes[d].dis = dis;
      work.push_back(d);
    }
    for (std::size_t w = 0; w < work.size(); ++w) {
      const std::size_t q = work[w];
      std::vector<std::size_t> order;
      std::map<std::size_t, std::size_t> off;
      std::size_t c = view.start;
      for (auto g : view.states[c].finalizers)
        if (!off.count(g)) order.push_back(g), off[g] = 0;
      bool ok = true;
      for (std::size_t o = 1; q + o <= m; ++o) {
        if (dead(c)) {
          ok = false;
          break;
        }
        const auto t = next(c, static_cast<std::uint8_t>(token[q + o - 1]));
        if (t == kNoTransition) {
          ok = false;
          break;
        }
        c = t;
        for (auto g : view.states[t].finalizers) {
          if (!off.count(g)) order.push_back(g);
          off[g] = o;
        }
      }
      if (ok && dead(c)) ok = false;
      Node& node = nodes[q];
      if (ok) node.end = c;
      for (auto g : order) {
        if (off[g] == 0) continue;
        const std::size_t e = q + off[g];
        node.edges.emplace_back(g, e);
        if (e < m && !nodes.count(e)) {
          nodes[e];
          work.push_back(e);
        }
      }
    }
    for (auto& [q, node] : nodes) {  // ascending depth
      for (auto [g, e] : node.edges) {
        if ((node.dis && node.dis->get(g)) || e >= m) continue;
        auto& child = nodes[e].dis;
        if (child) {
          child->intersect_with(follows[g]);
        } else {
          child = follows[g];
        }
      }
    }
    std::map<std::size_t, std::string> text;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      const Node& node = it->second;
      std::string s = "(" + completion(node.end, node.dis);
      for (auto [g, e] : node.edges) {
        if (node.dis && node.dis->get(g)) continue;
        s += " " + std::to_string(g) + ":" + (e < m ? text[e] : std::string("E"));
      }
      text[it->first] = s + ")";
    }
    out += "{";
    for (auto [g, d] : last) out += std::to_string(g) + ":" + (d < m ? text[d] : std::string("E")) + ";";
    return out + "}";
  }

  TokenClasses classes(std::span<const std::string_view> strings, std::span<const std::size_t> states) const {
    std::map<std::vector<std::string>, std::vector<std::size_t>> buckets;
    for (std::size_t t = 0; t < strings.size(); ++t) {
      std::vector<std::string> key;
      for (auto s : states) key.push_back(outcome(s, strings[t]));
      buckets[key].push_back(t);
    }
    TokenClasses out;
    for (auto& [key, members] : buckets) out.push_back(members);
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct RandomCase {
  TokenizerView view;
  DisallowedFollows follows;
  std::vector<std::string> tokens;
  std::vector<std::size_t> initial;
};

RandomCase random_case(std::uint32_t seed, bool with_follows) {
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  RandomCase rc;
  const std::size_t n = pick(2, 7);
  const std::size_t groups = pick(1, 4);
  const std::string alphabet = "abc";
  std::vector<std::uint32_t> table(n * 256, kNoTransition);
  for (std::size_t s = 0; s < n; ++s) {
    FlatDfaState st;
    for (std::size_t g = 0; g < groups; ++g) {
      if (pick(0, 3) == 0) st.finalizers.push_back(g);
      if (pick(0, 2) != 0) st.futures.push_back(g);
    }
    rc.view.states.push_back(st);
    for (char ch : alphabet) {
      if (pick(0, 4) != 0) table[s * 256 + static_cast<std::uint8_t>(ch)] = static_cast<std::uint32_t>(pick(0, n - 1));
    }
  }
  rc.view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  rc.view.start = 0;
  if (with_follows) {
    for (std::size_t g = 0; g < groups; ++g) {
      ds::BitSet row(groups);
      for (std::size_t h = 0; h < groups; ++h)
        if (pick(0, 2) == 0) row.set(h);
      rc.follows[static_cast<std::uint32_t>(g)] = row;
    }
  }
  const std::size_t tokens = pick(1, 40);
  for (std::size_t t = 0; t < tokens; ++t) {
    std::string s;
    const std::size_t len = pick(0, 5);
    for (std::size_t k = 0; k < len; ++k) s += alphabet[pick(0, 2)];
    rc.tokens.push_back(s);
  }
  for (std::size_t s = 0; s < n; ++s)
    if (pick(0, 2) != 0) rc.initial.push_back(s);
  return rc;
}

TokenClasses sorted(TokenClasses c) {
  std::sort(c.begin(), c.end());
  return c;
}

TEST(VocabEquivalenceEngine, AgreesWithDirectSimulationOnRandomTokenizers) {
  for (bool with_follows : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
      const RandomCase rc = random_case(seed, with_follows);
      std::vector<std::string_view> strings(rc.tokens.begin(), rc.tokens.end());
      Reference ref{rc.view, normalize_disallowed_follows(dfa_num_groups(rc.view.states), rc.follows),
                    dfa_num_groups(rc.view.states)};
      // The reference judges every state on its own, which is what the engine
      // does with one state per batch.
      VocabEquivalenceOptions one;
      one.batch_size = 1;
      const auto got = find_vocab_equivalence_classes(rc.view, strings, rc.initial, rc.follows, one).classes;
      ASSERT_EQ(got, ref.classes(strings, rc.initial)) << "seed=" << seed << " follows=" << with_follows;
      ASSERT_EQ(got, sorted(got)) << "classes must come in order of their smallest member";
    }
  }
}

TEST(VocabEquivalenceEngine, BatchSizeAndByteClassesDoNotChangeClasses) {
  for (bool with_follows : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
      const RandomCase rc = random_case(seed, with_follows);
      std::vector<std::string_view> strings(rc.tokens.begin(), rc.tokens.end());
      VocabEquivalenceOptions one;
      one.batch_size = 1;
      const auto expected = find_vocab_equivalence_classes(rc.view, strings, rc.initial, rc.follows, one).classes;
      for (std::size_t batch : {2u, 3u, 64u}) {
        VocabEquivalenceOptions opt;
        opt.batch_size = batch;
        EXPECT_EQ(find_vocab_equivalence_classes(rc.view, strings, rc.initial, rc.follows, opt).classes, expected)
            << "seed=" << seed << " batch=" << batch << " follows=" << with_follows;
      }
      // One class per byte: the engine must not depend on byte grouping.
      VocabEquivalenceOptions identity;
      identity.byte_classes.emplace();
      for (int b = 0; b < 256; ++b) (*identity.byte_classes)[b] = static_cast<std::uint8_t>(b);
      EXPECT_EQ(find_vocab_equivalence_classes(rc.view, strings, rc.initial, rc.follows, identity).classes, expected)
          << "seed=" << seed;
    }
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence
