#include <gtest/gtest.h>

#include <string>

#include "kestrix/json_schema/load.h"

namespace kestrix::json_schema {
namespace {

SchemaResult<Schema> load(const std::string& text, const char* location = "#") {
  return load_schema_at(Json::parse(text), location);
}

Schema load_ok(const std::string& text, const char* location = "#") {
  auto r = load(text, location);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().message;
    return Schema::make_false("<load failed>");
  }
  return std::move(r).value();
}

// A copy, so that binding it to a reference extends its life past the
// temporary schema it came from.
SchemaAssertions keywords(const Schema& s) { return s.as_assertions() ? *s.as_assertions() : SchemaAssertions{}; }

TEST(LoadKeywords, RefusedInputsGiveExactMessages) {
  struct Case {
    const char* schema;
    const char* message;
  };
  const Case cases[] = {
      {"3", "#: schema must be a boolean or object"},
      {R"("string")", "#: schema must be a boolean or object"},
      {R"({"properties": {"a": 3}})", "#/properties/a: schema must be a boolean or object"},
      {R"({"properties": {"a/b~": null}})", "#/properties/a~1b~0: schema must be a boolean or object"},
      {R"({"properties": []})", "#: properties must be an object"},
      {R"({"contains": {}, "type": "array", "minContains": 1})", R"(#: Unimplemented keys: ["contains", "minContains"])"},
      {R"({"$ref": "#/$defs/a", "unevaluatedProperties": false})", R"(#: Unimplemented keys: ["unevaluatedProperties"])"},
      {R"({"dependentSchemas": {}, "maxContains": 2, "unevaluatedItems": true})",
       R"(#: Unimplemented keys: ["dependentSchemas", "maxContains", "unevaluatedItems"])"},
      {R"({"type": 5})", "#: type must be a string or string array"},
      {R"({"type": ["string", 1]})", "#: type[1] must be a string"},
      {R"({"type": "Integer"})", R"(#: unsupported JSON Schema type "Integer")"},
      {R"({"type": ["null", "a\"b"]})", R"(#: unsupported JSON Schema type "a\"b")"},
      {R"({"enum": {}})", "#: enum must be an array"},
      {R"({"anyOf": {}})", "#: anyOf must be an array"},
      {R"({"oneOf": true})", "#: oneOf must be an array"},
      {R"({"allOf": "x"})", "#: allOf must be an array"},
      {R"({"allOf": [true, 1]})", "#/allOf/1: schema must be a boolean or object"},
      {R"({"not": []})", "#/not: schema must be a boolean or object"},
      {R"({"required": "a"})", "#: required must be an array"},
      {R"({"required": ["a", 2]})", "#: required[1] must be a string"},
      {R"({"type": "object", "dependencies": []})", "#: dependencies must be an object"},
      {R"({"type": "object", "dependencies": {"a": {}}})", "#/dependencies/a: schema dependencies are not supported"},
      {R"({"type": "object", "dependencies": {"a": true}})", "#/dependencies/a: schema dependencies are not supported"},
      {R"({"type": "object", "dependencies": {"a": 1}})",
       "#/dependencies/a: dependencies entries must be arrays or schemas"},
      {R"({"type": "object", "dependencies": {"a": ["b", 1]}})",
       "#/dependencies/a: property dependency[1] must be a string"},
      {R"({"type": "object", "dependentRequired": 1})", "#: dependentRequired must be an object"},
      {R"({"type": "object", "dependentRequired": {"x/y": "b"}})",
       "#/dependentRequired/x~1y: property dependency must be an array"},
      {R"({"patternProperties": 1})", "#: patternProperties must be an object"},
      {R"({"propertyNames": 1})", "#/propertyNames: schema must be a boolean or object"},
      {R"({"additionalProperties": null})", "#/additionalProperties: schema must be a boolean or object"},
      {R"({"minProperties": -1})", "#: minProperties must be a non-negative integer"},
      {R"({"type": "object", "maxProperties": 1.5})", "#: maxProperties must be a non-negative integer"},
      {R"({"minItems": -1})", "#: minItems must be a non-negative integer"},
      {R"({"maxItems": "2"})", "#: maxItems must be a non-negative integer"},
      {R"({"minLength": 1e30})", "#: minLength must be a non-negative integer"},
      {R"({"items": [], "prefixItems": [true]})", "#: cannot use tuple-form items together with prefixItems"},
      {R"({"prefixItems": {}})", "#: prefixItems must be an array"},
      {R"({"items": 1})", "#/items: schema must be a boolean or object"},
      {R"({"prefixItems": [true], "additionalItems": 2})", "#/additionalItems: schema must be a boolean or object"},
      {R"({"pattern": 1})", "#: pattern must be a string"},
      {R"({"maxLength": 2, "format": []})", "#: format must be a string"},
      {R"({"minimum": "1"})", "#: minimum must be a number"},
      {R"({"multipleOf": "2"})", "#: multipleOf must be a number"},
      {R"({"multipleOf": 0})", "#: multipleOf must be positive"},
      {R"({"multipleOf": -2})", "#: multipleOf must be positive"},
      {R"({"type": "number", "format": 1})", "#: format must be a string"},
      {R"({"exclusiveMinimum": "1"})", "#: exclusiveMinimum must be a bool or number"},
      {R"({"exclusiveMaximum": null})", "#: exclusiveMaximum must be a bool or number"},
      // Keywords are read in a fixed order, whatever the key order.
      {R"({"minimum": "x", "type": 1})", "#: type must be a string or string array"},
      {R"({"maxItems": -1, "enum": 1})", "#: enum must be an array"},
  };
  for (const auto& c : cases) {
    const auto r = load(c.schema);
    if (r) {
      ADD_FAILURE() << c.schema << " loaded";
      continue;
    }
    EXPECT_EQ(r.error().message, c.message) << c.schema;
  }
}

TEST(LoadKeywords, TypesAndFamilyParts) {
  const Schema dup = load_ok(R"({"type": ["string", "null", "string"]})");
  EXPECT_EQ(keywords(dup).types, (std::vector<SchemaType>{SchemaType::String, SchemaType::Null}));
  EXPECT_TRUE(keywords(dup).string.has_value());

  const Schema none = load_ok(R"({"type": []})");
  ASSERT_TRUE(keywords(none).types.has_value());  // present and empty: admits nothing
  EXPECT_TRUE(keywords(none).types->empty());
  EXPECT_FALSE(keywords(none).object || keywords(none).array || keywords(none).string || keywords(none).number);

  // The one-key shortcut builds the general path's tree.
  for (const char* name : {"null", "boolean", "object", "array", "string", "number", "integer"}) {
    const std::string one = std::string(R"({"type": ")") + name + "\"}";
    const std::string two = std::string(R"({"type": ")") + name + R"(", "title": "t"})";
    EXPECT_EQ(load_ok(one), load_ok(two)) << name;
  }
  const SchemaAssertions& integer = keywords(load_ok(R"({"type": "integer"})"));
  ASSERT_TRUE(integer.number.has_value());
  EXPECT_FALSE(integer.number->integer);  // the lowering sets it, not the loader

  // Triggers: every object keyword loads the object part, even alone (else
  // it would go unenforced or unchecked); "additionalItems" alone loads no
  // part; "format" alone is a string keyword.
  EXPECT_EQ(keywords(load_ok(R"({"maxProperties": 1})")).object->max_properties, 1u);
  EXPECT_EQ(keywords(load_ok(R"({"dependentRequired": {"a": ["b"]}})")).object->dependent_required.at("a"),
            std::set<std::string>{"b"});
  const auto schema_dependency = load(R"({"dependencies": {"a": {"required": ["b"]}}})");
  ASSERT_FALSE(schema_dependency);
  EXPECT_EQ(schema_dependency.error().message, "#/dependencies/a: schema dependencies are not supported");
  EXPECT_TRUE(keywords(load_ok(R"({"additionalItems": false})")).is_empty());
  const SchemaAssertions& format = keywords(load_ok(R"({"format": "date"})"));
  EXPECT_TRUE(format.string && !format.number);
}

TEST(LoadKeywords, IntegralFloatsAreCounts) {
  const SchemaAssertions& a = keywords(load_ok(R"({"minProperties": 2.0, "maxLength": 3.0, "minItems": 0.0})"));
  EXPECT_EQ(a.object->min_properties, 2u);
  EXPECT_EQ(a.string->max_length, 3u);
  EXPECT_EQ(a.array->min_items, 0u);
  EXPECT_EQ(keywords(load_ok(R"({"maxLength": 18446744073709551615})")).string->max_length,
            18446744073709551615ull);
  EXPECT_FALSE(load(R"({"maxLength": 18446744073709551616.0})"));
}

TEST(LoadKeywords, NumberBounds) {
  struct Case {
    const char* schema;
    std::optional<double> minimum;
    bool exclusive_minimum;
    std::optional<double> maximum;
    bool exclusive_maximum;
  };
  const Case cases[] = {
      {R"({"minimum": 3, "exclusiveMinimum": 5})", 5.0, true, std::nullopt, false},
      {R"({"minimum": 3, "exclusiveMinimum": true})", 3.0, true, std::nullopt, false},
      {R"({"exclusiveMinimum": false, "minimum": -1.5})", -1.5, false, std::nullopt, false},
      {R"({"maximum": 9, "exclusiveMaximum": 2.5})", std::nullopt, false, 2.5, true},
      {R"({"exclusiveMaximum": true})", std::nullopt, false, std::nullopt, true},
      // The stricter bound stays when both forms meet: > 3 would admit 4.
      {R"({"minimum": 5, "exclusiveMinimum": 3})", 5.0, false, std::nullopt, false},
      {R"({"minimum": 3, "exclusiveMinimum": 3})", 3.0, true, std::nullopt, false},
      {R"({"maximum": 2, "exclusiveMaximum": 9})", std::nullopt, false, 2.0, false},
      {R"({"minimum": -9223372036854775808})", -9223372036854775808.0, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto n = keywords(load_ok(c.schema)).number;
    ASSERT_TRUE(n.has_value()) << c.schema;
    EXPECT_EQ(n->minimum, c.minimum) << c.schema;
    EXPECT_EQ(n->exclusive_minimum, c.exclusive_minimum) << c.schema;
    EXPECT_EQ(n->maximum, c.maximum) << c.schema;
    EXPECT_EQ(n->exclusive_maximum, c.exclusive_maximum) << c.schema;
  }
  EXPECT_EQ(keywords(load_ok(R"({"multipleOf": 0.01})")).number->multiple_of, 0.01);
}

TEST(LoadKeywords, ObjectKeywords) {
  const Schema s = load_ok(R"({
    "properties": {"b": {"type": "string"}, "a": true},
    "required": ["a", "b", "a"],
    "dependencies": {"a": ["c", "b"], "z": []},
    "dependentRequired": {"a": ["d"]},
    "patternProperties": {"^x": false},
    "propertyNames": {"maxLength": 3},
    "additionalProperties": false,
    "minProperties": 1, "maxProperties": 4})");
  const ObjectSchema o = *keywords(s).object;
  ASSERT_EQ(o.properties.size(), 2u);
  EXPECT_EQ(o.properties[0].name, "b");
  EXPECT_EQ(o.properties[0].schema.location, "#/properties/b");
  EXPECT_EQ(o.required_order, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(o.required, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(o.dependent_required, (std::map<std::string, std::set<std::string>>{{"a", {"b", "c", "d"}}}));
  ASSERT_EQ(o.pattern_properties.size(), 1u);
  EXPECT_EQ(o.pattern_properties[0].schema, Schema::make_false("#/patternProperties/^x"));
  EXPECT_EQ(o.property_names->location, "#/propertyNames");
  EXPECT_TRUE(std::holds_alternative<AdditionalForbidden>(o.additional_properties));
  EXPECT_EQ(o.min_properties, 1u);
  EXPECT_EQ(o.max_properties, 4u);
  EXPECT_TRUE(std::holds_alternative<AdditionalAllowed>(
      keywords(load_ok(R"({"additionalProperties": true})")).object->additional_properties));
}

TEST(LoadKeywords, PropertiesForgottenUnderItemsAreAdopted) {
  const Schema s = load_ok(R"({"type": "object", "required": ["q"],
    "items": {"properties": {"p": {"type": "string"}, "q": {"minimum": 1}}, "additionalProperties": false}})");
  const SchemaAssertions& a = keywords(s);
  ASSERT_EQ(a.object->properties.size(), 2u);
  EXPECT_EQ(a.object->properties[0].name, "q");
  EXPECT_EQ(a.object->properties[0].schema, Schema::make_true("#/items/properties/q"));
  EXPECT_EQ(a.object->properties[1].schema, Schema::make_true("#/items/properties/p"));
  EXPECT_TRUE(std::holds_alternative<AdditionalForbidden>(a.object->additional_properties));
  // The same "items" is still an array keyword.
  ASSERT_TRUE(a.array.has_value());
  EXPECT_EQ(a.array->items->location, "#/items");
  // Without a string in "required" nothing is adopted.
  const Schema plain = load_ok(R"({"type": "object", "required": [], "items": {"properties": {"p": true}}})");
  EXPECT_TRUE(keywords(plain).object->properties.empty());
}

TEST(LoadKeywords, ArrayForms) {
  const SchemaAssertions& tuple = keywords(load_ok(R"({"items": [{"type": "string"}, true], "additionalItems": false})"));
  ASSERT_EQ(tuple.array->prefix_items.size(), 2u);
  EXPECT_EQ(tuple.array->prefix_items[0].location, "#/items/0");
  EXPECT_EQ(*tuple.array->items, Schema::make_false("#/additionalItems"));

  const SchemaAssertions& object_items = keywords(load_ok(R"({"items": {"minLength": 1}, "additionalItems": false})"));
  EXPECT_TRUE(object_items.array->prefix_items.empty());
  EXPECT_EQ(object_items.array->items->location, "#/items");

  const SchemaAssertions& prefix = keywords(load_ok(R"({"prefixItems": [true], "items": false})"));
  EXPECT_EQ(prefix.array->prefix_items, std::vector<Schema>{Schema::make_true("#/prefixItems/0")});
  EXPECT_EQ(*prefix.array->items, Schema::make_false("#/items"));

  // Exactly "type" and a tuple "items" still goes the general way.
  const SchemaAssertions& two_key = keywords(load_ok(R"({"type": "array", "items": [{"type": "null"}]})"));
  EXPECT_EQ(two_key.array->prefix_items.size(), 1u);
  EXPECT_TRUE(two_key.array->items->is_true());

  const SchemaAssertions& defaulted = keywords(load_ok(R"({"minItems": 2})"));
  EXPECT_EQ(*defaulted.array->items, Schema::make_true("<implicit-array-items>"));
  EXPECT_EQ(defaulted.array->min_items, 2u);
}

TEST(LoadKeywords, DataKeywordsAreCopiedNotLoaded) {
  const SchemaAssertions& a = keywords(load_ok(R"({"const": {"$ref": "#/nowhere"}, "enum": [null, 1.0, {"$ref": 3}],
                                                  "default": {"$ref": "#"}})"));
  EXPECT_TRUE(json_equal(*a.const_value, Json::parse(R"({"$ref": "#/nowhere"})")));
  ASSERT_EQ(a.enum_values->size(), 3u);
  EXPECT_TRUE(json_equal((*a.enum_values)[1], Json::parse("1.0")));
  EXPECT_TRUE(keywords(load_ok(R"({"const": null})")).const_value->is_null());
}

TEST(LoadKeywords, LongSchemaArraysLoadInOrderAndReportTheFirstFault) {
  std::string many = R"({"anyOf": [)";
  for (int i = 0; i < 40; ++i) many += std::string(i ? ", " : "") + R"({"const": )" + std::to_string(i) + "}";
  many += "]}";
  const Schema s = load_ok(many);
  ASSERT_EQ(keywords(s).any_of.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const Schema branch = keywords(s).any_of[static_cast<std::size_t>(i)];
    EXPECT_EQ(branch.location, "#/anyOf/" + std::to_string(i));
    EXPECT_TRUE(json_equal(*keywords(branch).const_value, Json(i)));
  }
  // Several bad elements: always the first in index order, on any thread.
  std::string bad = R"({"allOf": [)";
  for (int i = 0; i < 40; ++i) bad += std::string(i ? ", " : "") + (i == 17 || i == 33 ? "1" : "true");
  bad += "]}";
  for (int round = 0; round < 5; ++round) {
    const auto r = load(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "#/allOf/17: schema must be a boolean or object");
  }
}

}  // namespace
}  // namespace kestrix::json_schema
