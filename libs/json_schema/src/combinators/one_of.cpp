// oneOf lowering.
//
// A grammar cannot count how many branches a document matches, so a oneOf is
// lowered as a choice among its branches, like an anyOf: a document that
// matches two branches is accepted (a deliberate widening, listed in the
// README). One case is guarded: a "$ref" branch beside primitive inline
// branches, where the widening would be easy to hit by accident; there the
// branches must be shown disjoint or the schema is refused. Before the plain
// choice, three compact forms are tried: object branches that differ only in
// one string discriminator merged into one object, the same after merging
// bare allOf branches, and branches that are each a shared base object plus
// a discriminated variant, lowered together as object variants.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "discriminator.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "lowering.h"
#include "merge.h"
#include "shape.h"

namespace kestrix::json_schema {
namespace combinators {
namespace {

bool is_primitive_family(std::uint8_t family) { return family < kFamilyArray; }

// Number and integer overlap; boolean and string only overlap themselves.
bool families_collide(std::uint8_t a, std::uint8_t b) {
  if (a == b) return true;
  const auto numeric = [](std::uint8_t f) { return f == kFamilyNumber || f == kFamilyInteger; };
  return numeric(a) && numeric(b);
}

bool all_types_are(const std::vector<SchemaType>& types, SchemaType type) {
  for (SchemaType t : types) {
    if (t != type) return false;
  }
  return true;
}

// Whether `value` is a value of the primitive `family`.
bool value_in_family(const Json& value, std::uint8_t family) {
  switch (family) {
    case kFamilyBoolean:
      return value.is_boolean();
    case kFamilyString:
      return value.is_string();
    case kFamilyNumber:
      return value.is_number();
    case kFamilyInteger:
      return value.is_number_integer();
    default:
      return false;
  }
}

}  // namespace

std::uint8_t value_primitive_type(const Json& value) {
  if (value.is_boolean()) return kFamilyBoolean;
  if (value.is_string()) return kFamilyString;
  if (value.is_number_integer()) return kFamilyInteger;
  if (value.is_number_float()) return kFamilyNumber;
  return kFamilyUnsupported;
}

std::uint8_t supported_inline_branch_family(const Schema& branch) {
  const SchemaAssertions* a = branch.as_assertions();
  if (a == nullptr) return kFamilyUnsupported;
  if (!a->object && !a->array && a->any_of.empty() && a->one_of.empty() && a->all_of.empty() && !a->not_schema) {
    if (a->types && a->types->size() == 1) {
      switch (a->types->front()) {
        case SchemaType::Boolean:
          return kFamilyBoolean;
        case SchemaType::String:
          return kFamilyString;
        case SchemaType::Number:
          return kFamilyNumber;
        case SchemaType::Integer:
          return kFamilyInteger;
        default:
          break;
      }
    }
    if (a->const_value) {
      const std::uint8_t family = value_primitive_type(*a->const_value);
      if (family != kFamilyUnsupported) return family;
    }
  }
  if (!a->types) return kFamilyUnsupported;
  if (all_types_are(*a->types, SchemaType::Object)) return kFamilyObject;
  if (all_types_are(*a->types, SchemaType::Array)) return kFamilyArray;
  if (all_types_are(*a->types, SchemaType::Null)) return kFamilyNull;
  return kFamilyUnsupported;
}

bool singleton_string_literals_are_distinct(std::span<const std::string> literals) {
  std::set<std::string_view> seen;
  for (const std::string& literal : literals) {
    if (!seen.insert(literal).second) return false;
  }
  return true;
}

}  // namespace combinators

namespace {

using combinators::kFamilyBoolean;
using combinators::kFamilyInteger;
using combinators::kFamilyNumber;
using combinators::kFamilyString;

constexpr std::string_view kBranchVariantLocation = "<branch-internal-oneOf-object-variant>";
constexpr int kMaxVariantRefs = 4;

// The base part and the variant part of a branch that is an allOf of two
// object parts, reached through at most four references in a row; nullopt
// when the branch has another shape.
struct BranchParts {
  const Schema* base = nullptr;
  const Schema* variant = nullptr;
};

SchemaResult<std::optional<BranchParts>> unwrap_branch_parts(const Lowerer& lowerer, const Schema& branch) {
  using Out = std::optional<BranchParts>;
  const Schema* node = &branch;
  int refs = 0;
  for (;;) {
    while (const std::string* text = node->ref_text()) {
      if (refs == kMaxVariantRefs) return Out{};
      ++refs;
      auto target = lowerer.resolve_ref_target(*text);
      if (!target.ok()) return schema_err(target.error());
      node = target.value();
    }
    const SchemaAssertions* a = node->as_assertions();
    if (a == nullptr || a->const_value || a->enum_values || a->object || a->array || a->string || a->number ||
        !a->any_of.empty() || !a->one_of.empty() || a->not_schema ||
        !combinators::type_absent_or_only(*a, SchemaType::Object) || a->all_of.size() != 2) {
      return Out{};
    }
    const Schema& first = a->all_of[0];
    const Schema& second = a->all_of[1];
    if (combinators::is_vacuous_object_schema(first)) {
      node = &second;
    } else if (combinators::is_vacuous_object_schema(second)) {
      node = &first;
    } else {
      return Out{BranchParts{&first, &second}};
    }
  }
}

// Every branch a shared base object plus a variant object with a required
// string discriminator: the variants, each an allOf of base and variant, for
// the open object-variant automaton. nullopt when one branch has another
// shape, the bases or discriminator names differ, or two literals are equal.
SchemaResult<std::optional<GrammarExpr>> try_lower_branch_internal_object_variants(
    Lowerer& lowerer, const std::vector<Schema>& branches) {
  using Out = std::optional<GrammarExpr>;
  std::optional<Schema> shared_base;
  std::string discriminator;
  std::vector<std::string> literals;
  std::vector<Schema> variants;
  for (const Schema& branch : branches) {
    auto parts = unwrap_branch_parts(lowerer, branch);
    if (!parts.ok()) return base::Err{parts.error()};
    if (!parts.value()) return Out{};
    auto base_part = lowerer.object_like_distribution_schema_inner(*parts.value()->base, 0);
    if (!base_part.ok()) return base::Err{base_part.error()};
    if (!base_part.value()) return Out{};
    auto variant_part = lowerer.object_like_distribution_schema_inner(*parts.value()->variant, 0);
    if (!variant_part.ok()) return base::Err{variant_part.error()};
    if (!variant_part.value()) return Out{};
    const ObjectSchema* variant_object = combinators::plain_object_schema(*variant_part.value());
    if (variant_object == nullptr) return Out{};
    auto tag = combinators::required_singleton_string_discriminator_property(*variant_object);
    if (!tag) return Out{};
    if (!shared_base) {
      shared_base = *base_part.value();
      discriminator = tag->first;
    } else if (!combinators::schemas_shape_equivalent(*base_part.value(), *shared_base) ||
               tag->first != discriminator) {
      return Out{};
    }
    const Schema pair[] = {*base_part.value(), *variant_part.value()};
    if (!combinators::merge_all_of_object_like_schema(pair)) return Out{};
    literals.push_back(tag->second);
    SchemaAssertions variant;
    variant.all_of = {std::move(*base_part.value()), std::move(*variant_part.value())};
    variants.push_back(Schema::assertions(kBranchVariantLocation, std::move(variant)));
  }
  if (!combinators::singleton_string_literals_are_distinct(literals)) return Out{};
  return lowerer.try_lower_open_object_any_of_variants(variants);
}

}  // namespace

SchemaResult<bool> Lowerer::schema_definitely_excludes_primitive_type(const Schema& schema, std::uint8_t family,
                                                                      std::set<std::string>& path) {
  if (schema.is_true()) return false;
  if (schema.is_false()) return true;
  if (const std::string* text = schema.ref_text()) {
    // A reference met again on the path proves nothing.
    if (path.contains(*text)) return false;
    path.insert(*text);
    auto target = resolve_ref_target(*text);
    if (!target.ok()) {
      path.erase(*text);
      return schema_err(target.error());
    }
    auto answer = schema_definitely_excludes_primitive_type(*target.value(), family, path);
    path.erase(*text);
    return answer;
  }
  const SchemaAssertions& a = *schema.as_assertions();
  if (a.const_value) {
    switch (family) {
      case kFamilyBoolean:
      case kFamilyString:
      case kFamilyNumber:
      case kFamilyInteger:
        return !combinators::value_in_family(*a.const_value, family);
      default:
        return true;
    }
  }
  if (a.enum_values) {
    bool any = false;
    for (const Json& value : *a.enum_values) any = any || combinators::value_in_family(value, family);
    if (!any) return true;
  }
  if (a.types) {
    if (family == kFamilyInteger) {
      for (SchemaType t : *a.types) {
        if (t == SchemaType::Number || t == SchemaType::Integer) return false;
      }
      return true;
    }
    for (SchemaType t : *a.types) {
      if (static_cast<std::uint32_t>(t) == family) return false;
    }
    return true;
  }
  for (const Schema& member : a.all_of) {
    auto excluded = schema_definitely_excludes_primitive_type(member, family, path);
    if (!excluded.ok() || excluded.value()) return excluded;
  }
  for (const auto* list : {&a.any_of, &a.one_of}) {
    if (list->empty()) continue;
    bool all = true;
    for (const Schema& member : *list) {
      auto excluded = schema_definitely_excludes_primitive_type(member, family, path);
      if (!excluded.ok()) return excluded;
      all = all && excluded.value();
    }
    return all;
  }
  return false;
}

// Messages name branch locations, so the node itself is not needed.
SchemaResult<GrammarExpr> Lowerer::lower_one_of(const Schema& /*schema*/, const SchemaAssertions& node) {
  const std::vector<Schema>& branches = node.one_of;
  const std::size_t n = branches.size();

  // 1. A reference beside primitive inline branches: the choice is sound only
  // when no value can match two of them.
  const bool has_ref = std::ranges::any_of(branches, [](const Schema& b) { return b.is_ref(); });
  if (n >= 2 && has_ref) {
    std::vector<std::pair<std::uint8_t, const Schema*>> families;
    bool supported = true;
    for (const Schema& branch : branches) {
      if (branch.is_ref()) continue;
      const std::uint8_t family = combinators::supported_inline_branch_family(branch);
      if (family == combinators::kFamilyUnsupported) {
        supported = false;
        break;
      }
      if (combinators::is_primitive_family(family)) families.emplace_back(family, &branch);
    }
    if (supported && !families.empty()) {
      for (const Schema& branch : branches) {
        const std::string* text = branch.ref_text();
        if (text == nullptr) continue;
        auto target = resolve_ref_target(*text);
        if (!target.ok()) return schema_err(target.error());
        for (const auto& [family, inline_branch] : families) {
          std::set<std::string> path;
          auto excluded = schema_definitely_excludes_primitive_type(*target.value(), family, path);
          if (!excluded.ok()) return base::Err{excluded.error()};
          if (!excluded.value()) {
            return base::Err{SchemaImportError::at(
                branch.location, "oneOf primitive/ref support requires $ref targets to be disjoint from primitive "
                                 "inline branches")};
          }
        }
      }
      for (std::size_t i = 0; i < families.size(); ++i) {
        for (std::size_t j = i + 1; j < families.size(); ++j) {
          if (combinators::families_collide(families[i].first, families[j].first)) {
            return base::Err{SchemaImportError::at(
                families[j].second->location,
                "oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint")};
          }
        }
      }
    }
  }

  // An empty type list beside the choice admits no value.
  if (node.types && node.types->empty()) return choice({});

  // 2-3. Every branch carries the node's own keywords.
  const std::optional<Schema> siblings = combinators::sibling_assertion_schema(node);
  std::vector<Schema> prepared;
  prepared.reserve(n);
  for (const Schema& branch : branches) prepared.push_back(combinators::branch_with_siblings(branch, siblings));

  // 4. Objects that differ only in one string discriminator.
  auto merged = try_merge_singleton_string_discriminator_one_of_objects(prepared);
  if (!merged.ok()) return base::Err{merged.error()};
  if (merged.value()) return lower_object_internal(*merged.value());

  // 5. The same after merging bare allOf branches.
  auto distributed = try_merge_distributed_singleton_string_discriminator_one_of(prepared);
  if (!distributed.ok()) return base::Err{distributed.error()};
  if (distributed.value()) return lower_object_internal(*distributed.value());

  // 6. Branches that are each one shared base object plus a variant told
  // apart by a required string literal.
  if (prepared.size() >= 2) {
    auto variants = try_lower_branch_internal_object_variants(*this, prepared);
    if (!variants.ok()) return base::Err{variants.error()};
    if (variants.value()) return std::move(*variants.value());
  }

  // 7. The plain choice.
  auto alternatives = lower_each(prepared);
  if (!alternatives.ok()) return base::Err{alternatives.error()};
  return choice(std::move(alternatives).value());
}

}  // namespace kestrix::json_schema
