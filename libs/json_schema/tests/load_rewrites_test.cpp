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

Schema ref(std::string location, std::string text) { return Schema::make_ref(std::move(location), std::move(text)); }

Schema all_of(std::string location, std::vector<Schema> members) {
  SchemaAssertions a;
  a.all_of = std::move(members);
  return Schema::assertions(std::move(location), std::move(a));
}

TEST(LoaderRewrites, ReferencesAndTheirSiblings) {
  // Ignored keys leave a plain reference, whatever else they say.
  EXPECT_EQ(load_ok(R"({"$ref": "#/$defs/a", "description": "d", "$id": "x", "default": 1})", "#/properties/p"),
            ref("#/properties/p", "#/$defs/a"));

  SchemaAssertions siblings;
  siblings.string.emplace();
  siblings.string->min_length = 2;
  EXPECT_EQ(load_ok(R"({"$ref": "#/$defs/a", "minLength": 2})", "#/properties/p"),
            all_of("#/properties/p", {ref("#/properties/p", "#/$defs/a"),
                                       Schema::assertions("#/properties/p/<ref-siblings>", siblings)}));

  // A non-string "$ref" is ignored and the rest loads as usual.
  const Schema ignored = load_ok(R"({"$ref": 5, "maxLength": 1})");
  ASSERT_TRUE(ignored.is_assertions());
  EXPECT_EQ(ignored.as_assertions()->string->max_length, 1u);

  // An object that is only allOf [reference] is the reference.
  EXPECT_EQ(load_ok(R"({"allOf": [{"$ref": "#/$defs/a"}]})", "#/x"), ref("#/x", "#/$defs/a"));
  EXPECT_EQ(load_ok(R"({"allOf": [{"$ref": "#/$defs/a"}], "title": "t"})", "#/x"), ref("#/x", "#/$defs/a"));
  const Schema typed = load_ok(R"({"allOf": [{"$ref": "#/$defs/a"}], "type": "object"})", "#/x");
  ASSERT_TRUE(typed.is_assertions());
  EXPECT_EQ(typed.as_assertions()->all_of, std::vector<Schema>{ref("#/x/allOf/0", "#/$defs/a")});
  EXPECT_TRUE(load_ok(R"({"allOf": [{"$ref": "#/a"}, {"$ref": "#/b"}]})").is_assertions());
}

TEST(LoaderRewrites, MixedReferenceOneOf) {
  struct Case {
    const char* schema;
    const char* outcome;  // "kept", "wrapped" or the error message
  };
  const Case cases[] = {
      {R"({"oneOf": [{"$ref": "#/a"}, {"$ref": "#/b"}]})", "kept"},
      {R"({"oneOf": [{"$ref": "#/a"}, {"type": "null"}]})", "kept"},
      {R"({"oneOf": [{"$ref": "other.json#/x"}, {"type": "null"}]})", "kept"},
      {R"({"oneOf": [{"$ref": "#/a"}, {"type": "object"}]})", "wrapped"},
      {R"({"oneOf": [{"type": "array"}, {"$ref": "#/a"}, {"type": "null", "maxProperties": 1, "minProperties": 0}]})",
       "wrapped"},
      {R"({"oneOf": [{"$ref": "#/a"}, {"type": "string"}]})", "kept"},
      {R"({"oneOf": [{"$ref": "#/a"}, {"const": 3}, {"type": "object"}]})", "kept"},
      {R"({"oneOf": [{"$ref": "#/a"}]})", "kept"},
      {R"({"oneOf": [{"type": "string"}, {"enum": [1]}]})", "kept"},
      {R"({"oneOf": [{"$ref": "#/a"}, {"enum": [1, 2]}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"oneOf": [{"$ref": "other.json#/x"}, {"type": "object"}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"oneOf": [true, {"$ref": "#/a"}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"oneOf": [{"$ref": "#/a"}, {"type": ["string", "null"]}]})",
       "#: oneOf constraints with mixed $ref and inline branches are not supported"},
      {R"({"properties": {"p": {"oneOf": [{"$ref": "#/a"}, {"not": {}}]}}})",
       "#/properties/p: oneOf constraints with mixed $ref and inline branches are not supported"},
  };
  for (const auto& c : cases) {
    const Json doc = Json::parse(c.schema);
    const auto r = load_schema_at(doc, "#");
    const std::string outcome = c.outcome;
    if (outcome != "kept" && outcome != "wrapped") {
      ASSERT_FALSE(r) << c.schema;
      EXPECT_EQ(r.error().message, outcome) << c.schema;
      continue;
    }
    ASSERT_TRUE(r) << c.schema << ": " << r.error().message;
    const auto& branches = r.value().as_assertions()->one_of;
    const auto& written = doc["oneOf"];
    ASSERT_EQ(branches.size(), written.size());
    for (std::size_t i = 0; i < branches.size(); ++i) {
      const std::string at = "#/oneOf/" + std::to_string(i);
      if (!written[i].contains("$ref")) {
        EXPECT_EQ(branches[i].location, at) << c.schema;
        continue;
      }
      const Schema plain = ref(at, written[i]["$ref"].get<std::string>());
      if (outcome == "kept") {
        EXPECT_EQ(branches[i], plain) << c.schema;
      } else {
        EXPECT_EQ(branches[i], all_of(at + "/<mixed-ref-oneof>", {plain})) << c.schema;
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::json_schema
