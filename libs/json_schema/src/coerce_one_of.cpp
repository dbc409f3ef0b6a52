// oneOf-to-anyOf coercion on the raw document.
//
// One pass, every value copied once. The keyword decides how a member's value
// is read: data keywords are copied verbatim ($ref strings inside them are
// data, never references), schema maps rewrite their member values, schema
// lists their elements, and any other keyword is read as a possible schema
// (objects rewritten, arrays element-wise). An array met as a schema is
// copied whole: arrays of arrays are not schemas.
//
// Recursion is one frame per JSON level; the pipeline refuses documents
// deeper than kMaxJsonNestingDepth before this runs.
#include "kestrix/json_schema/coerce.h"

#include <string_view>

namespace kestrix::json_schema {
namespace {

bool is_data_key(std::string_view k) { return k == "enum" || k == "const" || k == "default" || k == "examples"; }
bool is_schema_map_key(std::string_view k) {
  return k == "$defs" || k == "definitions" || k == "properties" || k == "patternProperties" ||
         k == "dependencies" || k == "dependentSchemas";
}
bool is_schema_list_key(std::string_view k) { return k == "allOf" || k == "anyOf" || k == "prefixItems"; }

Json rewrite_elements(const Json& array) {
  Json out = Json::array();
  for (const auto& e : array) out.push_back(coerce_one_of_to_any_of_schema_node(e));
  return out;
}

}  // namespace

Json coerce_one_of_to_any_of_schema_node(const Json& node) {
  if (!node.is_object()) return node;
  Json m = Json::object();
  for (const auto& [key, value] : node.items()) {
    if (key == "oneOf") continue;
    if (is_data_key(key)) {
      m[key] = value;
    } else if (is_schema_map_key(key)) {
      if (value.is_object()) {
        Json map = Json::object();
        for (const auto& [name, schema] : value.items()) map[name] = coerce_one_of_to_any_of_schema_node(schema);
        m[key] = std::move(map);
      } else {
        m[key] = value;
      }
    } else if (is_schema_list_key(key)) {
      m[key] = value.is_array() ? rewrite_elements(value) : value;
    } else if (value.is_object()) {
      m[key] = coerce_one_of_to_any_of_schema_node(value);
    } else if (value.is_array()) {
      m[key] = rewrite_elements(value);
    } else {
      m[key] = value;
    }
  }
  auto one_of = node.find("oneOf");
  if (one_of == node.end()) return m;
  if (!one_of->is_array()) {
    m["oneOf"] = *one_of;
    return m;
  }
  Json branches = rewrite_elements(*one_of);
  if (!m.contains("anyOf")) {
    m["anyOf"] = std::move(branches);
    return m;
  }
  Json wrapped = Json::object();
  wrapped["anyOf"] = std::move(branches);
  auto all_of = m.find("allOf");
  if (all_of != m.end() && all_of->is_array()) {
    all_of->push_back(std::move(wrapped));
  } else {
    // A missing "allOf" becomes a new last key; a non-array one is replaced
    // where it stands.
    m["allOf"] = Json::array({std::move(wrapped)});
  }
  return m;
}

}  // namespace kestrix::json_schema
