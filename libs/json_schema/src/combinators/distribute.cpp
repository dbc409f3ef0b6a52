// allOf distribution over one choice of objects: see distribute.h.
//
// Both shapes share one rule: a $ref counts as object-like when the schema
// it leads to (within a few steps) has an object view, so a choice between
// referenced definitions distributes like a choice between inline objects.
// The nested shape checks each variant up front (compatible properties, a
// successful object merge) because its caller has no cheaper way back once
// the allOf is split; the single shape leaves that to the merges of each
// variant.
#include "combinators/distribute.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "combinators/merge.h"
#include "combinators/shape.h"

namespace kestrix::json_schema {
namespace {

using combinators::kMaxDistributionRefDepth;

// A type list that is absent or lists only object. An empty list passes
// here: the choice part's siblings are only its frame, never merged.
bool type_object_only(const SchemaAssertions& k) {
  return !k.types ||
         std::all_of(k.types->begin(), k.types->end(), [](SchemaType t) { return t == SchemaType::Object; });
}

// An allOf branch that is only a choice: no literal or keyword group beside
// it, an empty allOf and exactly one of anyOf and oneOf. Its "not" is not
// looked at. nullptr otherwise.
const SchemaAssertions* choice_part(const Schema& part) {
  const SchemaAssertions* k = part.as_assertions();
  if (!k || !type_object_only(*k) || k->const_value || k->enum_values || k->object || k->array || k->string ||
      k->number || !k->all_of.empty()) {
    return nullptr;
  }
  if (k->any_of.empty() == k->one_of.empty()) return nullptr;
  return k;
}

Schema variant(const char* location, std::vector<Schema> parts) {
  SchemaAssertions keywords;
  keywords.all_of = std::move(parts);
  return Schema::assertions(location, std::move(keywords));
}

SchemaResult<const Schema*> resolve(const Lowerer& lowerer, const Schema& ref) {
  auto target = lowerer.resolve_ref_target(*ref.ref_text());
  if (!target.ok()) return schema_err(target.error());
  return target.value();
}

}  // namespace

SchemaResult<bool> Lowerer::schema_is_object_like_resolved_inner(const Schema& schema, std::size_t depth) {
  if (combinators::object_like_schema(schema)) return true;
  if (!schema.is_ref() || depth >= kMaxDistributionRefDepth) return false;
  auto target = resolve(*this, schema);
  if (!target.ok()) return base::Err{target.error()};
  return schema_is_object_like_resolved_inner(*target.value(), depth + 1);
}

SchemaResult<std::optional<Schema>> Lowerer::object_like_distribution_schema_inner(const Schema& schema,
                                                                                  std::size_t depth) {
  // The schema itself, not its object view: the variant's merge computes the
  // view again and keeps the schema's own location in messages.
  if (combinators::object_like_schema(schema)) return std::optional<Schema>(schema);
  if (!schema.is_ref() || depth >= kMaxDistributionRefDepth) return std::optional<Schema>();
  auto target = resolve(*this, schema);
  if (!target.ok()) return base::Err{target.error()};
  return object_like_distribution_schema_inner(*target.value(), depth + 1);
}

SchemaResult<std::optional<Lowerer::AllOfDistribution>> Lowerer::distribute_all_of_over_single_object_choice(
    std::span<const Schema> parts) {
  using Out = std::optional<AllOfDistribution>;
  std::optional<std::size_t> choice_position;
  std::vector<Schema> alternatives;
  bool is_one_of = false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (const SchemaAssertions* choice = choice_part(parts[i])) {
      // Two choices would multiply the variants: leave that to the lowering.
      if (choice_position) return Out();
      is_one_of = !choice->one_of.empty();
      for (const Schema& alternative : is_one_of ? choice->one_of : choice->any_of) {
        auto resolved = object_like_distribution_schema_inner(alternative, 0);
        if (!resolved.ok()) return base::Err{resolved.error()};
        if (!resolved.value()) return Out();
        alternatives.push_back(std::move(*resolved.value()));
      }
      choice_position = i;
      continue;
    }
    auto object_like = schema_is_object_like_resolved_inner(parts[i], 0);
    if (!object_like.ok()) return base::Err{object_like.error()};
    if (!object_like.value()) return Out();
  }
  if (!choice_position) return Out();

  AllOfDistribution out;
  out.is_one_of = is_one_of;
  out.variants.reserve(alternatives.size());
  for (Schema& alternative : alternatives) {
    std::vector<Schema> branches(parts.begin(), parts.end());
    branches[*choice_position] = std::move(alternative);
    out.variants.push_back(variant(combinators::kDistributedSingleChoiceLocation, std::move(branches)));
  }
  return Out(std::move(out));
}

SchemaResult<std::optional<Lowerer::AllOfDistribution>> Lowerer::distribute_all_of_over_nested_object_choice(
    std::span<const Schema> parts) {
  using Out = std::optional<AllOfDistribution>;
  std::optional<combinators::ObjectBranchChoice> nested;
  std::size_t nested_position = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto choice = combinators::object_branch_with_single_choice(parts[i])) {
      if (nested) return Out();
      nested = std::move(choice);
      nested_position = i;
      continue;
    }
    auto object_like = schema_is_object_like_resolved_inner(parts[i], 0);
    if (!object_like.ok()) return base::Err{object_like.error()};
    if (!object_like.value()) return Out();
  }
  if (!nested) return Out();

  // Resolved here, unlike the single shape: each variant is test-merged
  // below, and the merge does not follow references.
  std::vector<Schema> others;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == nested_position) continue;
    auto resolved = object_like_distribution_schema_inner(parts[i], 0);
    if (!resolved.ok()) return base::Err{resolved.error()};
    if (!resolved.value()) return Out();
    others.push_back(std::move(*resolved.value()));
  }

  AllOfDistribution out;
  out.is_one_of = nested->is_one_of;
  for (const Schema& alternative : nested->choices) {
    auto resolved = object_like_distribution_schema_inner(alternative, 0);
    if (!resolved.ok()) return base::Err{resolved.error()};
    if (!resolved.value()) return Out();
    std::vector<Schema> list = others;
    list.push_back(nested->base);
    list.push_back(std::move(*resolved.value()));
    if (!combinators::object_like_all_of_properties_are_compatible(list)) return Out();
    // Only a test: a variant the object merge cannot combine would not lower
    // as an object anyway.
    if (!combinators::merge_all_of_object_like_schema(list)) return Out();
    out.variants.push_back(variant(combinators::kDistributedNestedChoiceLocation, std::move(list)));
  }
  return Out(std::move(out));
}

namespace combinators {

bool object_like_all_of_properties_are_compatible(std::span<const Schema> schemas) {
  // The views own the property schemas remembered below, so they are kept
  // for the whole check.
  std::vector<Schema> views;
  views.reserve(schemas.size());
  const AdditionalProperties* expected_additional = nullptr;
  std::map<std::string, const Schema*> first_property;
  for (const Schema& schema : schemas) {
    std::optional<Schema> view = object_like_schema(schema);
    if (!view || !view->is_assertions()) return false;
    views.push_back(std::move(*view));
    const SchemaAssertions& keywords = *views.back().as_assertions();
    if (!keywords.object) continue;
    const ObjectSchema& object = *keywords.object;
    if (!object.pattern_properties.empty() || !object.dependent_required.empty() || object.property_names) {
      return false;
    }
    const AdditionalProperties& additional = object.additional_properties;
    if (!expected_additional) {
      expected_additional = &additional;
    } else {
      if (additional.index() != expected_additional->index()) return false;
      if (const auto* own = std::get_if<Box<Schema>>(&additional);
          own && !schemas_shape_equivalent(**own, *std::get<Box<Schema>>(*expected_additional))) {
        return false;
      }
    }
    for (const PropertySchema& property : object.properties) {
      auto [it, inserted] = first_property.emplace(property.name, &property.schema);
      if (!inserted && !schemas_shape_equivalent(*it->second, property.schema)) return false;
    }
  }
  return true;
}

}  // namespace combinators
}  // namespace kestrix::json_schema
