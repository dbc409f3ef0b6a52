#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/terminal_dwa/equivalence_analysis/diagnostics.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"
#include "kestrix/terminal_dwa/equivalence_analysis/factor_plan.h"
#include "src/equivalence_analysis/testing_hooks.h"

namespace kestrix::terminal_dwa::equivalence {
namespace {

using base::testing::ScopedEnv;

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


// ---------------------------------------------------------------------------
// Tokenizers compiled from terminal expressions, over real vocabulary tokens.

lexer::Tokenizer tokenizer_of(const std::vector<std::string>& patterns) {
  std::vector<lexer::Expr> exprs;
  for (const auto& p : patterns) exprs.push_back(lexer::parse_regex(p, false));
  return lexer::build_regex(exprs).into_tokenizer(static_cast<std::uint32_t>(patterns.size()), nullptr);
}

const std::vector<std::string> kJsonTerminals = {
    R"("([^"\\]|\\.)*")", R"(-?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?)", R"([ \t\n\r]+)", R"(\{)", R"(\})", R"(\[)",
    R"(\])", ",", ":", "true", "false", "null"};
const std::vector<std::string> kCLikeTerminals = {
    "[A-Za-z_][A-Za-z0-9_]*", "[0-9]+", R"([ \t\n]+)", "if", "else", "while", "return", R"(\+\+?)", "==?",
    R"(\(|\)|\{|\}|;)", R"(//[^\n]*)", R"(/\*([^*]|\*[^/])*\*/)"};

std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A sample of the real vocabulary when the shared data is present, else a
// small hand list of typical pieces.
std::vector<std::string> vocabulary_sample(std::size_t limit) {
  for (const char* path : {"../shared/data/vocab/cl100k_base.tiktoken", "../../../../shared/data/vocab/cl100k_base.tiktoken",
                           "/work/wt/shared/data/vocab/cl100k_base.tiktoken"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::vector<std::string> out;
    std::string line;
    std::size_t index = 0;
    while (std::getline(in, line) && out.size() < limit) {
      // Every 23rd entry spreads the sample over the whole vocabulary.
      if (index++ % 23 != 0) continue;
      out.push_back(base64_decode(line.substr(0, line.find(' '))));
    }
    if (!out.empty()) return out;
  }
  return {"{", "}", "\"", "\":", " \"", "true", "null", "12", "3.5", "e+", " if", "if", "else", "//", "/*", "*/",
          "\n", "  ", "x", "_y", "==", "=", "++", "+", "(", ");", "\\\"", "-", "e", "a b"};
}

TEST(VocabEquivalenceEngine, AgreesWithDirectSimulationOnCompiledTokenizers) {
  const auto vocab = vocabulary_sample(1500);
  std::vector<std::string_view> strings(vocab.begin(), vocab.end());
  for (const auto* terminals : {&kJsonTerminals, &kCLikeTerminals}) {
    const lexer::Tokenizer tokenizer = tokenizer_of(*terminals);
    const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
    std::vector<std::size_t> states(view.num_states());
    for (std::size_t s = 0; s < states.size(); ++s) states[s] = s;
    // Whitespace may not follow whitespace, as a grammar's ignore terminal.
    DisallowedFollows follows;
    ds::BitSet ws(terminals->size());
    ws.set(2);
    follows[2] = ws;
    for (const DisallowedFollows* table : {static_cast<const DisallowedFollows*>(&follows), static_cast<const DisallowedFollows*>(nullptr)}) {
      const DisallowedFollows none;
      const DisallowedFollows& df = table != nullptr ? *table : none;
      Reference ref{view, normalize_disallowed_follows(dfa_num_groups(view.states), df), dfa_num_groups(view.states)};
      const auto expected = ref.classes(strings, states);
      for (std::size_t batch : {1u, 0u}) {
        VocabEquivalenceOptions opt;
        opt.batch_size = batch;
        const auto got = find_vocab_equivalence_classes(view, strings, states, df, opt).classes;
        EXPECT_EQ(got, expected) << "terminals=" << terminals->size() << " batch=" << batch;
      }
      // The factorisation, forced (with its strict reference on) and off.
      ScopedEnv strict("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE", "1");
      for (std::uint8_t mode : {0, 2}) {
        VocabEquivalenceOptions opt;
        opt.first_transition_factor = mode;
        const auto got = find_vocab_equivalence_classes(view, strings, states, df, opt);
        EXPECT_EQ(got.classes, expected) << "terminals=" << terminals->size() << " mode=" << int{mode};
        EXPECT_EQ(got.factor_plan_used, mode == 2) << "terminals=" << terminals->size();
      }
      // The classes are real: far fewer than tokens, more than one.
      EXPECT_GT(expected.size(), 1u);
      EXPECT_LT(expected.size(), strings.size());
    }
  }
}

TEST(VocabEquivalenceEngine, TrivialPartitionsAndInputChecks) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"ab", "a[0-9]+"});
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  const std::vector<std::string_view> tokens = {"a", "ab", "ab", "a1", "a22", "", "x"};
  const std::vector<std::size_t> start = {view.start};
  struct Case {
    const char* name;
    std::vector<std::string_view> strings;
    std::vector<std::size_t> states;
    TokenClasses expected;
  };
  const Case cases[] = {
      {"no strings give one empty class", {}, start, {{}}},
      {"no states give one class of all tokens", tokens, {}, {{0, 1, 2, 3, 4, 5, 6}}},
      // "ab" twice shares a class; "a1" and "a22" both complete the number
      // at their end and stay alive in it; "a" completes nothing and can
      // still become either terminal, exactly like the empty token; "x" dies.
      {"from the start state", tokens, start, {{0, 5}, {1, 2}, {3, 4}, {6}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_vocab_equivalence_classes(view, c.strings, c.states, {}).classes, c.expected) << c.name;
  }
  // A state with nothing left to complete treats every token alike.
  TokenizerView dead_view = view;
  dead_view.states.push_back({});
  auto table = *view.flat_trans;
  table.resize(table.size() + 256, kNoTransition);
  dead_view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  const std::vector<std::size_t> dead_state = {view.num_states()};
  EXPECT_EQ(find_vocab_equivalence_classes(dead_view, tokens, dead_state, {}).classes,
            (TokenClasses{{0, 1, 2, 3, 4, 5, 6}}));

  struct Bad {
    std::size_t state;
    std::string message;
  };
  const std::size_t n = view.num_states();
  const Bad bad[] = {
      {n, fmt::format("vocabulary-equivalence input state is outside the analysis-view domain: position=1 state={} "
                      "state_count={} sentinel=false token_count=7",
                      n, n)},
      {0xFFFFFFFFu, fmt::format("vocabulary-equivalence input state is outside the analysis-view domain: position=1 "
                                "state=4294967295 state_count={} sentinel=true token_count=7",
                                n)},
  };
  for (const auto& b : bad) {
    const std::vector<std::size_t> states = {view.start, b.state};
    try {
      (void)find_vocab_equivalence_classes(view, tokens, states, {});
      ADD_FAILURE() << "expected an internal invariant failure for state " << b.state;
    } catch (const base::InternalInvariantViolation& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

TEST(VocabEquivalenceSignatures, FixedValuesAndFolding) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"ab"});
  const Dfa dfa = build_dfa_with_group_filter(TokenizerView::from_tokenizer(tokenizer), {}, std::nullopt, std::nullopt);
  SignatureScratch scratch;
  const std::uint8_t kill[] = {'z'};
  // An empty batch is the seed; a token that kills every state without
  // completing anything folds the value of no state once per state.
  EXPECT_EQ(token_signature(dfa, kill, {}, scratch), kSignatureSeed);
  const std::vector<std::size_t> three = {dfa.start, dfa.start, dfa.start};
  const std::uint64_t dead3[] = {dfa.dead_completion, dfa.dead_completion, dfa.dead_completion};
  EXPECT_EQ(token_signature(dfa, kill, three, scratch), fold_signature(dead3));
  EXPECT_EQ(dfa.dead_completion, hashing::dead_completion_hash());
  // The list hash is the word hash of (1, length, ids...), the value of no
  // state that of (0).
  const std::size_t ids[] = {3, 7};
  const std::uint64_t list_words[] = {1, 2, 3, 7};
  const std::uint64_t zero[] = {0};
  EXPECT_EQ(hashing::list_hash(ids), hashing::word_hash(list_words));
  EXPECT_EQ(hashing::dead_completion_hash(), hashing::word_hash(zero));
}

TEST(VocabEquivalenceSignatures, TrieWalkMatchesPerTokenPath) {
  for (bool with_follows : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
      const RandomCase rc = random_case(seed, with_follows);
      std::vector<std::string_view> strings(rc.tokens.begin(), rc.tokens.end());
      const Dfa dfa = build_dfa_with_group_filter(rc.view, rc.follows, std::nullopt, std::nullopt);
      const auto order = lexical_token_order(strings);
      for (std::size_t i = 1; i < order.size(); ++i) {
        ASSERT_TRUE(strings[order[i - 1]] < strings[order[i]] ||
                    (strings[order[i - 1]] == strings[order[i]] && order[i - 1] < order[i]));
      }
      // Any chunk position: the whole order, and its second half alone;
      // shared or per-completion suffix hashing; sparse or full-row finish.
      const std::span<const std::size_t> whole(order);
      struct Restore {
        ~Restore() { testing_hooks::set_walk_variants(-1, -1); }
      } restore;
      // The reference: the per-token path with per-completion hashing.
      testing_hooks::set_walk_variants(0, 1);
      std::vector<std::uint64_t> expected(strings.size());
      {
        SignatureScratch scratch;
        for (std::size_t t = 0; t < strings.size(); ++t) {
          const auto* p = reinterpret_cast<const std::uint8_t*>(strings[t].data());
          expected[t] = token_signature(dfa, {p, strings[t].size()}, rc.initial, scratch);
        }
      }
      for (int dense : {1, 0}) {
        for (int sparse : {1, 0}) {
          testing_hooks::set_walk_variants(dense, sparse);
          for (auto chunk : {whole, whole.subspan(order.size() / 2)}) {
            SignatureScratch scratch;
            for (const auto& [t, sig] : trie_walk_chunk_signatures(dfa, strings, chunk, rc.initial)) {
              const auto* p = reinterpret_cast<const std::uint8_t*>(strings[t].data());
              ASSERT_EQ(sig, expected[t]) << "seed=" << seed << " token=" << strings[t] << " dense=" << dense
                                          << " sparse=" << sparse;
              ASSERT_EQ(token_signature(dfa, {p, strings[t].size()}, rc.initial, scratch), expected[t])
                  << "per-token path, seed=" << seed << " dense=" << dense;
            }
          }
        }
      }
    }
  }
}

TEST(VocabEquivalenceDfa, ByteClassesGroupIdenticalColumnsOnly) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"[ab]c", "d"});
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  const auto classes = compute_byte_classes(view);
  EXPECT_EQ(classes['a'], classes['b']);
  for (std::uint8_t x : {'a', 'c', 'd'}) {
    for (std::uint8_t y : {'a', 'c', 'd', 'z'}) {
      if (x != y) EXPECT_NE(classes[x], classes[y]) << x << " " << y;
    }
  }
  EXPECT_EQ(classes['z'], classes[0]);
  // All bytes without a transition anywhere share one class.
  const Dfa dfa = build_dfa_with_group_filter(view, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(dfa.num_classes, 4u);
  for (std::size_t s = 0; s < dfa.num_states; ++s) {
    for (int b = 0; b < 256; ++b) EXPECT_EQ(dfa.step(s, static_cast<std::uint8_t>(b)), view.next(s, static_cast<std::uint8_t>(b)));
  }
}

TEST(VocabEquivalenceDfa, GroupFilterAndDisallowedRows) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"a", "b", "c"});
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  DisallowedFollows follows;
  ds::BitSet row(5);
  row.set(1);
  row.set(4);  // beyond the group count: dropped
  follows[0] = row;
  follows[9] = row;  // unknown group: dropped
  const Dfa dfa = build_dfa_with_group_filter(view, follows, std::nullopt, std::vector<bool>{true, false});
  EXPECT_EQ(dfa.num_groups, 3u);
  ASSERT_EQ(dfa.disallowed_follows.size(), 3u);
  EXPECT_EQ(dfa.disallowed_follows[0].to_vec(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(dfa.disallowed_follows[1].is_zero());
  // Only group 0 passes the filter (group 2 lies past its end).
  for (std::size_t s = 0; s < dfa.num_states; ++s) {
    for (auto g : dfa.finalizers[s]) EXPECT_EQ(g, 0u);
    for (auto g : dfa.futures[s]) EXPECT_EQ(g, 0u);
  }
  // With group 0 alone observed, "b" and "c" both just kill the start state.
  const std::vector<std::string_view> tokens = {"a", "b", "c"};
  const std::vector<std::size_t> start = {view.start};
  VocabEquivalenceOptions opt;
  opt.group_filter = std::vector<bool>{true, false};
  EXPECT_EQ(find_vocab_equivalence_classes(view, tokens, start, {}, opt).classes, (TokenClasses{{0}, {1, 2}}));
  EXPECT_EQ(find_vocab_equivalence_classes(view, tokens, start, {}).classes, (TokenClasses{{0}, {1}, {2}}));
}

TEST(TokenizerViews, FilteredCopyCutsDeadStates) {
  const lexer::Tokenizer tokenizer = tokenizer_of({"ab", "c"});
  const TokenizerView full = TokenizerView::from_tokenizer(tokenizer);
  const std::vector<bool> only_c = {false, true};
  const TokenizerView filtered = TokenizerView::from_tokenizer_filtered(tokenizer, only_c);
  ASSERT_EQ(full.num_states(), filtered.num_states());
  for (std::size_t s = 0; s < full.num_states(); ++s) {
    const auto& rec = filtered.states[s];
    for (auto g : rec.finalizers) EXPECT_EQ(g, 1u);
    for (auto g : rec.futures) EXPECT_EQ(g, 1u);
    for (int b = 0; b < 256; ++b) {
      const auto t = filtered.next(s, static_cast<std::uint8_t>(b));
      if (!rec.live()) EXPECT_EQ(t, kNoTransition);
      if (t != kNoTransition) {
        EXPECT_TRUE(filtered.states[t].live());
        EXPECT_EQ(t, full.next(s, static_cast<std::uint8_t>(b)));
      }
    }
  }
  // Only "c" remains walkable from the start.
  EXPECT_EQ(filtered.next(filtered.start, 'a'), kNoTransition);
  EXPECT_NE(filtered.next(filtered.start, 'c'), kNoTransition);
  // A table of the wrong length is a broken invariant.
  std::vector<std::uint32_t> short_table(255, kNoTransition);
  EXPECT_THROW((void)project_filtered_transition_topology(filtered.states, short_table),
               base::InternalInvariantViolation);

  // Over a table the caller holds: shared as it is, or projected once.
  const TokenizerView shared = TokenizerView::from_flat_trans(tokenizer, full.flat_trans);
  EXPECT_EQ(shared.flat_trans, full.flat_trans) << "the unfiltered form shares the table";
  EXPECT_EQ(shared.states, full.states);
  const TokenizerView projected = TokenizerView::new_filtered_from_flat_trans(full.flat_trans, tokenizer, only_c);
  EXPECT_NE(projected.flat_trans, full.flat_trans);
  EXPECT_EQ(*projected.flat_trans, *filtered.flat_trans);
  EXPECT_EQ(projected.states, filtered.states);
  try {
    (void)TokenizerView::from_flat_trans(tokenizer, std::make_shared<const std::vector<std::uint32_t>>(short_table));
    ADD_FAILURE() << "a short table must fail";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), fmt::format("flat table of 255 entries for {} tokenizer states", full.num_states()));
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence

namespace kestrix::terminal_dwa::equivalence {
namespace {

// A scrambled view of `n` states over the bytes a..z: every state can still
// complete any of 5 groups and finalizes one of them.
TokenizerView scrambled_view(std::size_t n) {
  TokenizerView view;
  std::vector<std::uint32_t> table(n * 256, kNoTransition);
  for (std::size_t s = 0; s < n; ++s) {
    view.states.push_back({{s % 5}, {0, 1, 2, 3, 4}});
    for (std::size_t b = 'a'; b <= 'z'; ++b) {
      if ((s + b) % 7 != 0) table[s * 256 + b] = static_cast<std::uint32_t>((s * 31 + b * 17) % n);
    }
  }
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  return view;
}

TEST(VocabIdentityProbe, AnswersOnlyWhereItApplies) {
  std::mt19937 rng(7);
  auto tokens_of = [&](std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t t = 0; t < count; ++t) {
      std::string s;
      for (std::size_t k = 0; k < 6; ++k) s += static_cast<char>('a' + rng() % 26);
      out.push_back(s);
    }
    return out;
  };
  auto states_of = [](std::size_t count) {
    std::vector<std::size_t> out(count);
    for (std::size_t s = 0; s < count; ++s) out[s] = s;
    return out;
  };
  struct Case {
    const char* name;
    std::size_t view_states, tokens, states;
    bool duplicate;
    bool answers;
  };
  const Case cases[] = {
      {"applies", 600, 40, 300, false, true},
      {"65 tokens", 600, 65, 300, false, false},
      {"63 states", 600, 40, 63, false, false},
      {"64 tokens x 127 states", 600, 64, 127, false, false},
      {"64 tokens x 128 states", 600, 64, 128, false, true},
      {"511 view states", 511, 40, 300, false, false},
      {"byte-identical tokens tie", 600, 40, 300, true, false},
  };
  for (const auto& c : cases) {
    const TokenizerView view = scrambled_view(c.view_states);
    auto vocab = tokens_of(c.tokens);
    if (c.duplicate) vocab.back() = vocab.front();
    std::vector<std::string_view> strings(vocab.begin(), vocab.end());
    const auto states = states_of(c.states);
    const auto answer = try_pre_dfa_singleton_identity_probe(view, strings, states, {}, std::nullopt, false);
    EXPECT_EQ(answer.has_value(), c.answers) << c.name;
    // Whatever the probe says, the engine's classes are those of the full
    // analysis without it.
    VocabEquivalenceOptions off;
    off.singleton_probe = false;
    const auto full = find_vocab_equivalence_classes(view, strings, states, {}, off).classes;
    EXPECT_EQ(find_vocab_equivalence_classes(view, strings, states, {}).classes, full) << c.name;
    if (answer) {
      EXPECT_EQ(answer->classes, full) << c.name;
      EXPECT_EQ(full.size(), strings.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence

namespace kestrix::terminal_dwa::equivalence {
namespace {

// `n` states in blocks of 10: 'a' cycles inside a block, 'b' jumps to the
// next block. Strings of 'a' alone reach little of the view.
TokenizerView block_view(std::size_t n) {
  TokenizerView view;
  std::vector<std::uint32_t> table(n * 256, kNoTransition);
  for (std::size_t s = 0; s < n; ++s) {
    view.states.push_back({{s % 3}, {0, 1, 2}});
    const std::size_t block = s / 10 * 10;
    const std::size_t in_block = std::min<std::size_t>(10, n - block);
    table[s * 256 + 'a'] = static_cast<std::uint32_t>(block + (s - block + 1) % in_block);
    table[s * 256 + 'b'] = static_cast<std::uint32_t>((s + 10) % n);
  }
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  return view;
}

TEST(VocabEquivalenceCompaction, FewStringsOverALargeView) {
  auto strings_of = [](std::size_t count, bool with_b) {
    std::vector<std::string> out;
    for (std::size_t t = 0; t < count; ++t) out.push_back(std::string(t % 7, 'a') + (with_b && t == 0 ? "b" : ""));
    return out;
  };
  struct Case {
    const char* name;
    std::size_t view_states, strings;
    bool with_b, empty_only, filter, cache, compacted;
  };
  const Case cases[] = {
      {"16 strings, 512 states", 512, 16, false, false, false, false, true},
      {"17 strings", 512, 17, false, false, false, false, false},
      {"511 states", 511, 16, false, false, false, false, false},
      {"only empty strings", 600, 3, false, true, false, false, false},
      {"a group filter", 600, 16, false, false, true, false, false},
      {"a cache", 600, 16, false, false, false, true, false},
      {"bytes that reach every state", 600, 16, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    const TokenizerView view = block_view(c.view_states);
    auto vocab = c.empty_only ? std::vector<std::string>(c.strings) : strings_of(c.strings, c.with_b);
    std::vector<std::string_view> strings(vocab.begin(), vocab.end());
    const std::vector<std::size_t> states = {0, 55, 203};
    VocabEquivalenceOptions opt;
    if (c.filter) opt.group_filter = std::vector<bool>{true, true, true};
    if (c.cache) opt.dfa_cache = std::make_shared<SharedVocabAnalysisDfaCache>();
    const auto got = find_vocab_equivalence_classes(view, strings, states, {}, opt);
    EXPECT_EQ(got.view_compacted, c.compacted) << c.name;
    Reference ref{view, normalize_disallowed_follows(3, {}), 3};
    EXPECT_EQ(got.classes, ref.classes(strings, states)) << c.name;
  }
}

TEST(VocabEquivalenceCompaction, ManyStatesAndStrings) {
  const TokenizerView view = block_view(6000);
  // 30 distinct strings of 'a', repeated: the classes of the repetitions
  // follow from those of the distinct strings, computed on the full DFA.
  std::vector<std::string> distinct;
  for (std::size_t k = 0; k < 30; ++k) distinct.push_back(std::string(k, 'a'));
  std::vector<std::string_view> distinct_views(distinct.begin(), distinct.end());
  for (std::size_t count : {499u, 500u}) {
    std::vector<std::size_t> states;
    for (std::size_t s = 0; s < count; ++s) states.push_back(s * 10 % 6000 + s % 10);
    const auto reference = find_vocab_equivalence_classes(view, distinct_views, states, {});
    EXPECT_FALSE(reference.dfa_compacted);
    std::vector<std::size_t> class_of(distinct.size());
    for (std::size_t c = 0; c < reference.classes.size(); ++c)
      for (auto t : reference.classes[c]) class_of[t] = c;

    std::vector<std::string_view> strings;
    for (std::size_t t = 0; t < 20000; ++t) strings.push_back(distinct_views[t % distinct.size()]);
    const auto got = find_vocab_equivalence_classes(view, strings, states, {});
    EXPECT_EQ(got.dfa_compacted, count == 500) << count;
    if (count == 500) EXPECT_LT(got.effective_states, got.original_states);
    TokenClasses expected(reference.classes.size());
    for (std::size_t t = 0; t < strings.size(); ++t) expected[class_of[t % distinct.size()]].push_back(t);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got.classes, expected) << count;
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence

namespace kestrix::terminal_dwa::equivalence {
namespace {

// 0 -a-> 1, 0 -b-> 2, 1 and 2 alike (finalize group 0) with 'c' loops to
// themselves and 'd' to 3; 3 has no groups (dead).
TokenizerView quotient_fixture() {
  TokenizerView view;
  view.states = {{{}, {0}}, {{0}, {0}}, {{0}, {0}}, {{}, {}}};
  std::vector<std::uint32_t> table(4 * 256, kNoTransition);
  table[0 * 256 + 'a'] = 1;
  table[0 * 256 + 'b'] = 2;
  table[1 * 256 + 'c'] = 1;
  table[2 * 256 + 'c'] = 2;
  table[1 * 256 + 'd'] = 3;
  table[2 * 256 + 'e'] = 3;
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  return view;
}

TEST(TokenizerViews, QuotientByStateMap) {
  const TokenizerView view = quotient_fixture();
  const auto map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 1, 2}, 3);
  const TokenizerView q = TokenizerView::quotient_by_state_map(view, map);
  ASSERT_EQ(q.num_states(), 3u);
  EXPECT_EQ(q.start, 0u);
  EXPECT_EQ(q.next(0, 'a'), 1u);
  EXPECT_EQ(q.next(0, 'b'), 1u);
  EXPECT_EQ(q.next(1, 'c'), 1u);  // the self-loop survives
  EXPECT_EQ(q.next(1, 'd'), kNoTransition);  // into the dead class: cut
  EXPECT_EQ(q.states[1], view.states[1]);

  struct Bad {
    const char* name;
    artifact::ManyToOneIdMap map;
    std::string message;
  };
  auto with_reps = [](std::vector<std::uint32_t> o2i, std::uint32_t n, std::vector<std::uint32_t> reps) {
    return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(o2i), n, std::move(reps));
  };
  const Bad bad[] = {
      {"representative outside", with_reps({0, 1, 1, 2}, 3, {0, 9, 3}), "invalid quotient representative"},
      {"unmapped target", with_reps({0, artifact::kUnmapped, 1, 2}, 3, {0, 2, 3}), "quotient target must be mapped"},
      {"unmapped start", with_reps({artifact::kUnmapped, 0, 0, 1}, 2, {1, 3}), "quotient start state must be mapped"},
  };
  for (const auto& b : bad) {
    try {
      (void)TokenizerView::quotient_by_state_map(view, b.map);
      ADD_FAILURE() << b.name;
    } catch (const base::InternalInvariantViolation& e) {
      EXPECT_EQ(e.message(), b.message) << b.name;
    }
  }
}

TEST(TokenizerViews, RelevantByteCongruence) {
  const TokenizerView view = quotient_fixture();
  std::array<bool, 256> abc{};
  abc['a'] = abc['b'] = abc['c'] = true;
  std::array<bool, 256> with_d = abc;
  with_d['d'] = true;
  const auto merged = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 1, 2}, 3);
  const auto fine = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 2, 3}, 4);
  const auto wrong_length = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 1, 1}, 2);
  const auto empty = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      {artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped}, 0);
  const auto foreign_rep =
      artifact::ManyToOneIdMap::from_original_to_internal_with_representatives({0, 1, 1, 2}, 3, {0, 3, 3});
  const auto records_differ = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0, 0, 1, 2}, 3);
  struct Case {
    const char* name;
    const artifact::ManyToOneIdMap* map;
    const std::array<bool, 256>* bytes;
    bool expected;
  };
  const Case cases[] = {
      {"1 and 2 differ only on irrelevant bytes", &merged, &abc, true},
      {"1 and 2 differ on a relevant byte", &merged, &with_d, false},
      {"identity", &fine, &with_d, true},
      {"wrong length", &wrong_length, &abc, false},
      {"no classes", &empty, &abc, true},
      {"representative of another class", &foreign_rep, &abc, false},
      {"members with different records", &records_differ, &abc, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenizerView::is_relevant_byte_congruent(view, *c.map, *c.bytes), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence

namespace kestrix::terminal_dwa::equivalence {
namespace {

TEST(VocabClassExpansion, BackToOriginalPositions) {
  struct Case {
    const char* name;
    TokenClasses reduced;
    std::vector<std::size_t> original_to_reduced;
    std::size_t reduced_count;
    TokenClasses expected;
  };
  const Case cases[] = {
      {"empty set", {}, {}, 0, {}},
      {"shared reduced positions", {{0, 2}, {1}}, {1, 0, 2, 1, 0}, 3, {{0, 3}, {1, 2, 4}}},
      {"a class nobody maps to is dropped", {{0}, {1}, {2}}, {2, 0, 2}, 3, {{0, 2}, {1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_vocab_classes(c.reduced, c.original_to_reduced, c.reduced_count), c.expected) << c.name;
  }
  const std::vector<std::size_t> to_outside = {3};
  EXPECT_THROW((void)expand_vocab_classes({{0}}, to_outside, 1), base::InternalInvariantViolation);
  const std::vector<std::size_t> to_classless = {1};
  EXPECT_THROW((void)expand_vocab_classes({{0}}, to_classless, 2), base::InternalInvariantViolation);

  const std::vector<std::string_view> tokens = {"x", "y", "z"};
  EXPECT_EQ(representative_tokens_for_vocab_classes({{0, 2}, {1}}, tokens), (std::vector<std::string_view>{"x", "y"}));
  EXPECT_TRUE(representative_tokens_for_vocab_classes({}, tokens).empty());

  TokenizerView view;
  view.states = {{{0}, {0}}, {{}, {}}};
  EXPECT_EQ(tokenizer_group_count(view), 1u);
  view.states = {{{}, {}}};
  EXPECT_EQ(tokenizer_group_count(view), 0u);
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence

namespace kestrix::terminal_dwa::equivalence {
namespace {

TEST(VocabDisallowedFollows, NormalisedToDenseRows) {
  auto set = [](std::size_t len, std::vector<std::size_t> members) {
    ds::BitSet b(len);
    for (auto m : members) b.set(m);
    return b;
  };
  auto rows_of = [](const std::vector<ds::BitSet>& rows) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& r : rows) out.push_back(r.to_vec());
    return out;
  };
  const DisallowedFollows sparse = {{2, set(8, {1, 7})}};
  struct Case {
    const char* name;
    DisallowedFollows map;
    std::size_t groups;
    std::vector<std::vector<std::uint64_t>> expected;
  };
  const Case cases[] = {
      {"no groups", sparse, 0, {}},
      {"empty map", {}, 3, {{}, {}, {}}},
      {"members past the count dropped", sparse, 4, {{}, {}, {1}, {}}},
      {"keys past the count ignored", sparse, 2, {{}, {}}},
  };
  for (const auto& c : cases) {
    const auto rows = normalize_disallowed_follows(c.groups, c.map);
    EXPECT_EQ(rows_of(rows), c.expected) << c.name;
    for (const auto& r : rows) EXPECT_EQ(r.len(), c.groups) << c.name;
  }
  // Maps that differ only at or past the count normalise equally.
  const DisallowedFollows other = {{2, set(3, {1})}, {9, set(2, {0})}};
  EXPECT_EQ(normalize_disallowed_follows(4, sparse), normalize_disallowed_follows(4, other));
}

// ---------------------------------------------------------------------------
// First-transition factorisation.

std::optional<std::string> env_value(const char* v) {
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// Random cases without the empty token (which keeps the plan off).
RandomCase random_factor_case(std::uint32_t seed, bool with_follows) {
  RandomCase rc = random_case(seed, with_follows);
  std::erase_if(rc.tokens, [](const std::string& s) { return s.empty(); });
  return rc;
}

TEST(VocabFirstTransitionFactor, AgreesWithDirectSimulationOnRandomTokenizers) {
  std::size_t planned = 0;
  for (bool with_follows : {false, true}) {
    for (std::uint32_t seed = 1; seed <= 400; ++seed) {
      const RandomCase rc = random_factor_case(seed, with_follows);
      if (rc.tokens.empty()) continue;  // one empty class, checked elsewhere
      std::vector<std::string_view> strings(rc.tokens.begin(), rc.tokens.end());
      Reference ref{rc.view, normalize_disallowed_follows(dfa_num_groups(rc.view.states), rc.follows),
                    dfa_num_groups(rc.view.states)};
      const auto expected = ref.classes(strings, rc.initial);
      for (std::size_t batch : {1u, 0u}) {
        VocabEquivalenceOptions forced;
        forced.first_transition_factor = 2;
        forced.batch_size = batch;
        const auto got = find_vocab_equivalence_classes(rc.view, strings, rc.initial, rc.follows, forced);
        ASSERT_EQ(got.classes, expected) << "seed=" << seed << " follows=" << with_follows << " batch=" << batch;
        planned += got.factor_plan_used ? 1 : 0;
      }
      // The preliminary classes refine the exact ones: every one lies inside
      // one exact class.
      VocabEquivalenceOptions prelim;
      prelim.first_transition_factor = 2;
      prelim.preliminary_only = true;
      const auto pre = find_vocab_equivalence_classes(rc.view, strings, rc.initial, rc.follows, prelim).classes;
      std::vector<std::size_t> exact_of(strings.size());
      for (std::size_t k = 0; k < expected.size(); ++k)
        for (auto t : expected[k]) exact_of[t] = k;
      for (const auto& c : pre) {
        for (auto t : c) ASSERT_EQ(exact_of[t], exact_of[c.front()]) << "seed=" << seed;
      }
    }
  }
  EXPECT_GT(planned, 200u) << "the forced plan should be taken on most random cases";
}

TEST(VocabFirstTransitionFactor, PrefixWalkFromSuccessorsEqualsWalkFromStates) {
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    const RandomCase rc = random_factor_case(seed, seed % 2 == 0);
    if (rc.initial.empty()) continue;
    const Dfa dfa = build_dfa_with_group_filter(rc.view, rc.follows, std::nullopt, std::nullopt);
    std::vector<std::string_view> strings(rc.tokens.begin(), rc.tokens.end());
    // Per first byte: the tokens starting with it, and where it leads.
    for (char first : std::string("abc")) {
      std::vector<std::size_t> chunk;
      for (auto t : lexical_token_order(strings))
        if (strings[t][0] == first) chunk.push_back(t);
      std::vector<std::size_t> starts;
      for (auto s : rc.initial) {
        const std::uint32_t t = dfa.dead[s] ? kNoTransition : dfa.step(s, static_cast<std::uint8_t>(first));
        starts.push_back(t == kNoTransition ? kDeadStart : t);
      }
      const auto from_states = trie_walk_chunk_signatures(dfa, strings, chunk, rc.initial);
      const auto from_successors = trie_walk_chunk_signatures_from_prefix(dfa, strings, chunk, starts, 1).first;
      ASSERT_EQ(from_successors, from_states) << "seed=" << seed << " first=" << first;
    }
  }
}

TEST(VocabFirstTransitionFactor, ModesSwitchesAndDeclines) {
  const lexer::Tokenizer tokenizer = tokenizer_of(kCLikeTerminals);
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  std::vector<std::size_t> all(view.num_states());
  for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
  const std::vector<std::string_view> words = {"if", "ix", "iy", "x1", "x2", " ", "  ", "==", "=", "12", "1a"};
  const std::vector<std::size_t> one_state = {view.start};
  struct Case {
    const char* name;
    std::vector<std::string_view> strings;
    std::vector<std::size_t> states;
    std::uint8_t mode;
    std::vector<std::pair<const char*, const char*>> env;
    bool planned;
  };
  const Case cases[] = {
      {"forced mode builds the plan", words, all, 2, {}, true},
      {"mode 0 never factors", words, all, 0, {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR", "1"}}, false},
      {"forced mode ignores the on/off switch", words, all, 2, {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR", " OFF "}}, true},
      {"automatic mode obeys the switch", words, all, 1,
       {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR", " OFF "}, {"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", "1"}},
       false},
      {"automatic mode within a raised work ratio", words, all, 1,
       {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO", "1"}}, true},
      {"automatic mode above the default work ratio", words, all, 1, {}, false},
      {"one state", words, one_state, 2, {}, false},
      {"one token", {"if"}, all, 2, {}, false},
      {"an empty token", {"if", "ix", ""}, all, 2, {}, false},
      {"the trie walk disabled", words, all, 2, {{"KESTRIX_DISABLE_TRIE_WALK", "no"}}, false},
      {"every bucket below the minimum size", words, all, 2,
       {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", "5"}}, false},
      {"a minimum of 1 reads as 2", words, all, 2, {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS", "1"}},
       true},
      {"parallel buckets forced off", words, all, 2, {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "off"}},
       true},
      {"every bucket split into one-token chunks", words, all, 2,
       {{"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS", "on"},
        {"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE", "+1"},
        {"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_MIN_WORK", "0"}},
       true},
  };
  for (const auto& c : cases) {
    VocabEquivalenceOptions plain;
    plain.first_transition_factor = 0;
    const auto expected = find_vocab_equivalence_classes(view, c.strings, c.states, {}, plain).classes;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    VocabEquivalenceOptions opt;
    opt.first_transition_factor = c.mode;
    const auto got = find_vocab_equivalence_classes(view, c.strings, c.states, {}, opt);
    EXPECT_EQ(got.factor_plan_used, c.planned) << c.name;
    EXPECT_EQ(got.classes, expected) << c.name;
  }
  // Without a plan the preliminary answer is one class per token.
  VocabEquivalenceOptions prelim;
  prelim.first_transition_factor = 0;
  prelim.preliminary_only = true;
  EXPECT_EQ(find_vocab_equivalence_classes(view, words, all, {}, prelim).classes.size(), words.size());
}

TEST(VocabFirstTransitionFactor, SwitchReaders) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t min_bucket, chunk;
    std::optional<double> ratio;
    std::optional<bool> parallel;
  };
  const Case cases[] = {
      {nullptr, 2, 1024, std::nullopt, std::nullopt},
      {"", 2, 1024, std::nullopt, false},
      {"1", 2, 1, 1.0, true},
      {"3", 3, 3, 3.0, true},
      {"-3", 2, 1024, std::nullopt, true},
      {"+512", 512, 512, 512.0, true},
      {"0", 2, 0, std::nullopt, false},
      {"99999999999999999999", 2, 1024, 1e20, true},
      {"0.2", 2, 1024, 0.2, true},
      {"inf", 2, 1024, std::nullopt, true},
      {"nan", 2, 1024, std::nullopt, true},
      {" Off ", 2, 1024, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MIN_BUCKET_TOKENS",
                             "KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_TOKEN_CHUNK_SIZE",
                             "KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_MAX_WORK_RATIO",
                             "KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_PARALLEL_BUCKETS"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, env_value(c.value)));
    }
    const std::string label = c.value ? fmt::format("'{}'", c.value) : "unset";
    EXPECT_EQ(first_transition_factor_min_bucket_tokens(), c.min_bucket) << label;
    EXPECT_EQ(first_transition_factor_token_chunk_size(), c.chunk) << label;
    EXPECT_EQ(first_transition_factor_max_work_ratio_override(), c.ratio) << label;
    EXPECT_EQ(first_transition_factor_parallel_buckets_override(), c.parallel) << label;
  }
  // Default ratio: 0.1 only for 1024 to 8192 tokens whose states fit one batch.
  EXPECT_EQ(first_transition_factor_max_work_ratio(1024, 100, 10), 0.1);
  EXPECT_EQ(first_transition_factor_max_work_ratio(8193, 100, 10), 0.05);
  EXPECT_EQ(first_transition_factor_max_work_ratio(2000, 5000, 10), 0.05);
}

TEST(VocabFirstTransitionFactor, StateRefinementCallback) {
  const lexer::Tokenizer tokenizer = tokenizer_of(kCLikeTerminals);
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  std::vector<std::size_t> all(view.num_states());
  for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
  const std::vector<std::string_view> words = {"if", "ix", "iy", "x1", "x2", " ", "  ", "==", "=", "12", "1a"};
  VocabEquivalenceOptions plain;
  plain.first_transition_factor = 0;
  const auto expected = find_vocab_equivalence_classes(view, words, all, {}, plain).classes;

  std::vector<std::size_t> seen_representatives;
  VocabEquivalenceOptions opt;
  opt.first_transition_factor = 2;
  // Every position, each twice: the same classes as without the callback.
  opt.factor_state_refinement = [&](std::span<const std::size_t> reps) {
    seen_representatives.assign(reps.begin(), reps.end());
    std::vector<std::size_t> positions;
    for (std::size_t p = 0; p < all.size(); ++p) positions.insert(positions.end(), {p, p});
    return positions;
  };
  const auto got = find_vocab_equivalence_classes(view, words, all, {}, opt);
  ASSERT_TRUE(got.factor_plan_used);
  EXPECT_EQ(got.classes, expected);
  EXPECT_FALSE(seen_representatives.empty());
  EXPECT_LT(seen_representatives.size(), words.size());
  // The start state alone: only what it tells apart.
  opt.factor_state_refinement = [&](std::span<const std::size_t>) { return std::vector<std::size_t>{view.start}; };
  const std::vector<std::size_t> start = {view.start};
  // Representatives judged from the start only, each standing for its
  // preliminary class: never finer than the exact classes from all states.
  const auto coarse = find_vocab_equivalence_classes(view, words, all, {}, opt).classes;
  EXPECT_LE(coarse.size(), expected.size());

  struct Bad {
    std::vector<std::size_t> positions;
    std::string message;
  };
  const Bad bad[] = {
      {{}, "factor state refinement returned no authority states"},
      {{0, all.size()},
       fmt::format("factor state authority position {} exceeds input state count {}", all.size(), all.size())},
  };
  for (const auto& b : bad) {
    opt.factor_state_refinement = [&](std::span<const std::size_t>) { return b.positions; };
    try {
      (void)find_vocab_equivalence_classes(view, words, all, {}, opt);
      ADD_FAILURE() << "expected a failure for " << b.message;
    } catch (const base::InternalInvariantViolation& e) {
      EXPECT_EQ(e.message(), b.message);
    }
  }
}

TEST(VocabFirstTransitionFactor, StrictReferenceCatchesACollision) {
  const lexer::Tokenizer tokenizer = tokenizer_of(kCLikeTerminals);
  const TokenizerView view = TokenizerView::from_tokenizer(tokenizer);
  std::vector<std::size_t> all(view.num_states());
  for (std::size_t s = 0; s < all.size(); ++s) all[s] = s;
  // "ix" and "if" start alike but differ; a collision would merge them.
  const std::vector<std::string_view> words = {"if", "ix", "==", "=", "ix"};
  ScopedEnv strict("KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR_STRICT_REFERENCE", "1");
  VocabEquivalenceOptions opt;
  opt.first_transition_factor = 2;
  // Honest signatures: the check stays silent.
  const auto honest = find_vocab_equivalence_classes(view, words, all, {}, opt);
  ASSERT_TRUE(honest.factor_plan_used);
  EXPECT_EQ(honest.classes, (TokenClasses{{0}, {1, 4}, {2}, {3}}));
  testing_hooks::set_factor_signature_mask(0);
  struct Restore {
    ~Restore() { testing_hooks::set_factor_signature_mask(~std::uint64_t{0}); }
  } restore;
  try {
    (void)find_vocab_equivalence_classes(view, words, all, {}, opt);
    ADD_FAILURE() << "a forced collision must be caught";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(),
              "first-transition factored vocabulary partition differs from ordinary exact analysis: "
              "factored={[0, 1, 4], [2, 3]} reference={[0], [1, 4], [2], [3]}");
  }
}

TEST(VocabFirstTransitionFactor, LiteralRowQuotient) {
  // States 0..3 over bytes a (class 0) and b (class 1) and everything else:
  // labels come from finalizers/futures; rows list targets per byte.
  struct Row {
    std::vector<std::size_t> fin, fut;
    std::uint32_t a, b;
  };
  auto make = [](const std::vector<Row>& rows) {
    TokenizerView v;
    std::vector<std::uint32_t> table(rows.size() * 256, kNoTransition);
    for (std::size_t s = 0; s < rows.size(); ++s) {
      v.states.push_back({rows[s].fin, rows[s].fut});
      table[s * 256 + 'a'] = rows[s].a;
      table[s * 256 + 'b'] = rows[s].b;
    }
    v.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
    return build_dfa_with_group_filter(v, {}, std::nullopt, std::nullopt);
  };
  const std::uint32_t X = kNoTransition;
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool a_active, b_active;
    const char* rounds;  // KESTRIX_VOCAB_LITERAL_ROW_COARSENING_ROUNDS, nullptr unset
    std::vector<std::uint32_t> classes_by_representative;  // representative state per state
  };
  const Case cases[] = {
      {"one state", {{{}, {0}, 0, 0}}, true, true, nullptr, {0}},
      {"equal rows on the active byte, different on the inactive one",
       {{{}, {0}, 2, 0}, {{}, {0}, 2, 1}, {{0}, {0}, X, X}}, true, false, nullptr, {0, 0, 2}},
      {"the same rows counted on both bytes", {{{}, {0}, 2, 0}, {{}, {0}, 2, 1}, {{0}, {0}, X, X}}, true, true, nullptr,
       {0, 1, 2}},
      // 0 and 1 go to 2 and 3, which are one first-pass class: one class
      // after coarsening, two without.
      {"coarsening merges", {{{}, {0}, 2, X}, {{}, {0}, 3, X}, {{0}, {0}, X, X}, {{0}, {0}, X, X}}, true, false, nullptr,
       {0, 0, 2, 2}},
      {"no coarsening round", {{{}, {0}, 2, X}, {{}, {0}, 3, X}, {{0}, {0}, X, X}, {{0}, {0}, X, X}}, true, false, "00",
       {0, 1, 2, 2}},
      {"an invalid round count still coarsens",
       {{{}, {0}, 2, X}, {{}, {0}, 3, X}, {{0}, {0}, X, X}, {{0}, {0}, X, X}}, true, false, "five", {0, 0, 2, 2}},
      {"dead states with different finalizers", {{{0}, {}, X, X}, {{1}, {}, X, X}}, true, true, nullptr, {0, 1}},
  };
  for (const auto& c : cases) {
    const Dfa dfa = make(c.rows);
    ScopedEnv rounds("KESTRIX_VOCAB_LITERAL_ROW_COARSENING_ROUNDS", env_value(c.rounds));
    std::unique_ptr<bool[]> mask(new bool[dfa.num_classes]);
    for (std::size_t k = 0; k < dfa.num_classes; ++k) mask[k] = false;
    mask[dfa.byte_classes['a']] = c.a_active;
    mask[dfa.byte_classes['b']] = mask[dfa.byte_classes['b']] || c.b_active;
    const auto q = exact_literal_state_row_quotient(dfa, std::span<const bool>(mask.get(), dfa.num_classes), false);
    ASSERT_TRUE(q.has_value()) << c.name;
    std::vector<std::uint32_t> rep;
    for (std::size_t s = 0; s < c.rows.size(); ++s) rep.push_back(static_cast<std::uint32_t>(q->class_representative[q->state_class[s]]));
    EXPECT_EQ(rep, c.classes_by_representative) << c.name;
  }
  const Dfa dfa = make({{{}, {0}, 0, 0}});
  std::unique_ptr<bool[]> wrong(new bool[dfa.num_classes + 1]());
  EXPECT_FALSE(exact_literal_state_row_quotient(dfa, std::span<const bool>(wrong.get(), dfa.num_classes + 1), false))
      << "a mask of the wrong length declines";
}

// ---------------------------------------------------------------------------
// Diagnostics.

TEST(VocabEquivalenceDiagnostics, PairVerificationAndRowCertification) {
  // Six live states looping on 'a' and 'b', except that state 4 has no 'b'.
  TokenizerView view;
  std::vector<std::uint32_t> table(6 * 256, kNoTransition);
  for (std::uint32_t s = 0; s < 6; ++s) {
    view.states.push_back({{}, {0}});
    table[s * 256 + 'a'] = s;
    if (s != 4) table[s * 256 + 'b'] = s;
  }
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  const Dfa dfa = build_dfa_with_group_filter(view, {}, std::nullopt, std::nullopt);
  const std::vector<std::string_view> tokens = {"a", "b", "a"};
  const std::vector<std::size_t> states = {0, 1, 2, 3, 4, 5};
  const std::vector<std::size_t> reported = {10, 11, 12, 13, 14, 15};
  auto without_time = [](std::string line) { return line.substr(0, line.find(" total_ms=")); };
  struct Case {
    std::size_t left, right, batch;
    std::vector<std::size_t> states;
    std::string expected;
  };
  const Case cases[] = {
      {0, 1, 4, states, "[kestrix/profile][vocab_pair_verify] left=0 right=1 result=different witness_state=14 states_checked=5"},
      {0, 1, 0, states, "[kestrix/profile][vocab_pair_verify] left=0 right=1 result=different witness_state=14 states_checked=5"},
      {0, 2, 4, states, "[kestrix/profile][vocab_pair_verify] left=0 right=2 result=equivalent states=6"},
      {1, 1, 4, states, "[kestrix/profile][vocab_pair_verify] left=1 right=1 result=equivalent states=6"},
      {0, 1, 4, {}, "[kestrix/profile][vocab_pair_verify] left=0 right=1 result=equivalent states=0"},
  };
  for (const auto& c : cases) {
    const auto line = vocab_pair_verification_line(dfa, tokens, c.left, c.right, c.states,
                                                   std::span(reported).first(c.states.size()), c.batch);
    EXPECT_EQ(without_time(line), c.expected);
  }
  EXPECT_EQ(vocab_pair_verification_line(dfa, tokens, 3, 0, states, reported, 4),
            "[kestrix/profile][vocab_pair_verify] left=3 right=0 result=invalid states=6 total_ms=0.000");

  const TokenClasses classes = {{0, 2}, {1}};
  EXPECT_EQ(without_time(vocab_row_cert_line(dfa, tokens, states, 4, classes)),
            "[kestrix/profile][vocab_row_cert_diag] states=6 rep_tokens=2 row_classes=2 reduction_pct=66.67 "
            "largest_block=5 singleton_rows=1");
  EXPECT_EQ(without_time(vocab_row_cert_line(dfa, tokens, {}, 4, classes)),
            "[kestrix/profile][vocab_row_cert_diag] states=0 rep_tokens=2 row_classes=0 reduction_pct=0.00 "
            "largest_block=0 singleton_rows=0");
  // Every state its own row.
  const std::vector<std::size_t> two = {0, 4};
  EXPECT_EQ(without_time(vocab_row_cert_line(dfa, tokens, two, 1, classes)),
            "[kestrix/profile][vocab_row_cert_diag] states=2 rep_tokens=2 row_classes=2 reduction_pct=0.00 "
            "largest_block=1 singleton_rows=2");

  // The engine logs the pairs it is asked for, in the caller's state ids,
  // and its classes stay the same.
  const auto plain = find_vocab_equivalence_classes(view, tokens, states, {}).classes;
  ScopedEnv pair("KESTRIX_VOCAB_VERIFY_TOKEN_PAIR", "0,1");
  ScopedEnv from_classes("KESTRIX_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES", "1");
  VocabEquivalenceOptions one;
  one.batch_size = 1;
  ::testing::internal::CaptureStderr();
  const auto logged = find_vocab_equivalence_classes(view, tokens, states, {}, one).classes;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, plain);
  EXPECT_EQ(plain, (TokenClasses{{0, 2}, {1}}));
  // Every state has two distinct targets, so the diversity order keeps ids.
  EXPECT_NE(err.find("left=0 right=1 result=different witness_state=4 states_checked=5"), std::string::npos) << err;
  EXPECT_NE(err.find("left=0 right=2 result=equivalent states=6"), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence
