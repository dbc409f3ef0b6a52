#include "kestrix/json_schema/ast.h"

#include <gtest/gtest.h>

#include "kestrix/json_schema/load.h"

namespace kestrix::json_schema {
namespace {

Schema load(const char* text, const char* location = "#") {
  auto r = load_schema_at(Json::parse(text), location);
  if (!r) ADD_FAILURE() << r.error().message;
  return r ? std::move(r).value() : Schema::make_false("<load failed>");
}

TEST(SchemaTree, EmptyKeywordSetAndItsCombinators) {
  const Schema empty = load("{}");
  ASSERT_TRUE(empty.is_assertions());
  EXPECT_TRUE(empty.as_assertions()->is_empty());
  EXPECT_FALSE(load(R"({"not": true})").as_assertions()->is_empty());

  const Schema mixed = load(R"({"type": "string", "anyOf": [{"minLength": 1}], "not": false})");
  const SchemaAssertions siblings = mixed.as_assertions()->clone_without_combinators();
  EXPECT_EQ(siblings.types, std::vector<SchemaType>{SchemaType::String});
  EXPECT_TRUE(siblings.string.has_value());
  EXPECT_TRUE(siblings.any_of.empty() && siblings.one_of.empty() && siblings.all_of.empty());
  EXPECT_FALSE(siblings.not_schema.has_value());
  EXPECT_TRUE(load(R"({"anyOf": [true], "allOf": [true]})").as_assertions()->clone_without_combinators().is_empty());
}

TEST(SchemaTree, LocationsTakePartInEqualityUntilNormalised) {
  Schema a = load(R"({"type": "object", "properties": {"x": {"minLength": 2}}, "additionalProperties": {"items": true}})",
                  "#/properties/a");
  Schema b = load(R"({"type": "object", "properties": {"x": {"minLength": 2}}, "additionalProperties": {"items": true}})",
                  "#/properties/b");
  EXPECT_NE(a, b);
  EXPECT_NE(schema_record(a), schema_record(b));
  a.normalize_locations_relative_to("#/properties/a");
  b.normalize_locations_relative_to("#/properties/b");
  EXPECT_EQ(a.location, "#");
  EXPECT_EQ(a.as_assertions()->object->properties[0].schema.location, "#/properties/x");
  EXPECT_EQ(a, b);
  EXPECT_EQ(schema_record(a), schema_record(b));
}

TEST(SchemaTree, NormalisationLeavesOutsidersAndLabelsAlone) {
  SchemaAssertions set;
  set.any_of.push_back(Schema::make_ref("#/$defs/ab", "#/$defs/a"));
  set.any_of.push_back(Schema::make_true("#/$defs/a/x"));
  set.array.emplace();
  Schema s = Schema::assertions("#/$defs/a", std::move(set));
  s.normalize_locations_relative_to("#/$defs/a");
  const auto& a = *s.as_assertions();
  EXPECT_EQ(s.location, "#");
  EXPECT_EQ(a.any_of[0].location, "#/$defs/ab");
  EXPECT_EQ(*a.any_of[0].ref_text(), "#/$defs/a");  // reference texts never change
  EXPECT_EQ(a.any_of[1].location, "#/x");
  EXPECT_EQ(a.array->items->location, "<implicit-array-items>");
  EXPECT_TRUE(a.array->items->is_true());
}

TEST(SchemaTree, ConstValuesKeepTheirNumberForm) {
  const char* pairs[][2] = {
      {R"({"const": 1})", R"({"const": 1.0})"},
      {R"({"const": 0})", R"({"const": 0.0})"},
      {R"({"const": 0})", R"({"const": ""})"},
      {R"({"const": 0})", R"({"const": false})"},
      {R"({"const": null})", R"({"const": []})"},
      {R"({"const": [[]]})", R"({"const": [0]})"},
      {R"({"enum": [1]})", R"({"enum": [1.0]})"},
  };
  for (const auto& p : pairs) {
    const Schema a = load(p[0]);
    const Schema b = load(p[1]);
    EXPECT_NE(a, b) << p[0] << " vs " << p[1];
    // Records key the lowering's memo: different trees, different records.
    EXPECT_NE(schema_record(a), schema_record(b)) << p[0] << " vs " << p[1];
  }
  EXPECT_EQ(load(R"({"const": {"a": 1, "b": 2}})"), load(R"({"const": {"b": 2, "a": 1}})"));
}

TEST(SchemaTree, RecordLayoutOfSmallNodes) {
  // True at "#": the location string (u64 length, bytes), then variant 0.
  EXPECT_EQ(schema_record(Schema::make_true("#")),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, '#', 0, 0, 0, 0}));
  // A reference: variant 2 then its text.
  EXPECT_EQ(schema_record(Schema::make_ref("#", "#a")),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, '#', 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, '#', 'a'}));
  // {"type": "null"}: variant 3, types present with one entry (index 0), then
  // ten absent or empty fields.
  std::vector<std::uint8_t> expected{1, 0, 0, 0, 0, 0, 0, 0, '#', 3, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) expected.push_back(0);  // const .. number
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), 8, 0);  // any_of, one_of, all_of
  expected.push_back(0);  // not
  EXPECT_EQ(schema_record(load(R"({"type": "null"})")), expected);
}

TEST(SchemaTree, CopiesAreDeep) {
  Schema original = load(R"({"items": {"minLength": 1}, "additionalProperties": {"maxLength": 2}})");
  Schema copy = original;
  copy.as_assertions()->array->items->location = "changed";
  std::get<Box<Schema>>(copy.as_assertions()->object->additional_properties)->location = "changed";
  EXPECT_EQ(original.as_assertions()->array->items->location, "#/items");
  EXPECT_EQ(std::get<Box<Schema>>(original.as_assertions()->object->additional_properties)->location,
            "#/additionalProperties");
  EXPECT_NE(original, copy);
}

}  // namespace
}  // namespace kestrix::json_schema
