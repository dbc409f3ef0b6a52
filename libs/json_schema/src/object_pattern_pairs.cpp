// Pair lists: object bodies made only of free members (members matched by a
// pattern property or admitted as additional ones), without declared
// properties.
//
// What it computes: `dynamic_pair_list_body` writes min..max members of one
// member expression, separated by "JSON_ITEM_SEPARATOR", as quantified
// sequences. `try_lower_pattern_map_pair_list_object` recognises a closed
// map whose single pattern property's value is an anyOf of object variants
// and writes it as three small rules (member, left-recursive list, body),
// which keeps the value automaton in one rule however many members follow.
//
// When it applies: the driver's free road, for objects without declared
// properties.
//
// Cost: constant beyond the value lowering; the bounded forms repeat one
// member expression with a range quantifier, never copies of it.
//
// What is tricky: without a maxProperties the list rule of the map form
// enforces only one member when minProperties is positive (it is the shape
// the map form was made for); `dynamic_pair_list_body` enforces the whole
// minimum with a counted repetition of the separated member.
#include <algorithm>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace {

using grammar::Quantifier;

GrammarExpr repeated(GrammarExpr e, std::uint64_t min, std::optional<std::uint64_t> max) {
  return GrammarExpr::quantified(std::move(e), Quantifier::range(min, max));
}

// Whether the branches together admit every JSON object. Conservative: only
// a branch that admits any object on its own (true, or a keyword set with at
// most an object type and object keywords that constrain nothing) counts;
// a false answer only sends the map to the variant automaton, which is
// exact.
bool any_of_admits_every_object(const std::vector<Schema>& branches) {
  for (const Schema& branch : branches) {
    if (branch.is_true()) return true;
    const SchemaAssertions* a = branch.as_assertions();
    if (a == nullptr || a->const_value || a->enum_values || a->not_schema) continue;
    if (!a->all_of.empty() || !a->any_of.empty() || !a->one_of.empty()) continue;
    if (a->types && std::find(a->types->begin(), a->types->end(), SchemaType::Object) == a->types->end()) continue;
    if (a->object && !(*a->object == ObjectSchema{})) continue;
    return true;
  }
  return false;
}

}  // namespace

GrammarExpr Lowerer::dynamic_pair_list_body(GrammarExpr pair, std::uint64_t min, std::optional<std::uint64_t> max) {
  GrammarExpr more = seq({r(std::string(kJsonItemSeparator)), pair});
  if (max && *max == 0) return GrammarExpr();
  if (max) {
    GrammarExpr tail = repeated(std::move(more), min == 0 ? 0 : min - 1, *max - 1);
    GrammarExpr list = seq({std::move(pair), std::move(tail)});
    return min > 0 ? list : choice({GrammarExpr(), std::move(list)});
  }
  // At least min - 1 more members: a counted repetition, which the grammar
  // lowering builds in O(log min) rules, never min - 1 copies of the member.
  GrammarExpr tail = min > 1 ? repeated(std::move(more), min - 1, std::nullopt)
                             : GrammarExpr::quantified(std::move(more), Quantifier::zero_or_more());
  GrammarExpr core = seq({std::move(pair), std::move(tail)});
  return min > 0 ? core : choice({GrammarExpr(), std::move(core)});
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_pattern_map_pair_list_object(const ObjectSchema& object) {
  using Declined = std::optional<GrammarExpr>;
  if (!object.properties.empty() || !object.required.empty() || object.pattern_properties.size() != 1 ||
      !std::holds_alternative<AdditionalForbidden>(object.additional_properties)) {
    return Declined();
  }
  const PatternPropertySchema& pattern = object.pattern_properties[0];
  const SchemaAssertions* a = pattern.schema.as_assertions();
  if (a == nullptr || a->any_of.size() < 2 || a->const_value || a->enum_values || a->object || a->array ||
      a->string || a->number || a->types || !a->one_of.empty() || !a->all_of.empty()) {
    return Declined();
  }

  GrammarExpr value;
  if (any_of_admits_every_object(a->any_of) && json_string_compat_mode() == JsonStringCompatMode::Standard) {
    value = r(std::string(kJsonObject));
  } else {
    auto variants = try_lower_open_object_any_of_variants(a->any_of);
    if (!variants.ok()) return base::Err{variants.error()};
    if (!variants.value()) return Declined();
    value = std::move(*variants.value());
  }
  auto key = lower_pattern_key_colon_appearance(pattern.pattern, {});
  if (!key.ok()) return base::Err{key.error()};

  std::string pair = fresh_rule_name("json_pattern_map_pair");
  add_nonterminal_rule(pair, seq({std::move(key).value(), std::move(value)}));

  const std::uint64_t min = object.min_properties;
  const std::optional<std::uint64_t> max = object.max_properties;
  GrammarExpr body;
  if (max && *max < min) return Declined(choice({}));
  if (max && *max == 0) {
    body = GrammarExpr();
  } else if (max) {
    GrammarExpr more = seq({item_separator_expr(), r(pair)});
    if (min == 0) {
      body = GrammarExpr::quantified(seq({r(pair), repeated(std::move(more), 0, *max - 1)}), Quantifier::optional());
    } else {
      body = seq({r(pair), repeated(std::move(more), min - 1, *max - 1)});
    }
  } else {
    std::string list = fresh_rule_name("json_pattern_map_list");
    add_nonterminal_rule(list, choice({r(pair), seq({r(list), r(std::string(kJsonItemSeparator)), r(pair)})}));
    body = min > 0 ? r(list) : choice({GrammarExpr(), r(list)});
  }
  std::string body_name = fresh_rule_name("json_pattern_map_body");
  add_nonterminal_rule(body_name, std::move(body));
  return Declined(seq({lit("{"), r(std::move(body_name)), lit("}")}));
}

}  // namespace kestrix::json_schema
