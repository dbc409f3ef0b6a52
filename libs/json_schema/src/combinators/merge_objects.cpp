// allOf merge of object-like schemas. The merge approximates the
// intersection syntactically: properties of all branches side by side,
// shared property schemas combined, the union of what is required and the
// tightest counts. Where two property schemas cannot be combined field by
// field the merge defers to the lowering with a two-branch allOf.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "combinators/merge.h"
#include "combinators/shape.h"

namespace kestrix::json_schema::combinators {
namespace {

bool no_combinators(const SchemaAssertions& a) { return a.any_of.empty() && a.one_of.empty() && a.all_of.empty(); }

bool explicitly_object_typed(const Schema& branch) {
  const SchemaAssertions* a = branch.as_assertions();
  return a && a->types && type_absent_or_only(*a, SchemaType::Object);
}

// Only closed groups have a known set of names.
bool is_closed(const ObjectSchema& group) {
  return std::holds_alternative<AdditionalForbidden>(group.additional_properties) && group.pattern_properties.empty() &&
         !group.property_names;
}

bool allows_name(const ObjectSchema& closed, const std::string& name) {
  return std::any_of(closed.properties.begin(), closed.properties.end(),
                     [&](const PropertySchema& p) { return p.name == name; });
}

bool requires_only_allowed(const ObjectSchema& from, const ObjectSchema& closed) {
  return std::all_of(from.required.begin(), from.required.end(),
                     [&](const std::string& name) { return allows_name(closed, name); });
}

void add_required(ObjectSchema& out, const std::string& name) {
  if (std::find(out.required_order.begin(), out.required_order.end(), name) == out.required_order.end()) {
    out.required_order.push_back(name);
  }
  out.required.insert(name);
}

// Two schemas for the same property: a side that admits any JSON value
// yields to the other; otherwise both must hold. (A side that says only
// "type": "object" does not yield: it still excludes every non-object.)
Schema combine_property(const Schema& left, const Schema& right) {
  if (is_vacuous_json_value_schema(left.kind)) return right;
  if (is_vacuous_json_value_schema(right.kind)) return left;
  return all_of_schema(left, right);
}

// What a group's additionalProperties asks of a name the group neither
// declares nor matches by pattern; nullopt when it admits any value.
std::optional<Schema> additional_constraint(const ObjectSchema& group) {
  if (std::holds_alternative<AdditionalForbidden>(group.additional_properties)) {
    return Schema::make_false(kAdditionalForbiddenLocation);
  }
  if (const auto* schema = std::get_if<Box<Schema>>(&group.additional_properties)) return **schema;
  return std::nullopt;
}

bool declares(const ObjectSchema& group, const std::string& name) {
  return std::any_of(group.properties.begin(), group.properties.end(),
                     [&](const PropertySchema& p) { return p.name == name; });
}

// Whether `other`'s names can carry `group`'s additionalProperties exactly:
// a name `group` does not declare gets the constraint when `group` has no
// patterns (with patterns, whether the name is "additional" depends on a
// match the merge cannot decide), and `other`'s patterns would need the
// constraint only for the names `group` leaves additional.
bool additional_carries_over(const ObjectSchema& group, const ObjectSchema& other) {
  if (!additional_constraint(group)) return true;
  if (!other.pattern_properties.empty()) return false;
  if (group.pattern_properties.empty()) return true;
  return std::all_of(other.properties.begin(), other.properties.end(),
                     [&](const PropertySchema& p) { return declares(group, p.name); });
}

}  // namespace

Schema all_of_schema(Schema first, Schema second) {
  SchemaAssertions a;
  a.all_of.push_back(std::move(first));
  a.all_of.push_back(std::move(second));
  return Schema::assertions(kMergedPropertyLocation, std::move(a));
}

bool objects_merge_exactly(const ObjectSchema& left, const ObjectSchema& right) {
  if (!additional_carries_over(left, right) || !additional_carries_over(right, left)) return false;
  return !left.property_names || !right.property_names ||
         schemas_shape_equivalent(*left.property_names, *right.property_names);
}

ObjectSchema merge_two_objects(const ObjectSchema& left, const ObjectSchema& right) {
  ObjectSchema out = left;
  // A name only one side declares is an additional member of the other side
  // (which then has no patterns, see objects_merge_exactly), so it also takes
  // that side's additionalProperties: false forbids it.
  if (const std::optional<Schema> right_additional = additional_constraint(right)) {
    for (PropertySchema& property : out.properties) {
      if (!declares(right, property.name)) property.schema = combine_property(property.schema, *right_additional);
    }
  }
  const std::optional<Schema> left_additional = additional_constraint(left);
  if (!out.property_names) out.property_names = right.property_names;
  out.min_properties = std::max(left.min_properties, right.min_properties);
  if (!out.max_properties) {
    out.max_properties = right.max_properties;
  } else if (right.max_properties && *right.max_properties < *out.max_properties) {
    out.max_properties = right.max_properties;
  }
  // The listing order as written comes first, then any name the set holds
  // beyond it (std::set iterates sorted), so the merged order is stable.
  for (const std::string& name : right.required_order) add_required(out, name);
  for (const std::string& name : right.required) add_required(out, name);
  for (const auto& [name, names] : right.dependent_required) out.dependent_required[name].insert(names.begin(), names.end());
  for (const PropertySchema& property : right.properties) {
    auto same = std::find_if(out.properties.begin(), out.properties.end(),
                             [&](const PropertySchema& p) { return p.name == property.name; });
    if (same != out.properties.end()) {
      same->schema = combine_property(same->schema, property.schema);
    } else {
      out.properties.push_back(property);
      if (left_additional) out.properties.back().schema = combine_property(property.schema, *left_additional);
    }
  }
  out.pattern_properties.insert(out.pattern_properties.end(), right.pattern_properties.begin(),
                                right.pattern_properties.end());
  const AdditionalProperties& l = left.additional_properties;
  const AdditionalProperties& r = right.additional_properties;
  if (std::holds_alternative<AdditionalForbidden>(l) || std::holds_alternative<AdditionalForbidden>(r)) {
    out.additional_properties = AdditionalForbidden{};
  } else if (std::holds_alternative<Box<Schema>>(l) && std::holds_alternative<Box<Schema>>(r)) {
    out.additional_properties = Box<Schema>(all_of_schema(*std::get<Box<Schema>>(l), *std::get<Box<Schema>>(r)));
  } else if (std::holds_alternative<Box<Schema>>(r)) {
    out.additional_properties = r;
  }
  // Otherwise `out` already holds left's: a schema, or absent.
  return out;
}

const ObjectSchema* plain_object_schema(const Schema& branch) {
  const SchemaAssertions* a = branch.as_assertions();
  if (!a || a->const_value || a->enum_values || !no_combinators(*a) || !type_absent_or_only(*a, SchemaType::Object) ||
      !a->object) {
    return nullptr;
  }
  return &*a->object;
}

std::optional<ObjectSchema> try_merge_all_of_objects(std::span<const Schema> branches) {
  std::vector<const ObjectSchema*> groups;
  for (const Schema& branch : branches) {
    const ObjectSchema* group = plain_object_schema(branch);
    if (!group) return std::nullopt;
    groups.push_back(group);
  }
  if (groups.empty()) return std::nullopt;
  ObjectSchema merged = *groups.front();
  for (std::size_t i = 1; i < groups.size(); ++i) {
    if (!objects_merge_exactly(merged, *groups[i])) return std::nullopt;
    merged = merge_two_objects(merged, *groups[i]);
  }
  return merged;
}

std::optional<Schema> object_like_schema(const Schema& branch) {
  if (const ObjectSchema* group = plain_object_schema(branch)) {
    SchemaAssertions view;
    if (branch.as_assertions()->types) view.types = std::vector<SchemaType>{SchemaType::Object};
    view.object = *group;
    return Schema::assertions(branch.location, std::move(view));
  }
  if (is_vacuous_object_schema(branch)) {
    SchemaAssertions view;
    view.types = std::vector<SchemaType>{SchemaType::Object};
    return Schema::assertions(branch.location, std::move(view));
  }
  const SchemaAssertions* a = branch.as_assertions();
  if (a && !a->const_value && !a->enum_values && !a->object && !a->array && !a->string && !a->number &&
      a->any_of.empty() && a->one_of.empty() && !a->all_of.empty() && type_absent_or_only(*a, SchemaType::Object)) {
    return merge_all_of_object_like_schema(a->all_of);
  }
  return std::nullopt;
}

std::optional<Schema> merge_all_of_object_like_schema(std::span<const Schema> branches) {
  const bool typed = std::any_of(branches.begin(), branches.end(), explicitly_object_typed);
  std::vector<ObjectSchema> groups;
  for (const Schema& branch : branches) {
    std::optional<Schema> view = object_like_schema(branch);
    if (!view) return std::nullopt;
    // A nested merge may have proved its own branches unsatisfiable (false);
    // that is not an object view, and the caller's next rewrite handles it.
    const SchemaAssertions* a = view->as_assertions();
    if (!a || a->const_value || a->enum_values || a->not_schema || a->array || a->string || a->number ||
        !no_combinators(*a) || !type_absent_or_only(*a, SchemaType::Object)) {
      return std::nullopt;
    }
    if (a->object) groups.push_back(*a->object);
  }
  // Two closed groups each admit only their listed names, so a name one of
  // them requires and the other cannot hold leaves no object at all.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!is_closed(groups[i])) continue;
    for (std::size_t j = i + 1; j < groups.size(); ++j) {
      if (!is_closed(groups[j])) continue;
      if (!requires_only_allowed(groups[i], groups[j]) || !requires_only_allowed(groups[j], groups[i])) {
        return Schema::make_false(kClosedRequiredConflictLocation);
      }
    }
  }
  SchemaAssertions merged;
  if (typed) merged.types = std::vector<SchemaType>{SchemaType::Object};
  if (groups.empty()) {
    if (!typed) return std::nullopt;
    return Schema::assertions(kMergedObjectLikeLocation, std::move(merged));
  }
  ObjectSchema object = std::move(groups.front());
  for (std::size_t i = 1; i < groups.size(); ++i) {
    if (!objects_merge_exactly(object, groups[i])) return std::nullopt;
    object = merge_two_objects(object, groups[i]);
  }
  merged.object = std::move(object);
  return Schema::assertions(kMergedObjectLikeLocation, std::move(merged));
}

}  // namespace kestrix::json_schema::combinators
