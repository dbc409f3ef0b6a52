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
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/weighted_automata/nwa.h"
#include "kestrix/parser_dwa/templates/characterization.h"

namespace kestrix::parser_dwa::templates {

struct TemplateCompilationSample {
  std::size_t nfa_states = 0;
  std::size_t nfa_transitions = 0;
  std::size_t premin_dfa_states = 0;
  std::size_t premin_dfa_transitions = 0;
  std::size_t dfa_states = 0;
  std::size_t dfa_transitions = 0;
  double build_nfa_ms = 0;
  double determinize_ms = 0;
  double minimize_ms = 0;  // 0 when minimisation is skipped
};

// What compiling a set of characterisations cost and produced. Sums over
// the distinct characterisations' compiles (times) or over the terminals
// (sizes: each group counts once per member); maxima over the compiles.
struct TemplateCompileProfile {
  double build_nfa_ms = 0;
  double determinize_ms = 0;
  double minimize_ms = 0;
  double template_fanout_ms = 0;
  double template_validation_ms = 0;
  double template_total_ms = 0;  // the three sums + fan-out + validation
  double template_wall_ms = 0;
  std::size_t templated_terminals = 0;
  std::size_t unique_characterizations = 0;
  std::size_t compiled_characterizations = 0;
  std::size_t template_quotient_hits = 0;
  std::size_t max_characterization_multiplicity = 0;
  std::size_t sum_nfa_states = 0, max_nfa_states = 0;
  std::size_t sum_nfa_transitions = 0, max_nfa_transitions = 0;
  std::size_t sum_dfa_states = 0, max_dfa_states = 0;
  std::size_t sum_dfa_transitions = 0, max_dfa_transitions = 0;
  std::size_t sum_premin_dfa_states = 0, max_premin_dfa_states = 0;
  std::size_t sum_premin_dfa_transitions = 0, max_premin_dfa_transitions = 0;
  bool template_minimize_skipped = false;
};

// The NFA of a characterisation: one state per nonterminal of all_nts,
// reductions into a nonterminal sharing their chain of DEFAULT pops, escapes
// sharing their push suffixes.
finite_automata::NFA build_template_nfa(const TerminalCharacterization& c);

// Determinised and (unless skip_minimize) minimised.
finite_automata::DFA compile_template_dfa(const TerminalCharacterization& c, bool skip_minimize = false,
                                          TemplateCompilationSample* sample = nullptr);

// With KESTRIX_SKIP_TEMPLATE_MINIMIZE on, the representative's stored
// (unminimised) DFA must have the language of a freshly minimised compile;
// a difference stops with "template minimization-skip mismatch for
// representative terminal {}; witness label path: [...]".
void validate_template_quotient_representative(const TerminalCharacterization& c,
                                               const finite_automata::DFA& representative, std::uint32_t terminal);

// The DFA as an NWA with the empty weight on every edge and accepting
// state: structure only, instantiated later with token-set weights.
weighted_automata::NWA dfa_to_nwa_skeleton(const finite_automata::DFA& dfa);

struct Templates {
  std::map<std::uint32_t, finite_automata::DFA> dfas;
  // Per terminal the NWA skeleton of its DFA; empty when not asked for.
  std::map<std::uint32_t, weighted_automata::NWA> skeletons;

  // Terminals with equal characterisations share one compile.
  static Templates from_characterizations(const std::map<std::uint32_t, TerminalCharacterization>& chars,
                                          bool with_skeletons = true);
  // The same, with what the compile cost and produced.
  static std::pair<Templates, TemplateCompileProfile> from_characterizations_profiled(
      const std::map<std::uint32_t, TerminalCharacterization>& chars, bool with_skeletons = true);

  // A direct-regular table's shifts replace the top state, so each
  // terminal's template reads straight off the rows: POP s, PUSH x for every
  // state s shifting the terminal to x. None when some row holds any other
  // action on a terminal below `num_terminals` (replacing Shift, and
  // StackShifts popping one state and pushing one, are the accepted forms).
  static std::optional<Templates> from_direct_regular_table(const glr::table::GLRTable& table,
                                                            std::uint32_t num_terminals);

  // Given DFAs (custom parser programs), with their skeletons.
  static Templates from_terminal_dfas(std::map<std::uint32_t, finite_automata::DFA> dfas);
};

}  // namespace kestrix::parser_dwa::templates
