// The JSON form of the DFA, kept apart from dfa.h so that code which only
// builds and walks automata does not pull in the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include "kestrix/base/result.h"
#include "kestrix/finite_automata/dfa.h"

namespace kestrix::finite_automata {

// JSON form: {"states": [{"is_accepting": b, "transitions": {"label":
// target, ...}}, ...], "start_state": n}, labels as decimal strings in
// ascending numeric order.
nlohmann::ordered_json dfa_to_json(const DFA& dfa);
// Reads the JSON form with the same checks as the binary reader.
base::Result<DFA> dfa_from_json(const nlohmann::ordered_json& json);

}  // namespace kestrix::finite_automata
