#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/compiler/dynamic_compile.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/import/ebnf.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/unproductive.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::compiler {
namespace {

using base::testing::ScopedEnv;
using glr::table::GlrTableConstruction;
using runtime::DynamicConstraint;

// ----- fixtures -----

grammar::GrammarDef lark(const std::string& text) {
  auto named = grammar::lark::parse_lark_to_named(text);
  EXPECT_TRUE(named.ok()) << (named.ok() ? "" : named.error());
  auto def = grammar::lower(grammar::factor_named_grammar(std::move(named.value())));
  EXPECT_TRUE(def.ok());
  return std::move(def.value());
}

// Every single byte (id = byte value), a few multi-byte tokens, and one
// token without bytes.
vocab::Vocab small_vocab() {
  std::vector<vocab::Vocab::Pair> pairs;
  for (std::uint32_t b = 0; b < 256; ++b) pairs.emplace_back(b, vocab::TokenBytes{static_cast<std::uint8_t>(b)});
  std::uint32_t id = 256;
  for (std::string s : {"ab", "=1", "12", ",c", "k1", "k12"}) pairs.emplace_back(id++, vocab::TokenBytes(s.begin(), s.end()));
  pairs.emplace_back(300, vocab::TokenBytes{});
  return vocab::Vocab(std::move(pairs));
}

const char* kPairs = R"(
start: pair ("," pair)*
pair: KEY "=" NUMBER
KEY: /[a-z]+/
NUMBER: /[0-9]+/
)";

// The longest token first, as a decoder's greedy cut.
std::vector<std::uint32_t> greedy(const vocab::Vocab& v, const std::string& text) {
  std::vector<std::uint32_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::uint32_t best = 0;
    std::size_t best_len = 0;
    for (const auto e : v.iter()) {
      const std::string b(e.bytes.begin(), e.bytes.end());
      if (b.size() > best_len && text.compare(at, b.size(), b) == 0) {
        best = e.id;
        best_len = b.size();
      }
    }
    out.push_back(best);
    at += best_len;
  }
  return out;
}

DynamicConstraint compile_ok(grammar::GrammarDef g, const vocab::Vocab& v, bool finalize = true) {
  auto r = compile_dynamic_owned_impl(std::move(g), v, GlrTableConstruction::ExperimentalCoreMerged, finalize, true);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return std::move(r.value());
}

// What a compile produced, as far as a caller can see it: sizes of the
// tokenizer and table, and the masks along a decoding (with the acceptance
// after each commit).
struct Fingerprint {
  std::uint32_t tokenizer_states = 0;
  std::uint32_t table_states = 0;
  std::vector<std::vector<std::uint32_t>> masks;
  std::vector<bool> accepting;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(const DynamicConstraint& dc, const std::vector<std::uint32_t>& tokens) {
  Fingerprint f;
  const auto& c = dc.alternative(0);
  f.tokenizer_states = c.tokenizer->num_states();
  f.table_states = c.lr_table().num_states;
  auto s = dc.start();
  for (std::uint32_t t : tokens) {
    std::vector<std::uint32_t> mask(s.mask_len());
    s.fill_mask(mask);
    f.masks.push_back(mask);
    EXPECT_TRUE(mask[t / 32] >> (t % 32) & 1u) << "token " << t << " not allowed";
    EXPECT_TRUE(s.commit_token(t).ok()) << "token " << t;
    f.accepting.push_back(s.is_accepting());
  }
  return f;
}

// "S : kI" for I in [0, n): n rules over n literal terminals.
grammar::GrammarDef keyword_grammar(std::size_t n) {
  std::vector<std::string> productions, terminals;
  for (std::size_t i = 0; i < n; ++i) {
    terminals.push_back("k" + std::to_string(i));
    productions.push_back("S : k" + std::to_string(i));
  }
  return runtime::testing::grammar_def(productions, terminals);
}

std::string profiled_compile(grammar::GrammarDef g, const vocab::Vocab& v) {
  ScopedEnv profile("KESTRIX_PROFILE_COMPILE_SUMMARY", "1");
  ::testing::internal::CaptureStderr();
  (void)compile_ok(std::move(g), v);
  return ::testing::internal::GetCapturedStderr();
}

// ----- road and schedule choices -----

TEST(DynamicCompileRoad, EarlyOverlapCostChargesNodesBeforeChildren) {
  const auto shared = lexer::Expr::shared(lexer::Expr::literal("abc"));  // 4
  auto dfa = std::make_shared<lexer::DFA>();
  dfa->add_state();
  dfa->add_state();
  dfa->add_transition(0, 'x', 1);
  struct Case {
    const char* name;
    lexer::Expr expr;
    std::uint64_t budget;
    bool exhausted;
    std::uint64_t remaining;
  };
  const std::vector<Case> cases = {
      {"literal", lexer::Expr::literal("abc"), 10, false, 6},
      {"cost equal to the budget", lexer::Expr::literal("abcdefghi"), 10, true, 0},
      {"shared charged at each reference", lexer::Expr::seq({shared, shared}), 100, false, 100 - 11},
      {"dfa: states + 1 + transitions", lexer::Expr::dfa(dfa), 10, false, 6},
      {"child exhausts", lexer::Expr::repeat(lexer::Expr::literal("abcd"), 0, 3), 6, true, 0},
      {"class, choice, epsilon cost one each",
       lexer::Expr::choice({lexer::Expr::u8class(ds::U8Set{}), lexer::Expr::epsilon()}), 10, false, 7},
  };
  for (const auto& c : cases) {
    std::uint64_t remaining = c.budget;
    EXPECT_EQ(consume_early_overlap_cost(c.expr, remaining), c.exhausted) << c.name;
    EXPECT_EQ(remaining, c.remaining) << c.name;
  }
}

TEST(DynamicCompileRoad, TerminalBudgetIsExhaustedByACostEqualToWhatRemains) {
  auto g = keyword_grammar(1);
  g.terminals[0] = grammar::Terminal(grammar::term::Literal{0, std::string(65535, 'x')});
  EXPECT_FALSE(early_overlap_terminals_fit_budget(g));
  g.terminals[0] = grammar::Terminal(grammar::term::Literal{0, std::string(65534, 'x')});
  EXPECT_TRUE(early_overlap_terminals_fit_budget(g));
  g.terminals.push_back(grammar::Terminal(grammar::term::SpecialToken{1, 5}));  // 1 left, costs 1
  EXPECT_FALSE(early_overlap_terminals_fit_budget(g));
}

TEST(DynamicCompileRoad, EarlyOverlapNeedsMoreThan64RulesAndNoSwitchAgainstIt) {
  struct Case {
    const char* name;
    std::size_t rules;
    const char* variable;
    std::optional<std::string> value;
    bool early;
  };
  const std::vector<Case> cases = {
      {"64 rules", 64, nullptr, std::nullopt, false},
      {"65 rules", 65, nullptr, std::nullopt, true},
      {"disabled, folded and trimmed", 65, "KESTRIX_DISABLE_DYNAMIC_EARLY_OVERLAP", " TRUE ", false},
      {"disable switch off", 65, "KESTRIX_DISABLE_DYNAMIC_EARLY_OVERLAP", "2", true},
      {"quotient probe, even empty", 65, "KESTRIX_PROFILE_DYNAMIC_MASK_QUOTIENT", "", false},
      {"macro parallelism disabled", 65, "KESTRIX_DISABLE_MACRO_PARALLELISM", "1", false},
  };
  for (const auto& c : cases) {
    std::optional<ScopedEnv> env;
    if (c.variable) env.emplace(c.variable, c.value);
    EXPECT_EQ(takes_early_overlap_road(keyword_grammar(c.rules)), c.early) << c.name;
  }
  auto with_automaton = keyword_grammar(65);
  with_automaton.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  EXPECT_FALSE(takes_early_overlap_road(with_automaton));
}

TEST(DynamicCompileRoad, TinyGrammarsAndTheSingleThreadChoice) {
  const auto grammar_with = [](std::size_t terminals, std::size_t rules, std::optional<std::size_t> automaton) {
    grammar::GrammarDef g;
    for (std::uint32_t t = 0; t < terminals; ++t) g.terminals.push_back(grammar::Terminal(grammar::term::Literal{t, "x"}));
    g.rules.resize(rules);
    if (automaton) {
      g.direct_regular_automaton = grammar::DirectRegularAutomaton{};
      g.direct_regular_automaton->states.resize(*automaton);
    }
    return g;
  };
  EXPECT_TRUE(is_tiny_dynamic_grammar(grammar_with(16, 64, std::nullopt)));
  EXPECT_FALSE(is_tiny_dynamic_grammar(grammar_with(17, 64, std::nullopt)));
  EXPECT_FALSE(is_tiny_dynamic_grammar(grammar_with(16, 65, std::nullopt)));
  EXPECT_TRUE(is_tiny_dynamic_grammar(grammar_with(16, 64, 64)));
  EXPECT_FALSE(is_tiny_dynamic_grammar(grammar_with(16, 64, 65)));

  EXPECT_TRUE(is_tiny_single_thread(true, false, 4096, 2048));
  EXPECT_FALSE(is_tiny_single_thread(true, false, 4097, 2048));
  EXPECT_FALSE(is_tiny_single_thread(true, false, 4096, 2049));
  EXPECT_FALSE(is_tiny_single_thread(true, true, 0, 0));
  EXPECT_FALSE(is_tiny_single_thread(false, false, 0, 0));
}

// ----- the pipeline -----

TEST(DynamicCompile, CompiledConstraintDecodesTheGrammar) {
  const auto v = small_vocab();
  const auto dc = compile_ok(lark(kPairs), v);
  ASSERT_EQ(dc.alternative_count(), 1u);
  ASSERT_EQ(dc.composition_grammars().size(), 1u);
  EXPECT_TRUE(dc.composition_grammars()[0].has_value());
  const auto& c = dc.alternative(0);
  EXPECT_TRUE(c.table.has_table());
  EXPECT_TRUE(c.dynamic_mask_vocab && c.dynamic_mask_vocab->initialized);
  EXPECT_EQ(*c.empty_byte_token_ids, std::vector<std::uint32_t>{300});
  EXPECT_EQ(c.token_bytes, runtime::vocab_token_bytes(v));
  EXPECT_FALSE(c.table.table->embedded_start_nullable());

  const auto tokens = greedy(v, "ab=12,c=3");
  const auto f = fingerprint(dc, tokens);
  // ab | =1 | 2 | ,c | = | 3: "ab=1" is already a whole sentence.
  EXPECT_EQ(f.accepting, (std::vector<bool>{false, true, true, false, false, true}));

  // A token the grammar cannot take next is refused by the mask and the commit.
  auto s = dc.start();
  std::vector<std::uint32_t> mask(s.mask_len());
  s.fill_mask(mask);
  EXPECT_FALSE(mask['=' / 32] >> ('=' % 32) & 1u);
  EXPECT_FALSE(mask[300 / 32] >> (300 % 32) & 1u);
  EXPECT_FALSE(s.commit_token('=').ok());
}

TEST(DynamicCompile, AssemblySortsSpecialTokensAndRecordsStartNullability) {
  // S : a | s1 | s2 | <empty>, with special tokens 7 (terminal 1) and 5 (terminal 2).
  grammar::GrammarDef g;
  g.terminals = {grammar::Terminal(grammar::term::Literal{0, "a"}),
                 grammar::Terminal(grammar::term::SpecialToken{1, 7}),
                 grammar::Terminal(grammar::term::SpecialToken{2, 5})};
  g.nonterminal_names[0] = "S";
  for (std::uint32_t t = 0; t < 3; ++t) g.rules.push_back({0, {grammar::Symbol::terminal(t)}});
  g.rules.push_back({0, {}});
  const auto dc = compile_ok(g, small_vocab());
  const auto& specials = dc.alternative(0).special_token_terminals;
  ASSERT_EQ(specials.size(), 2u);
  EXPECT_EQ(specials[0].terminal_id, 2u);
  EXPECT_EQ(specials[0].token_id, 5u);
  EXPECT_EQ(specials[1].terminal_id, 1u);
  EXPECT_EQ(specials[1].token_id, 7u);
  EXPECT_TRUE(dc.alternative(0).table.table->embedded_start_nullable());

  auto s = dc.start();
  EXPECT_TRUE(s.is_accepting());
  ASSERT_TRUE(s.commit_token(5).ok());
  EXPECT_TRUE(s.is_accepting());
}

// Ids past the widest a mask represents (65536 words of 32 bits) are refused
// at compile, in the words the end tokens get, whether a vocabulary entry or
// a special token of the grammar carries them; the widest id that fits
// compiles and fills its mask. A sparse vocabulary is refused by its largest
// id alone, without tables sized by it.
TEST(DynamicCompile, TokenIdsPastTheMaskWidthAreRefused) {
  const auto with_entry = [](std::uint32_t id) {
    vocab::Vocab v({{0, {'a'}}, {1, {'b'}}, {id, {'a'}}});
    return v;
  };
  const auto special = [](std::uint32_t token) {
    grammar::GrammarDef g;
    g.terminals = {grammar::Terminal(grammar::term::Literal{0, "a"}),
                   grammar::Terminal(grammar::term::SpecialToken{1, token})};
    g.nonterminal_names[0] = "S";
    g.rules.push_back({0, {grammar::Symbol::terminal(0)}});
    g.rules.push_back({0, {grammar::Symbol::terminal(1)}});
    return g;
  };
  const std::string tail = " cannot be represented in a token mask (ids must be at most 2097151)";
  const struct {
    const char* name;
    grammar::GrammarDef grammar;
    vocab::Vocab vocab;
    std::optional<std::string> error;  // nothing: compiles, and its widest id has a mask bit
    std::uint32_t widest;              // an id spelling "a" or the special token, allowed first
  } cases[] = {
      {"entry at the widest id", lark("start: \"a\"\n"), with_entry(2097151), std::nullopt, 2097151},
      {"entry one past it", lark("start: \"a\"\n"), with_entry(2097152), "vocabulary token id 2097152" + tail, 0},
      {"sparse entry at 2^31", lark("start: \"a\"\n"), with_entry(1u << 31), "vocabulary token id 2147483648" + tail,
       0},
      {"entry at the largest u32", lark("start: \"a\"\n"), with_entry(0xFFFFFFFFu),
       "vocabulary token id 4294967295" + tail, 0},
      {"special token at the widest id", special(2097151), small_vocab(), std::nullopt, 2097151},
      {"special token one past it", special(2097152), small_vocab(), "special token id 2097152" + tail, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compile_dynamic_owned_impl(c.grammar, c.vocab, GlrTableConstruction::ExperimentalCoreMerged, true, true);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), base::Error::compilation(*c.error));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    auto s = r.value().start();
    std::vector<std::uint32_t> mask(s.mask_len());
    EXPECT_EQ(mask.size(), c.widest / 32 + 1);
    s.fill_mask(mask);
    EXPECT_TRUE(mask[c.widest / 32] >> (c.widest % 32) & 1u);
    ASSERT_TRUE(s.commit_token(c.widest).ok());
    EXPECT_TRUE(s.is_accepting());
  }
}

TEST(DynamicCompileRoad, UnproductiveProductionsAreDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> productions;
    bool dropped;
    std::size_t rules_left;
  };
  const std::vector<Case> cases = {
      {"through an unproductive nonterminal", {"S : a X", "S : b", "X : X b"}, true, 1},
      {"productive only after a round", {"S : a Y", "Y : Z", "Z : b"}, false, 3},
      {"start derives nothing: left alone", {"S : a S"}, false, 1},
      {"a chain productive from its last link", {"S : a A", "A : a B", "B : a C", "C : b"}, false, 4},
      {"a chain whose last link derives nothing", {"S : a A", "S : b", "A : a B", "B : a B"}, true, 1},
      {"one productive occurrence is not enough", {"S : A B", "A : a", "B : B A", "S : b"}, true, 2},
  };
  for (const auto& c : cases) {
    auto g = runtime::testing::grammar_def(c.productions, {"a", "b"});
    EXPECT_EQ(grammar::drop_unproductive(g), c.dropped) << c.name;
    EXPECT_EQ(g.rules.size(), c.rules_left) << c.name;
  }
}

TEST(DynamicCompile, ProductionsThroughUnproductiveNonterminalsAllowNothing) {
  // X derives no string, so "a" can never be finished.
  const auto dc = compile_ok(runtime::testing::grammar_def({"S : a X", "S : b", "X : X b"}, {"a", "b"}),
                             small_vocab());
  auto s = dc.start();
  std::vector<std::uint32_t> mask(s.mask_len());
  s.fill_mask(mask);
  EXPECT_FALSE(mask['a' / 32] >> ('a' % 32) & 1u);
  EXPECT_TRUE(mask['b' / 32] >> ('b' % 32) & 1u);
}

// A start that derives nothing is refused; a rule through a
// terminal that matches nothing is dropped, so its prefix is never allowed.
TEST(DynamicCompile, EmptyLanguagesAreRefusedAndEmptyTerminalsBlockTheirRules) {
  struct Case {
    const char* name;
    std::string ebnf;
    std::optional<std::string> error;  // else: 'a' is refused, 'b' allowed
  };
  const std::vector<Case> cases = {
      {"start only through an empty class", "s ::= 'y' []",
       "Compilation error: the grammar derives no string: start rule s can never be completed"},
      {"start through a rule that never ends", "s ::= 'y' x\nx ::= 'z' x",
       "Compilation error: the grammar derives no string: start rule s can never be completed"},
      {"one branch through an empty class", "s ::= 'a' [] | 'b'", std::nullopt},
      {"one branch through a rule that never ends", "s ::= 'a' x | 'b'\nx ::= x 'z'", std::nullopt},
  };
  for (const auto& c : cases) {
    auto named = grammar::ebnf::parse_ebnf_to_named(c.ebnf);
    ASSERT_TRUE(named.ok()) << c.name << ": " << named.error();
    auto lowered = grammar::lower(grammar::factor_named_grammar(std::move(named).value()));
    ASSERT_TRUE(lowered.ok()) << c.name;
    auto r = compile_dynamic_owned_impl(std::move(lowered).value(), small_vocab(),
                                        GlrTableConstruction::ExperimentalCoreMerged, true, true);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().display(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    auto s = r.value().start();
    std::vector<std::uint32_t> mask(s.mask_len());
    s.fill_mask(mask);
    EXPECT_FALSE(mask['a' / 32] >> ('a' % 32) & 1u) << c.name;
    EXPECT_TRUE(mask['b' / 32] >> ('b' % 32) & 1u) << c.name;
  }
}

TEST(DynamicCompile, WithoutFinalizingTheVocabularyIsTheDefaultOne) {
  const auto dc = compile_ok(lark(kPairs), small_vocab(), false);
  EXPECT_FALSE(dc.alternative(0).dynamic_mask_vocab->initialized);
  EXPECT_TRUE(dc.composition_grammars()[0].has_value());
  EXPECT_FALSE(dc.cached_artifact_bytes());
}

TEST(DynamicCompile, TemplateParserBackendIsRefused) {
  auto r = compile_dynamic_owned_impl(lark(kPairs), small_vocab(), GlrTableConstruction::Lalr, true, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Error::compilation("the template parser backend is not available yet"));
}

TEST(DynamicCompile, RoadsShowInTheProfileLines) {
  const auto v = small_vocab();
  struct Case {
    const char* name;
    grammar::GrammarDef grammar;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"tiny grammar on the one-thread pool", lark(kPairs),
       {"[dynamic_path] input_direct_regular=false force_cfg_runtime=false",
        "[dynamic_core_schedule] tiny_single_thread=true parallel=false", "[dynamic_compile] finalize_runtime=true"},
       {"[dynamic_factor_overlap]", "[dynamic_early_overlap]"}},
      {"64 rules: ordinary road, factoring in the tokenizer lane", keyword_grammar(64),
       {"[dynamic_core_schedule] tiny_single_thread=false parallel=true", "[dynamic_factor_overlap]",
        "estimated_total_states=340282366920938463463374607431768211455"},
       {"[dynamic_early_overlap]"}},
      {"65 rules: early overlap", keyword_grammar(65), {"[dynamic_early_overlap] shared_ms="}, {"[dynamic_compile]"}},
  };
  for (const auto& c : cases) {
    const std::string err = profiled_compile(c.grammar, v);
    for (const auto& p : c.present) EXPECT_NE(err.find(p), std::string::npos) << c.name << ": " << p << "\n" << err;
    for (const auto& a : c.absent) EXPECT_EQ(err.find(a), std::string::npos) << c.name << ": " << a;
  }
}

TEST(DynamicCompile, KeywordGrammarsDecodeOnBothRoads) {
  const auto v = small_vocab();
  for (std::size_t n : {64u, 65u}) {
    const auto dc = compile_ok(keyword_grammar(n), v);
    const auto f = fingerprint(dc, greedy(v, "k12"));
    EXPECT_EQ(f.accepting, (std::vector<bool>{true})) << n;
    auto s = dc.start();
    ASSERT_TRUE(s.commit_token(greedy(v, "k1")[0]).ok());
    EXPECT_TRUE(s.is_accepting()) << n;  // k1 itself is a keyword
    ASSERT_TRUE(s.commit_token('0').ok()) << n;  // k10
    EXPECT_FALSE(s.commit_token('0').ok()) << n;  // k100 is none
  }
}

// Profiling and macro parallelism leave the constraint as it is. The serial
// compile does not depend on the compile pool, so comparing against it in
// processes with KESTRIX_COMPILE_THREADS=1 and =3 (see CMake) shows the
// pool's size changes nothing either.
TEST(DynamicCompile, SwitchesAndThreadsDoNotChangeTheConstraint) {
  const auto v = small_vocab();
  struct Source {
    const char* name;
    grammar::GrammarDef grammar;
    std::string sample;
  };
  const std::vector<Source> sources = {
      {"tiny", lark(kPairs), "ab=12,c=3"},
      {"ordinary", keyword_grammar(64), "k12"},
      {"early overlap", keyword_grammar(65), "k12"},
  };
  for (const auto& src : sources) {
    const auto tokens = greedy(v, src.sample);
    const Fingerprint plain = fingerprint(compile_ok(src.grammar, v), tokens);
    {
      ScopedEnv profile("KESTRIX_PROFILE_COMPILE_SUMMARY", "1");
      ::testing::internal::CaptureStderr();
      const auto profiled = fingerprint(compile_ok(src.grammar, v), tokens);
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(profiled == plain) << src.name << " with profiling";
    }
    {
      ScopedEnv serial("KESTRIX_DISABLE_MACRO_PARALLELISM", "1");
      EXPECT_TRUE(fingerprint(compile_ok(src.grammar, v), tokens) == plain) << src.name << " serial";
    }
  }
}

}  // namespace
}  // namespace kestrix::compiler
