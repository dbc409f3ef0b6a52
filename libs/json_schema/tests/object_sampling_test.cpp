// Object schemas end to end: texts sampled at random from the imported
// grammar must validate against the schema under an independent validator
// (the PyPI jsonschema package), and valid documents written in the layout
// the grammar accepts (no white space inside braces, ", " between members,
// ": " after keys, declared properties in declaration order, free members
// after them) must be accepted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "support/grammar_matcher.h"
#include "support/choice_import.h"
#include "support/grammar_sampler.h"
#include "support/python_script.h"

namespace kestrix::json_schema {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* schema;
  std::vector<const char*> valid;  // in the accepted layout
};

const Case kCases[] = {
    // Required and optional properties of an open object.
    {R"({"type": "object", "properties": {"name": {"type": "string", "maxLength": 8},
         "age": {"type": "integer", "minimum": 0}}, "required": ["name"]})",
     {R"({"name": "ann"})", R"({"name": "bo", "age": 3, "x": [1, {"y": null}]})"}},
    // A closed object with a pattern string and a nullable value.
    {R"({"type": "object", "properties": {"id": {"type": "string", "pattern": "^[a-f0-9]{4}$"},
         "n": {"type": ["integer", "null"]}}, "required": ["id"], "additionalProperties": false})",
     {R"({"id": "00af"})", R"({"id": "beef", "n": null})", R"({"id": "1234", "n": -7})"}},
    // Schema-valued additional members.
    {R"({"type": "object", "properties": {"a": {"type": "boolean"}}, "additionalProperties": {"type": "integer"}})",
     {"{}", R"({"a": true, "b": 1, "c": 2})"}},
    // Pattern members after a declared one; nothing else.
    {R"({"type": "object", "properties": {"v": {"type": "number"}},
         "patternProperties": {"^x-": {"type": "string", "maxLength": 3}}, "additionalProperties": false})",
     {R"({"v": 1.5, "x-a": "abc"})", R"({"x-": ""})"}},
    // Pattern members and additional members of an open object.
    {R"({"type": "object", "patternProperties": {"^n_": {"type": "integer"}}})",
     {R"({"n_1": 1, "other": "x"})", "{}"}},
    // Property dependencies.
    {R"({"type": "object", "properties": {"card": {"type": "string"}, "billing": {"type": "string"},
         "note": {"type": "string"}}, "dependentRequired": {"card": ["billing"]}, "additionalProperties": false})",
     {R"({"card": "1", "billing": "x"})", R"({"note": "n"})"}},
    // Free members only, counted.
    {R"({"type": "object", "minProperties": 1, "maxProperties": 3, "additionalProperties": {"type": "boolean"}})",
     {R"({"a": true})", R"({"a": true, "b": false, "c": true})"}},
    // A required name known only through a pattern.
    {R"({"type": "object", "required": ["x-a"], "patternProperties": {"^x-": {"type": "integer"}},
         "additionalProperties": false})",
     {R"({"x-a": 1})", R"({"x-a": 1, "x-b": 2})"}},
    // Nested closed objects with an enum.
    {R"({"type": "object", "properties": {"inner": {"type": "object", "properties": {"k": {"enum": ["a", "b"]}},
         "required": ["k"], "additionalProperties": false}}, "required": ["inner"], "additionalProperties": false})",
     {R"({"inner": {"k": "a"}})", R"({"inner": {"k": "b"}})"}},
    // Names restricted by a pattern.
    {R"({"type": "object", "properties": {"ab": {"type": "integer"}}, "propertyNames": {"pattern": "^a[a-z]*$"}})",
     {R"({"ab": 1, "ax": null})", R"({"az": "q"})"}},
    // At least one optional property of a closed object.
    {R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"},
         "c": {"type": "integer"}}, "required": ["a"], "minProperties": 2, "additionalProperties": false})",
     {R"({"a": 1, "c": 3})", R"({"a": 1, "b": 2, "c": 3})"}},
};

// anyOf over objects, lowered through the object-variant roads directly
// (the combinator lowering that will pick them comes later).
enum class Road { Closed, Discriminator, Open };
struct AnyOfCase {
  Road road;
  const char* schema;
  std::vector<const char*> valid;
};

const AnyOfCase kAnyOfCases[] = {
    {Road::Closed,
     R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"],
                    "additionalProperties": false},
                   {"type": "object", "properties": {"b": {"type": "string"}, "c": {"type": "boolean"}},
                    "required": ["b"], "additionalProperties": false}]})",
     {R"({"a": 1})", R"({"b": "x", "c": true})", R"({"b": ""})"}},
    {Road::Discriminator,
     R"({"anyOf": [{"type": "object", "properties": {"kind": {"type": "string", "enum": ["circle"]},
                    "size": {"type": "number"}}, "required": ["kind", "size"], "additionalProperties": false},
                   {"type": "object", "properties": {"kind": {"type": "string", "enum": ["square"]},
                    "size": {"type": "integer", "minimum": 1}}, "required": ["kind", "size"], "additionalProperties": false}]})",
     {R"({"kind": "circle", "size": 1.5})", R"({"kind": "square", "size": 2})"}},
    {Road::Open,
     R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
                   {"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"]}]})",
     {R"({"a": 1})", R"({"b": "x", "z": null})", R"({"a": 1, "b": 2})"}},
};

// The lowered anyOf and the grammar of the lowerer's rules plus a start
// rule for it; nothing when the road declined or failed.
struct LoweredAnyOf {
  std::unique_ptr<SchemaDocument> doc;
  std::unique_ptr<Lowerer> lowerer;
  std::optional<grammar::NamedGrammar> grammar;
};

LoweredAnyOf lower_any_of_case(const AnyOfCase& c) {
  LoweredAnyOf out;
  auto loaded = load_document(Json::parse(c.schema));
  if (!loaded.ok()) {
    ADD_FAILURE() << loaded.error().message;
    return out;
  }
  out.doc = std::make_unique<SchemaDocument>(std::move(loaded).value());
  out.lowerer = std::make_unique<Lowerer>(Lowerer::new_with_name_provenance(*out.doc, JsonSchemaConfig{}, false));
  out.lowerer->install_json_builtins();
  const std::vector<Schema>& branches = out.doc->root.as_assertions()->any_of;
  SchemaResult<std::optional<grammar::GrammarExpr>> lowered = std::optional<grammar::GrammarExpr>();
  switch (c.road) {
    case Road::Closed:
      lowered = out.lowerer->try_lower_closed_object_any_of_variants(branches, true);
      break;
    case Road::Discriminator:
      lowered = out.lowerer->try_lower_ordered_string_discriminator_closed_anyof(branches);
      break;
    case Road::Open:
      lowered = out.lowerer->try_lower_open_object_any_of_variants(branches);
      break;
  }
  if (!lowered.ok() || !lowered.value()) {
    ADD_FAILURE() << c.schema << ": " << (lowered.ok() ? "declined" : lowered.error().message);
    return out;
  }
  grammar::NamedGrammar g;
  g.rules = out.lowerer->rules;
  g.rules.push_back({"any_of_test_start", *lowered.value(), false, false});
  g.start = "any_of_test_start";
  out.grammar = std::move(g);
  return out;
}

// Every case as (schema text, grammar); the grammars of the anyOf cases
// keep their lowerers alive in `keep`.
std::vector<std::pair<const char*, grammar::NamedGrammar>> all_grammars(std::vector<LoweredAnyOf>& keep) {
  std::vector<std::pair<const char*, grammar::NamedGrammar>> out;
  for (const Case& c : kCases) {
    auto named = schema_to_named_grammar(Json::parse(c.schema));
    if (!named.ok()) {
      ADD_FAILURE() << c.schema << ": " << named.error().message;
      continue;
    }
    out.emplace_back(c.schema, std::move(named).value());
  }
  for (const AnyOfCase& c : kAnyOfCases) {
    keep.push_back(lower_any_of_case(c));
    if (keep.back().grammar) out.emplace_back(c.schema, *keep.back().grammar);
  }
  return out;
}

TEST(ObjectSampling, AnyOfRoadsAcceptValidDocuments) {
  for (const AnyOfCase& c : kAnyOfCases) {
    LoweredAnyOf lowered = lower_any_of_case(c);
    ASSERT_TRUE(lowered.grammar.has_value()) << c.schema;
    testing::GrammarMatcher matcher(*lowered.grammar);
    for (const char* text : c.valid) EXPECT_TRUE(matcher.accepts(text)) << c.schema << "\n  text: " << text;
    EXPECT_FALSE(matcher.accepts("{}")) << c.schema;
  }
}

TEST(ObjectSampling, ValidDocumentsAreAccepted) {
  for (const Case& c : kCases) {
    auto named = schema_to_named_grammar(Json::parse(c.schema));
    ASSERT_TRUE(named.ok()) << c.schema << ": " << named.error().message;
    testing::GrammarMatcher matcher(named.value());
    for (const char* text : c.valid) EXPECT_TRUE(matcher.accepts(text)) << c.schema << "\n  text: " << text;
  }
}

TEST(ObjectSampling, SampledDocumentsValidate) {
  if (!testing::jsonschema_available()) GTEST_SKIP() << "no Python interpreter with jsonschema";
  std::vector<LoweredAnyOf> keep;
  std::vector<std::pair<std::string, grammar::NamedGrammar>> cases;
  for (const auto& [schema, named] : all_grammars(keep)) cases.emplace_back(schema, named);
  testing::expect_sampled_texts_validate(cases, 25, 29);
}

}  // namespace
}  // namespace kestrix::json_schema
