// A list of schemas as the nodes of one loaded document, beside definitions
// under "$defs", with a lowerer over that document: how the combinator tests
// hand branch lists to operations that resolve references. The list sits in
// "prefixItems", which keeps it as written (a lone allOf of one reference
// would load as the reference itself).
#pragma once

#include <string>
#include <vector>

#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema::testing {

struct SchemaListFixture {
  SchemaListFixture(const std::string& list, const std::string& defs)
      : doc(load_document(Json::parse(R"({"prefixItems": )" + list + R"(, "$defs": )" + defs + "}")).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, {}, false)) {}
  const std::vector<Schema>& list() const { return doc.root.as_assertions()->array->prefix_items; }
  const Schema& def(const std::string& name) const { return *lowerer.resolve_ref_target("#/$defs/" + name).value(); }

  SchemaDocument doc;
  Lowerer lowerer;
};

}  // namespace kestrix::json_schema::testing
