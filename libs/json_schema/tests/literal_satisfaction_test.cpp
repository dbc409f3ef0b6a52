// Literal satisfaction: which "const"/"enum" values a keyword set admits,
// the reference cycle guard, and the errors of unresolvable references and
// uncompilable patterns.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/literal_satisfaction.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

SchemaDocument load_doc(const std::string& text) {
  auto r = load_document(Json::parse(text));
  if (!r.ok()) ADD_FAILURE() << r.error().message;
  return r.ok() ? std::move(r.value()) : SchemaDocument{};
}

// References resolve among the document's root, definitions and aliases,
// keyed by their exact text.
LiteralRefResolver resolver_for(const SchemaDocument& doc) {
  return [&doc](std::string_view text) -> SchemaResult<ResolvedLiteralRef> {
    if (text == "#") return ResolvedLiteralRef{"#", &doc.root};
    for (const auto* list : {&doc.definitions, &doc.id_aliases}) {
      for (const SchemaDefinition& d : *list) {
        if (d.pointer == text) return ResolvedLiteralRef{std::string(text), &d.schema};
      }
    }
    return schema_err(fmt::format("unsupported or unresolved local $ref {}", base::quote_debug(text)));
  };
}

enum class Entry { WithEnum, WithoutEnum };

TEST(LiteralSatisfaction, KeywordSetsAdmitExactlyTheirValues) {
  struct Case {
    const char* schema;
    const char* value;
    bool expected;
    Entry entry = Entry::WithEnum;
  };
  const Case cases[] = {
      {R"({"type": "integer"})", "1", true},
      {R"({"type": "integer"})", "2.0", true},
      {R"({"type": "integer"})", "2.5", false},
      {R"({"type": "integer"})", "\"1\"", false},
      {R"({"type": "number"})", "5", true},
      {R"({"type": []})", "null", false},
      {R"({"minimum": 3, "exclusiveMinimum": true})", "3", false},
      {R"({"minimum": 3, "exclusiveMinimum": true})", "3.5", true},
      {R"({"minimum": 3, "exclusiveMinimum": false})", "3", true},
      {R"({"minimum": 5, "exclusiveMinimum": 3})", "4", false},
      {R"({"maximum": -1})", "-1", true},
      {R"({"exclusiveMaximum": -1})", "-1", false},
      {R"({"multipleOf": 0.1})", "0.3", true},
      {R"({"multipleOf": 2})", "3", false},
      {R"({"multipleOf": 2})", "-4", true},
      // A value far below a large multiple is no multiple of it.
      {R"({"multipleOf": 1e18})", "9", false},
      {R"({"multipleOf": 1e18})", "0", true},
      {R"({"multipleOf": 1e18})", "-2000000000000000000", true},
      {R"({"multipleOf": 0.1})", "1e-12", false},
      // 2^53 + 3 is not a multiple of 3; the nearest double (2^53 + 4) is.
      {R"({"multipleOf": 3})", "9007199254740995", false},
      {R"({"multipleOf": 3})", "18446744073709551615", true},
      {R"({"minimum": 5})", "\"x\"", true},
      {R"({"minLength": 2})", "\"\u00e9\"", false},
      {R"({"maxLength": 1})", "\"\u00e9\"", true},
      {R"({"pattern": "^a+$"})", "\"aa\"", true},
      {R"({"pattern": "b"})", "\"abc\"", true},
      {R"({"pattern": "^b"})", "\"abc\"", false},
      {R"({"enum": [1.0]})", "1", false},
      {R"({"enum": [{"b": 2, "a": 1}]})", R"({"a": 1, "b": 2})", true},
      {R"({"const": [1, 2]})", "[2, 1]", false},
      {R"({"properties": {"a": {"type": "string"}}, "additionalProperties": false})", R"({"a": "x", "b": 1})", false},
      {R"({"properties": {"a": {"type": "string"}}, "additionalProperties": false})", R"({"a": "x"})", true},
      {R"({"patternProperties": {"^n": {"type": "number"}}, "additionalProperties": false})", R"({"n1": 1})", true},
      {R"({"patternProperties": {"^n": {"type": "number"}}})", R"({"n1": "x"})", false},
      {R"({"additionalProperties": {"type": "string"}})", R"({"a": 1})", false},
      {R"({"required": ["a"], "minProperties": 1})", R"({"b": 1})", false},
      {R"({"type": "object", "dependencies": {"a": ["b"]}})", R"({"a": 1})", false},
      {R"({"type": "object", "dependencies": {"a": ["b"]}})", R"({"c": 1})", true},
      {R"({"propertyNames": {"maxLength": 2}})", R"({"abc": 1})", false},
      {R"({"prefixItems": [{"type": "string"}], "items": {"type": "number"}})", R"(["x", 1, 2])", true},
      {R"({"prefixItems": [{"type": "string"}], "items": {"type": "number"}})", R"(["x", "y"])", false},
      {R"({"minItems": 2})", "[1]", false},
      {R"({"maxItems": 1})", "[1, 2]", false},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", "1", false},
      {R"({"oneOf": [{"type": "number"}, {"type": "integer"}]})", "1.5", true},
      {R"({"anyOf": [{"type": "null"}, {"minimum": 10}]})", "5", false},
      {R"({"allOf": [true, {"type": "string"}]})", "5", false},
      {R"({"not": {"type": "string"}})", "\"s\"", false},
      {R"({"not": {"type": "string"}})", "1", true},
      {R"({"$defs": {"n": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/n"}]}}, "minimum": 0, "allOf": [{"$ref": "#/$defs/n"}]})",
       "5", true},
      {R"({"$defs": {"s": {"type": "string"}}, "properties": {"a": {"$ref": "#/$defs/s"}}})", R"({"a": 1})", false},
      {R"({"enum": ["a"], "minLength": 2})", "\"bc\"", true, Entry::WithoutEnum},
      {R"({"enum": ["a"], "minLength": 2})", "\"b\"", false, Entry::WithoutEnum},
      {R"({"enum": ["a"], "minLength": 2})", "\"bc\"", false},
      {R"({"items": {"enum": [1]}})", "[2]", false, Entry::WithoutEnum},
      {R"({"items": {"enum": [1]}})", "[2]", false},
  };
  for (const Case& c : cases) {
    const SchemaDocument doc = load_doc(c.schema);
    const SchemaAssertions* a = doc.root.as_assertions();
    ASSERT_NE(a, nullptr) << c.schema;
    const Json value = Json::parse(c.value);
    const auto r = c.entry == Entry::WithEnum
                       ? json_literal_satisfies_assertions(value, *a, resolver_for(doc))
                       : json_literal_satisfies_assertions_without_enum_membership(value, *a, resolver_for(doc));
    ASSERT_TRUE(r.ok()) << c.schema << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.expected) << c.schema << " with " << c.value;
  }
}

TEST(LiteralSatisfaction, ErrorsOfReferencesAndPatterns) {
  struct Case {
    const char* schema;
    const char* value;
    const char* message_prefix;
  };
  const Case cases[] = {
      {R"({"minimum": 0, "allOf": [{"$ref": "#/$defs/missing"}]})", "1", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {R"({"pattern": "("})", "\"x\"", R"(invalid string pattern "(": )"},
      {R"({"patternProperties": {"[": true}})", R"({"a": 1})", R"(invalid patternProperties regex "[": )"},
      // A failing earlier step decides before the broken pattern is compiled.
      {R"({"type": "null", "pattern": "("})", "\"x\"", nullptr},
  };
  for (const Case& c : cases) {
    const SchemaDocument doc = load_doc(c.schema);
    const SchemaAssertions* a = doc.root.as_assertions();
    ASSERT_NE(a, nullptr) << c.schema;
    const auto r = json_literal_satisfies_assertions(Json::parse(c.value), *a, resolver_for(doc));
    if (c.message_prefix == nullptr) {
      ASSERT_TRUE(r.ok()) << c.schema << ": " << r.error().message;
      EXPECT_FALSE(r.value());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.schema;
    EXPECT_EQ(r.error().message.rfind(c.message_prefix, 0), 0u) << r.error().message;
  }
}

TEST(LiteralSatisfaction, NumberKeywordsOnTheIntegerCopy) {
  NumberSchema integer;
  integer.integer = true;
  integer.minimum = -3;
  integer.maximum = 3;
  EXPECT_TRUE(number_value_satisfies_schema(Json::parse("-3"), integer));
  EXPECT_TRUE(number_value_satisfies_schema(Json::parse("2.0"), integer));
  EXPECT_FALSE(number_value_satisfies_schema(Json::parse("2.5"), integer));
  EXPECT_FALSE(number_value_satisfies_schema(Json::parse("4"), integer));
  EXPECT_TRUE(number_value_satisfies_schema(Json::parse("\"text\""), integer));
}

// The lowerer's entry points resolve through its own reference table.
TEST(LiteralSatisfaction, LowererResolvesThroughItsReferenceTable) {
  const SchemaDocument doc = load_doc(
      R"({"$defs": {"pos": {"minimum": 1}, "list": {"anyOf": [{"type": "null"}, {"items": {"$ref": "#/$defs/list"}}]}},
          "type": ["integer", "array", "null"], "allOf": [{"$ref": "#/$defs/pos"}, {"$ref": "#/$defs/list"}]})");
  Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, false);
  const SchemaAssertions& root = *doc.root.as_assertions();
  struct Case {
    const char* value;
    bool expected;
  };
  for (const Case& c : {Case{"2", true}, Case{"0", false}, Case{"[[null]]", true}, Case{"null", true}}) {
    const auto r = lowerer.json_literal_satisfies_assertions(Json::parse(c.value), root);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), c.expected) << c.value;
  }
  const SchemaDocument missing = load_doc(R"({"minimum": 0, "allOf": [{"$ref": "#/$defs/none"}]})");
  Lowerer other = Lowerer::new_with_name_provenance(missing, JsonSchemaConfig{}, false);
  const auto r = other.json_literal_satisfies_assertions(Json(1), *missing.root.as_assertions());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, R"(unsupported or unresolved local $ref "#/$defs/none")");
}

}  // namespace
}  // namespace kestrix::json_schema
