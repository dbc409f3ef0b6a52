// oneOf lowering: the branch families and the disjointness proof behind the
// reference guard, its refusals, and whole imports on both roads: the
// default rewrite of every oneOf into an anyOf, and the oneOf lowering
// itself when that rewrite is switched off. Both accept a document that
// matches two branches (the choice cannot count matches).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../src/combinators/lowering.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "support/choice_import.h"

namespace kestrix::json_schema {
namespace {

using testing::ImportOptions;
using testing::import_schema;
using namespace combinators;

Schema parse_schema(const std::string& text) { return load_document(Json::parse(text)).value().root; }

// ---- predicates -------------------------------------------------------------

TEST(OneOfPredicates, InlineBranchFamilies) {
  const struct {
    const char* schema;
    std::uint8_t family;
  } cases[] = {
      {R"({"type": "boolean"})", kFamilyBoolean},
      {R"({"type": "string", "maxLength": 3})", kFamilyString},
      {R"({"type": "number", "minimum": 0})", kFamilyNumber},
      {R"({"type": "integer"})", kFamilyInteger},
      {R"({"type": "integer", "const": 1.5})", kFamilyInteger},
      {R"({"const": true})", kFamilyBoolean},
      {R"({"const": "a"})", kFamilyString},
      {R"({"const": 1.5})", kFamilyNumber},
      {R"({"const": -2})", kFamilyInteger},
      {R"({"const": null})", kFamilyUnsupported},
      {R"({"type": "array", "items": {"type": "string"}})", kFamilyArray},
      {R"({"type": "object", "properties": {"a": {}}})", kFamilyObject},
      {R"({"type": []})", kFamilyObject},
      {R"({"type": "null"})", kFamilyNull},
      {R"({"type": ["string", "null"]})", kFamilyUnsupported},
      {R"({"properties": {"a": {}}})", kFamilyUnsupported},
      {R"({"type": "string", "not": {"const": "a"}})", kFamilyUnsupported},
      {R"({"$ref": "#/$defs/a"})", kFamilyUnsupported},
      {"true", kFamilyUnsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supported_inline_branch_family(parse_schema(c.schema)), c.family) << c.schema;
  }
}

TEST(OneOfPredicates, ValueFamilies) {
  const struct {
    const char* value;
    std::uint8_t family;
  } cases[] = {
      {"true", kFamilyBoolean},     {R"("")", kFamilyString},     {"3", kFamilyInteger},
      {"-3", kFamilyInteger},       {"18446744073709551615", kFamilyInteger},
      {"3.0", kFamilyNumber},       {"-0.5", kFamilyNumber},      {"null", kFamilyUnsupported},
      {"[]", kFamilyUnsupported},   {"{}", kFamilyUnsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(value_primitive_type(Json::parse(c.value)), c.family) << c.value;
}

TEST(OneOfPredicates, SingletonLiteralsDistinct) {
  const struct {
    std::vector<std::string> literals;
    bool distinct;
  } cases[] = {
      {{}, true}, {{"a"}, true}, {{"a", "b", ""}, true}, {{"a", "b", "a"}, false}, {{"", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(singleton_string_literals_are_distinct(c.literals), c.distinct);
}

TEST(OneOfPredicates, DefinitelyExcludesPrimitiveFamily) {
  const char* document = R"({"$defs": {
      "obj": {"type": "object"},
      "int": {"type": "integer"},
      "loop": {"$ref": "#/$defs/loop"},
      "pair": {"$ref": "#/$defs/pair2"}, "pair2": {"anyOf": [{"$ref": "#/$defs/pair"}, {"type": "null"}]}}})";
  SchemaDocument doc = load_document(Json::parse(document)).value();
  Lowerer lowerer = Lowerer::new_with_name_provenance(doc, {}, false);
  const struct {
    const char* schema;
    std::uint8_t family;
    bool excluded;
  } cases[] = {
      {"true", kFamilyString, false},
      {"false", kFamilyString, true},
      {R"({"const": "a"})", kFamilyString, false},
      {R"({"const": "a"})", kFamilyNumber, true},
      {R"({"const": 2})", kFamilyNumber, false},
      {R"({"const": 2})", kFamilyInteger, false},
      {R"({"const": 2.0})", kFamilyInteger, true},
      {R"({"const": true})", kFamilyBoolean, false},
      {R"({"const": "a", "type": "integer"})", kFamilyString, false},  // the const decides alone
      {R"({"enum": []})", kFamilyString, true},
      {R"({"enum": [1.5, null]})", kFamilyInteger, true},
      {R"({"enum": [1]})", kFamilyNumber, false},
      {R"({"enum": [1, "a"], "type": "integer"})", kFamilyString, true},
      {R"({"type": "integer"})", kFamilyNumber, true},
      {R"({"type": "number"})", kFamilyInteger, false},
      {R"({"type": ["string", "null"]})", kFamilyBoolean, true},
      {R"({"type": ["string", "null"]})", kFamilyString, false},
      {R"({"minLength": 3})", kFamilyInteger, false},  // keyword groups are not read
      {R"({"allOf": [{}, {"type": "object"}]})", kFamilyString, true},
      {R"({"anyOf": [{"type": "null"}, {"type": "object"}]})", kFamilyString, true},
      {R"({"anyOf": [{"type": "null"}, {}]})", kFamilyString, false},
      {R"({"oneOf": [{"type": "integer"}]})", kFamilyBoolean, true},
      {R"({"$ref": "#/$defs/obj"})", kFamilyString, true},
      {R"({"$ref": "#/$defs/int"})", kFamilyNumber, true},
      {R"({"$ref": "#/$defs/int"})", kFamilyInteger, false},
      {R"({"$ref": "#/$defs/loop"})", kFamilyString, false},
      // The cycle proves nothing, so the anyOf holding it does not exclude.
      {R"({"$ref": "#/$defs/pair"})", kFamilyString, false},
  };
  for (const auto& c : cases) {
    std::set<std::string> path;
    auto got = lowerer.schema_definitely_excludes_primitive_type(parse_schema(c.schema), c.family, path);
    ASSERT_TRUE(got.ok()) << c.schema << ": " << got.error().message;
    EXPECT_EQ(got.value(), c.excluded) << c.schema << " family " << int(c.family);
    EXPECT_TRUE(path.empty()) << c.schema;
  }
  std::set<std::string> path;
  auto missing = lowerer.schema_definitely_excludes_primitive_type(parse_schema(R"({"$ref": "#/$defs/none"})"),
                                                                   kFamilyString, path);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, R"(unsupported or unresolved local $ref "#/$defs/none")");
}

// ---- refusals -------------------------------------------------------------------

TEST(OneOfLowering, ReferenceBesidePrimitivesMustBeDisjoint) {
  const char* defs = R"("$defs": {"S": {"type": "string"}, "O": {"type": "object"}, "N": {"type": "number"},
                                  "L": {"$ref": "#/$defs/L"}})";
  const struct {
    const char* one_of;
    const char* message;
  } cases[] = {
      {R"([{"$ref": "#/$defs/S"}, {"type": "string"}])",
       "#/oneOf/0: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"},
      {R"([{"type": "integer"}, {"$ref": "#/$defs/N"}])",
       "#/oneOf/1: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"},
      {R"([{"$ref": "#/$defs/L"}, {"type": "boolean"}])",
       "#/oneOf/0: oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches"},
      {R"([{"$ref": "#/$defs/O"}, {"type": "string"}, {"type": "string"}])",
       "#/oneOf/2: oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint"},
      {R"([{"$ref": "#/$defs/O"}, {"type": "number"}, {"type": "null"}, {"type": "integer"}])",
       "#/oneOf/3: oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint"},
      {R"([{"type": "boolean"}, {"$ref": "#/$defs/O"}, {"const": true}])",
       "#/oneOf/2: oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint"},
      {R"([{"$ref": "#/$defs/O"}, {"const": 1.5}, {"type": "integer"}])",
       "#/oneOf/2: oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint"},
      {R"([{"$ref": "#/$defs/none"}, {"type": "string"}])",
       R"(unsupported or unresolved local $ref "#/$defs/none")"},
  };
  for (const auto& c : cases) {
    const std::string schema = std::string("{") + defs + R"(, "oneOf": )" + c.one_of + "}";
    auto named = import_schema(schema, {.coerce_one_of = false});
    ASSERT_FALSE(named.ok()) << schema;
    EXPECT_EQ(named.error().message, c.message) << schema;
  }
}

// The loader lets only some mixes of references and inline branches through,
// so these are built by hand: beside a branch of two types, or an untyped
// object, or a boolean schema, the disjointness test is skipped and nothing
// is refused.
TEST(OneOfLowering, DisjointnessTestSkippedBesideUnsupportedFamilies) {
  SchemaDocument doc = load_document(Json::parse(R"({"$defs": {"S": {"type": "string"}}})")).value();
  const char* inline_branches[] = {
      R"({"type": ["string", "null"]})",
      R"({"properties": {"a": {"type": "integer"}}})",
      "true",
  };
  for (const char* text : inline_branches) {
    JsonSchemaConfig config;
    config.coerce_one_of_to_any_of = false;
    Lowerer lowerer = Lowerer::new_with_name_provenance(doc, config, false);
    lowerer.install_json_builtins();
    SchemaAssertions node;
    node.one_of.push_back(Schema::make_ref("#/oneOf/0", "#/$defs/S"));
    Schema branch = parse_schema(text);
    branch.location = "#/oneOf/1";
    node.one_of.push_back(std::move(branch));
    node.one_of.push_back(parse_schema(R"({"type": "string"})"));
    const Schema schema = Schema::assertions("#", node);
    auto got = lowerer.lower_one_of(schema, node);
    EXPECT_TRUE(got.ok()) << text << ": " << got.error().message;
  }
}

// ---- whole lowerings ----------------------------------------------------------

struct DocumentCase {
  const char* name;
  const char* schema;
  std::vector<const char*> accepted;
  std::vector<const char*> rejected;
  bool exact = true;  // sampled texts validated only then
};

const std::vector<DocumentCase>& document_cases() {
  static const std::vector<DocumentCase> cases = {
      {"primitive branches",
       R"({"oneOf": [{"type": "string", "maxLength": 2}, {"type": "boolean"}]})",
       {R"("ab")", "true"},
       {R"("abc")", "1", "null"}},
      {"a reference beside a disjoint primitive",
       R"({"$defs": {"point": {"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"],
                               "additionalProperties": false}},
           "oneOf": [{"$ref": "#/$defs/point"}, {"type": "string", "maxLength": 1}]})",
       {R"({"x": 1})", R"("a")"},
       {"{}", R"("ab")", "1"}},
      {"number inline beside an integer-only target",
       R"({"$defs": {"I": {"type": "integer", "minimum": 10}}, "oneOf": [{"$ref": "#/$defs/I"}, {"type": "number", "maximum": 0}]})",
       {"10", "-1.5", "0"},
       {"5", R"("a")"}},
      // No reference: no disjointness test, and equal branches are a choice.
      {"two equal string branches",
       R"({"oneOf": [{"type": "string"}, {"type": "string"}]})",
       {R"("a")", R"("")"},
       {"1"},
       false},
      // The widening: "1" matches both branches, so oneOf rejects it, yet the
      // choice accepts it.
      {"a document matching two branches",
       R"({"oneOf": [{"type": "integer"}, {"type": "number", "minimum": 0}]})",
       {"1", "-2", "0.5"},
       {"-0.5", R"("a")"},
       false},
      {"objects that differ in one required string literal",
       R"({"oneOf": [
           {"type": "object", "properties": {"kind": {"const": "a"}, "v": {"type": "integer"}}, "required": ["kind", "v"]},
           {"type": "object", "properties": {"kind": {"const": "b"}, "v": {"type": "integer"}}, "required": ["kind", "v"]}]})",
       {R"({"kind": "a", "v": 1})", R"({"kind": "b", "v": -2, "z": null})"},
       {R"({"kind": "c", "v": 1})", R"({"kind": "a"})", R"({"kind": "b", "v": "x"})", "{}"}},
      {"bare allOf branches that differ in one required string literal",
       R"({"$defs": {"base": {"type": "object", "properties": {"v": {"type": "integer"}}, "required": ["v"]}},
           "oneOf": [
             {"allOf": [{"$ref": "#/$defs/base"},
                        {"type": "object", "properties": {"kind": {"const": "a"}}, "required": ["kind"]}]},
             {"allOf": [{"$ref": "#/$defs/base"},
                        {"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}]})",
       {R"({"v": 1, "kind": "a"})", R"({"v": 2, "kind": "b"})"},
       {R"({"v": 1, "kind": "c"})", R"({"kind": "a"})", R"({"v": "x", "kind": "a"})"}},
      {"objects told apart by a string tag over a shared base",
       R"({"$defs": {"base": {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]}},
           "oneOf": [
             {"allOf": [{"$ref": "#/$defs/base"},
                        {"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
                         "required": ["kind"]}]},
             {"allOf": [{"$ref": "#/$defs/base"},
                        {"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}]})",
       {R"({"id": 1, "kind": "a", "x": 2})", R"({"id": 1, "kind": "b"})", R"({"id": 1, "kind": "b", "x": "s"})"},
       {R"({"kind": "a"})", R"({"id": 1, "kind": "c"})", R"({"id": 1})", R"({"id": 1, "kind": "a", "x": "s"})"}},
      {"an empty type list beside the choice",
       R"({"type": [], "oneOf": [{"type": "string"}, {"type": "integer"}]})",
       {},
       {R"("a")", "1"}},
  };
  return cases;
}

TEST(OneOfLowering, DocumentsOnBothRoads) {
  for (const DocumentCase& c : document_cases()) {
    for (const bool coerce : {true, false}) {
      auto named = import_schema(c.schema, {.coerce_one_of = coerce});
      ASSERT_TRUE(named.ok()) << c.name << " coerce=" << coerce << ": " << named.error().message;
      testing::GrammarMatcher matcher(named.value());
      for (const char* text : c.accepted) {
        EXPECT_TRUE(matcher.accepts(text)) << c.name << " coerce=" << coerce << "\n  accepts: " << text;
      }
      for (const char* text : c.rejected) {
        EXPECT_FALSE(matcher.accepts(text)) << c.name << " coerce=" << coerce << "\n  rejects: " << text;
      }
    }
  }
}

TEST(OneOfLowering, SampledTextsValidate) {
  if (!testing::jsonschema_available()) GTEST_SKIP() << "no Python interpreter with jsonschema";
  std::vector<std::pair<std::string, grammar::NamedGrammar>> grammars;
  for (const DocumentCase& c : document_cases()) {
    if (!c.exact || c.accepted.empty()) continue;
    auto named = import_schema(c.schema, {.coerce_one_of = false});
    ASSERT_TRUE(named.ok()) << c.name << ": " << named.error().message;
    grammars.emplace_back(c.schema, std::move(named).value());
  }
  testing::expect_sampled_texts_validate(grammars);
}

// The rewrite into anyOf skips the reference guard: the same schema the
// oneOf lowering refuses is imported as a plain choice.
TEST(OneOfLowering, RewriteIntoAnyOfSkipsTheReferenceGuard) {
  const char* schema = R"({"$defs": {"S": {"type": "string"}}, "oneOf": [{"$ref": "#/$defs/S"}, {"type": "string"}]})";
  ASSERT_FALSE(import_schema(schema, {.coerce_one_of = false}).ok());
  auto named = import_schema(schema, {.coerce_one_of = true});
  ASSERT_TRUE(named.ok()) << named.error().message;
  testing::GrammarMatcher matcher(named.value());
  EXPECT_TRUE(matcher.accepts(R"("a")"));
  EXPECT_FALSE(matcher.accepts("1"));
}

// Branches that each join a shared base with a tagged variant are lowered
// together as object variants (one object body automaton), also when a
// branch reaches its allOf through four references; a fifth reference ends
// that road.
TEST(OneOfLowering, BaseAndTaggedVariantBranchesShareOneAutomaton) {
  auto schema_with_chain = [](int refs) {
    std::string defs = R"("base": {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]},
        "v0": {"allOf": [{"$ref": "#/$defs/base"},
                         {"type": "object", "properties": {"kind": {"const": "b"}}, "required": ["kind"]}]})";
    for (int i = 1; i <= refs; ++i) {
      defs += ", \"v" + std::to_string(i) + "\": {\"$ref\": \"#/$defs/v" + std::to_string(i - 1) + "\"}";
    }
    defs += R"(, "a": {"allOf": [{"$ref": "#/$defs/base"},
        {"type": "object", "properties": {"kind": {"const": "a"}}, "required": ["kind"]}]})";
    return std::string(R"({"$defs": {)") + defs + R"(}, "oneOf": [{"$ref": "#/$defs/a"}, {"$ref": "#/$defs/v)" +
           std::to_string(refs) + R"("}]})";
  };
  const struct {
    int refs;
    bool variants;
  } cases[] = {{3, true}, {4, true}, {5, false}};
  for (const auto& c : cases) {
    const std::string schema = schema_with_chain(c.refs - 1);
    auto loaded = load_document(Json::parse(schema));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    SchemaDocument doc = std::move(loaded).value();
    JsonSchemaConfig config;
    config.coerce_one_of_to_any_of = false;
    Lowerer lowerer = Lowerer::new_with_name_provenance(doc, config, false);
    lowerer.install_json_builtins();
    const SchemaAssertions& node = *doc.root.as_assertions();
    auto got = lowerer.lower_one_of(doc.root, node);
    const bool automaton = std::ranges::any_of(
        lowerer.rules, [](const NamedRule& r) { return r.name.starts_with("json_anyof_object_body"); });
    if (c.variants) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_TRUE(automaton) << c.refs;
    } else {
      EXPECT_FALSE(automaton) << c.refs;
    }
  }
}

}  // namespace
}  // namespace kestrix::json_schema
