// Operations of the native program compiler over signed-label template
// DFAs (POP s = s, DEFAULT = 0x7ffffffe as a fallback, PUSH s = s |
// 0x80000000): the split into the phase form, a topological order, a
// language comparison with DEFAULT read as a fallback, and the equality
// check of two programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/artifact/commit_templates.h"
#include "kestrix/base/result.h"
#include "kestrix/finite_automata/dfa.h"

namespace kestrix::parser_dwa::templates::native {

// The same phase form as try_split_commit_template_dfas builds (same states
// in the same order, same edges and links), over dense per-state tables.
// Unlike it, a bad target fails ("native split input has invalid state
// reference"), a pop after a push or read fails ("template violates
// POP/READ/PUSH phase discipline"), and it runs no language self-check. A
// template without states gives the empty program.
base::Result<artifact::CommitTemplateDfas, std::string> dense_split(const finite_automata::DFA& tmpl);

// Kahn's order of all states (in-degree 0 states ascending, then as they
// are freed, edges in label order); fails on a cycle ("native template DFA
// is cyclic") and on references outside the graph.
base::Result<std::vector<std::size_t>, std::string> topological(const finite_automata::DFA& tmpl);

// The shortest word on which the two DFAs disagree, both read with DEFAULT
// as a fallback (a state symbol without an edge of its own takes the
// DEFAULT edge); none when their languages agree.
std::optional<std::vector<std::int32_t>> fallback_mismatch(const finite_automata::DFA& a, const finite_automata::DFA& b);

// Stops (an internal invariant) when the programs differ in any phase DFA
// or link vector.
void assert_same_split(const artifact::CommitTemplateDfas& x, const artifact::CommitTemplateDfas& y);

}  // namespace kestrix::parser_dwa::templates::native
