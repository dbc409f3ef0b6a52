// allOf distribution over one choice of objects.
//
// An allOf whose branches are objects except for one anyOf/oneOf of objects
// means the same as a choice of allOfs:
//   allOf [A, B, anyOf [C1, C2]]  ==  anyOf [allOf [A, B, C1], allOf [A, B, C2]]
// Rewriting it that way leaves, in every variant, only object branches that
// the object merges can combine, and the choice itself lowers as object
// variants. Two shapes are recognised: the choice as an allOf branch of its
// own (Lowerer::distribute_all_of_over_single_object_choice) and the choice
// inside an object branch beside that branch's own object keywords
// (Lowerer::distribute_all_of_over_nested_object_choice). Those, and the two
// reference-following helpers they share, are Lowerer members because they
// follow $refs through the lowerer; this header holds the rest.
//
// Only one choice is ever distributed per call, so the number of variants is
// the number of the choice's alternatives and never a product of choices.
//
// Private to the importer.
#pragma once

#include <span>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema::combinators {

// Locations of the variants the distributions build.
inline constexpr const char* kDistributedSingleChoiceLocation = "<distributed-allOf-anyOf>";
inline constexpr const char* kDistributedNestedChoiceLocation = "<distributed-allOf-nested-object-choice>";

// References resolved at most along one chain by the object-like tests: a
// schema still a $ref after this many steps does not count as object-like.
inline constexpr std::size_t kMaxDistributionRefDepth = 4;

using AllOfDistribution = Lowerer::AllOfDistribution;

// Whether the object views (object_like_schema) of all the schemas can be
// merged without two schemas disagreeing about one property: every schema
// has a keyword-set object view; views with object keywords have no
// patternProperties, dependencies or propertyNames, agree on the kind of
// additionalProperties (a schema one shape-equivalent to the first), and
// give a shared property name shape-equivalent schemas. True for no schemas.
bool object_like_all_of_properties_are_compatible(std::span<const Schema> schemas);

}  // namespace kestrix::json_schema::combinators
