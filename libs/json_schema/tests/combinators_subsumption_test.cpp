#include "../src/combinators/subsumption.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema::combinators {
namespace {

// Definitions the cases refer to, recursive ones included.
constexpr const char* kDefs = R"({
  "str": {"type": "string"},
  "to_str": {"$ref": "#/$defs/str"},
  "loop_a": {"$ref": "#/$defs/loop_b"},
  "loop_b": {"$ref": "#/$defs/loop_a"},
  "open_list": {"type": "object", "properties": {"v": {"type": "string"}, "next": {"$ref": "#/$defs/open_list"}}},
  "tight_list": {"type": "object", "required": ["v"],
                 "properties": {"v": {"enum": ["a"]}, "next": {"$ref": "#/$defs/tight_list"}}},
  "every_other": {"properties": {"next": {"properties": {"next": {"$ref": "#/$defs/every_other"}}}}},
  "every_one": {"properties": {"next": {"$ref": "#/$defs/every_one"}}}
})";

// A document whose root lists the two schemas compared, so both are nodes of
// the document like the branches the anyOf lowering compares.
struct Fixture {
  Fixture(const std::string& a, const std::string& b)
      : doc(load_document(Json::parse(R"({"anyOf": [)" + a + ", " + b + R"(], "$defs": )" + kDefs + "}")).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, {}, false)) {}
  const Schema& a() const { return doc.root.as_assertions()->any_of[0]; }
  const Schema& b() const { return doc.root.as_assertions()->any_of[1]; }

  SchemaDocument doc;
  Lowerer lowerer;
};

struct Case {
  const char* a;
  const char* b;
  bool subsumes;
};

TEST(SchemaSubsumption, Routes) {
  const Case cases[] = {
      // Shape equivalence and the boolean schemas.
      {R"({"type": "string", "minLength": 2})", R"({"type": "string", "minLength": 2})", true},
      {R"({"type": "string"})", "false", true},
      {"true", R"({"type": "number"})", true},
      {"false", "false", true},
      {"false", "{}", false},
      // An empty keyword set is not the boolean schema true here.
      {"{}", "{}", true},
      {"{}", R"({"type": "string"})", false},
      {R"({"type": "string"})", "true", false},
      // Literal lists against a plain string schema.
      {R"({"type": "string"})", R"({"enum": ["a", "b"]})", true},
      {R"({"type": "string", "pattern": "^a"})", R"({"enum": ["a", "b"]})", false},
      {R"({"type": "string", "pattern": "^[ab]$"})", R"({"enum": ["a", "b"]})", true},
      {R"({"type": "string", "maxLength": 1})", R"({"const": "ab"})", false},
      {R"({"type": "string", "maxLength": 1})", R"({"const": "a"})", true},
      {R"({"type": "string", "pattern": "("})", R"({"enum": ["a"]})", false},  // does not compile: not shown
      {R"({"type": "string", "format": "date"})", R"({"const": "2024-01-31"})", true},
      {R"({"type": "string", "format": "date"})", R"({"const": "yesterday"})", false},
      {R"({"type": "string"})", R"({"type": "string", "enum": ["a"], "minLength": 3})", true},
      {R"({"type": "string", "enum": ["a", "b"]})", R"({"enum": ["a"]})", false},  // a must be broad
      // anyOf on either side, only when it stands alone.
      {R"({"anyOf": [{"type": "string"}, {"type": "number"}]})", R"({"type": "number"})", true},
      {R"({"anyOf": [{"type": "string"}, {"type": "number"}]})", R"({"type": "boolean"})", false},
      {R"({"type": "number"})", R"({"anyOf": [{"type": "number"}, {"type": "number"}]})", true},
      {R"({"type": "number"})", R"({"anyOf": [{"type": "number"}, {"type": "string"}]})", false},
      {R"({"anyOf": [{"type": "string"}, {"type": "number"}], "minimum": 1})", R"({"type": "number"})", false},
      {R"({"anyOf": [{"type": "string"}]})", R"({"anyOf": [{"const": "x"}, {"enum": ["y"]}]})", true},
      // Object branches.
      {R"({"properties": {"p": {"type": "string"}}})", R"({"properties": {"p": {"type": "string"}}, "required": ["p"]})",
       true},
      {R"({"properties": {"p": {"type": "string"}}, "required": ["p"]})", R"({"properties": {"p": {"type": "string"}}})",
       false},
      {R"({"properties": {"p": {"type": "string"}}})", R"({"properties": {"q": {"type": "string"}}})", false},
      {R"({"properties": {"p": {"type": "string"}}})", R"({"type": "object", "properties": {"p": {"const": "x"}}})",
       true},
      {R"({"type": "object", "properties": {"p": {"type": "string"}}})", R"({"properties": {"p": {"type": "number"}}})",
       false},
      {R"({"properties": {"p": {"type": "string"}}, "additionalProperties": false})",
       R"({"properties": {"p": {"type": "string"}}, "additionalProperties": false, "required": ["p"]})", false},
      {R"({"required": ["p"]})", R"({"required": ["p", "q"], "minProperties": 2, "maxProperties": 3})", true},
      {R"({"minProperties": 1})", R"({"properties": {"p": {}}})", false},
      {R"({"type": "object", "maxProperties": 3})", R"({"properties": {"p": {}}})", false},
      {R"({"type": "object", "maxProperties": 3})", R"({"properties": {"p": {}}, "maxProperties": 2})", true},
      {R"({"properties": {"p": {}}})", R"({"required": ["p"]})", false},  // b lists no properties
      {R"({"required": ["p"]})", R"({"type": "string"})", false},
      // An empty type list admits nothing, so it never covers another branch.
      {R"({"type": [], "properties": {"p": {}}})", R"({"properties": {"p": {}}})", false},
      {R"({"type": [], "minLength": 0})", R"({"const": "x"})", false},
      // References on either side, chains and recursion.
      {R"({"$ref": "#/$defs/to_str"})", R"({"const": "x"})", true},
      {R"({"enum": ["x"]})", R"({"$ref": "#/$defs/str"})", false},
      {R"({"$ref": "#/$defs/open_list"})", R"({"$ref": "#/$defs/tight_list"})", true},
      {R"({"$ref": "#/$defs/tight_list"})", R"({"$ref": "#/$defs/open_list"})", false},
      // Cycles of different lengths on the two sides still meet a repeated
      // pair of nodes.
      {R"({"$ref": "#/$defs/every_one"})", R"({"$ref": "#/$defs/every_other"})", true},
      {R"({"$ref": "#/$defs/loop_a"})", R"({"$ref": "#/$defs/loop_b"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " over " + c.b);
    Fixture f(c.a, c.b);
    SchemaSubsumptionVisited visited;
    auto r = f.lowerer.schema_subsumes(f.a(), f.b(), visited);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), c.subsumes);
    EXPECT_TRUE(visited.empty());
  }
}

TEST(SchemaSubsumption, ReferenceErrorsEndTheComparison) {
  struct ErrorCase {
    const char* a;
    const char* b;
    const char* message;
  };
  const ErrorCase cases[] = {
      {R"({"$ref": "other.json#/x"})", R"({"type": "string"})",
       R"(only local JSON pointer $ref values are supported, got "other.json#/x")"},
      {R"({"properties": {"p": {"type": "string"}}})", R"({"properties": {"p": {"$ref": "#/$defs/missing"}}})",
       R"(unsupported or unresolved local $ref "#/$defs/missing")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    Fixture f(c.a, c.b);
    SchemaSubsumptionVisited visited;
    auto r = f.lowerer.schema_subsumes(f.a(), f.b(), visited);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Two different nodes sharing one synthetic location must not be taken for a
// pair already under comparison: a is {p: string}, b is {p: number}, and every
// node of both sits at the same synthetic label. A visited set keyed by
// location would see the inner pair (string, number) as the outer pair again
// and assume it subsumed.
TEST(SchemaSubsumption, NodesSharingASyntheticLocationStayApart) {
  const std::string label = "<combinator-siblings>";
  auto object_with_p = [&](SchemaType type) {
    SchemaAssertions p;
    p.types = std::vector<SchemaType>{type};
    SchemaAssertions k;
    k.object = ObjectSchema{};
    k.object->properties.push_back({"p", Schema::assertions(label, std::move(p))});
    return Schema::assertions(label, std::move(k));
  };
  const Schema a = object_with_p(SchemaType::String);
  const Schema b = object_with_p(SchemaType::Number);
  Fixture f("true", "true");
  SchemaSubsumptionVisited visited;
  auto r = f.lowerer.schema_subsumes(a, b, visited);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_TRUE(visited.empty());
  // The same nodes really compared twice do count as a repeat.
  visited.emplace(&a.as_assertions()->object->properties[0].schema, &b.as_assertions()->object->properties[0].schema);
  auto assumed = f.lowerer.schema_subsumes(a, b, visited);
  ASSERT_TRUE(assumed.ok());
  EXPECT_TRUE(assumed.value());
}

TEST(SchemaSubsumption, ClosedFirstGroupNeverSubsumes) {
  Fixture f(R"({"properties": {"p": {}}, "additionalProperties": false})",
            R"({"properties": {"p": {}}, "patternProperties": {"^x": {}}})");
  SchemaSubsumptionVisited visited;
  for (const Schema* s : {&f.a(), &f.b()}) {
    const ObjectSchema& group = *s->as_assertions()->object;
    auto r = f.lowerer.object_schema_subsumes(group, group, visited);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
  }
}

TEST(SubsumptionShapes, ObjectBranchAndItsResolvedForm) {
  struct ShapeCase {
    const char* schema;
    bool object;
  };
  const ShapeCase cases[] = {
      {R"({"properties": {"p": {}}})", true},
      {R"({"type": "object", "required": ["p"]})", true},
      {R"({"type": [], "required": ["p"]})", false},  // admits nothing
      {R"({"type": ["object", "null"], "required": ["p"]})", false},
      {R"({"required": ["p"], "not": {}})", false},
      {R"({"required": ["p"], "anyOf": [{}]})", false},
      {R"({"required": ["p"], "minLength": 1})", false},
      {R"({"required": ["p"], "enum": [{}]})", false},
      {R"({"type": "string"})", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    Fixture f(c.schema, "true");
    EXPECT_EQ(object_branch(f.a()) != nullptr, c.object);
  }

  Fixture f(R"({"$ref": "#/$defs/open_list"})", R"({"$ref": "#/$defs/loop_a"})");
  auto resolved = f.lowerer.object_branch_resolved(f.a());
  ASSERT_TRUE(resolved.ok());
  ASSERT_NE(resolved.value(), nullptr);
  EXPECT_EQ(resolved.value()->properties.size(), 2u);
  auto looping = f.lowerer.object_branch_resolved(f.b());
  ASSERT_TRUE(looping.ok());
  EXPECT_EQ(looping.value(), nullptr);
  auto missing = f.lowerer.object_branch_resolved(Schema::make_ref("#/x", "#/$defs/missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, R"(unsupported or unresolved local $ref "#/$defs/missing")");
}

TEST(SubsumptionShapes, PureAnyOfAndBroadString) {
  auto keywords = [](const char* text) {
    auto s = load_schema_at(Json::parse(text), "#");
    return s.ok() && s.value().as_assertions() ? *s.value().as_assertions() : SchemaAssertions{};
  };
  EXPECT_TRUE(pure_any_of_assertions(keywords(R"({"anyOf": [{}]})")));
  EXPECT_FALSE(pure_any_of_assertions(keywords(R"({"anyOf": [{}], "type": "object"})")));
  EXPECT_FALSE(pure_any_of_assertions(keywords(R"({"anyOf": [{}], "oneOf": [{}]})")));
  EXPECT_FALSE(pure_any_of_assertions(keywords(R"({"anyOf": [{}], "not": {}})")));
  EXPECT_FALSE(pure_any_of_assertions(keywords("{}")));

  EXPECT_NE(broad_string_assertions(keywords(R"({"type": "string", "pattern": "^a"})")), nullptr);
  EXPECT_EQ(broad_string_assertions(keywords(R"({"pattern": "^a"})")), nullptr);  // type required
  EXPECT_EQ(broad_string_assertions(keywords(R"({"type": ["string", "null"], "pattern": "^a"})")), nullptr);
  EXPECT_EQ(broad_string_assertions(keywords(R"({"type": [], "pattern": "^a"})")), nullptr);
  EXPECT_EQ(broad_string_assertions(keywords(R"({"type": "string", "pattern": "^a", "not": {}})")), nullptr);
  EXPECT_EQ(broad_string_assertions(keywords(R"({"type": "string", "pattern": "^a", "const": "a"})")), nullptr);
}

}  // namespace
}  // namespace kestrix::json_schema::combinators
