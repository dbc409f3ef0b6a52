// Brute-force oracles for the automata tests: run words through automata
// state by state and enumerate all words up to a length.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"

namespace kestrix::finite_automata::testing {

using Word = std::vector<std::int32_t>;

// Every word over `alphabet` with at most `max_len` letters, shortest first.
inline std::vector<Word> all_words(const std::vector<std::int32_t>& alphabet, std::size_t max_len) {
  std::vector<Word> words{{}};
  for (std::size_t begin = 0; begin < words.size(); ++begin) {
    if (words[begin].size() == max_len) continue;
    for (std::int32_t letter : alphabet) {
      Word w = words[begin];
      w.push_back(letter);
      words.push_back(std::move(w));
    }
  }
  return words;
}

// Epsilon closure by plain graph search; ids outside the NFA are dropped.
inline std::set<std::uint32_t> closure(const NFA& nfa, std::set<std::uint32_t> states) {
  std::vector<std::uint32_t> todo(states.begin(), states.end());
  std::set<std::uint32_t> out;
  while (!todo.empty()) {
    const std::uint32_t s = todo.back();
    todo.pop_back();
    if (s >= nfa.states.size() || !out.insert(s).second) continue;
    for (std::uint32_t t : nfa.states[s].epsilons) todo.push_back(t);
  }
  return out;
}

inline bool nfa_accepts(const NFA& nfa, const Word& word) {
  std::set<std::uint32_t> current =
      closure(nfa, std::set<std::uint32_t>(nfa.start_states.begin(), nfa.start_states.end()));
  for (std::int32_t letter : word) {
    std::set<std::uint32_t> next;
    for (std::uint32_t s : current) {
      auto it = nfa.states[s].transitions.find(letter);
      if (it != nfa.states[s].transitions.end()) next.insert(it->second.begin(), it->second.end());
    }
    current = closure(nfa, std::move(next));
  }
  return std::any_of(current.begin(), current.end(), [&](std::uint32_t s) { return nfa.states[s].is_accepting; });
}

// How a word ends when run from `from`: kMissing when a transition is
// missing (or leads outside the DFA), else the accepting flag of the end.
enum class Outcome { kMissing, kRejected, kAccepted };

inline Outcome dfa_run(const DFA& dfa, std::uint32_t from, const Word& word) {
  std::uint32_t s = from;
  if (s >= dfa.states.size()) return Outcome::kMissing;
  for (std::int32_t letter : word) {
    auto it = dfa.states[s].transitions.find(letter);
    if (it == dfa.states[s].transitions.end() || it->second >= dfa.states.size()) return Outcome::kMissing;
    s = it->second;
  }
  return dfa.states[s].is_accepting ? Outcome::kAccepted : Outcome::kRejected;
}

inline bool dfa_accepts(const DFA& dfa, const Word& word) {
  return dfa_run(dfa, dfa.start_state, word) == Outcome::kAccepted;
}

// The states reachable from the start (none when the start is not a state).
inline std::vector<std::uint32_t> reachable_states(const DFA& dfa) {
  std::vector<std::uint32_t> out;
  if (dfa.start_state >= dfa.states.size()) return out;
  std::vector<bool> seen(dfa.states.size(), false);
  std::vector<std::uint32_t> todo{dfa.start_state};
  seen[dfa.start_state] = true;
  while (!todo.empty()) {
    const std::uint32_t s = todo.back();
    todo.pop_back();
    out.push_back(s);
    for (const auto& [label, t] : dfa.states[s].transitions) {
      if (t < dfa.states.size() && !seen[t]) {
        seen[t] = true;
        todo.push_back(t);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A random NFA whose edges all lead from lower to higher ids (so it is
// acyclic), with an occasional target past the last state and an occasional
// empty target list.
inline NFA random_acyclic_nfa(std::mt19937& rng, const std::vector<std::int32_t>& alphabet) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  NFA nfa = NFA::empty();
  const int n = 1 + pick(7);
  for (int i = 0; i < n; ++i) nfa.add_state();
  for (int i = 0; i < n; ++i) {
    nfa.states[i].is_accepting = pick(3) == 0;
    for (int j = i + 1; j < n; ++j) {
      for (std::int32_t label : alphabet) {
        if (pick(4) == 0) nfa.add_transition(i, label, j);
      }
      if (pick(6) == 0) nfa.add_epsilon(i, j);
    }
    if (pick(12) == 0) nfa.add_transition(i, alphabet[pick(alphabet.size())], n + 3);
    if (pick(20) == 0) nfa.add_epsilon(i, n + 1);
    if (pick(20) == 0) nfa.states[i].transitions[alphabet[pick(alphabet.size())]];
  }
  const int starts = pick(3);
  for (int k = 0; k < starts; ++k) nfa.start_states.push_back(pick(n));
  if (nfa.start_states.empty() && pick(2) == 0) nfa.start_states.push_back(0);
  return nfa;
}

// A random DFA with up to `max_states` states; `acyclic` keeps every edge
// leading to a higher id. The start is usually a state but not always 0.
inline DFA random_dfa(std::mt19937& rng, const std::vector<std::int32_t>& alphabet, int max_states, bool acyclic) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  DFA dfa = DFA::empty();
  const int n = 1 + pick(max_states);
  for (int i = 0; i < n; ++i) dfa.add_state();
  for (int i = 0; i < n; ++i) {
    dfa.states[i].is_accepting = pick(3) == 0;
    for (std::int32_t label : alphabet) {
      if (acyclic) {
        if (i + 1 < n && pick(2) == 0) dfa.add_transition(i, label, i + 1 + pick(n - i - 1));
      } else if (pick(3) != 0) {
        dfa.add_transition(i, label, pick(n));
      }
    }
  }
  dfa.start_state = acyclic ? pick(std::min(n, 2)) : pick(n);
  return dfa;
}

}  // namespace kestrix::finite_automata::testing
