// The GLR step against a plain recogniser that keeps every stack explicitly:
// after each terminal of every short string, the GSS must hold exactly the
// stacks the plain recogniser keeps, and the string is accepted exactly when
// the grammar derives it. Hand-built tables pin the deterministic walk's
// exits and the control closure's fixpoint and bound.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

// The grammar-analysis header before the GSS headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/analysis/normalize.h"
#include "kestrix/glr/parser/admission.h"
#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "kestrix/glr/table/glr_table.h"
#include "tests/table/grammar_fixture.h"
#include "tests/table/language.h"

namespace kestrix::glr::parser {
namespace {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using table::Action;
using table::ActionRow;
using table::GotoEntry;
using table::GotoRow;
using table::kEndOfInput;
using Stack = std::vector<std::uint32_t>;
using StackSet = std::set<Stack>;

Gss gss_of(const std::vector<Stack>& stacks) {
  std::vector<std::pair<Stack, TerminalsDisallowed>> pairs;
  for (const Stack& s : stacks) pairs.emplace_back(s, TerminalsDisallowed());
  return lg::from_stacks<TerminalsDisallowed>(pairs);
}

StackSet stacks_of(const Gss& gss) {
  StackSet out;
  const auto stacks = lg::to_stacks(gss, 1u << 16);
  if (!stacks) throw std::runtime_error("too many stacks to list");
  for (const auto& [s, acc] : *stacks) out.insert(s);
  return out;
}

// One step of the plain recogniser: every alternative of every cell, stack
// by stack. Returns the successor stacks; sets accepted when some stack
// reaches Accept.
StackSet plain_step(const table::GLRTable& t, const StackSet& stacks, std::uint32_t term, bool& accepted) {
  StackSet next;
  StackSet seen = stacks;
  std::vector<Stack> work(stacks.begin(), stacks.end());
  while (!work.empty()) {
    Stack s = std::move(work.back());
    work.pop_back();
    const Action* a = s.back() < t.action.size() ? t.action[s.back()].get(term) : nullptr;
    if (a == nullptr) continue;
    const auto reduce = [&](std::uint32_t nt, std::uint32_t len) {
      if (len >= s.size()) return;
      Stack r(s.begin(), s.end() - len);
      const GotoEntry* g = r.back() < t.goto_.size() ? t.goto_[r.back()].get(nt) : nullptr;
      if (g == nullptr) return;
      if (g->replace) r.pop_back();
      r.push_back(g->target);
      if (seen.insert(r).second) work.push_back(std::move(r));
    };
    const auto shift = [&](std::uint32_t target, bool replace) {
      Stack r = s;
      if (replace) r.pop_back();
      r.push_back(target);
      next.insert(std::move(r));
    };
    const auto effect = [&](const std::vector<table::StackShiftGuard>& guards, std::uint32_t pop,
                            const std::vector<std::uint32_t>& pushes) {
      for (const table::StackShiftGuard& g : guards) {
        if (g.pop >= s.size() || !std::binary_search(g.states.begin(), g.states.end(), s[s.size() - 1 - g.pop])) return;
      }
      if (pop >= s.size()) return;
      Stack r(s.begin(), s.end() - pop);
      r.insert(r.end(), pushes.begin(), pushes.end());
      next.insert(std::move(r));
    };
    switch (a->kind()) {
      case Action::Kind::Shift: shift(a->as<table::act::Shift>()->target, a->as<table::act::Shift>()->replace); break;
      case Action::Kind::Reduce: reduce(a->as<table::act::Reduce>()->nonterminal, a->as<table::act::Reduce>()->length); break;
      case Action::Kind::Accept: accepted = true; break;
      case Action::Kind::Split: {
        const auto* sp = a->as<table::act::Split>();
        if (sp->shift) shift(sp->shift->first, sp->shift->second);
        for (const auto& [nt, len] : sp->reduces) reduce(nt, len);
        accepted |= sp->accept;
        break;
      }
      case Action::Kind::ReplaceShifts:
        for (std::uint32_t x : *a->as<table::act::ReplaceShifts>()->states) shift(x, true);
        break;
      case Action::Kind::Skip: next.insert(s); break;
      // Inlined reductions: each guard tests the state at its own depth
      // (0 = top) before anything is popped.
      case Action::Kind::StackShifts:
        for (const table::StackShift& e : a->as<table::act::StackShifts>()->effects) effect({}, e.pop, e.pushes);
        break;
      case Action::Kind::GuardedStackShifts:
        for (const table::GuardedStackShift& e : a->as<table::act::GuardedStackShifts>()->effects) {
          effect(e.guards, e.pop, e.pushes);
        }
        break;
    }
  }
  return next;
}

struct GrammarCase {
  const char* name;
  std::vector<std::string> productions;
  std::size_t max_len;
};

class StepAgreesWithPlainRecognizer : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(StepAgreesWithPlainRecognizer, KeepsTheSameStacksAndAcceptsTheLanguage) {
  const GrammarCase& c = GetParam();
  const auto named = glr::testing::make_grammar(c.productions);
  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  const auto lang = glr::testing::derive_up_to(named.def.rules, c.max_len)[named.def.start];
  ASSERT_FALSE(lang.empty());
  // The canonical road with unit-reduction inlining on (the default) and
  // off: its stack-effect cells must keep exactly the stacks the plain
  // recogniser keeps.
  struct Road {
    table::GlrTableConstruction how;
    bool inlining;
  };
  for (const Road road : {Road{table::GlrTableConstruction::Lalr, true},
                          Road{table::GlrTableConstruction::LegacyRowBisim, true},
                          Road{table::GlrTableConstruction::LegacyRowBisim, false}}) {
    if (!road.inlining) ::setenv("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING", "1", 1);
    const table::GLRTable t = table::GLRTable::build_with_default_construction(g, road.how);
    ::unsetenv("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING");
    for (const auto& w : glr::testing::all_words(g.num_terminals, c.max_len)) {
      Gss gss = gss_of({{0}});
      StackSet plain{{0}};
      bool ignored = false;
      for (std::uint32_t term : w) {
        gss = advance_stacks(t, gss, term);
        plain = plain_step(t, plain, term, ignored);
        ASSERT_EQ(stacks_of(gss), plain) << c.name;
        if (plain.empty()) break;
      }
      bool accepted = false;
      plain_step(t, stacks_of(gss), kEndOfInput, accepted);
      EXPECT_EQ(accepted, lang.contains(w)) << c.name << " length " << w.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grammars, StepAgreesWithPlainRecognizer,
                         ::testing::Values(
                             GrammarCase{"arithmetic",
                                         {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"}, 6},
                             GrammarCase{"ambiguous_sums", {"E : E + E", "E : E * E", "E : a", "E : ( E )"}, 7},
                             GrammarCase{"nested_brackets", {"S : S S", "S : ( S )", "S : ( )", "S : [ S ]", "S : [ ]"}, 6},
                             GrammarCase{"reduce_reduce", {"S : A", "S : B", "A : x", "B : x", "A : A y", "B : B z"}, 5},
                             GrammarCase{"right_recursion", {"L : x , L", "L : x", "L : N", "N :"}, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// Grammars whose empty alternatives make them ambiguous without bound, as
// the compile normalises them: every step over a long input must settle,
// keep a live stack and end accepted. Before normalisation these derive
// unboundedly many stacks; the normalised grammar has no empty production
// and no unit cycle, so each step's reductions end. The parentheses run long
// enough to hold more stacks than the step lists when it looks for repeats,
// where a unit cycle used to go round until the resource limit.
TEST(Step, NormalisedAmbiguousNullableGrammarsSettleOnLongInputs) {
  std::string parens;
  {
    std::mt19937 rng(29);
    int depth = 0;
    while (parens.size() < 200) {
      const int left = 200 - static_cast<int>(parens.size());
      const bool close = depth == left || (depth > 0 && (rng() & 1) != 0);
      parens += close ? ')' : '(';
      depth += close ? -1 : 1;
    }
  }
  // ((x*)*)* nested six deep as named rules: R6 : R6 R5 | ε, ...,
  // R1 : R1 x | ε.
  std::vector<std::string> stars;
  for (int i = 6; i >= 2; --i) {
    stars.push_back(fmt::format("R{} : R{} R{}", i, i, i - 1));
    stars.push_back(fmt::format("R{} :", i));
  }
  stars.push_back("R1 : R1 x");
  stars.push_back("R1 :");
  const struct {
    const char* name;
    std::vector<std::string> productions;
    std::string input;
  } cases[] = {
      {"s s | ( s ) | empty", {"S : S S", "S : ( S )", "S :"}, parens},
      {"s s | ( s ) | empty, hidden behind a wrapper", {"S : A S", "S : ( S )", "S :", "A : S"}, parens},
      {"nested stars", stars, std::string(24, 'x')},
  };
  for (const auto& c : cases) {
    auto named = glr::testing::make_grammar(c.productions);
    analysis::normalize_dynamic_glr_grammar(named.def.rules, named.def.start);
    const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
    for (auto how : {table::GlrTableConstruction::Lalr, table::GlrTableConstruction::ExperimentalCoreMerged}) {
      const table::GLRTable t = table::GLRTable::build_with_default_construction(g, how);
      Gss gss = gss_of({{0}});
      for (std::size_t i = 0; i < c.input.size(); ++i) {
        gss = advance_stacks(t, gss, named.t.at(std::string(1, c.input[i])));
        ASSERT_FALSE(gss.is_empty()) << c.name << " at " << i;
      }
      EXPECT_TRUE(stacks_finished(t, gss)) << c.name;
    }
  }
}

// ----- hand-built tables -----

// States 0..9; terminal 0 is the only input used.
table::GLRTable small_table(std::vector<std::pair<std::uint32_t, Action>> cells,
                            std::vector<std::tuple<std::uint32_t, std::uint32_t, GotoEntry>> gotos) {
  table::GLRTable t;
  t.num_states = 10;
  t.num_terminals = 2;
  t.action.resize(10);
  t.goto_.resize(10);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, Action>>> rows;
  for (auto& [s, a] : cells) rows[s].emplace_back(0, a);
  for (auto& [s, r] : rows) t.action[s] = ActionRow::from_pairs(r);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, GotoEntry>>> grows;
  for (auto& [s, nt, e] : gotos) grows[s].emplace_back(nt, e);
  for (auto& [s, r] : grows) t.goto_[s] = GotoRow::from_pairs(r);
  return t;
}

struct DetCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, Action>> cells;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, GotoEntry>> gotos;
  std::vector<Stack> input;
  bool completed;
  StackSet expected;
};

TEST(DeterministicAdvance, ExitsAndResults) {
  const std::vector<DetCase> cases = {
      {"reduce then shift", {{5, Action::reduce(0, 1)}, {7, Action::shift(9, false)}}, {{0, 0, {7, false}}},
       {{0, 5}}, true, {{0, 7, 9}}},
      {"replacing goto", {{5, Action::reduce(0, 1)}, {7, Action::shift(9, false)}}, {{0, 0, {7, true}}},
       {{0, 5}}, true, {{7, 9}}},
      {"no goto entry", {{5, Action::reduce(0, 1)}}, {}, {{0, 5}}, false, {}},
      {"accept stops", {{5, Action::accept()}}, {}, {{0, 5}}, false, {{0, 5}}},
      {"skip keeps", {{5, Action::skip()}}, {}, {{0, 5}}, true, {{0, 5}}},
      {"no action stops", {}, {}, {{0, 5}}, false, {{0, 5}}},
      {"replace shift", {{5, Action::shift(6, true)}}, {}, {{0, 5}}, true, {{0, 6}}},
      {"split finished", {{5, Action::split(std::pair{6u, false}, {{0, 1}}, false)}, {7, Action::shift(8, false)}},
       {{0, 0, {7, false}}}, {{0, 5}}, true, {{0, 5, 6}, {0, 7, 8}}},
      {"split with accept stops", {{5, Action::split(std::pair{6u, false}, {{0, 1}}, true)}}, {}, {{0, 5}}, false,
       {{0, 5}}},
      {"split branch undecided", {{5, Action::split(std::pair{6u, false}, {{0, 1}}, false)}}, {{0, 0, {7, false}}},
       {{0, 5}}, false, {{0, 5}}},
      // Stacks that share their top run are one path down to where they
      // branch: the walk takes them together.
      {"shared top run", {{5, Action::shift(6, false)}}, {}, {{0, 5}, {1, 5}}, true, {{0, 5, 6}, {1, 5, 6}}},
      {"several tops untouched", {{5, Action::shift(6, false)}}, {}, {{0, 5}, {1, 4}}, false, {{0, 5}, {1, 4}}},
      // A reduction that pops into the branching node goes on when the gotos
      // leave one path, and stops with the rebuilt stacks when they do not.
      {"floor crossing rejoins", {{5, Action::reduce(0, 2)}, {7, Action::shift(9, false)}},
       {{0, 0, {7, true}}, {1, 0, {7, true}}}, {{0, 4, 5}, {1, 4, 5}}, true, {{7, 9}}},
      {"floor crossing branches", {{5, Action::reduce(0, 2)}, {7, Action::shift(9, false)}},
       {{0, 0, {7, false}}, {1, 0, {8, false}}}, {{0, 4, 5}, {1, 4, 5}}, false, {{0, 7}, {1, 8}}},
  };
  for (const DetCase& c : cases) {
    const table::GLRTable t = small_table(c.cells, c.gotos);
    Gss gss = gss_of(c.input);
    EXPECT_EQ(advance_deterministically(t, gss, 0), c.completed) << c.name;
    EXPECT_EQ(stacks_of(gss), c.expected) << c.name;
  }
}

TEST(DeterministicAdvance, GotoCycleFailsThroughTheResourceLimit) {
  // 5 reduces to A, whose goto replaces 0 by 5 again: it never shifts.
  const table::GLRTable t = small_table({{5, Action::reduce(0, 0)}}, {{5, 0, {5, true}}});
  Gss gss = gss_of({{0, 5}});
  EXPECT_THROW(advance_stacks(t, gss, 0), base::CompilationResourceLimit);
}

TEST(Step, SeveralTopsGoThroughTheGeneralAdvance) {
  // Top 5 reduces (goto from 0 and 1 to different states), top 4 shifts.
  const table::GLRTable t =
      small_table({{5, Action::reduce(0, 1)}, {4, Action::shift(9, false)}, {7, Action::shift(9, false)},
                   {8, Action::shift(9, true)}},
                  {{0, 0, {7, false}}, {1, 0, {8, false}}});
  EXPECT_EQ(stacks_of(advance_stacks(t, gss_of({{0, 5}, {1, 5}, {2, 4}, {3, 5}}), 0)),
            (StackSet{{0, 7, 9}, {1, 9}, {2, 4, 9}}));
  EXPECT_TRUE(advance_stacks(t, gss_of({{3, 5}}), 0).is_empty());
  EXPECT_TRUE(advance_stacks(t, Gss(), 0).is_empty());
}

// ----- control closure -----

TEST(ControlClosure, AddsStacksReachedByControlTerminalsUntilTheFixpoint) {
  // Control terminal 1: from 0 shift 3; from 3 reduce to A, goto 0 -> 4.
  table::GLRTable t = small_table({}, {{0, 0, {4, false}}});
  t.action[0] = ActionRow::from_pairs({{1, Action::shift(3, false)}, {0, Action::shift(6, false)}});
  t.action[3] = ActionRow::from_pairs({{1, Action::reduce(0, 1)}});
  t.action[4] = ActionRow::from_pairs({{0, Action::shift(5, false)}});
  t.control_terminals = {1};
  EXPECT_EQ(stacks_of(control_closure(t, gss_of({{0}}))), (StackSet{{0}, {0, 3}}));
  // The step closes before and after: from [0] on 0, [0] shifts 6 and
  // [0, 3] has no action on 0.
  EXPECT_EQ(stacks_of(advance_stacks(t, gss_of({{0}}), 0)), (StackSet{{0, 6}}));
  const Gss g = gss_of({{0, 9}});
  EXPECT_TRUE(control_closure(t, g) == g);
  table::GLRTable none = t;
  none.control_terminals.clear();
  EXPECT_TRUE(control_closure(none, gss_of({{0}})) == gss_of({{0}}));
}

TEST(ControlClosure, AClosureThatKeepsGrowingFailsThroughTheResourceLimit) {
  // One state, one control terminal that pushes it again forever.
  table::GLRTable t;
  t.num_states = 1;
  t.num_terminals = 3;
  t.action = {ActionRow::from_pairs({{2, Action::shift(0, false)}})};
  t.goto_.resize(1);
  t.control_terminals = {2};
  try {
    control_closure(t, gss_of({{0}}));
    FAIL() << "closure settled";
  } catch (const base::CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "linker control closure did not converge: states=1 controls={2}");
  }
}

// ----- helpers -----

TEST(Helpers, MergeIntoAndPushStates) {
  Gss acc;
  merge_into(acc, gss_of({{0, 1}}));
  merge_into(acc, Gss());
  merge_into(acc, gss_of({{0, 2}}));
  EXPECT_EQ(stacks_of(acc), (StackSet{{0, 1}, {0, 2}}));
  const std::vector<std::uint32_t> states = {3, 4};
  EXPECT_EQ(stacks_of(push_states(gss_of({{0}}), states)), (StackSet{{0, 3, 4}}));
}

TEST(Helpers, EnvFlagEnabledReadsTheBooleanRule) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {" Yes ", true}, {"TRUE", true}, {"on", true}, {"enabled", false}, {"2", false}, {"", false}};
  for (const auto& [value, expected] : cases) {
    setenv("KESTRIX_TEST_PARSER_FLAG", value, 1);
    EXPECT_EQ(env_flag_enabled("KESTRIX_TEST_PARSER_FLAG"), expected) << '"' << value << '"';
  }
  unsetenv("KESTRIX_TEST_PARSER_FLAG");
  EXPECT_FALSE(env_flag_enabled("KESTRIX_TEST_PARSER_FLAG"));
}

}  // namespace
}  // namespace kestrix::glr::parser
