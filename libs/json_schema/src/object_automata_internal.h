// Small helpers shared by the object automata sources (fixed bodies,
// ungrouped bodies, large-object chains and key tries).
#pragma once

#include <string>
#include <string_view>

#include "kestrix/grammar/ast.h"

namespace kestrix::json_schema::object_automata {

// True when `symbol` is, or holds through groups, quantifiers, sequences and
// choices, a reference to `name`.
bool contains_ref(const grammar::GrammarExpr& symbol, std::string_view name);
// A reference to the member separator terminal.
grammar::GrammarExpr separator_symbol();
// "{", a reference to `rule`, "}".
grammar::GrammarExpr object_body_ref(const std::string& rule);

}  // namespace kestrix::json_schema::object_automata
