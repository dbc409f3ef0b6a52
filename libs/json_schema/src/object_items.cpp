// Property items: one declared property lowered to the member it writes,
// once as the first member of its object and once after earlier members.
//
// What it computes: the key-colon of the property's literal name followed by
// its value, with as much of the value as possible fused into the key-colon
// terminal: a string value with a pattern or a recognised format becomes one
// pattern terminal with its key, an unconstrained string ("JSON_STRING") and
// the literal null join the key-colon terminal, and the first byte of an
// array or object value ("[" or "{") moves into it. Fewer, longer terminals
// let the lexer decide the member in one step instead of at each piece.
//
// When it applies: every kept declared property of every object body; the
// body builders only arrange the items.
//
// Cost: one value lowering per item (two for the extra types of a typed
// string value, one per prefix), plus the key-colon terminals, which the
// key-colon lowering shares between objects.
//
// What is tricky: an untyped string schema constrains only strings, so the
// other JSON values stay possible after the key; and the value schema is the
// allOf of the property's own schema with every matching pattern property's
// schema, in pattern order, because a JSON object member must satisfy both
// (a "true" schema or a schema equal to the pattern's needs no allOf).
#include <utility>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/object_items.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {

namespace {

const std::string kFirstPrefix;
const std::string kLaterPrefix = ", ";

bool no_combinators(const SchemaAssertions& a) { return a.all_of.empty() && a.any_of.empty() && a.one_of.empty(); }

// The string keywords that take the string fast path, or nothing. `untyped`
// tells whether the schema had no type list.
struct StringFastPath {
  StringSchema string;
  bool untyped = false;
  bool fused = false;
};

std::optional<StringFastPath> string_fast_path(const Schema& value) {
  const SchemaAssertions* a = value.as_assertions();
  if (a == nullptr || a->const_value || a->enum_values || a->not_schema || !no_combinators(*a)) return std::nullopt;
  StringFastPath path;
  bool all_string = false;
  if (!a->types) {
    if (a->object || a->array || a->number || !a->string) return std::nullopt;
    path.untyped = true;
    path.string = *a->string;
  } else {
    bool has_string = false;
    all_string = true;
    for (SchemaType t : *a->types) {
      has_string = has_string || t == SchemaType::String;
      all_string = all_string && t == SchemaType::String;
    }
    // An empty type list admits nothing; it is no string either.
    if (!has_string) return std::nullopt;
    path.string = a->string ? *a->string : StringSchema{};
  }
  path.fused = path.string.pattern.has_value() ||
               recognized_string_format_body_regex_for_lowering(path.string.format).has_value();
  if (!path.fused && !path.untyped && !all_string) return std::nullopt;
  return path;
}

// The other JSON values an untyped constraint leaves open, in this order.
GrammarExpr non_string_values() {
  return choice({r(std::string(kJsonObject)), r(std::string(kJsonArray)), r(std::string(kJsonNumber)),
                 r(std::string(kJsonBool)), r(std::string(kJsonNull))});
}

}  // namespace

Schema all_of_schema(Schema first, Schema second) {
  SchemaAssertions merged;
  merged.all_of.push_back(std::move(first));
  merged.all_of.push_back(std::move(second));
  return Schema::assertions("<merged-allOf-property>", std::move(merged));
}

Schema pattern_schema_for_property(const Schema& property_schema, const Schema& pattern_schema) {
  const SchemaAssertions* prop = property_schema.as_assertions();
  const SchemaAssertions* pat = pattern_schema.as_assertions();
  const bool single_numeric = prop != nullptr && prop->types && prop->types->size() == 1 &&
                              ((*prop->types)[0] == SchemaType::Number || (*prop->types)[0] == SchemaType::Integer);
  const bool number_only = pat != nullptr && !pat->types && !pat->const_value && !pat->enum_values && !pat->object &&
                           !pat->array && !pat->string && pat->number && no_combinators(*pat);
  if (!single_numeric || !number_only) return pattern_schema;
  SchemaAssertions narrowed = *pat;
  narrowed.types = std::vector<SchemaType>{(*prop->types)[0]};
  return Schema::assertions(pattern_schema.location, std::move(narrowed));
}

RefBranchSplit without_ref_branch(GrammarExpr expression, std::string_view name) {
  auto is_ref = [&](const GrammarExpr& e) {
    const auto* ref = e.as<grammar::gx::Ref>();
    return ref != nullptr && ref->name == name;
  };
  if (is_ref(expression)) return {RefBranchKind::Only, GrammarExpr()};
  auto* alternatives = std::get_if<grammar::gx::Choice>(&expression.variant_mut());
  if (alternatives == nullptr) return {};
  std::vector<GrammarExpr> kept;
  bool removed = false;
  for (GrammarExpr& alternative : alternatives->items) {
    if (is_ref(alternative)) {
      removed = true;
    } else {
      kept.push_back(std::move(alternative));
    }
  }
  if (!removed) {
    // Nothing was taken out: hand back the choice as it was.
    alternatives->items = std::move(kept);
    return {};
  }
  if (kept.empty()) return {RefBranchKind::Only, GrammarExpr()};
  return {RefBranchKind::Rest, choice(std::move(kept))};
}

std::optional<GrammarExpr> strip_leading_literal_byte(GrammarExpr expression, std::uint8_t byte) {
  auto shorten = [byte](grammar::gx::Literal& literal) {
    if (literal.bytes.empty() || static_cast<std::uint8_t>(literal.bytes[0]) != byte) return false;
    literal.bytes.erase(0, 1);
    return true;
  };
  if (auto* literal = std::get_if<grammar::gx::Literal>(&expression.variant_mut())) {
    if (!shorten(*literal)) return std::nullopt;
    if (literal->bytes.empty()) return GrammarExpr();
    return expression;
  }
  if (auto* sequence = std::get_if<grammar::gx::Sequence>(&expression.variant_mut())) {
    if (sequence->items.empty()) return std::nullopt;
    auto* literal = std::get_if<grammar::gx::Literal>(&sequence->items[0].variant_mut());
    if (literal == nullptr || !shorten(*literal)) return std::nullopt;
    std::vector<GrammarExpr> items = std::move(sequence->items);
    if (std::get<grammar::gx::Literal>(items[0].variant()).bytes.empty()) items.erase(items.begin());
    return seq(std::move(items));
  }
  return std::nullopt;
}

SchemaResult<ObjectItem> Lowerer::lower_property_item(const PropertySchema& property,
                                                      const std::vector<PatternPropertySchema>& pattern_properties,
                                                      bool required, bool at_least_one_member,
                                                      bool at_most_one_member) {
  const std::string& name = property.name;
  ObjectItem item;
  item.name = name;
  item.required = required;
  item.at_least_one_member = at_least_one_member;
  item.at_most_one_member = at_most_one_member;

  // 1. The value schema: the property's own, joined with every pattern
  // property that names it, in pattern order.
  Schema value = property.schema;
  for (const PatternPropertySchema& pattern : pattern_properties) {
    auto matches = property_name_matches_pattern_cached(pattern.pattern, name);
    if (!matches.ok()) return base::Err{matches.error()};
    if (matches.value()) {
      Schema added = pattern_schema_for_property(value, pattern.schema);
      // Joining with "true" or with the schema itself changes nothing; the
      // required names made into properties carry their pattern's schema
      // already, so this keeps them free of a needless allOf.
      if (value.is_true()) {
        value = std::move(added);
      } else if (!(value == added)) {
        value = all_of_schema(std::move(value), std::move(added));
      }
    }
  }

  // 2. Strings: key and value in one terminal where the value allows it.
  if (std::optional<StringFastPath> path = string_fast_path(value)) {
    auto first = lower_literal_key_colon_with_prefix_and_string_schema(kFirstPrefix, name, path->string);
    if (!first.ok()) return base::Err{first.error()};
    GrammarExpr first_member = std::move(first).value();
    GrammarExpr later_member;
    if (path->fused) {
      later_member = seq({item_separator_expr(), first_member});
    } else {
      auto later = lower_literal_key_colon_with_prefix_and_string_schema(kLaterPrefix, name, path->string);
      if (!later.ok()) return base::Err{later.error()};
      later_member = std::move(later).value();
    }
    if (path->untyped) {
      item.first_member = choice(
          {std::move(first_member), seq({lower_literal_key_colon_with_prefix(kFirstPrefix, name), non_string_values()})});
      item.later_member = choice(
          {std::move(later_member), seq({lower_literal_key_colon_with_prefix(kLaterPrefix, name), non_string_values()})});
      return item;
    }
    const SchemaAssertions& a = *value.as_assertions();
    std::vector<GrammarExpr> firsts;
    std::vector<GrammarExpr> laters;
    firsts.push_back(std::move(first_member));
    laters.push_back(std::move(later_member));
    for (SchemaType type : *a.types) {
      if (type == SchemaType::String) continue;
      if (type == SchemaType::Null) {
        firsts.push_back(lower_literal_key_colon_with_prefix_and_literal_value(kFirstPrefix, name, "null"));
        laters.push_back(lower_literal_key_colon_with_prefix_and_literal_value(kLaterPrefix, name, "null"));
        continue;
      }
      auto first_value = lower_for_type(type, a);
      if (!first_value.ok()) return base::Err{first_value.error()};
      firsts.push_back(seq({lower_literal_key_colon_with_prefix(kFirstPrefix, name), std::move(first_value).value()}));
      auto later_value = lower_for_type(type, a);
      if (!later_value.ok()) return base::Err{later_value.error()};
      laters.push_back(seq({lower_literal_key_colon_with_prefix(kLaterPrefix, name), std::move(later_value).value()}));
    }
    item.first_member = choice(std::move(firsts));
    item.later_member = choice(std::move(laters));
    return item;
  }

  // 3. The general path.
  GrammarExpr k1 = lower_literal_key_colon_with_prefix(kFirstPrefix, name);
  GrammarExpr k2 = lower_literal_key_colon_with_prefix(kLaterPrefix, name);

  // 4. The value. A keyword set of one untyped family (string or number
  // keywords alone) constrains only that family; the others stay open.
  SchemaResult<GrammarExpr> lowered = GrammarExpr();
  const SchemaAssertions* a = value.as_assertions();
  // A "not" keeps the schema on the general road, where it is honoured.
  const bool plain_untyped = a != nullptr && !a->types && !a->const_value && !a->enum_values && !a->object &&
                             !a->array && !a->not_schema && no_combinators(*a);
  if (plain_untyped && a->string && !a->number) {
    auto s = lower_string(*a->string);
    if (!s.ok()) return base::Err{s.error()};
    lowered = choice({std::move(s).value(), r(std::string(kJsonObject)), r(std::string(kJsonArray)),
                      r(std::string(kJsonNumber)), r(std::string(kJsonBool)), r(std::string(kJsonNull))});
  } else if (plain_untyped && a->number && !a->string) {
    auto n = lower_number(*a->number);
    if (!n.ok()) return base::Err{SchemaImportError(n.error())};
    lowered = choice({std::move(n).value(), r(std::string(kJsonObject)), r(std::string(kJsonArray)),
                      r(std::string(kJsonString)), r(std::string(kJsonBool)), r(std::string(kJsonNull))});
  } else {
    lowered = lower_schema(value);
  }
  if (!lowered.ok()) return base::Err{lowered.error()};
  GrammarExpr v = wrap_programmatic_value_expr(std::move(lowered).value());

  // 5. Fusing.
  RefBranchSplit s = without_ref_branch(v, kJsonString);
  if (s.kind == RefBranchKind::NotFound) {
    RefBranchSplit n = without_ref_branch(v, kJsonNull);
    if (n.kind == RefBranchKind::NotFound) {
      for (char open : {'[', '{'}) {
        if (std::optional<GrammarExpr> rest = strip_leading_literal_byte(v, static_cast<std::uint8_t>(open))) {
          item.first_member = seq({lower_literal_key_colon_with_prefix_and_suffix(kFirstPrefix, name, open), *rest});
          item.later_member =
              seq({lower_literal_key_colon_with_prefix_and_suffix(kLaterPrefix, name, open), std::move(*rest)});
          return item;
        }
      }
      item.first_member = seq({std::move(k1), v});
      item.later_member = seq({std::move(k2), std::move(v)});
      return item;
    }
    GrammarExpr null_first = lower_literal_key_colon_with_prefix_and_literal_value(kFirstPrefix, name, "null");
    GrammarExpr null_later = lower_literal_key_colon_with_prefix_and_literal_value(kLaterPrefix, name, "null");
    if (n.kind == RefBranchKind::Only) {
      item.first_member = seq({std::move(null_first), GrammarExpr()});
      item.later_member = seq({std::move(null_later), GrammarExpr()});
      return item;
    }
    item.first_member = seq({choice({std::move(null_first), seq({std::move(k1), n.rest})}), GrammarExpr()});
    item.later_member = seq({choice({std::move(null_later), seq({std::move(k2), std::move(n.rest)})}), GrammarExpr()});
    return item;
  }

  bool null_flag = false;
  std::optional<GrammarExpr> remainder;
  if (s.kind == RefBranchKind::Rest) {
    RefBranchSplit n = without_ref_branch(s.rest, kJsonNull);
    switch (n.kind) {
      case RefBranchKind::NotFound:
        remainder = std::move(s.rest);
        break;
      case RefBranchKind::Only:
        null_flag = true;
        break;
      case RefBranchKind::Rest:
        null_flag = true;
        remainder = std::move(n.rest);
        break;
    }
  }
  auto member = [&](const std::string& prefix, GrammarExpr key) {
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(lower_literal_key_colon_with_prefix_and_json_string(prefix, name));
    if (null_flag) alternatives.push_back(lower_literal_key_colon_with_prefix_and_literal_value(prefix, name, "null"));
    if (remainder) alternatives.push_back(seq({std::move(key), *remainder}));
    GrammarExpr head = alternatives.size() == 1 ? std::move(alternatives[0]) : choice(std::move(alternatives));
    return seq({std::move(head), GrammarExpr()});
  };
  item.first_member = member(kFirstPrefix, std::move(k1));
  item.later_member = member(kLaterPrefix, std::move(k2));
  return item;
}

}  // namespace kestrix::json_schema
