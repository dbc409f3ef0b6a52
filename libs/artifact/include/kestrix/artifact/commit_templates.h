// CommitTemplateDfas: the phase form of one terminal's template, as the
// commit engine runs it. A POP DFA consumes stack symbols read top first
// (DEFAULT pops a symbol without an edge of its own at that state), a READ
// DFA inspects the symbol the POP phase left on top without consuming it,
// and a PUSH DFA pushes symbols (PUSH labels, symbol | 0x80000000). Per
// state links let a run leave a POP state for the READ or PUSH phase and a
// READ state for the PUSH phase.
//
// A link vector may be shorter than its source phase: a missing entry means
// no link. Well-formedness is checked by the template validation of
// libs/parser_dwa before anything is built from a phase form.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/finite_automata/dfa.h"

namespace kestrix::artifact {

struct CommitTemplateDfas {
  finite_automata::DFA pop = finite_automata::DFA::empty();
  finite_automata::DFA read = finite_automata::DFA::empty();
  finite_automata::DFA push = finite_automata::DFA::empty();
  std::vector<std::optional<std::uint32_t>> pop_to_read;   // per POP state: the READ state entered
  std::vector<std::optional<std::uint32_t>> pop_to_push;   // per POP state: the PUSH state entered
  std::vector<std::optional<std::uint32_t>> read_to_push;  // per READ state: the PUSH state entered

  friend bool operator==(const CommitTemplateDfas&, const CommitTemplateDfas&) = default;
};

}  // namespace kestrix::artifact
