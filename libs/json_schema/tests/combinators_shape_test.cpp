#include "../src/combinators/shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrix/json_schema/load.h"

namespace kestrix::json_schema::combinators {
namespace {

Schema load(const std::string& text, const char* location = "#") {
  auto r = load_schema_at(Json::parse(text), location);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().message;
    return Schema::make_false("<load failed>");
  }
  return std::move(r).value();
}

std::vector<Schema> load_list(const std::vector<std::string>& texts) {
  std::vector<Schema> out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(load(texts[i], ("#/allOf/" + std::to_string(i)).c_str()));
  return out;
}

// Each list pairwise the same shape as its expectation, in order.
void expect_same_shapes(const std::vector<Schema>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(schemas_shape_equivalent(got[i], load(want[i]))) << "branch " << i << " should be " << want[i];
  }
}

struct ShapeCase {
  const char* a;
  const char* b;
  bool equal;
};

TEST(SchemaShape, ComparesStructureAndNeverLocations) {
  const ShapeCase cases[] = {
      // Locations differ at every depth (the two sides load at different
      // pointers), so only the structure decides.
      {R"({"type": "object", "properties": {"p": {"type": "array", "items": {"type": "string"}}},
           "anyOf": [{"minLength": 1}], "not": {"const": 3}})",
       R"({"type": "object", "properties": {"p": {"type": "array", "items": {"type": "string"}}},
           "anyOf": [{"minLength": 1}], "not": {"const": 3}})",
       true},
      {"true", "true", true},
      {"false", "false", true},
      {"true", "false", false},
      {"true", "{}", false},
      {R"({"$ref": "#/$defs/x"})", R"({"$ref": "#/$defs/x"})", true},
      {R"({"$ref": "#/$defs/x"})", R"({"$ref": "#/definitions/x"})", false},
      {R"({"$ref": "#/$defs/x"})", "{}", false},
      // "type" is a list: its order counts.
      {R"({"type": ["string", "null"]})", R"({"type": ["null", "string"]})", false},
      // Literals by JSON value: 1 and 1.0 differ, member order does not.
      {R"({"const": 1})", R"({"const": 1.0})", false},
      {R"({"const": {"a": 1, "b": 2}})", R"({"const": {"b": 2, "a": 1}})", true},
      {R"({"enum": ["a", "b"]})", R"({"enum": ["b", "a"]})", false},
      {R"({"enum": ["a"]})", R"({"const": "a"})", false},
      // Objects: propertyNames and the listing order of required are ignored.
      {R"({"properties": {"a": {}}, "propertyNames": {"maxLength": 3}})", R"({"properties": {"a": {}}})", true},
      {R"({"required": ["a", "b"]})", R"({"required": ["b", "a"]})", true},
      {R"({"required": ["a"]})", R"({"required": ["a", "b"]})", false},
      {R"({"properties": {"a": {}, "b": {}}})", R"({"properties": {"b": {}, "a": {}}})", false},
      {R"({"properties": {"a": {"type": "string"}}})", R"({"properties": {"a": {"type": "number"}}})", false},
      {R"({"additionalProperties": false})", R"({"minProperties": 0})", false},
      {R"({"additionalProperties": {"type": "string"}})", R"({"additionalProperties": {"type": "string"}})", true},
      {R"({"additionalProperties": {"type": "string"}})", R"({"additionalProperties": {"type": "null"}})", false},
      {R"({"patternProperties": {"^a": {}}})", R"({"patternProperties": {"^b": {}}})", false},
      {R"({"type": "object", "dependentRequired": {"a": ["b"]}})", R"({"type": "object", "dependentRequired": {"a": ["c"]}})",
       false},
      {R"({"type": "object", "maxProperties": 2})", R"({"type": "object", "maxProperties": 3})", false},
      // Arrays.
      {R"({"items": {"type": "string"}})", R"({"items": {"type": "number"}})", false},
      {R"({"prefixItems": [{}]})", R"({"prefixItems": [{}, {}]})", false},
      {R"({"minItems": 1, "maxItems": 4})", R"({"minItems": 1, "maxItems": 4})", true},
      // Strings compare format (the number group's format is below: the
      // loader also files a format under the string keywords).
      {R"({"type": "string", "format": "date"})", R"({"type": "string", "format": "email"})", false},
      {R"({"pattern": "^a"})", R"({"pattern": "^a$"})", false},
      {R"({"minimum": 1})", R"({"minimum": 2})", false},
      {R"({"exclusiveMinimum": 1})", R"({"minimum": 1})", false},
      // Combinators pairwise in order; not present against absent.
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", R"({"anyOf": [{"type": "null"}, {"type": "string"}]})",
       false},
      {R"({"oneOf": [{}]})", R"({"anyOf": [{}]})", false},
      {R"({"type": "string", "not": {}})", R"({"type": "string"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Schema a = load(c.a, "#/anyOf/0");
    const Schema b = load(c.b, "#/$defs/other");
    EXPECT_EQ(schemas_shape_equivalent(a, b), c.equal);
    EXPECT_EQ(schemas_shape_equivalent(b, a), c.equal);
  }
}

TEST(SchemaShape, GroupComparisonsTreatAbsenceAndNaN) {
  const ObjectSchema object;
  const StringSchema string;
  EXPECT_TRUE(option_objects_shape_equivalent(static_cast<const ObjectSchema*>(nullptr), nullptr));
  EXPECT_FALSE(option_objects_shape_equivalent(&object, nullptr));
  EXPECT_FALSE(option_strings_shape_equivalent(nullptr, &string));
  EXPECT_TRUE(option_arrays_shape_equivalent(std::optional<ArraySchema>{}, std::optional<ArraySchema>{}));

  NumberSchema nan;
  nan.minimum = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(option_numbers_shape_equivalent(&nan, &nan));  // a NaN bound equals nothing, itself included
  NumberSchema integer;
  integer.integer = true;
  const NumberSchema plain;
  EXPECT_FALSE(option_numbers_shape_equivalent(&integer, &plain));
  NumberSchema formatted;
  formatted.format = "int32";
  EXPECT_TRUE(option_numbers_shape_equivalent(&formatted, &plain));  // format is ignored

  // The default array group's items location is synthetic; a loaded
  // "items": true elsewhere has the same shape.
  const Schema loaded = load(R"({"items": true})");
  EXPECT_TRUE(option_arrays_shape_equivalent(loaded.as_assertions()->array, std::optional<ArraySchema>{ArraySchema{}}));
}

struct VacuityCase {
  const char* schema;
  bool vacuous;
};

TEST(SchemaShape, VacuousObjectSchema) {
  const VacuityCase cases[] = {
      {R"({"type": "object"})", true},
      {R"({"type": "object", "not": {"required": ["a"]}})", true},  // not is left to the caller
      {R"({"type": "object", "minProperties": 0, "propertyNames": {"minLength": 1}})", true},
      {R"({"type": []})", false},  // admits nothing
      {R"({"type": "object", "minProperties": 1})", false},
      {R"({"type": "object", "additionalProperties": false})", false},
      {R"({"type": ["object", "null"]})", false},
      {R"({"type": "object", "enum": [{}]})", false},
      {R"({"type": "object", "anyOf": [{}]})", false},
      {R"({"type": "object", "minLength": 1})", false},
      {"{}", false},  // no type
      {"true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(is_vacuous_object_schema(load(c.schema)), c.vacuous);
  }
}

TEST(SchemaShape, VacuousStringSchema) {
  const VacuityCase cases[] = {
      {R"({"type": "string"})", true},
      {R"({"type": "string", "minLength": 0})", true},
      {R"({"type": "string", "not": {"const": "a"}})", false},
      {R"({"type": "string", "format": "date"})", false},
      {R"({"type": "string", "minLength": 1})", false},
      {R"({"type": "string", "pattern": ".*"})", false},
      {R"({"type": ["string", "null"]})", false},
      {R"({"type": []})", false},
      {R"({"type": "string", "const": "a"})", false},
      {R"({"minLength": 0})", false},
      {"true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(is_vacuous_string_schema(load(c.schema)), c.vacuous);
  }
}

SchemaAssertions all_default_groups() {
  SchemaAssertions k;
  k.object = ObjectSchema{};
  k.array = ArraySchema{};
  k.string = StringSchema{};
  k.number = NumberSchema{};
  return k;
}

TEST(SchemaShape, VacuousJsonValueSchema) {
  EXPECT_TRUE(is_vacuous_json_value_schema(Schema::make_true("#").kind));
  EXPECT_FALSE(is_vacuous_json_value_schema(Schema::make_false("#").kind));
  EXPECT_FALSE(is_vacuous_json_value_schema(Schema::make_ref("#", "#").kind));
  // A keyword set must spell out all four default groups.
  EXPECT_FALSE(is_vacuous_json_value_schema(load("{}").kind));
  EXPECT_TRUE(is_vacuous_json_value_schema(Schema::assertions("#", all_default_groups()).kind));
  SchemaAssertions no_string = all_default_groups();
  no_string.string.reset();
  EXPECT_FALSE(is_vacuous_json_value_schema(Schema::assertions("#", no_string).kind));
  SchemaAssertions narrowed = all_default_groups();
  narrowed.string->min_length = 1;
  EXPECT_FALSE(is_vacuous_json_value_schema(Schema::assertions("#", narrowed).kind));
  SchemaAssertions literal = all_default_groups();
  literal.const_value = Json(1);
  EXPECT_FALSE(is_vacuous_json_value_schema(Schema::assertions("#", literal).kind));
  SchemaAssertions negated = all_default_groups();
  negated.not_schema = Schema::make_true("#/not");  // not is not consulted
  EXPECT_TRUE(is_vacuous_json_value_schema(Schema::assertions("#", negated).kind));

  using T = SchemaType;
  struct TypeCase {
    std::vector<SchemaType> types;
    bool vacuous;
  };
  const TypeCase types[] = {
      {{T::Null, T::Boolean, T::Object, T::Array, T::String, T::Number}, true},  // integer not needed
      {{T::Number, T::String, T::Array, T::Object, T::Boolean, T::Null, T::Integer}, true},
      {{T::Boolean, T::Object, T::Array, T::String, T::Number}, false},  // null missing
      {{T::Null, T::Boolean, T::Object, T::Array, T::String, T::Integer}, false},  // integer is not number
  };
  for (const auto& c : types) {
    SchemaAssertions k = all_default_groups();
    k.types = c.types;
    EXPECT_EQ(is_vacuous_json_value_schema(Schema::assertions("#", k).kind), c.vacuous) << c.types.size();
  }
}

TEST(BranchHelpers, FlattenPureAllOfBranchesInPlace) {
  const auto got = flatten_pure_all_of_branches(load_list({
      R"({"allOf": [{"minimum": 1}, {"allOf": [{"maximum": 9}, {"multipleOf": 2}]}], "anyOf": [{"const": 0}]})",
      R"({"type": "object", "allOf": [{"required": ["a"]}]})",
      R"({"allOf": [{"required": ["b"]}], "minProperties": 1})",
      R"({"const": 5})",
  }));
  // The outer branch's anyOf goes with it; branches with siblings stay.
  expect_same_shapes(got, {
                              R"({"minimum": 1})",
                              R"({"maximum": 9})",
                              R"({"multipleOf": 2})",
                              R"({"type": "object", "allOf": [{"required": ["a"]}]})",
                              R"({"allOf": [{"required": ["b"]}], "minProperties": 1})",
                              R"({"const": 5})",
                          });
}

TEST(BranchHelpers, CollapsePureSingleChoiceBranches) {
  // "type": "object" loads an (empty) object group beside it, which keeps the
  // branch; a derived node may carry the type alone.
  SchemaAssertions typed_only;
  typed_only.types = std::vector<SchemaType>{SchemaType::Object};
  typed_only.one_of.push_back(load(R"({"required": ["b"]})"));
  std::vector<Schema> branches = load_list({
      R"({"anyOf": [{"required": ["a"]}]})",
      R"({"type": "object", "oneOf": [{"required": ["b"]}]})",
      R"({"anyOf": [{"required": ["c"]}], "not": {"required": ["d"]}})",
      R"({"anyOf": [{"minimum": 1}, {"maximum": 2}]})",
      R"({"anyOf": [{"minimum": 1}], "oneOf": [{"maximum": 2}]})",
      R"({"type": "string", "anyOf": [{"minLength": 1}]})",
      R"({"anyOf": [{"minimum": 1}], "allOf": [{"maximum": 2}]})",
      R"({"anyOf": [{"minimum": 1}], "minProperties": 1})",
      "true",
  });
  branches.push_back(Schema::assertions("<derived>", std::move(typed_only)));
  const auto got = collapse_pure_single_choice_branches(std::move(branches));
  expect_same_shapes(got, {
                              R"({"required": ["a"]})",
                              R"({"type": "object", "oneOf": [{"required": ["b"]}]})",
                              R"({"required": ["c"]})",
                              R"({"anyOf": [{"minimum": 1}, {"maximum": 2}]})",
                              R"({"anyOf": [{"minimum": 1}], "oneOf": [{"maximum": 2}]})",
                              R"({"type": "string", "anyOf": [{"minLength": 1}]})",
                              R"({"anyOf": [{"minimum": 1}], "allOf": [{"maximum": 2}]})",
                              R"({"anyOf": [{"minimum": 1}], "minProperties": 1})",
                              "true",
                              R"({"required": ["b"]})",
                          });
}

TEST(BranchHelpers, StringLiteralValues) {
  struct Case {
    const char* schema;
    std::optional<std::vector<std::string>> values;
  };
  const Case cases[] = {
      {R"({"const": "a"})", std::vector<std::string>{"a"}},
      {R"({"enum": ["b", "a"]})", std::vector<std::string>{"b", "a"}},
      {R"({"type": "string", "minLength": 5, "enum": ["a"]})", std::vector<std::string>{"a"}},  // string keywords ignored
      {R"({"const": "a", "enum": [1]})", std::vector<std::string>{"a"}},  // const wins
      {R"({"const": 1})", std::nullopt},
      {R"({"enum": ["a", null]})", std::nullopt},
      {R"({"type": ["string", "null"], "enum": ["a"]})", std::nullopt},
      {R"({"type": [], "enum": ["a"]})", std::nullopt},  // admits nothing, so lists no values
      {R"({"type": "string"})", std::nullopt},
      {R"({"enum": ["a"], "not": {"const": "b"}})", std::nullopt},
      {R"({"enum": ["a"], "anyOf": [{}]})", std::nullopt},
      {R"({"enum": ["a"], "maximum": 3})", std::nullopt},
      {R"({"enum": ["a"], "required": ["x"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const Schema s = load(c.schema);
    const auto got = string_literal_values(*s.as_assertions());
    ASSERT_EQ(got.has_value(), c.values.has_value());
    if (!got) continue;
    std::vector<std::string> texts;
    for (const Json& v : *got) texts.push_back(v.get<std::string>());
    EXPECT_EQ(texts, *c.values);
  }
}

TEST(BranchHelpers, ObjectBranchWithSingleChoice) {
  const Schema branch = load(R"({"type": "object", "properties": {"kind": {"type": "string"}}, "required": ["kind"],
                                 "oneOf": [{"properties": {"kind": {"const": "a"}}}, {"required": ["b"]}]})");
  const auto split = object_branch_with_single_choice(branch);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->base.location, "<nested-object-choice-sibling>");
  EXPECT_TRUE(schemas_shape_equivalent(
      split->base, load(R"({"type": "object", "properties": {"kind": {"type": "string"}}, "required": ["kind"]})")));
  EXPECT_TRUE(split->is_one_of);
  ASSERT_EQ(split->choices.size(), 2u);
  EXPECT_EQ(split->choices.data(), branch.as_assertions()->one_of.data());  // borrowed, not copied

  const auto any = object_branch_with_single_choice(load(R"({"anyOf": [{"required": ["a"]}]})"));
  ASSERT_TRUE(any.has_value());
  EXPECT_FALSE(any->is_one_of);
  EXPECT_TRUE(schemas_shape_equivalent(any->base, Schema::assertions("#", SchemaAssertions{})));

  const char* declined[] = {
      R"({"anyOf": [{}], "oneOf": [{}]})",
      R"({"type": "object"})",
      R"({"type": "string", "anyOf": [{}]})",
      R"({"const": {}, "anyOf": [{}]})",
      R"({"allOf": [{}], "anyOf": [{}]})",
      R"({"not": {}, "anyOf": [{}]})",
      R"({"maxItems": 1, "anyOf": [{}]})",
      R"({"patternProperties": {"^x": {}}, "anyOf": [{}]})",
      R"({"propertyNames": {"maxLength": 2}, "anyOf": [{}]})",
      R"({"type": "object", "dependentRequired": {"a": ["b"]}, "anyOf": [{}]})",
      R"({"$ref": "#/$defs/x"})",
  };
  for (const char* text : declined) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(object_branch_with_single_choice(load(text)).has_value());
  }
}

}  // namespace
}  // namespace kestrix::json_schema::combinators
