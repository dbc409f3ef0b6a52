// Tables built from a direct-regular automaton: the rows of small automata
// (epsilon closures, nondeterministic targets, accepting states), the
// declined automata, the language the table recognises against the
// automaton's own, the wide frontiers of both tables, the hash-consed target
// sets, and the choice the construction entry makes.
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/direct_regular.h"
#include "tests/table/glr_recognizer.h"

namespace kestrix::glr::table {
namespace {

using analysis::AnalyzedGrammar;
using base::testing::ScopedEnv;
using grammar::DirectRegularAutomaton;
using grammar::DirectRegularState;
using Entries = std::vector<std::pair<std::uint32_t, Action>>;
using Ids = std::vector<std::uint32_t>;

constexpr std::uint32_t kEof = kEndOfInput;

AnalyzedGrammar automaton_grammar(DirectRegularAutomaton a, std::uint32_t num_terminals) {
  AnalyzedGrammar g;
  g.num_terminals = num_terminals;
  g.direct_regular_automaton = std::move(a);
  return g;
}

DirectRegularState state(bool accepting, std::map<std::uint32_t, Ids> transitions, Ids epsilons = {}) {
  return DirectRegularState{accepting, std::move(transitions), std::move(epsilons)};
}

Action shift(std::uint32_t t) { return Action::shift(t, true); }
Action replace(Ids ts) { return Action::replace_shifts(std::move(ts)); }

Entries sorted_entries(const ActionRow& row) {
  Entries e = row.entries();
  std::stable_sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return e;
}

Ids advance_bits(const BitSet& b) {
  Ids out;
  for (const std::uint64_t i : b.iter()) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

// ----- rows of small automata -----

struct RowCase {
  const char* name;
  DirectRegularAutomaton automaton;
  std::uint32_t num_terminals;
  std::vector<Entries> rows;  // table states 0..S
};

std::vector<RowCase> row_cases() {
  return {
      {"one accepting state",
       {{state(true, {})}, {0}},
       2,
       {{{kEof, Action::accept()}}, {{kEof, Action::accept()}}}},
      {"empty target list adds nothing",
       {{state(false, {{0, {}}, {1, {0}}})}, {0}},
       2,
       {{{1, shift(1)}}, {{1, shift(1)}}}},
      {"repeated target is one shift",
       // 0 -a-> 1 twice, and 0 -eps-> 2 -a-> 1: still Shift(2), not a list.
       {{state(false, {{0, {1, 1}}}, {2}), state(true, {}), state(false, {{0, {1}}})}, {0}},
       1,
       {{{0, shift(2)}}, {{0, shift(2)}}, {{kEof, Action::accept()}}, {{0, shift(2)}}}},
      {"nondeterministic targets through epsilons",
       // 0 -eps-> 1, 0 -eps-> 2; 1 -a-> {3, 0}; 2 -a-> 3, 2 -b-> 2; 3 accepts.
       {{state(false, {}, {2, 1}), state(false, {{0, {3, 0}}}), state(false, {{0, {3}}, {1, {2}}}),
         state(true, {})},
        {0}},
       2,
       {{{0, replace({1, 4})}, {1, shift(3)}},
        {{0, replace({1, 4})}, {1, shift(3)}},
        {{0, replace({1, 4})}},
        {{0, shift(4)}, {1, shift(3)}},
        {{kEof, Action::accept()}}}},
      {"accepting through an epsilon",
       {{state(false, {{0, {0}}}, {1}), state(true, {})}, {0}},
       1,
       {{{0, shift(1)}, {kEof, Action::accept()}},
        {{0, shift(1)}, {kEof, Action::accept()}},
        {{kEof, Action::accept()}}}},
      {"start row unites every start state",
       {{state(false, {{0, {1}}}), state(false, {{0, {0}}, {1, {1}}}), state(true, {})}, {1, 0, 1}},
       2,
       {{{0, replace({1, 2})}, {1, shift(2)}},
        {{0, shift(2)}},
        {{0, shift(1)}, {1, shift(2)}},
        {{kEof, Action::accept()}}}},
      {"epsilon cycle with a self loop",
       {{state(false, {{0, {2}}}, {1, 0}), state(true, {{1, {0}}}, {0}), state(false, {{0, {2}}})}, {0}},
       2,
       {{{0, shift(3)}, {1, shift(1)}, {kEof, Action::accept()}},
        {{0, shift(3)}, {1, shift(1)}, {kEof, Action::accept()}},
        {{0, shift(3)}, {1, shift(1)}, {kEof, Action::accept()}},
        {{0, shift(3)}}}},
  };
}

TEST(DirectRegularTable, RowsOfSmallAutomata) {
  for (const RowCase& c : row_cases()) {
    for (const bool dag_off : {false, true}) {
      ScopedEnv env("KESTRIX_DISABLE_DIRECT_REGULAR_DAG_ROWS", dag_off ? std::optional<std::string>("") : std::nullopt);
      const auto t = try_build_direct_regular_table(automaton_grammar(c.automaton, c.num_terminals));
      ASSERT_TRUE(t.has_value()) << c.name;
      ASSERT_EQ(t->num_states, c.rows.size()) << c.name;
      ASSERT_EQ(t->action.size(), c.rows.size()) << c.name;
      EXPECT_EQ(t->num_rules, 0u);
      EXPECT_EQ(t->goto_.size(), c.rows.size());
      EXPECT_TRUE(t->rules.empty());
      EXPECT_TRUE(t->direct_regular_wide_frontiers.empty());
      for (std::size_t s = 0; s < c.rows.size(); ++s) {
        const std::string where = std::string(c.name) + " state " + std::to_string(s) + (dag_off ? " (closures)" : "");
        EXPECT_EQ(sorted_entries(t->action[s]), c.rows[s]) << where;
        // The advance row mirrors the row's keys, end of input last.
        Ids expected;
        for (const auto& [k, _] : c.rows[s]) expected.push_back(k == kEof ? c.num_terminals : k);
        EXPECT_EQ(advance_bits(t->advance[s]), expected) << where;
        EXPECT_EQ(t->advance[s].len(), c.num_terminals + 1u) << where;
      }
    }
  }
}

// ----- declined automata -----

struct DeclinedCase {
  const char* name;
  std::optional<DirectRegularAutomaton> automaton;
  std::uint32_t num_terminals;
  bool compact_declines;
};

TEST(DirectRegularTable, MalformedOrMissingAutomataAreDeclined) {
  const std::vector<DeclinedCase> cases = {
      {"no automaton", std::nullopt, 1, true},
      {"no states", DirectRegularAutomaton{{}, {0}}, 1, true},
      {"no start states", DirectRegularAutomaton{{state(true, {})}, {}}, 1, false},
      {"start state out of range", DirectRegularAutomaton{{state(true, {})}, {0, 1}}, 1, true},
      {"epsilon target out of range", DirectRegularAutomaton{{state(true, {}, {1})}, {0}}, 1, true},
      {"terminal equal to the terminal count", DirectRegularAutomaton{{state(true, {{1, {0}}})}, {0}}, 1, true},
      {"transition target out of range", DirectRegularAutomaton{{state(true, {{0, {1}}})}, {0}}, 1, true},
      // Unreachable faults count too: every state seeds its own closure.
      {"fault in an unreachable state",
       DirectRegularAutomaton{{state(true, {}), state(false, {{0, {7}}})}, {0}},
       1,
       true},
  };
  for (const auto& c : cases) {
    AnalyzedGrammar g;
    g.num_terminals = c.num_terminals;
    g.direct_regular_automaton = c.automaton;
    for (const bool dag_off : {false, true}) {
      ScopedEnv env("KESTRIX_DISABLE_DIRECT_REGULAR_DAG_ROWS", dag_off ? std::optional<std::string>("1") : std::nullopt);
      EXPECT_FALSE(try_build_direct_regular_table(g).has_value()) << c.name;
    }
    // The entry never asks the compact build without states or start
    // states; it declines everything else on its own.
    if (c.compact_declines) {
      EXPECT_FALSE(try_build_compact_direct_regular_table(g).has_value()) << c.name;
    }
  }
  const auto cycle = automaton_grammar({{state(true, {{0, {0}}}, {0})}, {0}}, 1);
  EXPECT_FALSE(try_build_compact_direct_regular_table(cycle).has_value());
  EXPECT_TRUE(try_build_direct_regular_table(cycle).has_value());
}

// ----- language -----

// Whether the NFA accepts the word, simulated on sets of states.
bool nfa_accepts(const DirectRegularAutomaton& a, const Ids& word) {
  const auto closure = [&](std::set<std::uint32_t> s) {
    std::vector<std::uint32_t> stack(s.begin(), s.end());
    while (!stack.empty()) {
      const std::uint32_t x = stack.back();
      stack.pop_back();
      for (const std::uint32_t e : a.states[x].epsilons)
        if (s.insert(e).second) stack.push_back(e);
    }
    return s;
  };
  std::set<std::uint32_t> cur = closure({a.start_states.begin(), a.start_states.end()});
  for (const std::uint32_t t : word) {
    std::set<std::uint32_t> next;
    for (const std::uint32_t x : cur) {
      if (auto it = a.states[x].transitions.find(t); it != a.states[x].transitions.end())
        next.insert(it->second.begin(), it->second.end());
    }
    cur = closure(std::move(next));
  }
  for (const std::uint32_t x : cur)
    if (a.states[x].is_accepting) return true;
  return false;
}

DirectRegularAutomaton random_automaton(std::mt19937& rng, std::uint32_t n, std::uint32_t terminals, bool acyclic_eps) {
  DirectRegularAutomaton a;
  a.states.resize(n);
  std::uniform_int_distribution<std::uint32_t> pick(0, n - 1), coin(0, 3), term(0, terminals - 1);
  for (std::uint32_t s = 0; s < n; ++s) {
    auto& st = a.states[s];
    st.is_accepting = coin(rng) == 0;
    for (std::uint32_t k = coin(rng); k > 0; --k) st.transitions[term(rng)].push_back(pick(rng));
    for (std::uint32_t k = coin(rng) / 2; k > 0; --k) {
      const std::uint32_t e = pick(rng);
      if (!acyclic_eps || e > s) st.epsilons.push_back(e);
    }
  }
  a.start_states = {pick(rng)};
  if (coin(rng) == 0) a.start_states.push_back(pick(rng));
  return a;
}

TEST(DirectRegularTable, RecognisesExactlyTheAutomatonsLanguage) {
  std::mt19937 rng(7);
  const std::uint32_t terminals = 3;
  std::vector<Ids> words{{}};
  for (std::size_t len = 1, first = 0; len <= 5; ++len) {
    const std::size_t last = words.size();
    for (std::size_t i = first; i < last; ++i) {
      for (std::uint32_t t = 0; t < terminals; ++t) {
        Ids w = words[i];
        w.push_back(t);
        words.push_back(std::move(w));
      }
    }
    first = last;
  }
  for (int round = 0; round < 40; ++round) {
    const auto a = random_automaton(rng, 2 + round % 6, terminals, round % 2 == 0);
    const AnalyzedGrammar g = automaton_grammar(a, terminals);
    const auto t = try_build_direct_regular_table(g);
    ASSERT_TRUE(t.has_value()) << round;
    t->validate_structure("direct-regular table");
    std::optional<GLRTable> closures;
    {
      ScopedEnv env("KESTRIX_DISABLE_DIRECT_REGULAR_DAG_ROWS", "0");
      closures = try_build_direct_regular_table(g);
    }
    ASSERT_TRUE(closures.has_value());
    for (std::size_t s = 0; s < t->action.size(); ++s) {
      EXPECT_EQ(sorted_entries(t->action[s]), sorted_entries(closures->action[s])) << round << " state " << s;
      EXPECT_EQ(t->advance[s], closures->advance[s]) << round << " state " << s;
    }
    // The compact table's advance rows are the same supports.
    if (const auto compact = try_build_compact_direct_regular_table(g)) {
      EXPECT_TRUE(compact->action.empty());
      EXPECT_EQ(compact->advance, t->advance) << round;
    } else {
      EXPECT_NE(round % 2, 0) << "acyclic automaton declined";
    }
    const glr::testing::Recognizer r(*t);
    for (const Ids& w : words) {
      ASSERT_EQ(r.accepts(w), nfa_accepts(a, w)) << "round " << round << " word of length " << w.size();
    }
  }
}

TEST(DirectRegularTable, EpochWrapKeepsClosuresExact) {
  const DirectRegularAutomaton a{{state(false, {{0, {1}}}, {1}), state(true, {{1, {0}}})}, {0}};
  DirectRegularClosureWorkspace ws(a.states.size());
  const Ids seed{0};
  const auto before = direct_regular_closure_row(ws, a, 2, seed);
  ASSERT_TRUE(before.has_value());
  // Stale stamps equal to the epoch after the wrap would hide states.
  ws.epoch = 0xFFFFFFFFu;
  std::fill(ws.visit_stamps.begin(), ws.visit_stamps.end(), 1u);
  const auto after = direct_regular_closure_row(ws, a, 2, seed);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(ws.epoch, 1u);
  EXPECT_EQ(sorted_entries(after->actions), sorted_entries(before->actions));
  EXPECT_EQ(sorted_entries(after->actions), (Entries{{0, shift(2)}, {1, shift(1)}, {kEof, Action::accept()}}));
}

TEST(DirectRegularTable, RowMerge) {
  DirectRegularActionInterner interner;
  const auto row = [](Entries e) {
    BitSet adv(4);
    std::optional<std::pair<std::uint32_t, std::uint64_t>> widest;
    Entries kept;
    for (auto& [k, a] : e) push_direct_regular_row_entry(kept, adv, widest, 3, k, a);
    return DirectRegularRow{ActionRow(ActionRow::Sparse::from_sorted(kept)), adv, widest};
  };
  const auto merged = merge_direct_regular_rows(row({{0, shift(4)}, {1, replace({2, 5})}, {kEof, Action::accept()}}),
                                                row({{0, shift(4)}, {1, replace({3, 5})}, {2, shift(1)}}), 3, interner);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(sorted_entries(merged->actions),
            (Entries{{0, shift(4)}, {1, replace({2, 3, 5})}, {2, shift(1)}, {kEof, Action::accept()}}));
  EXPECT_EQ(advance_bits(merged->advance), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(merged->widest_frontier, (std::pair<std::uint32_t, std::uint64_t>{1, 3}));
  // A pushing shift cannot be united with a replacing one.
  EXPECT_FALSE(merge_direct_regular_rows(row({{0, Action::shift(4, false)}}), row({{0, shift(5)}}), 3, interner));
  EXPECT_FALSE(merge_direct_regular_rows(row({{0, Action::reduce(0, 1)}}), row({{0, shift(5)}}), 3, interner));
  // Equal lists are one shared list.
  interner.scratch = {1, 2};
  const auto x = interner.action_from_sorted_scratch();
  const auto y = interner.action_from_sorted_scratch();
  EXPECT_EQ(x->as<act::ReplaceShifts>()->states.get(), y->as<act::ReplaceShifts>()->states.get());
  interner.scratch.clear();
  EXPECT_FALSE(interner.action_from_sorted_scratch().has_value());
}

// ----- wide frontiers -----

// State 0 moves on terminal 0 to `width` accepting states (and on terminal 1
// to `second` of them); every state also reaches 0 on terminal 2.
DirectRegularAutomaton fan(std::uint32_t width, std::uint32_t second = 0) {
  DirectRegularAutomaton a;
  a.states.resize(width + 1);
  for (std::uint32_t i = 1; i <= width; ++i) {
    a.states[0].transitions[0].push_back(i);
    if (i <= second) a.states[0].transitions[1].push_back(i);
    a.states[i].is_accepting = true;
    a.states[i].transitions[2] = {0};
  }
  a.start_states = {0};
  return a;
}

Ids range(std::uint32_t lo, std::uint32_t hi) {
  Ids out;
  for (std::uint32_t i = lo; i <= hi; ++i) out.push_back(i);
  return out;
}

TEST(DirectRegularTable, WideFrontierDescriptors) {
  struct Case {
    const char* name;
    DirectRegularAutomaton automaton;
    std::vector<DirectRegularWideFrontierDescriptor> with_rows;
    std::vector<DirectRegularWideFrontierDescriptor> compact;
  };
  // 0 -eps-> 1; 1 fans out to 100 states on terminal 0, 0 itself to 64.
  DirectRegularAutomaton nested;
  nested.states.resize(102);
  nested.states[0].epsilons = {1};
  for (std::uint32_t i = 2; i < 102; ++i) nested.states[1].transitions[0].push_back(i);
  for (std::uint32_t i = 2; i < 66; ++i) nested.states[0].transitions[1].push_back(i);
  nested.states[101].is_accepting = true;
  nested.start_states = {0};
  // 0 -eps-> 1 and 2, which fan out to 40 states each on terminal 0: the
  // 80-wide frontier exists only as the union through the epsilons.
  DirectRegularAutomaton joined;
  joined.states.resize(83);
  joined.states[0].epsilons = {1, 2};
  for (std::uint32_t i = 3; i < 43; ++i) joined.states[1].transitions[0].push_back(i);
  for (std::uint32_t i = 43; i < 83; ++i) joined.states[2].transitions[0].push_back(i);
  joined.states[82].is_accepting = true;
  joined.start_states = {0};
  const std::vector<Case> cases = {
      {"63 wide", fan(63), {}, {}},
      // The compact table keeps the first source to reach a set: automaton
      // states before the start frontier.
      {"64 wide", fan(64), {{0, 0, range(2, 65)}, {1, 0, range(2, 65)}}, {{1, 0, range(2, 65)}}},
      // The same width on terminal 1 of the same row: only terminal 0 is a
      // candidate in the table with rows; in the compact table terminal 1
      // reaches the same set again and adds nothing.
      {"two terminals equally wide", fan(64, 64), {{0, 0, range(2, 65)}, {1, 0, range(2, 65)}},
       {{1, 0, range(2, 65)}}},
      {"only the widest", nested, {{0, 0, range(3, 102)}, {1, 0, range(3, 102)}, {2, 0, range(3, 102)}},
       {{2, 0, range(3, 102)}}},
      {"joined through epsilons", joined, {{0, 0, range(4, 83)}, {1, 0, range(4, 83)}}, {{1, 0, range(4, 83)}}},
  };
  for (const Case& c : cases) {
    const AnalyzedGrammar g = automaton_grammar(c.automaton, 3);
    const auto t = try_build_direct_regular_table(g);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(t->direct_regular_wide_frontiers, c.with_rows) << c.name;
    const auto compact = try_build_compact_direct_regular_table(g);
    ASSERT_TRUE(compact.has_value()) << c.name;
    EXPECT_EQ(compact->direct_regular_wide_frontiers, c.compact) << c.name;
  }
}

TEST(DirectRegularTable, DescriptorOfOneCell) {
  struct Case {
    const char* name;
    std::uint32_t key;
    Action action;
    std::optional<Ids> targets;
  } cases[] = {
      {"shift", 3, Action::shift(7, false), Ids{7}},
      {"replace shifts", 3, replace({9, 4}), Ids{4, 9}},
      {"stack shifts of depth one", 3, Action::stack_shifts({{1, {5}}, {1, {2}}, {1, {5}}}), Ids{2, 5}},
      {"stack shift popping two", 3, Action::stack_shifts({{1, {5}}, {2, {2}}}), std::nullopt},
      {"stack shift pushing two", 3, Action::stack_shifts({{1, {5, 6}}}), std::nullopt},
      {"reduce", 3, Action::reduce(0, 1), std::nullopt},
      {"end of input", kEof, Action::shift(1, true), Ids{1}},
  };
  for (const Case& c : cases) {
    const ActionRow row = ActionRow::from_pairs({{c.key, c.action}});
    const auto d = direct_regular_wide_frontier_descriptor(4, c.key, row);
    ASSERT_EQ(d.has_value(), c.targets.has_value()) << c.name;
    if (d) {
      EXPECT_EQ(*d, (DirectRegularWideFrontierDescriptor{4, c.key, *c.targets})) << c.name;
    }
  }
  EXPECT_FALSE(direct_regular_wide_frontier_descriptor(4, 1, ActionRow::from_pairs({{3, shift(1)}})).has_value());
}

// ----- hash-consed target sets -----

TEST(DirectRegularTable, PersistentTargetSets) {
  const std::pair<std::uint64_t, std::uint32_t> levels[] = {{1, 0}, {64, 0}, {65, 1}, {128, 1}, {129, 2},
                                                             {256, 2}, {257, 3}, {320, 3}};
  for (const auto& [universe, expected] : levels) {
    EXPECT_EQ(DirectRegularPersistentTargetSets(universe).levels(), expected) << universe;
  }
  std::mt19937 rng(3);
  for (const std::uint64_t universe : {std::uint64_t{64}, std::uint64_t{65}, std::uint64_t{300}}) {
    DirectRegularPersistentTargetSets sets(universe);
    const std::uint32_t top = sets.levels();
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(universe - 1));
    for (int round = 0; round < 30; ++round) {
      std::set<std::uint32_t> a_ids, b_ids;
      std::uint32_t a = sets.top_empty(), b = sets.top_empty();
      for (int k = 0; k < 20; ++k) {
        const std::uint32_t x = pick(rng), y = pick(rng);
        a_ids.insert(x);
        b_ids.insert(y);
        a = sets.union_(top, a, sets.singleton(x));
        b = sets.union_(top, b, sets.singleton(y));
      }
      EXPECT_EQ(sets.materialize(a), Ids(a_ids.begin(), a_ids.end()));
      std::set<std::uint32_t> both = a_ids;
      both.insert(b_ids.begin(), b_ids.end());
      const std::uint32_t u = sets.union_(top, a, b);
      EXPECT_EQ(sets.materialize(u), Ids(both.begin(), both.end()));
      EXPECT_EQ(sets.count(u), both.size());
      // Equal sets are one id, whatever the order they were built in.
      EXPECT_EQ(sets.union_(top, b, a), u);
      EXPECT_EQ(sets.union_(top, u, a), u);
      EXPECT_EQ(sets.union_(top, a, a), a);
    }
  }
  DirectRegularPersistentTargetSets sets(200);
  const std::uint32_t leaf = sets.intern_leaf(1);
  try {
    (void)sets.union_(1, sets.singleton(130), leaf);
    FAIL();
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "internal error: entered unreachable code: persistent target node level mismatch");
  }
  try {
    (void)sets.union_(0, leaf, sets.intern_branch(1, leaf, leaf));
    FAIL();
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(),
              "internal error: entered unreachable code: level-zero persistent target node must be a leaf");
  }
}

// ----- the construction entry -----

TEST(DirectRegularTable, ConstructionEntryChoosesTheAutomatonTable) {
  const AnalyzedGrammar g = automaton_grammar(fan(3), 3);
  const GLRTable compact = GLRTable::build_with_default_construction(g, GlrTableConstruction::Lalr);
  EXPECT_TRUE(compact.action.empty());
  EXPECT_EQ(compact.num_states, 5u);
  EXPECT_EQ(compact.advance.size(), 5u);
  const GLRTable executable = GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::Lalr);
  EXPECT_EQ(executable.action.size(), 5u);
  EXPECT_EQ(executable.advance, compact.advance);
  EXPECT_TRUE(glr::testing::Recognizer(executable).accepts({0, 2, 0}));
  {
    ScopedEnv env("KESTRIX_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE", " Yes ");
    EXPECT_EQ(GLRTable::build_with_default_construction(g, GlrTableConstruction::Lalr).action.size(), 5u);
  }
  {
    ScopedEnv env("KESTRIX_DISABLE_STATIC_DIRECT_REGULAR_COMPACT_TABLE", "0");
    EXPECT_TRUE(GLRTable::build_with_default_construction(g, GlrTableConstruction::Lalr).action.empty());
  }
  // An epsilon cycle turns the compact table down; the one with rows follows.
  const AnalyzedGrammar cyclic = automaton_grammar({{state(true, {{0, {0}}}, {0})}, {0}}, 1);
  EXPECT_EQ(GLRTable::build_with_default_construction(cyclic, GlrTableConstruction::Lalr).action.size(), 2u);
  // A forced LR construction ignores the automaton and needs rules.
  ScopedEnv env("KESTRIX_GLR_TABLE_CONSTRUCTION", "lalr");
  try {
    (void)GLRTable::build_with_default_construction(g, GlrTableConstruction::Lalr);
    FAIL();
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(),
              "KESTRIX_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar has only a "
              "direct-regular representation and no CFG rules");
  }
}

}  // namespace
}  // namespace kestrix::glr::table
