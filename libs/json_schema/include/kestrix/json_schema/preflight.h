// Cheap checks on the raw schema document before it is loaded: nesting
// depth, a size limit, and, in the JSON string compatibility mode, pairwise
// disjointness of the property-name patterns of every patternProperties
// object. Failures are plain messages without a location prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

// Counters of one document; every addition saturates at the largest u64.
struct SchemaSizeMetrics {
  std::uint64_t nodes = 0;        // JSON values, the root included
  std::uint64_t objects = 0;
  std::uint64_t arrays = 0;
  std::uint64_t refs = 0;         // members named "$ref"
  std::uint64_t definitions = 0;  // members of objects under "definitions" / "$defs"
  std::uint64_t any_of_branches = 0;
  std::uint64_t one_of_branches = 0;
  std::uint64_t all_of_branches = 0;

  friend bool operator==(const SchemaSizeMetrics&, const SchemaSizeMetrics&) = default;
};

// The loader's depth check (`check_document_depth`): fails with "#: JSON
// nesting exceeds the depth limit of 256" when arrays and objects nest deeper
// than kMaxJsonNestingDepth. Walks without recursion, so any document is
// checked safely; every other pass over the raw document relies on it having
// run.
SchemaResult<void> check_schema_depth(const Json& document);

// Adds the counts of `value` and everything below it. Member names are
// compared exactly wherever they stand (inside "properties" and "enum" too).
void collect_metrics(const Json& value, SchemaSizeMetrics& metrics);

// KESTRIX_JSON_SCHEMA_MAX_NODES text: trimmed; empty gives the default;
// otherwise a positive decimal u64 with an optional "+", or "{var} must be a
// positive integer node limit, got {untrimmed value in debug form}".
SchemaResult<std::uint64_t> parse_max_nodes_limit(std::string_view text);

// Passes at once when KESTRIX_JSON_SCHEMA_ALLOW_LARGE is on; otherwise counts
// the document and fails with "schema too large: nodes=..." past the limit.
// Both variables are read on every call.
SchemaResult<void> check_schema_size(const Json& document);

// Depth first, stopping at the first failure: every object's
// "patternProperties" member (found by name wherever it stands) goes through
// check_pattern_properties_object before the object's members are walked.
// All pairs of one document share one work budget
// (kPatternDocumentWorkBudget); once it is spent, every further pair is
// reported as undecidable.
SchemaResult<void> walk_schema_for_pattern_properties(const Json& value);

// Passes unless `value` is an object with two or more members whose
// patterns (after preprocess_ascii_shorthand, read as unanchored searches)
// some name matches in two of them. Messages:
//   "invalid patternProperties regex {debug name}: {reason}" (every pattern
//   is read before any pair is tested);
//   "can't determine if patternProperty regexes /{}/ and /{}/ are disjoint: {reason}"
//   (a pattern the analysis cannot express, such as a look-ahead);
//   "can't determine if patternProperty regexes /{}/ and /{}/ are disjoint"
//   (the work budget ran out);
//   "patternProperty regexes /{}/ and /{}/ are not disjoint".
SchemaResult<void> check_pattern_properties_object(const Json& value);

// True when some object has a "patternProperties" member whose value is an
// object with both an "additionalProperties" and a "type" member: a property
// declared under the name "patternProperties", as schema-props documents of
// cluster APIs do; the walk would take those two keywords for overlapping
// patterns, so the disjointness check is skipped for such documents.
bool contains_kubernetes_schema_props_pattern_overlap(const Json& value);

// The preflight in its order: depth, size, then (compatibility mode and no
// schema-props shape) the pattern walk. The size check runs before the
// quadratic pattern work so that oversized documents never reach it.
SchemaResult<void> preflight_schema(const Json& document, JsonStringCompatMode mode);

// \d and \w become ASCII classes ("[0-9]", "[A-Za-z0-9_]", bare ranges inside
// a class); every other escape and character is copied unchanged.
std::string preprocess_ascii_shorthand(std::string_view pattern);

}  // namespace kestrix::json_schema
