// Placeholder until the number lowering lands: unconstrained numbers and
// integers are the builtin terminals; any bound or multiple is refused, and
// the document shares no integer atoms.
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

base::Result<GrammarExpr, std::string> Lowerer::lower_number(const NumberSchema& number) {
  NumberSchema bare;
  bare.integer = number.integer;
  bare.format = number.format;
  if (number == bare) return r(std::string(number.integer ? kJsonInteger : kJsonNumber));
  return base::err(fmt::format("{}: numeric bounds and multipleOf are not supported yet", current_location()));
}

std::vector<SharedIntegerAtom> collect_shared_integer_atoms(const SchemaDocument&) { return {}; }

}  // namespace kestrix::json_schema
