#include "shape.h"

#include <algorithm>
#include <utility>

namespace kestrix::json_schema::combinators {
namespace {

bool shape_lists_equivalent(std::span<const Schema> a, std::span<const Schema> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!schemas_shape_equivalent(a[i], b[i])) return false;
  }
  return true;
}

bool optional_schemas_shape_equivalent(const std::optional<Schema>& a, const std::optional<Schema>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || schemas_shape_equivalent(*a, *b);
}

bool additional_properties_shape_equivalent(const AdditionalProperties& a, const AdditionalProperties& b) {
  if (a.index() != b.index()) return false;
  const auto* sa = std::get_if<Box<Schema>>(&a);
  if (sa == nullptr) return true;  // both allowed or both forbidden
  return schemas_shape_equivalent(**sa, *std::get<Box<Schema>>(b));
}

bool keyword_sets_shape_equivalent(const SchemaAssertions& a, const SchemaAssertions& b) {
  // The order is the cheap-to-expensive order every caller can rely on: the
  // first difference decides.
  if (a.types != b.types) return false;
  if (!optional_json_equal(a.const_value, b.const_value)) return false;
  if (!json_lists_equal(a.enum_values, b.enum_values)) return false;
  if (!option_objects_shape_equivalent(a.object, b.object)) return false;
  if (!option_arrays_shape_equivalent(a.array, b.array)) return false;
  if (!option_strings_shape_equivalent(a.string, b.string)) return false;
  if (!option_numbers_shape_equivalent(a.number, b.number)) return false;
  if (!shape_lists_equivalent(a.any_of, b.any_of)) return false;
  if (!shape_lists_equivalent(a.one_of, b.one_of)) return false;
  if (!shape_lists_equivalent(a.all_of, b.all_of)) return false;
  return optional_schemas_shape_equivalent(a.not_schema, b.not_schema);
}

template <class T>
const T* ptr(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

bool has_no_combinators(const SchemaAssertions& k) { return k.any_of.empty() && k.one_of.empty() && k.all_of.empty(); }

bool has_no_literals(const SchemaAssertions& k) { return !k.const_value && !k.enum_values; }

bool has_no_groups(const SchemaAssertions& k) { return !k.object && !k.array && !k.string && !k.number; }

}  // namespace

bool types_only(const std::vector<SchemaType>& types, SchemaType only) {
  return !types.empty() && std::all_of(types.begin(), types.end(), [&](SchemaType t) { return t == only; });
}

bool type_absent_or_only(const SchemaAssertions& k, SchemaType only) {
  return !k.types || types_only(*k.types, only);
}

bool schemas_shape_equivalent(const Schema& a, const Schema& b) {
  if (a.kind.index() != b.kind.index()) return false;
  if (a.is_true() || a.is_false()) return true;
  if (a.is_ref()) return *a.ref_text() == *b.ref_text();
  return keyword_sets_shape_equivalent(*a.as_assertions(), *b.as_assertions());
}

bool option_objects_shape_equivalent(const ObjectSchema* a, const ObjectSchema* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!additional_properties_shape_equivalent(a->additional_properties, b->additional_properties)) return false;
  if (a->required != b->required) return false;
  if (a->dependent_required != b->dependent_required) return false;
  if (a->min_properties != b->min_properties) return false;
  if (a->max_properties != b->max_properties) return false;
  if (a->pattern_properties.size() != b->pattern_properties.size()) return false;
  for (std::size_t i = 0; i < a->pattern_properties.size(); ++i) {
    const auto& pa = a->pattern_properties[i];
    const auto& pb = b->pattern_properties[i];
    if (pa.pattern != pb.pattern || !schemas_shape_equivalent(pa.schema, pb.schema)) return false;
  }
  if (a->properties.size() != b->properties.size()) return false;
  for (std::size_t i = 0; i < a->properties.size(); ++i) {
    const auto& pa = a->properties[i];
    const auto& pb = b->properties[i];
    if (pa.name != pb.name || !schemas_shape_equivalent(pa.schema, pb.schema)) return false;
  }
  // propertyNames and the listing order of required are deliberately left
  // out: the object lowering never lets either change the language.
  return true;
}

bool option_arrays_shape_equivalent(const ArraySchema* a, const ArraySchema* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->min_items == b->min_items && a->max_items == b->max_items &&
         schemas_shape_equivalent(*a->items, *b->items) && shape_lists_equivalent(a->prefix_items, b->prefix_items);
}

bool option_strings_shape_equivalent(const StringSchema* a, const StringSchema* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->min_length == b->min_length && a->max_length == b->max_length && a->pattern == b->pattern &&
         a->format == b->format;
}

bool option_numbers_shape_equivalent(const NumberSchema* a, const NumberSchema* b) {
  if (a == nullptr || b == nullptr) return a == b;
  // std::optional<double>'s == compares the values with ==, so a NaN bound
  // equals nothing, not even itself. format is not compared: the number
  // lowering ignores it.
  return a->integer == b->integer && a->minimum == b->minimum && a->maximum == b->maximum &&
         a->exclusive_minimum == b->exclusive_minimum && a->exclusive_maximum == b->exclusive_maximum &&
         a->multiple_of == b->multiple_of;
}

bool option_objects_shape_equivalent(const std::optional<ObjectSchema>& a, const std::optional<ObjectSchema>& b) {
  return option_objects_shape_equivalent(ptr(a), ptr(b));
}
bool option_arrays_shape_equivalent(const std::optional<ArraySchema>& a, const std::optional<ArraySchema>& b) {
  return option_arrays_shape_equivalent(ptr(a), ptr(b));
}
bool option_strings_shape_equivalent(const std::optional<StringSchema>& a, const std::optional<StringSchema>& b) {
  return option_strings_shape_equivalent(ptr(a), ptr(b));
}
bool option_numbers_shape_equivalent(const std::optional<NumberSchema>& a, const std::optional<NumberSchema>& b) {
  return option_numbers_shape_equivalent(ptr(a), ptr(b));
}

bool is_vacuous_object_schema(const Schema& schema) {
  const SchemaAssertions* k = schema.as_assertions();
  if (k == nullptr || !has_no_literals(*k) || !has_no_combinators(*k)) return false;
  // An empty "type" list admits no value at all, so it is not vacuous: a
  // caller that dropped such a sibling would widen the language.
  if (!k->types || !types_only(*k->types, SchemaType::Object)) return false;
  static const ObjectSchema kDefault{};
  if (k->object && !option_objects_shape_equivalent(&*k->object, &kDefault)) return false;
  return !k->array && !k->string && !k->number;
}

bool is_vacuous_string_schema(const Schema& schema) {
  const SchemaAssertions* k = schema.as_assertions();
  if (k == nullptr || !has_no_literals(*k) || !has_no_combinators(*k) || k->not_schema) return false;
  if (!k->types || !types_only(*k->types, SchemaType::String)) return false;
  if (k->object || k->array || k->number) return false;
  return !k->string || *k->string == StringSchema{};
}

bool is_vacuous_json_value_schema(const SchemaKind& kind) {
  if (std::holds_alternative<SchemaTrue>(kind)) return true;
  const auto* boxed = std::get_if<Box<SchemaAssertions>>(&kind);
  if (boxed == nullptr) return false;
  const SchemaAssertions& k = **boxed;
  if (!has_no_literals(k) || !has_no_combinators(k)) return false;
  static const ObjectSchema kObject{};
  static const ArraySchema kArray{};
  static const StringSchema kString{};
  static const NumberSchema kNumber{};
  // An absent group fails: only a set that spells out every default group
  // (as the importer's own rewrites build it) is recognised.
  if (!option_objects_shape_equivalent(ptr(k.object), &kObject) ||
      !option_arrays_shape_equivalent(ptr(k.array), &kArray) ||
      !option_strings_shape_equivalent(ptr(k.string), &kString) ||
      !option_numbers_shape_equivalent(ptr(k.number), &kNumber)) {
    return false;
  }
  if (!k.types) return true;
  // "integer" is covered by "number", so it is not needed.
  for (SchemaType t : {SchemaType::Null, SchemaType::Boolean, SchemaType::Object, SchemaType::Array,
                       SchemaType::String, SchemaType::Number}) {
    if (std::find(k.types->begin(), k.types->end(), t) == k.types->end()) return false;
  }
  return true;
}

namespace {

bool is_pure_all_of(const Schema& branch) {
  const SchemaAssertions* k = branch.as_assertions();
  return k != nullptr && !k->all_of.empty() && !k->types && has_no_literals(*k) && has_no_groups(*k);
}

void flatten_into(std::vector<Schema>& out, std::vector<Schema> branches) {
  for (Schema& branch : branches) {
    if (is_pure_all_of(branch)) {
      flatten_into(out, std::move(branch.as_assertions()->all_of));
    } else {
      out.push_back(std::move(branch));
    }
  }
}

}  // namespace

std::vector<Schema> flatten_pure_all_of_branches(std::vector<Schema> branches) {
  std::vector<Schema> out;
  out.reserve(branches.size());
  flatten_into(out, std::move(branches));
  return out;
}

std::vector<Schema> collapse_pure_single_choice_branches(std::vector<Schema> branches) {
  for (Schema& branch : branches) {
    const SchemaAssertions* k = branch.as_assertions();
    if (k == nullptr || !type_absent_or_only(*k, SchemaType::Object) || !has_no_literals(*k) || !has_no_groups(*k) ||
        !k->all_of.empty()) {
      continue;
    }
    const bool any = !k->any_of.empty();
    const bool one = !k->one_of.empty();
    if (any == one) continue;  // neither, or both
    const std::vector<Schema>& choice = any ? k->any_of : k->one_of;
    if (choice.size() != 1) continue;
    Schema only = choice.front();  // copy before the node that owns it goes
    branch = std::move(only);
  }
  return branches;
}

std::optional<std::vector<Json>> string_literal_values(const SchemaAssertions& keywords) {
  const SchemaAssertions& k = keywords;
  if (k.object || k.array || k.number || !has_no_combinators(k) || k.not_schema) return std::nullopt;
  if (!type_absent_or_only(k, SchemaType::String)) return std::nullopt;
  if (k.const_value) {
    if (!k.const_value->is_string()) return std::nullopt;
    return std::vector<Json>{*k.const_value};
  }
  if (k.enum_values) {
    for (const Json& v : *k.enum_values) {
      if (!v.is_string()) return std::nullopt;
    }
    return *k.enum_values;
  }
  return std::nullopt;
}

std::optional<ObjectBranchChoice> object_branch_with_single_choice(const Schema& branch) {
  const SchemaAssertions* k = branch.as_assertions();
  if (k == nullptr || !has_no_literals(*k) || k->array || k->string || k->number || !k->all_of.empty() ||
      k->not_schema || !type_absent_or_only(*k, SchemaType::Object)) {
    return std::nullopt;
  }
  if (k->object && (!k->object->pattern_properties.empty() || !k->object->dependent_required.empty() ||
                    k->object->property_names)) {
    return std::nullopt;
  }
  const bool any = !k->any_of.empty();
  const bool one = !k->one_of.empty();
  if (any == one) return std::nullopt;
  SchemaAssertions base;
  base.types = k->types;
  base.object = k->object;
  return ObjectBranchChoice{Schema::assertions("<nested-object-choice-sibling>", std::move(base)), one,
                            std::span<const Schema>(one ? k->one_of : k->any_of)};
}

}  // namespace kestrix::json_schema::combinators
