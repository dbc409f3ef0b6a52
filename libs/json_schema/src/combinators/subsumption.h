// Schema subsumption: whether one schema accepts every value another accepts.
//
// The anyOf lowering drops a branch that another branch already covers. The
// test itself is Lowerer::schema_subsumes (kestrix/json_schema/lowerer.h),
// a member because it resolves $refs through the lowerer; this header holds
// the shape tests its routes use. All of them are syntactic and
// conservative: a negative answer only means the route does not apply.
#pragma once

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema::combinators {

using json_schema::SchemaSubsumptionVisited;

// The object keywords of a schema that has nothing else: a keyword set with
// no const, enum, array/string/number keywords, not or combinators, a type
// absent or listing only object (an empty list, which admits nothing, does
// not count), and object keywords present. nullptr otherwise, and for $refs and boolean schemas.
const ObjectSchema* object_branch(const Schema& schema);

// A keyword set that is a non-empty anyOf and nothing else.
bool pure_any_of_assertions(const SchemaAssertions& keywords);

// The string keywords of a keyword set that is "type: string" (present,
// non-empty, listing only string) with string keywords present
// and nothing else. nullptr otherwise.
const StringSchema* broad_string_assertions(const SchemaAssertions& keywords);

}  // namespace kestrix::json_schema::combinators
