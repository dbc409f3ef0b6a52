// Loading a JSON Schema document into the schema tree.
//
// The import runs two steps over the parsed document: a feature scan that
// never fails (what the document uses: references, oneOf, definitions, local
// ids), then the load proper, which builds the root, every "$defs" and
// "definitions" member, every local "$id" alias and every "#/" reference
// target, each keyed by the text a reference would use. References stay
// unresolved leaves; the lowering looks them up among these entries.
//
// Every failure is a SchemaImportError "{location}: {message}" naming the
// offending node. Documents nested deeper than kMaxJsonNestingDepth are
// refused up front with kDepthLimitMessage, so no later walk can overflow.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::json_schema {

struct DocumentFeatures {
  // Every string value of a "$ref" key where a schema stands. The values of
  // "const", "enum", "default" and "examples" are data and are not scanned:
  // a "$ref" member inside them is not a reference.
  std::set<std::string> refs;
  bool has_one_of = false;
  bool has_definitions = false;
  bool has_local_ids = false;

  friend bool operator==(const DocumentFeatures&, const DocumentFeatures&) = default;
};

// Walks the whole value (iteratively, so any depth is safe) and sets the
// flags it finds; flags are only ever set. `is_root` is true only for the
// document root, where an id ending in "#" also counts as local.
void scan_document_features_inner(const Json& value, bool is_root, DocumentFeatures& features);

// The message (after "{location}: ") for a document nested too deeply.
std::string depth_limit_message();

// The whole-document check the loader runs first: "#: {depth_limit_message}"
// when arrays and objects nest deeper than kMaxJsonNestingDepth.
SchemaResult<void> check_document_depth(const Json& root);

// Loads the document (root at "#") with the features of a scan of the
// original document. Definitions objects of 16 or more members and schema
// arrays of 16 or more elements load on the fork-join pool; the result is
// the same as a sequential load, and when several members fail the one
// earliest in document order is reported.
SchemaResult<SchemaDocument> load_document_with_features(const Json& root, const DocumentFeatures& features);

// Scan and load in one call, for callers that need no coercion in between.
SchemaResult<SchemaDocument> load_document(const Json& root);

// One schema value at one location (a boolean or an object, recursively).
// Checks the value's depth first, like the document load.
SchemaResult<Schema> load_schema_at(const Json& value, std::string_view location);

// The keyword set of one schema object, without the reference rewrites
// that load_schema_at applies around it.
SchemaResult<SchemaAssertions> load_assertions(const Json& object, std::string_view location);

}  // namespace kestrix::json_schema
