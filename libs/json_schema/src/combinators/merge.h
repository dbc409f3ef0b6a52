// allOf merges: rewriting an allOf whose branches all describe the same kind
// of value (objects, arrays, strings, or a finite list of strings narrowed by
// string keywords) into one ordinary schema before it is lowered, so the
// grammar needs no intersection of lowered branches.
//
// Every merge is a syntactic rewrite: it never resolves a "$ref", never looks
// inside a pattern beyond recognising a plain anchored literal and never
// consults the lowerer. A merge either gives the schema that replaces the
// whole allOf, or declines (nullopt) so the caller tries its next rewrite. A
// merge that proves the branches admit no value gives the boolean schema
// false at a synthetic location naming the reason. Inputs are never changed;
// results are fresh nodes at the synthetic locations below.
//
// Private to the importer.
#pragma once

#include <optional>
#include <span>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"

namespace kestrix::json_schema::combinators {

// Locations of the schemas the merges build.
inline constexpr const char* kMergedPropertyLocation = "<merged-allOf-property>";
inline constexpr const char* kAdditionalForbiddenLocation = "<merged-allOf-property:additional-forbidden>";
inline constexpr const char* kMergedObjectLikeLocation = "<merged-allOf-object-like>";
inline constexpr const char* kClosedRequiredConflictLocation = "<merged-allOf-object-like:closed-required-conflict>";
inline constexpr const char* kMergedArrayLikeLocation = "<merged-allOf-array-like>";
inline constexpr const char* kMergedStringLikeLocation = "<merged-allOf-string-like>";
inline constexpr const char* kEmptyLengthLocation = "<merged-allOf-string-like:empty-length>";
inline constexpr const char* kFiniteStringLiteralsLocation = "<merged-allOf-finite-string-literals>";
inline constexpr const char* kFiniteStringLiteralsEmptyLocation = "<merged-allOf-finite-string-literals:empty>";
inline constexpr const char* kFiniteStringSingletonLocation = "<merged-allOf-finite-string-literals:singleton>";
inline constexpr const char* kFiniteStringEmptySingletonLocation =
    "<merged-allOf-finite-string-literals:empty-singleton>";

// ---- objects (src/combinators/merge_objects.cpp) --------------------------

// A keyword set at kMergedPropertyLocation whose only keyword is
// allOf [first, second]: the combination of two schemas that cannot be merged
// field by field is left to the lowering.
Schema all_of_schema(Schema first, Schema second);

// Whether merge_two_objects gives exactly the intersection of the two groups.
// It does not when one side's additionalProperties (false or a schema) would
// have to reach names it leaves to the other side's patterns, or names the
// other side declares while this side has patterns (whether such a name is
// "additional" depends on a pattern match), or when both sides have
// different propertyNames. Callers decline the merge then.
bool objects_merge_exactly(const ObjectSchema& left, const ObjectSchema& right);

// One object group holding both: properties side by side (a shared name gets
// the combination of both schemas; a name only one side declares also takes
// the other side's additionalProperties, false forbidding it), the union of
// what is required and of the dependencies, the tighter property counts, the
// pattern properties of both, additionalProperties false when either forbids
// extra names (the combination when both are schemas), and the propertyNames
// of either. Exact only where objects_merge_exactly holds.
ObjectSchema merge_two_objects(const ObjectSchema& left, const ObjectSchema& right);

// The object group of a branch that is only an object group, possibly with
// type "object" (an empty type list, which admits nothing, does not pass);
// nullptr for anything else,
// references and boolean schemas included. The array, string and number
// groups and "not" are not looked at.
const ObjectSchema* plain_object_schema(const Schema& branch);

// The left fold of merge_two_objects over the object groups of the branches,
// or nullopt when a branch is not a plain object (or the list is empty).
// Keywords outside the object groups are dropped.
std::optional<ObjectSchema> try_merge_all_of_objects(std::span<const Schema> branches);

// The object view of one branch: its object group alone (typed "object" when
// the branch had a type), a bare type "object" for a vacuous object schema,
// the object-like merge of a pure nested allOf; nullopt otherwise.
std::optional<Schema> object_like_schema(const Schema& branch);

// The merge of branches that are object groups, bare type "object" schemas or
// pure nested allOfs of those: one keyword set at kMergedObjectLikeLocation,
// or false at kClosedRequiredConflictLocation when two closed groups
// (additionalProperties false, no pattern properties, no propertyNames)
// disagree about a required name. nullopt when a branch has no object view.
std::optional<Schema> merge_all_of_object_like_schema(std::span<const Schema> branches);

// ---- arrays, strings and finite string lists (src/combinators/merge_scalars.cpp)

// Array branches of which at most one (typed "array") constrains the items
// and the others only bound the length: the item carrier's group (any items
// without one) with the tightest bounds, typed "array" when a branch is.
// Declines when two branches constrain the items or when the carrier is
// untyped.
std::optional<Schema> merge_all_of_array_like_schema(std::span<const Schema> branches);

// String branches: the largest minLength, the smallest maxLength and the one
// pattern and format they all share (different texts decline). The merged
// type list is the intersection of the branches' lists (an integer is a
// number, so "number" and "integer" meet in "integer"); untyped branches
// bound only strings and leave it alone, and it stays absent when no branch
// has a type. Keywords of another family decline, except the empty groups
// that a type list implies. A minLength above the maxLength gives false.
std::optional<Schema> merge_all_of_string_like_schema(std::span<const Schema> branches);

// One branch listing finitely many strings (a const, an enum, or an anyOf of
// those) and the others only narrowing strings: the values every branch
// admits, in order and duplicates kept, as an enum typed "string", or false
// when none is left. Errors are those of checking a value against a string
// group (an invalid pattern).
SchemaResult<std::optional<Schema>> merge_all_of_finite_string_literals(std::span<const Schema> branches);

// Exactly two branches, one a plain fully anchored ASCII literal pattern and
// the other a finite list of strings (in either order): enum [literal] when
// the list holds it, else false. A value list with string keywords of its
// own declines: those keywords could exclude the literal.
std::optional<Schema> merge_finite_string_union_with_exact_pattern(std::span<const Schema> branches);

// merge_finite_string_union_with_exact_pattern of the allOf of a schema that
// holds nothing else.
std::optional<Schema> simplify_finite_string_allof_schema(const Schema& schema);

}  // namespace kestrix::json_schema::combinators
