// The dynamic mask engine against the brute-force oracle, bit for bit, after
// every prefix of the fixture samples, for every fixture grammar on the
// synthetic vocabulary (and on the real one when the shared data is there).
//
// Switches that must not change masks are run both ways. Those read at every
// use are flipped here, each over a freshly prepared constraint so that no
// result cached under another setting can answer for it. Those read once per
// process cannot be flipped in one process: CTest runs the Synthetic test
// again in a process of its own per setting (src/CMakeLists.txt).
//
// End-token bits belong to the caller, not to the engine: the oracle's
// answer for them (exactly when the state accepts) is cleared before the
// comparison, and the engine's is checked to be clear.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/grammar/unproductive.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/entry.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/dynamic_mask/oracle_walks.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

struct Setting {
  const char* name;
  std::optional<std::string> value;
};

// Every switch read at each use that may steer the walk but must never
// change its answer, set to its non-default side. Only switches some code
// reads belong here: the walk engines and proofs not built yet (the scalar
// dispatch, the configuration and finite-exclusion masters, the word-slice
// proof, the physical first-match form) have their settings parsed but never
// consulted, and a row for them would only repeat the default run.
const std::vector<Setting>& per_use_switches() {
  static const std::vector<Setting> s = {
      {"KESTRIX_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1"},
      {"KESTRIX_DISABLE_PARSER_LEXER_PROJECTION", "1"},
      {"KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED", "1"},
      {"KESTRIX_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP", "1"},
      {"KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER", "1"},
      {"KESTRIX_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CACHE_KEY", "0"},
      {"KESTRIX_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE", "1"},
      {"KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0"},
      {"KESTRIX_EXPERIMENT_HOT_SCALAR_PERSIST", "1"},
  };
  return s;
}

std::string printable(const std::string& bytes) { return format_token_bytes(bytes); }

using Walk = OracleSampleWalk;

// The differences as a reproduction: the prefix text and each token the
// engine got wrong, with its bytes.
std::string describe(const Constraint& c, const std::vector<std::uint32_t>& tokens, std::size_t prefix,
                     const std::vector<std::uint32_t>& expected, const std::vector<std::uint32_t>& got) {
  std::string text;
  for (std::size_t i = 0; i < prefix; ++i) {
    const Bytes* b = c.token_bytes_of(tokens[i]);
    text += b ? *b : fmt::format("<special {}>", tokens[i]);
  }
  std::string out = fmt::format("after {} tokens, text {}:", prefix, printable(text));
  const auto want = tokens_of(expected);
  const auto have = tokens_of(got);
  std::size_t shown = 0;
  for (std::uint32_t t : want) {
    if (std::find(have.begin(), have.end(), t) == have.end() && shown++ < 12) {
      out += fmt::format(" missing {} {}", t, format_optional_token_bytes(c.token_bytes_of(t)));
    }
  }
  for (std::uint32_t t : have) {
    if (std::find(want.begin(), want.end(), t) == want.end() && shown++ < 24) {
      out += fmt::format(" extra {} {}", t, format_optional_token_bytes(c.token_bytes_of(t)));
    }
  }
  return out;
}

// Walks every sample of the grammar with a freshly prepared constraint and
// compares each mask entry with the oracle; returns the number of
// disagreeing prefixes.
int compare(const OracleGrammar& g, const OracleVocab& v, const std::string& setting,
            glr::table::GlrTableConstruction construction = glr::table::GlrTableConstruction::Lalr) {
  const auto& walks = oracle_walks(g, v);
  const auto c = oracle_constraint(g, v, nullptr, construction);
  int bad = 0;
  for (const Walk& w : walks) {
    ConstraintState s = ConstraintState::start_dynamic(c);
    for (std::size_t i = 0; i < w.masks.size(); ++i) {
      const auto& expected = w.masks[i];
      std::vector<std::uint32_t> got(c->mask_len(), 0xA5A5A5A5u);
      fill_mask_dynamic(s, got);
      // A second ask may come from the result cache; it must say the same.
      std::vector<std::uint32_t> again(c->mask_len(), 0);
      fill_mask_dynamic(s, again);
      std::vector<std::uint32_t> added(c->mask_len(), 0);
      or_mask_dynamic_additions(s, added);
      // Candidates: every other token, so the restriction shows in each word.
      const std::vector<std::uint32_t> candidates(c->mask_len(), 0x55555555u);
      std::vector<std::uint32_t> picked(c->mask_len(), 0);
      or_mask_dynamic_candidate_additions(s, picked, candidates);
      std::vector<std::uint32_t> expected_picked = expected;
      for (auto& word : expected_picked) word &= 0x55555555u;
      const char* which = got != expected              ? "fill"
                          : again != expected          ? "repeated fill"
                          : added != expected          ? "additive fill"
                          : picked != expected_picked  ? "candidate fill"
                                                       : nullptr;
      if (which != nullptr) {
        ++bad;
        const bool restricted = picked != expected_picked && which[0] == 'c';
        const auto& shown = which[0] == 'f' ? got : which[0] == 'r' ? again : which[0] == 'a' ? added : picked;
        ADD_FAILURE() << g.name << "/" << v.name << " [" << setting << "] " << which << " "
                      << describe(*c, w.tokens, i, restricted ? expected_picked : expected, shown);
        if (bad >= 3) return bad;
      }
      if (i < w.tokens.size() && !s.commit_token(w.tokens[i]).ok()) {
        ADD_FAILURE() << g.name << ": sample token " << i << " refused";
        return bad + 1;
      }
    }
  }
  return bad;
}

TEST(DynamicMaskOracle, SyntheticVocabularyEverySwitchBothWays) {
  const auto vocab = synthetic_vocab();
  for (const auto& g : oracle_grammars()) {
    compare(g, vocab, "default");
    for (const Setting& s : per_use_switches()) {
      base::testing::ScopedEnv env(s.name, s.value);
      compare(g, vocab, fmt::format("{}={}", s.name, s.value.value_or("<unset>")));
    }
  }
}

// The fixtures' tables come from the LALR road, which unit-reduction
// inlining leaves alone. Here every grammar is built on the two roads it
// runs on, with inlining on and off: the engine must give the same masks
// over tables whose reductions became (guarded) stack effects. The GLR
// self-checks, read once per process, are on in a run of its own
// (src/CMakeLists.txt).
TEST(DynamicMaskOracle, TablesWithAndWithoutUnitReductionInlining) {
  using glr::table::GlrTableConstruction;
  const auto vocab = synthetic_vocab();
  // A generous time budget: the tables must not depend on the machine.
  base::testing::ScopedEnv ms("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", "600000");
  std::size_t stack_effect_cells = 0;
  for (const auto& g : oracle_grammars()) {
    for (const auto construction : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::ExperimentalCoreMerged}) {
      for (const bool inlining : {true, false}) {
        base::testing::ScopedEnv off("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING",
                                     inlining ? std::nullopt : std::optional<std::string>("1"));
        if (inlining) {
          const auto t = runtime::testing::grammar_table(g.productions, g.terminals, construction);
          for (const auto& row : t.action) {
            row.for_each([&](std::uint32_t, const glr::table::Action& a) {
              const auto k = a.kind();
              stack_effect_cells += k == glr::table::Action::Kind::StackShifts ||
                                    k == glr::table::Action::Kind::GuardedStackShifts;
            });
          }
        }
        compare(g, vocab,
                fmt::format("{}, inlining {}", glr::table::to_string(construction), inlining ? "on" : "off"),
                construction);
      }
    }
  }
  // Otherwise the comparison above would prove nothing about inlined cells.
  EXPECT_GT(stack_effect_cells, 0u);
}

TEST(DynamicMaskOracle, RealVocabulary) {
  std::string why;
  const auto vocab = real_vocab(&why);
  if (!vocab) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  for (const auto& g : oracle_grammars()) compare(g, *vocab, "default");
}

// With an unproductive nonterminal (X : X b never ends) the parser could
// shift "a", yet nothing can ever finish the sentence after it. The walk and
// the commit both judge one terminal at a time, so the cure is upstream: the
// compile drops unproductive rules before the table is built, and this
// table is built the same way.
TEST(DynamicMaskOracle, UnproductiveNonterminalIsDroppedBeforeTheTable) {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(runtime::testing::regex_tokenizer({"a", "b"}));
  auto g = runtime::testing::grammar_def({"S : a X", "S : b", "X : X b"}, {"a", "b"});
  ASSERT_TRUE(grammar::drop_unproductive(g));
  c->table.table = glr::table::GLRTable::build_with_default_construction(
      glr::analysis::AnalyzedGrammar::from_grammar_def(g), glr::table::GlrTableConstruction::Lalr);
  c->token_bytes = std::make_shared<const TokenBytes>(TokenBytes{{0, "a"}, {1, "b"}, {2, "ab"}});
  c->rebuild_dynamic_runtime_caches();
  ConstraintState s = ConstraintState::start_dynamic(c);
  std::vector<std::uint32_t> got(c->mask_len(), 0);
  fill_mask_dynamic(s, got);
  MaskOracle oracle(c);
  auto expected = oracle.mask(s);
  ASSERT_TRUE(expected.ok()) << expected.error();
  EXPECT_EQ(tokens_of(got), tokens_of(expected.value()));
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
