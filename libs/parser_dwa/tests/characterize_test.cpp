// The characterisation walk on small hand-built tables: each action kind's
// records, guards narrowing the consumed entries, reductions escaping below
// the known stack, the continuation after a GOTO, the reduction-cycle error,
// and the grouping of terminals with equal action signatures.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/completion.h"
#include "tests/table_fixture.h"

namespace kestrix::parser_dwa::templates {
namespace {

using glr::table::Action;
using testing::Cell;
using testing::Goto;
using testing::small_table;

StackMatcher S(std::uint32_t s) { return match::State{s}; }
StackMatcher SS(std::vector<std::uint32_t> s) { return match::States{std::move(s)}; }
const StackMatcher A = match::Any{};

TerminalCharacterization characterize(const glr::table::GLRTable& t, std::uint32_t terminal) {
  const auto index = build_characterization_index_for_terminal_count(t, t.num_terminals);
  auto c = try_characterize_terminal(t, index, terminal);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() ? c.value() : TerminalCharacterization{};
}

struct WalkCase {
  const char* name;
  std::vector<Cell> cells;
  std::vector<Goto> gotos;
  bool forwarded_3_0 = false;
  TerminalCharacterization expected;
};

TEST(Characterize, RecordsOfEachActionShape) {
  using glr::table::GuardedStackShift;
  const std::vector<WalkCase> cases = {
      {"pushing shift", {{3, 0, Action::shift(7, false)}}, {}, false, {{{{S(3)}, {3, 7}}}, {}, {}, {}, {}}},
      {"replacing shift", {{3, 0, Action::shift(7, true)}}, {}, false, {{{{S(3)}, {7}}}, {}, {}, {}, {}}},
      {"reduction below the known stack", {{3, 0, Action::reduce(10, 2)}}, {}, false,
       {{}, {{{S(3), A}, 10}}, {}, {}, {10}}},
      {"forwarded shift pops one more", {{3, 0, Action::reduce(10, 2)}}, {}, true,
       {{}, {{{S(3), A, A}, 10}}, {}, {}, {10}}},
      {"continuation after a pushing goto",
       {{3, 0, Action::reduce(10, 2)}, {5, 0, Action::shift(8, false)}}, {{2, 10, 5, false}}, false,
       {{{{S(5)}, {5, 8}}}, {{{S(3), A}, 10}}, {{10, {S(2)}, {2, 5, 8}}}, {}, {10}}},
      {"continuation after a replacing goto",
       {{3, 0, Action::reduce(10, 2)}, {5, 0, Action::shift(8, false)}}, {{2, 10, 5, true}}, false,
       {{{{S(5)}, {5, 8}}}, {{{S(3), A}, 10}}, {{10, {S(2)}, {5, 8}}}, {}, {10}}},
      {"guard below the top reveals its states",
       {{3, 0, Action::guarded_stack_shifts({GuardedStackShift{{{1, {4, 6}}}, 1, {9}}})}}, {}, false,
       {{{{S(3), S(4)}, {4, 9}}, {{S(3), S(6)}, {6, 9}}}, {}, {}, {}, {}}},
      {"guard on the known top holds",
       {{3, 0, Action::guarded_stack_shifts({GuardedStackShift{{{0, {3, 5}}}, 1, {9}}})}}, {}, false,
       {{{{S(3)}, {9}}}, {}, {}, {}, {}}},
      {"guard on the known top fails",
       {{3, 0, Action::guarded_stack_shifts({GuardedStackShift{{{0, {4}}}, 1, {9}}})}}, {}, false, {}},
      {"guard deeper than the pop is dropped",
       {{3, 0, Action::guarded_stack_shifts({GuardedStackShift{{{2, {4}}}, 1, {9}}})}}, {}, false, {}},
      {"guard narrows a matcher it does not reveal",
       {{3, 0, Action::guarded_stack_shifts({GuardedStackShift{{{1, {4, 6}}}, 2, {9}}})}}, {}, false,
       {{{{S(3), SS({4, 6})}, {9}}}, {}, {}, {}, {}}},
      {"reduction without a goto records nothing",
       {{3, 0, Action::shift(4, false)}, {4, 0, Action::reduce(1, 1)}}, {}, false,
       {{{{S(3)}, {3, 4}}}, {{{S(4)}, 1}}, {}, {}, {1}}},
      {"split shifts and reduces; skip keeps the stack",
       {{3, 0, Action::split(std::pair{7u, false}, {{2, 1}}, false)}, {4, 0, Action::skip()}}, {}, false,
       {{{{S(3)}, {3, 7}}, {{S(4)}, {4}}}, {{{S(3)}, 2}}, {}, {}, {2}}},
      {"no acting state", {{3, 1, Action::shift(4, false)}}, {}, false, {}},
  };
  for (const WalkCase& c : cases) {
    auto t = small_table(c.cells, c.gotos);
    if (c.forwarded_3_0) t.forwarded_shifts.insert({3, 0});
    EXPECT_EQ(characterize(t, 0), c.expected) << c.name;
  }
}

TEST(Characterize, ReductionCycleIsACompileError) {
  // 4 and 5 re-reduce into each other through states 6 and 7: after a
  // reduction to 4 uncovers state 1, GOTO(1, 4) = 6 reduces to 5 below the
  // known stack, and GOTO(1, 5) = 7 reduces to 4 again.
  const auto t = small_table({{3, 2, Action::reduce(4, 1)}, {6, 2, Action::reduce(5, 2)}, {7, 2, Action::reduce(4, 2)}},
                             {{1, 4, 6, false}, {1, 5, 7, false}});
  const auto index = build_characterization_index_for_terminal_count(t, t.num_terminals);
  const auto c = try_characterize_terminal(t, index, 2);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "terminal characterization for terminal 2 contains a reduction cycle: [4, 5, 4]");
  const auto all = try_characterize_terminals(t);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), c.error());
}

TEST(Characterize, EmptyReductionsThatGrowTheStackHitTheResourceLimit) {
  // Every goto pushes a state whose empty reduction pushes again.
  const auto t = small_table({{3, 0, Action::reduce(1, 0)}, {4, 0, Action::reduce(1, 0)}},
                             {{3, 1, 4, false}, {4, 1, 4, false}});
  const auto index = build_characterization_index_for_terminal_count(t, t.num_terminals);
  const auto limited = base::catch_compilation_resource_limit([&] { return try_characterize_terminal(t, index, 0); });
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), "terminal characterization for terminal 0 walks more than 8388608 stack entries");
}

TEST(FindCycle, FirstCycleFromTheSmallestSource) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    std::optional<std::vector<std::uint32_t>> cycle;
  };
  const std::vector<Case> cases = {
      {{{5, 7}, {7, 5}}, std::vector<std::uint32_t>{5, 7, 5}},
      {{{4, 4}}, std::vector<std::uint32_t>{4, 4}},
      {{{1, 2}, {2, 3}}, std::nullopt},
      {{{2, 9}, {9, 2}, {1, 1}}, std::vector<std::uint32_t>{1, 1}},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    TerminalCharacterization ch;
    for (auto [a, b] : c.edges) ch.nt_rereduces.push_back({a, {}, b});
    EXPECT_EQ(ch.find_cycle(), c.cycle);
  }
}

TEST(MatcherOrder, VariantThenPayloadThenPrefix) {
  EXPECT_LT((PopPattern{S(3), A}), (PopPattern{SS({1, 2})}));
  EXPECT_LT((PopPattern{A}), (PopPattern{A, A}));
  EXPECT_EQ(states_matcher({2, 1, 2}), SS({1, 2}));
  EXPECT_EQ(states_matcher({4, 4}), S(4));
  EXPECT_EQ(states_matcher({}), std::nullopt);
}

TEST(CharacterizeAll, TerminalsWithEqualSignaturesShareOneWalk) {
  // Terminals 0 and 1 act identically; terminal 2 differs by a forwarded
  // shift in one state only when that shift is present.
  const std::vector<Cell> cells = {{3, 0, Action::shift(7, false)}, {3, 1, Action::shift(7, false)},
                                   {3, 2, Action::shift(7, false)}};
  struct Case {
    const char* name;
    bool forward_terminal_1;
    const char* quotient_switch;
    std::size_t classes;
  };
  for (const Case& c : {Case{"three equal", false, nullptr, 1}, Case{"one forwarded", true, nullptr, 2},
                        Case{"quotient off", false, " Yes ", 3}, Case{"switch says off", false, "off", 1}}) {
    auto t = small_table(cells, {});
    if (c.forward_terminal_1) t.forwarded_shifts.insert({3, 1});
    if (c.quotient_switch) ::setenv("KESTRIX_DISABLE_CHARACTERIZATION_QUOTIENT", c.quotient_switch, 1);
    CharacterizationStats stats;
    const auto all = try_characterize_terminals(t, &stats);
    ::unsetenv("KESTRIX_DISABLE_CHARACTERIZATION_QUOTIENT");
    ASSERT_TRUE(all.ok()) << c.name;
    EXPECT_EQ(stats.action_signature_classes, c.classes) << c.name;
    EXPECT_EQ(stats.action_quotient_hits, 3 - c.classes) << c.name;
    ASSERT_EQ(all.value().size(), 3u) << c.name;
    for (std::uint32_t term = 0; term < 3; ++term) {
      const auto index = build_characterization_index_for_terminal_count(t, 3);
      EXPECT_EQ(all.value().at(term), try_characterize_terminal(t, index, term).value()) << c.name << " " << term;
    }
  }
}

TEST(CharacterizeSelected, MaskCoversTheTerminalsAndPicksSome) {
  const auto t = small_table({{3, 0, Action::shift(7, false)}, {3, 2, Action::reduce(1, 1)}}, {});
  const auto index = build_characterization_index_for_terminal_count(t, 3);
  EXPECT_EQ(try_characterize_selected_terminals_for_terminal_count(t, 3, {true, false, true, false}).error(),
            "selected template mask must cover the terminal domain");
  EXPECT_TRUE(try_characterize_selected_terminals_for_terminal_count(t, 3, {false, false, false}).value().empty());
  const auto some = try_characterize_selected_terminals_for_terminal_count(t, 3, {true, false, true});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some.value().size(), 2u);
  EXPECT_EQ(some.value().at(0), try_characterize_terminal(t, index, 0).value());
  EXPECT_EQ(some.value().at(2), try_characterize_terminal(t, index, 2).value());
}

TEST(CharacterizeSelected, ProfileLineUnderTheComposeSwitch) {
  const auto t = small_table({{3, 0, Action::shift(7, false)}, {3, 1, Action::shift(7, false)}}, {});
  for (const bool on : {false, true}) {
    if (on) ::setenv("KESTRIX_PROFILE_COMPOSE", "", 1);  // presence alone counts
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(try_characterize_selected_terminals_for_terminal_count(t, 3, {true, true, false}).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("KESTRIX_PROFILE_COMPOSE");
    if (!on) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_TRUE(err.starts_with("[kestrix/profile][selected_terminal_characterization] selected=2 groups=1 index_ms="))
        << err;
    for (const char* key : {" signature_ms=", " characterize_ms=", " fanout_ms=", " total_ms="}) {
      EXPECT_NE(err.find(key), std::string::npos) << key;
    }
  }
}

TEST(CompletionDomain, EndOfInputActionsBecomeTheCompletionStep) {
  using glr::table::kEndOfInput;
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::vector<Goto> gotos;
    TerminalCharacterization expected;
  };
  const std::vector<Case> cases = {
      {"accept keeps the stack", {{4, kEndOfInput, Action::accept()}}, {}, {{{{S(4)}, {4}}}, {}, {}, {}, {}}},
      {"reduce then accept",
       {{3, kEndOfInput, Action::reduce(2, 1)}, {6, kEndOfInput, Action::accept()}}, {{1, 2, 6, false}},
       {{{{S(6)}, {6}}}, {{{S(3)}, 2}}, {{2, {S(1)}, {1, 6}}}, {}, {2}}},
      {"accepting split drops its reductions",
       {{4, kEndOfInput, Action::split(std::nullopt, {{2, 1}}, true)}}, {}, {{{{S(4)}, {4}}}, {}, {}, {}, {}}},
      {"shift at the end contributes nothing", {{4, kEndOfInput, Action::shift(5, false)}}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto t = small_table(c.cells, c.gotos);
    const auto got = characterize_completion_domain(t);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value(), c.expected) << c.name;
  }
  auto controlled = small_table({}, {});
  controlled.control_terminals.insert(1);
  const auto refused = characterize_completion_domain(controlled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "standalone completion templates do not support linker-control closure");
  const auto not_compiled = compile_completion_template(controlled);
  ASSERT_FALSE(not_compiled.ok());
  EXPECT_EQ(not_compiled.error(), refused.error());
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates
