// anyOf lowering.
//
// A grammar can alternate its branches, but an alternation of object grammars
// repeats every shared property and leaves the parser to carry all variants at
// once. So the lowering first tries, in a fixed order, the compact forms: a
// string discriminator automaton, factorings of the whole choice into one
// object, recognising a choice that admits every object, dropping branches
// that other branches cover, and lowering object variants together. Only when
// none applies are the branches lowered one by one and alternated. The order
// matters: an attempt that succeeds ends the lowering, and each later attempt
// may rely on the earlier ones having declined.
//
// Untyped object keywords constrain objects only, so a branch without "type"
// admits every non-object value as well. The object-only shortcuts below keep
// that: they never let a result lose the non-objects the schema admits.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../anyof_support.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "factor.h"
#include "lowering.h"
#include "shape.h"
#include "subsumption.h"

namespace kestrix::json_schema {
namespace combinators {
namespace {

// No property of its own besides "properties": a plain open object.
bool plain_open_object(const ObjectSchema& o) {
  return std::holds_alternative<AdditionalAllowed>(o.additional_properties) && o.required.empty() &&
         o.required_order.empty() && o.dependent_required.empty() && o.min_properties == 0 && !o.max_properties &&
         o.pattern_properties.empty() && !o.property_names;
}

}  // namespace

bool schema_contains_ref(const Schema& schema) {
  if (schema.is_ref()) return true;
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return false;
  for (const auto* list : {&a->all_of, &a->any_of, &a->one_of}) {
    for (const Schema& member : *list) {
      if (schema_contains_ref(member)) return true;
    }
  }
  return a->not_schema && schema_contains_ref(*a->not_schema);
}

bool open_object_any_of_covers_json_object(std::span<const Schema> branches) {
  if (branches.size() < 2) return false;
  std::set<std::string> names;
  for (const Schema& branch : branches) {
    const ObjectSchema* o = object_branch(branch);
    if (o == nullptr || !plain_open_object(*o)) return false;
    for (const PropertySchema& p : o->properties) names.insert(p.name);
  }
  // A name listed by every branch is constrained in every branch, so an
  // object with a bad value there matches none of them.
  for (const std::string& name : names) {
    const bool everywhere = std::ranges::all_of(branches, [&](const Schema& branch) {
      return std::ranges::any_of(object_branch(branch)->properties,
                                 [&](const PropertySchema& p) { return p.name == name; });
    });
    if (everywhere) return false;
  }
  return true;
}

}  // namespace combinators

namespace {

using anyof_detail::Stopwatch;
using combinators::object_branch;

constexpr std::string_view kAdditionalPropertiesSuffix = "/additionalProperties";

// The object keywords say nothing: every object satisfies them.
bool object_keywords_empty(const ObjectSchema& o) {
  return o.properties.empty() && o.required.empty() && o.dependent_required.empty() && o.min_properties == 0 &&
         !o.max_properties && o.pattern_properties.empty() && !o.property_names &&
         std::holds_alternative<AdditionalAllowed>(o.additional_properties);
}

bool type_only_object(const SchemaAssertions& a) {
  return a.types && !a.types->empty() &&
         std::ranges::all_of(*a.types, [](SchemaType t) { return t == SchemaType::Object; });
}

// The object expression of a factoring, joined with every non-object value
// when the node and one of its branches are untyped (and the branch has no
// "not"): such a branch holds for any non-object, and the node's own keywords
// do not exclude one.
GrammarExpr with_untyped_non_objects(GrammarExpr object, const SchemaAssertions& node) {
  const bool untyped_branch = std::ranges::any_of(node.any_of, [](const Schema& b) {
    const SchemaAssertions* a = b.as_assertions();
    return a != nullptr && !a->types && !a->not_schema;
  });
  if (node.types || !untyped_branch) return object;
  return choice({std::move(object), r(std::string(kJsonArray)), r(std::string(kJsonString)),
                 r(std::string(kJsonNumber)), r(std::string(kJsonBool)), r(std::string(kJsonNull))});
}

void print_any_of_path(std::size_t branches, std::string_view path, const Stopwatch& timer) {
  base::DiagLine(base::diag_prefix::kProfile, "json_schema_anyof")
      .kv("branches", branches)
      .kv("path", path)
      .ms("elapsed_ms", timer.ms())
      .to_stderr();
}

// The node a branch stands for after its chain of references, followed
// through the pointer index; nullptr when the chain comes back to a reference
// already followed. Errors: a reference that is not local or not indexed.
SchemaResult<const Schema*> follow_indexed_refs(const Lowerer& lowerer, const Schema& branch) {
  std::set<std::string> followed;
  const Schema* node = &branch;
  while (const std::string* text = node->ref_text()) {
    auto normalized = normalize_local_ref(*text);
    if (!normalized.ok()) return schema_err(normalized.error());
    if (!followed.insert(normalized.value()).second) return static_cast<const Schema*>(nullptr);
    auto it = lowerer.ref_targets.find(normalized.value());
    if (it == lowerer.ref_targets.end()) {
      return schema_err(fmt::format("unsupported or unresolved local $ref {}", base::quote_debug(*text)));
    }
    node = it->second;
  }
  return node;
}

// Whether the object branch that `branch` resolves to is typed: a typed one
// admits objects only, an untyped one every non-object too.
SchemaResult<bool> resolved_branch_untyped(const Lowerer& lowerer, const Schema& branch) {
  std::set<std::string> followed;
  const Schema* node = &branch;
  while (const std::string* text = node->ref_text()) {
    if (!followed.insert(*text).second) return false;
    auto target = lowerer.resolve_ref_target(*text);
    if (!target.ok()) return schema_err(target.error());
    node = target.value();
  }
  const SchemaAssertions* a = node->as_assertions();
  return a != nullptr && !a->types;
}

// The branches no other object branch strictly covers (of mutually covering
// ones the first), in order. `plain_only`: only plain open objects may go.
SchemaResult<std::vector<Schema>> drop_covered_object_branches(Lowerer& lowerer, std::vector<Schema> branches,
                                                               bool plain_only) {
  std::vector<const ObjectSchema*> objects;
  std::vector<bool> untyped;
  for (const Schema& branch : branches) {
    auto o = lowerer.object_branch_resolved(branch);
    if (!o.ok()) return base::Err{o.error()};
    objects.push_back(o.value());
    bool u = false;
    if (o.value() != nullptr) {
      auto resolved = resolved_branch_untyped(lowerer, branch);
      if (!resolved.ok()) return base::Err{resolved.error()};
      u = resolved.value();
    }
    untyped.push_back(u);
  }

  std::vector<Schema> kept;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    bool dropped = false;
    if (objects[i] != nullptr && (!plain_only || combinators::plain_open_object(*objects[i]))) {
      for (std::size_t j = 0; j < branches.size() && !dropped; ++j) {
        // An untyped branch also admits every non-object: only another
        // untyped branch covers it.
        if (j == i || objects[j] == nullptr || (untyped[i] && !untyped[j])) continue;
        SchemaSubsumptionVisited visited;
        auto covers = lowerer.object_schema_subsumes(*objects[j], *objects[i], visited);
        if (!covers.ok()) return base::Err{covers.error()};
        if (!covers.value()) continue;
        SchemaSubsumptionVisited reverse_visited;
        auto reverse = lowerer.object_schema_subsumes(*objects[i], *objects[j], reverse_visited);
        if (!reverse.ok()) return base::Err{reverse.error()};
        dropped = j < i || !reverse.value();
      }
    }
    if (!dropped) kept.push_back(std::move(branches[i]));
  }
  return kept;
}

}  // namespace

SchemaResult<std::vector<Schema>> Lowerer::drop_subsumed_open_object_any_of_branches(std::vector<Schema> branches) {
  const bool profiling =
      base::env_present(anyof_detail::kProfileCompile) ||
      (branches.size() >= kAnyOfProfileMinBranches && base::env_present(anyof_detail::kProfileCompileSummary));
  Stopwatch timer(profiling);
  const std::size_t before = branches.size();
  auto kept = drop_covered_object_branches(*this, std::move(branches), /*plain_only=*/false);
  if (kept.ok() && profiling) {
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_anyof_subsumption")
        .kv("branches_before", before)
        .kv("branches_after", kept.value().size())
        .ms("elapsed_ms", timer.ms())
        .to_stderr();
  }
  return kept;
}

SchemaResult<std::vector<Schema>> Lowerer::drop_plain_subsumed_open_object_any_of_branches(
    std::vector<Schema> branches) {
  return drop_covered_object_branches(*this, std::move(branches), /*plain_only=*/true);
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_mixed_closed_object_any_of_variants(
    const std::vector<Schema>& branches, bool objects_only) {
  using Out = std::optional<GrammarExpr>;
  if (branches.empty()) return Out{};
  std::vector<Schema> candidates;
  std::vector<const Schema*> others;
  for (const Schema& branch : branches) {
    const SchemaAssertions* a = branch.as_assertions();
    const bool other = a != nullptr && a->types && !a->types->empty() &&
                       std::ranges::none_of(*a->types, [](SchemaType t) { return t == SchemaType::Object; });
    if (other) {
      others.push_back(&branch);
    } else {
      candidates.push_back(branch);
    }
  }
  if (others.empty() || candidates.size() < 2) return Out{};
  // Only explicitly object-typed candidates: an empty type list admits
  // nothing, and taking it for an object variant would widen the choice.
  for (const Schema& candidate : candidates) {
    const SchemaAssertions* a = candidate.as_assertions();
    if (a == nullptr || !type_only_object(*a)) return Out{};
  }
  auto objects = try_lower_closed_object_any_of_variants(candidates, objects_only);
  if (!objects.ok()) return base::Err{objects.error()};
  if (!objects.value()) return Out{};
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(*objects.value()));
  for (const Schema* other : others) {
    auto lowered = lower_schema(*other);
    if (!lowered.ok()) return base::Err{lowered.error()};
    alternatives.push_back(std::move(lowered).value());
  }
  return Out{choice(std::move(alternatives))};
}

SchemaResult<GrammarExpr> Lowerer::lower_any_of(const Schema& schema, const SchemaAssertions& node) {
  const std::size_t n = node.any_of.size();
  const bool profiling = n >= kAnyOfProfileMinBranches && (base::env_present(anyof_detail::kProfileCompile) ||
                                                           base::env_present(anyof_detail::kProfileCompileSummary));
  Stopwatch timer(profiling);

  // 1. A value of additionalProperties that is a choice holding a reference
  // back to its own definition would make the object lowering recurse
  // through the free members without end.
  if (schema.location.ends_with(kAdditionalPropertiesSuffix)) {
    for (const Schema& branch : node.any_of) {
      const std::string* text = branch.ref_text();
      if (text == nullptr) continue;
      auto normalized = normalize_local_ref(*text);
      if (!normalized.ok()) return schema_err(normalized.error());
      auto target = resolve_ref_target(*text);
      if (!target.ok()) return schema_err(target.error());
      std::set<std::string> visited;
      auto recursive = schema_transitively_refs_pointer(*target.value(), normalized.value(), visited);
      if (!recursive.ok()) return base::Err{recursive.error()};
      if (recursive.value()) {
        return base::Err{
            SchemaImportError::at(schema.location, "recursive additionalProperties anyOf schemas are unsupported")};
      }
    }
  }

  // An empty type list beside the choice admits no value; no shortcut below
  // may widen that.
  if (node.types && node.types->empty()) return choice({});

  const std::optional<Schema> siblings = combinators::sibling_assertion_schema(node);

  // 2. Closed two-property branches tagged by a distinct string.
  if (!siblings && !base::env_present(anyof_detail::kDisableDiscriminatorFastPath)) {
    auto direct = try_lower_ordered_string_discriminator_closed_anyof(node.any_of);
    if (!direct.ok()) return base::Err{direct.error()};
    if (direct.value()) {
      if (profiling) print_any_of_path(n, "direct_ordered_discriminator", timer);
      return std::move(*direct.value());
    }
  }

  // 3. One object of which at least one listed property must appear.
  if (auto factored = combinators::try_factor_required_property_any_of(node)) {
    auto lowered = lower_object_internal(factored->object, factored->required_any_of, std::nullopt);
    if (!lowered.ok()) return lowered;
    return with_untyped_non_objects(std::move(lowered).value(), node);
  }

  // 4. A single object branch merged with the node's own object keywords.
  auto merged = try_merge_single_object_any_of_with_siblings(node);
  if (!merged.ok()) return base::Err{merged.error()};
  if (merged.value()) return lower_object_internal(*merged.value());

  // 5. Beside "type": "object", a branch that says nothing more admits every
  // object the node admits.
  if (siblings && n >= 2 && combinators::is_vacuous_object_schema(*siblings)) {
    for (const Schema& branch : node.any_of) {
      auto resolved = follow_indexed_refs(*this, branch);
      if (!resolved.ok()) return base::Err{resolved.error()};
      const Schema* target = resolved.value();
      if (target == nullptr) continue;
      const ObjectSchema* o = object_branch(*target);
      if (o != nullptr && object_keywords_empty(*o)) {
        return r(std::string(kJsonObject));
      }
    }
  }

  // 6. Every branch carries the node's own keywords.
  std::vector<Schema> prepared;
  prepared.reserve(n);
  for (const Schema& branch : node.any_of) prepared.push_back(combinators::branch_with_siblings(branch, siblings));
  const bool objects_only = node.types && type_only_object(node);
  if (std::ranges::any_of(prepared, combinators::schema_contains_ref)) {
    Stopwatch inline_timer(base::env_present(anyof_detail::kProfileCompile));
    for (int pass = 0; pass < 4; ++pass) {
      for (Schema& branch : prepared) {
        auto inlined = inline_refs_in_all_of_branch(branch);
        if (!inlined.ok()) return base::Err{inlined.error()};
        branch = std::move(inlined).value();
      }
    }
    if (base::env_present(anyof_detail::kProfileCompile)) {
      base::DiagLine(base::diag_prefix::kProfile, "json_schema_anyof_inline_refs")
          .kv("branches", n)
          .ms("elapsed_ms", inline_timer.ms())
          .to_stderr();
    }
  }

  // 7. Branches covered by other branches go. Without the string
  // compatibility mode, plain open objects that no property name constrains
  // in every branch are taken for any object: a widening, since an object
  // may break one branch's property and another's at once.
  if (config.string_compat_mode == JsonStringCompatMode::Compat) {
    auto kept = drop_plain_subsumed_open_object_any_of_branches(std::move(prepared));
    if (!kept.ok()) return base::Err{kept.error()};
    prepared = std::move(kept).value();
  } else {
    if (combinators::open_object_any_of_covers_json_object(prepared)) {
      // An untyped branch admits every non-object too.
      const bool untyped = std::ranges::any_of(prepared, [](const Schema& b) { return !b.as_assertions()->types; });
      return r(std::string(untyped ? kJsonValue : kJsonObject));
    }
    auto kept = drop_subsumed_open_object_any_of_branches(std::move(prepared));
    if (!kept.ok()) return base::Err{kept.error()};
    prepared = std::move(kept).value();
  }

  // 8. Closed object variants in one automaton.
  auto closed = try_lower_closed_object_any_of_variants(prepared, objects_only);
  if (!closed.ok()) return base::Err{closed.error()};
  if (closed.value()) {
    if (profiling) print_any_of_path(n, "closed_object_variants", timer);
    return std::move(*closed.value());
  }

  // 9. Closed object variants beside branches of other types.
  auto mixed = try_lower_mixed_closed_object_any_of_variants(prepared, objects_only);
  if (!mixed.ok()) return base::Err{mixed.error()};
  if (mixed.value()) return std::move(*mixed.value());

  // 10. Open object variants in one automaton.
  auto open = try_lower_open_object_any_of_variants(prepared);
  if (!open.ok()) return base::Err{open.error()};
  if (open.value()) {
    if (base::env_present(anyof_detail::kProfileCompile)) {
      base::DiagLine(base::diag_prefix::kProfile, "json_schema_open_anyof_site")
          .kv("location", base::quote_debug(schema.location))
          .kv("branches", prepared.size())
          .to_stderr();
    }
    return std::move(*open.value());
  }

  // 11. Two properties of which at most one may appear. Each branch's "not"
  // of a required name excludes every non-object, so the object is all.
  if (auto exclusive = combinators::try_factor_mutually_exclusive_property_not_any_of(node)) {
    return lower_object_internal(exclusive->object, std::nullopt,
                                 AtMostOneGroup{exclusive->variant_keys, exclusive->key_required});
  }

  // 12. Closed variants that differ in one key each.
  if (auto variants = combinators::try_factor_closed_object_variant_any_of(node)) {
    auto lowered = lower_object_internal(variants->object, std::nullopt,
                                         AtMostOneGroup{variants->variant_keys, variants->key_required});
    if (!lowered.ok()) return lowered;
    return with_untyped_non_objects(std::move(lowered).value(), node);
  }

  // 13. The branches one by one.
  auto alternatives = lower_each(prepared);
  if (!alternatives.ok()) return base::Err{alternatives.error()};
  if (profiling) print_any_of_path(n, "fallback", timer);
  return choice(std::move(alternatives).value());
}

}  // namespace kestrix::json_schema
