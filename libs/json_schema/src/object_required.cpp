// Required names as synthetic properties.
//
// What it computes: an object may require a name that "properties" does not
// declare; the member must still appear, with a value that the matching
// pattern properties or "additionalProperties" allow. Every such name becomes
// a declared property (appended after the declared ones) whose schema is the
// one the name would receive as a free member, so that the body builders
// treat it like any other required property.
//
// When it applies: at the start of every object lowering, before anything is
// lowered.
//
// Cost: nothing (not even a pattern compilation) when every required name is
// declared; otherwise one cached pattern match per undeclared name and
// pattern.
//
// What is tricky: the required names come in two forms (the written list and
// the sorted set); both are honoured, the list first, so a name present in
// both becomes one property. A name no free member may take gets the false
// schema, which leaves the object unsatisfiable instead of silently
// dropping the requirement.
#include <fmt/format.h>

#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

SchemaResult<std::optional<ObjectSchema>> Lowerer::object_with_required_synthetic_properties(
    const ObjectSchema& object) {
  std::set<std::string> declared;
  for (const PropertySchema& property : object.properties) declared.insert(property.name);
  bool all_declared = true;
  for (const std::string& name : object.required_order) all_declared = all_declared && declared.contains(name);
  for (const std::string& name : object.required) all_declared = all_declared && declared.contains(name);
  if (all_declared) return std::optional<ObjectSchema>();

  ObjectSchema copy = object;
  std::vector<std::string> candidates = object.required_order;
  const std::set<std::string> listed(object.required_order.begin(), object.required_order.end());
  for (const std::string& name : object.required) {
    if (!listed.contains(name)) candidates.push_back(name);
  }
  for (const std::string& name : candidates) {
    if (declared.contains(name)) continue;
    std::optional<Schema> schema;
    for (const PatternPropertySchema& pattern : copy.pattern_properties) {
      auto matches = property_name_matches_pattern_cached(pattern.pattern, name);
      if (!matches.ok()) return base::Err{matches.error()};
      if (!matches.value()) continue;
      schema = schema ? all_of_schema(std::move(*schema), pattern.schema) : pattern.schema;
    }
    if (!schema) {
      if (std::holds_alternative<AdditionalAllowed>(copy.additional_properties)) {
        schema = Schema::make_true(fmt::format("<required:{}>", name));
      } else if (std::holds_alternative<AdditionalForbidden>(copy.additional_properties)) {
        schema = Schema::make_false(fmt::format("<required:{}:unsatisfiable>", name));
      } else {
        schema = *std::get<Box<Schema>>(copy.additional_properties);
      }
    }
    copy.properties.push_back(PropertySchema{name, std::move(*schema)});
    declared.insert(name);
  }
  return std::optional<ObjectSchema>(std::move(copy));
}

}  // namespace kestrix::json_schema
