// allOf reference inlining and the allOf rewrites that look through "$ref".
//
// The allOf merges and the anyOf lowering combine only keywords they can
// see, so before merging they replace "$ref" branches by the schemas the
// references name. One pass replaces the "$ref" branches of a list and the
// "$ref" entries of each branch's own allOf; callers bound the depth of
// unfolding by the number of passes. A definition that refers back to itself
// is never copied into itself: it stays a reference and becomes a recursive
// rule later. While inlining, a referenced target that is an allOf over one
// choice of objects becomes that choice of merged objects, and a target that
// is an allOf of object-like parts becomes one merged object, so the merges
// downstream see plain objects.
//
// What is bounded here beyond a pass. Rewriting a target inlines the
// references of the target's own allOf, which may name further targets to
// rewrite, and a rewrite may inline the same list twice (once for the choice
// rewrite, once for the object merge). A reference already being rewritten
// further up is left as a reference, so nested rewrites always end, and one
// top-level call rewrites at most kMaxTargetRewrites targets and nests at
// most kMaxTargetNesting deep, so definitions that reference each other in a
// wide lattice cannot make the work exponential. Past a bound the reference
// is simply kept: keeping a reference never changes what the schema admits,
// it only leaves the merge to the general lowering.
//
// Every operation reads the schema tree and builds fresh nodes; the loaded
// document is never changed.
#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "combinators/distribute.h"
#include "combinators/factor.h"
#include "combinators/lowering.h"
#include "combinators/merge.h"
#include "combinators/shape.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

using combinators::merge_all_of_object_like_schema;
using combinators::merge_two_objects;
using combinators::plain_object_schema;

// Targets rewritten per top-level call, and nesting of target rewrites.
constexpr std::size_t kMaxTargetRewrites = 1024;
constexpr std::size_t kMaxTargetNesting = 32;

// A keyword set whose keywords are all combinators (allOf, anyOf, oneOf,
// not): no type, const, enum or keyword group.
bool only_combinator_keywords(const SchemaAssertions& a) {
  return !a.types && !a.const_value && !a.enum_values && !a.object && !a.array && !a.string && !a.number;
}

// The object group of an object branch that says nothing else: no literal,
// no other family's keywords, no "not", no combinators, an object-only type.
const ObjectSchema* strict_object_branch(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || a->const_value || a->enum_values || a->array || a->string || a->number || a->not_schema ||
      !a->any_of.empty() || !a->one_of.empty() || !a->all_of.empty() ||
      !combinators::type_absent_or_only(*a, SchemaType::Object) || !a->object) {
    return nullptr;
  }
  return &*a->object;
}

// The state of one top-level inlining call: the pointers whose targets are
// being rewritten right now (innermost last) and the rewrite budget.
class RefInliner {
 public:
  explicit RefInliner(Lowerer& lowerer) : lowerer_(lowerer) {}

  SchemaResult<std::vector<Schema>> inline_list(std::span<const Schema> branches) {
    std::vector<Schema> out;
    out.reserve(branches.size());
    for (const Schema& branch : branches) {
      auto inlined = inline_branch(branch);
      if (!inlined.ok()) return base::Err{inlined.error()};
      out.push_back(std::move(inlined).value());
    }
    return out;
  }

  SchemaResult<Schema> inline_branch(const Schema& branch) {
    if (const std::string* ref = branch.ref_text()) return inline_target(*ref, branch);
    const SchemaAssertions* a = branch.as_assertions();
    if (!a || a->all_of.empty()) return branch;
    // Only this one level: allOf lists inside the entries stay as written.
    Schema out = branch;
    for (Schema& entry : out.as_assertions()->all_of) {
      const std::string* ref = entry.ref_text();
      if (!ref) continue;
      auto inlined = inline_target(*ref, entry);
      if (!inlined.ok()) return base::Err{inlined.error()};
      entry = std::move(inlined).value();
    }
    return out;
  }

  SchemaResult<Schema> inline_target(const std::string& reference, const Schema& branch) {
    auto pointer = normalize_local_ref(reference);
    if (!pointer.ok()) return schema_err(pointer.error());
    auto resolved = lowerer_.resolve_ref_target(reference);
    if (!resolved.ok()) return schema_err(resolved.error());
    const Schema& target = *resolved.value();

    if (std::ranges::find(active_, pointer.value()) != active_.end() || active_.size() >= kMaxTargetNesting ||
        rewrites_ >= kMaxTargetRewrites) {
      return branch;
    }
    ++rewrites_;
    active_.push_back(pointer.value());
    auto result = rewrite_target(pointer.value(), target, branch);
    active_.pop_back();
    return result;
  }

  SchemaResult<std::optional<Schema>> object_like_target(const Schema& target) {
    using Out = std::optional<Schema>;
    const SchemaAssertions* a = target.as_assertions();
    if (!a || a->all_of.empty() || !only_combinator_keywords(*a)) return Out{};
    auto inlined = inline_branch(target);
    if (!inlined.ok()) return base::Err{inlined.error()};
    const SchemaAssertions* merged_from = inlined.value().as_assertions();
    if (!merged_from) return Out{};
    return merge_all_of_object_like_schema(merged_from->all_of);
  }

  SchemaResult<std::optional<Schema>> object_choice_target(const Schema& target) {
    using Out = std::optional<Schema>;
    const SchemaAssertions* a = target.as_assertions();
    if (!a || a->all_of.empty()) return Out{};
    std::vector<Schema> parts = a->all_of;
    SchemaAssertions siblings = a->clone_without_combinators();
    if (!siblings.is_empty()) {
      parts.push_back(Schema::assertions(combinators::kAllOfSiblingsLocation, std::move(siblings)));
    }
    auto inlined = inline_list(parts);
    if (!inlined.ok()) return base::Err{inlined.error()};
    parts = combinators::collapse_pure_single_choice_branches(
        combinators::flatten_pure_all_of_branches(std::move(inlined).value()));

    auto distributed = lowerer_.distribute_all_of_over_single_object_choice(parts);
    if (!distributed.ok()) return base::Err{distributed.error()};
    if (!distributed.value()) return Out{};
    Lowerer::AllOfDistribution& distribution = *distributed.value();
    for (Schema& variant : distribution.variants) {
      const SchemaAssertions* v = variant.as_assertions();
      if (!v || v->all_of.empty() || !only_combinator_keywords(*v)) continue;
      if (auto merged = merge_all_of_object_like_schema(v->all_of)) variant = std::move(*merged);
    }
    SchemaAssertions choice;
    (distribution.is_one_of ? choice.one_of : choice.any_of) = std::move(distribution.variants);
    return Out{Schema::assertions(target.location, std::move(choice))};
  }

 private:
  SchemaResult<Schema> rewrite_target(const std::string& pointer, const Schema& target, const Schema& branch) {
    std::set<std::string> visited;
    auto recursive = lowerer_.schema_transitively_refs_pointer(target, pointer, visited);
    if (!recursive.ok()) return base::Err{recursive.error()};

    if (recursive.value()) {
      // Copying a recursive definition into itself would never end: only
      // the choice rewrite (whose variants keep their own references) may
      // apply, otherwise the reference stays and lowers as a rule.
      auto choice = object_choice_target(target);
      if (!choice.ok()) return base::Err{choice.error()};
      if (choice.value()) return std::move(*choice.value());
      return branch;
    }

    if (const SchemaAssertions* a = target.as_assertions()) {
      // A node with an allOf lowers as that allOf, and oneOf/not beside the
      // one anyOf branch would be dropped by the merge: only a node that is
      // nothing but siblings and one anyOf branch is merged here.
      if (a->all_of.empty() && a->one_of.empty() && !a->not_schema) {
        auto object = lowerer_.try_merge_single_object_any_of_with_siblings(*a);
        if (!object.ok()) return base::Err{object.error()};
        if (object.value()) {
          SchemaAssertions merged;
          merged.types = std::vector<SchemaType>{SchemaType::Object};
          merged.object = std::move(*object.value());
          return Schema::assertions(target.location, std::move(merged));
        }
      }
    }
    auto choice = object_choice_target(target);
    if (!choice.ok()) return base::Err{choice.error()};
    if (choice.value()) return std::move(*choice.value());
    auto object_like = object_like_target(target);
    if (!object_like.ok()) return base::Err{object_like.error()};
    if (object_like.value()) return std::move(*object_like.value());
    return target;
  }

  Lowerer& lowerer_;
  std::vector<std::string> active_;
  std::size_t rewrites_ = 0;
};

// The children of a keyword set that the recursion test searches, pushed so
// that they pop in search order: properties, patternProperties, the
// additionalProperties schema, items, prefixItems, anyOf, oneOf, allOf, not.
// propertyNames is not searched: its schema applies to member names, and no
// inlining ever copies a definition into it.
void push_searched_children(const SchemaAssertions& a, std::vector<const Schema*>& stack) {
  std::vector<const Schema*> children;
  if (a.object) {
    for (const auto& p : a.object->properties) children.push_back(&p.schema);
    for (const auto& p : a.object->pattern_properties) children.push_back(&p.schema);
    if (const auto* extra = std::get_if<Box<Schema>>(&a.object->additional_properties)) children.push_back(extra->get());
  }
  if (a.array) {
    children.push_back(a.array->items.get());
    for (const auto& item : a.array->prefix_items) children.push_back(&item);
  }
  for (const auto* list : {&a.any_of, &a.one_of, &a.all_of}) {
    for (const auto& member : *list) children.push_back(&member);
  }
  if (a.not_schema) children.push_back(&*a.not_schema);
  stack.insert(stack.end(), children.rbegin(), children.rend());
}

}  // namespace

SchemaResult<bool> Lowerer::schema_transitively_refs_pointer(const Schema& schema, const std::string& pointer,
                                                             std::set<std::string>& visited) {
  // Depth first with an explicit stack (a deep schema must not exhaust the
  // thread's stack); children pop in the order of the recursive search, so
  // the first error met is the same as there.
  std::vector<const Schema*> stack{&schema};
  while (!stack.empty()) {
    const Schema* s = stack.back();
    stack.pop_back();
    if (const std::string* ref = s->ref_text()) {
      auto normalized = normalize_local_ref(*ref);
      if (!normalized.ok()) return schema_err(normalized.error());
      if (normalized.value() == pointer) return true;
      // Each pointer is followed once per search, so cycles end here.
      if (!visited.insert(normalized.value()).second) continue;
      auto target = resolve_ref_target(*ref);
      if (!target.ok()) return schema_err(target.error());
      stack.push_back(target.value());
      continue;
    }
    if (const SchemaAssertions* a = s->as_assertions()) push_searched_children(*a, stack);
  }
  return false;
}

SchemaResult<std::vector<Schema>> Lowerer::inline_all_of_refs(std::span<const Schema> branches) {
  return RefInliner(*this).inline_list(branches);
}

SchemaResult<Schema> Lowerer::inline_refs_in_all_of_branch(const Schema& branch) {
  return RefInliner(*this).inline_branch(branch);
}

SchemaResult<Schema> Lowerer::inline_all_of_ref_target(const std::string& reference, const Schema& branch) {
  return RefInliner(*this).inline_target(reference, branch);
}

SchemaResult<std::optional<Schema>> Lowerer::try_inline_object_like_all_of_target(const Schema& target) {
  return RefInliner(*this).object_like_target(target);
}

SchemaResult<std::optional<Schema>> Lowerer::try_rewrite_all_of_object_choice_target(const Schema& target) {
  return RefInliner(*this).object_choice_target(target);
}

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_all_of_single_ref_object_branches(
    std::span<const Schema> branches) {
  using Out = std::optional<ObjectSchema>;
  std::optional<ObjectSchema> running;
  bool saw_ref = false;
  for (const Schema& branch : branches) {
    const Schema* schema = &branch;
    if (const std::string* ref = branch.ref_text()) {
      // Exactly one reference: with two, each side may hide keywords the
      // other lacks, which the allOf lowering handles better as a whole.
      if (saw_ref) return Out{};
      saw_ref = true;
      // Followed once; a target that is itself a reference is no object
      // branch and declines below.
      auto target = resolve_ref_target(*ref);
      if (!target.ok()) return schema_err(target.error());
      schema = target.value();
    }
    const ObjectSchema* object = plain_object_schema(*schema);
    if (!object || (running && !combinators::objects_merge_exactly(*running, *object))) return Out{};
    running = running ? merge_two_objects(*running, *object) : *object;
  }
  if (!saw_ref) return Out{};
  return running;
}

SchemaResult<std::optional<std::pair<ObjectSchema, std::set<std::string>>>>
Lowerer::try_factor_all_of_required_property_any_of(std::span<const Schema> branches) {
  using Out = std::optional<std::pair<ObjectSchema, std::set<std::string>>>;
  std::optional<ObjectSchema> running;
  std::optional<std::set<std::string>> factored;
  for (const Schema& branch : branches) {
    if (auto names = combinators::required_property_any_of_names(branch)) {
      if (factored) return Out{};
      factored = std::move(*names);
      continue;
    }
    const Schema* schema = &branch;
    std::set<std::string> followed;
    while (const std::string* ref = schema->ref_text()) {
      auto pointer = normalize_local_ref(*ref);
      if (!pointer.ok()) return schema_err(pointer.error());
      // A chain that comes back to a reference it followed has no object.
      if (!followed.insert(pointer.value()).second) return Out{};
      auto target = resolve_ref_target(*ref);
      if (!target.ok()) return schema_err(target.error());
      schema = target.value();
    }
    const ObjectSchema* object = strict_object_branch(*schema);
    if (!object || (running && !combinators::objects_merge_exactly(*running, *object))) return Out{};
    running = running ? merge_two_objects(*running, *object) : *object;
  }
  if (!running || !factored) return Out{};
  if (!running->pattern_properties.empty() || running->properties.empty()) return Out{};
  for (const std::string& name : *factored) {
    if (std::ranges::none_of(running->properties, [&](const PropertySchema& p) { return p.name == name; })) {
      return Out{};
    }
  }
  return Out{std::pair{std::move(*running), std::move(*factored)}};
}

}  // namespace kestrix::json_schema
