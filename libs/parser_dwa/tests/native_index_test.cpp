// The native table index, its characterisations and the selected-terminal
// compile on small hand-built tables: signatures and groups, the refusals
// with their messages, the records of the basic action shapes, and the
// smallest failing terminal deciding the error of a selection.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/native/compile_selected.h"
#include "kestrix/parser_dwa/templates/native/table_index.h"

namespace kestrix::parser_dwa::templates::native {
namespace {

using glr::table::Action;
using glr::table::GLRTable;
using glr::table::kEndOfInput;

struct Cell {
  std::uint32_t state;
  std::uint32_t terminal;
  Action action;
};
struct Goto {
  std::uint32_t state;
  std::uint32_t nonterminal;
  std::uint32_t target;
  bool replace;
};

// States 0..9, terminals 0..7.
GLRTable table(const std::vector<Cell>& cells, const std::vector<Goto>& gotos = {},
               std::set<std::pair<std::uint32_t, std::uint32_t>> forwarded = {}) {
  GLRTable t;
  t.num_states = 10;
  t.num_terminals = 8;
  t.action.resize(10);
  t.goto_.resize(10);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, Action>>> rows;
  for (const Cell& c : cells) rows[c.state].emplace_back(c.terminal, c.action);
  for (auto& [s, r] : rows) t.action[s] = glr::table::ActionRow::from_pairs(r);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, glr::table::GotoEntry>>> grows;
  for (const Goto& g : gotos) grows[g.state].emplace_back(g.nonterminal, glr::table::GotoEntry{g.target, g.replace});
  for (auto& [s, r] : grows) t.goto_[s] = glr::table::GotoRow::from_pairs(r);
  t.forwarded_shifts = std::move(forwarded);
  t.rebuild_advance_rows_from_actions();
  return t;
}

std::vector<bool> all(std::uint32_t n = 8) { return std::vector<bool>(n, true); }

using base::testing::ScopedEnv;

TEST(NativeTableIndex, SignaturesAndGroups) {
  const std::uint32_t none = 0xffffffffu;
  // Terminals 0 and 1 hold equal, separately stored shifts; 2 has nothing
  // but a forwarded shift at state 4; 5, 6 and 7 have no action at all.
  const GLRTable t = table({{1, 0, Action::shift(5, false)}, {1, 1, Action::shift(5, false)}, {2, 3, Action::reduce(0, 1)},
                            {2, 4, Action::accept()}, {3, kEndOfInput, Action::accept()}},
                           {}, {{4, 2}});
  const auto index = NativeTableIndex::create(t, all());
  ASSERT_TRUE(index.ok()) << index.error();
  const auto& x = index.value();
  EXPECT_EQ(x.terminal_signatures[0], x.terminal_signatures[1]);
  EXPECT_EQ(x.terminal_signatures[2], (std::vector<SignatureCell>{{4, none, true}}));
  EXPECT_TRUE(x.terminal_signatures[5].empty());
  EXPECT_EQ(x.terminal_states[3], std::vector<std::uint32_t>{2});
  EXPECT_EQ(x.eof_states, std::vector<std::uint32_t>{3});
  EXPECT_EQ(x.eof_accept_states, std::vector<std::uint32_t>{3});
  EXPECT_EQ(x.unique_actions, 3u);
  EXPECT_EQ(x.logical_actions, 4u);
  // Accept is not plain, nor is a terminal with a forwarded shift.
  EXPECT_EQ(x.plain_terminals, (std::set<std::uint32_t>{0, 1, 3, 5, 6, 7}));
  EXPECT_EQ(x.action_groups(), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}, {3}, {4}, {5, 6, 7}}));
  for (std::uint32_t term = 0; term < 8; ++term) x.validate_sparse_signature(term);
  {
    const ScopedEnv off("KESTRIX_DISABLE_CHARACTERIZATION_QUOTIENT", "yes");
    EXPECT_EQ(x.action_groups().size(), 8u);
  }
  // Unselected terminals are left out.
  std::vector<bool> some(8, false);
  some[1] = some[6] = true;
  const auto partial = NativeTableIndex::create(t, some);
  EXPECT_EQ(partial.value().action_groups(), (std::vector<std::vector<std::uint32_t>>{{1}, {6}}));
  EXPECT_TRUE(partial.value().terminal_signatures[0].empty());
}

TEST(NativeTableIndex, RefusesMalformedTables) {
  GLRTable wide = table({});
  wide.action.resize(12);
  GLRTable far_goto = table({}, {{2, 0, 10, false}});
  GLRTable far_forward = table({}, {}, {{12, 1}});
  const std::vector<std::tuple<const char*, GLRTable, std::vector<bool>, std::string>> cases = {
      {"short mask", table({}), all(7), "selected template mask must cover the terminal domain"},
      {"rows past the states", wide, all(), "compiler table contains rows outside its state coordinate"},
      {"goto past the states", far_goto, all(), "compiler GOTO from state 2 targets missing state 10"},
      {"forwarded shift past the states", far_forward, all(), "forwarded shift lies outside the compiler state coordinate"},
  };
  for (const auto& [name, t, mask, message] : cases) {
    const auto got = NativeTableIndex::create(t, mask);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), message) << name;
  }
}

TEST(NativeCharacterization, RecordsOfBasicActions) {
  const StackMatcher any = match::Any{};
  const auto st = [](std::uint32_t s) { return StackMatcher{match::State{s}}; };
  struct Case {
    const char* name;
    GLRTable t;
    std::uint32_t terminal;
    TerminalCharacterization expected;
  };
  const auto make = [](std::vector<InitialEscape> e, std::vector<InitialReduce> r) {
    TerminalCharacterization c;
    c.escapes = std::move(e);
    c.reduces = std::move(r);
    for (const auto& x : c.reduces) c.all_nts.insert(x.nonterminal);
    return c;
  };
  const std::vector<Case> cases = {
      {"shift pushes", table({{1, 0, Action::shift(5, false)}}), 0, make({{{st(1)}, {1, 5}}}, {})},
      {"shift replaces", table({{1, 0, Action::shift(5, true)}}), 0, make({{{st(1)}, {5}}}, {})},
      {"reduce below the known stack", table({{1, 0, Action::reduce(4, 2)}}), 0, make({}, {{{st(1), any}, 4}})},
      {"forwarded reduce pops one more", table({{1, 0, Action::reduce(4, 1)}}, {}, {{1, 0}}), 0, make({}, {{{st(1), any}, 4}})},
      {"no action", table({}), 2, make({}, {})},
      {"past the terminals", table({{1, 0, Action::shift(5, false)}}), 9, make({}, {})},
  };
  for (const Case& c : cases) {
    const auto index = NativeTableIndex::create(c.t, all());
    ASSERT_TRUE(index.ok()) << c.name;
    const auto got = index.value().characterize_terminal(c.terminal);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got.value(), c.expected) << c.name << "\n" << got.value();
    // The table road agrees.
    const auto established = try_characterize_terminal(c.t, build_characterization_index_for_terminal_count(c.t, 8), c.terminal);
    ASSERT_TRUE(established.ok());
    EXPECT_EQ(established.value(), got.value()) << c.name;
  }
}

TEST(NativeCharacterization, ChildReturnsAndFinishTransfers) {
  // Rule 0: S' -> N1; state 0 GOTO N1 -> 3, 3 accepts on EOF.
  const auto child = [](bool replace, bool split_accept) {
    GLRTable t = table({{3, kEndOfInput, split_accept ? Action::split(std::nullopt, {{1, 1}}, true) : Action::accept()},
                        {2, kEndOfInput, Action::reduce(1, 1)}},
                       {{0, 1, 3, replace}});
    t.rules = {glr::table::Rule{0, {grammar::Symbol::nonterminal(1)}}};
    return t;
  };
  for (const auto& [replace, pop] : std::vector<std::pair<bool, std::uint32_t>>{{true, 1}, {false, 2}}) {
    const GLRTable t = child(replace, false);
    const auto index = NativeTableIndex::create(t, all());
    ASSERT_TRUE(index.ok());
    const auto got = index.value().canonical_return_pop();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), pop);
  }
  {
    // An accepting Split is no EOF accept state.
    const GLRTable t = child(false, true);
    const auto got = NativeTableIndex::create(t, all()).value().canonical_return_pop();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "standalone child table must have exactly one EOF accept state, found 0");
  }
  const GLRTable t = child(false, false);
  const auto index = NativeTableIndex::create(t, all());
  const std::vector<std::pair<ChildReturn, std::string>> refusals = {
      {{std::nullopt, 3}, "finish transfer requires canonical return_pop 1|2, got 3"},
      {{10, 2}, "finish transfer nullable child start 10 outside 10 states"},
  };
  for (const auto& [ret, message] : refusals) {
    const auto got = index.value().finish(ret);
    ASSERT_FALSE(got.ok()) << message;
    EXPECT_EQ(got.error(), message);
  }
  // Start state 0 has no EOF action: the nullable finish may pop it alone.
  const auto nullable = index.value().finish({0, 2});
  ASSERT_TRUE(nullable.ok()) << nullable.error();
  const InitialEscape bare{{match::State{0}}, {}};
  EXPECT_TRUE(std::find(nullable.value().characterization.escapes.begin(), nullable.value().characterization.escapes.end(),
                        bare) != nullable.value().characterization.escapes.end());
  EXPECT_FALSE(nullable.value().eof_nonreducing);
  // The accept state returns with its pop.
  const auto plain = index.value().finish({std::nullopt, 2});
  ASSERT_TRUE(plain.ok());
  const InitialEscape ret{{match::State{3}, match::Any{}}, {}};
  EXPECT_TRUE(std::find(plain.value().characterization.escapes.begin(), plain.value().characterization.escapes.end(), ret) !=
              plain.value().characterization.escapes.end())
      << plain.value().characterization;
}

TEST(FinishTransfer, BothRoadsOnSmallChildren) {
  const StackMatcher any = match::Any{};
  const auto st = [](std::uint32_t s) { return StackMatcher{match::State{s}}; };
  const auto escapes = [](std::vector<InitialEscape> e) {
    TerminalCharacterization c;
    c.escapes = std::move(e);
    return c;
  };
  struct Case {
    const char* name;
    GLRTable t;
    ChildReturn child;
    std::optional<FinishTransfer> expected;  // none: compare the roads only
    std::string error;
  };
  const std::vector<Case> cases = {
      {"accept returns one", table({{1, kEndOfInput, Action::accept()}}), {std::nullopt, 1},
       FinishTransfer{escapes({{{st(1)}, {}}}), false}, ""},
      {"accept returns two", table({{1, kEndOfInput, Action::accept()}}), {std::nullopt, 2},
       FinishTransfer{escapes({{{st(1), any}, {}}}), false}, ""},
      {"a shift on the end of input", table({{1, kEndOfInput, Action::shift(2, false)}}), {std::nullopt, 1},
       FinishTransfer{escapes({{{st(1)}, {1, 2}}}), true}, ""},
      {"reduce into the accept state",
       table({{2, kEndOfInput, Action::reduce(1, 1)}, {3, kEndOfInput, Action::accept()}}, {{0, 1, 3, false}, {4, 1, 3, true}}),
       {0, 2}, std::nullopt, ""},
      {"return pop 3", table({{1, kEndOfInput, Action::accept()}}), {std::nullopt, 3}, std::nullopt,
       "finish transfer requires canonical return_pop 1|2, got 3"},
      {"accepting split", table({{1, kEndOfInput, Action::split(std::nullopt, {{1, 1}}, true)}}), {std::nullopt, 1},
       std::nullopt, "finish transfer unsupported: child state 1 has a mixed accepting EOF Split"},
      {"forwarded end of input", table({{1, kEndOfInput, Action::accept()}}, {}, {{1, kEndOfInput}}), {std::nullopt, 1},
       std::nullopt, "finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit"},
  };
  const ScopedEnv validate("KESTRIX_VALIDATE_COMPILER_TEMPLATES", "1");
  for (const Case& c : cases) {
    const auto established = characterize_finish_transfer(c.t, c.child);
    const auto native = NativeTableIndex::create(c.t, all()).value().finish(c.child);
    if (!c.error.empty()) {
      ASSERT_FALSE(established.ok()) << c.name;
      ASSERT_FALSE(native.ok()) << c.name;
      EXPECT_EQ(established.error(), c.error) << c.name;
      EXPECT_EQ(native.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(established.ok()) << c.name << ": " << established.error();
    ASSERT_TRUE(native.ok()) << c.name << ": " << native.error();
    EXPECT_EQ(native.value(), established.value()) << c.name;
    if (c.expected) {
      EXPECT_EQ(established.value(), *c.expected) << c.name << "\n" << established.value().characterization;
    }
  }
  // The nullable start pops itself alone; the reduction into the accept
  // state continues from both of its predecessors.
  const auto reduce = characterize_finish_transfer(cases[3].t, cases[3].child).value();
  EXPECT_FALSE(reduce.characterization.nt_escapes.empty()) << reduce.characterization;
}

// Random tables (fixed seeds): the table walk and the native walk, both with
// their unit-chain, skip and wide-Split shortcuts and their chunked
// continuations (the 420-state tables act on each terminal from more than
// 256 states), record exactly what the plain native walk records, or fail
// the same way.
// Layered tables reduce in state s only to nonterminals from s % 12 up and
// go to s on a nonterminal below s % 12, so re-reductions climb and never
// cycle; the others cycle often.
GLRTable random_table(std::mt19937& rng, std::uint32_t states, std::uint32_t terminals, bool layered) {
  const std::uint32_t nonterminals = 12;
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  std::uint32_t state_now = 0;
  const auto pick_nt = [&] {
    if (!layered) return pick(nonterminals);
    const std::uint32_t low = state_now % nonterminals;
    return low + pick(nonterminals - low);
  };
  GLRTable t;
  t.num_states = states;
  t.num_terminals = terminals;
  t.action.resize(states);
  t.goto_.resize(states);
  for (std::uint32_t s = 0; s < states; ++s) {
    state_now = s;
    std::vector<std::pair<std::uint32_t, Action>> row;
    for (std::uint32_t term = 0; term < terminals; ++term) {
      switch (pick(9)) {
        case 0: row.emplace_back(term, Action::shift(pick(states), pick(2) == 0)); break;
        case 1:
        case 2: row.emplace_back(term, Action::reduce(pick_nt(), 1 + pick(2))); break;
        case 3: {
          std::vector<glr::table::ReduceEntry> reduces;
          for (std::uint32_t i = 0, n = 1 + pick(3); i < n; ++i) reduces.emplace_back(pick_nt(), 1 + pick(2));
          std::optional<glr::table::ShiftTarget> shift;
          if (pick(2) == 0) shift = glr::table::ShiftTarget{pick(states), pick(2) == 0};
          row.emplace_back(term, Action::split(shift, reduces, false));
          break;
        }
        case 4: {
          // A wide Split of unit reductions.
          std::vector<glr::table::ReduceEntry> reduces;
          for (std::uint32_t i = 0; i < 18; ++i) reduces.emplace_back(pick_nt(), i % 9 == 8 ? 2 : 1);
          row.emplace_back(term, Action::split(std::nullopt, reduces, false));
          break;
        }
        case 5: row.emplace_back(term, Action::stack_shifts({glr::table::StackShift{pick(3), {pick(states)}}})); break;
        default: break;
      }
    }
    if (pick(4) == 0) row.emplace_back(kEndOfInput, pick(2) == 0 ? Action::accept() : Action::reduce(pick_nt(), 1));
    t.action[s] = glr::table::ActionRow::from_pairs(row);
    std::vector<std::pair<std::uint32_t, glr::table::GotoEntry>> gotos;
    for (std::uint32_t nt = 0; nt < nonterminals; ++nt) {
      if (pick(3) != 0 || (layered && nt + 1 == nonterminals)) continue;
      std::uint32_t target = pick(states);
      // Layered: a target whose reductions all lie above nt.
      if (layered) target = (target / nonterminals) * nonterminals + nt + 1 + pick(nonterminals - 1 - nt);
      if (target >= states) continue;
      gotos.emplace_back(nt, glr::table::GotoEntry{target, pick(4) == 0});
    }
    t.goto_[s] = glr::table::GotoRow::from_pairs(gotos);
  }
  for (std::uint32_t i = 0; i < states / 8; ++i) t.forwarded_shifts.insert({pick(states), pick(terminals)});
  t.rebuild_advance_rows_from_actions();
  return t;
}

TEST(NativeCharacterization, EqualsTheTableWalkOnRandomTables) {
  std::size_t compared = 0;
  std::size_t failures = 0;
  for (const auto& [seeds, states] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{200, 9}, {3, 420}}) {
    for (std::uint32_t seed = 0; seed < seeds; ++seed) {
      std::mt19937 rng(seed * 7919 + states);
      const GLRTable t = random_table(rng, states, 3, seed % 2 == 0);
      const auto index = NativeTableIndex::create(t, all(3));
      ASSERT_TRUE(index.ok()) << index.error();
      const auto table_index = build_characterization_index_for_terminal_count(t, 3);
      for (std::uint32_t term = 0; term < 3; ++term) {
        std::optional<base::Result<TerminalCharacterization>> established, native, plain;
        try {
          established = try_characterize_terminal(t, table_index, term);
          native = index.value().characterize_terminal(term);
          plain = characterize_native(index.value(), CharacterizationMode::TerminalShift, term, 0, false);
        } catch (const base::CompilationResourceLimit&) {
          continue;  // walks past the budget; the budgets are charged differently
        }
        ASSERT_EQ(established->ok(), plain->ok()) << "seed " << seed << " terminal " << term;
        ASSERT_EQ(native->ok(), plain->ok()) << "seed " << seed << " terminal " << term;
        if (plain->ok()) {
          EXPECT_EQ(established->value(), plain->value()) << "seed " << seed << " terminal " << term;
          EXPECT_EQ(native->value(), plain->value()) << "seed " << seed << " terminal " << term;
        } else {
          EXPECT_EQ(established->error(), plain->error());
          EXPECT_EQ(native->error(), plain->error());
          ++failures;
        }
        ++compared;
      }
      std::optional<base::Result<TerminalCharacterization>> established, native, plain;
      try {
        established = characterize_completion_domain(t);
        native = index.value().completion();
        plain = characterize_native(index.value(), CharacterizationMode::Completion, 0, 0, false);
      } catch (const base::CompilationResourceLimit&) {
        continue;
      }
      ASSERT_EQ(established->ok(), plain->ok()) << "seed " << seed;
      ASSERT_EQ(native->ok(), plain->ok()) << "seed " << seed;
      if (plain->ok()) {
        EXPECT_EQ(established->value(), plain->value()) << "seed " << seed << " completion";
        EXPECT_EQ(native->value(), plain->value()) << "seed " << seed << " completion";
      }
    }
  }
  EXPECT_GT(compared, 400u);
  EXPECT_LT(failures, compared);
}

// The prepared program of the tests: the phase form itself.
base::Result<artifact::CommitTemplateDfas, std::string> keep(artifact::CommitTemplateDfas p) { return p; }

TEST(CompileSelected, SharesProgramsAndReportsTheSmallestFailure) {
  // Terminals 0 and 1: a shift and a stack shift with the same effect
  // (different signatures, one characterisation). Terminal 3: state 1
  // reduces to 0 and a replacing GOTO brings it back, a re-reduction cycle.
  // Terminal 7: a shift into a reserved stack symbol, a compile error.
  const GLRTable t = table({{1, 0, Action::shift(5, false)},
                            {1, 1, Action::stack_shifts({glr::table::StackShift{0, {5}}})},
                            {1, 3, Action::reduce(0, 1)},
                            {1, 7, Action::shift(0x7ffffffe, true)},
                            {2, 2, Action::shift(6, false)}},
                           {{2, 0, 1, true}});
  const ProgramCompiler compiler{false, true};
  for (const char* serial : {"0", "1"}) {
    const ScopedEnv env("KESTRIX_DISABLE_MACRO_PARALLELISM", serial);
    std::vector<bool> good(8, true);
    good[3] = good[7] = false;
    const auto index = NativeTableIndex::create(t, good);
    const auto selection = compile_selected<artifact::CommitTemplateDfas>(index.value(), compiler, keep);
    ASSERT_TRUE(selection.ok()) << selection.error().to_string();
    // {0 1} and {2}, and the action-less 4 5 6 share the empty program.
    EXPECT_EQ(selection.value().action_groups, 4u);
    ASSERT_EQ(selection.value().groups.size(), 3u);
    EXPECT_EQ(selection.value().compiled_groups, 3u);
    EXPECT_EQ(selection.value().groups[0].terminals, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(selection.value().groups[1].terminals, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(selection.value().groups[2].terminals, (std::vector<std::uint32_t>{4, 5, 6}));
    {
      const ScopedEnv off("KESTRIX_DISABLE_CHARACTERIZATION_QUOTIENT", "1");
      const auto each = compile_selected<artifact::CommitTemplateDfas>(index.value(), compiler, keep);
      EXPECT_EQ(each.value().action_groups, 6u);
      EXPECT_EQ(each.value().groups.size(), 3u);
    }
    const auto failing = NativeTableIndex::create(t, all());
    const auto refused = compile_selected<artifact::CommitTemplateDfas>(failing.value(), compiler, keep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().terminal, 3u);
    EXPECT_EQ(refused.error().to_string(),
              "terminal 3 template compilation failed: terminal characterization for terminal 3 contains a reduction "
              "cycle: [0, 0]; refusing table fallback");
    std::vector<bool> only7(8, false);
    only7[7] = true;
    const auto seven = compile_selected<artifact::CommitTemplateDfas>(NativeTableIndex::create(t, only7).value(), compiler, keep);
    ASSERT_FALSE(seven.ok());
    EXPECT_EQ(seven.error().to_string(),
              "terminal 7 template compilation failed: template stack symbol 2147483646 uses a reserved coordinate; "
              "refusing table fallback");
    // A preparation error is the group's error.
    const auto prepare_fails = [](artifact::CommitTemplateDfas) -> base::Result<int, std::string> {
      return base::err("prepared badly");
    };
    const auto bad = compile_selected<int>(index.value(), compiler, prepare_fails);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), (NativeCompileError{"prepared badly", 0}));
  }
  const auto nothing = compile_selected<artifact::CommitTemplateDfas>(
      NativeTableIndex::create(t, std::vector<bool>(8, false)).value(), compiler, keep);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing.value().action_groups, 0u);
  EXPECT_TRUE(nothing.value().groups.empty());
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates::native
