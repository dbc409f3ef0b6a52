#include "runtime/dynamic_mask/scan_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"
#include "tests/dynamic_mask/fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using testing::States;

struct Fixture {
  std::shared_ptr<const lexer::Tokenizer> tok;
  std::shared_ptr<Constraint> constraint;
  DynamicNfaScanCache scan;

  explicit Fixture(lexer::Tokenizer t, bool own = true)
      : tok(std::make_shared<const lexer::Tokenizer>(std::move(t))),
        constraint(testing::constraint_for(tok)),
        scan(DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, std::nullopt, own)) {}

  States members(std::uint32_t id) const {
    PhysicalStates out;
    const auto r = scan.physical_states_for_config(id, out);
    EXPECT_TRUE(r.ok());
    return States(out.begin(), out.end());
  }
};

lexer::Tokenizer mixed_tokenizer() {
  // "ab", "a+", "b", "c[de]"; after the 'c' of pattern 3 an epsilon edge
  // reopens pattern 0, and after the 'a' of pattern 1 it reopens pattern 2.
  return testing::epsilon_tokenizer({"ab", "a+", "b", "c[de]"}, {{3, 'c', 0}, {1, 'a', 2}});
}

// Every string over a small alphabet (up to length 4) steps the scan cache
// exactly as the brute-force NFA run does: same member states, matched
// terminals, next bytes, and dead exactly when the run dies. A single state
// without epsilon edges is a raw coordinate; everything else is interned.
TEST(DynamicNfaScanCache, ConfigurationsAgreeWithBruteForceRun) {
  for (const bool own : {true, false}) {
    Fixture f(mixed_tokenizer(), own);
    const auto& tok = *f.tok;
    ASSERT_FALSE(f.scan.epsilon_free());
    const std::string alphabet = "abcdez";
    std::function<void(std::uint32_t, const States&, int)> walk = [&](std::uint32_t id, const States& want, int depth) {
      ASSERT_EQ(f.members(id), want);
      const bool single_plain = want.size() == 1 && !tok.state_has_epsilon_transitions(want[0]);
      EXPECT_EQ(is_raw_config(id), single_plain) << id;
      if (single_plain) {
        EXPECT_EQ(id, kRawConfigTag | want[0]);
      }
      const auto matched = testing::matched_union(tok, want);
      const auto got = f.scan.config_matched_terminals(id);
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), matched);
      EXPECT_EQ(f.scan.config_has_finalizer(id), !matched.empty());
      lexer::U8Set next;
      for (int b = 0; b < 256; ++b) {
        if (!testing::nfa_step(tok, want, static_cast<std::uint8_t>(b)).empty()) next.insert(static_cast<std::uint8_t>(b));
      }
      EXPECT_EQ(f.scan.config_next_bytes(id), next);
      if (depth == 4) return;
      for (char c : alphabet) {
        const auto b = static_cast<std::uint8_t>(c);
        const States after = testing::nfa_step(tok, want, b);
        const auto step = f.scan.step_config(id, b);
        ASSERT_TRUE(step.ok());
        ASSERT_EQ(step.value().has_value(), !after.empty()) << "byte " << c;
        if (step.value()) walk(*step.value(), after, depth + 1);
      }
    };
    const auto start = f.scan.config_for_raw_start(0);
    ASSERT_TRUE(start.ok());
    walk(start.value(), testing::closure(tok, 0), 0);
    // A second run is answered from the rows and gives the same ids.
    const std::size_t configs = f.scan.config_count();
    walk(start.value(), testing::closure(tok, 0), 0);
    EXPECT_EQ(f.scan.config_count(), configs);
  }
}

TEST(DynamicNfaScanCache, InterningRules) {
  Fixture f(mixed_tokenizer());
  const auto& tok = *f.tok;
  std::uint32_t plain = 0;  // a state without epsilon edges
  while (tok.state_has_epsilon_transitions(plain)) ++plain;
  ASSERT_TRUE(tok.state_has_epsilon_transitions(0));

  EXPECT_EQ(f.scan.intern_config({plain}).value(), kRawConfigTag | plain);
  EXPECT_EQ(f.scan.intern_config({plain, plain}).value(), kRawConfigTag | plain);
  EXPECT_EQ(f.scan.config_count(), 0u);

  const std::uint32_t eps = f.scan.intern_config({0}).value();
  EXPECT_FALSE(is_raw_config(eps));
  EXPECT_EQ(f.scan.config_for_raw_start(0).value(), f.scan.intern_config(testing::closure(tok, 0)).value());

  const std::uint32_t ab = f.scan.intern_config({plain, 0}).value();
  EXPECT_EQ(f.scan.intern_config({0, plain, 0}).value(), ab);
  EXPECT_EQ(f.scan.config_members(ab), (ConfigMembers{0, plain}));

  // A byte nothing reads: the row remembers the dead successor.
  EXPECT_EQ(f.scan.step_config(ab, 'z').value(), std::nullopt);
  ASSERT_NE(f.scan.config_row(ab), nullptr);
  EXPECT_EQ((*f.scan.config_row(ab))['z'], kDeadConfig);
  EXPECT_EQ((*f.scan.config_row(ab))['y'], kNotComputedConfig);

  // The empty configuration is interned like any other and has no successor.
  const std::uint32_t empty = f.scan.intern_config({}).value();
  EXPECT_TRUE(f.scan.config_members(empty).empty());
  EXPECT_EQ(f.scan.step_config(empty, 'a').value(), std::nullopt);
  EXPECT_FALSE(f.scan.config_has_finalizer(empty));
}

TEST(DynamicNfaScanCache, EpsilonFreeTokenizerUsesStatesAsIds) {
  Fixture f(runtime::testing::regex_tokenizer({"ab", "a+"}));
  ASSERT_TRUE(f.scan.epsilon_free());
  const auto& tok = *f.tok;
  EXPECT_EQ(f.scan.config_for_raw_start(0).value(), 0u);
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    for (int b : {'a', 'b', 'z'}) {
      const std::uint32_t t = tok.get_transition(s, static_cast<std::uint8_t>(b));
      const auto step = f.scan.step_config(s, static_cast<std::uint8_t>(b)).value();
      EXPECT_EQ(step, t == lexer::kNoTransition ? std::nullopt : std::optional<std::uint32_t>(t));
    }
  }
  EXPECT_EQ(f.scan.config_for_parser_admitted(0, lexer::BitSet::all(2)).value(), std::nullopt);
  const auto fresh = f.scan.fresh_empty_reset_config();
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error(), "empty fresh reset is only valid in the NFA-config coordinate");
  EXPECT_EQ(f.scan.config_count(), 0u);
}

// Projected configurations keep only the members that can still serve an
// admitted terminal, report only admitted terminals, and step to projections
// of the brute-force successors.
TEST(DynamicNfaScanCache, ProjectionNarrowsToAdmittedTerminals) {
  Fixture f(mixed_tokenizer());
  const auto& tok = *f.tok;
  const auto keep = [&](const States& states, const lexer::BitSet& a) {
    States out;
    for (std::uint32_t s : states) {
      if (!tok.matched_terminal_bitset(s).is_disjoint(a) ||
          (!tok.possible_future_terminals(s).is_disjoint(a) &&
           (!tok.state_has_epsilon_transitions(s) || tok.transitions_from(s).size_hint().first != 0))) {
        out.push_back(s);
      }
    }
    return out;
  };
  lexer::BitSet a(4);
  a.set(1);  // only "a+"
  const auto start = f.scan.config_for_parser_admitted(0, a).value();
  ASSERT_TRUE(start.has_value());
  const States want_start = keep(testing::closure(tok, 0), a);
  EXPECT_EQ(f.members(*start), want_start);

  States want = want_start;
  std::uint32_t id = *start;
  for (char c : std::string("aaa")) {
    States next;
    for (std::uint32_t s : want) {
      const std::uint32_t t = tok.get_transition(s, static_cast<std::uint8_t>(c));
      if (t == lexer::kNoTransition) continue;
      for (std::uint32_t x : testing::closure(tok, t)) next.push_back(x);
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    want = keep(next, a);
    id = f.scan.step_config(id, static_cast<std::uint8_t>(c)).value().value();
    EXPECT_EQ(f.members(id), want);
    for (std::uint32_t t : f.scan.config_matched_terminals(id)) EXPECT_EQ(t, 1u);
  }
  // "ab" reads 'a' then 'b', but "b" alone is not admitted and "ab" neither.
  EXPECT_EQ(f.scan.step_config(*start, 'b').value(), std::nullopt);

  // Nothing admitted: no start. Everything admitted: the plain configuration.
  EXPECT_EQ(f.scan.config_for_parser_admitted(0, lexer::BitSet(4)).value(), std::nullopt);
  const auto all = f.scan.config_for_parser_admitted(0, lexer::BitSet::all(4)).value();
  ASSERT_TRUE(all.has_value());
  // Everything admitted restricts nothing: a plain configuration, without the
  // reset state (it has no byte move of its own).
  EXPECT_FALSE(f.scan.config_admission(*all).has_value());
  States no_reset = testing::closure(tok, 0);
  no_reset.erase(no_reset.begin());
  EXPECT_EQ(f.members(*all), no_reset);
  EXPECT_EQ(f.scan.intern_config(no_reset).value(), *all);
  EXPECT_EQ(f.scan.admitted_set_count(), 3u);
}

TEST(DynamicNfaScanCache, DisabledProjectionNeverMakesProjectedConfigurations) {
  base::testing::ScopedEnv off("KESTRIX_DISABLE_PARSER_LEXER_PROJECTION", "");
  Fixture f(mixed_tokenizer());
  lexer::BitSet a(4);
  a.set(1);
  const auto id = f.scan.config_for_parser_admitted(0, a).value();
  ASSERT_TRUE(id.has_value());
  // Only the start of "a+" serves terminal 1: a plain single state.
  EXPECT_TRUE(is_raw_config(*id));
  EXPECT_EQ(f.members(*id).size(), 1u);
  EXPECT_TRUE(f.tok->matched_terminal_bitset(f.members(*id)[0]).is_empty());
  EXPECT_TRUE(f.tok->possible_future_terminals(f.members(*id)[0]).contains(1));
  lexer::BitSet two(4);
  two.set(0);
  two.set(1);
  const auto both = f.scan.config_for_parser_admitted(0, two).value();
  ASSERT_TRUE(both.has_value());
  ASSERT_FALSE(is_raw_config(*both));
  EXPECT_FALSE(f.scan.config_admission(*both).has_value());
  // The starts of "ab" and "a+", and of "c[de]", which reopens "ab" after its 'c'.
  EXPECT_EQ(f.members(*both).size(), 3u);
  EXPECT_EQ(f.scan.admitted_set_count(), 0u);
}

TEST(DynamicNfaScanCache, FreshTwinsAndErrors) {
  Fixture f(mixed_tokenizer());
  const std::uint32_t start = f.scan.config_for_raw_start(0).value();
  const std::uint32_t twin = f.scan.fresh_reset_config(start).value();
  EXPECT_NE(twin, start);
  EXPECT_EQ(f.scan.fresh_reset_config(start).value(), twin);
  EXPECT_TRUE(f.scan.config_fresh(twin));
  EXPECT_FALSE(f.scan.config_fresh(start));
  const std::uint32_t twin2 = f.scan.fresh_reset_config(twin).value();
  EXPECT_NE(twin2, twin);
  EXPECT_EQ(f.members(twin), f.members(start));
  EXPECT_EQ(f.scan.step_config(twin, 'a').value(), f.scan.step_config(start, 'a').value());
  const std::uint32_t raw_twin = f.scan.fresh_reset_config(kRawConfigTag | 2).value();
  EXPECT_EQ(f.members(raw_twin), States{2});
  EXPECT_TRUE(f.scan.config_members(f.scan.fresh_empty_reset_config().value()).empty());

  PhysicalStates out{7, 8};
  const auto bad = f.scan.physical_states_for_config(1000, out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "dynamic lexer config index out of range");
  EXPECT_TRUE(out.empty());
  EXPECT_THROW(raw_config_for_state(0x7FFFFFFCu), base::InternalInvariantViolation);
}

TEST(DynamicNfaScanCache, GrowthCheckOnlyWithDeadline) {
  Fixture f(mixed_tokenizer());
  EXPECT_TRUE(f.scan.check_growth(~0ull, 5).ok());
  const auto past = DynamicNfaScanCache::new_with_tokenizer(*f.constraint, f.tok, ScanClock::now(), true);
  EXPECT_EQ(past.check_growth(0, 0).error(), "kestrix_dynamic mask generation timed out");
  const auto later = DynamicNfaScanCache::new_with_tokenizer(*f.constraint, f.tok,
                                                             ScanClock::now() + std::chrono::hours(1), true);
  EXPECT_TRUE(later.check_growth(4'999'999, 1).ok());
  EXPECT_EQ(later.check_growth(4'999'999, 2).error(), "kestrix_dynamic mask generation exceeded its work ceiling");
  EXPECT_EQ(later.check_growth(~0ull, 2).error(), "kestrix_dynamic mask generation exceeded its work ceiling");
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
