// Language comparisons of template automata. Labels are compared literally
// (DEFAULT is one more label). The witness is a shortest word on which
// exactly one side accepts, found breadth first with labels tried in
// ascending signed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"

namespace kestrix::parser_dwa::templates {

using Witness = std::vector<std::int32_t>;

std::optional<Witness> find_dfa_language_mismatch(const finite_automata::DFA& a, const finite_automata::DFA& b);
std::optional<Witness> find_nfa_dfa_language_mismatch(const finite_automata::NFA& a, const finite_automata::DFA& b);

// "[5, -2147483643]".
std::string witness_text(const Witness& w);

// Set to any value but "", "0", "no", "off", "false" (trimmed, any case).
bool template_validation_enabled();

}  // namespace kestrix::parser_dwa::templates
