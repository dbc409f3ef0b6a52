// The combinator lowerings: allOf, anyOf and oneOf turned into grammar
// expressions (the Lowerer members in lowerer.h, one file each: all_of.cpp,
// any_of.cpp, one_of.cpp) and the schema predicates and branch rewrites only
// they use.
//
// A grammar cannot intersect arbitrary languages nor count how many branches
// a document matches, so each lowering first tries to rewrite the combinator
// on the schema tree into one ordinary schema or one object grammar, and only
// then falls back to the lowered branches: an intersection when that is safe
// at terminal level, otherwise an alternation (a deliberate widening, listed
// in the README).
//
// Every function here reads the schema tree and returns fresh values; none
// changes its input.
//
// Private to the importer.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/ast.h"

namespace kestrix::json_schema::combinators {

// Location of the keyword set that carries an allOf node's own keywords as
// one more branch of the allOf.
inline constexpr const char* kAllOfSiblingsLocation = "<allOf-siblings>";
// Location of the keyword set that carries an anyOf/oneOf node's own keywords
// into each of its branches.
inline constexpr const char* kCombinatorSiblingsLocation = "<combinator-siblings>";

// ---- branch preparation (src/combinators/branches.cpp) --------------------

// `branch` combined with the node's sibling keywords: the branch itself when
// there are none; the branch typed "object" when the siblings say nothing but
// "type": "object" and the branch can take that type
// (push_object_only_type_into_branch); otherwise allOf [siblings, branch].
Schema branch_with_siblings(Schema branch, std::optional<Schema> siblings);

// A copy of `branch` with "type": ["object"] when it is a keyword set without
// const/enum, with "type" absent or only object, and with an object group or a
// non-empty allOf/anyOf/oneOf; nullopt otherwise. An empty "type" list admits
// no value and does not qualify.
std::optional<Schema> push_object_only_type_into_branch(const Schema& branch);

// The node's keywords other than allOf/anyOf/oneOf/not, as a keyword set at
// kCombinatorSiblingsLocation; nullopt when they hold no type, const, enum or
// keyword group.
std::optional<Schema> sibling_assertion_schema(const SchemaAssertions& node);

// ---- allOf (src/combinators/all_of.cpp) -----------------------------------

// Drops the branches that only say "a string" when another branch constrains
// strings; order kept.
std::vector<Schema> drop_vacuous_string_branches(std::vector<Schema> branches);

// Drops the untyped branches holding a single keyword group of a family that
// the explicit type intersection excludes. nullopt when that intersection is
// present and empty: the allOf admits nothing.
std::optional<std::vector<Schema>> drop_vacuous_untyped_family_branches(std::vector<Schema> branches);

// The intersection of the "type" lists of the keyword-set branches that have
// one; nullopt when none has. Ordered as SchemaType is.
std::optional<std::set<SchemaType>> explicit_all_of_type_intersection(std::span<const Schema> branches);

// Removes the keyword groups whose family "type" does not list.
void prune_assertion_families_to_types(SchemaAssertions& keywords);

// Whether `expr` may take part in an intersection at terminal level: it
// reaches only terminal rules (or the JSON builtin terminals) and no special
// token, separated sequence or inline automaton.
bool all_of_intersection_terminal_safe(const grammar::GrammarExpr& expr, std::span<const grammar::NamedRule> rules);

// ---- anyOf (src/combinators/any_of.cpp) -----------------------------------

// Whether the schema is a "$ref" or holds one in its allOf/anyOf/oneOf/not,
// recursively (property and item schemas are not searched).
bool schema_contains_ref(const Schema& schema);

// Whether an anyOf of two or more plain open objects accepts every object:
// no property name is listed by every branch.
bool open_object_any_of_covers_json_object(std::span<const Schema> branches);

// ---- oneOf (src/combinators/one_of.cpp) -----------------------------------

// Families of the inline oneOf branches; the four primitive ones carry the
// SchemaType code of their type.
inline constexpr std::uint8_t kFamilyBoolean = 1;
inline constexpr std::uint8_t kFamilyString = 4;
inline constexpr std::uint8_t kFamilyNumber = 5;
inline constexpr std::uint8_t kFamilyInteger = 6;
inline constexpr std::uint8_t kFamilyArray = 7;
inline constexpr std::uint8_t kFamilyObject = 8;
inline constexpr std::uint8_t kFamilyNull = 9;
inline constexpr std::uint8_t kFamilyUnsupported = 255;

std::uint8_t supported_inline_branch_family(const Schema& branch);
std::uint8_t value_primitive_type(const Json& value);
bool singleton_string_literals_are_distinct(std::span<const std::string> literals);

}  // namespace kestrix::json_schema::combinators
