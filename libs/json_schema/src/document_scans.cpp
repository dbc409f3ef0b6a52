// Document-wide scans that run before the root is lowered.
//
// What: collect_pattern_property_key_counts counts, per combination of string
// keywords with a pattern, how many fixed properties of the document use it;
// keys used twice or more become shared pattern partition keys, so their
// terminals share one lexer partition. collect_shared_ap_exclusions_from_schema
// gathers every declared name and every "patternProperties" pattern of
// objects open to additional properties: the shared additional-key terminal
// must leave those names to their own rules.
//
// When: once per document, over the root and the definitions (and, for the
// exclusions, the id aliases), before any rule exists. Neither follows a
// reference: the targets are scanned as definitions in their own right.
//
// Cost: one walk per scan, linear in the tree. The tree has passed the
// loader's nesting limit, so the recursion depth is bounded.
//
// Tricky: only fixed properties count for pattern keys, whatever their
// "type"; a pattern on a "patternProperties" value or an array item does not.
// The key scan walks into "not" and "propertyNames", the exclusion scan does
// neither: a name under "not" is no name the document declares.
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

void collect_pattern_property_key_counts(const Schema& schema, std::map<JsonPatternPartitionKey, std::uint64_t>& counts) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return;
  if (a->object) {
    const ObjectSchema& object = *a->object;
    for (const PropertySchema& property : object.properties) {
      const SchemaAssertions* value = property.schema.as_assertions();
      if (value != nullptr && value->string && value->string->pattern) {
        ++counts[JsonPatternPartitionKey::from(*value->string)];
      }
      collect_pattern_property_key_counts(property.schema, counts);
    }
    for (const PatternPropertySchema& entry : object.pattern_properties) {
      collect_pattern_property_key_counts(entry.schema, counts);
    }
    if (object.property_names) collect_pattern_property_key_counts(*object.property_names, counts);
    if (const auto* additional = std::get_if<Box<Schema>>(&object.additional_properties)) {
      collect_pattern_property_key_counts(**additional, counts);
    }
  }
  if (a->array) {
    collect_pattern_property_key_counts(*a->array->items, counts);
    for (const Schema& prefix : a->array->prefix_items) collect_pattern_property_key_counts(prefix, counts);
  }
  for (const Schema& branch : a->all_of) collect_pattern_property_key_counts(branch, counts);
  for (const Schema& branch : a->any_of) collect_pattern_property_key_counts(branch, counts);
  for (const Schema& branch : a->one_of) collect_pattern_property_key_counts(branch, counts);
  if (a->not_schema) collect_pattern_property_key_counts(*a->not_schema, counts);
}

void collect_shared_ap_exclusions_from_schema(const Schema& schema, std::set<std::string>& names,
                                              std::set<std::string>& patterns) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return;
  if (a->object) {
    const ObjectSchema& object = *a->object;
    const bool open = !std::holds_alternative<AdditionalForbidden>(object.additional_properties) ||
                      !object.pattern_properties.empty();
    if (open) {
      names.insert(object.required.begin(), object.required.end());
      for (const PropertySchema& property : object.properties) {
        names.insert(property.name);
        collect_shared_ap_exclusions_from_schema(property.schema, names, patterns);
      }
      for (const PatternPropertySchema& entry : object.pattern_properties) {
        patterns.insert(entry.pattern);
        collect_shared_ap_exclusions_from_schema(entry.schema, names, patterns);
      }
    } else {
      for (const PropertySchema& property : object.properties) {
        collect_shared_ap_exclusions_from_schema(property.schema, names, patterns);
      }
    }
    if (const auto* additional = std::get_if<Box<Schema>>(&object.additional_properties)) {
      collect_shared_ap_exclusions_from_schema(**additional, names, patterns);
    }
  }
  if (a->array) {
    collect_shared_ap_exclusions_from_schema(*a->array->items, names, patterns);
    for (const Schema& prefix : a->array->prefix_items) collect_shared_ap_exclusions_from_schema(prefix, names, patterns);
  }
  for (const Schema& branch : a->all_of) collect_shared_ap_exclusions_from_schema(branch, names, patterns);
  for (const Schema& branch : a->any_of) collect_shared_ap_exclusions_from_schema(branch, names, patterns);
  for (const Schema& branch : a->one_of) collect_shared_ap_exclusions_from_schema(branch, names, patterns);
}

}  // namespace kestrix::json_schema
