// The importer's one error and its result record.
#pragma once

#include <cstdint>
#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::json_schema {

// A failed import. The message is the whole error: callers hand it on
// unchanged.
struct SchemaImportError {
  std::string message;

  SchemaImportError() = default;
  explicit SchemaImportError(std::string text) : message(std::move(text)) {}

  // "{location}: {message}", the location being a schema node's JSON-pointer
  // text such as "#/properties/a".
  template <class M>
  static SchemaImportError at(std::string_view location, const M& message) {
    return SchemaImportError(fmt::format("{}: {}", location, message));
  }

  friend bool operator==(const SchemaImportError&, const SchemaImportError&) = default;
};

template <class T>
using SchemaResult = base::Result<T, SchemaImportError>;

inline base::Err<SchemaImportError> schema_err(std::string message) {
  return base::Err<SchemaImportError>{SchemaImportError(std::move(message))};
}

// What the string lowering records about a property-name predicate and about
// the rule it produced. The string lowering fills them in; until then they
// carry no fields.
// The lowering interns predicates in a sorted map, so both are ordered.
struct JsonNamePredicateProvenance {
  friend bool operator==(const JsonNamePredicateProvenance&, const JsonNamePredicateProvenance&) = default;
  friend auto operator<=>(const JsonNamePredicateProvenance&, const JsonNamePredicateProvenance&) = default;
};
struct JsonNameRuleProvenance {
  friend bool operator==(const JsonNameRuleProvenance&, const JsonNameRuleProvenance&) = default;
  friend auto operator<=>(const JsonNameRuleProvenance&, const JsonNameRuleProvenance&) = default;
};

struct JsonNameProvenanceSidecar {
  // The position of an entry is its 32-bit id.
  std::vector<JsonNamePredicateProvenance> predicates;
  std::map<std::string, JsonNameRuleProvenance> rule_provenance;

  // Keeps every predicate (ids keep their meaning) and the rule entries that
  // name a terminal of `grammar`.
  JsonNameProvenanceSidecar projected_to_named_grammar(const grammar::NamedGrammar& grammar) const;

  friend bool operator==(const JsonNameProvenanceSidecar&, const JsonNameProvenanceSidecar&) = default;
};

struct JsonSchemaNamedGrammar {
  grammar::NamedGrammar grammar;
  JsonNameProvenanceSidecar name_provenance;
};

}  // namespace kestrix::json_schema
