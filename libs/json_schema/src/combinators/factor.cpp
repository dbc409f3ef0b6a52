#include "factor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrix/json_schema/lowerer.h"
#include "merge.h"
#include "shape.h"

namespace kestrix::json_schema::combinators {
namespace {

// No const, no enum and no array, string or number group: nothing that could
// admit or exclude a value other than through the object keywords.
bool no_literal_or_other_family(const SchemaAssertions& a) {
  return !a.const_value && !a.enum_values && !a.array && !a.string && !a.number;
}

bool no_choices(const SchemaAssertions& a) { return a.any_of.empty() && a.one_of.empty() && a.all_of.empty(); }

// Sibling keywords that add nothing to the factored object: no object
// keywords (the empty group that "type": "object" loads counts as none), no
// literal, no other family, at most an object-only type.
bool siblings_only_object_typed(const SchemaAssertions& node) {
  static const ObjectSchema kNoKeywords{};
  return option_objects_shape_equivalent(node.object ? &*node.object : nullptr, node.object ? &kNoKeywords : nullptr) &&
         no_literal_or_other_family(node) && type_absent_or_only(node, SchemaType::Object);
}

bool additional_allowed(const ObjectSchema& object) {
  return std::holds_alternative<AdditionalAllowed>(object.additional_properties);
}

// The object group of a keyword set that is only about objects and has no
// choices of its own; nullptr otherwise. "not" is left to the caller.
const ObjectSchema* object_only_group(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || !no_literal_or_other_family(*a) || !no_choices(*a) || !type_absent_or_only(*a, SchemaType::Object) ||
      !a->object) {
    return nullptr;
  }
  return &*a->object;
}

// The one required name of an object group that allows any other property
// and has no pattern properties; `with_properties` says whether listed
// properties are allowed.
std::optional<std::string_view> single_required_name(const ObjectSchema& object, bool with_properties) {
  if ((!with_properties && !object.properties.empty()) || !object.pattern_properties.empty() ||
      !additional_allowed(object) || object.required.size() != 1) {
    return std::nullopt;
  }
  return std::string_view(*object.required.begin());
}

const Schema* first_property_named(const ObjectSchema& object, const std::string& name) {
  for (const PropertySchema& p : object.properties) {
    if (p.name == name) return &p.schema;
  }
  return nullptr;
}

std::set<std::string> property_names(const ObjectSchema& object) {
  std::set<std::string> names;
  for (const PropertySchema& p : object.properties) names.insert(p.name);
  return names;
}

}  // namespace

std::optional<std::string_view> single_required_object_branch_name(const Schema& branch) {
  const ObjectSchema* object = object_only_group(branch);
  if (!object) return std::nullopt;
  return single_required_name(*object, /*with_properties=*/false);
}

std::optional<std::string_view> single_required_object_not_name(const Schema& schema) {
  const ObjectSchema* object = object_only_group(schema);
  if (!object || schema.as_assertions()->not_schema) return std::nullopt;
  return single_required_name(*object, /*with_properties=*/true);
}

const ObjectSchema* closed_object_variant_branch(const Schema& branch) {
  const ObjectSchema* object = object_only_group(branch);
  if (!object || !std::holds_alternative<AdditionalForbidden>(object->additional_properties) ||
      !object->required.empty() || !object->pattern_properties.empty() || object->properties.empty()) {
    return nullptr;
  }
  return object;
}

std::optional<std::set<std::string>> required_property_any_of_names(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || a->types || a->object || !no_literal_or_other_family(*a) || !a->one_of.empty() || !a->all_of.empty() ||
      a->not_schema || a->any_of.empty()) {
    return std::nullopt;
  }
  std::set<std::string> names;
  for (const Schema& branch : a->any_of) {
    auto name = single_required_object_branch_name(branch);
    if (!name || !names.emplace(*name).second) return std::nullopt;
  }
  return names;
}

std::optional<RequiredAnyOfFactoring> try_factor_required_property_any_of(const SchemaAssertions& node) {
  if (node.any_of.size() < 2) return std::nullopt;
  if (!no_literal_or_other_family(node) || !type_absent_or_only(node, SchemaType::Object) || !node.object ||
      node.object->properties.empty() || !node.object->pattern_properties.empty()) {
    return std::nullopt;
  }
  RequiredAnyOfFactoring out;
  for (const Schema& branch : node.any_of) {
    auto name = single_required_object_branch_name(branch);
    if (!name) return std::nullopt;
    std::string text(*name);
    if (!first_property_named(*node.object, text)) return std::nullopt;
    if (!out.required_any_of.insert(std::move(text)).second) return std::nullopt;
  }
  out.object = *node.object;
  return out;
}

std::optional<VariantKeyFactoring> try_factor_mutually_exclusive_property_not_any_of(const SchemaAssertions& node) {
  if (node.any_of.size() != 2 || !siblings_only_object_typed(node)) return std::nullopt;
  VariantKeyFactoring out;
  std::set<std::string> forbidden;
  for (const Schema& branch : node.any_of) {
    const ObjectSchema* object = object_only_group(branch);
    if (!object || object->properties.size() != 1 || !object->required.empty() ||
        !object->pattern_properties.empty() || !additional_allowed(*object)) {
      return std::nullopt;
    }
    const std::optional<Schema>& not_schema = branch.as_assertions()->not_schema;
    if (!not_schema) return std::nullopt;
    auto q = single_required_object_not_name(*not_schema);
    const PropertySchema& p = object->properties.front();
    if (!q || *q == p.name) return std::nullopt;
    if (!out.variant_keys.insert(p.name).second) return std::nullopt;
    forbidden.emplace(*q);
    out.object.properties.push_back(p);
  }
  // Each branch must forbid exactly the other branch's property.
  if (forbidden != out.variant_keys) return std::nullopt;
  out.key_required = false;
  return out;
}

std::optional<VariantKeyFactoring> try_factor_closed_object_variant_any_of(const SchemaAssertions& node) {
  if (node.any_of.size() < 2 || !siblings_only_object_typed(node)) return std::nullopt;
  std::vector<const ObjectSchema*> variants;
  for (const Schema& branch : node.any_of) {
    const ObjectSchema* variant = closed_object_variant_branch(branch);
    if (!variant) return std::nullopt;
    variants.push_back(variant);
  }

  std::set<std::string> shared = property_names(*variants.front());
  for (std::size_t i = 1; i < variants.size(); ++i) {
    std::set<std::string> names = property_names(*variants[i]);
    std::erase_if(shared, [&](const std::string& name) { return !names.contains(name); });
  }
  for (const std::string& name : shared) {
    const Schema* first = first_property_named(*variants.front(), name);
    for (std::size_t i = 1; i < variants.size(); ++i) {
      if (!schemas_shape_equivalent(*first, *first_property_named(*variants[i], name))) return std::nullopt;
    }
  }

  VariantKeyFactoring out;
  for (const PropertySchema& p : variants.front()->properties) {
    if (shared.contains(p.name)) out.object.properties.push_back(p);
  }
  bool every_variant_keyed = true;
  for (const ObjectSchema* variant : variants) {
    const PropertySchema* key = nullptr;
    for (const PropertySchema& p : variant->properties) {
      if (shared.contains(p.name)) continue;
      if (key) return std::nullopt;  // two properties of its own: no single key
      key = &p;
    }
    if (!key) {
      every_variant_keyed = false;
      continue;
    }
    if (!out.variant_keys.insert(key->name).second) return std::nullopt;
    out.object.properties.push_back(*key);
  }
  if (out.variant_keys.empty()) return std::nullopt;
  out.object.additional_properties = AdditionalForbidden{};
  out.key_required = every_variant_keyed;
  return out;
}

}  // namespace kestrix::json_schema::combinators

namespace kestrix::json_schema {

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_single_object_any_of_with_siblings(
    const SchemaAssertions& node) {
  using Out = std::optional<ObjectSchema>;
  if (node.any_of.size() != 1) return Out{};
  SchemaAssertions siblings = node.clone_without_combinators();
  if (siblings.is_empty()) return Out{};

  // A reference is followed once; a target that is itself a reference is not
  // a keyword set and declines below.
  const Schema* branch = &node.any_of.front();
  if (const std::string* ref = branch->ref_text()) {
    auto target = resolve_ref_target(*ref);
    if (!target.ok()) return schema_err(target.error());
    branch = target.value();
  }
  // Only an explicitly object-typed branch: an untyped one could admit other
  // values that the merged object would wrongly exclude.
  const SchemaAssertions* a = branch->as_assertions();
  if (!a || !a->types ||
      !std::ranges::all_of(*a->types, [](SchemaType t) { return t == SchemaType::Object; })) {
    return Out{};
  }
  std::vector<Schema> pair;
  pair.push_back(Schema::assertions(combinators::kSingleAnyOfSiblingsLocation, std::move(siblings)));
  pair.push_back(*branch);
  return Out{combinators::try_merge_all_of_objects(pair)};
}

}  // namespace kestrix::json_schema
