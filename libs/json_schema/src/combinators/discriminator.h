// Singleton string discriminators.
//
// A common oneOf lists object branches that are alike except for one
// required property whose value is a fixed string that differs from branch
// to branch. Such a choice is one object whose discriminator property takes
// one of the literals, so the object's other keywords are written once
// instead of once per branch. The merges here build that one object; the
// predicates tell the allOf and oneOf lowerings whether a choice of objects
// has that shape. The two merges that resolve "$ref"s are Lowerer members
// (lowerer.h, src/combinators/discriminator.cpp).
//
// Private to the importer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "kestrix/json_schema/ast.h"

namespace kestrix::json_schema::combinators {

// An object the merges can work on: no patternProperties, propertyNames or
// dependencies, minProperties 0, no maxProperties, and every required name
// declared among its properties.
bool is_singleton_string_discriminator_object_candidate(const ObjectSchema& object);

// Whether two candidates agree on everything but their property schemas:
// additionalProperties, required, dependencies, property counts, and the
// property names in the same order.
bool singleton_string_discriminator_object_metadata_matches(const ObjectSchema& a, const ObjectSchema& b);

// The objects merged into one whose properties agree in shape except for
// exactly the places that became a choice of string literals; with the number
// of such places ("varying count"). `merge_required`: whether required
// properties may become literal choices at this level.
std::optional<std::pair<ObjectSchema, std::size_t>> merge_singleton_string_discriminator_objects(
    std::span<const ObjectSchema> objects, bool merge_required);

// Plain object branches that differ only in one required property holding a
// distinct unconstrained string literal in each: one object with that
// property as an enum of the literals.
std::optional<ObjectSchema> try_merge_required_singleton_property_one_of_objects(std::span<const Schema> branches);

// The object of a property schema that may hold a nested discriminator.
std::optional<ObjectSchema> singleton_string_discriminator_child_object(const Schema& schema);

// The name and literal of the one required property whose schema is an
// unconstrained string literal; nullopt when there is none or several.
std::optional<std::pair<std::string, std::string>> required_singleton_string_discriminator_property(
    const ObjectSchema& object);

// Whether every branch is an object with a discriminator, all under the same
// name and with pairwise distinct literals.
bool object_choice_branches_have_singleton_discriminator(std::span<const Schema> branches);

// The one string a schema admits when it says nothing else that matters
// (vacuous string keywords allowed; an allOf of such members agreeing on one
// literal counts).
std::optional<std::string> extract_singleton_string_literal(const Schema& schema);

// The same, strictly: a bare string const or one-string enum, no string
// keywords at all.
std::optional<std::string> extract_unconstrained_singleton_string_literal(const Schema& schema);

}  // namespace kestrix::json_schema::combinators
