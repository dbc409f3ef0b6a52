// DFA builders, the cycle test and the structure form.
#include "kestrix/finite_automata/dfa.h"

#include <fmt/format.h>

#include "acyclic.h"

namespace kestrix::finite_automata {

DFA::DFA() : states(1), start_state(0) {}

DFA DFA::empty() {
  DFA dfa;
  dfa.states.clear();
  return dfa;
}

std::uint32_t DFA::add_state() {
  const auto id = static_cast<std::uint32_t>(states.size());
  states.emplace_back();
  return id;
}

void DFA::add_transition(std::uint32_t source, std::int32_t label, std::uint32_t target) {
  if (source >= states.size()) return;
  states[source].transitions[label] = target;
}

bool DFA::compute_is_acyclic() const {
  return detail::is_acyclic_by_peeling(states.size(), [&](std::size_t s, auto&& visit) {
    for (const auto& [label, target] : states[s].transitions) visit(target);
  });
}

std::size_t DFA::num_transitions() const {
  std::size_t n = 0;
  for (const DFAState& s : states) n += s.transitions.size();
  return n;
}

std::string debug_string(const DFA& dfa) {
  std::string out = "DFA { states: [";
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    const DFAState& s = dfa.states[i];
    out += fmt::format("{}DFAState {{ is_accepting: {}, transitions: {{", i > 0 ? ", " : "", s.is_accepting);
    bool first = true;
    for (const auto& [label, target] : s.transitions) {
      out += fmt::format("{}{}: {}", first ? "" : ", ", label, target);
      first = false;
    }
    out += "} }";
  }
  out += fmt::format("], start_state: {} }}", dfa.start_state);
  return out;
}

std::ostream& operator<<(std::ostream& out, const DFA& dfa) { return out << debug_string(dfa); }

}  // namespace kestrix::finite_automata
