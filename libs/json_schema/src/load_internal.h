// Private declarations of the loader shared by its three source files: the
// document level (load_document.cpp), keyword reading (load_keywords.cpp) and
// the tree rewrites applied while loading (load_rewrites.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema::detail {

// Lists of at least this many members (definitions objects, schema arrays)
// load on the fork-join pool.
inline constexpr std::size_t kParallelLoadThreshold = 16;

// load_schema_at without the up-front depth check: for values inside a
// document whose depth was already checked.
SchemaResult<Schema> load_schema_unchecked(const Json& value, std::string_view location);

SchemaResult<SchemaAssertions> load_assertions_unchecked(const Json& object, std::string_view location);

// "{location}/{segment}" with the segment escaped as a pointer token.
std::string child_location(std::string_view location, std::string_view member_name);

// Runs load(i) for i in [0, n), in parallel on the pool when `parallel`, and
// returns the results in index order, or the error of the lowest failing
// index (so the outcome never depends on scheduling).
template <class T>
using IndexedLoad = std::function<SchemaResult<T>(std::size_t)>;
SchemaResult<std::vector<Schema>> load_indexed_schemas(std::size_t n, bool parallel, const IndexedLoad<Schema>& load);
SchemaResult<std::vector<std::vector<SchemaDefinition>>> load_indexed_definition_groups(
    std::size_t n, bool parallel, const IndexedLoad<std::vector<SchemaDefinition>>& load);

// --- Rewrites ----------------------------------------------------------------

// A "$ref" r beside other keywords: a plain Ref when the siblings gave an
// empty keyword set, else allOf [Ref, siblings at "{loc}/<ref-siblings>"].
Schema reference_with_siblings(std::string_view location, std::string ref, SchemaAssertions siblings);

// The reference text when the keyword set is exactly allOf [a Ref].
std::optional<std::string> singleton_all_of_ref_without_siblings(const SchemaAssertions& assertions);

// The check run on a freshly loaded oneOf list: keeps, wraps or refuses it.
// `location` is that of the object holding the oneOf.
SchemaResult<void> check_mixed_ref_one_of(std::vector<Schema>& branches, std::string_view location);
void normalize_mixed_ref_one_of_branches(std::vector<Schema>& branches);
bool one_of_can_defer_local_ref_disjoint_family_proof(const std::vector<Schema>& branches);

}  // namespace kestrix::json_schema::detail
