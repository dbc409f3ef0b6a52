// anyOf factoring into one object. Each case loads an anyOf node from JSON
// text and compares the factored object group in shape (locations aside, and
// properties in order) with the group of an expected schema, together with
// the names and the flag the rewrite gives.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "src/combinators/factor.h"
#include "src/combinators/shape.h"

namespace kestrix::json_schema::combinators {
namespace {

using Names = std::set<std::string>;

Schema load(const std::string& text) {
  auto r = load_schema_at(Json::parse(text), "#");
  if (!r.ok()) ADD_FAILURE() << text << ": " << r.error().message;
  return r.ok() ? std::move(r.value()) : Schema::make_true("#");
}

// The object group of a schema written as JSON.
ObjectSchema object_of(const std::string& text) {
  Schema s = load(text);
  const SchemaAssertions* a = s.as_assertions();
  if (!a || !a->object) {
    ADD_FAILURE() << text << ": no object keywords";
    return {};
  }
  return *a->object;
}

std::vector<std::string> names_in_order(const ObjectSchema& object) {
  std::vector<std::string> out;
  for (const PropertySchema& p : object.properties) out.push_back(p.name);
  return out;
}

void expect_object(const ObjectSchema& got, const std::string& expected_text) {
  ObjectSchema expected = object_of(expected_text);
  EXPECT_EQ(names_in_order(got), names_in_order(expected));
  EXPECT_TRUE(option_objects_shape_equivalent(&got, &expected)) << "expected the object of " << expected_text;
}

// ---- at least one of the named properties ---------------------------------

struct RequiredCase {
  const char* name;
  const char* node;
  std::optional<Names> names;  // nullopt: the rewrite declines
};

std::ostream& operator<<(std::ostream& os, const RequiredCase& c) { return os << c.name; }

class RequiredPropertyAnyOf : public ::testing::TestWithParam<RequiredCase> {};

TEST_P(RequiredPropertyAnyOf, Factors) {
  const RequiredCase& c = GetParam();
  Schema node = load(c.node);
  auto got = try_factor_required_property_any_of(*node.as_assertions());
  ASSERT_EQ(got.has_value(), c.names.has_value());
  if (!got) return;
  EXPECT_EQ(got->required_any_of, *c.names);
  // The siblings' object group, unchanged.
  EXPECT_EQ(got->object, *node.as_assertions()->object);
}

const char* const kAB = R"("properties": {"a": {"type": "string"}, "b": {"type": "integer"}})";

std::string with_ab(const std::string& rest) { return std::string("{") + kAB + ", " + rest + "}"; }

const std::string kTwoRequired = with_ab(R"("anyOf": [{"required": ["a"]}, {"required": ["b"]}])");
const std::string kTyped = with_ab(R"("type": "object", "required": ["a"], "anyOf": [{"required": ["b"]},
    {"type": "object", "required": ["a"], "minProperties": 1}])");
const std::string kRepeated =
    with_ab(R"("anyOf": [{"required": ["a"]}, {"required": ["b"]}, {"required": ["a"]}])");
const std::string kUnlisted = with_ab(R"("anyOf": [{"required": ["a"]}, {"required": ["c"]}])");
const std::string kBranchProperties =
    with_ab(R"("anyOf": [{"required": ["a"], "properties": {"a": {}}}, {"required": ["b"]}])");
const std::string kOneBranch = with_ab(R"("anyOf": [{"required": ["a"]}])");
const std::string kTwoNames = with_ab(R"("anyOf": [{"required": ["a", "b"]}, {"required": ["b"]}])");
const std::string kClosedBranch =
    with_ab(R"("anyOf": [{"required": ["a"], "additionalProperties": false}, {"required": ["b"]}])");
const std::string kSiblingConst = with_ab(R"("const": {"a": "x"}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}])");
const std::string kSiblingString =
    with_ab(R"("type": ["object", "string"], "anyOf": [{"required": ["a"]}, {"required": ["b"]}])");
const std::string kSiblingPatterns =
    with_ab(R"("patternProperties": {"^x": {}}, "anyOf": [{"required": ["a"]}, {"required": ["b"]}])");
const std::string kBranchString =
    with_ab(R"("anyOf": [{"required": ["a"], "minLength": 1}, {"required": ["b"]}])");
const std::string kBranchNested =
    with_ab(R"("anyOf": [{"required": ["a"], "anyOf": [{}]}, {"required": ["b"]}])");

INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredPropertyAnyOf,
    ::testing::Values(
        RequiredCase{"two_branches", kTwoRequired.c_str(), Names{"a", "b"}},
        RequiredCase{"typed_siblings_and_branch_extras", kTyped.c_str(), Names{"a", "b"}},
        RequiredCase{"repeated_name", kRepeated.c_str(), std::nullopt},
        RequiredCase{"name_not_among_siblings", kUnlisted.c_str(), std::nullopt},
        RequiredCase{"branch_lists_properties", kBranchProperties.c_str(), std::nullopt},
        RequiredCase{"one_branch", kOneBranch.c_str(), std::nullopt},
        RequiredCase{"branch_requires_two", kTwoNames.c_str(), std::nullopt},
        RequiredCase{"branch_closed", kClosedBranch.c_str(), std::nullopt},
        RequiredCase{"sibling_const", kSiblingConst.c_str(), std::nullopt},
        RequiredCase{"sibling_admits_strings", kSiblingString.c_str(), std::nullopt},
        RequiredCase{"sibling_pattern_properties", kSiblingPatterns.c_str(), std::nullopt},
        RequiredCase{"branch_string_keywords", kBranchString.c_str(), std::nullopt},
        RequiredCase{"branch_nested_anyof", kBranchNested.c_str(), std::nullopt},
        RequiredCase{"siblings_without_properties",
                     R"({"type": "object", "anyOf": [{"required": ["a"]}, {"required": ["b"]}]})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the names of a pure anyOf of single requirements ----------------------

struct NamesCase {
  const char* name;
  const char* schema;
  std::optional<Names> names;
};

std::ostream& operator<<(std::ostream& os, const NamesCase& c) { return os << c.name; }

class RequiredPropertyAnyOfNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(RequiredPropertyAnyOfNames, Reads) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(required_property_any_of_names(load(c.schema)), c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredPropertyAnyOfNames,
    ::testing::Values(
        NamesCase{"pure", R"({"anyOf": [{"required": ["b"]}, {"type": "object", "required": ["a"]}]})",
                  Names{"a", "b"}},
        NamesCase{"single_branch", R"({"anyOf": [{"required": ["a"]}]})", Names{"a"}},
        NamesCase{"branch_not_ignored", R"({"anyOf": [{"required": ["a"], "not": {"required": ["b"]}}]})",
                  Names{"a"}},
        NamesCase{"repeated", R"({"anyOf": [{"required": ["a"]}, {"required": ["a"]}]})", std::nullopt},
        NamesCase{"typed_node", R"({"type": "object", "anyOf": [{"required": ["a"]}]})", std::nullopt},
        NamesCase{"node_with_not", R"({"anyOf": [{"required": ["a"]}], "not": {"required": ["b"]}})",
                  std::nullopt},
        NamesCase{"node_with_properties", R"({"properties": {"a": {}}, "anyOf": [{"required": ["a"]}]})",
                  std::nullopt},
        NamesCase{"branch_true", R"({"anyOf": [{"required": ["a"]}, true]})", std::nullopt},
        NamesCase{"no_anyof", R"({"oneOf": [{"required": ["a"]}]})", std::nullopt},
        NamesCase{"boolean_schema", "true", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SingleRequiredNames, BranchAndNotDifferOnPropertiesAndNot) {
  Schema with_properties = load(R"({"properties": {"a": {}}, "required": ["a"]})");
  EXPECT_EQ(single_required_object_branch_name(with_properties), std::nullopt);
  EXPECT_EQ(single_required_object_not_name(with_properties), "a");

  Schema with_not = load(R"({"required": ["a"], "not": {"required": ["b"]}})");
  EXPECT_EQ(single_required_object_branch_name(with_not), "a");
  EXPECT_EQ(single_required_object_not_name(with_not), std::nullopt);

  Schema untyped_extra = load(R"({"required": ["a"], "maxProperties": 3, "additionalProperties": true})");
  EXPECT_EQ(single_required_object_branch_name(untyped_extra), "a");
  EXPECT_EQ(single_required_object_branch_name(load(R"({"type": "array", "required": ["a"]})")), std::nullopt);
  EXPECT_EQ(single_required_object_branch_name(load(R"({"$ref": "#/$defs/x"})")), std::nullopt);
}

// ---- two properties that exclude each other --------------------------------

struct VariantCase {
  const char* name;
  const char* node;
  const char* object;  // the expected object group's schema; nullptr: declines
  Names keys;
  bool key_required = false;
};

std::ostream& operator<<(std::ostream& os, const VariantCase& c) { return os << c.name; }

void check_variant(const VariantCase& c, const std::optional<VariantKeyFactoring>& got) {
  ASSERT_EQ(got.has_value(), c.object != nullptr);
  if (!got) return;
  expect_object(got->object, c.object);
  EXPECT_EQ(got->variant_keys, c.keys);
  EXPECT_EQ(got->key_required, c.key_required);
}

class MutuallyExclusivePropertyNotAnyOf : public ::testing::TestWithParam<VariantCase> {};

TEST_P(MutuallyExclusivePropertyNotAnyOf, Factors) {
  Schema node = load(GetParam().node);
  check_variant(GetParam(), try_factor_mutually_exclusive_property_not_any_of(*node.as_assertions()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MutuallyExclusivePropertyNotAnyOf,
    ::testing::Values(
        VariantCase{"each_forbids_the_other",
                    R"({"anyOf": [{"properties": {"a": {"type": "string"}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {"type": "integer"}}, "not": {"required": ["a"]}}]})",
                    R"({"properties": {"a": {"type": "string"}, "b": {"type": "integer"}}})", Names{"a", "b"}},
        VariantCase{"branch_order_kept_and_object_typed",
                    R"({"anyOf": [{"type": "object", "properties": {"b": {}}, "not": {"required": ["a"]}},
                                  {"properties": {"a": {}},
                                   "not": {"properties": {"a": {}}, "required": ["b"]}}]})",
                    R"({"properties": {"b": {}, "a": {}}})", Names{"a", "b"}},
        VariantCase{"forbids_a_third_property",
                    R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["c"]}}]})",
                    nullptr, {}},
        VariantCase{"forbids_its_own_property",
                    R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["a"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    nullptr, {}},
        VariantCase{"same_property_twice",
                    R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"a": {}}, "not": {"required": ["b"]}}]})",
                    nullptr, {}},
        VariantCase{"branch_without_not",
                    R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}}]})",
                    nullptr, {}},
        VariantCase{"branch_requires_its_property",
                    R"({"anyOf": [{"properties": {"a": {}}, "required": ["a"], "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    nullptr, {}},
        VariantCase{"branch_with_two_properties",
                    R"({"anyOf": [{"properties": {"a": {}, "c": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    nullptr, {}},
        VariantCase{"not_with_its_own_not",
                    R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"], "not": {}}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    nullptr, {}},
        // "type": "object" loads an empty object group: still no keywords.
        VariantCase{"siblings_typed_object",
                    R"({"type": "object",
                        "anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    R"({"properties": {"a": {}, "b": {}}})", Names{"a", "b"}},
        // An empty type list admits nothing; a factored object would widen it.
        VariantCase{"siblings_with_empty_type_list",
                    R"({"type": [],
                        "anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    nullptr, {}},
        VariantCase{"siblings_with_object_keywords",
                    R"({"minProperties": 1,
                        "anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    nullptr, {}},
        VariantCase{"three_branches",
                    R"({"anyOf": [{"properties": {"a": {}}, "not": {"required": ["b"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}},
                                  {"properties": {"b": {}}, "not": {"required": ["a"]}}]})",
                    nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- closed object variants ---------------------------------------------------

class ClosedObjectVariantAnyOf : public ::testing::TestWithParam<VariantCase> {};

TEST_P(ClosedObjectVariantAnyOf, Factors) {
  Schema node = load(GetParam().node);
  check_variant(GetParam(), try_factor_closed_object_variant_any_of(*node.as_assertions()));
}

#define KIND R"("kind": {"type": "string"})"

INSTANTIATE_TEST_SUITE_P(
    Cases, ClosedObjectVariantAnyOf,
    ::testing::Values(
        VariantCase{"every_variant_keyed",
                    R"({"anyOf": [
                        {"properties": {)" KIND R"(, "x": {"type": "integer"}}, "additionalProperties": false},
                        {"properties": {"y": {"type": "boolean"}, )" KIND R"(}, "additionalProperties": false}]})",
                    R"({"properties": {)" KIND R"(, "x": {"type": "integer"}, "y": {"type": "boolean"}},
                        "additionalProperties": false})",
                    Names{"x", "y"}, true},
        VariantCase{"one_variant_without_key",
                    R"({"anyOf": [
                        {"properties": {)" KIND R"(, "x": {}}, "additionalProperties": false},
                        {"properties": {)" KIND R"(, "y": {}}, "additionalProperties": false},
                        {"properties": {)" KIND R"(}, "additionalProperties": false}]})",
                    R"({"properties": {)" KIND R"(, "x": {}, "y": {}}, "additionalProperties": false})",
                    Names{"x", "y"}, false},
        VariantCase{"nothing_shared",
                    R"({"anyOf": [{"properties": {"x": {}}, "additionalProperties": false},
                                  {"properties": {"y": {}}, "additionalProperties": false}]})",
                    R"({"properties": {"x": {}, "y": {}}, "additionalProperties": false})", Names{"x", "y"}, true},
        VariantCase{"shared_schemas_differ",
                    R"({"anyOf": [
                        {"properties": {)" KIND R"(, "x": {}}, "additionalProperties": false},
                        {"properties": {"kind": {"type": "integer"}, "y": {}}, "additionalProperties": false}]})",
                    nullptr, {}},
        VariantCase{"two_properties_of_its_own",
                    R"({"anyOf": [
                        {"properties": {)" KIND R"(, "x": {}, "z": {}}, "additionalProperties": false},
                        {"properties": {)" KIND R"(, "y": {}}, "additionalProperties": false}]})",
                    nullptr, {}},
        VariantCase{"same_key_twice",
                    R"({"anyOf": [
                        {"properties": {)" KIND R"(, "x": {}}, "additionalProperties": false},
                        {"properties": {)" KIND R"(, "x": {"type": "integer"}}, "additionalProperties": false},
                        {"properties": {)" KIND R"(}, "additionalProperties": false}]})",
                    nullptr, {}},
        VariantCase{"no_variant_keyed",
                    R"({"anyOf": [{"properties": {)" KIND R"(}, "additionalProperties": false},
                                  {"properties": {)" KIND R"(}, "additionalProperties": false}]})",
                    nullptr, {}},
        VariantCase{"open_variant",
                    R"({"anyOf": [{"properties": {"x": {}}, "additionalProperties": false},
                                  {"properties": {"y": {}}}]})",
                    nullptr, {}},
        VariantCase{"variant_requires",
                    R"({"anyOf": [{"properties": {"x": {}}, "required": ["x"], "additionalProperties": false},
                                  {"properties": {"y": {}}, "additionalProperties": false}]})",
                    nullptr, {}},
        VariantCase{"variant_without_properties",
                    R"({"anyOf": [{"properties": {"x": {}}, "additionalProperties": false},
                                  {"additionalProperties": false}]})",
                    nullptr, {}},
        VariantCase{"siblings_with_object_keywords",
                    R"({"minProperties": 2, "anyOf": [
                        {"properties": {"x": {}}, "additionalProperties": false},
                        {"properties": {"y": {}}, "additionalProperties": false}]})",
                    nullptr, {}},
        VariantCase{"one_branch",
                    R"({"anyOf": [{"properties": {"x": {}}, "additionalProperties": false}]})", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

#undef KIND

// ---- one object branch merged with its siblings ------------------------------

SchemaDocument load_document_text(const std::string& text) {
  auto doc = load_document(Json::parse(text));
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message);
  return doc.ok() ? std::move(doc).value() : SchemaDocument{};
}

struct SingleCase {
  const char* name;
  const char* document;  // the root is the anyOf node
  const char* object;    // expected merged group's schema; nullptr: declines
};

std::ostream& operator<<(std::ostream& os, const SingleCase& c) { return os << c.name; }

class SingleObjectAnyOfWithSiblings : public ::testing::TestWithParam<SingleCase> {};

TEST_P(SingleObjectAnyOfWithSiblings, Merges) {
  const SingleCase& c = GetParam();
  SchemaDocument doc = load_document_text(c.document);
  Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, false);
  auto got = lowerer.try_merge_single_object_any_of_with_siblings(*doc.root.as_assertions());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got.value().has_value(), c.object != nullptr);
  if (got.value()) expect_object(*got.value(), c.object);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleObjectAnyOfWithSiblings,
    ::testing::Values(
        SingleCase{"ref_to_object_definition",
                   R"({"$defs": {"o": {"type": "object", "properties": {"b": {}}, "required": ["b"]}},
                       "properties": {"a": {"type": "string"}}, "anyOf": [{"$ref": "#/$defs/o"}]})",
                   R"({"properties": {"a": {"type": "string"}, "b": {}}, "required": ["b"]})"},
        SingleCase{"inline_object_branch",
                   R"({"type": "object", "properties": {"a": {}}, "additionalProperties": false,
                       "anyOf": [{"type": "object", "properties": {"b": {}}}]})",
                   // The siblings' additionalProperties forbids the branch's "b".
                   R"({"properties": {"a": {}, "b": {"allOf": [{}, false]}}, "additionalProperties": false})"},
        SingleCase{"branch_without_type",
                   R"({"properties": {"a": {}}, "anyOf": [{"properties": {"b": {}}}]})", nullptr},
        SingleCase{"ref_to_untyped_definition",
                   R"({"$defs": {"o": {"properties": {"b": {}}}},
                       "properties": {"a": {}}, "anyOf": [{"$ref": "#/$defs/o"}]})",
                   nullptr},
        SingleCase{"ref_to_ref_not_followed",
                   R"({"$defs": {"o": {"$ref": "#/$defs/p"}, "p": {"type": "object", "properties": {"b": {}}}},
                       "properties": {"a": {}}, "anyOf": [{"$ref": "#/$defs/o"}]})",
                   nullptr},
        SingleCase{"no_siblings", R"({"anyOf": [{"type": "object", "properties": {"b": {}}}]})", nullptr},
        SingleCase{"sibling_const_cannot_merge",
                   R"({"const": {"b": 1}, "anyOf": [{"type": "object", "properties": {"b": {}}}]})", nullptr},
        SingleCase{"two_branches",
                   R"({"properties": {"a": {}},
                       "anyOf": [{"type": "object"}, {"type": "object", "properties": {"b": {}}}]})",
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SingleObjectAnyOfWithSiblings, UnresolvedReferenceIsAnError) {
  SchemaDocument doc = load_document_text(R"({"properties": {"a": {}}, "anyOf": [{"$ref": "#/$defs/missing"}]})");
  Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, false);
  auto got = lowerer.try_merge_single_object_any_of_with_siblings(*doc.root.as_assertions());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, R"(unsupported or unresolved local $ref "#/$defs/missing")");
}

}  // namespace
}  // namespace kestrix::json_schema::combinators
