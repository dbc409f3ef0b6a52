// The two document-wide scans, on schema trees built by the loader.
#include <gtest/gtest.h>

#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

SchemaDocument load(const char* text) {
  auto doc = load_document(Json::parse(text));
  if (!doc.ok()) ADD_FAILURE() << doc.error().message << " in " << text;
  return doc.ok() ? std::move(doc).value() : SchemaDocument{};
}

using Counts = std::map<JsonPatternPartitionKey, std::uint64_t>;

JsonPatternPartitionKey key(const char* pattern, std::optional<std::uint64_t> max_length = std::nullopt) {
  JsonPatternPartitionKey k;
  k.pattern = pattern;
  k.max_length = max_length;
  return k;
}

Counts count(const char* text) {
  const SchemaDocument doc = load(text);
  Counts counts;
  collect_pattern_property_key_counts(doc.root, counts);
  for (const auto& definition : doc.definitions) collect_pattern_property_key_counts(definition.schema, counts);
  return counts;
}

TEST(PatternPropertyKeyCounts, CountsFixedPropertiesOnly) {
  struct Case {
    const char* what;
    const char* schema;
    Counts counts;
  };
  const Case cases[] = {
      {"two objects, one key",
       R"({"properties": {"a": {"pattern": "^[a-z]+$"},
                          "o": {"properties": {"b": {"type": "string", "pattern": "^[a-z]+$"}}}}})",
       {{key("^[a-z]+$"), 2}}},
      {"maxLength splits the key",
       R"({"properties": {"a": {"pattern": "^[a-z]+$"},
                          "o": {"properties": {"b": {"pattern": "^[a-z]+$", "maxLength": 5}}}}})",
       {{key("^[a-z]+$"), 1}, {key("^[a-z]+$", 5), 1}}},
      {"a reference is not walked into",
       R"({"properties": {"a": {"$ref": "#/$defs/p"}}, "$defs": {"p": {"pattern": "x"}}})", {}},
      {"pattern property values walked, not counted",
       R"({"patternProperties": {"^k": {"pattern": "p",
                                        "properties": {"in": {"pattern": "q"}}}}})",
       {{key("q"), 1}}},
      {"inside not and items and anyOf",
       R"({"not": {"properties": {"n": {"pattern": "p"}}},
           "items": {"properties": {"i": {"pattern": "p"}}},
           "anyOf": [{"properties": {"x": {"pattern": "p"}}}]})",
       {{key("p"), 3}}},
      {"a root pattern does not count", R"({"pattern": "p"})", {}},
      {"a true root", "true", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.schema), c.counts) << c.what;
}

struct Exclusions {
  std::set<std::string> names;
  std::set<std::string> patterns;
  friend bool operator==(const Exclusions&, const Exclusions&) = default;
};

Exclusions exclusions(const char* text) {
  const SchemaDocument doc = load(text);
  Exclusions out;
  collect_shared_ap_exclusions_from_schema(doc.root, out.names, out.patterns);
  return out;
}

TEST(SharedAdditionalPropertyExclusions, CollectsOpenObjectsOnly) {
  struct Case {
    const char* what;
    const char* schema;
    Exclusions expected;
  };
  const Case cases[] = {
      {"closed object, nested open one",
       R"({"additionalProperties": false, "required": ["r"],
           "properties": {"a": {"properties": {"b": true}}}})",
       {{"b"}, {}}},
      {"closed but with a pattern property is open",
       R"({"additionalProperties": false, "required": ["r"], "properties": {"a": true},
           "patternProperties": {"^x": true}})",
       {{"a", "r"}, {"^x"}}},
      {"required without a property entry", R"({"required": ["z", "y"], "properties": {"a": true}})",
       {{"a", "y", "z"}, {}}},
      {"not is ignored", R"({"not": {"properties": {"n": true}}})", {}},
      {"additional schema, items and allOf walked",
       R"({"additionalProperties": {"properties": {"ap": true}},
           "items": {"properties": {"it": true}},
           "allOf": [{"properties": {"al": true}}]})",
       {{"al", "ap", "it"}, {}}},
      {"a false root", "false", {}},
  };
  for (const auto& c : cases) {
    const Exclusions got = exclusions(c.schema);
    EXPECT_EQ(got.names, c.expected.names) << c.what;
    EXPECT_EQ(got.patterns, c.expected.patterns) << c.what;
  }
}

}  // namespace
}  // namespace kestrix::json_schema
