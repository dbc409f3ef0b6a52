// Singleton string discriminators: object branches alike except for one
// required property that holds a different fixed string in each, merged into
// one object whose property takes one of the strings.
//
// Why the merge is exact. The branches agree in shape on every other
// property and on everything else about the object (additionalProperties,
// required, counts, names in the same order), so the union of the branches
// is the one object whose varying property admits any of the literals. The
// varying property is required at every level on the way down, and its
// literals are pairwise distinct, so no document matches two branches: a
// oneOf of them means the same as their anyOf, which is what the merged
// object says. Exactly one place may vary; with two, the merged object would
// also admit the mixed combinations no branch admits.
//
// A note on string groups: the loader gives every node whose "type" lists
// "string" an empty string group, so a string group equal to the default one
// counts as "no string keywords" here; likewise an empty object group that
// "type": "object" brings along counts as "no object keywords of its own".
#include "discriminator.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "combinators/merge.h"
#include "combinators/shape.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema::combinators {
namespace {

bool no_choices(const SchemaAssertions& a) { return a.any_of.empty() && a.one_of.empty(); }

bool string_keywords_vacuous(const SchemaAssertions& a) { return !a.string || *a.string == StringSchema{}; }

bool object_keywords_vacuous(const SchemaAssertions& a) { return !a.object || *a.object == ObjectSchema{}; }

// The one string a keyword set's literals admit: a string const (which an
// enum beside it must list, or nothing is admitted), else a one-string enum.
std::optional<std::string> literal_of(const SchemaAssertions& a) {
  if (a.const_value) {
    if (!a.const_value->is_string()) return std::nullopt;
    if (a.enum_values && std::ranges::none_of(*a.enum_values, [&](const Json& v) { return json_equal(v, *a.const_value); })) {
      return std::nullopt;
    }
    return a.const_value->get<std::string>();
  }
  if (a.enum_values && a.enum_values->size() == 1 && a.enum_values->front().is_string()) {
    return a.enum_values->front().get<std::string>();
  }
  return std::nullopt;
}

bool pairwise_distinct(const std::vector<std::string>& literals) {
  return std::set<std::string>(literals.begin(), literals.end()).size() == literals.size();
}

// The object of a keyword set that is nothing but an object: no literal,
// no other family, no "not", no combinators, an object-only type.
const ObjectSchema* bare_object_keywords(const SchemaAssertions& a) {
  if (a.const_value || a.enum_values || a.array || a.string || a.number || a.not_schema || !no_choices(a) ||
      !a.all_of.empty() || !type_absent_or_only(a, SchemaType::Object) || !a.object) {
    return nullptr;
  }
  return &*a.object;
}

// The object a branch of a oneOf stands for, after its references: its own
// object keywords, or the merge of its allOf of plain objects. `none` when
// the branch is anything else or its reference chain loops.
SchemaResult<std::optional<ObjectSchema>> discriminator_branch_object(Lowerer& lowerer, const Schema& branch) {
  using Out = std::optional<ObjectSchema>;
  const Schema* schema = &branch;
  std::set<std::string> followed;
  while (const std::string* ref = schema->ref_text()) {
    // A chain that comes back to a reference it followed names no object.
    if (!followed.insert(*ref).second) return Out{};
    auto target = lowerer.resolve_ref_target(*ref);
    if (!target.ok()) return schema_err(target.error());
    schema = target.value();
  }
  const SchemaAssertions* a = schema->as_assertions();
  if (!a || a->const_value || a->enum_values || a->array || a->string || a->number || a->not_schema ||
      !no_choices(*a) || !type_absent_or_only(*a, SchemaType::Object)) {
    return Out{};
  }
  Out object;
  if (!a->all_of.empty()) {
    if (!object_keywords_vacuous(*a)) return Out{};
    object = try_merge_all_of_objects(a->all_of);
  } else if (a->object) {
    object = *a->object;
  }
  if (!object || !is_singleton_string_discriminator_object_candidate(*object)) return Out{};
  return object;
}

bool candidates_share_metadata(std::span<const ObjectSchema> objects) {
  if (objects.empty() || !is_singleton_string_discriminator_object_candidate(objects.front())) return false;
  return std::all_of(objects.begin() + 1, objects.end(), [&](const ObjectSchema& o) {
    return is_singleton_string_discriminator_object_candidate(o) &&
           singleton_string_discriminator_object_metadata_matches(objects.front(), o);
  });
}

// Whether the schemas at property position `k` all have the shape of the
// first object's.
bool position_shapes_agree(std::span<const ObjectSchema> objects, std::size_t k) {
  const Schema& first = objects.front().properties[k].schema;
  return std::all_of(objects.begin() + 1, objects.end(),
                     [&](const ObjectSchema& o) { return schemas_shape_equivalent(first, o.properties[k].schema); });
}

Schema string_enum_schema(const std::string& location, const std::vector<std::string>& literals) {
  SchemaAssertions a;
  a.types = std::vector<SchemaType>{SchemaType::String};
  // The empty string group keeps the node shaped like a loaded
  // {"type": "string", "enum": [...]}, so later shape comparisons match it.
  a.string.emplace();
  std::vector<Json> values;
  values.reserve(literals.size());
  for (const std::string& literal : literals) values.emplace_back(literal);
  a.enum_values = std::move(values);
  return Schema::assertions(location, std::move(a));
}

}  // namespace

bool is_singleton_string_discriminator_object_candidate(const ObjectSchema& object) {
  if (!object.pattern_properties.empty() || object.property_names || !object.dependent_required.empty() ||
      object.min_properties != 0 || object.max_properties) {
    return false;
  }
  return std::ranges::all_of(object.required, [&](const std::string& name) {
    return std::ranges::any_of(object.properties, [&](const PropertySchema& p) { return p.name == name; });
  });
}

bool singleton_string_discriminator_object_metadata_matches(const ObjectSchema& a, const ObjectSchema& b) {
  const AdditionalProperties& x = a.additional_properties;
  const AdditionalProperties& y = b.additional_properties;
  if (x.index() != y.index()) return false;
  if (const auto* xs = std::get_if<Box<Schema>>(&x)) {
    if (!schemas_shape_equivalent(**xs, *std::get<Box<Schema>>(y))) return false;
  }
  if (a.required != b.required || a.dependent_required != b.dependent_required ||
      a.min_properties != b.min_properties || a.max_properties != b.max_properties) {
    return false;
  }
  if (!a.pattern_properties.empty() || !b.pattern_properties.empty() || a.property_names || b.property_names) {
    return false;
  }
  return std::ranges::equal(a.properties, b.properties,
                            [](const PropertySchema& p, const PropertySchema& q) { return p.name == q.name; });
}

std::optional<std::pair<ObjectSchema, std::size_t>> merge_singleton_string_discriminator_objects(
    std::span<const ObjectSchema> objects, bool merge_required) {
  if (!candidates_share_metadata(objects)) return std::nullopt;
  const ObjectSchema& first = objects.front();
  ObjectSchema merged = first;
  merged.properties.clear();
  std::size_t varying = 0;
  for (std::size_t k = 0; k < first.properties.size(); ++k) {
    const PropertySchema& property = first.properties[k];
    const bool required = merge_required && first.required.contains(property.name);
    if (position_shapes_agree(objects, k)) {
      merged.properties.push_back(property);
      continue;
    }
    std::vector<std::string> literals;
    if (required) {
      for (const ObjectSchema& o : objects) {
        auto literal = extract_singleton_string_literal(o.properties[k].schema);
        if (!literal) break;
        literals.push_back(std::move(*literal));
      }
    }
    if (required && literals.size() == objects.size() && pairwise_distinct(literals)) {
      merged.properties.push_back({property.name, string_enum_schema(property.schema.location, literals)});
      ++varying;
    } else {
      // Not a literal choice here: the difference must sit inside objects,
      // merged by the same rule one level down.
      std::vector<ObjectSchema> children;
      for (const ObjectSchema& o : objects) {
        auto child = singleton_string_discriminator_child_object(o.properties[k].schema);
        if (!child) return std::nullopt;
        children.push_back(std::move(*child));
      }
      auto child = merge_singleton_string_discriminator_objects(children, required);
      if (!child) return std::nullopt;
      SchemaAssertions a;
      a.types = std::vector<SchemaType>{SchemaType::Object};
      a.object = std::move(child->first);
      merged.properties.push_back({property.name, Schema::assertions(property.schema.location, std::move(a))});
      varying += child->second;
    }
    if (varying >= 2) return std::nullopt;
  }
  return std::pair{std::move(merged), varying};
}

std::optional<ObjectSchema> try_merge_required_singleton_property_one_of_objects(std::span<const Schema> branches) {
  std::vector<ObjectSchema> objects;
  for (const Schema& branch : branches) {
    const ObjectSchema* object = plain_object_schema(branch);
    if (!object) return std::nullopt;
    objects.push_back(*object);
  }
  if (!candidates_share_metadata(objects)) return std::nullopt;
  const ObjectSchema& first = objects.front();
  if (first.properties.empty()) return std::nullopt;

  std::optional<std::size_t> position;
  std::vector<std::string> discriminator;
  for (std::size_t k = 0; k < first.properties.size(); ++k) {
    std::vector<std::string> literals;
    if (first.required.contains(first.properties[k].name)) {
      for (const ObjectSchema& o : objects) {
        auto literal = extract_unconstrained_singleton_string_literal(o.properties[k].schema);
        if (!literal) break;
        literals.push_back(std::move(*literal));
      }
    }
    const bool qualifies = literals.size() == objects.size() && pairwise_distinct(literals);
    if (qualifies) {
      // A second property that could discriminate too would make the
      // branches differ in two places.
      if (position) return std::nullopt;
      position = k;
      discriminator = std::move(literals);
    } else if (!position_shapes_agree(objects, k)) {
      return std::nullopt;
    }
  }
  if (!position) return std::nullopt;
  ObjectSchema merged = first;
  Schema& target = merged.properties[*position].schema;
  target = string_enum_schema(target.location, discriminator);
  return merged;
}

std::optional<ObjectSchema> singleton_string_discriminator_child_object(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a) return std::nullopt;
  if (!a->all_of.empty()) {
    // The type must not contradict the objects merged below (the merge
    // would otherwise admit objects the schema rejects).
    if (a->const_value || a->enum_values || a->array || a->string || a->number || a->not_schema ||
        !no_choices(*a) || !object_keywords_vacuous(*a) || !type_absent_or_only(*a, SchemaType::Object)) {
      return std::nullopt;
    }
    auto object = try_merge_all_of_objects(a->all_of);
    if (!object || !is_singleton_string_discriminator_object_candidate(*object)) return std::nullopt;
    return object;
  }
  const ObjectSchema* object = bare_object_keywords(*a);
  if (!object || !is_singleton_string_discriminator_object_candidate(*object)) return std::nullopt;
  return *object;
}

std::optional<std::pair<std::string, std::string>> required_singleton_string_discriminator_property(
    const ObjectSchema& object) {
  if (!is_singleton_string_discriminator_object_candidate(object)) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  for (const PropertySchema& property : object.properties) {
    if (!object.required.contains(property.name)) continue;
    auto literal = extract_unconstrained_singleton_string_literal(property.schema);
    if (!literal) continue;
    if (found) return std::nullopt;  // two candidates: no single discriminator
    found.emplace(property.name, std::move(*literal));
  }
  return found;
}

bool object_choice_branches_have_singleton_discriminator(std::span<const Schema> branches) {
  if (branches.empty()) return false;
  std::optional<std::string> name;
  std::vector<std::string> literals;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = branch.as_assertions();
    if (!a) return false;
    std::optional<ObjectSchema> object;
    if (a->all_of.empty() && !a->const_value && !a->enum_values && no_choices(*a) &&
        type_absent_or_only(*a, SchemaType::Object) && a->object) {
      object = *a->object;
    } else if (a->clone_without_combinators().is_empty()) {
      std::optional<Schema> merged = merge_all_of_object_like_schema(a->all_of);
      const SchemaAssertions* m = merged ? merged->as_assertions() : nullptr;
      if (!m || m->const_value || m->enum_values || !no_choices(*m) || !m->all_of.empty() ||
          !type_absent_or_only(*m, SchemaType::Object) || !m->object) {
        return false;
      }
      object = *m->object;
    } else {
      return false;
    }
    auto discriminator = required_singleton_string_discriminator_property(*object);
    if (!discriminator) return false;
    if (name && *name != discriminator->first) return false;
    name = discriminator->first;
    literals.push_back(std::move(discriminator->second));
  }
  return pairwise_distinct(literals);
}

std::optional<std::string> extract_singleton_string_literal(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a) return std::nullopt;
  if (!a->all_of.empty()) {
    // The node's own keywords beside the allOf hold too: they count as one
    // more member (a choice or a "not" beside it is not understood here).
    if (!no_choices(*a) || a->not_schema) return std::nullopt;
    std::vector<Schema> members = a->all_of;
    SchemaAssertions siblings = a->clone_without_combinators();
    if (!siblings.is_empty()) members.push_back(Schema::assertions(schema.location, std::move(siblings)));
    std::optional<std::string> found;
    for (const Schema& member : members) {
      if (auto literal = extract_singleton_string_literal(member)) {
        if (found && *found != *literal) return std::nullopt;
        found = std::move(literal);
      } else if (!is_vacuous_string_schema(member)) {
        return std::nullopt;
      }
    }
    return found;
  }
  static const StringSchema kDefaultString{};
  if (a->object || a->array || a->number || a->not_schema || !no_choices(*a) ||
      !type_absent_or_only(*a, SchemaType::String) ||
      (a->string && !option_strings_shape_equivalent(&*a->string, &kDefaultString))) {
    return std::nullopt;
  }
  return literal_of(*a);
}

std::optional<std::string> extract_unconstrained_singleton_string_literal(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || a->object || a->array || a->number || !string_keywords_vacuous(*a) || a->not_schema || !no_choices(*a) ||
      !a->all_of.empty() || !type_absent_or_only(*a, SchemaType::String)) {
    return std::nullopt;
  }
  return literal_of(*a);
}

}  // namespace kestrix::json_schema::combinators

namespace kestrix::json_schema {

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_singleton_string_discriminator_one_of_objects(
    std::span<const Schema> branches) {
  using Out = std::optional<ObjectSchema>;
  if (branches.size() < 2) return Out{};
  auto inlined = inline_all_of_refs(branches);
  if (!inlined.ok()) return base::Err{inlined.error()};
  std::vector<ObjectSchema> objects;
  for (const Schema& branch : inlined.value()) {
    auto object = combinators::discriminator_branch_object(*this, branch);
    if (!object.ok()) return base::Err{object.error()};
    if (!object.value()) return Out{};
    objects.push_back(std::move(*object.value()));
  }
  auto merged = combinators::merge_singleton_string_discriminator_objects(objects, /*merge_required=*/true);
  if (!merged || merged->second != 1) return Out{};
  return Out{std::move(merged->first)};
}

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_distributed_singleton_string_discriminator_one_of(
    std::span<const Schema> branches) {
  std::vector<Schema> premerged;
  premerged.reserve(branches.size());
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = branch.as_assertions();
    if (a && !a->all_of.empty() && !a->types && !a->const_value && !a->enum_values && !a->object && !a->array &&
        !a->string && !a->number) {
      if (auto merged = combinators::merge_all_of_object_like_schema(a->all_of)) {
        premerged.push_back(std::move(*merged));
        continue;
      }
    }
    premerged.push_back(branch);
  }
  if (auto object = combinators::try_merge_required_singleton_property_one_of_objects(premerged)) {
    return std::optional<ObjectSchema>{std::move(*object)};
  }
  return try_merge_singleton_string_discriminator_one_of_objects(premerged);
}

}  // namespace kestrix::json_schema
