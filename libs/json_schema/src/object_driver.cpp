// The object driver: one object keyword group to the expression of the
// object texts it allows.
//
// What it computes: the driver normalises the object (required names become
// declared properties), checks the keywords it cannot honour, lowers every
// declared property to an item, builds the free members (pattern-property
// and additional members), and picks exactly one body form: the builtin
// "json_object", the empty choice (no object fits), an automaton over the
// declared members (with or without property dependencies), a pair list of
// free members, one of the large-object prefix chains, or the generic
// separated sequence written here. Every form keeps one layout: "{" and "}"
// with no white space inside, members separated by "JSON_ITEM_SEPARATOR",
// declared properties in declaration order, free members after them.
//
// When it applies: every object schema; also the merged allOf objects and
// the factored anyOf variants, which pass their group constraints.
//
// Cost: linear in the properties plus what the chosen body builder costs;
// the thresholds that send an object to the prefix chains (16 properties,
// more than 15 optional or free members, more than 63 properties, a string
// maxLength above 9999) keep the automata from growing too large.
//
// What is tricky: the order of the steps fixes the order of fresh rule
// names, so it never changes; the property-count bounds are only enforced
// where a body can enforce them cheaply (the conditions below, and the pair
// list of an object without declared properties); and a propertyNames
// pattern must admit every declared name or the schema is refused, since a
// declared member the grammar writes would otherwise be invalid.
#include <fmt/format.h>

#include <algorithm>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace {

// Objects at or past these sizes leave the automaton forms (see the opening
// comment). They are fixed, not settings.
constexpr std::size_t kSmallOpenObjectProperties = 16;
constexpr std::size_t kMaxAutomatonFreeMembers = 15;
constexpr std::size_t kMaxAutomatonClosedPatternProperties = 63;
constexpr std::uint64_t kLongStringMaxLength = 9999;

bool is_forbidden(const AdditionalProperties& additional) {
  return std::holds_alternative<AdditionalForbidden>(additional);
}
bool is_allowed(const AdditionalProperties& additional) {
  return std::holds_alternative<AdditionalAllowed>(additional);
}
const Schema* additional_schema(const AdditionalProperties& additional) {
  const auto* boxed = std::get_if<Box<Schema>>(&additional);
  return boxed != nullptr ? boxed->get() : nullptr;
}

// A string maxLength above the limit in the schema or its combinator
// members (inline keyword sets only; references are not followed). The
// depth bound keeps a hostile nesting from exhausting the stack; such a tree
// was already refused by the loader, so the bound is only a guard.
bool has_long_string(const Schema& schema, std::size_t depth) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr || depth > 256) return false;
  if (a->string && a->string->max_length && *a->string->max_length > kLongStringMaxLength) return true;
  for (const auto* list : {&a->all_of, &a->any_of, &a->one_of}) {
    for (const Schema& member : *list) {
      if (has_long_string(member, depth + 1)) return true;
    }
  }
  return false;
}

// The propertyNames schemas the driver can honour: a pattern and nothing
// else that constrains strings, and nothing that admits other values.
std::optional<std::string> supported_property_names_pattern(const Schema& target) {
  const SchemaAssertions* a = target.as_assertions();
  if (a == nullptr || !a->string) return std::nullopt;
  const StringSchema& s = *a->string;
  if (!s.pattern || s.max_length || s.min_length != 0 || s.format) return std::nullopt;
  if (a->object || a->array || a->number) return std::nullopt;
  if (!a->all_of.empty() || !a->any_of.empty() || !a->one_of.empty()) return std::nullopt;
  if (a->not_schema || a->enum_values || a->const_value) return std::nullopt;
  if (a->types && std::any_of(a->types->begin(), a->types->end(), [](SchemaType t) { return t != SchemaType::String; }))
    return std::nullopt;
  return s.pattern;
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_object_internal(const ObjectSchema& object) {
  return lower_object_internal(object, std::nullopt, std::nullopt);
}

SchemaResult<GrammarExpr> Lowerer::lower_object_additional_key_colon(
    const std::set<std::string>& fixed_names, const std::vector<std::string>& pattern_texts,
    const std::optional<std::string>& property_names_pattern) {
  if (property_names_pattern) {
    auto key = lower_pattern_key_colon_terminal(*property_names_pattern);
    if (!key.ok() || fixed_names.empty()) return key;
    std::vector<GrammarExpr> fixed;
    for (const std::string& name : fixed_names) fixed.push_back(lower_literal_key_colon_with_prefix("", name));
    return GrammarExpr::subtract(std::move(key).value(), choice(std::move(fixed)));
  }
  return lower_additional_key_colon(std::vector<std::string>(fixed_names.begin(), fixed_names.end()), pattern_texts);
}

SchemaResult<GrammarExpr> Lowerer::lower_object_internal(const ObjectSchema& given,
                                                         const std::optional<std::set<std::string>>& at_least_one_names,
                                                         const std::optional<AtMostOneGroup>& at_most_one_group) {
  const bool grouped = at_least_one_names.has_value() || at_most_one_group.has_value();

  // 1. Effective schema.
  auto rewritten = object_with_required_synthetic_properties(given);
  if (!rewritten.ok()) return base::Err{rewritten.error()};
  const ObjectSchema& object = rewritten.value() ? *rewritten.value() : given;
  const bool forbidden = is_forbidden(object.additional_properties);
  const bool allowed = is_allowed(object.additional_properties);
  const Schema* additional_value = additional_schema(object.additional_properties);
  const bool has_patterns = !object.pattern_properties.empty();
  const std::size_t required_count = object.required.size();
  const std::size_t property_count = object.properties.size();

  // 2. propertyNames, examined only without pattern properties.
  std::optional<std::string> names_pattern;
  if (!has_patterns && object.property_names) {
    const Schema* target = &*object.property_names;
    if (const std::string* ref = target->ref_text()) {
      auto resolved = resolve_ref_target(*ref);
      if (!resolved.ok()) return base::Err{SchemaImportError(resolved.error())};
      target = resolved.value();
    }
    names_pattern = supported_property_names_pattern(*target);
    if (!names_pattern) {
      return base::Err{SchemaImportError::at(target->location,
                                             "propertyNames is only supported for inline/local-ref string pattern "
                                             "schemas")};
    }
  }

  // Property dependencies are enforced only by the fixed road (declared
  // properties, no other members). Anywhere else they would be dropped
  // silently, so they are refused; an object that can have no member at all
  // satisfies them trivially.
  if (!object.dependent_required.empty() && !(forbidden && !has_patterns)) {
    return schema_err("property dependencies are only supported for fixed-property objects");
  }

  // 3. An object without object keywords is the builtin object.
  if (!grouped && property_count == 0 && required_count == 0 && object.min_properties == 0 &&
      !object.max_properties && !has_patterns && allowed && !names_pattern) {
    return r(std::string(kJsonObject));
  }

  // 4-6. The property-count conditions the bodies can enforce.
  if (object.max_properties &&
      (*object.max_properties < object.min_properties || *object.max_properties < required_count)) {
    return choice({});
  }
  const bool closed_fixed = forbidden && !has_patterns;
  const bool no_optional = !grouped && object.max_properties && *object.max_properties == required_count;
  const bool one_optional = !grouped && closed_fixed && object.max_properties &&
                            *object.max_properties < property_count && *object.max_properties == required_count + 1;
  const bool at_least_one_optional = !grouped && closed_fixed && object.min_properties == required_count + 1 &&
                                     required_count < property_count;
  const bool no_additional =
      no_optional || (config.string_compat_mode == JsonStringCompatMode::Compat && allowed &&
                      property_count < required_count);

  // 7. Fixed-name set.
  std::set<std::string> fixed_names;
  for (const PropertySchema& property : object.properties) fixed_names.insert(property.name);

  // 8. Every declared name must pass the propertyNames pattern.
  if (names_pattern) {
    for (const std::string& name : fixed_names) {
      auto matches = property_name_matches_pattern_cached(*names_pattern, name);
      if (!matches.ok()) return base::Err{matches.error()};
      if (!matches.value()) {
        return schema_err(fmt::format("propertyNames pattern {} does not allow fixed property {}",
                                      base::quote_debug(*names_pattern), base::quote_debug(name)));
      }
    }
  }

  // 9. Property items.
  std::vector<ObjectItem> items;
  for (const PropertySchema& property : object.properties) {
    const bool required = object.required.contains(property.name);
    if (no_optional && !required) continue;
    const bool at_least_one = (at_least_one_names && at_least_one_names->contains(property.name)) ||
                              (!required && at_least_one_optional);
    const bool at_most_one = (at_most_one_group && at_most_one_group->names.contains(property.name)) ||
                             (!required && one_optional);
    auto item = lower_property_item(property, object.pattern_properties, required, at_least_one, at_most_one);
    if (!item.ok()) return base::Err{item.error()};
    items.push_back(std::move(item).value());
  }

  // 10. The fixed road: declared members only (plus additional ones).
  if (!has_patterns && property_count > 0) {
    std::optional<GrammarExpr> additional_pair;
    if (additional_value != nullptr) {
      auto value = lower_value_schema(*additional_value);
      if (!value.ok()) return value;
      auto key = lower_object_additional_key_colon(fixed_names, {}, names_pattern);
      if (!key.ok()) return key;
      additional_pair = seq({std::move(key).value(), std::move(value).value()});
    } else if (allowed && !no_additional) {
      auto key = lower_object_additional_key_colon(fixed_names, {}, names_pattern);
      if (!key.ok()) return key;
      additional_pair = seq({std::move(key).value(), r(std::string(kJsonValue))});
    }

    if (!object.dependent_required.empty()) {
      if (grouped || no_optional || one_optional || at_least_one_optional) {
        return schema_err("property dependencies are not supported with grouped object constraints");
      }
      if (!forbidden) return schema_err("property dependencies are only supported for fixed-property objects");
      return lower_fixed_object_body_exprnfa_with_property_dependencies(items, object.dependent_required);
    }

    const bool small = grouped || required_count != 0 || additional_value == nullptr ||
                       property_count < kSmallOpenObjectProperties;
    if (small || !additional_pair) {
      if (forbidden && !grouped &&
          std::any_of(object.properties.begin(), object.properties.end(),
                      [](const PropertySchema& p) { return has_long_string(p.schema, 0); })) {
        return lower_large_closed_object_prefix_chain(items);
      }
      const bool at_least_one = at_least_one_names.has_value() || at_least_one_optional;
      const bool exactly_one = at_most_one_group && at_most_one_group->exactly_one;
      return lower_fixed_object_body_exprnfa(items, additional_pair, at_least_one, exactly_one);
    }
    return lower_large_optional_open_object_fused_prefix_chain(items, *additional_pair);
  }

  // The free road: pattern members, or no declared properties.
  if (grouped) {
    return schema_err("grouped anyOf object factoring requires fixed object properties without patternProperties");
  }
  if (property_count == 0 && required_count == 0 && has_patterns && forbidden) {
    auto map = try_lower_pattern_map_pair_list_object(object);
    if (!map.ok()) return base::Err{map.error()};
    if (map.value()) return std::move(*map.value());
  }
  std::vector<std::string> pattern_texts;
  for (const PatternPropertySchema& pattern : object.pattern_properties) pattern_texts.push_back(pattern.pattern);
  const std::vector<std::string> own_names(fixed_names.begin(), fixed_names.end());

  auto additional_key = [&]() -> SchemaResult<GrammarExpr> {
    if (fixed_names.empty() && !has_patterns && !names_pattern &&
        json_string_compat_mode() == JsonStringCompatMode::Compat) {
      return seq({r(std::string(kJsonKeyString)), r(std::string(kJsonKeySeparator))});
    }
    return lower_object_additional_key_colon(fixed_names, pattern_texts, names_pattern);
  };
  std::vector<GrammarExpr> free_pairs;
  for (const PatternPropertySchema& pattern : object.pattern_properties) {
    auto key = lower_pattern_key_colon_appearance(pattern.pattern, own_names);
    if (!key.ok()) return key;
    auto value = lower_schema(pattern.schema);
    if (!value.ok()) return value;
    free_pairs.push_back(seq({std::move(key).value(), wrap_programmatic_value_expr(std::move(value).value())}));
  }
  if (allowed && !no_additional) {
    auto key = additional_key();
    if (!key.ok()) return key;
    free_pairs.push_back(seq({std::move(key).value(), r(std::string(kJsonValue))}));
  } else if (additional_value != nullptr && !no_additional) {
    auto value = lower_value_schema(*additional_value);
    if (!value.ok()) return value;
    auto key = additional_key();
    if (!key.ok()) return key;
    free_pairs.push_back(seq({std::move(key).value(), std::move(value).value()}));
  }

  std::optional<GrammarExpr> free_part;
  if (!free_pairs.empty()) {
    if (items.empty()) {
      return seq({lit("{"), dynamic_pair_list_body(choice(free_pairs), object.min_properties, object.max_properties),
                  lit("}")});
    }
    if (required_count == 0 && !forbidden && property_count > kMaxAutomatonFreeMembers) {
      return lower_large_optional_open_object_fused_prefix_chain(items, choice(free_pairs));
    }
    std::size_t leading_required = 0;
    while (leading_required < items.size() && items[leading_required].required) ++leading_required;
    const auto total_required = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const ObjectItem& item) { return item.required; }));
    if (leading_required > 0 && leading_required == total_required && !forbidden &&
        (items.size() - leading_required) + free_pairs.size() > kMaxAutomatonFreeMembers) {
      return lower_required_prefix_large_optional_open_object_fused_prefix_chain(items, leading_required,
                                                                                 choice(free_pairs));
    }
    if (required_count == 0 && property_count > kMaxAutomatonClosedPatternProperties && forbidden) {
      return lower_large_closed_pattern_object_key_trie(items, free_pairs);
    }
    free_part = choice(std::move(free_pairs));
  }

  // The generic body: declared members in order, then any free members.
  std::vector<grammar::gx::SepItem> entries;
  for (ObjectItem& item : items) {
    std::optional<grammar::Quantifier> quantifier;
    if (!item.required) quantifier = grammar::Quantifier::optional();
    entries.push_back({std::move(item.first_member), quantifier});
  }
  if (free_part) entries.push_back({std::move(*free_part), grammar::Quantifier::zero_or_more()});
  GrammarExpr body = entries.empty() ? GrammarExpr()
                                     : GrammarExpr::separated_sequence(std::move(entries), item_separator_expr(), true);
  return seq({lit("{"), std::move(body), lit("}")});
}

}  // namespace kestrix::json_schema
