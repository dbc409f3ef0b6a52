// Keeping the tokenizer's derived views consistent with its automaton:
// emptying the nine cache cells after an in-place change, and the start-state
// isolation that drains empty-string matches.
//
// Isolation. Terminals that match the empty string would make every state a
// token boundary; the compile pipeline removes those matches and reports the
// terminals instead. The epsilon closure C of state 0 is copied; every byte
// transition into C (from anywhere, the copies included) and every epsilon
// edge into C from outside C is redirected to the copies, which keep their
// finalizers, and the states of C lose theirs. States of C stay reachable
// only from state 0 through epsilon edges inside C, so the empty string no
// longer matches while every non-empty match is unchanged. Linear in states
// plus edges; it works on the DFA alone.
#include <limits>

#include "kestrix/base/stop.h"

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

void Tokenizer::invalidate_derived_caches() {
  singleton_epsilon_closures_ = {};
  matched_terminals_cache_ = {};
  initial_byte_frontiers_ = {};
  all_self_loop_bytes_cache_ = {};
  transition_count_cache_ = {};
  forced_minimized_state_count_cache_ = {};
  scalar_deterministic_dispatch_cache_ = {};
  sorted_dispatch_roots_cache_ = {};
  state_first_bytes_cache_ = {};
}

std::set<std::uint32_t> Tokenizer::isolate_start_state_and_drain_nullable_terminals() {
  std::set<std::uint32_t> nullable;
  if (dfa_.num_states() == 0) return nullable;
  const std::uint32_t zero = 0;
  const StateList closure = dfa_.epsilon_closure(std::span<const std::uint32_t>(&zero, 1));
  for (std::uint32_t s : closure) {
    for (std::uint64_t t : dfa_.state(s).finalizers.iter()) nullable.insert(static_cast<std::uint32_t>(t));
  }
  if (nullable.empty()) return nullable;

  invalidate_derived_caches();
  const std::size_t n = dfa_.num_states();
  if (n + closure.size() > std::numeric_limits<std::uint32_t>::max()) {
    base::stop("lexer DFA state ID overflow");
  }
  constexpr std::uint32_t kUnmapped = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> copy_of(n, kUnmapped);
  std::vector<bool> in_closure(n, false);
  for (std::uint32_t s : closure) {
    copy_of[s] = dfa_.clone_state(s);
    in_closure[s] = true;
  }
  auto redirect = [&](std::uint32_t& t) {
    if (t < n && copy_of[t] != kUnmapped) t = copy_of[t];
  };
  std::vector<DFAState>& states = dfa_.states_mut();
  for (std::size_t s = 0; s < states.size(); ++s) {
    for (auto& [byte, target] : states[s].transitions.entries) redirect(target);
    // States of C keep their epsilon edges to the rest of C.
    if (s >= n || !in_closure[s]) {
      for (std::uint32_t& t : states[s].epsilon_targets) redirect(t);
    }
  }
  for (std::uint32_t s : closure) dfa_.clear_finalizers_for_state(s);
  return nullable;
}

}  // namespace kestrix::lexer
