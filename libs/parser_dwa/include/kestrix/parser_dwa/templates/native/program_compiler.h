// The native template program compiler: one terminal characterisation
// straight into the phase form the template parser runs.
//
// The characterisation becomes one signed-label NFA (POP labels of the
// matched entries top first, then PUSH labels bottom first, reductions
// chained through one continuation state per nonterminal); a budgeted
// subset construction determinises it with DEFAULT already read as a
// fallback, a bottom-up merge reduces it, and the dense split cuts it into
// POP, READ and PUSH DFAs. When the budget runs out the general determiniser,
// minimiser and DEFAULT specialisation take over (those count against the
// compile's resource limit).
#pragma once

#include <string>

#include "kestrix/artifact/commit_templates.h"
#include "kestrix/base/result.h"
#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"
#include "kestrix/parser_dwa/templates/characterization.h"

namespace kestrix::parser_dwa::templates::native {

struct ProgramCompiler {
  // Compare every result with the table road's template and split (an
  // internal invariant stop on a difference).
  bool validate = false;
  // Reduce the fused DFA (minimise on the fallback path).
  bool minimize = true;

  // validate: KESTRIX_VALIDATE_COMPILER_TEMPLATES or
  // KESTRIX_VALIDATE_TEMPLATE_QUOTIENT; minimize: unless
  // KESTRIX_SKIP_TEMPLATE_MINIMIZE. Read now.
  static ProgramCompiler from_env();

  base::Result<artifact::CommitTemplateDfas, std::string> compile(const TerminalCharacterization& c) const;
  // Splits an already built signed template DFA (DEFAULT as a wildcard) into
  // the same program form.
  base::Result<artifact::CommitTemplateDfas, std::string> compile_raw(const finite_automata::DFA& tmpl) const;
};

// The pieces of a compile, for tests: the NFA of a characterisation, its
// fused determinisation (none when the budget runs out) and the
// fallback-aware reduction.
base::Result<finite_automata::NFA, std::string> build_program_nfa(const TerminalCharacterization& c);
std::optional<finite_automata::DFA> fused_determinize(const finite_automata::NFA& nfa);
base::Result<finite_automata::DFA, std::string> reduce_fallback_acyclic(const finite_automata::DFA& dfa);

}  // namespace kestrix::parser_dwa::templates::native
