// Actionable terminals, match normalisation and exact admission. Exact
// admission is checked against a brute force that advances the stacks by
// each candidate terminal, on every subset of the terminals (end of input
// included) and on every table construction and admission policy.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/parser/admission.h"
#include "runtime/commit/admission.h"
#include "runtime/commit/parser_advance.h"
#include "tests/runtime/commit_adv_fixtures.h"

namespace kestrix::runtime::commit {
namespace {

using namespace kestrix::runtime::testing;
using glr::accumulator::TerminalsDisallowed;

struct TableSetup {
  const char* name;
  GlrTableConstruction construction;
  std::optional<AdmissionPolicy> policy;
};

const TableSetup kSetups[] = {
    {"lalr", GlrTableConstruction::Lalr, std::nullopt},
    {"lalr read by simulation", GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation},
    {"core merged", GlrTableConstruction::ExperimentalCoreMerged, std::nullopt},
};

struct AdmissionGrammar {
  const char* name;
  std::vector<std::string> productions;
  std::vector<std::string> terminals;
  std::vector<std::vector<std::uint32_t>> prefixes;
};

const AdmissionGrammar kGrammars[] = {
    {"nested pairs", {"S : a S b", "S : a b"}, {"a", "b"}, {{}, {0}, {0, 0}, {0, 1}, {0, 0, 1}}},
    {"ambiguous infix", {"E : E p E", "E : x"}, {"x", "p"}, {{}, {0}, {0, 1}, {0, 1, 0}, {0, 1, 0, 1, 0}}},
    // After a: reduce to A before c, to B before d, or shift e.
    {"reductions chosen by lookahead",
     {"S : A c", "S : B d", "S : a e", "A : a", "B : a"},
     {"a", "c", "d", "e"},
     {{}, {0}, {0, 1}, {0, 2}, {0, 3}}},
};

// Which terminals (end of input as bit num_terminals) the stacks take,
// found by advancing by each one.
BitSet brute_force_admitted(const Constraint& c, const Gss& g) {
  const auto& table = c.lr_table();
  BitSet out(table.num_terminals + 1);
  for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
    if (!glr::parser::advance_stacks(table, g, t).is_empty()) out.set(t);
  }
  if (glr::parser::stacks_finished(table, g)) out.set(table.num_terminals);
  return out;
}

TEST(CommitExactAdmission, AgreesWithBruteForceAdvanceOnEveryCandidateSet) {
  for (const auto& setup : kSetups) {
    for (const auto& grammar : kGrammars) {
      const auto c = table_constraint(
          grammar_table_with(grammar.productions, grammar.terminals, setup.construction, setup.policy),
          grammar.terminals);
      const std::uint32_t bits = c->lr_table().num_terminals + 1;
      for (const auto& prefix : grammar.prefixes) {
        SCOPED_TRACE(std::string(setup.name) + " / " + grammar.name + " / prefix of " +
                     std::to_string(prefix.size()));
        const Gss g = stacks_after(*c, prefix);
        ASSERT_FALSE(g.is_empty());
        const BitSet truth = brute_force_admitted(*c, g);
        for (std::uint64_t subset = 0; subset < (std::uint64_t{1} << bits); ++subset) {
          BitSet candidates(bits);
          for (std::uint32_t i = 0; i < bits; ++i) {
            if (subset >> i & 1) candidates.set(i);
          }
          const BitSet expected = truth.intersection(candidates);
          EXPECT_EQ(exact_admitted_terminals_for_candidates(*c, g, candidates), expected) << "subset " << subset;
          EXPECT_EQ(exact_simulation_prefiltered_admitted_terminals(*c, g, candidates), expected)
              << "subset " << subset;
          EXPECT_EQ(parser_may_advance_on_any(*c, g, candidates), !expected.is_empty()) << "subset " << subset;
          const auto pre = exact_simulation_prefilter_may_advance_on_any(*c, g, candidates);
          if (pre != PrefilterAnswer::NotApplicable) {
            EXPECT_EQ(pre == PrefilterAnswer::Yes, !expected.is_empty()) << "subset " << subset;
          }
        }
      }
    }
  }
}

TEST(CommitExactAdmission, PrefilterAppliesOnlyToSimulatedTablesWithoutControls) {
  const auto rows = table_constraint(
      grammar_table_with({"S : a b"}, {"a", "b"}, GlrTableConstruction::Lalr, AdmissionPolicy::RowPresenceExact),
      {"a", "b"});
  const auto sim = table_constraint(
      grammar_table_with({"S : a b"}, {"a", "b"}, GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation),
      {"a", "b"});
  BitSet a(3);
  a.set(0);
  const Gss g = start_stacks();
  EXPECT_EQ(exact_simulation_prefilter_may_advance_on_any(*rows, g, a), PrefilterAnswer::NotApplicable);
  EXPECT_EQ(exact_simulation_prefilter_may_advance_on_any(*sim, g, a), PrefilterAnswer::Yes);
  auto no_rows = std::make_shared<Constraint>(*sim);
  no_rows->table.table->unconditional_advance.clear();
  EXPECT_EQ(exact_simulation_prefilter_may_advance_on_any(*no_rows, g, a), PrefilterAnswer::NotApplicable);
  EXPECT_EQ(exact_admitted_terminals_for_candidates(*no_rows, g, a), a);
}

// ----- actionable terminals -----

TEST(CommitActionableTerminals, FromGssPicksTheNarrowestForm) {
  const auto c = table_constraint(grammar_table_with({"S : a S b", "S : a b"}, {"a", "b"}, GlrTableConstruction::Lalr),
                                  {"a", "b"});
  const auto single = ActionableTerminals::from_gss(*c, start_stacks());
  ASSERT_TRUE(single.has_value());
  ASSERT_TRUE(std::holds_alternative<ActionableTerminals::SingleTop>(single->value));
  EXPECT_EQ(std::get<ActionableTerminals::SingleTop>(single->value).state, 0u);

  EXPECT_FALSE(ActionableTerminals::from_gss(*c, Gss()).has_value());

  const std::vector<std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>> two = {
      {{0, 2}, TerminalsDisallowed()}, {{0, 3}, TerminalsDisallowed()}};
  const auto tops = ActionableTerminals::from_gss(*c, glr::ds::leveled_gss::from_stacks<TerminalsDisallowed>(two));
  ASSERT_TRUE(tops.has_value());
  ASSERT_TRUE(std::holds_alternative<ActionableTerminals::TopStates>(tops->value));
  const auto& states = std::get<ActionableTerminals::TopStates>(tops->value).states;
  EXPECT_EQ(std::vector<std::uint32_t>(states.begin(), states.end()), (std::vector<std::uint32_t>{2, 3}));
}

TEST(CommitActionableTerminals, TopStatesReadTheRows) {
  const auto with_rows = table_constraint(
      grammar_table_with({"S : a S b", "S : a b"}, {"a", "b"}, GlrTableConstruction::Lalr), {"a", "b"});
  // The same table read through its action rows alone.
  auto action_only = std::make_shared<Constraint>(*with_rows);
  action_only->table.table->advance.clear();
  for (const auto& c : {with_rows, action_only}) {
    SCOPED_TRACE(c == with_rows ? "advance rows" : "action rows");
    const auto at_start = ActionableTerminals::from_gss(*c, start_stacks());
    EXPECT_TRUE(is_actionable_terminal(at_start, *c, 0));
    EXPECT_FALSE(is_actionable_terminal(at_start, *c, 1));
    EXPECT_FALSE(is_actionable_terminal(at_start, *c, kEndMarker));
    EXPECT_FALSE(is_actionable_terminal(at_start, *c, 7));  // no such terminal
    const auto done = ActionableTerminals::from_gss(*c, stacks_after(*c, {0, 1}));
    EXPECT_TRUE(is_actionable_terminal(done, *c, kEndMarker));
    EXPECT_FALSE(is_actionable_terminal(done, *c, 0));
    // Several tops: actionable when any one of them acts.
    const std::uint32_t done_top = std::get<ActionableTerminals::SingleTop>(done->value).state;
    const std::optional<ActionableTerminals> both{ActionableTerminals{ActionableTerminals::TopStates{{0, done_top}}}};
    EXPECT_TRUE(is_actionable_terminal(both, *c, 0));
    EXPECT_TRUE(is_actionable_terminal(both, *c, kEndMarker));
    EXPECT_FALSE(is_actionable_terminal(both, *c, 7));
  }
}

TEST(CommitActionableTerminals, SetFormsAndNoFilter) {
  const auto c = table_constraint(grammar_table_with({"S : a"}, {"a", "b"}, GlrTableConstruction::Lalr), {"a", "b"});
  BitSet b(2);
  b.set(1);
  const std::optional<ActionableTerminals> set{ActionableTerminals{ActionableTerminals::Terminals{b}}};
  EXPECT_TRUE(is_actionable_terminal(set, *c, 1));
  EXPECT_FALSE(is_actionable_terminal(set, *c, 0));
  EXPECT_FALSE(is_actionable_terminal(set, *c, kEndMarker));
  // No wide-frontier acceptance list on this constraint: nothing passes.
  const std::optional<ActionableTerminals> wide{ActionableTerminals{ActionableTerminals::WideFrontier{0}}};
  EXPECT_FALSE(is_actionable_terminal(wide, *c, 0));
  EXPECT_FALSE(is_actionable_terminal(wide, *c, kEndMarker));
  EXPECT_TRUE(is_actionable_terminal(std::nullopt, *c, 12345));
}

// ----- match normalisation -----

class MatchCollection : public ::testing::Test {
 protected:
  // S : a b over terminals a (0), b (1); w (2) is the ignore terminal. At the
  // start only a is actionable.
  void SetUp() override {
    c_ = table_constraint(grammar_table_with({"S : a b"}, {"a", "b", "w"}, GlrTableConstruction::Lalr),
                          {"a", "b", " "});
    c_->ignore_terminal = 2;
    actionable_ = ActionableTerminals::from_gss(*c_, start_stacks());
  }
  std::shared_ptr<Constraint> c_;
  std::optional<ActionableTerminals> actionable_;
};

TEST_F(MatchCollection, GeneralScanKeepsFirstOfEachWidthAndTerminal) {
  const std::vector<lexer::TokenizerMatch> matches = {
      {0, 3, 10}, {1, 3, 11}, {0, 3, 12}, {2, 2, 13}, {0, 1, 14}, {2, 2, 15},
  };
  const NormalizedMatches expected = {{3, 0, false}, {2, 2, true}, {1, 0, false}};
  EXPECT_EQ(collect_unique_actionable_matches(*c_, actionable_, c_->ignore_terminal, matches, nullptr), expected);
  // The reusable scan has one record per terminal already: nothing removed.
  const NormalizedMatches all = {{3, 0, false}, {3, 0, false}, {2, 2, true}, {1, 0, false}, {2, 2, true}};
  EXPECT_EQ(collect_unique_actionable_reusable_matches(*c_, actionable_, c_->ignore_terminal, matches), all);
  // Without an ignore terminal the w match is an ordinary, unactionable one.
  const NormalizedMatches no_ignore = {{3, 0, false}, {1, 0, false}};
  EXPECT_EQ(collect_unique_actionable_matches(*c_, actionable_, std::nullopt, matches, nullptr), no_ignore);
}

TEST_F(MatchCollection, LongListsDeduplicateThroughTheScratchSet) {
  std::vector<lexer::TokenizerMatch> matches;
  NormalizedMatches expected;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::uint64_t width = 1 + i % 7;  // widths repeat after seven matches
    matches.push_back({0, width, i});
    if (i < 7) expected.push_back({width, 0, false});
    matches.push_back({1, width, i});  // never actionable at the start
  }
  MatchKeySet scratch;
  scratch.insert({1, 0});  // stale content from an earlier call
  EXPECT_EQ(collect_unique_actionable_matches(*c_, actionable_, c_->ignore_terminal, matches, &scratch), expected);
  EXPECT_EQ(collect_unique_actionable_matches(*c_, actionable_, c_->ignore_terminal, matches, nullptr), expected);
}

}  // namespace
}  // namespace kestrix::runtime::commit
