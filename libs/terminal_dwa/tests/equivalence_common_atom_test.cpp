#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/terminal_dwa/equivalence_analysis/common_atom.h"
#include "kestrix/terminal_dwa/equivalence_analysis/common_atom_suffix.h"
#include "kestrix/vocab/vocab.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

namespace kestrix::terminal_dwa::equivalence {
namespace {

using base::testing::ScopedEnv;
using lexer::Expr;

Expr digit() { return Expr::u8class(ds::U8Set::from_bytes(std::string_view("0123456789"))); }
Expr hex() { return Expr::u8class(ds::U8Set::from_bytes(std::string_view("0123456789abcdef"))); }
Expr lit(std::string_view s) { return Expr::literal(s); }

TEST(CommonAtomFamily, ShapesAndDetection) {
  struct ShapeCase {
    const char* name;
    Expr e;
    std::optional<TerminalShape> expected;
  };
  const ShapeCase shapes[] = {
      {"the bare atom", digit(), TerminalShape{1, 1, 7, std::nullopt, std::nullopt}},
      {"a bounded repeat", Expr::repeat(digit(), 2, 4), TerminalShape{4, 2, 7, std::nullopt, std::nullopt}},
      {"prefix and suffix bytes", Expr::seq({lit("x"), Expr::repeat(digit(), 1, 2), Expr::epsilon(), lit(";")}),
       TerminalShape{2, 1, 7, 'x', ';'}},
      {"two bytes after the repeat", Expr::seq({lit("x"), Expr::repeat(digit(), 1, 2), lit(";;")}), std::nullopt},
      {"the atom twice", Expr::seq({digit(), lit("-"), digit()}), std::nullopt},
      {"a shared wrapper", Expr::shared(Expr::repeat(Expr::shared(digit()), 0, 3)),
       TerminalShape{3, 0, 7, std::nullopt, std::nullopt}},
      {"another atom", Expr::repeat(hex(), 1, 2), std::nullopt},
      {"a literal only", lit("x"), std::nullopt},
  };
  for (const auto& c : shapes) EXPECT_EQ(terminal_shape(7, c.e, digit()), c.expected) << c.name;

  struct FamilyCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, Expr>> terminals;
    bool found;
  };
  const FamilyCase families[] = {
      {"one outer repeat is not a family", {{0, Expr::repeat(digit(), 1, 3)}, {1, digit()}}, false},
      {"two repeats of one atom", {{0, Expr::repeat(digit(), 1, 3)}, {1, Expr::repeat(digit(), 2, 2)}}, true},
      {"a terminal without a shape", {{0, Expr::repeat(digit(), 1, 3)}, {1, Expr::repeat(digit(), 2, 2)}, {2, lit("ab")}},
       false},
  };
  for (const auto& c : families) {
    const auto family = find_common_atom_family(c.terminals);
    EXPECT_EQ(family.has_value(), c.found) << c.name;
    if (family) {
      EXPECT_EQ(family->atom, digit());
      ASSERT_EQ(family->shapes.size(), 2u);
      EXPECT_EQ(family->shapes[1], (TerminalShape{2, 2, 1, std::nullopt, std::nullopt}));
    }
  }
}

TEST(CommonAtomFamily, TraceMachine) {
  auto shape = [](std::optional<std::uint64_t> max, std::optional<std::uint8_t> suffix) {
    return TerminalShape{max, 1, 0, std::nullopt, suffix};
  };
  struct Case {
    const char* name;
    Expr atom;
    std::vector<TerminalShape> shapes;
    bool built;
  };
  const Case cases[] = {
      {"digits with two suffixes", digit(), {shape(3, 0x3B), shape(2, 0x2C)}, true},
      {"an unbounded shape", digit(), {shape(std::nullopt, std::nullopt)}, false},
      {"a nullable atom", Expr::repeat(digit(), 0, 1), {shape(3, std::nullopt)}, false},
      {"a word that prefixes another", Expr::repeat(digit(), 1, 2), {shape(3, std::nullopt)}, false},
      {"a suffix byte that starts an atom", digit(), {shape(3, '5')}, false},
  };
  for (const auto& c : cases) {
    const auto m = build_trace_machine(c.atom, c.shapes);
    EXPECT_EQ(m.has_value(), c.built) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->num_states(), 1u) << "digit{0,} is one looping root";
    for (int b = 0; b < 256; ++b) {
      const std::uint16_t expected = b == 0x2C ? 0 : (b == 0x3B ? 1 : kNoSuffix);
      EXPECT_EQ(m->suffix_index[b], expected) << "byte " << b;
    }
  }
}

TEST(CommonAtomFamily, RootObservations) {
  // t0 = digit{1,3}, t1 = 'x' digit{0,2}, t2 = digit{1,2} ';'
  const auto m = build_trace_machine(digit(), {TerminalShape{3, 1, 0, std::nullopt, std::nullopt},
                                               TerminalShape{2, 0, 1, 'x', std::nullopt},
                                               TerminalShape{2, 1, 2, std::nullopt, ';'}});
  ASSERT_TRUE(m.has_value());
  auto obs = [&](std::string_view w) {
    return root_observation(*m, std::span(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
  };
  struct Case {
    std::string_view w;
    RootObservation expected;
  };
  const Case cases[] = {
      {"", {{0, 1, 2}, {}}},
      {"1", {{0, 2}, {{0, 1}}}},
      {"12;", {{}, {{0, 2}, {2, 3}}}},
      {"1234", {{}, {{0, 3}}}},
      {"x", {{1}, {{1, 1}}}},          // the prefix alone completes a min-0 shape
      {"x12a", {{}, {{1, 3}}}},
      {"a", {{}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(obs(c.w), c.expected) << "w='" << c.w << "'";
}

TEST(CommonAtomPreclasses, ExpandExactClasses) {
  CommonAtomPreclasses pre;
  pre.classes = {{4, 9}, {1}, {7, 2}};
  EXPECT_EQ(pre.expand_exact_classes({{0, 2}, {1}}), (TokenClasses{{1}, {2, 4, 7, 9}}));
  EXPECT_EQ(pre.expand_exact_classes({}), TokenClasses{});
  EXPECT_EQ(pre.expand_exact_classes({{2}}), (TokenClasses{{2, 7}}));
  try {
    (void)pre.expand_exact_classes({{0, 3}});
    ADD_FAILURE() << "an unknown pre-class must fail";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "pre-class 3 outside 3 pre-classes");
  }
  const std::vector<std::string_view> tokens = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  EXPECT_EQ(pre.representative_tokens(tokens), (std::vector<std::string_view>{"e", "b", "h"}));
}

// A grammar of the family, its tokenizer, and a vocabulary over its bytes.
// The first grammar has a prefix shape without atoms (x alone is a word),
// the second a shape with both a prefix and a suffix and two suffix bytes,
// the third a two-byte atom (a trace machine of two states).
std::vector<Expr> family_grammar(int which) {
  if (which == 2) {
    const Expr a = Expr::seq({lit("a"), digit()});
    return {Expr::repeat(a, 1, 2), Expr::seq({lit("x"), Expr::repeat(a, 1, 1)}),
            Expr::seq({Expr::repeat(a, 2, 2), lit(";")})};
  }
  if (which == 0) {
    return {Expr::repeat(digit(), 1, 3), Expr::seq({lit("x"), Expr::repeat(digit(), 0, 2)}),
            Expr::seq({Expr::repeat(digit(), 1, 2), lit(";")})};
  }
  return {Expr::repeat(digit(), 2, 3), Expr::seq({digit(), lit(",")}),
          Expr::seq({lit("x"), Expr::repeat(digit(), 1, 2), lit(";")})};
}

struct Fixture {
  std::vector<Expr> exprs;
  lexer::Tokenizer tokenizer;
  std::vector<std::string> vocab;
  Fixture(std::size_t n, std::uint32_t seed, int grammar = 0) : exprs(family_grammar(grammar)) {
    auto shared = std::make_shared<const std::vector<Expr>>(exprs);
    tokenizer = lexer::build_regex(exprs).into_tokenizer(3, shared);
    std::mt19937 rng(seed);
    const std::string alphabet = "017x;,a";
    for (std::size_t k = 0; k < n; ++k) {
      std::string s;
      const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
      for (std::size_t i = 0; i < len; ++i) s += alphabet[std::uniform_int_distribution<std::size_t>(0, 6)(rng)];
      vocab.push_back(s);
    }
  }
};

TEST(CommonAtomPreclasses, ExactEngineOverRepresentativesEqualsEngineOverAllTokens) {
  for (int grammar : {0, 1, 2}) {
    for (std::uint32_t seed : {11u, 12u, 13u}) {
      SCOPED_TRACE(testing::Message() << "grammar=" << grammar << " seed=" << seed);
      const Fixture f(5000, seed, grammar);
      const std::vector<std::string_view> tokens(f.vocab.begin(), f.vocab.end());
      const std::optional<std::vector<bool>> active = std::vector<bool>{true, true, true};
      const auto pre = try_find_common_atom_preclasses(f.tokenizer, active, tokens);
      ASSERT_TRUE(pre.has_value());
      EXPECT_EQ(pre->active_terminals, 3u);
      EXPECT_EQ(pre->atom_states, grammar == 2 ? 2u : 1u);
      EXPECT_LT(4 * pre->classes.size(), tokens.size());

      const TokenizerView view = TokenizerView::from_tokenizer(f.tokenizer);
      std::vector<std::size_t> states(view.num_states());
      for (std::size_t s = 0; s < states.size(); ++s) states[s] = s;
      const auto exact = find_vocab_equivalence_classes(view, tokens, states, {}).classes;
      const auto reps = pre->representative_tokens(tokens);
      const auto over_reps = find_vocab_equivalence_classes(view, reps, states, {}).classes;
      EXPECT_EQ(pre->expand_exact_classes(over_reps), exact);
      // From the start state alone as well.
      const std::vector<std::size_t> start = {view.start};
      const auto exact_start = find_vocab_equivalence_classes(view, tokens, start, {}).classes;
      const auto reps_start = find_vocab_equivalence_classes(view, reps, start, {}).classes;
      EXPECT_EQ(pre->expand_exact_classes(reps_start), exact_start) << "start only";
    }
  }
}

TEST(CommonAtomPreclasses, Declines) {
  const Fixture f(4096, 5);
  const std::vector<std::string_view> tokens(f.vocab.begin(), f.vocab.end());
  const std::optional<std::vector<bool>> all = std::vector<bool>{true, true, true};
  ASSERT_TRUE(try_find_common_atom_preclasses(f.tokenizer, all, tokens).has_value()) << "4096 tokens proceed";
  struct Case {
    const char* name;
    std::size_t tokens;
    std::optional<std::vector<bool>> active;
    std::optional<std::string> disable;
  };
  const Case cases[] = {
      {"4095 tokens", 4095, all, std::nullopt},
      {"one active terminal", 4096, std::vector<bool>{true, false, false}, std::nullopt},
      {"no active list", 4096, std::nullopt, std::nullopt},
      {"disabled by an empty value", 4096, all, ""},
      {"disabled by 0", 4096, all, "0"},
  };
  for (const auto& c : cases) {
    ScopedEnv disable("KESTRIX_DISABLE_L2P_COMMON_ATOM_PRECLASS", c.disable);
    EXPECT_FALSE(try_find_common_atom_preclasses(f.tokenizer, c.active, std::span(tokens).first(c.tokens)).has_value())
        << c.name;
  }
  struct Limit {
    std::optional<std::string> value;
    std::size_t expected;
  };
  const Limit limits[] = {{std::nullopt, 100000}, {"4095", 100000}, {"letters", 100000}, {"", 100000},
                          {" 5000", 100000},      {"5000", 5000},    {"+5000", 5000}};
  for (const auto& l : limits) {
    ScopedEnv max("KESTRIX_L2P_COMMON_ATOM_MAX_TOKENS", l.value);
    EXPECT_EQ(common_atom_max_tokens(), l.expected) << (l.value ? *l.value : "unset");
  }
  // At the limit the shortcut still runs.
  ScopedEnv max("KESTRIX_L2P_COMMON_ATOM_MAX_TOKENS", "4096");
  EXPECT_TRUE(try_find_common_atom_preclasses(f.tokenizer, all, tokens).has_value());
}

TEST(CommonAtomSuffixUniverse, DenseIdsPerDistinctRest) {
  struct Case {
    const char* name;
    std::vector<std::string_view> tokens;
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> ids;
    std::vector<std::pair<std::size_t, std::size_t>> representatives;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      // b sorts before ab, ab before cb; b and the rests of ab and cb from
      // byte 1 share id 1.
      {"ab, b, cb", {"ab", "b", "cb"}, {0, 3, 5, 8}, {2, 1, 0, 1, 0, 3, 1, 0}, {{0, 2}, {1, 0}, {0, 0}, {2, 0}},
       {0, 1, 2, 2}},
      {"no tokens", {}, {0}, {}, {{0, 0}}, {0}},
      {"the empty token", {""}, {0, 1}, {0}, {{0, 0}}, {0}},
      {"equal tokens", {"xy", "xy"}, {0, 3, 6}, {2, 1, 0, 2, 1, 0}, {{0, 2}, {0, 1}, {0, 0}}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    const auto u = CommonAtomSuffixUniverse::build(c.tokens);
    EXPECT_EQ(u.offsets, c.offsets) << c.name;
    EXPECT_EQ(u.suffix_ids, c.ids) << c.name;
    EXPECT_EQ(u.representatives, c.representatives) << c.name;
    EXPECT_EQ(u.lengths, c.lengths) << c.name;
  }
}

TEST(CommonAtomSuffixUniverse, VocabularyIndexAndViews) {
  auto vocab_of = [](const std::vector<std::string>& words) {
    std::vector<vocab::Vocab::Pair> pairs;
    for (std::size_t k = 0; k < words.size(); ++k)
      pairs.emplace_back(static_cast<vocab::TokenId>(k), vocab::TokenBytes(words[k].begin(), words[k].end()));
    return vocab::Vocab(std::move(pairs));
  };
  const vocab::Vocab parent = vocab_of({"ab", "b", "cb", "x"});
  const vocab::Vocab child = vocab_of({"cb", "ab"});
  const vocab::Vocab grandchild = vocab_of({"ab"});
  const vocab::Vocab orphan = vocab_of({"q"});
  inherit_vocab_suffix_index(orphan, grandchild, {0});
  EXPECT_FALSE(grandchild.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>()) << "nothing to inherit";

  prepare_vocab_suffix_index(parent);
  const auto index = parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->tokens, (std::vector<std::string>{"ab", "b", "cb", "x"}));
  EXPECT_EQ(index->ids_by_length, (std::vector<std::vector<std::uint32_t>>{{0}, {1, 4}, {2, 3}}));
  prepare_vocab_suffix_index(parent);
  EXPECT_EQ(parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>(), index) << "the first stays";

  inherit_vocab_suffix_index(parent, child, {2, 0});
  const auto view = child.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->index, index);
  EXPECT_EQ(view->positions, (std::vector<std::size_t>{2, 0}));
  // A view of a view points at the index directly, positions composed.
  inherit_vocab_suffix_index(child, grandchild, {1});
  const auto composed = grandchild.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>();
  ASSERT_TRUE(composed);
  EXPECT_EQ(composed->index, index);
  EXPECT_EQ(composed->positions, (std::vector<std::size_t>{0}));
}

TEST(CommonAtomPreclasses, FormSelection) {
  const std::string long_token(65, '1');
  const std::vector<std::string_view> small = {"1", "x2"};
  const std::vector<std::string_view> with_long = {"1", long_token};
  struct Case {
    const char* name;
    std::optional<std::string> forced, disabled;
    const std::vector<std::string_view>* tokens;
    bool phased;
  };
  const Case cases[] = {
      {"few tokens", std::nullopt, std::nullopt, &small, false},
      {"forced", "", std::nullopt, &small, true},
      {"forced with a 65-byte token", "1", std::nullopt, &with_long, false},
      {"forced and disabled", "1", "0", &small, false},
  };
  for (const auto& c : cases) {
    ScopedEnv forced("KESTRIX_COMMON_ATOM_PARALLEL_PHASED", c.forced);
    ScopedEnv disabled("KESTRIX_DISABLE_COMMON_ATOM_PARALLEL_PHASED", c.disabled);
    // The phased form needs a pool of two threads or more.
    const bool threads = oneapi::tbb::this_task_arena::max_concurrency() >= 2;
    EXPECT_EQ(common_atom_phased_form_applies(*c.tokens), c.phased && threads) << c.name;
  }
}

TEST(CommonAtomPreclasses, PhasedFormEqualsSequentialForm) {
  for (int grammar : {0, 1, 2}) {
    const Fixture f(grammar == 0 ? 9000 : 3000, 21, grammar);
    const std::vector<std::string_view> tokens(f.vocab.begin(), f.vocab.end());
    std::vector<std::pair<std::uint32_t, Expr>> terminals;
    for (std::uint32_t id = 0; id < f.exprs.size(); ++id) terminals.emplace_back(id, f.exprs[id]);
    auto family = find_common_atom_family(terminals);
    ASSERT_TRUE(family.has_value());
    const auto machine = build_trace_machine(family->atom, family->shapes);
    ASSERT_TRUE(machine.has_value());
    const auto sequential = classify_common_atom_tokens_sequential(*machine, tokens);
    EXPECT_EQ(classify_common_atom_tokens_phased(*machine, tokens), sequential) << "grammar=" << grammar;
    {
      ScopedEnv off("KESTRIX_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT", "1");
      ScopedEnv serial("KESTRIX_DISABLE_COMMON_ATOM_PARALLEL_GROUP", "1");
      EXPECT_EQ(classify_common_atom_tokens_phased(*machine, tokens), sequential) << "grammar=" << grammar;
    }
    // Over a prepared index of a larger vocabulary, tokens at scattered
    // positions.
    std::vector<std::string> bigger = {"zz", "x;x"};
    std::vector<std::size_t> positions;
    for (const auto& t : f.vocab) {
      positions.push_back(bigger.size());
      bigger.push_back(t);
      bigger.push_back(t + "z");
    }
    const auto index = PreparedCommonAtomSuffixIndex::build(bigger);
    EXPECT_EQ(classify_common_atom_tokens_phased(*machine, tokens, &index, positions), sequential)
        << "grammar=" << grammar;
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa::equivalence
