// anyOf lowering: its predicates, the branch-dropping passes, the refusals,
// and whole imports checked against documents and against the jsonschema
// package on sampled texts.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../src/combinators/lowering.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "support/choice_import.h"
#include "support/env_guard.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::ImportOptions;
using testing::import_schema;
using testing::ScopedEnv;

Schema parse_schema(const std::string& text) { return load_document(Json::parse(text)).value().root; }

struct Fixture {
  explicit Fixture(const std::string& schema, JsonSchemaConfig config = {})
      : doc(load_document(Json::parse(schema)).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, config, false)) {
    lowerer.install_json_builtins();
  }
  SchemaDocument doc;
  Lowerer lowerer;
};

// ---- predicates -------------------------------------------------------------

TEST(AnyOfPredicates, SchemaContainsRefSearchesCombinatorsOnly) {
  const struct {
    const char* schema;
    bool expected;
  } cases[] = {
      {R"({"$ref": "#/$defs/a"})", true},
      {R"({"allOf": [{"type": "object"}, {"$ref": "#/$defs/a"}]})", true},
      {R"({"anyOf": [{"oneOf": [{"$ref": "#/$defs/a"}]}]})", true},
      {R"({"type": "object", "not": {"$ref": "#/$defs/a"}})", true},
      {R"({"properties": {"a": {"$ref": "#/$defs/a"}}})", false},
      {R"({"type": "array", "items": {"$ref": "#/$defs/a"}})", false},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", false},
      {"true", false},
      {"false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combinators::schema_contains_ref(parse_schema(c.schema)), c.expected) << c.schema;
  }
}

TEST(AnyOfPredicates, OpenObjectsCoverEveryObjectWhenNoNameIsEverywhere) {
  const struct {
    const char* any_of;
    bool expected;
  } cases[] = {
      // Every name is missing from one branch: any object matches one.
      {R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {"type": "string"}}}])", true},
      {R"([{"type": "object", "properties": {"a": {}}}, {"type": "object", "properties": {}}])", true},
      // "a" is constrained by every branch.
      {R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"a": {"type": "integer"}, "b": {}}}])", false},
      // Fewer than two branches.
      {R"([{"properties": {"a": {"type": "string"}}}])", false},
      // Not plain open objects, or not object branches.
      {R"([{"properties": {"a": {}}, "required": ["a"]}, {"properties": {"b": {}}}])", false},
      {R"([{"properties": {"a": {}}, "additionalProperties": false}, {"properties": {"b": {}}}])", false},
      {R"([{"properties": {"a": {}}, "minProperties": 1}, {"properties": {"b": {}}}])", false},
      {R"([{"properties": {"a": {}}}, {"$ref": "#/$defs/b"}])", false},
      {R"([{"properties": {"a": {}}}, {"type": ["object", "null"], "properties": {"b": {}}}])", false},
      {R"([{"properties": {"a": {}}}, {"type": [], "properties": {"b": {}}}])", false},
      {R"([{"properties": {"a": {}}}, {"type": "string"}])", false},
  };
  for (const auto& c : cases) {
    const Schema node = parse_schema(std::string(R"({"anyOf": )") + c.any_of + "}");
    EXPECT_EQ(combinators::open_object_any_of_covers_json_object(node.as_assertions()->any_of), c.expected)
        << c.any_of;
  }
}

// The passes return survivors in order; the table lists the indices kept.
TEST(AnyOfSubsumption, DropsBranchesAnotherBranchCovers) {
  const struct {
    const char* any_of;
    std::vector<std::size_t> kept;
    std::vector<std::size_t> kept_plain;  // the compatibility-mode pass
  } cases[] = {
      // Mutually subsuming: only the first survives.
      {R"([{"type": "object", "properties": {"a": {"type": "string"}}},
           {"type": "object", "properties": {"a": {"type": "string"}}}])",
       {0},
       {0}},
      // The first is strictly covered by the later open object.
      {R"([{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]},
           {"type": "object", "properties": {"a": {"type": "string"}}}])",
       {1},
       {0, 1}},
      // A plain open object covered by a later one that says nothing of "a".
      {R"([{"type": "object", "properties": {"a": {"type": "string"}}}, {"type": "object"}])",
       {1},
       {1}},
      // Nothing covers an integer value with a string one.
      {R"([{"type": "object", "properties": {"a": {"type": "string"}}},
           {"type": "object", "properties": {"a": {"type": "integer"}}}])",
       {0, 1},
       {0, 1}},
      // Non-object branches always survive.
      {R"([{"type": "string"}, {"type": "object", "properties": {"a": {}}}, {"type": "object"}])",
       {0, 2},
       {0, 2}},
      // An untyped branch admits every non-object: a typed object branch
      // does not cover it, while it covers the typed one.
      {R"([{"properties": {"a": {"type": "string"}}, "required": ["a"]},
           {"type": "object", "properties": {"a": {"type": "string"}}}])",
       {0, 1},
       {0, 1}},
      {R"([{"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]},
           {"properties": {"a": {"type": "string"}}}])",
       {1},
       {0, 1}},
  };
  for (const auto& c : cases) {
    Fixture f(std::string(R"({"anyOf": )") + c.any_of + "}");
    const std::vector<Schema>& branches = f.doc.root.as_assertions()->any_of;
    auto expect_kept = [&](const SchemaResult<std::vector<Schema>>& got, const std::vector<std::size_t>& kept) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      std::vector<std::string> want, have;
      for (std::size_t i : kept) want.push_back(branches[i].location);
      for (const Schema& s : got.value()) have.push_back(s.location);
      EXPECT_EQ(have, want) << c.any_of;
    };
    expect_kept(f.lowerer.drop_subsumed_open_object_any_of_branches(branches), c.kept);
    expect_kept(f.lowerer.drop_plain_subsumed_open_object_any_of_branches(branches), c.kept_plain);
  }
}

TEST(AnyOfMixedVariants, ClosedObjectsBesideOtherTypes) {
  const struct {
    const char* any_of;
    bool lowered;
  } cases[] = {
      {R"([{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"], "additionalProperties": false},
           {"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"], "additionalProperties": false},
           {"type": "string"}])",
       true},
      // No branch of another type, or only one object candidate.
      {R"([{"type": "object", "properties": {"a": {}}, "additionalProperties": false},
           {"type": "object", "properties": {"b": {}}, "additionalProperties": false}])",
       false},
      {R"([{"type": "object", "properties": {"a": {}}, "additionalProperties": false}, {"type": "string"}])", false},
      // Candidates must say they are objects; an empty type list says nothing
      // is admitted and is no object variant.
      {R"([{"properties": {"a": {}}, "additionalProperties": false},
           {"type": "object", "properties": {"b": {}}, "additionalProperties": false}, {"type": "null"}])",
       false},
      {R"([{"type": [], "properties": {"a": {}}, "additionalProperties": false},
           {"type": "object", "properties": {"b": {}}, "additionalProperties": false}, {"type": "null"}])",
       false},
  };
  for (const auto& c : cases) {
    Fixture f(std::string(R"({"anyOf": )") + c.any_of + "}");
    auto got = f.lowerer.try_lower_mixed_closed_object_any_of_variants(f.doc.root.as_assertions()->any_of, false);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().has_value(), c.lowered) << c.any_of;
  }
}

// ---- whole lowerings ----------------------------------------------------------

// What one import must accept and reject; documents in the grammar's layout.
struct DocumentCase {
  const char* name;
  const char* schema;
  std::vector<const char*> accepted;
  std::vector<const char*> rejected;
  // Sampled texts are validated only where the lowering is exact.
  bool exact = true;
  ImportOptions options = {};
};

const std::vector<DocumentCase>& document_cases() {
  static const std::vector<DocumentCase> cases = {
      {"single branch",
       R"({"anyOf": [{"type": "integer", "minimum": 0}]})",
       {"0", "17"},
       {"-1", R"("a")", "null"}},
      {"string discriminator of closed pairs",
       R"({"anyOf": [
           {"type": "object", "properties": {"kind": {"const": "circle"}, "r": {"type": "number"}},
            "required": ["kind", "r"], "additionalProperties": false},
           {"type": "object", "properties": {"kind": {"const": "square"}, "side": {"type": "integer"}},
            "required": ["kind", "side"], "additionalProperties": false}]})",
       {R"({"kind": "circle", "r": 1.5})", R"({"kind": "square", "side": 2})"},
       {R"({"kind": "square", "r": 1.5})", R"({"kind": "circle"})", R"({"kind": "oval", "r": 1})"}},
      {"at least one listed property",
       R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
           "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       {R"({"a": 1})", R"({"b": "x"})", R"({"a": 1, "b": "x"})", R"({"a": 1, "z": null})"},
       {"{}", R"({"z": 1})", R"({"a": "x"})", "5"}},
      {"at least one listed property, untyped",
       R"({"properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
           "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       {R"({"a": 1})", R"({"b": "x"})", "5", R"("s")", "null", "[]"},
       {"{}", R"({"a": "x"})"}},
      {"one object branch merged with its siblings",
       R"({"properties": {"a": {"type": "integer"}}, "anyOf": [{"type": "object", "required": ["a"]}]})",
       {R"({"a": 1})", R"({"a": 1, "b": true})"},
       {"{}", R"({"a": "x"})", "5"}},
      {"a branch that admits every object",
       R"({"type": "object", "anyOf": [{"type": "object"},
           {"type": "object", "properties": {"a": {"type": "string"}}}]})",
       {"{}", R"({"a": 1})", R"({"b": [1]})"},
       {"5", "[]"}},
      {"closed object variants",
       R"({"anyOf": [
           {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"], "additionalProperties": false},
           {"type": "object", "properties": {"b": {"type": "string"}, "c": {"type": "boolean"}}, "required": ["b"],
            "additionalProperties": false}]})",
       {R"({"a": 1})", R"({"b": "x"})", R"({"b": "x", "c": true})"},
       {"{}", R"({"a": 1, "b": "x"})", R"({"c": true})", "5"}},
      {"closed object variants beside a string",
       R"({"anyOf": [
           {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"], "additionalProperties": false},
           {"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"], "additionalProperties": false},
           {"type": "string", "maxLength": 2}]})",
       {R"({"a": 1})", R"({"b": "x"})", R"("xy")"},
       {R"("xyz")", "{}", "5"}},
      {"open object variants",
       R"({"anyOf": [
           {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
           {"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"]}]})",
       {R"({"a": 1})", R"({"b": "x", "z": null})", R"({"a": 1, "b": 2})"},
       {"{}", R"({"a": "x"})", R"({"z": 1})"}},
      // Each branch's "not" of a required name excludes every non-object.
      {"two properties of which at most one may appear",
       R"({"anyOf": [{"properties": {"a": {"type": "integer"}}, "not": {"required": ["b"]}},
                     {"properties": {"b": {"type": "string"}}, "not": {"required": ["a"]}}]})",
       {"{}", R"({"b": "x"})"},
       {R"({"a": 1, "b": "x"})", "5", "null"}},
      {"primitive branches one by one",
       R"({"anyOf": [{"type": "string", "maxLength": 2}, {"type": "integer", "maximum": 9}, {"type": "null"}]})",
       {R"("ab")", "9", "-3", "null"},
       {R"("abc")", "10", "1.5", "true"}},
      {"references to definitions",
       R"({"$defs": {"small": {"type": "integer", "maximum": 3}, "word": {"type": "string", "pattern": "^[a-z]+$"}},
           "anyOf": [{"$ref": "#/$defs/small"}, {"$ref": "#/$defs/word"}]})",
       {"3", R"("abc")"},
       {"4", R"("ab1")", "null"}},
      // The node's "type": "object" joins each referenced branch; the
      // references are inlined and the closed variants read through them.
      {"references to closed objects beside type object",
       R"({"$defs": {"A": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"],
                           "additionalProperties": false},
                     "B": {"allOf": [{"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"],
                                      "additionalProperties": false}]}},
           "type": "object", "anyOf": [{"$ref": "#/$defs/A"}, {"$ref": "#/$defs/B"}]})",
       {R"({"a": 1})", R"({"b": "x"})"},
       {"{}", R"({"a": "x"})", R"({"a": 1, "b": "x"})", "5"}},
      {"a branch that admits nothing",
       R"({"anyOf": [{"type": []}, {"type": "boolean"}]})",
       {"true", "false"},
       {"null", "0"}},
      {"an empty type list beside the choice",
       R"({"type": [], "properties": {"a": {}}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})",
       {},
       {R"({"a": 1})", "{}", "5"}},
      // Widening: plain open objects where no name is constrained by every
      // branch are taken for any object, so an object that breaks both
      // branches' properties is accepted.
      {"open objects covering every object (widened)",
       R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                     {"type": "object", "properties": {"b": {"type": "string"}}}]})",
       {R"({"a": "x"})", R"({"a": 1, "b": 2})", "{}"},
       {"5", R"("a")", "[]"},
       false},
      // The same untyped: the branches also admit every non-object.
      {"untyped open objects covering every value (widened)",
       R"({"anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {"type": "string"}}}]})",
       {R"({"a": 1, "b": 2})", "5", R"("a")", "null", "[1]"},
       {},
       false},
      // In the string compatibility mode both branches survive: exact.
      {"open objects in the compatibility mode",
       R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                     {"type": "object", "properties": {"b": {"type": "string"}}}]})",
       {R"({"a": "x"})", R"({"a": 1})", R"({"b": "y", "a": 1})", "{}"},
       {R"({"a": 1, "b": 2})", "5"},
       true,
       {true, JsonStringCompatMode::Compat}},
      // A reference among the branches does not make an untyped branch
      // admit objects only.
      {"a reference beside an untyped closed object",
       R"({"$defs": {"A": {"type": "object", "properties": {"k": {"const": "a"}}, "required": ["k"],
                           "additionalProperties": false}},
           "anyOf": [{"$ref": "#/$defs/A"},
                     {"properties": {"k": {"const": "b"}}, "required": ["k"], "additionalProperties": false}]})",
       {R"({"k": "a"})", R"({"k": "b"})", "5", R"("s")"},
       {R"({"k": "c"})", "{}"}},
      // A oneOf beside the anyOf takes no part in the anyOf lowering.
      {"a oneOf beside the anyOf",
       R"({"anyOf": [{"type": "integer"}], "oneOf": [{"type": "string"}]})",
       {"1"},
       {},
       false,
       {false, JsonStringCompatMode::Standard}},
  };
  return cases;
}

TEST(AnyOfLowering, DocumentsAcceptedAndRejected) {
  for (const DocumentCase& c : document_cases()) {
    auto named = import_schema(c.schema, c.options);
    ASSERT_TRUE(named.ok()) << c.name << ": " << named.error().message;
    testing::GrammarMatcher matcher(named.value());
    for (const char* text : c.accepted) EXPECT_TRUE(matcher.accepts(text)) << c.name << "\n  accepts: " << text;
    for (const char* text : c.rejected) EXPECT_FALSE(matcher.accepts(text)) << c.name << "\n  rejects: " << text;
  }
}

TEST(AnyOfLowering, SampledTextsValidate) {
  if (!testing::jsonschema_available()) GTEST_SKIP() << "no Python interpreter with jsonschema";
  std::vector<std::pair<std::string, grammar::NamedGrammar>> grammars;
  for (const DocumentCase& c : document_cases()) {
    if (!c.exact || c.accepted.empty()) continue;
    auto named = import_schema(c.schema, c.options);
    ASSERT_TRUE(named.ok()) << c.name << ": " << named.error().message;
    grammars.emplace_back(c.schema, std::move(named).value());
  }
  testing::expect_sampled_texts_validate(grammars);
}

// The widening stated exactly: a choice of plain open objects in which no
// property name is listed by every branch is the rule of any object (or of
// any value when a branch is untyped), whatever the property schemas say.
TEST(AnyOfLowering, OpenObjectsCoveringEveryObjectLowerToTheObjectRule) {
  const struct {
    const char* schema;
    JsonStringCompatMode mode;
    std::optional<std::string_view> rule;  // nothing: no shortcut
  } cases[] = {
      {R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                     {"type": "object", "properties": {"b": {"const": 1}}}]})",
       JsonStringCompatMode::Standard, kJsonObject},
      {R"({"anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {"const": 1}}}]})",
       JsonStringCompatMode::Standard, kJsonValue},
      {R"({"anyOf": [{"properties": {"a": {"type": "string"}}}, {"properties": {"b": {"const": 1}}}]})",
       JsonStringCompatMode::Compat, std::nullopt},
      {R"({"type": "object", "anyOf": [{"type": "object"},
                                       {"type": "object", "properties": {"a": {"type": "string"}}}]})",
       JsonStringCompatMode::Standard, kJsonObject},
      {R"({"type": "object", "anyOf": [{"properties": {"a": {"type": "string"}}},
                                       {"properties": {}, "additionalProperties": true}]})",
       JsonStringCompatMode::Compat, kJsonObject},
      // "a" is listed by every branch: no shortcut.
      {R"({"anyOf": [{"type": "object", "properties": {"a": {"type": "string"}}},
                     {"type": "object", "properties": {"a": {"type": "integer"}, "b": {}}}]})",
       JsonStringCompatMode::Standard, std::nullopt},
  };
  for (const auto& c : cases) {
    JsonSchemaConfig config;
    config.string_compat_mode = c.mode;
    Fixture f(c.schema, config);
    auto got = f.lowerer.lower_schema(f.doc.root);
    ASSERT_TRUE(got.ok()) << c.schema << ": " << got.error().message;
    if (c.rule) {
      EXPECT_EQ(got.value(), r(std::string(*c.rule))) << c.schema;
    } else {
      EXPECT_NE(got.value(), r(std::string(kJsonObject))) << c.schema;
      EXPECT_NE(got.value(), r(std::string(kJsonValue))) << c.schema;
    }
  }
}

TEST(AnyOfLowering, RefusalsCarryTheirLocation) {
  const struct {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"$defs": {"node": {"type": "object", "additionalProperties": {"$ref": "#/$defs/node"}}},
           "type": "object", "additionalProperties": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/node"}]}})",
       "#/additionalProperties: recursive additionalProperties anyOf schemas are unsupported"},
      {R"({"$defs": {"node": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/wrap"}]},
                     "wrap": {"type": "object", "additionalProperties": {"$ref": "#/$defs/node"}}},
           "type": "object", "additionalProperties": {"anyOf": [{"type": "integer"}, {"$ref": "#/$defs/node"}]}})",
       "#/additionalProperties: recursive additionalProperties anyOf schemas are unsupported"},
      {R"({"type": "object", "anyOf": [{"type": "object", "properties": {"a": {}}}, {"$ref": "#/$defs/missing"}]})",
       R"(unsupported or unresolved local $ref "#/$defs/missing")"},
  };
  for (const auto& c : cases) {
    auto named = import_schema(c.schema);
    ASSERT_FALSE(named.ok()) << c.schema;
    EXPECT_EQ(named.error().message, c.message) << c.schema;
  }
}

TEST(AnyOfLowering, SelfReferenceOutsideAdditionalPropertiesIsLowered) {
  const char* schema = R"({"$defs": {"node": {"type": "object", "additionalProperties": {"$ref": "#/$defs/node"}}},
      "type": "object", "properties": {"p": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/node"}]}}})";
  auto named = import_schema(schema);
  ASSERT_TRUE(named.ok()) << named.error().message;
  testing::GrammarMatcher matcher(named.value());
  EXPECT_TRUE(matcher.accepts(R"({"p": null})"));
  EXPECT_TRUE(matcher.accepts(R"({"p": {"x": {"y": {}}}})"));
  EXPECT_FALSE(matcher.accepts(R"({"p": {"x": 1}})"));
}

// ---- profile lines ------------------------------------------------------------

std::string many_tagged_branches(std::size_t n) {
  std::string out = R"({"anyOf": [)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += R"({"type": "object", "properties": {"tag": {"type": "string", "enum": ["t)" + std::to_string(i) +
           R"("]}, "v": {"type": "integer"}}, "required": ["tag", "v"], "additionalProperties": false})";
  }
  return out + "]}";
}

std::string many_constants(std::size_t n) {
  std::string out = R"({"anyOf": [)";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::string(R"({"const": )") + std::to_string(i) + "}";
  return out + "]}";
}

std::vector<std::string> any_of_profile_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[kestrix/profile][json_schema_anyof] ")) out.push_back(line);
  }
  return out;
}

TEST(AnyOfProfile, SummaryNamesThePathOfLargeChoices) {
  const struct {
    std::string schema;
    std::optional<const char*> disable_fast_path;
    std::vector<std::string> prefixes;  // of the json_schema_anyof lines
  } cases[] = {
      {many_constants(32), std::nullopt, {"[kestrix/profile][json_schema_anyof] branches=32 path=fallback elapsed_ms="}},
      {many_constants(31), std::nullopt, {}},
      {many_tagged_branches(32),
       std::nullopt,
       {"[kestrix/profile][json_schema_anyof] branches=32 path=direct_ordered_discriminator elapsed_ms="}},
      // Any value disables the fast path, "0" included; the closed variants
      // then take the choice.
      {many_tagged_branches(32),
       "0",
       {"[kestrix/profile][json_schema_anyof] branches=32 path=closed_object_variants elapsed_ms="}},
      // Another step produced the result: no line.
      {R"({"anyOf": [{"type": "object", "properties": {"a": {}}}, {"type": "object", "properties": {"b": {}}}]})",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", "");
    ScopedEnv compile("KESTRIX_PROFILE_COMPILE", std::nullopt);
    ScopedEnv fast_path("KESTRIX_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH",
                        c.disable_fast_path ? std::optional<std::string>(*c.disable_fast_path) : std::nullopt);
    Fixture f(c.schema);
    ::testing::internal::CaptureStderr();
    auto got = f.lowerer.lower_schema(f.doc.root);
    const std::vector<std::string> lines = any_of_profile_lines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(lines.size(), c.prefixes.size()) << c.schema.substr(0, 80);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.prefixes[i])) << lines[i];
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(".* elapsed_ms=[0-9]+\\.[0-9]{3}"))) << lines[i];
    }
  }
}

TEST(AnyOfProfile, OpenVariantSiteNamesTheNodeWhenCompileProfiling) {
  const char* schema = R"({"type": "object", "properties": {"p": {"anyOf": [
      {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
      {"type": "object", "properties": {"b": {"type": "string"}}, "required": ["b"]}]}}})";
  for (const bool on : {true, false}) {
    ScopedEnv compile("KESTRIX_PROFILE_COMPILE", on ? std::optional<std::string>("1") : std::nullopt);
    ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", std::nullopt);
    Fixture f(schema);
    ::testing::internal::CaptureStderr();
    auto got = f.lowerer.lower_schema(f.doc.root);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok()) << got.error().message;
    const bool printed =
        err.find("[kestrix/profile][json_schema_open_anyof_site] location=\"#/properties/p\" branches=2\n") !=
        std::string::npos;
    EXPECT_EQ(printed, on) << err;
  }
}

}  // namespace
}  // namespace kestrix::json_schema
