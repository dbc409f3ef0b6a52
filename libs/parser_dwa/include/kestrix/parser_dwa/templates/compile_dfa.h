// Template DFAs: each terminal's characterisation compiled into one acyclic
// DFA over stack labels whose words are the terminal's stack effects (the
// POP labels of the consumed symbols top first, DEFAULT standing for any
// symbol, then the PUSH labels in push order).
//
// DEFAULT here has the wildcard reading: it pops any one symbol, also one
// with an edge of its own at that state.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"
#include "kestrix/parser_dwa/templates/characterization.h"

namespace kestrix::parser_dwa::templates {

struct TemplateCompilationSample {
  std::size_t nfa_states = 0;
  std::size_t nfa_transitions = 0;
  std::size_t premin_dfa_states = 0;
  std::size_t premin_dfa_transitions = 0;
  std::size_t dfa_states = 0;
  std::size_t dfa_transitions = 0;
};

// The NFA of a characterisation: one state per nonterminal of all_nts,
// reductions into a nonterminal sharing their chain of DEFAULT pops, escapes
// sharing their push suffixes.
finite_automata::NFA build_template_nfa(const TerminalCharacterization& c);

// Determinised and (unless skip_minimize) minimised.
finite_automata::DFA compile_template_dfa(const TerminalCharacterization& c, bool skip_minimize = false,
                                          TemplateCompilationSample* sample = nullptr);

struct Templates {
  std::map<std::uint32_t, finite_automata::DFA> dfas;

  // Terminals with equal characterisations share one compile.
  static Templates from_characterizations(const std::map<std::uint32_t, TerminalCharacterization>& chars);
};

}  // namespace kestrix::parser_dwa::templates
