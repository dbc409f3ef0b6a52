// Singleton string discriminators: the literal extractors, the object
// predicates, the merges of object branches that differ in one required
// string literal, and the Lowerer merges that resolve references first.
#include "../src/combinators/discriminator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../src/combinators/shape.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "support/schema_list_fixture.h"

namespace kestrix::json_schema::combinators {
namespace {

std::vector<Schema> load_list(const std::string& json) {
  SchemaDocument d = load_document(Json::parse(R"({"prefixItems": )" + json + "}")).value();
  return d.root.as_assertions()->array->prefix_items;
}

Schema load_one(const std::string& json) { return load_list("[" + json + "]").front(); }

ObjectSchema load_object(const std::string& json) { return *load_one(json).as_assertions()->object; }

std::vector<ObjectSchema> load_objects(const std::string& json) {
  std::vector<ObjectSchema> out;
  for (const Schema& s : load_list(json)) out.push_back(*s.as_assertions()->object);
  return out;
}

// A branch with a required "kind" literal and a required number "r".
#define KIND(lit) \
  R"({"type": "object", "properties": {"kind": {"const": ")" lit R"("}, "r": {"type": "number"}}, "required": ["kind", "r"]})"
#define KIND_ENUM(...) \
  R"({"type": "object", "properties": {"kind": {"type": "string", "enum": [)" __VA_ARGS__ R"(]}, "r": {"type": "number"}}, "required": ["kind", "r"]})"

TEST(SingletonStringLiteral, LenientAndStrictExtraction) {
  struct Case {
    const char* schema;
    std::optional<std::string> lenient;
    std::optional<std::string> strict;
  };
  const Case cases[] = {
      {R"({"const": "a"})", "a", "a"},
      {R"({"type": "string", "const": "a"})", "a", "a"},
      {R"({"enum": ["a"]})", "a", "a"},
      {R"({"enum": ["a", "b"]})", std::nullopt, std::nullopt},
      {R"({"const": 1})", std::nullopt, std::nullopt},
      {R"({"const": 1, "enum": ["a"]})", std::nullopt, std::nullopt},  // admits nothing
      {R"({"const": "a", "enum": ["b"]})", std::nullopt, std::nullopt},
      {R"({"const": "a", "enum": ["b", "a"]})", "a", "a"},
      // String keywords: only vacuous ones, and only for the lenient form.
      {R"({"type": "string", "minLength": 1, "const": "a"})", std::nullopt, std::nullopt},
      {R"({"type": "string", "format": "email", "const": "a"})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"const": "a"}, {"type": "string"}]})", "a", std::nullopt},
      {R"({"allOf": [{"const": "a"}, {"enum": ["a"]}]})", "a", std::nullopt},
      {R"({"allOf": [{"const": "a"}, {"const": "b"}]})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"type": "string"}]})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"const": "a"}, {"minLength": 1}]})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"const": "a"}, {"allOf": [{"const": "a"}, {"type": "string"}]}]})", "a", std::nullopt},
      // The node's own keywords beside its allOf hold as well.
      {R"({"type": "string", "allOf": [{"const": "a"}]})", "a", std::nullopt},
      {R"({"type": "integer", "allOf": [{"const": "a"}]})", std::nullopt, std::nullopt},
      {R"({"const": "b", "allOf": [{"const": "a"}]})", std::nullopt, std::nullopt},
      {R"({"allOf": [{"const": "a"}], "not": {"const": "a"}})", std::nullopt, std::nullopt},
      // Other types and keywords.
      {R"({"type": ["string", "null"], "const": "a"})", std::nullopt, std::nullopt},
      {R"({"type": [], "const": "a"})", std::nullopt, std::nullopt},
      {R"({"const": "a", "not": {"const": "b"}})", std::nullopt, std::nullopt},
      {R"({"const": "a", "anyOf": [{"type": "string"}]})", std::nullopt, std::nullopt},
      {R"({"const": "a", "minimum": 1})", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {R"({"$ref": "#/$defs/x"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    const Schema s = load_one(c.schema);
    EXPECT_EQ(extract_singleton_string_literal(s), c.lenient);
    EXPECT_EQ(extract_unconstrained_singleton_string_literal(s), c.strict);
  }
}

TEST(SingletonStringDiscriminatorObject, CandidatesAndMetadata) {
  struct Candidate {
    const char* object;
    bool candidate;
  };
  const Candidate candidates[] = {
      {R"({"type": "object"})", true},
      {R"({"properties": {"a": {}}, "required": ["a"], "additionalProperties": {"type": "string"}})", true},
      {R"({"properties": {"a": {}}, "required": ["b"]})", false},  // required but not declared
      {R"({"required": ["a"]})", false},
      {R"({"patternProperties": {"^x": {}}})", false},
      {R"({"propertyNames": {"maxLength": 3}})", false},
      {R"({"properties": {"a": {}}, "dependentRequired": {"a": ["a"]}})", false},
      {R"({"minProperties": 1})", false},
      {R"({"type": "object", "maxProperties": 3})", false},
  };
  for (const Candidate& c : candidates) {
    EXPECT_EQ(is_singleton_string_discriminator_object_candidate(load_object(c.object)), c.candidate) << c.object;
  }

  struct Pair {
    const char* a;
    const char* b;
    bool matches;
  };
  const Pair pairs[] = {
      // Property schemas are not compared.
      {R"({"properties": {"k": {"const": "a"}, "r": {}}})", R"({"properties": {"k": {"const": "b"}, "r": {"type": "null"}}})",
       true},
      {R"({"properties": {"k": {}}, "additionalProperties": {"type": "string"}})",
       R"({"properties": {"k": {}}, "additionalProperties": {"type": "string"}})", true},
      {R"({"properties": {"k": {}}, "additionalProperties": {"type": "string"}})",
       R"({"properties": {"k": {}}, "additionalProperties": {"type": "number"}})", false},
      {R"({"properties": {"k": {}}, "additionalProperties": false})", R"({"properties": {"k": {}}})", false},
      {R"({"properties": {"k": {}}, "additionalProperties": true})", R"({"properties": {"k": {}}})", true},
      {R"({"properties": {"k": {}}, "required": ["k"]})", R"({"properties": {"k": {}}})", false},
      {R"({"properties": {"k": {}, "r": {}}})", R"({"properties": {"r": {}, "k": {}}})", false},  // order
      {R"({"properties": {"k": {}, "r": {}}})", R"({"properties": {"k": {}}})", false},
      {R"({"properties": {"k": {}}, "minProperties": 1})", R"({"properties": {"k": {}}, "minProperties": 1})", true},
      {R"({"properties": {"k": {}}, "maxProperties": 1})", R"({"properties": {"k": {}}})", false},
      {R"({"properties": {"k": {}}, "patternProperties": {"^x": {}}})",
       R"({"properties": {"k": {}}, "patternProperties": {"^x": {}}})", false},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(singleton_string_discriminator_object_metadata_matches(load_object(p.a), load_object(p.b)), p.matches)
        << p.a << " / " << p.b;
  }
}

struct MergeCase {
  const char* objects;  // a JSON array of object schemas
  bool merge_required;
  std::optional<const char*> merged;  // an object schema
  std::size_t varying = 0;
};

TEST(SingletonStringDiscriminatorObjects, MergeOnePlaceThatVaries) {
  // A "shape" object whose own required "t" discriminates.
#define NESTED(lit, required) \
  R"({"properties": {"id": {"type": "integer"}, "shape": {"type": "object", "properties": {"t": {"const": ")" lit R"("}, "w": {"type": "number"}}, "required": ["t"]}}, "required": [)" required "]}"
  const MergeCase cases[] = {
      {"[" KIND("a") ", " KIND("b") "]", true, KIND_ENUM(R"("a", "b")"), 1},
      {"[" KIND("a") ", " KIND("b") ", " KIND("c") "]", true, KIND_ENUM(R"("a", "b", "c")"), 1},
      // Literals may come through a vacuous allOf.
      {"[" KIND("a") R"(, {"type": "object", "properties": {"kind": {"allOf": [{"const": "b"}, {"type": "string"}]},
                           "r": {"type": "number"}}, "required": ["kind", "r"]}])",
       true, KIND_ENUM(R"("a", "b")"), 1},
      // Identical branches: nothing varies.
      {"[" KIND("a") ", " KIND("a") "]", true, KIND("a"), 0},
      // Two places vary.
      {"[" KIND("a") R"(, {"type": "object", "properties": {"kind": {"const": "b"}, "r": {"type": "string"}},
                           "required": ["kind", "r"]}])",
       true, std::nullopt},
      // Two literal choices, side by side or one of them nested: documents
      // mixing them match no branch.
      {R"([{"properties": {"k": {"const": "a"}, "l": {"const": "x"}}, "required": ["k", "l"]},
           {"properties": {"k": {"const": "b"}, "l": {"const": "y"}}, "required": ["k", "l"]}])",
       true, std::nullopt},
      {R"([{"properties": {"k": {"const": "a"}, "s": {"properties": {"t": {"const": "x"}}, "required": ["t"]}},
            "required": ["k", "s"]},
           {"properties": {"k": {"const": "b"}, "s": {"properties": {"t": {"const": "y"}}, "required": ["t"]}},
            "required": ["k", "s"]}])",
       true, std::nullopt},
      // A repeated literal.
      {"[" KIND("a") ", " KIND("b") ", " KIND("a") "]", true, std::nullopt},
      // Not required, or required merges switched off: the literals are no
      // child objects either.
      {R"([{"properties": {"kind": {"const": "a"}}}, {"properties": {"kind": {"const": "b"}}}])", true, std::nullopt},
      {"[" KIND("a") ", " KIND("b") "]", false, std::nullopt},
      // Properties in another order.
      {"[" KIND("a") R"(, {"type": "object", "properties": {"r": {"type": "number"}, "kind": {"const": "b"}},
                           "required": ["kind", "r"]}])",
       true, std::nullopt},
      // A discriminator one level down, counting 1 in total.
      {"[" NESTED("x", R"("id", "shape")") ", " NESTED("y", R"("id", "shape")") "]", true,
       R"({"properties": {"id": {"type": "integer"}, "shape": {"type": "object", "properties": {
             "t": {"type": "string", "enum": ["x", "y"]}, "w": {"type": "number"}}, "required": ["t"]}},
           "required": ["id", "shape"]})",
       1},
      // ... whose literals do not merge when "shape" itself is optional.
      {"[" NESTED("x", R"("id")") ", " NESTED("y", R"("id")") "]", true, std::nullopt},
      {"[]", true, std::nullopt},
      {R"([{"properties": {"k": {"const": "a"}}, "required": ["k"], "minProperties": 1},
           {"properties": {"k": {"const": "b"}}, "required": ["k"], "minProperties": 1}])",
       true, std::nullopt},
  };
#undef NESTED
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.objects);
    const std::vector<ObjectSchema> objects = load_objects(c.objects);
    auto merged = merge_singleton_string_discriminator_objects(objects, c.merge_required);
    ASSERT_EQ(merged.has_value(), c.merged.has_value());
    if (!merged) continue;
    const ObjectSchema expected = load_object(*c.merged);
    EXPECT_TRUE(option_objects_shape_equivalent(&merged->first, &expected));
    EXPECT_EQ(merged->second, c.varying);
  }
  // The literal choice stands where the first object's property schema was.
  const std::vector<Schema> branches = load_list("[" KIND("a") ", " KIND("b") "]");
  const std::vector<ObjectSchema> objects = {*branches[0].as_assertions()->object, *branches[1].as_assertions()->object};
  auto merged = merge_singleton_string_discriminator_objects(objects, true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->first.properties.front().schema.location, "#/prefixItems/0/properties/kind");
}

TEST(SingletonStringDiscriminatorObjects, RequiredSingletonPropertyOfPlainObjects) {
  struct Case {
    const char* branches;
    std::optional<const char*> merged;
  };
  const Case cases[] = {
      {"[" KIND("a") ", " KIND("b") "]", KIND_ENUM(R"("a", "b")")},
      {"[" KIND("a") R"(, {"type": "object", "properties": {"kind": {"enum": ["b"]}, "r": {"type": "number"}},
                           "required": ["kind", "r"]}])",
       KIND_ENUM(R"("a", "b")")},
      // Two properties that could each discriminate.
      {R"([{"properties": {"k": {"const": "a"}, "l": {"const": "x"}}, "required": ["k", "l"]},
           {"properties": {"k": {"const": "b"}, "l": {"const": "y"}}, "required": ["k", "l"]}])",
       std::nullopt},
      // A constrained literal is no unconstrained one.
      {R"([{"properties": {"k": {"type": "string", "minLength": 1, "const": "a"}}, "required": ["k"]},
           {"properties": {"k": {"type": "string", "minLength": 1, "const": "b"}}, "required": ["k"]}])",
       std::nullopt},
      {R"([{"properties": {"k": {"allOf": [{"const": "a"}]}}, "required": ["k"]},
           {"properties": {"k": {"allOf": [{"const": "b"}]}}, "required": ["k"]}])",
       std::nullopt},
      {R"([{"properties": {"k": {"const": "a"}}}, {"properties": {"k": {"const": "b"}}}])", std::nullopt},
      {"[" KIND("a") ", " KIND("a") "]", std::nullopt},  // no discriminator
      {"[" KIND("a") R"(, {"type": "object", "properties": {"kind": {"const": "b"}, "r": {"type": "string"}},
                           "required": ["kind", "r"]}])",
       std::nullopt},
      {"[" KIND("a") R"(, {"$ref": "#/x"}])", std::nullopt},
      {R"([{"type": "object"}, {"type": "object"}])", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branches);
    auto merged = try_merge_required_singleton_property_one_of_objects(load_list(c.branches));
    ASSERT_EQ(merged.has_value(), c.merged.has_value());
    if (!merged) continue;
    const ObjectSchema expected = load_object(*c.merged);
    EXPECT_TRUE(option_objects_shape_equivalent(&*merged, &expected));
  }
}

TEST(SingletonStringDiscriminatorObjects, ChildObjectsAndDiscriminatorProperty) {
  struct Child {
    const char* schema;
    std::optional<const char*> object;
  };
  const Child children[] = {
      {R"({"type": "object", "properties": {"t": {"const": "x"}}})", R"({"properties": {"t": {"const": "x"}}})"},
      {R"({"allOf": [{"properties": {"t": {}}}, {"type": "object", "required": ["t"]}]})",
       R"({"properties": {"t": {}}, "required": ["t"]})"},
      {R"({"type": "object", "allOf": [{"properties": {"t": {}}}]})", R"({"properties": {"t": {}}})"},
      {R"({"type": "string", "allOf": [{"properties": {"t": {}}}]})", std::nullopt},
      {R"({"properties": {"u": {}}, "allOf": [{"properties": {"t": {}}}]})", std::nullopt},
      {R"({"allOf": [{"properties": {"t": {}}}, {"type": "string"}]})", std::nullopt},
      {R"({"type": "object", "properties": {"t": {}}, "not": {"required": ["t"]}})", std::nullopt},
      {R"({"type": "object", "patternProperties": {"^x": {}}})", std::nullopt},
      {R"({"type": ["object", "null"], "properties": {"t": {}}})", std::nullopt},
      {R"({"type": [], "properties": {"t": {}}})", std::nullopt},  // admits nothing
      {R"({"const": "x"})", std::nullopt},
  };
  for (const Child& c : children) {
    SCOPED_TRACE(c.schema);
    auto object = singleton_string_discriminator_child_object(load_one(c.schema));
    ASSERT_EQ(object.has_value(), c.object.has_value());
    if (!object) continue;
    const ObjectSchema expected = load_object(*c.object);
    EXPECT_TRUE(option_objects_shape_equivalent(&*object, &expected));
  }

  using Found = std::optional<std::pair<std::string, std::string>>;
  struct Discriminator {
    const char* object;
    Found found;
  };
  const Discriminator discriminators[] = {
      {KIND("a"), Found{{"kind", "a"}}},
      {R"({"properties": {"n": {"type": "number"}, "k": {"enum": ["z"]}}, "required": ["n", "k"]})", Found{{"k", "z"}}},
      {R"({"properties": {"k": {"const": "a"}, "l": {"const": "b"}}, "required": ["k", "l"]})", std::nullopt},
      {R"({"properties": {"k": {"const": "a"}, "l": {"const": "b"}}, "required": ["k"]})", Found{{"k", "a"}}},
      {R"({"properties": {"k": {"const": "a"}}})", std::nullopt},
      {R"({"properties": {"k": {"type": "string", "maxLength": 2, "const": "a"}}, "required": ["k"]})", std::nullopt},
      {R"({"properties": {"k": {"const": "a"}}, "required": ["k"], "maxProperties": 2})", std::nullopt},
  };
  for (const Discriminator& d : discriminators) {
    EXPECT_EQ(required_singleton_string_discriminator_property(load_object(d.object)), d.found) << d.object;
  }
}

TEST(SingletonStringDiscriminatorObjects, ObjectChoiceBranchesHaveOne) {
  struct Case {
    const char* branches;
    bool has;
  };
  const Case cases[] = {
      {"[" KIND("a") ", " KIND("b") "]", true},
      {"[" KIND("a") "]", true},
      // An allOf of object-like parts is merged first.
      {"[" KIND("a") R"(, {"allOf": [{"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"]},
                                     {"properties": {"r": {"type": "number"}}}]}])",
       true},
      {"[" KIND("a") ", " KIND("a") "]", false},  // the same literal twice
      {"[" KIND("a") R"(, {"properties": {"type": {"const": "b"}}, "required": ["type"]}])", false},  // other names
      {"[" KIND("a") R"(, {"properties": {"kind": {"type": "string"}}, "required": ["kind"]}])", false},
      {"[" KIND("a") R"(, {"type": "string"}])", false},
      {"[" KIND("a") R"(, {"type": [], "properties": {"kind": {"const": "b"}}, "required": ["kind"]}])", false},
      {"[" KIND("a") R"(, {"$ref": "#/x"}])", false},
      {"[" KIND("a") R"(, {"type": "object", "allOf": [{"properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}])",
       false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(object_choice_branches_have_singleton_discriminator(load_list(c.branches)), c.has) << c.branches;
  }
}

// The Lowerer merges, over branches of a document with definitions.
constexpr const char* kDefs = R"({
  "a": )" KIND("a") R"(,
  "b": )" KIND("b") R"(,
  "to_b": {"$ref": "#/$defs/b"},
  "loop_1": {"$ref": "#/$defs/loop_2"},
  "loop_2": {"$ref": "#/$defs/loop_1"},
  "base": {"type": "object", "properties": {"r": {"type": "number"}}, "required": ["r"]}
})";

// The lists handed to the operations, beside the definitions above.
struct Fixture : testing::SchemaListFixture {
  explicit Fixture(const std::string& list) : SchemaListFixture(list, kDefs) {}
};

#define BASE_KIND(lit) \
  R"({"allOf": [{"$ref": "#/$defs/base"}, {"properties": {"kind": {"const": ")" lit R"("}}, "required": ["kind"]}]})"
#define BASE_KIND_MERGED \
  R"({"properties": {"r": {"type": "number"}, "kind": {"type": "string", "enum": ["a", "b"]}}, "required": ["r", "kind"]})"

struct LowererCase {
  const char* branches;
  std::optional<const char*> merged;
};

void check_lowerer_merge(const LowererCase& c, bool distributed) {
  SCOPED_TRACE(c.branches);
  Fixture f(c.branches);
  auto r = distributed ? f.lowerer.try_merge_distributed_singleton_string_discriminator_one_of(f.list())
                       : f.lowerer.try_merge_singleton_string_discriminator_one_of_objects(f.list());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r.value().has_value(), c.merged.has_value());
  if (!r.value()) return;
  const ObjectSchema expected = load_object(*c.merged);
  EXPECT_TRUE(option_objects_shape_equivalent(&*r.value(), &expected));
}

TEST(SingletonStringDiscriminatorOneOf, MergesObjectBranchesThroughReferences) {
  const LowererCase cases[] = {
      {"[" KIND("a") ", " KIND("b") "]", KIND_ENUM(R"("a", "b")")},
      // References are followed, chains included.
      {R"([{"$ref": "#/$defs/a"}, {"$ref": "#/$defs/to_b"}])", KIND_ENUM(R"("a", "b")")},
      // allOf entries are inlined and their objects merged.
      {"[" BASE_KIND("a") ", " BASE_KIND("b") "]", BASE_KIND_MERGED},
      // Declines.
      {"[" KIND("a") "]", std::nullopt},
      {"[" KIND("a") ", " KIND("a") "]", std::nullopt},  // nothing varies
      {"[" KIND("a") R"(, {"$ref": "#/$defs/loop_1"}])", std::nullopt},
      {"[" KIND("a") ", true]", std::nullopt},
      {"[" KIND("a") R"(, {"type": [], "properties": {"kind": {"const": "b"}, "r": {"type": "number"}},
                           "required": ["kind", "r"]}])",
       std::nullopt},
      {"[" KIND("a") R"(, {"type": "object", "properties": {"kind": {"const": "b"}, "r": {"type": "number"}},
                           "required": ["kind", "r"], "not": {"required": ["x"]}}])",
       std::nullopt},
      // Object keywords beside an allOf are not merged here.
      {"[" KIND("a") R"(, {"properties": {"kind": {"const": "b"}, "r": {"type": "number"}}, "required": ["kind", "r"],
                           "allOf": [{"type": "object"}]}])",
       std::nullopt},
  };
  for (const LowererCase& c : cases) check_lowerer_merge(c, false);

  struct ErrorCase {
    const char* branches;
    const char* message;
  };
  const ErrorCase errors[] = {
      {"[" KIND("a") R"(, {"$ref": "#/$defs/missing"}])", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {"[" KIND("a") R"(, {"allOf": [{"$ref": "#/$defs/missing"}, {"type": "object"}]}])",
       R"(unsupported or unresolved local $ref "#/$defs/missing")"},
  };
  for (const ErrorCase& c : errors) {
    Fixture f(c.branches);
    auto r = f.lowerer.try_merge_singleton_string_discriminator_one_of_objects(f.list());
    ASSERT_FALSE(r.ok()) << c.branches;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(SingletonStringDiscriminatorOneOf, DistributedBranchesArePreMerged) {
  const LowererCase cases[] = {
      // Bare allOfs of inline objects merge first, then the plain merge.
      {R"([{"allOf": [{"type": "object", "properties": {"kind": {"const": "a"}}, "required": ["kind"]},
                      {"properties": {"r": {"type": "number"}}}]},
           {"allOf": [{"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"]},
                      {"properties": {"r": {"type": "number"}}}]}])",
       R"({"type": "object", "properties": {"kind": {"type": "string", "enum": ["a", "b"]}, "r": {"type": "number"}},
           "required": ["kind"]})"},
      // A nested discriminator needs the general merge.
      {R"([{"allOf": [{"type": "object", "properties": {"s": {"type": "object", "properties": {"t": {"const": "x"}},
                                                               "required": ["t"]}}, "required": ["s"]}]},
           {"allOf": [{"type": "object", "properties": {"s": {"type": "object", "properties": {"t": {"const": "y"}},
                                                               "required": ["t"]}}, "required": ["s"]}]}])",
       R"({"properties": {"s": {"type": "object", "properties": {"t": {"type": "string", "enum": ["x", "y"]}},
                                "required": ["t"]}}, "required": ["s"]})"},
      // References inside the allOfs are left to the general merge, which inlines them.
      {"[" BASE_KIND("a") ", " BASE_KIND("b") "]", BASE_KIND_MERGED},
      {"[" KIND("a") ", " KIND("a") "]", std::nullopt},
  };
  for (const LowererCase& c : cases) check_lowerer_merge(c, true);
}

}  // namespace
}  // namespace kestrix::json_schema::combinators
