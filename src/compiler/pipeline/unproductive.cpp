// The refusal of a grammar whose language is empty.
//
// Why at compile time: such a grammar reads and lowers cleanly, but a
// constraint built from it would start in a state that no token can ever
// complete; every mask would be empty and the caller would only learn at
// generation time. The check itself is the grammar library's productivity
// pass (grammar/unproductive.h), which also counts terminals whose language
// is empty.
#include <fmt/format.h>

#include "kestrix/compiler/dynamic_compile.h"

namespace kestrix::compiler {

base::Error empty_language_error(const grammar::GrammarDef& grammar) {
  auto name = grammar.nonterminal_names.find(grammar.start);
  if (name == grammar.nonterminal_names.end())
    return base::Error::compilation("the grammar derives no string: its start rule can never be completed");
  return base::Error::compilation(
      fmt::format("the grammar derives no string: start rule {} can never be completed", name->second));
}

}  // namespace kestrix::compiler
