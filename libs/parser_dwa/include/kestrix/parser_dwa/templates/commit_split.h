// From template DFAs to the phase form the commit engine runs.
//
// A template DFA reads DEFAULT as a wildcard (it pops any symbol, also one
// with an edge of its own); the phase form reads it as a fallback (only a
// symbol without an edge of its own). DEFAULT specialisation rewrites a
// template so that its fallback reading accepts exactly what the wildcard
// reading of the input accepts. The split then cuts the specialised
// template into POP, READ and PUSH DFAs, turning a POP of s followed only
// by a PUSH of s into one READ of s; it refuses a template that pops after
// it pushed or read.
#pragma once

#include <optional>
#include <span>

#include "kestrix/artifact/commit_templates.h"
#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"

namespace kestrix::parser_dwa::templates {

// At every state with a DEFAULT edge, every concrete POP edge leads where
// DEFAULT leads (both readings agree).
bool template_has_scalar_default_semantics(std::span<const finite_automata::DFAState> states);

// Under the template validation switches the result is checked against the
// input (wildcard reading against fallback reading); a difference stops with
// "commit DEFAULT specialization changed concrete action semantics;
// witness: [...]".
finite_automata::DFA specialize_template_dfa_defaults_for_commit(const finite_automata::DFA& tmpl);

// The shortest word (labels >= 0 standing for stack symbols) on which the
// wildcard reading of `tmpl` and the fallback reading of `specialized`
// disagree; none when they agree.
std::optional<std::vector<std::int32_t>> find_default_specialization_mismatch(const finite_automata::DFA& tmpl,
                                                                             const finite_automata::DFA& specialized);

// None when some path pops after a push or a read, or (under the template
// validation switches) when the phase form's language differs from the
// template's.
std::optional<artifact::CommitTemplateDfas> try_split_commit_template_dfas(const finite_automata::DFA& tmpl);

// One NFA whose language (labels literal, each READ of s spelled POP s,
// PUSH s) is the phase form's: POP states, READ states, PUSH states, then
// one fresh state per READ edge. Stops on a READ label that is not a
// concrete symbol or a PUSH-phase label that is not a PUSH.
finite_automata::NFA recombine_split_commit_template_language(const artifact::CommitTemplateDfas& split);

}  // namespace kestrix::parser_dwa::templates
