// Closed anyOf object variants: an anyOf whose branches are all closed
// objects (additionalProperties false, no patternProperties) becomes one
// inline automaton over members instead of a choice of whole objects.
//
// What it computes. Every branch is collected as a variant: its declared
// properties in order, each with its lowered value and, when the value is
// pinned to one string or one reference, an identity. The automaton reads
// members in each variant's declaration order. In the merged construction a
// state holds one cursor per variant still possible; a key whose value is
// the same in every live variant moves all of them at once, and the first
// key whose value differs splits them into single-variant states. When no
// property is shared (or the merged states exceed the limit) each variant
// gets its own chain of states instead, and determinisation merges common
// prefixes.
//
// When it applies. Called by the combinator lowering for anyOf and for the
// branch list of a distributed allOf; the ordered string discriminator is
// tried first. Any branch that is not a closed object declines the whole
// anyOf, and so do count and name keywords the automaton could not carry
// (minProperties above the required count, maxProperties below the declared
// count, a non-trivial propertyNames, dependencies not already implied):
// dropping them silently would accept objects the schema rejects.
//
// What it costs. At most kAnyOfObjectStateLimit states per construction;
// each state tries every legal next key of its cursors. Values are lowered
// once per property during collection.
//
// What is tricky. Required items cannot be skipped: a cursor only reads a
// key when every item between it and the key is optional. Sharing compares
// identities when both items have one and schemas structurally otherwise,
// so two differently written references are never merged by accident.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "anyof_support.h"

namespace kestrix::json_schema {

using anyof_detail::find_next_item;
using anyof_detail::kMaxSixteenBit;
using anyof_detail::Stopwatch;

std::vector<std::string> AnyOfFixedObjectVariant::legal_next_keys(std::size_t position) const {
  return anyof_detail::legal_next_item_keys(items, position);
}

// ---- the object of a variant branch -------------------------------------------

SchemaResult<std::optional<anyof_detail::VariantObject>> anyof_detail::variant_object_of(Lowerer& lowerer,
                                                                                         const SchemaAssertions& a) {
  using Out = std::optional<VariantObject>;
  if (a.all_of.empty()) {
    if (!a.object) return Out{};
    return Out{VariantObject{*a.object, !a.types}};
  }
  if (a.object && !object_keywords_trivial(*a.object)) return Out{};
  auto merged = lowerer.try_merge_all_of_objects_resolving_refs(a.all_of);
  if (!merged.ok()) return base::Err{merged.error()};
  if (!merged.value()) return Out{};
  ObjectSchema object = std::move(*merged.value());
  if (a.object) {
    // Trivial siblings may still carry counts and names, which bind; the
    // callers decline the ones their automaton cannot carry.
    auto with_siblings = merge_two_objects(object, *a.object);
    if (!with_siblings) return Out{};
    object = std::move(*with_siblings);
  }
  const bool ref_member = std::any_of(a.all_of.begin(), a.all_of.end(), [](const Schema& s) { return s.is_ref(); });
  const bool untyped = !a.types && !all_of_has_explicit_object_only_type(a.all_of) && !ref_member;
  return Out{VariantObject{std::move(object), untyped}};
}

// ---- structural equality ---------------------------------------------------

namespace {

bool schema_lists_equal(const std::vector<Schema>& a, const std::vector<Schema>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!schemas_structurally_equal(a[i], b[i])) return false;
  }
  return true;
}

bool optional_schemas_equal(const std::optional<Schema>& a, const std::optional<Schema>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || schemas_structurally_equal(*a, *b);
}

bool objects_structurally_equal(const ObjectSchema& a, const ObjectSchema& b) {
  if (a.required != b.required || a.dependent_required != b.dependent_required ||
      a.min_properties != b.min_properties || a.max_properties != b.max_properties) {
    return false;
  }
  if (a.properties.size() != b.properties.size() || a.pattern_properties.size() != b.pattern_properties.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    if (a.properties[i].name != b.properties[i].name ||
        !schemas_structurally_equal(a.properties[i].schema, b.properties[i].schema)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.pattern_properties.size(); ++i) {
    if (a.pattern_properties[i].pattern != b.pattern_properties[i].pattern ||
        !schemas_structurally_equal(a.pattern_properties[i].schema, b.pattern_properties[i].schema)) {
      return false;
    }
  }
  if (!optional_schemas_equal(a.property_names, b.property_names)) return false;
  if (a.additional_properties.index() != b.additional_properties.index()) return false;
  if (const auto* x = std::get_if<Box<Schema>>(&a.additional_properties)) {
    return schemas_structurally_equal(**x, *std::get<Box<Schema>>(b.additional_properties));
  }
  return true;
}

bool arrays_structurally_equal(const ArraySchema& a, const ArraySchema& b) {
  return a.min_items == b.min_items && a.max_items == b.max_items && schemas_structurally_equal(*a.items, *b.items) &&
         schema_lists_equal(a.prefix_items, b.prefix_items);
}

template <class T, class F>
bool optional_groups_equal(const std::optional<T>& a, const std::optional<T>& b, F eq) {
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

}  // namespace

bool schemas_structurally_equal(const Schema& a, const Schema& b) {
  if (a.kind.index() != b.kind.index()) return false;
  if (const auto* ref = a.ref_text()) return *ref == *b.ref_text();
  const SchemaAssertions* x = a.as_assertions();
  const SchemaAssertions* y = b.as_assertions();
  if (!x) return true;  // two true or two false schemas
  // Optional doubles compare numerically: NaN equals nothing.
  return x->types == y->types && optional_json_equal(x->const_value, y->const_value) &&
         json_lists_equal(x->enum_values, y->enum_values) &&
         optional_groups_equal(x->object, y->object, objects_structurally_equal) &&
         optional_groups_equal(x->array, y->array, arrays_structurally_equal) && x->string == y->string &&
         x->number == y->number && schema_lists_equal(x->any_of, y->any_of) &&
         schema_lists_equal(x->one_of, y->one_of) && schema_lists_equal(x->all_of, y->all_of) &&
         optional_schemas_equal(x->not_schema, y->not_schema);
}

// ---- sharing -----------------------------------------------------------------

namespace {

bool item_values_equal(const AnyOfFixedObjectItem& a, const AnyOfFixedObjectItem& b) {
  if (a.identity && b.identity) return *a.identity == *b.identity;
  return schemas_structurally_equal(a.schema, b.schema);
}

}  // namespace

bool closed_any_of_variants_have_shareable_property(const std::vector<AnyOfFixedObjectVariant>& variants) {
  if (variants.empty() || variants.front().items.empty()) return false;
  if (variants.size() == 1) return true;
  for (const auto& item : variants.front().items) {
    bool everywhere = true;
    for (std::size_t v = 1; v < variants.size() && everywhere; ++v) {
      bool found = false;
      for (const auto& other : variants[v].items) {
        if (other.name == item.name && item_values_equal(item, other)) {
          found = true;
          break;
        }
      }
      everywhere = found;
    }
    if (everywhere) return true;
  }
  return false;
}

std::optional<std::pair<grammar::GrammarExpr, std::vector<AnyOfFixedObjectCursor>>> shared_closed_any_of_key_transition(
    const std::vector<AnyOfFixedObjectVariant>& variants, const std::vector<AnyOfFixedObjectCursor>& cursors,
    const std::string& key) {
  if (cursors.size() < 2) return std::nullopt;
  const AnyOfFixedObjectItem* first = nullptr;
  std::vector<AnyOfFixedObjectCursor> next;
  next.reserve(cursors.size());
  for (const auto& cursor : cursors) {
    const auto& items = variants[cursor.variant].items;
    auto index = find_next_item(items, cursor.position, key);
    if (!index) return std::nullopt;
    const AnyOfFixedObjectItem& item = items[*index];
    if (first == nullptr) {
      first = &item;
    } else if (!item_values_equal(*first, item)) {
      return std::nullopt;
    }
    next.push_back({cursor.variant, static_cast<std::uint16_t>(*index + 1)});
  }
  return std::make_pair(first->value, std::move(next));
}

// ---- allOf objects -----------------------------------------------------------

namespace {

Schema conjunction(Schema first, Schema second) {
  SchemaAssertions a;
  a.all_of.push_back(std::move(first));
  a.all_of.push_back(std::move(second));
  return Schema::assertions("<merged-allOf-property>", std::move(a));
}

bool key_neutral(const ObjectSchema& o) {
  return o.properties.empty() && o.pattern_properties.empty() &&
         std::holds_alternative<AdditionalAllowed>(o.additional_properties);
}

// The schema `o` gives a name it does not declare, when it has no patterns.
std::optional<Schema> undeclared_name_schema(const ObjectSchema& o) {
  if (std::holds_alternative<AdditionalAllowed>(o.additional_properties)) return std::nullopt;
  if (std::holds_alternative<AdditionalForbidden>(o.additional_properties)) return Schema::make_false("<merged-allOf-property>");
  return *std::get<Box<Schema>>(o.additional_properties);
}

const PropertySchema* find_property(const ObjectSchema& o, const std::string& name) {
  for (const auto& p : o.properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

void merge_count_and_name_keywords(ObjectSchema& into, const ObjectSchema& from) {
  into.required.insert(from.required.begin(), from.required.end());
  into.required_order.insert(into.required_order.end(), from.required_order.begin(), from.required_order.end());
  into.min_properties = std::max(into.min_properties, from.min_properties);
  if (from.max_properties) {
    into.max_properties = into.max_properties ? std::min(*into.max_properties, *from.max_properties) : *from.max_properties;
  }
  if (from.property_names) {
    into.property_names =
        into.property_names ? conjunction(*into.property_names, *from.property_names) : *from.property_names;
  }
  for (const auto& [name, needs] : from.dependent_required) into.dependent_required[name].insert(needs.begin(), needs.end());
}

// The object keywords an object satisfies exactly when it satisfies both.
// Names matched by patterns would need the pattern matcher to tell which
// schema the other side gives them, so two sides that both constrain names
// with patterns in play are not merged (nothing).
}  // namespace

std::optional<ObjectSchema> anyof_detail::merge_two_objects(const ObjectSchema& a, const ObjectSchema& b) {
  ObjectSchema out;
  if (key_neutral(b)) {
    out = a;
    merge_count_and_name_keywords(out, b);
    return out;
  }
  if (key_neutral(a)) {
    out = b;
    merge_count_and_name_keywords(out, a);
    return out;
  }
  if (!a.pattern_properties.empty() || !b.pattern_properties.empty()) return std::nullopt;
  const auto a_extra = undeclared_name_schema(a);
  const auto b_extra = undeclared_name_schema(b);
  for (const auto& p : a.properties) {
    if (const auto* other = find_property(b, p.name)) {
      out.properties.push_back({p.name, conjunction(p.schema, other->schema)});
    } else {
      out.properties.push_back({p.name, b_extra ? conjunction(p.schema, *b_extra) : p.schema});
    }
  }
  for (const auto& p : b.properties) {
    if (find_property(a, p.name)) continue;
    out.properties.push_back({p.name, a_extra ? conjunction(*a_extra, p.schema) : p.schema});
  }
  const bool a_forbids = std::holds_alternative<AdditionalForbidden>(a.additional_properties);
  const bool b_forbids = std::holds_alternative<AdditionalForbidden>(b.additional_properties);
  if (a_forbids || b_forbids) {
    out.additional_properties = AdditionalForbidden{};
  } else if (a_extra && b_extra) {
    out.additional_properties = Box<Schema>(conjunction(*a_extra, *b_extra));
  } else if (a_extra || b_extra) {
    out.additional_properties = Box<Schema>(a_extra ? *a_extra : *b_extra);
  }
  out.required = a.required;
  out.required_order = a.required_order;
  out.dependent_required = a.dependent_required;
  out.min_properties = a.min_properties;
  out.max_properties = a.max_properties;
  out.property_names = a.property_names;
  merge_count_and_name_keywords(out, b);
  return out;
}

namespace {

// A member whose object keywords may be merged: a keyword set of objects
// only, with object keywords and no nested union, fixed value or `not`
// (which the merged object could not carry).
const ObjectSchema* mergeable_object_keywords(const Schema& member) {
  const SchemaAssertions* a = member.as_assertions();
  if (!a || a->const_value || a->enum_values || !a->any_of.empty() || !a->one_of.empty() || !a->all_of.empty() ||
      a->not_schema || !anyof_detail::type_allows_only_objects(*a) || !a->object) {
    return nullptr;
  }
  return &*a->object;
}

}  // namespace

SchemaResult<std::optional<ObjectSchema>> Lowerer::try_merge_all_of_objects_resolving_refs(
    const std::vector<Schema>& all_of) {
  std::vector<const ObjectSchema*> objects;
  for (const Schema& member : all_of) {
    const Schema* target = &member;
    if (const auto* ref = member.ref_text()) {
      auto resolved = resolve_ref_target(*ref);
      if (!resolved.ok()) return schema_err(resolved.error());
      target = resolved.value();
    }
    const ObjectSchema* object = mergeable_object_keywords(*target);
    if (!object) return std::optional<ObjectSchema>{};
    objects.push_back(object);
  }
  if (objects.empty()) return std::optional<ObjectSchema>{};
  ObjectSchema merged = *objects.front();
  for (std::size_t i = 1; i < objects.size(); ++i) {
    auto next = anyof_detail::merge_two_objects(merged, *objects[i]);
    if (!next) return std::optional<ObjectSchema>{};
    merged = std::move(*next);
  }
  return std::optional<ObjectSchema>(std::move(merged));
}

// ---- collection --------------------------------------------------------------

SchemaResult<std::optional<CollectedClosedAnyOfVariant>> Lowerer::collect_closed_any_of_object_variant_inner(
    const Schema& branch, std::uint32_t depth, ClosedAnyOfTimings* timings) {
  using Out = std::optional<CollectedClosedAnyOfVariant>;
  if (const auto* ref = branch.ref_text()) {
    if (depth >= kAnyOfMaxRefHops) return Out{};
    auto normalized = normalize_local_ref(*ref);
    if (!normalized.ok()) return schema_err(normalized.error());
    auto target = resolve_ref_target(*ref);
    if (!target.ok()) return schema_err(target.error());
    if (!active_ref_expansions.insert(normalized.value()).second) return Out{};  // a cycle
    auto collected = collect_closed_any_of_object_variant_inner(*target.value(), depth + 1, timings);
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

  if (!std::holds_alternative<AdditionalForbidden>(object.additional_properties) ||
      !object.pattern_properties.empty()) {
    return Out{};
  }
  for (const auto& name : object.required) {
    if (!find_property(object, name)) return Out{};
  }
  if (!anyof_detail::object_count_and_name_keywords_vacuous(object, /*closed=*/true)) return Out{};
  if (object.properties.size() >= kMaxSixteenBit) return Out{};

  CollectedClosedAnyOfVariant out;
  out.untyped = untyped;
  const bool timing = timings != nullptr;
  for (const auto& property : object.properties) {
    AnyOfFixedObjectItem item;
    item.name = property.name;
    Stopwatch lower_watch(timing);
    auto value = lower_value_schema(property.schema);
    if (!value.ok()) return base::Err{value.error()};
    item.value = std::move(value).value();
    if (timing) timings->property_lower_ms += lower_watch.ms();
    Stopwatch identity_watch(timing);
    item.identity = exact_property_value_identity(property.schema);
    if (timing) timings->identity_ms += identity_watch.ms();
    Stopwatch clone_watch(timing);
    item.schema = property.schema;
    if (timing) timings->schema_clone_ms += clone_watch.ms();
    item.required = object.required.contains(property.name);
    out.variant.items.push_back(std::move(item));
  }
  return Out(std::move(out));
}

// ---- entry -------------------------------------------------------------------

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_closed_object_any_of_variants(
    const std::vector<Schema>& branches, bool objects_only) {
  using Out = std::optional<GrammarExpr>;
  if (branches.size() < 2) return Out{};
  if (branches.size() > kMaxSixteenBit) return Out{};
  const bool profiling = branches.size() >= kAnyOfProfileMinBranches &&
                         (base::env_present(anyof_detail::kProfileCompile) ||
                          base::env_present(anyof_detail::kProfileCompileSummary));
  Stopwatch total(profiling);

  auto recursive = has_duplicate_recursive_ref_branches(branches);
  if (!recursive.ok()) return base::Err{recursive.error()};
  if (recursive.value()) return Out{};

  auto discriminated = try_lower_ordered_string_discriminator_closed_anyof(branches);
  if (!discriminated.ok() || discriminated.value()) return discriminated;

  Stopwatch collect_watch(profiling);
  ClosedAnyOfTimings timings;
  std::vector<AnyOfFixedObjectVariant> variants;
  bool untyped = false;
  for (const Schema& branch : branches) {
    auto collected = collect_closed_any_of_object_variant_inner(branch, 0, profiling ? &timings : nullptr);
    if (!collected.ok()) return base::Err{collected.error()};
    if (!collected.value()) return Out{};
    untyped = untyped || (collected.value()->untyped && !objects_only);
    variants.push_back(std::move(collected.value()->variant));
  }
  const double collect_ms = collect_watch.ms();

  Stopwatch build_watch(profiling);
  Out built = lower_closed_any_of_object_variants_expr_nfa(variants, untyped);
  if (profiling) {
    const double nfa_build_ms = build_watch.ms();
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_closed_anyof")
        .kv("branches", branches.size())
        .kv("variants", variants.size())
        .kv("outcome", built ? "true" : "false")
        .ms("collect_ms", collect_ms)
        .ms("property_lower_ms", timings.property_lower_ms)
        .ms("identity_ms", timings.identity_ms)
        .ms("schema_clone_ms", timings.schema_clone_ms)
        .ms("nfa_build_ms", nfa_build_ms)
        .ms("elapsed_ms", total.ms())
        .to_stderr();
  }
  return built;
}

// ---- automaton ---------------------------------------------------------------

namespace {

struct ClosedBuild {
  grammar::ExprNfaBuilder builder;
  std::uint32_t final_state = 0;
};

}  // namespace

std::optional<GrammarExpr> Lowerer::lower_closed_any_of_object_variants_expr_nfa(
    const std::vector<AnyOfFixedObjectVariant>& variants, bool untyped) {
  if (variants.empty() || variants.size() > kMaxSixteenBit) return std::nullopt;
  for (const auto& v : variants) {
    if (v.items.size() >= kMaxSixteenBit) return std::nullopt;
  }
  auto key_colon = [&](bool has_members, const std::string& key) {
    return lower_literal_key_colon_with_prefix(has_members ? ", " : "", key);
  };

  // Merged construction: one state per set of live cursors.
  auto merged = [&]() -> std::optional<ClosedBuild> {
    ClosedBuild b;
    b.final_state = b.builder.add_state();
    std::map<AnyOfFixedObjectMergedState, std::uint32_t> ids;
    std::vector<AnyOfFixedObjectMergedState> queue;
    auto state_id = [&](AnyOfFixedObjectMergedState s) {
      auto it = ids.find(s);
      if (it != ids.end()) return it->second;
      const std::uint32_t id = b.builder.add_state();
      ids.emplace(s, id);
      queue.push_back(std::move(s));
      return id;
    };
    AnyOfFixedObjectMergedState start;
    for (std::size_t v = 0; v < variants.size(); ++v) start.cursors.push_back({static_cast<std::uint16_t>(v), 0});
    b.builder.add_epsilon(0, state_id(start));
    for (std::size_t head = 0; head < queue.size(); ++head) {
      if (ids.size() > kAnyOfObjectStateLimit) return std::nullopt;
      const AnyOfFixedObjectMergedState state = queue[head];
      const std::uint32_t from = ids.at(state);
      for (const auto& c : state.cursors) {
        if (anyof_detail::rest_is_optional(variants[c.variant].items, c.position)) {
          b.builder.add_epsilon(from, b.final_state);
          break;
        }
      }
      std::set<std::string> keys;
      for (const auto& c : state.cursors) {
        for (auto& k : variants[c.variant].legal_next_keys(c.position)) keys.insert(std::move(k));
      }
      for (const std::string& key : keys) {
        if (auto shared = shared_closed_any_of_key_transition(variants, state.cursors, key)) {
          const std::uint32_t to = state_id({std::move(shared->second), true});
          add_expr_nfa_symbol_path(b.builder, from, {key_colon(state.has_members, key), std::move(shared->first)}, to);
          continue;
        }
        for (const auto& c : state.cursors) {
          const auto& items = variants[c.variant].items;
          auto index = find_next_item(items, c.position, key);
          if (!index) continue;
          const std::uint32_t to = state_id({{{c.variant, static_cast<std::uint16_t>(*index + 1)}}, true});
          add_expr_nfa_symbol_path(b.builder, from, {key_colon(state.has_members, key), items[*index].value}, to);
        }
      }
    }
    return b;
  };

  // Per-variant construction: one chain of states per variant.
  auto per_variant = [&]() -> std::optional<ClosedBuild> {
    ClosedBuild b;
    b.final_state = b.builder.add_state();
    std::map<AnyOfFixedObjectState, std::uint32_t> ids;
    std::vector<AnyOfFixedObjectState> queue;
    auto state_id = [&](const AnyOfFixedObjectState& s) {
      auto it = ids.find(s);
      if (it != ids.end()) return it->second;
      const std::uint32_t id = b.builder.add_state();
      ids.emplace(s, id);
      queue.push_back(s);
      return id;
    };
    for (std::size_t v = 0; v < variants.size(); ++v) {
      b.builder.add_epsilon(0, state_id({static_cast<std::uint16_t>(v), 0, false}));
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      if (ids.size() > kAnyOfObjectStateLimit) return std::nullopt;
      const AnyOfFixedObjectState state = queue[head];
      const std::uint32_t from = ids.at(state);
      const auto& items = variants[state.variant].items;
      if (anyof_detail::rest_is_optional(items, state.position)) b.builder.add_epsilon(from, b.final_state);
      for (const std::string& key : variants[state.variant].legal_next_keys(state.position)) {
        auto index = find_next_item(items, state.position, key);
        if (!index) continue;
        const std::uint32_t to = state_id({state.variant, static_cast<std::uint16_t>(*index + 1), true});
        add_expr_nfa_symbol_path(b.builder, from, {key_colon(state.has_members, key), items[*index].value}, to);
      }
    }
    return b;
  };

  std::optional<ClosedBuild> built;
  if (variants.size() >= 2 && closed_any_of_variants_have_shareable_property(variants)) built = merged();
  if (!built) built = per_variant();
  if (!built) return std::nullopt;

  built->builder.nfa.states[built->final_state].is_accepting = true;
  grammar::ExprNFA automaton = grammar::into_determinized_and_minimized(std::move(built->builder).build());
  std::string name = fresh_rule_name(anyof_detail::kAnyOfObjectBodyBase);
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(automaton)));
  GrammarExpr object = seq({lit("{"), r(std::move(name)), lit("}")});
  if (!untyped) return object;
  return choice({std::move(object), r(std::string(kJsonArray)), r(std::string(kJsonString)),
                 r(std::string(kJsonNumber)), r(std::string(kJsonBool)), r(std::string(kJsonNull))});
}

}  // namespace kestrix::json_schema
