// Does a JSON value satisfy a schema? Decides which "const" and "enum"
// literals a keyword set may emit: a validator over the keywords the schema
// tree holds. Local references are followed through a resolver with a cycle
// guard (a reference met again while it is being checked counts as
// satisfied); the check fails only where a reference cannot be resolved or a
// regular expression cannot be compiled. A value and a schema that merely
// disagree give false, never an error.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

// A reference resolved: its normalised text (the cycle-guard key) and the
// target node, which must outlive the check.
struct ResolvedLiteralRef {
  std::string key;
  const Schema* target = nullptr;
};
// Normalises and resolves one reference text; the lowerer supplies it from
// its reference table. Errors are returned unchanged by the checks.
using LiteralRefResolver = std::function<SchemaResult<ResolvedLiteralRef>(std::string_view ref_text)>;

// Nesting of schema nodes and values followed by one check. Cycles are cut
// by the guard, so only pathological documents reach it; it keeps the
// recursion off the end of the stack.
inline constexpr std::size_t kMaxLiteralCheckDepth = 512;

// The keyword-set check with enum membership checked.
SchemaResult<bool> json_literal_satisfies_assertions(const Json& value, const SchemaAssertions& assertions,
                                                     const LiteralRefResolver& resolve);
// The same, ignoring this keyword set's own "enum" (used when filtering the
// members of that "enum"); keyword sets below still check theirs.
SchemaResult<bool> json_literal_satisfies_assertions_without_enum_membership(const Json& value,
                                                                             const SchemaAssertions& assertions,
                                                                             const LiteralRefResolver& resolve);
// The node check (true, false, reference or keyword set).
SchemaResult<bool> json_literal_satisfies_schema(const Json& value, const Schema& schema,
                                                 const LiteralRefResolver& resolve);

// Number keywords only; a value that is not a number gives true.
bool number_value_satisfies_schema(const Json& value, const NumberSchema& number);

}  // namespace kestrix::json_schema
