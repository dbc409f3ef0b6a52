#include "kestrix/json_schema/coerce.h"

#include <gtest/gtest.h>

namespace kestrix::json_schema {
namespace {

TEST(CoerceOneOfToAnyOf, RewritesKeywordPositionsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "object", "oneOf": [{"oneOf": [{}]}, {"type": "null"}]})",
       R"({"type": "object", "anyOf": [{"anyOf": [{}]}, {"type": "null"}]})"},
      {R"({"anyOf": [{"oneOf": [1]}], "oneOf": [{"type": "string"}]})",
       R"({"anyOf": [{"anyOf": [1]}], "allOf": [{"anyOf": [{"type": "string"}]}]})"},
      {R"({"anyOf": [{}], "allOf": [{"oneOf": []}], "oneOf": [true]})",
       R"({"anyOf": [{}], "allOf": [{"anyOf": []}, {"anyOf": [true]}]})"},
      // A non-array allOf is replaced in place.
      {R"({"allOf": 3, "anyOf": [], "oneOf": [false], "type": "x"})",
       R"({"allOf": [{"anyOf": [false]}], "anyOf": [], "type": "x"})"},
      {R"({"oneOf": []})", R"({"anyOf": []})"},
      // A oneOf that is not an array survives unchanged, content included.
      {R"({"oneOf": {"oneOf": [1]}})", R"({"oneOf": {"oneOf": [1]}})"},
      {R"({"oneOf": "x"})", R"({"oneOf": "x"})"},
      // Names of schema maps are kept; their schemas are rewritten.
      {R"({"properties": {"oneOf": {"oneOf": [{}]}}})", R"({"properties": {"oneOf": {"anyOf": [{}]}}})"},
      // Data is never rewritten, $ref inside it included.
      {R"({"const": {"oneOf": [1]}, "enum": [{"oneOf": [], "$ref": "#/enum"}], "default": {"oneOf": []}})",
       R"({"const": {"oneOf": [1]}, "enum": [{"oneOf": [], "$ref": "#/enum"}], "default": {"oneOf": []}})"},
      // Arrays nested in arrays are not schemas.
      {R"({"items": [[{"oneOf": [1]}], {"oneOf": [2]}]})", R"({"items": [[{"oneOf": [1]}], {"anyOf": [2]}]})"},
      // An object under a schema-list keyword is copied, not rewritten.
      {R"({"allOf": {"oneOf": [1]}})", R"({"allOf": {"oneOf": [1]}})"},
      {R"([{"oneOf": [1]}])", R"([{"oneOf": [1]}])"},
  };
  for (const auto& [in, out] : cases) {
    const Json input = Json::parse(in);
    const Json before = input;
    const Json got = coerce_one_of_to_any_of_schema_node(input);
    EXPECT_EQ(got.dump(), Json::parse(out).dump()) << in;
    EXPECT_EQ(input, before);
  }
}

}  // namespace
}  // namespace kestrix::json_schema
