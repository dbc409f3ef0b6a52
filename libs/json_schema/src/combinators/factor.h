// anyOf factoring into one object.
//
// Some anyOf shapes over objects say the same as one object plus a single
// rule about which of its properties may or must appear: "at least one of
// these", or "exactly one (or at most one) of these keys". Recognising them on
// the schema tree lets the object lowering build one object grammar instead of
// a union of object grammars that would repeat every shared property.
//
// Every rewrite here is syntactic and pure: it reads the node's keyword set
// and its anyOf branches as written, builds a fresh object group and keeps
// nothing. A shape that does not match gives nullopt, so the caller goes on
// with its next attempt. The one rewrite that resolves a "$ref" is a Lowerer
// member (Lowerer::try_merge_single_object_any_of_with_siblings).
//
// Private to the importer.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrix/json_schema/ast.h"

namespace kestrix::json_schema::combinators {

// Location of the keyword set that carries the sibling keywords of a
// one-branch anyOf into the merge with that branch.
inline constexpr const char* kSingleAnyOfSiblingsLocation = "<single-anyOf-siblings>";

// An object plus "at least one of these properties must be present".
struct RequiredAnyOfFactoring {
  ObjectSchema object;
  std::set<std::string> required_any_of;
};

// An object plus variant keys that are mutually exclusive: when
// `key_required` is true exactly one key must appear, otherwise at most one.
struct VariantKeyFactoring {
  ObjectSchema object;
  std::set<std::string> variant_keys;
  bool key_required = false;
};

// A branch that requires exactly one property and says nothing else about the
// object's shape: a keyword set with no const/enum, no array/string/number
// group, empty anyOf/oneOf/allOf, type absent or only object, an object group
// with no properties, no patternProperties, additionalProperties absent or
// true, and exactly one required name. Its "not" and its other object
// keywords are not looked at. The view borrows from `branch`.
std::optional<std::string_view> single_required_object_branch_name(const Schema& branch);

// The same test for the schema inside a "not", except that the schema must
// have no "not" of its own and may list properties.
std::optional<std::string_view> single_required_object_not_name(const Schema& schema);

// The object group of a closed object variant: a keyword set with no
// const/enum, no array/string/number group, empty anyOf/oneOf/allOf, type
// absent or only object, and an object group with additionalProperties
// false, nothing required, no patternProperties and at least one property.
// Its "not" is not looked at. nullptr otherwise.
const ObjectSchema* closed_object_variant_branch(const Schema& branch);

// For a node that is nothing but a non-empty anyOf (no type, const, enum,
// keyword group, oneOf, allOf or not): the names of its branches when every
// branch requires exactly one property and no two require the same one.
// nullopt otherwise, boolean schemas and references included.
std::optional<std::set<std::string>> required_property_any_of_names(const Schema& schema);

// {"properties": {...}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}]}:
// two or more branches, each requiring one distinct property that the
// siblings' object group lists (siblings: type absent or only object, no
// const/enum, no array/string/number group, properties non-empty, no
// patternProperties). The result is the siblings' object group unchanged with
// the branch names as the required-any-of set.
std::optional<RequiredAnyOfFactoring> try_factor_required_property_any_of(const SchemaAssertions& node);

// Exactly two branches of the form {"properties": {"P": ...}, "not":
// {"required": ["Q"]}} where each forbids the other's property (P != Q, the
// Ps distinct, the set of Ps equal to the set of Qs), beside siblings with no
// object group and nothing but an object-only type. The result is the open
// object with both properties, in branch order, and the two names as variant
// keys that are not required (at most one may appear).
std::optional<VariantKeyFactoring> try_factor_mutually_exclusive_property_not_any_of(const SchemaAssertions& node);

// Two or more closed object variants, beside siblings with no object group
// and nothing but an object-only type. The properties every variant lists
// must agree in shape; each variant may add at most one property of its own,
// its key, and no two variants may share a key. The result is the closed
// object with the shared properties (in the first variant's order) followed
// by the keys (in variant order); `key_required` is true exactly when every
// variant has a key. nullopt when no variant has one.
std::optional<VariantKeyFactoring> try_factor_closed_object_variant_any_of(const SchemaAssertions& node);

}  // namespace kestrix::json_schema::combinators
