#include "kestrix/json_schema/error.h"

namespace kestrix::json_schema {

JsonNameProvenanceSidecar JsonNameProvenanceSidecar::projected_to_named_grammar(
    const grammar::NamedGrammar& grammar) const {
  const auto names = grammar::terminal_names_set(grammar);
  JsonNameProvenanceSidecar out;
  out.predicates = predicates;
  for (const auto& [name, provenance] : rule_provenance) {
    if (names.contains(name)) out.rule_provenance.emplace(name, provenance);
  }
  return out;
}

}  // namespace kestrix::json_schema
