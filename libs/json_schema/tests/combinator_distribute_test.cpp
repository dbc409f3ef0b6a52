#include "../src/combinators/distribute.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../src/combinators/shape.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema::combinators {
namespace {

// Definitions the cases refer to. c1..c4 are reference chains ending at "a":
// a $ref to c3 is four references from the object, a $ref to c4 five.
constexpr const char* kDefs = R"({
  "a": {"type": "object", "properties": {"a": {"type": "string"}}},
  "b": {"type": "object", "properties": {"b": {"type": "integer"}}},
  "str": {"type": "string"},
  "c1": {"$ref": "#/$defs/a"},
  "c2": {"$ref": "#/$defs/c1"},
  "c3": {"$ref": "#/$defs/c2"},
  "c4": {"$ref": "#/$defs/c3"}
})";

// Inline objects the cases combine.
#define A R"({"type": "object", "properties": {"a": {"type": "string"}}})"
#define B R"({"type": "object", "properties": {"b": {"type": "integer"}}})"
#define C R"({"properties": {"c": {"type": "boolean"}}, "required": ["c"]})"

// The allOf branches as nodes of a document holding the definitions, like
// the branches the allOf lowering hands over.
struct Fixture {
  explicit Fixture(const std::string& parts)
      : doc(load_document(Json::parse(R"({"allOf": )" + parts + R"(, "$defs": )" + kDefs + "}")).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, {}, false)) {}
  const std::vector<Schema>& parts() const { return doc.root.as_assertions()->all_of; }

  SchemaDocument doc;
  Lowerer lowerer;
};

std::vector<Schema> load_list(const std::string& json) {
  SchemaDocument d = load_document(Json::parse(R"({"allOf": )" + json + "}")).value();
  return d.root.as_assertions()->all_of;
}

struct Case {
  const char* parts;
  // Each variant's allOf as a JSON array; nullopt for no distribution.
  std::optional<std::vector<const char*>> variants;
  bool is_one_of = false;
};

void check(const Case& c, const SchemaResult<std::optional<AllOfDistribution>>& r, const char* location) {
  SCOPED_TRACE(c.parts);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r.value().has_value(), c.variants.has_value());
  if (!c.variants) return;
  const AllOfDistribution& d = *r.value();
  EXPECT_EQ(d.is_one_of, c.is_one_of);
  ASSERT_EQ(d.variants.size(), c.variants->size());
  for (std::size_t i = 0; i < d.variants.size(); ++i) {
    const Schema& v = d.variants[i];
    EXPECT_EQ(v.location, location);
    ASSERT_TRUE(v.is_assertions());
    SchemaAssertions only_all_of;
    only_all_of.all_of = v.as_assertions()->all_of;
    EXPECT_TRUE(*v.as_assertions() == only_all_of) << "variant " << i << " has keywords beside allOf";
    const std::vector<Schema> expected = load_list((*c.variants)[i]);
    const std::vector<Schema>& got = v.as_assertions()->all_of;
    ASSERT_EQ(got.size(), expected.size()) << "variant " << i;
    for (std::size_t j = 0; j < got.size(); ++j) {
      EXPECT_TRUE(schemas_shape_equivalent(got[j], expected[j])) << "variant " << i << " branch " << j;
    }
  }
}

TEST(AllOfDistribution, SingleObjectChoice) {
  const Case cases[] = {
      {"[" A R"(, {"anyOf": [)" B ", " C "]}]", std::vector{"[" A ", " B "]", "[" A ", " C "]"}, false},
      {"[" A R"(, {"oneOf": [)" B ", " C "]}]", std::vector{"[" A ", " B "]", "[" A ", " C "]"}, true},
      // The choice keeps its position; its "not" is not looked at; an empty
      // type list still frames a choice.
      {R"([{"anyOf": [)" B ", " C R"(], "not": {"required": ["z"]}}, )" A "]",
       std::vector{"[" B ", " A "]", "[" C ", " A "]"}, false},
      {R"([{"type": [], "oneOf": [)" B "]}, " A "]", std::vector{"[" B ", " A "]"}, true},
      // Other branches keep their references; alternatives are resolved to
      // the first object along their chain (four references still count).
      {R"([{"$ref": "#/$defs/a"}, {"anyOf": [{"$ref": "#/$defs/b"}, {"$ref": "#/$defs/c3"}]}])",
       std::vector{R"([{"$ref": "#/$defs/a"}, )" B "]", R"([{"$ref": "#/$defs/a"}, )" A "]"}, false},
      {R"([{"$ref": "#/$defs/c3"}, {"anyOf": [)" B "]}]", std::vector{R"([{"$ref": "#/$defs/c3"}, )" B "]"}, false},
      // A vacuous object branch and a pure allOf of objects are object-like.
      {R"([{"type": "object"}, {"allOf": [)" A ", " C R"(]}, {"anyOf": [)" B "]}]",
       std::vector{R"([{"type": "object"}, {"allOf": [)" A ", " C "]}, " B "]"}, false},
      // Declines.
      {"[" A R"(, {"anyOf": [)" B R"(]}, {"oneOf": [)" C "]}]", std::nullopt},     // two choices
      {R"([{"type": "string"}, {"anyOf": [)" B "]}]", std::nullopt},              // a string beside
      {R"([{"$ref": "#/$defs/str"}, {"anyOf": [)" B "]}]", std::nullopt},         // ... behind a reference
      {"[" A R"(, {"anyOf": [)" B R"(, {"type": "string"}]}])", std::nullopt},    // a string alternative
      {"[" A R"(, {"anyOf": [)" B R"(, {"$ref": "#/$defs/c4"}]}])", std::nullopt},  // five references
      {R"([{"$ref": "#/$defs/c4"}, {"anyOf": [)" B "]}]", std::nullopt},
      {"[" A R"(, {"anyOf": [)" B R"(], "oneOf": [)" C "]}]", std::nullopt},      // both choices at once
      {"[" A R"(, {"anyOf": [)" B R"(], "properties": {"k": {}}}])", std::nullopt},  // object keywords beside
      {"[" A R"(, {"anyOf": [)" B R"(], "allOf": [)" C "]}]", std::nullopt},
      {"[" A R"(, {"anyOf": [)" B R"(], "const": {}}])", std::nullopt},
      {"[" A ", true, " R"({"anyOf": [)" B "]}]", std::nullopt},
      {"[" A ", " B "]", std::nullopt},  // no choice
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f(c.parts);
    check(c, f.lowerer.distribute_all_of_over_single_object_choice(f.parts()), kDistributedSingleChoiceLocation);
  }
}

// The object keywords beside the nested choice, as the base of each variant.
#define NESTED_BASE R"({"type": "object", "properties": {"k": {"type": "null"}}})"
#define NESTED(choice, alternatives) \
  R"({"type": "object", "properties": {"k": {"type": "null"}}, ")" choice R"(": [)" alternatives "]}"

TEST(AllOfDistribution, NestedObjectChoice) {
  const Case cases[] = {
      {"[" A ", " NESTED("anyOf", B ", " C) "]",
       std::vector{"[" A ", " NESTED_BASE ", " B "]", "[" A ", " NESTED_BASE ", " C "]"}, false},
      {"[" NESTED("oneOf", B) ", " A "]", std::vector{"[" A ", " NESTED_BASE ", " B "]"}, true},
      // References are resolved in every branch of a variant.
      {R"([{"$ref": "#/$defs/c3"}, )" NESTED("anyOf", R"({"$ref": "#/$defs/b"})") "]",
       std::vector{"[" A ", " NESTED_BASE ", " B "]"}, false},
      // A shared property with the same schema is fine.
      {"[" A ", " NESTED("anyOf", R"({"properties": {"a": {"type": "string"}}})") "]",
       std::vector{"[" A ", " NESTED_BASE R"(, {"properties": {"a": {"type": "string"}}}])"}, false},
      // Declines: conflicting properties, closed beside open, shape, depth.
      {"[" A ", " NESTED("anyOf", B R"(, {"properties": {"a": {"type": "number"}}})") "]", std::nullopt},
      {R"([{"type": "object", "properties": {"a": {}}, "additionalProperties": false}, )" NESTED("anyOf", B) "]",
       std::nullopt},
      {"[" A ", " NESTED("anyOf", B) ", " NESTED("oneOf", C) "]", std::nullopt},
      {R"([{"type": "string"}, )" NESTED("anyOf", B) "]", std::nullopt},
      {"[" A ", " NESTED("anyOf", B R"(, {"$ref": "#/$defs/c4"})") "]", std::nullopt},
      {R"([{"$ref": "#/$defs/c4"}, )" NESTED("anyOf", B) "]", std::nullopt},
      {"[" A ", " NESTED("anyOf", R"({"type": "string"})") "]", std::nullopt},
      {"[" A ", " B "]", std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f(c.parts);
    check(c, f.lowerer.distribute_all_of_over_nested_object_choice(f.parts()), kDistributedNestedChoiceLocation);
  }
}

TEST(AllOfDistribution, UnresolvedReferencesAreErrors) {
  const char* message = R"(unsupported or unresolved local $ref "#/$defs/missing")";
  const char* single[] = {
      R"([{"$ref": "#/$defs/missing"}, {"anyOf": [)" B "]}]",
      "[" A R"(, {"anyOf": [{"$ref": "#/$defs/missing"}]}])",
  };
  for (const char* parts : single) {
    Fixture f(parts);
    auto r = f.lowerer.distribute_all_of_over_single_object_choice(f.parts());
    ASSERT_FALSE(r.ok()) << parts;
    EXPECT_EQ(r.error().message, message);
  }
  const char* nested[] = {
      R"([{"$ref": "#/$defs/missing"}, )" NESTED("anyOf", B) "]",
      "[" A ", " NESTED("anyOf", R"({"$ref": "#/$defs/missing"})") "]",
  };
  for (const char* parts : nested) {
    Fixture f(parts);
    auto r = f.lowerer.distribute_all_of_over_nested_object_choice(f.parts());
    ASSERT_FALSE(r.ok()) << parts;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(AllOfDistribution, ObjectLikeThroughReferences) {
  struct RefCase {
    const char* schema;
    bool object_like;
    // The expected copy when object-like.
    const char* resolved;
  };
  const RefCase cases[] = {
      {A, true, A},
      {R"({"$ref": "#/$defs/a"})", true, A},
      {R"({"$ref": "#/$defs/c3"})", true, A},
      {R"({"$ref": "#/$defs/c4"})", false, nullptr},
      {R"({"$ref": "#/$defs/str"})", false, nullptr},
      {R"({"anyOf": [)" A "]}", false, nullptr},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.schema);
    // A second branch: the loader turns an allOf of one $ref into the $ref.
    Fixture f(std::string("[") + c.schema + ", {}]");
    const Schema& schema = f.parts().front();
    auto like = f.lowerer.schema_is_object_like_resolved_inner(schema, 0);
    ASSERT_TRUE(like.ok());
    EXPECT_EQ(like.value(), c.object_like);
    auto copy = f.lowerer.object_like_distribution_schema_inner(schema, 0);
    ASSERT_TRUE(copy.ok());
    ASSERT_EQ(copy.value().has_value(), c.object_like);
    if (c.object_like) {
      EXPECT_TRUE(schemas_shape_equivalent(*copy.value(), load_list(std::string("[") + c.resolved + "]")[0]));
    }
  }
  // The depth counts references already followed by the caller.
  Fixture f(R"([{"$ref": "#/$defs/a"}, {}])");
  EXPECT_TRUE(f.lowerer.schema_is_object_like_resolved_inner(f.parts().front(), 3).value());
  EXPECT_FALSE(f.lowerer.schema_is_object_like_resolved_inner(f.parts().front(), 4).value());
  EXPECT_FALSE(f.lowerer.object_like_distribution_schema_inner(f.parts().front(), 4).value().has_value());
}

TEST(AllOfDistribution, PropertiesAreCompatible) {
  struct CompatCase {
    const char* schemas;
    bool compatible;
  };
  const CompatCase cases[] = {
      {"[]", true},
      {"[" A ", " B ", " C "]", true},
      {R"([{"properties": {"a": {"type": "string"}}}, )" A "]", true},
      {R"([{"properties": {"a": {"type": "number"}}}, )" A "]", false},
      // The loader gives "type": "object" an open object group, which a
      // closed one contradicts.
      {R"([{"type": "object"}, {"properties": {"a": {}}, "additionalProperties": false}])", false},
      {R"([{"additionalProperties": false}, {"properties": {"b": {}}, "additionalProperties": false}])", true},
      {R"([{"additionalProperties": false}, {"properties": {"b": {}}}])", false},
      {R"([{"properties": {"b": {}}}, {"additionalProperties": false}])", false},
      {R"([{"additionalProperties": {"type": "string"}}, {"additionalProperties": {"type": "string"}}])", true},
      {R"([{"additionalProperties": {"type": "string"}}, {"additionalProperties": {"type": "number"}}])", false},
      {R"([{"additionalProperties": {"type": "string"}}, {"properties": {"b": {}}}])", false},
      {R"([{"additionalProperties": true}, {"properties": {"b": {}}}])", true},
      {R"([)" A R"(, {"patternProperties": {"^x": {}}}])", false},
      {R"([)" A R"(, {"propertyNames": {"maxLength": 3}}])", false},
      {R"([)" A R"(, {"type": "object", "dependentRequired": {"a": ["b"]}}])", false},
      {R"([)" A R"(, {"type": "string"}])", false},
      {R"([)" A R"(, {"$ref": "#/$defs/a"}])", false},  // not resolved here
  };
  for (const CompatCase& c : cases) {
    SCOPED_TRACE(c.schemas);
    EXPECT_EQ(object_like_all_of_properties_are_compatible(load_list(c.schemas)), c.compatible);
  }
  // A branch without any object keywords asks nothing of the others.
  SchemaAssertions bare;
  bare.types = std::vector<SchemaType>{SchemaType::Object};
  std::vector<Schema> schemas = load_list(R"([{"properties": {"a": {}}, "additionalProperties": false}])");
  schemas.insert(schemas.begin(), Schema::assertions("#/bare", std::move(bare)));
  EXPECT_TRUE(object_like_all_of_properties_are_compatible(schemas));
}

}  // namespace
}  // namespace kestrix::json_schema::combinators
