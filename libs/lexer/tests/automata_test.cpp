#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/minimize.h"
#include "kestrix/lexer/automata/lexer/nfa.h"
#include "kestrix/lexer/limits.h"
#include "tests/expr_oracle.h"
#include "tests/nfa_builder.h"

namespace kestrix::lexer {
namespace {

using testing::all_strings;
using testing::matches;
using testing::nfa_of;
using testing::random_expr;
using testing::run;

BitSet bits(std::uint64_t len, std::vector<std::uint32_t> ids) { return BitSet::from_sparse_u32(len, ids); }

DFA make(std::size_t groups, const std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>>& rows,
         const std::vector<std::vector<std::uint32_t>>& fins) {
  DFA d(rows.size());
  d.ensure_group_capacity(groups);
  for (std::uint32_t s = 0; s < rows.size(); ++s) {
    for (auto [b, t] : rows[s]) d.add_transition(s, b, t);
    d.overwrite_state_metadata(s, bits(groups, fins[s]), BitSet(groups));
  }
  return d;
}

TEST(LexerNfa, Condensation) {
  NFA one;
  one.states = build_states(1);
  one.states[0].epsilon_targets = {0};
  one.condense_epsilon_sccs();
  EXPECT_EQ(one.states[0].epsilon_targets, std::vector<std::uint32_t>{0});

  NFA a;
  a.states = build_states(3);
  a.states[0].epsilon_targets = {1};
  a.states[1].epsilon_targets = {2};
  a.states[2].epsilon_targets = {1};
  a.condense_epsilon_sccs();
  ASSERT_EQ(a.states.size(), 2u);
  EXPECT_TRUE(a.states[0].epsilon_targets.empty());
  EXPECT_EQ(a.states[1].epsilon_targets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(a.start, 1u);

  NFA b;
  b.states = build_states(3);
  b.states[0].epsilon_targets = {1};
  b.states[1].epsilon_targets = {0};
  b.states[1].transitions.emplace_back(U8Set::from_byte('x'), 2);
  b.states[2].finalizers = {0};
  b.condense_epsilon_sccs();
  ASSERT_EQ(b.states.size(), 2u);
  EXPECT_EQ(b.states[0].transitions[0].second, 1u);
  EXPECT_EQ(b.states[1].finalizers, std::set<std::uint32_t>{0});
  EXPECT_EQ(b.start, 0u);

  NFA loop;
  loop.states = build_states(2);
  loop.states[1].epsilon_targets = {1};
  loop.condense_epsilon_sccs();
  EXPECT_EQ(loop.states[1].epsilon_targets, std::vector<std::uint32_t>{1});
}

TEST(LexerNfa, ReachableGroupsAndMetadata) {
  auto states = build_states(3);
  EXPECT_EQ(nfa_group_count(states), 0u);
  EXPECT_EQ(compute_reachable_groups(states, 0)[2].len(), 0u);
  states[0].epsilon_targets = {1};
  states[1].transitions.emplace_back(U8Set::from_byte('a'), 2);
  states[2].finalizers = {5};
  EXPECT_EQ(nfa_group_count(states), 6u);
  auto reach = compute_reachable_groups(states, 6);
  EXPECT_EQ(reach[0], bits(6, {5}));

  // One group, accepting state reachable only through an epsilon edge.
  auto single = build_states(2);
  single[0].epsilon_targets = {1};
  single[1].finalizers = {0};
  auto r1 = compute_reachable_groups(single, 1);
  EXPECT_TRUE(r1[0].get(0));
  auto masks = single_group_masks(single, r1);
  const std::vector<StateWord> subset{{0, 1}};
  auto [fin, fut] = compute_subset_metadata(single, subset, 1, r1, &masks.finalizer, &masks.future);
  EXPECT_FALSE(fin.get(0));
  EXPECT_TRUE(fut.get(0));
  // The general rule agrees with the masks.
  auto [fin2, fut2] = compute_subset_metadata(single, subset, 2, compute_reachable_groups(single, 2), nullptr, nullptr);
  EXPECT_FALSE(fin2.get(0));
  EXPECT_TRUE(fut2.get(0));
  EXPECT_THROW(compute_subset_metadata(single, subset, 1, r1, nullptr, &masks.future), base::InternalInvariantViolation);
  EXPECT_THROW(compute_subset_metadata(single, subset, 1, r1, &masks.finalizer, nullptr),
               base::InternalInvariantViolation);
}

TEST(LexerNfa, DirectConversionKeepsStartFirst) {
  NFA nfa;
  nfa.states = build_states(3);
  nfa.start = 2;
  nfa.states[2].transitions.emplace_back(U8Set::from_range('a', 'b'), 0);
  nfa.states[0].finalizers = {0};
  ASSERT_TRUE(is_epsilon_free_deterministic(nfa));
  DFA d = determinize_epsilon_free_deterministic(nfa, 1, compute_reachable_groups(nfa.states, 1));
  EXPECT_EQ(d.step(0, 'a'), 1u);
  EXPECT_EQ(d.step(0, 'b'), 1u);
  EXPECT_TRUE(d.state(1).finalizers.get(0));
  nfa.states[2].transitions.emplace_back(U8Set::from_byte('b'), 1);
  EXPECT_FALSE(is_epsilon_free_deterministic(nfa));
}

TEST(SubsetConstruction, WorkedExample) {
  NFA nfa;
  nfa.states = build_states(3);
  nfa.states[0].transitions.emplace_back(U8Set::from_range('a', 'c'), 1);
  nfa.states[0].transitions.emplace_back(U8Set::from_range('b', 'd'), 2);
  nfa.states[1].finalizers = {0};
  nfa.states[2].finalizers = {0};
  auto [d, classes] = nfa.determinize_impl();
  ASSERT_TRUE(classes.has_value());
  ASSERT_EQ(classes->size(), 4u);
  EXPECT_EQ((*classes)[0], (std::vector<std::uint8_t>{'b', 'c'}));
  EXPECT_EQ((*classes)[1], std::vector<std::uint8_t>{'a'});
  EXPECT_EQ((*classes)[2], std::vector<std::uint8_t>{'d'});
  EXPECT_EQ((*classes)[3].size(), 252u);
  ASSERT_EQ(d.num_states(), 4u);
  EXPECT_EQ(d.step(0, 0), 1u);
  EXPECT_EQ(d.step(0, 1), 2u);
  EXPECT_EQ(d.step(0, 2), 3u);
  EXPECT_FALSE(d.step(0, 3).has_value());

  DFA m = nfa.to_minimized_dfa();
  ASSERT_EQ(m.num_states(), 2u);
  for (char c : std::string("abcd")) EXPECT_EQ(m.step(0, static_cast<std::uint8_t>(c)), 1u);
  EXPECT_FALSE(m.step(0, 'e').has_value());

  // A lone start state gives a single empty state.
  NFA lone;
  lone.states = build_states(2);
  lone.states[1].epsilon_targets = {0};
  auto [l, lc] = lone.determinize_impl();
  EXPECT_EQ(l.num_states(), 1u);
  EXPECT_EQ(l.transition_count(), 0u);
  // A target with an empty closure adds no transition; one full label is one class.
  NFA full;
  full.states = build_states(3);
  full.states[0].transitions.emplace_back(U8Set::full(), 1);
  full.states[0].epsilon_targets = {2};
  auto [f, fc] = full.determinize_impl();
  EXPECT_EQ(fc->size(), 1u);
  EXPECT_EQ(f.transition_count(), 0u);
}

TEST(SubsetConstruction, RefusesExponentialBlowUp) {
  // x*ax{n} over x = [a-b] or [a-c]: the classic automaton whose DFA needs
  // 2^(n+1) states, every one of them a new subset.
  const auto exponential = [](char last, std::uint64_t n) {
    const Expr x = Expr::u8class(U8Set::from_range('a', static_cast<std::uint8_t>(last)));
    return Expr::seq({Expr::repeat(x, 0, std::nullopt), Expr::literal("a"), Expr::repeat(x, n, n)});
  };
  struct Row {
    const char* name;
    Expr expr;
    const char* budget;  // the override, or nullptr for the default
    std::optional<std::size_t> states;  // nothing: refused
  } rows[] = {
      {"(a|b)*a(a|b){26}, small budget", exponential('b', 26), "100000", std::nullopt},
      // The default ends the blow-up after about a hundred thousand states
      // instead of building two million.
      {"[a-c]*a[a-c]{20}, default budget", exponential('c', 20), nullptr, std::nullopt},
      {"[a-c]*a[a-c]{12}, default budget", exponential('c', 12), nullptr, 8192},
  };
  for (const Row& row : rows) {
    NFA nfa = nfa_of({row.expr});
    nfa.condense_epsilon_sccs();
    if (row.budget != nullptr) setenv("KESTRIX_LEXER_DETERMINIZE_WORK_BUDGET", row.budget, 1);
    auto r = base::catch_internal_invariant([&] { return nfa.to_minimized_dfa().num_states(); });
    unsetenv("KESTRIX_LEXER_DETERMINIZE_WORK_BUDGET");
    if (row.states) {
      ASSERT_TRUE(r.ok()) << row.name << ": " << r.error().message();
      EXPECT_EQ(r.value(), *row.states) << row.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << row.name;
    const std::string budget = row.budget != nullptr ? row.budget : std::to_string(kDeterminizeWorkBudget);
    EXPECT_EQ(r.error().message(),
              "resource limit exceeded: lexer subset construction exceeded its work budget of " + budget + " units")
        << row.name;
  }
}

// Every pair of states of a reachable, epsilon-free DFA is distinguishable.
bool is_minimal(const DFA& d) {
  const std::size_t n = d.num_states();
  for (std::uint32_t x = 0; x < n; ++x) {
    for (std::uint32_t y = x + 1; y < n; ++y) {
      std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{x, y}};
      std::vector<std::pair<std::uint32_t, std::uint32_t>> work{{x, y}};
      bool distinct = false;
      while (!work.empty() && !distinct) {
        auto [p, q] = work.back();
        work.pop_back();
        if (d.state(p).finalizers != d.state(q).finalizers) distinct = true;
        // The random expressions only use a, b and c; every other byte has
        // no transition anywhere.
        for (int b = 'a'; b <= 'd' && !distinct; ++b) {
          auto tp = d.step(p, static_cast<std::uint8_t>(b));
          auto tq = d.step(q, static_cast<std::uint8_t>(b));
          if (tp.has_value() != tq.has_value()) {
            // A missing transition equals a dead state only when the present
            // one leads nowhere accepting; these DFAs have no dead states.
            distinct = true;
          } else if (tp && seen.insert({*tp, *tq}).second) {
            work.emplace_back(*tp, *tq);
          }
        }
      }
      if (!distinct) return false;
    }
  }
  return true;
}

// Futures checked against their definition by search.
void expect_exact_futures(const DFA& d) {
  for (std::uint32_t s = 0; s < d.num_states(); ++s) {
    BitSet want(d.num_groups());
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> work;
    for (const auto& [b, t] : d.state(s).transitions) {
      if (seen.insert(t).second) work.push_back(t);
    }
    while (!work.empty()) {
      const std::uint32_t v = work.back();
      work.pop_back();
      want.union_with(d.state(v).finalizers);
      for (const auto& [b, t] : d.state(v).transitions) {
        if (seen.insert(t).second) work.push_back(t);
      }
    }
    EXPECT_EQ(d.state(s).possible_future_group_ids, want) << "state " << s;
  }
}

TEST(SubsetConstruction, RandomExpressionsAgreeWithBruteForce) {
  std::mt19937 rng(12345);
  const auto strings = all_strings(5);
  for (int round = 0; round < 150; ++round) {
    std::vector<Expr> exprs;
    const int groups = 1 + static_cast<int>(rng() % 3);
    for (int g = 0; g < groups; ++g) exprs.push_back(random_expr(rng, 3));
    NFA nfa = nfa_of(exprs);
    if (round % 2 == 0) nfa.condense_epsilon_sccs();
    DFA d = nfa.to_minimized_dfa();
    for (const std::string& s : strings) {
      std::vector<std::uint64_t> want;
      for (int g = 0; g < groups; ++g) {
        if (matches(exprs[g], s)) want.push_back(g);
      }
      ASSERT_EQ(run(d, s), want) << "round " << round << " string " << s << " expr " << exprs[0].debug();
    }
    expect_exact_futures(d);

    // The class DFA expanded without minimising accepts the same strings, and
    // every minimiser agrees on the state count.
    auto [raw, classes] = nfa.determinize_impl();
    if (classes) {
      auto rows = expand_byte_class_transitions(raw.states(), *classes);
      auto& st = raw.states_mut();
      for (std::size_t i = 0; i < rows.size(); ++i) st[i].transitions = Transitions(std::move(rows[i]));
    }
    auto [m, map] = raw.minimize_with_state_mapping();
    EXPECT_EQ(m.num_states(), d.num_states());
    for (std::uint32_t s = 0; s < raw.num_states(); ++s) {
      ASSERT_LT(map[s], m.num_states());
      EXPECT_EQ(raw.state(s).finalizers, m.state(map[s]).finalizers);
    }
    // Both refinement variants find the same partition.
    if (!raw.has_epsilon_transitions() && raw.num_states() > 0) {
      auto fin = partition_by_finalizers(raw);
      const auto inverse = InverseTransitions::build(raw);
      Blocks off = hopcroft_refine_partition_impl_for_state_count<false>(raw.num_states(), fin.block_of, fin.blocks, inverse);
      Blocks on = hopcroft_refine_partition_impl_for_state_count<true>(raw.num_states(), fin.block_of, fin.blocks, inverse);
      canonicalize_partition_blocks(off);
      canonicalize_partition_blocks(on);
      EXPECT_EQ(off, on) << "round " << round;
    }
    DFA owned = DFA(raw).minimize_owned_reachable();
    EXPECT_EQ(owned.num_states(), d.num_states());
    for (const std::string& s : strings) ASSERT_EQ(run(owned, s), run(d, s));
    // Hopcroft always runs here, so this one is minimal. The others may keep
    // equivalent states when the topology shortcut sees a cycle of two or
    // more states, but never more than that.
    auto [kept, kmap] = DFA(raw).minimize_with_state_mapping_preserve_unreachable();
    EXPECT_TRUE(is_minimal(kept)) << "round " << round;
    EXPECT_LE(kept.num_states(), d.num_states());
    expect_exact_futures(kept);
    for (const std::string& s : strings) ASSERT_EQ(run(kept, s), run(d, s));
  }
}

TEST(Minimize, CycleShortcutKeepsEquivalentStates) {
  // 0 and 2 are equivalent, but 1 and 2 form a cycle and the three
  // signatures differ, so the shortcut keeps all three.
  DFA three = make(2, {{{'a', 1}}, {{'b', 2}}, {{'a', 1}}}, {{0}, {1}, {0}});
  EXPECT_EQ(three.minimize().num_states(), 3u);
  EXPECT_EQ(DFA(three).minimize_with_state_mapping_preserve_unreachable().first.num_states(), 2u);
}

TEST(Minimize, EdgeCases) {
  auto [loop, map] = make(1, {{{'a', 1}}, {{'a', 0}}}, {{0}, {0}}).minimize_with_state_mapping();
  EXPECT_EQ(loop.num_states(), 1u);
  EXPECT_EQ(loop.step(0, 'a'), 0u);
  EXPECT_EQ(map, (std::vector<std::uint32_t>{0, 0}));

  EXPECT_EQ(make(2, {{{'a', 1}}, {{'a', 1}}}, {{0}, {1}}).minimize().num_states(), 2u);

  auto [pruned, pmap] = make(1, {{}, {{'a', 0}}}, {{0}, {0}}).minimize_with_state_mapping();
  EXPECT_EQ(pmap, (std::vector<std::uint32_t>{0, kDeadTarget}));
  auto [kept, kmap] = make(1, {{}, {{'a', 0}}, {}}, {{0}, {0}, {0}}).minimize_with_state_mapping_preserve_unreachable();
  EXPECT_EQ(kmap, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(kept.num_states(), 2u);

  DFA eps = make(1, {{}, {}}, {{}, {0}});
  eps.add_epsilon_transition(0, 1);
  EXPECT_EQ(eps.minimize(), eps);
  EXPECT_EQ(eps.minimize_with_state_mapping().second, (std::vector<std::uint32_t>{0, 1}));

  auto [one, omap] = make(1, {{{'a', 0}}}, {{0}}).minimize_with_state_mapping_preserve_unreachable();
  EXPECT_EQ(omap, std::vector<std::uint32_t>{0});
  EXPECT_EQ(one.state(0).possible_future_group_ids, bits(1, {0}));
  EXPECT_TRUE(DFA(0).minimize_with_state_mapping_preserve_unreachable().second.empty());

}

TEST(Minimize, TargetsOutsideTheDfaStopCleanly) {
  // Only code that edits rows directly can break the target invariant (the
  // readers refuse such data); the algorithms then stop instead of reading
  // out of range.
  DFA bad = make(1, {{{'a', 5}}}, {{}});
  EXPECT_THROW(bad.minimize(), base::Stop);
  EXPECT_THROW(bad.compute_min_match_byte_len(), base::Stop);
  EXPECT_THROW(DFA(bad).recompute_possible_futures(), base::Stop);
  EXPECT_THROW(bad.state(3), base::Stop);
}

TEST(Minimize, PreservePathsAgree) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    // Random acyclic one-group DFAs: edges only go to higher ids.
    const std::uint32_t n = 2 + rng() % 7;
    DFA d(n);
    d.ensure_group_capacity(1);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint8_t b = 'a'; b <= 'b'; ++b) {
        if (s + 1 < n && rng() % 3 != 0) d.add_transition(s, b, s + 1 + rng() % (n - s - 1));
      }
      if (rng() % 2) d.overwrite_state_metadata(s, bits(1, {0}), BitSet(1));
    }
    auto fast = DFA(d).minimize_with_state_mapping_preserve_unreachable();
    setenv("KESTRIX_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE", "", 1);
    auto general = DFA(d).minimize_with_state_mapping_preserve_unreachable();
    unsetenv("KESTRIX_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE");
    EXPECT_EQ(fast.first, general.first) << round;
    EXPECT_EQ(fast.second, general.second) << round;
  }
}

TEST(Partition, RefinementRules) {
  DFA same = make(1, {{}, {}, {}}, {{0}, {0}, {0}});
  auto p = partition_by_finalizers(same);
  EXPECT_EQ(p.blocks, (Blocks{{0, 1, 2}}));
  DFA none(0);
  EXPECT_TRUE(partition_by_finalizers(none).blocks.empty());
  auto pre = topology_prerefine_partition(none, {});
  ASSERT_TRUE(std::holds_alternative<AllSingletons>(pre));
  EXPECT_TRUE(std::get<AllSingletons>(pre).blocks.empty());

  // Four states split two against two by the splitter {4}: on 'b' (met
  // first) states 0 and 1 are marked and form the new block; the old block
  // keeps 2 and 3 and, not being queued, is the one appended.
  DFA four = make(1, {{{'b', 4}}, {{'b', 4}}, {{'a', 4}}, {{'a', 4}}, {}}, {{}, {}, {}, {}, {0}});
  auto fin = partition_by_finalizers(four);
  Blocks refined = hopcroft_refine_partition(four, fin.block_of, fin.blocks);
  EXPECT_EQ(refined, (Blocks{{2, 3}, {4}, {0, 1}}));

  // Acyclic: states differing only in transitions to equivalent states share a class.
  DFA acyclic = make(1, {{{'a', 1}, {'b', 2}}, {{'x', 3}}, {{'x', 4}}, {}, {}}, {{}, {}, {}, {0}, {0}});
  auto fb = partition_by_finalizers(acyclic);
  auto r = topology_prerefine_partition(acyclic, fb.block_of);
  ASSERT_TRUE(std::holds_alternative<Refined>(r));
  const auto& rb = std::get<Refined>(r).block_of;
  EXPECT_EQ(rb[1], rb[2]);
  EXPECT_EQ(rb[3], rb[4]);
  DFA minimal = make(1, {{{'a', 1}}, {}}, {{}, {0}});
  EXPECT_TRUE(std::holds_alternative<AllSingletons>(
      topology_prerefine_partition(minimal, partition_by_finalizers(minimal).block_of)));
  DFA selfloop = make(1, {{{'a', 0}, {'b', 1}}, {}}, {{}, {0}});
  EXPECT_TRUE(std::holds_alternative<Inconclusive>(
      topology_prerefine_partition(selfloop, partition_by_finalizers(selfloop).block_of)));

  EXPECT_EQ(hopcroft_projected_observation_partition({{}}, {7}), std::vector<std::uint32_t>{1});
  const std::vector<Transitions::Entries> rows = {{{'a', 1}}, {}, {{'a', 2}}};
  auto obs = hopcroft_projected_observation_partition(rows, {0, 1, 1});
  EXPECT_NE(obs[0], obs[1]);
  EXPECT_NE(obs[1], obs[2]);
  EXPECT_EQ(compose_mappings({1, kDeadTarget, 0}, {5, 6}), (std::vector<std::uint32_t>{6, kDeadTarget, 5}));
}

}  // namespace
}  // namespace kestrix::lexer

namespace kestrix::lexer {
namespace {

// Runs f with KESTRIX_PROFILE_TOKENIZER_TIMING set (to the empty string,
// which counts as set) or unset, and returns what it wrote to stderr.
template <class F>
std::string profile_output(bool on, F&& f) {
  if (on) setenv("KESTRIX_PROFILE_TOKENIZER_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  f();
  std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("KESTRIX_PROFILE_TOKENIZER_TIMING");
  return out;
}

TEST(ProfileLines, DeterminizeAndMinimize) {
  NFA direct;
  direct.states = build_states(2);
  direct.states[0].transitions.emplace_back(U8Set::from_byte('a'), 1);
  direct.states[1].finalizers = {0};
  EXPECT_EQ(profile_output(false, [&] { (void)direct.to_minimized_dfa(); }), "");
  const std::string line = profile_output(true, [&] { (void)direct.to_minimized_dfa(); });
  EXPECT_EQ(line.find("nfa_determinize_detail"), std::string::npos);
  EXPECT_EQ(line.rfind("[kestrix/profile][tokenizer] class_alphabet_minimize pre_states=2 pre_class_transitions=1 "
                       "post_states=2 post_class_transitions=1 post_byte_transitions=1 determinize_ms=",
                       0),
            0u)
      << line;

  NFA overlap = direct;
  overlap.states[0].transitions.emplace_back(U8Set::from_range('a', 'b'), 1);
  const std::string detail = profile_output(true, [&] { (void)overlap.to_minimized_dfa(); });
  EXPECT_EQ(detail.rfind("[kestrix/profile][tokenizer] nfa_determinize_detail alphabet=class nfa_states=2 "
                         "nfa_transitions=2 epsilon_edges=0 groups=1 classes=3 dfa_states=2 dfa_transitions=2 ",
                         0),
            0u)
      << detail;
  EXPECT_NE(detail.find("post_byte_transitions=2 "), std::string::npos) << detail;

  DFA chain = make(1, {{{'a', 1}}, {}}, {{}, {0}});
  const std::string acyclic = profile_output(true, [&] { (void)DFA(chain).minimize_with_state_mapping_preserve_unreachable(); });
  EXPECT_EQ(acyclic.rfind("[kestrix/profile][lexer_minimize_preserve_acyclic] states=2 partition_ms=", 0), 0u) << acyclic;
  DFA cyclic = make(1, {{{'a', 1}}, {{'a', 0}}}, {{}, {0}});
  const std::string general = profile_output(true, [&] { (void)DFA(cyclic).minimize_with_state_mapping_preserve_unreachable(); });
  EXPECT_EQ(general.rfind("[kestrix/profile][lexer_minimize_preserve] states=2 partition_ms=", 0), 0u) << general;
}

}  // namespace
}  // namespace kestrix::lexer
