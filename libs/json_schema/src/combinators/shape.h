// Shape equivalence, vacuity predicates and branch helpers of the combinator
// lowering.
//
// Every step of the allOf/anyOf/oneOf lowering that drops, keeps or merges
// branches asks the same two questions: do two nodes say the same thing
// whatever their locations, and does a node say nothing beyond "type: object"
// (or "type: string", or nothing at all)? The answers live here, once, so the
// layers cannot drift apart.
//
// All of these are conservative syntactic tests: they never resolve a $ref,
// never evaluate a regular expression and never consult the lowerer. A
// negative answer means only that equality or vacuity was not recognised, so
// a caller may always fall back to its general path.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema::combinators {

// "type" lists `only` and nothing else. An empty list admits no value at
// all, so it never passes: a rewrite that took it for "only objects" (say)
// would widen the schema.
bool types_only(const std::vector<SchemaType>& types, SchemaType only);
// "type" absent, or types_only.
bool type_absent_or_only(const SchemaAssertions& keywords, SchemaType only);

// --- Shape equivalence ----------------------------------------------------
//
// Structural equality that ignores locations at every depth. Lists compare in
// order ("type": ["string","null"] and ["null","string"] differ); JSON values
// compare by json_equal (1 and 1.0 differ, object members in any order).

bool schemas_shape_equivalent(const Schema& a, const Schema& b);

// The keyword-group comparisons; nullptr stands for an absent group. Two
// absent groups are equal, one absent group never equals a present one.
// Object groups ignore propertyNames and the listing order of required.
bool option_objects_shape_equivalent(const ObjectSchema* a, const ObjectSchema* b);
bool option_arrays_shape_equivalent(const ArraySchema* a, const ArraySchema* b);
bool option_strings_shape_equivalent(const StringSchema* a, const StringSchema* b);
// Every field but format; a NaN bound equals nothing.
bool option_numbers_shape_equivalent(const NumberSchema* a, const NumberSchema* b);

// The same comparisons over the optional groups as SchemaAssertions holds them.
bool option_objects_shape_equivalent(const std::optional<ObjectSchema>& a, const std::optional<ObjectSchema>& b);
bool option_arrays_shape_equivalent(const std::optional<ArraySchema>& a, const std::optional<ArraySchema>& b);
bool option_strings_shape_equivalent(const std::optional<StringSchema>& a, const std::optional<StringSchema>& b);
bool option_numbers_shape_equivalent(const std::optional<NumberSchema>& a, const std::optional<NumberSchema>& b);

// --- Vacuity --------------------------------------------------------------

// A keyword set that admits every object: "type" present, non-empty and
// listing only object (an empty list admits nothing), no const/enum, no combinators, an object group
// absent or equal in shape to the default one, and no other group. "not" is
// not consulted: callers use this on the sibling keywords of a combinator.
bool is_vacuous_object_schema(const Schema& schema);

// A keyword set that admits every string: "type" present listing only
// string, no const/enum/combinators/not, and a string group absent or
// exactly the default one (minLength 0, nothing else).
bool is_vacuous_string_schema(const Schema& schema);

// A node that admits every JSON value, judged from its kind alone: the
// boolean schema true, or a keyword set without const/enum/combinators whose
// four keyword groups are all present and equal to their defaults and whose
// "type" is absent or lists at least null, boolean, object, array, string
// and number. "not" is not consulted.
bool is_vacuous_json_value_schema(const SchemaKind& kind);

// --- Branch helpers -------------------------------------------------------

// Replaces, in place and recursively, every branch that is a bare allOf (a
// keyword set with a non-empty allOf and no type, const, enum or keyword
// group beside it) by its own allOf branches. Such a branch's anyOf, oneOf
// and not are dropped with it. Order is kept.
std::vector<Schema> flatten_pure_all_of_branches(std::vector<Schema> branches);

// Replaces every branch that is only a one-element anyOf or oneOf (type
// absent or only object, no const/enum/keyword group, empty allOf, exactly
// one of anyOf/oneOf non-empty and of length one) by a copy of that element.
// "not" is not looked at. Order is kept.
std::vector<Schema> collapse_pure_single_choice_branches(std::vector<Schema> branches);

// The finite string values of a literal-only keyword set: the const when it
// is a string, else the enum when every value is a string. None when the set
// has object/array/number keywords, combinators, not, a type other than
// string, or no literal at all. String keywords are allowed and ignored.
std::optional<std::vector<Json>> string_literal_values(const SchemaAssertions& keywords);

// An object branch whose only choice is one anyOf or one oneOf, split into
// the object keywords beside the choice and the choice itself.
struct ObjectBranchChoice {
  // A fresh keyword set located "<nested-object-choice-sibling>" holding the
  // branch's type (when present) and a copy of its object keywords.
  Schema base;
  // True when the choice is the branch's oneOf, false for its anyOf.
  bool is_one_of = false;
  // The choice's branches, borrowed from the input node.
  std::span<const Schema> choices;
};

// Recognises a keyword set with type absent or only object, no const/enum,
// no array/string/number group, empty allOf, no not, object keywords without
// patternProperties, dependencies or propertyNames, and exactly one of anyOf
// and oneOf non-empty. None otherwise. The result borrows from `branch`.
std::optional<ObjectBranchChoice> object_branch_with_single_choice(const Schema& branch);

}  // namespace kestrix::json_schema::combinators
