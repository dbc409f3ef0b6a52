// Epsilon closures, stepping a state set by a byte and running byte strings.
//
// A lexer configuration is a set of states closed under epsilon edges: the
// reset state 0 in particular may lead by epsilon edges to the start states
// of the tokenizer's components. The common case has no epsilon edge on the
// states at hand, so the closure only sorts and dedups its input and a single
// epsilon-free state steps to a single state without building any set.
//
// Runs report, per terminal, its longest width only, with every state in
// which it matched at that width; a match needs at least one byte. A run from
// state 0 over a non-empty input starts from the dispatch roots when state 0
// is a pure dispatcher (the roots' closure is the reset closure minus state 0,
// which has no byte move, so the result is the same for less work).
#include <algorithm>
#include <map>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

namespace {

// Epsilon targets of a state as the tokenizer stores them (packed rows and
// segments answer ahead of the DFA once they exist); none beyond every storage.
std::span<const std::uint32_t> epsilon_targets_of(const DFA& dfa, std::uint32_t s) {
  if (s >= dfa.num_states()) return {};
  const auto& t = dfa.states()[s].epsilon_targets;
  return {t.data(), t.size()};
}

}  // namespace

bool Tokenizer::state_has_epsilon_transitions(std::uint32_t state) const {
  if (state_is_virtual_runtime(state)) return false;
  return !epsilon_targets_of(dfa_, state).empty();
}

bool Tokenizer::has_epsilon_transitions() const { return dfa_.has_epsilon_transitions(); }

StateList Tokenizer::epsilon_closure_states(std::span<const std::uint32_t> states) const {
  const std::size_t n = dfa_.num_states();
  if (std::all_of(states.begin(), states.end(), [&](std::uint32_t s) { return s < n; })) {
    return dfa_.epsilon_closure(states);
  }
  // Some state lies beyond the DFA (a virtual state): those have no epsilon
  // edges and are kept as they are.
  StateList out;
  if (std::none_of(states.begin(), states.end(), [&](std::uint32_t s) { return state_has_epsilon_transitions(s); })) {
    out.assign(states.begin(), states.end());
  } else {
    absl::InlinedVector<std::uint32_t, 8> stack(states.begin(), states.end());
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      if (std::find(out.begin(), out.end(), s) != out.end()) continue;
      out.push_back(s);
      for (std::uint32_t t : epsilon_targets_of(dfa_, s)) stack.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::set<std::uint32_t> Tokenizer::matched_terminals(std::uint32_t state) const {
  std::set<std::uint32_t> out;
  for (std::uint32_t s : singleton_epsilon_closure(state)) {
    for (std::uint64_t t : state_finalizers(s).iter()) out.insert(static_cast<std::uint32_t>(t));
  }
  return out;
}

std::shared_ptr<const SingletonEpsilonClosures> Tokenizer::all_singleton_epsilon_closures() const {
  return singleton_epsilon_closures_.get_or_init(
      [&] { return std::make_shared<const SingletonEpsilonClosures>(dfa_.all_singleton_epsilon_closures()); });
}

std::shared_ptr<const SingletonEpsilonClosures> Tokenizer::cached_singleton_epsilon_closures() const {
  const auto* v = singleton_epsilon_closures_.get();
  return v != nullptr ? *v : nullptr;
}

std::shared_ptr<const std::vector<StateList>> Tokenizer::initial_byte_frontiers() const {
  return initial_byte_frontiers_.get_or_init([&] {
    const auto table = all_singleton_epsilon_closures();
    const auto reset = table->get(0);
    if (!reset) base::stop("tokenizer reset state must have an epsilon closure");
    auto out = std::make_shared<std::vector<StateList>>(256);
    for (unsigned b = 0; b < 256; ++b) {
      StateList& entry = (*out)[b];
      for (std::uint32_t q : *reset) {
        const auto t = step(q, static_cast<std::uint8_t>(b));
        if (!t) continue;
        if (const auto closed = table->get(*t)) {
          entry.insert(entry.end(), closed->begin(), closed->end());
        } else {
          const StateList c = singleton_epsilon_closure(*t);
          entry.insert(entry.end(), c.begin(), c.end());
        }
      }
      std::sort(entry.begin(), entry.end());
      entry.erase(std::unique(entry.begin(), entry.end()), entry.end());
    }
    return std::shared_ptr<const std::vector<StateList>>(std::move(out));
  });
}

StateList Tokenizer::step_all(std::span<const std::uint32_t> states, std::uint8_t byte) const {
  // With the DFA as the only storage its own set step is exact (and answers a
  // single epsilon-free state without building a set).
  if (!has_virtual_runtimes()) return dfa_.step_all(states, byte);
  if (states.size() == 1 && !state_has_epsilon_transitions(states[0])) {
    const auto t = step(states[0], byte);
    if (!t) return {};
    if (!state_has_epsilon_transitions(*t)) return StateList{*t};
  }
  const StateList closed = epsilon_closure_states(states);
  StateList next;
  for (std::uint32_t s : closed) {
    if (const auto t = step(s, byte)) next.push_back(*t);
  }
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  return epsilon_closure_states(next);
}

StateList Tokenizer::run_start_set(std::size_t input_len, std::uint32_t state) const {
  if (state == 0 && input_len != 0) {
    if (const auto roots = deterministic_dispatch_roots()) return StateList(roots->begin(), roots->end());
  }
  return singleton_epsilon_closure(state);
}

TokenizerExecResult Tokenizer::execute_from_state(std::span<const std::uint8_t> bytes, std::uint32_t state) const {
  StateList set = run_start_set(bytes.size(), state);
  // Ordered by terminal id so the match order never depends on hashing.
  std::map<std::uint32_t, std::pair<std::uint64_t, StateList>> best;
  std::uint64_t w = 0;
  for (std::uint8_t byte : bytes) {
    ++w;
    set = step_all(set, byte);
    if (set.empty()) break;
    for (std::uint32_t s : set) {
      for (std::uint64_t t64 : state_finalizers(s).iter()) {
        auto& [width, ends] = best[static_cast<std::uint32_t>(t64)];
        if (width < w) {
          width = w;
          ends.clear();
        }
        if (std::find(ends.begin(), ends.end(), s) == ends.end()) ends.push_back(s);
      }
    }
  }
  TokenizerExecResult out;
  for (const auto& [t, entry] : best) {
    for (std::uint32_t s : entry.second) out.matches.push_back({t, entry.first, s});
  }
  out.end_states = std::move(set);
  return out;
}

StateList Tokenizer::execute_from_state_end_only(std::span<const std::uint8_t> bytes, std::uint32_t state) const {
  StateList set = run_start_set(bytes.size(), state);
  for (std::uint8_t byte : bytes) {
    set = step_all(set, byte);
    if (set.empty()) break;
  }
  return set;
}

}  // namespace kestrix::lexer
