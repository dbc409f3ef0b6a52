// Open anyOf object variants, the collection: decides whether every branch
// of an anyOf can be read as an open object variant (an object that may hold
// members beyond its declared properties), collects one AnyOfObjectVariant
// per branch and hands the list to the automaton builder
// (src/anyof_open_automaton.cpp). Also here: the check for a repeated
// recursive reference, exact-value identities, and the two judgements the
// automaton applies to an all-optional variant (its shadow owner and the
// residual of a value).
//
// When it applies. The combinator lowering (anyOf, allOf, oneOf) and the
// pattern-map pair lists call the entry. A branch that is not an object
// keyword set (a fixed value, keywords of other types, nested unions, a
// `not`, a type other than object) declines the whole anyOf, and so do
// maxProperties, a non-trivial propertyNames and dependencies, which the
// automaton does not count or check: declining leaves them to a road that
// enforces them instead of dropping them.
//
// What it costs. Values are lowered once per property and per pattern; the
// recursion check runs first so an anyOf that repeats a recursive
// definition costs no lowering at all. At most four reference hops are
// followed per branch.
//
// What is tricky. The set of references being expanded is part of the
// lowering's memo key; it is restored on every exit from a reference step,
// errors included, so later lowerings never see a stale expansion.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/object_items.h"
#include "anyof_support.h"

namespace kestrix::json_schema {

using anyof_detail::Stopwatch;

bool AnyOfObjectVariant::close_allowed(std::size_t position) const {
  return anyof_detail::rest_is_optional(fixed_items, position);
}

std::vector<std::string> AnyOfObjectVariant::legal_next_keys(std::size_t position) const {
  return anyof_detail::legal_next_item_keys(fixed_items, position);
}

std::optional<std::string> exact_property_value_identity(const Schema& schema) {
  if (const auto* ref = schema.ref_text()) return "ref:" + *ref;
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || !a->enum_values || a->enum_values->size() != 1 || !a->enum_values->front().is_string()) {
    return std::nullopt;
  }
  // `"type": "string"` alone loads as an empty string group: no keyword.
  const bool string_keywords = a->string && !(*a->string == StringSchema{});
  if (a->const_value || a->object || a->array || string_keywords || a->number || a->not_schema ||
      !a->any_of.empty() || !a->one_of.empty() || !a->all_of.empty()) {
    return std::nullopt;
  }
  if (a->types) {
    for (SchemaType t : *a->types) {
      if (t != SchemaType::String) return std::nullopt;
    }
  }
  auto text = write_json_string(a->enum_values->front().get_ref<const std::string&>());
  return "string:" + (text ? *text : std::string("\"\""));
}

bool all_of_has_explicit_object_only_type(const std::vector<Schema>& all_of) {
  // Nested allOf lists are walked with an explicit stack.
  std::vector<const std::vector<Schema>*> stack{&all_of};
  while (!stack.empty()) {
    const auto* list = stack.back();
    stack.pop_back();
    for (const Schema& member : *list) {
      const SchemaAssertions* a = member.as_assertions();
      if (!a) continue;
      if (anyof_detail::type_is_object_only(*a)) return true;
      if (!a->all_of.empty()) stack.push_back(&a->all_of);
    }
  }
  return false;
}

SchemaResult<bool> Lowerer::has_duplicate_recursive_ref_branches(const std::vector<Schema>& branches) {
  std::set<std::string> seen;
  for (const Schema& branch : branches) {
    const auto* ref = branch.ref_text();
    if (!ref) continue;
    auto normalized = normalize_local_ref(*ref);
    if (!normalized.ok()) return schema_err(normalized.error());
    if (seen.insert(normalized.value()).second) continue;
    auto target = resolve_ref_target(*ref);
    if (!target.ok()) return schema_err(target.error());
    std::set<std::string> visited;
    auto recursive = schema_transitively_refs_pointer(*target.value(), normalized.value(), visited);
    if (!recursive.ok()) return recursive;
    if (recursive.value()) return true;
  }
  return false;
}

SchemaResult<std::optional<CollectedOpenAnyOfVariant>> Lowerer::collect_open_any_of_object_variant_inner(
    const Schema& branch, std::uint32_t depth) {
  using Out = std::optional<CollectedOpenAnyOfVariant>;
  if (const auto* ref = branch.ref_text()) {
    if (depth >= kAnyOfMaxRefHops) return Out{};
    auto normalized = normalize_local_ref(*ref);
    if (!normalized.ok()) return schema_err(normalized.error());
    auto target = resolve_ref_target(*ref);
    if (!target.ok()) return schema_err(target.error());
    if (!active_ref_expansions.insert(normalized.value()).second) return Out{};  // a cycle
    auto collected = collect_open_any_of_object_variant_inner(*target.value(), depth + 1);
    active_ref_expansions.erase(normalized.value());
    return collected;
  }
  const SchemaAssertions* a = branch.as_assertions();
  if (!a || !anyof_detail::branch_keywords_fit_object_variant(*a)) return Out{};

  auto shape = anyof_detail::variant_object_of(*this, *a);
  if (!shape.ok()) return base::Err{shape.error()};
  if (!shape.value()) return Out{};
  ObjectSchema object = std::move(shape.value()->object);
  const bool untyped = shape.value()->untyped;

  auto synthetic = object_with_required_synthetic_properties(object);
  if (!synthetic.ok()) return base::Err{synthetic.error()};
  if (synthetic.value()) object = std::move(*synthetic.value());

  const bool closed = std::holds_alternative<AdditionalForbidden>(object.additional_properties) &&
                      object.pattern_properties.empty();
  if (!anyof_detail::object_count_and_name_keywords_vacuous(object, closed)) return Out{};
  if (object.properties.size() >= anyof_detail::kMaxSixteenBit) return Out{};

  CollectedOpenAnyOfVariant out;
  out.untyped = untyped;
  AnyOfObjectVariant& variant = out.variant;
  std::vector<std::string> own_names;
  for (const auto& p : object.properties) {
    variant.property_names.insert(p.name);
    own_names.push_back(p.name);
  }
  for (const auto& property : object.properties) {
    Schema schema = property.schema;
    for (const auto& pattern : object.pattern_properties) {
      auto matches = property_name_matches_pattern_cached(pattern.pattern, property.name);
      if (!matches.ok()) return base::Err{matches.error()};
      if (matches.value()) schema = all_of_schema(schema, pattern_schema_for_property(schema, pattern.schema));
    }
    AnyOfFixedObjectItem item;
    item.name = property.name;
    auto value = lower_value_schema(schema);
    if (!value.ok()) return base::Err{value.error()};
    item.value = std::move(value).value();
    item.identity = exact_property_value_identity(schema);
    item.required = object.required.contains(property.name);
    item.schema = std::move(schema);
    variant.fixed_items.push_back(std::move(item));
  }
  for (const auto& pattern : object.pattern_properties) {
    auto key = lower_pattern_key_colon_appearance(pattern.pattern, own_names);
    if (!key.ok()) return base::Err{key.error()};
    auto value = lower_value_schema(pattern.schema);
    if (!value.ok()) return base::Err{value.error()};
    variant.pattern_pairs.push_back(seq({std::move(key).value(), std::move(value).value()}));
    variant.patterns.push_back(pattern.pattern);
  }
  if (std::holds_alternative<AdditionalAllowed>(object.additional_properties)) {
    variant.additional_value = r(std::string(kJsonValue));
  } else if (const auto* extra = std::get_if<Box<Schema>>(&object.additional_properties)) {
    auto value = lower_value_schema(**extra);
    if (!value.ok()) return base::Err{value.error()};
    variant.additional_value = std::move(value).value();
  }
  return Out(std::move(out));
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_open_object_any_of_variants(
    const std::vector<Schema>& branches) {
  using Out = std::optional<GrammarExpr>;
  const bool profiling = base::env_present(anyof_detail::kProfileCompile);
  Stopwatch total(profiling);
  if (branches.size() < 2 || branches.size() > anyof_detail::kMaxSixteenBit) return Out{};

  Stopwatch recursion_watch(profiling);
  auto recursive = has_duplicate_recursive_ref_branches(branches);
  if (!recursive.ok()) return base::Err{recursive.error()};
  if (recursive.value()) return Out{};
  const double recursive_ms = recursion_watch.ms();

  Stopwatch collect_watch(profiling);
  std::vector<AnyOfObjectVariant> variants;
  bool untyped = false;
  for (const Schema& branch : branches) {
    auto collected = collect_open_any_of_object_variant_inner(branch, 0);
    if (!collected.ok()) return base::Err{collected.error()};
    if (!collected.value()) return Out{};
    untyped = untyped || collected.value()->untyped;
    variants.push_back(std::move(collected.value()->variant));
  }
  const double collect_ms = collect_watch.ms();

  Stopwatch build_watch(profiling);
  auto built = lower_open_any_of_object_variants_expr_nfa(variants, untyped);
  if (!built.ok()) return built;
  if (profiling) {
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_open_anyof")
        .kv("branches", branches.size())
        .ms("recursive_check_ms", recursive_ms)
        .ms("collect_ms", collect_ms)
        .ms("lower_ms", build_watch.ms())
        .ms("total_ms", total.ms())
        .kv("success", built.value() ? "true" : "false")
        .to_stderr();
  }
  return built;
}

// ---- shadow owners and residuals ----------------------------------------------

namespace {

bool is_ref_to(const GrammarExpr& e, std::string_view name) {
  const auto* ref = e.as<grammar::gx::Ref>();
  return ref && ref->name == name;
}

bool plain_open_variant(const AnyOfObjectVariant& v) {
  return v.pattern_pairs.empty() && v.patterns.empty() && v.additional_value &&
         is_ref_to(*v.additional_value, kJsonValue);
}

}  // namespace

std::optional<std::size_t> Lowerer::select_shadow_owner_for_variant(const std::vector<AnyOfObjectVariant>& variants,
                                                                    std::size_t index) const {
  const AnyOfObjectVariant& self = variants[index];
  if (!plain_open_variant(self)) return std::nullopt;
  for (const auto& item : self.fixed_items) {
    if (item.required) return std::nullopt;
  }
  std::optional<std::size_t> owner;
  for (std::size_t j = 0; j < variants.size(); ++j) {
    if (j == index || !plain_open_variant(variants[j])) continue;
    bool any_required = false;
    bool residuals = true;
    for (const auto& item : variants[j].fixed_items) {
      if (!item.required) continue;
      any_required = true;
      residuals = residuals && invalid_residual_value_for_owner(item.value).has_value();
    }
    if (!any_required || !residuals) continue;
    if (owner) return std::nullopt;  // two candidates: no single owner to follow
    owner = j;
  }
  return owner;
}

std::optional<GrammarExpr> Lowerer::invalid_residual_value_for_owner(const GrammarExpr& value) const {
  const auto* ref = value.as<grammar::gx::Ref>();
  if (!ref) return std::nullopt;
  if (ref->name == kJsonString) return non_string_json_value_expr();
  if (ref->name.starts_with("json_string_constrained")) {
    return choice({non_string_json_value_expr(), GrammarExpr::subtract(r(std::string(kJsonString)), value)});
  }
  return std::nullopt;
}

GrammarExpr Lowerer::non_string_json_value_expr() const {
  return choice({r(std::string(kJsonNull)), r(std::string(kJsonBool)), r(std::string(kJsonNumber)),
                 r(std::string(kJsonObject)), r(std::string(kJsonArray))});
}

}  // namespace kestrix::json_schema
