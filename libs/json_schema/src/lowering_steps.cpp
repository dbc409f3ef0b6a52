// Key-colon alternatives of named keys: the step of the shared
// additional-property key lowering that lists, in ascending name order, the
// key-colon form of every declared name it does not skip. The alternatives
// are built with the string lowering's key-colon operation so that a listed
// name is spelt exactly as the property rules spell it. The other steps are
// templates in lowering_steps.h.
#include "lowering_steps.h"

namespace kestrix::json_schema {

std::vector<GrammarExpr> named_key_colon_alternatives(Lowerer& lowerer, const std::set<std::string>& names,
                                                      const std::set<std::string>& skip) {
  std::vector<GrammarExpr> out;
  for (const std::string& name : names) {
    if (skip.contains(name)) continue;
    out.push_back(lowerer.lower_literal_key_colon_with_prefix("", name));
  }
  return out;
}

}  // namespace kestrix::json_schema
