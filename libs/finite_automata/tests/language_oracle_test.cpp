// Determinisation and both minimisations against brute force on random small
// automata: equal languages on every word up to a length at which all
// differences must show, minimal state counts, and the promised numbering.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kestrix/finite_automata/determinize.h"
#include "kestrix/finite_automata/minimize.h"
#include "tests/oracle.h"

namespace kestrix::finite_automata {
namespace {

using testing::Outcome;
using testing::Word;

const std::vector<std::int32_t> kAlphabet = {-2, 0, 1};
constexpr int kCases = 400;

// The behaviour of a state on all words up to `max_len`: the sequence of
// outcomes in the fixed word order. Two states with equal behaviour up to
// the state count are equivalent (for the cyclic minimisation, "missing"
// counts as an outcome of its own).
std::vector<Outcome> behaviour(const DFA& dfa, std::uint32_t state, const std::vector<Word>& words,
                               bool missing_is_rejected) {
  std::vector<Outcome> out;
  out.reserve(words.size());
  for (const Word& w : words) {
    Outcome o = testing::dfa_run(dfa, state, w);
    if (missing_is_rejected && o == Outcome::kMissing) o = Outcome::kRejected;
    out.push_back(o);
  }
  return out;
}

// The number of distinct behaviours among the reachable states.
std::size_t count_classes(const DFA& dfa, const std::vector<Word>& words, bool missing_is_rejected,
                          bool skip_dead) {
  std::map<std::vector<Outcome>, int> seen;
  const std::vector<Outcome> dead(words.size(), Outcome::kRejected);
  for (std::uint32_t s : testing::reachable_states(dfa)) {
    auto b = behaviour(dfa, s, words, missing_is_rejected);
    if (skip_dead && b == dead) continue;
    seen.emplace(std::move(b), 0);
  }
  return seen.size();
}

// Breadth-first discovery from state 0, labels ascending, must give the
// identity numbering and reach every state.
void expect_breadth_first_numbering(const DFA& dfa) {
  ASSERT_EQ(dfa.start_state, 0u);
  std::vector<std::uint32_t> discovered{0};
  std::vector<bool> seen(dfa.states.size(), false);
  seen[0] = true;
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    for (const auto& [label, t] : dfa.states[discovered[i]].transitions) {
      ASSERT_LT(t, dfa.states.size());
      if (!seen[t]) {
        seen[t] = true;
        EXPECT_EQ(t, discovered.size()) << debug_string(dfa);
        discovered.push_back(t);
      }
    }
  }
  EXPECT_EQ(discovered.size(), dfa.states.size()) << debug_string(dfa);
}

TEST(LanguageOracleTest, DeterminizeThenMinimizeAcyclicKeepsTheLanguage) {
  std::mt19937 rng(20240611);
  // Acyclic NFAs of at most 7 states accept words of at most 6 letters.
  const std::vector<Word> words = testing::all_words(kAlphabet, 7);
  for (int c = 0; c < kCases; ++c) {
    const NFA nfa = testing::random_acyclic_nfa(rng, kAlphabet);
    SCOPED_TRACE(debug_string(nfa));
    const DFA dfa = determinize(nfa);
    ASSERT_TRUE(dfa.compute_is_acyclic());
    expect_breadth_first_numbering(dfa);
    const DFA minimal = minimize_acyclic(dfa);
    SCOPED_TRACE(debug_string(dfa));
    SCOPED_TRACE(debug_string(minimal));
    for (const Word& w : words) {
      const bool expected = testing::nfa_accepts(nfa, w);
      ASSERT_EQ(testing::dfa_accepts(dfa, w), expected);
      ASSERT_EQ(testing::dfa_accepts(minimal, w), expected);
    }
    // Minimal: one state per non-empty residual language, or the one-state
    // DFA when nothing is accepted.
    const std::size_t live = count_classes(dfa, words, /*missing_is_rejected=*/true, /*skip_dead=*/true);
    EXPECT_EQ(minimal.states.size(), std::max<std::size_t>(live, 1));
    // Every transition leads to a lower id and the start is last.
    EXPECT_EQ(minimal.start_state, minimal.states.size() - 1);
    for (std::size_t s = 0; s < minimal.states.size(); ++s) {
      for (const auto& [label, t] : minimal.states[s].transitions) EXPECT_LT(t, s);
    }
    // Renumbering the minimal DFA is the identity.
    EXPECT_EQ(reindex_minimized_acyclic_dfa(minimal), minimal);
  }
}

TEST(LanguageOracleTest, MinimizeAcyclicAndReindexOnRandomAcyclicDfas) {
  std::mt19937 rng(77);
  const std::vector<Word> words = testing::all_words(kAlphabet, 7);
  for (int c = 0; c < kCases; ++c) {
    const DFA dfa = testing::random_dfa(rng, kAlphabet, 7, /*acyclic=*/true);
    SCOPED_TRACE(debug_string(dfa));
    const DFA minimal = minimize_acyclic(dfa);
    const DFA renumbered = reindex_minimized_acyclic_dfa(dfa);
    for (const Word& w : words) {
      ASSERT_EQ(testing::dfa_accepts(minimal, w), testing::dfa_accepts(dfa, w));
      ASSERT_EQ(testing::dfa_accepts(renumbered, w), testing::dfa_accepts(dfa, w));
    }
    const std::size_t live = count_classes(dfa, words, true, true);
    EXPECT_EQ(minimal.states.size(), std::max<std::size_t>(live, 1));
    EXPECT_EQ(renumbered.states.size(), testing::reachable_states(dfa).size());
    EXPECT_EQ(renumbered.start_state, renumbered.states.size() - 1);
    for (std::size_t s = 0; s < renumbered.states.size(); ++s) {
      for (const auto& [label, t] : renumbered.states[s].transitions) EXPECT_LT(t, s);
    }
  }
}

TEST(LanguageOracleTest, MinimizeCyclicOnRandomDfas) {
  std::mt19937 rng(4242);
  for (int c = 0; c < kCases; ++c) {
    const DFA dfa = testing::random_dfa(rng, kAlphabet, 6, /*acyclic=*/false);
    SCOPED_TRACE(debug_string(dfa));
    const DFA minimal = minimize_cyclic(dfa);
    SCOPED_TRACE(debug_string(minimal));
    // Words as long as the state count tell any two inequivalent states apart.
    const std::vector<Word> words = testing::all_words(kAlphabet, dfa.states.size());
    for (const Word& w : words) ASSERT_EQ(testing::dfa_accepts(minimal, w), testing::dfa_accepts(dfa, w));
    // One state per class of the partial structure (missing is an outcome of
    // its own), every state reachable, start 0, and a fixed point.
    EXPECT_EQ(minimal.states.size(), count_classes(dfa, words, /*missing_is_rejected=*/false, false));
    EXPECT_EQ(minimal.start_state, 0u);
    EXPECT_EQ(testing::reachable_states(minimal).size(), minimal.states.size());
    EXPECT_EQ(minimize_cyclic(minimal), minimal);
  }
}

TEST(LanguageOracleTest, MinimizersAgreeOnAcyclicInputUpToDeadStates) {
  std::mt19937 rng(99);
  for (int c = 0; c < kCases; ++c) {
    const DFA dfa = testing::random_dfa(rng, kAlphabet, 7, /*acyclic=*/true);
    SCOPED_TRACE(debug_string(dfa));
    const DFA acyclic = minimize_acyclic(dfa);
    const DFA cyclic = minimize_cyclic(dfa);
    const std::vector<Word> words = testing::all_words(kAlphabet, 7);
    for (const Word& w : words) ASSERT_EQ(testing::dfa_accepts(acyclic, w), testing::dfa_accepts(cyclic, w));
    // Without dead states the two agree on the state count.
    const bool has_dead = count_classes(dfa, words, true, false) != count_classes(dfa, words, true, true);
    if (!has_dead) {
      EXPECT_EQ(acyclic.states.size(), cyclic.states.size());
    }
  }
}

}  // namespace
}  // namespace kestrix::finite_automata
