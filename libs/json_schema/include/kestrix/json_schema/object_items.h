// The pieces an object body is assembled from: one lowered declared property
// (`ObjectItem`), the grouping parameters the anyOf factoring hands to the
// object driver, and the small expression helpers the property lowering
// uses to fuse a key with its value.
//
// Every object text the system accepts has one layout: "{" and "}" with no
// white space inside, members separated by exactly ", " (the builtin
// "JSON_ITEM_SEPARATOR"), each member a key-colon (the key as a JSON string,
// ": ") followed by the value, declared properties in declaration order and
// pattern or additional members only after them. A property item holds its
// member twice, because the separator of a later member is fused into the
// member's first terminal wherever possible.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/ast.h"

namespace kestrix::json_schema {

// One declared property lowered for its object (src/object_items.cpp).
struct ObjectItem {
  std::string name;
  // The member when nothing was written before it: key-colon, then value.
  grammar::GrammarExpr first_member;
  // The member after earlier members: the separator ", " first (inside the
  // key-colon terminal or as a reference to "JSON_ITEM_SEPARATOR"), then
  // key-colon and value.
  grammar::GrammarExpr later_member;
  bool required = false;
  // In the group of which at least one property must appear.
  bool at_least_one_member = false;
  // In the group of which at most one property may appear.
  bool at_most_one_member = false;

  friend bool operator==(const ObjectItem&, const ObjectItem&) = default;
};

// The anyOf factoring's "at most one of these names" constraint; with
// `exactly_one` one of them must also appear.
struct AtMostOneGroup {
  std::set<std::string> names;
  bool exactly_one = false;

  friend bool operator==(const AtMostOneGroup&, const AtMostOneGroup&) = default;
};

// What `without_ref_branch` found of a reference to one rule name.
enum class RefBranchKind : std::uint8_t {
  NotFound,  // not a reference to the name, nor a choice holding one
  Only,      // exactly such a reference, or a choice of nothing else
  Rest,      // a choice holding one among other alternatives
};
struct RefBranchSplit {
  RefBranchKind kind = RefBranchKind::NotFound;
  // With Rest: the choice of the other alternatives, in their order (one
  // alternative stands alone). Otherwise the empty expression.
  grammar::GrammarExpr rest;
};
// Takes the references to `name` out of a value expression, so that the
// caller can fuse that branch into the key-colon terminal.
RefBranchSplit without_ref_branch(grammar::GrammarExpr expression, std::string_view name);

// The expression without its leading byte `byte` when it starts with a
// literal beginning with that byte (alone or as the first sequence item);
// nothing otherwise. Used to move "{" or "[" of a value into the key-colon.
std::optional<grammar::GrammarExpr> strip_leading_literal_byte(grammar::GrammarExpr expression, std::uint8_t byte);

// The schema a matching pattern property adds to a declared property. A
// number-only pattern schema applied to a property of the single type number
// or integer takes that type, so an integer property stays integer;
// otherwise a copy of the pattern schema.
Schema pattern_schema_for_property(const Schema& property_schema, const Schema& pattern_schema);

// A schema whose only keyword is the allOf of the two, located at
// "<merged-allOf-property>": a property's schema joined with a matching
// pattern property's schema.
Schema all_of_schema(Schema first, Schema second);

}  // namespace kestrix::json_schema
