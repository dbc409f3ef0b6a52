// NFA builders, the cycle test and the structure form.
#include "kestrix/finite_automata/nfa.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acyclic.h"
#include "kestrix/base/stop.h"

namespace kestrix::finite_automata {

NFA::NFA() : states(1), start_states{0} {}

NFA NFA::empty() {
  NFA nfa;
  nfa.states.clear();
  nfa.start_states.clear();
  return nfa;
}

std::uint32_t NFA::add_state() {
  const auto id = static_cast<std::uint32_t>(states.size());
  states.emplace_back();
  return id;
}

namespace {
[[noreturn]] void bad_source(const char* operation, std::uint32_t source, std::size_t len) {
  base::stop(fmt::format("{}: source state {} is out of range for an NFA of {} states", operation, source, len));
}
}  // namespace

void NFA::add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target) {
  if (source >= states.size()) bad_source("NFA::add_transition", source, states.size());
  states[source].transitions[label].push_back(target);
}

void NFA::add_epsilon(std::uint32_t source, std::uint32_t target) {
  if (source >= states.size()) bad_source("NFA::add_epsilon", source, states.size());
  states[source].epsilons.push_back(target);
}

bool NFA::is_accepting(std::uint32_t state) const {
  return state < states.size() && states[state].is_accepting;
}

bool NFA::compute_is_acyclic() const {
  return detail::is_acyclic_by_peeling(states.size(), [&](std::size_t s, auto&& visit) {
    const NFAState& state = states[s];
    for (std::uint32_t t : state.epsilons) visit(t);
    for (const auto& [label, targets] : state.transitions) {
      for (std::uint32_t t : targets) visit(t);
    }
  });
}

std::string debug_string(const NFA& nfa) {
  std::string out = "NFA { states: [";
  for (std::size_t i = 0; i < nfa.states.size(); ++i) {
    const NFAState& s = nfa.states[i];
    if (i > 0) out += ", ";
    out += fmt::format("NFAState {{ epsilons: [{}], transitions: {{", fmt::join(s.epsilons, ", "));
    bool first = true;
    for (const auto& [label, targets] : s.transitions) {
      out += fmt::format("{}{}: [{}]", first ? "" : ", ", label, fmt::join(targets, ", "));
      first = false;
    }
    out += fmt::format("}}, is_accepting: {} }}", s.is_accepting);
  }
  out += fmt::format("], start_states: [{}] }}", fmt::join(nfa.start_states, ", "));
  return out;
}

std::ostream& operator<<(std::ostream& out, const NFA& nfa) { return out << debug_string(nfa); }

}  // namespace kestrix::finite_automata
