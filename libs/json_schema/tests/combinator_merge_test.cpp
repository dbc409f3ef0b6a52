// allOf merges: objects, arrays, strings and finite string lists. Each case
// loads the branches of an allOf from JSON text and compares the merged
// schema in shape (locations aside) with an expected schema loaded the same
// way, then checks the synthetic location that names the result.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "src/combinators/merge.h"
#include "src/combinators/shape.h"

namespace kestrix::json_schema::combinators {
namespace {

Schema load(const std::string& text) {
  auto r = load_schema_at(Json::parse(text), "#");
  if (!r.ok()) ADD_FAILURE() << text << ": " << r.error().message;
  return r.ok() ? std::move(r.value()) : Schema::make_true("#");
}

// The branches of {"allOf": <branches>}.
std::vector<Schema> branches_of(const std::string& branches) {
  Schema s = load(R"({"allOf": )" + branches + "}");
  return s.as_assertions()->all_of;
}

// What a merge should give: nullopt for a decline, else the expected schema's
// JSON text ("false" for the boolean schema) and the result's location.
struct Expected {
  std::optional<std::string> schema;
  std::string location;
};

void expect_result(const std::optional<Schema>& got, const Expected& want, const std::string& context) {
  SCOPED_TRACE(context);
  if (!want.schema) {
    EXPECT_FALSE(got.has_value()) << "expected the merge to decline";
    return;
  }
  ASSERT_TRUE(got.has_value()) << "expected a merged schema";
  EXPECT_TRUE(schemas_shape_equivalent(*got, load(*want.schema)))
      << "got a different shape than " << *want.schema;
  EXPECT_EQ(got->location, want.location);
}

const Expected kDecline{std::nullopt, ""};

// ---- objects --------------------------------------------------------------

struct ObjectCase {
  const char* name;
  const char* branches;
  Expected want;
};
void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.name; }

class ObjectLikeMerge : public testing::TestWithParam<ObjectCase> {};

TEST_P(ObjectLikeMerge, MergesOrDeclines) {
  const ObjectCase& c = GetParam();
  expect_result(merge_all_of_object_like_schema(branches_of(c.branches)), c.want, c.branches);
}

constexpr const char* kMerged = "<merged-allOf-object-like>";

INSTANTIATE_TEST_SUITE_P(
    Cases, ObjectLikeMerge,
    testing::Values(
        ObjectCase{"PropertiesSideBySide",
                   R"([{"properties": {"a": {}}, "required": ["a"]}, {"properties": {"b": {}}, "required": ["b"]}])",
                   {R"({"properties": {"a": {}, "b": {}}, "required": ["a", "b"]})", kMerged}},
        ObjectCase{"ClosedGroupsDisagreeOnRequired",
                   R"([{"properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
                       {"properties": {"b": {}}, "additionalProperties": false}])",
                   {"false", "<merged-allOf-object-like:closed-required-conflict>"}},
        // The second group is not closed (propertyNames), so no conflict is
        // proved here; each side's false additionalProperties still forbids
        // the names only the other side declares.
        ObjectCase{"ClosedConflictNeedsBothClosed",
                   R"([{"properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
                       {"properties": {"b": {}}, "propertyNames": {"maxLength": 3}, "additionalProperties": false}])",
                   {R"({"properties": {"a": {"allOf": [{}, false]}, "b": {"allOf": [{}, false]}}, "required": ["a"],
                        "propertyNames": {"maxLength": 3},
                        "additionalProperties": false})",
                    kMerged}},
        // Whether a name is additional to a group with patterns depends on a
        // match the merge does not make: declined.
        ObjectCase{"AdditionalBesidePatternsDeclines",
                   R"([{"properties": {"a": {}}, "additionalProperties": false},
                       {"properties": {"b": {}}, "patternProperties": {"^x": {}}}])",
                   kDecline},
        ObjectCase{"DeclaredBesideOtherSidesPatternsDeclines",
                   R"([{"properties": {"a": {}}, "patternProperties": {"^x": {}}, "additionalProperties": false},
                       {"properties": {"b": {}}}])",
                   kDecline},
        ObjectCase{"DifferentPropertyNamesDecline",
                   R"([{"propertyNames": {"maxLength": 3}}, {"propertyNames": {"minLength": 1}}])", kDecline},
        ObjectCase{"ClosedGroupsThatAgree",
                   R"([{"properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
                       {"properties": {"a": {}, "b": {}}, "additionalProperties": false}])",
                   {R"({"properties": {"a": {"allOf": [{}, {}]}, "b": {"allOf": [{}, false]}}, "required": ["a"],
                        "additionalProperties": false})",
                    kMerged}},
        ObjectCase{"CountsTakeTheTighterBound",
                   R"([{"minProperties": 2}, {"minProperties": 5, "maxProperties": 4}, {"minProperties": 0, "maxProperties": 3}])",
                   {R"({"minProperties": 5, "maxProperties": 3})", kMerged}},
        ObjectCase{"AbsentMaximumTakesTheOther", R"([{"minProperties": 0, "maxProperties": 4}, {"minProperties": 1}])",
                   {R"({"minProperties": 1, "maxProperties": 4})", kMerged}},
        ObjectCase{"TrueYieldsToTheOtherProperty",
                   R"([{"properties": {"a": true}}, {"properties": {"a": {"type": "string"}}}])",
                   {R"({"properties": {"a": {"type": "string"}}})", kMerged}},
        // "type": "object" still excludes every other value.
        ObjectCase{"AnyObjectDoesNotYield",
                   R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"a": {"type": "object"}}}])",
                   {R"({"properties": {"a": {"allOf": [{"type": "string"}, {"type": "object"}]}}})", kMerged}},
        ObjectCase{"AnyValueYields", R"([{"properties": {"a": true}}, {"properties": {"a": {"type": "string"}}}])",
                   {R"({"properties": {"a": {"type": "string"}}})", kMerged}},
        ObjectCase{"TwoRealPropertySchemasBecomeAnAllOf",
                   R"([{"properties": {"a": {"type": "string"}, "b": {}}},
                       {"properties": {"c": {}, "a": {"minLength": 1}}}])",
                   {R"({"properties": {"a": {"allOf": [{"type": "string"}, {"minLength": 1}]}, "b": {}, "c": {}}})",
                    kMerged}},
        ObjectCase{"ForbiddenAdditionalWins",
                   R"([{"additionalProperties": false}, {"additionalProperties": {"type": "string"}}])",
                   {R"({"additionalProperties": false})", kMerged}},
        ObjectCase{"TwoAdditionalSchemasBecomeAnAllOf",
                   R"([{"additionalProperties": {"type": "string"}}, {"additionalProperties": {"minLength": 2}}])",
                   {R"({"additionalProperties": {"allOf": [{"type": "string"}, {"minLength": 2}]}})", kMerged}},
        ObjectCase{"OneAdditionalSchemaIsKept",
                   R"([{"properties": {"a": {}}}, {"additionalProperties": {"type": "integer"}}])",
                   {R"({"properties": {"a": {"allOf": [{}, {"type": "integer"}]}}, "additionalProperties": {"type": "integer"}})",
                    kMerged}},
        ObjectCase{"BareObjectTypesOnly", R"([{"type": "object"}, {"type": "object"}])",
                   {R"({"type": "object"})", kMerged}},
        ObjectCase{"BareObjectTypeTypesTheMerge", R"([{"type": "object"}, {"required": ["a"]}])",
                   {R"({"type": "object", "required": ["a"]})", kMerged}},
        ObjectCase{"NestedAllOfIsFlattened",
                   R"([{"allOf": [{"type": "object", "properties": {"a": {}}}, {"required": ["a"]}]},
                       {"properties": {"b": {}}}])",
                   {R"({"properties": {"a": {}, "b": {}}, "required": ["a"]})", kMerged}},
        ObjectCase{"NestedConflictDeclines",
                   R"([{"allOf": [{"properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
                                  {"properties": {"b": {}}, "additionalProperties": false}]},
                       {"properties": {"b": {}}}])",
                   kDecline},
        ObjectCase{"EmptySchemaDeclines", R"([{"allOf": [{"type": "object"}]}, {}])", kDecline},
        ObjectCase{"ReferenceDeclines", R"([{"properties": {"a": {}}}, {"$ref": "#/$defs/x"}])", kDecline},
        ObjectCase{"ConstDeclines", R"([{"properties": {"a": {}}}, {"const": {"a": 1}}])", kDecline},
        ObjectCase{"OtherTypeDeclines", R"([{"properties": {"a": {}}}, {"type": ["object", "null"]}])",
                   kDecline},
        // An empty type list admits nothing; merging would widen it to objects.
        ObjectCase{"EmptyTypeListDeclines", R"([{"properties": {"a": {}}}, {"type": [], "required": ["a"]}])",
                   kDecline},
        ObjectCase{"BooleanBranchDeclines", R"([{"properties": {"a": {}}}, true])", kDecline}),
    [](const testing::TestParamInfo<ObjectCase>& info) { return std::string(info.param.name); });

TEST(ObjectMerge, RequiredKeepsListingOrderThenSortedRest) {
  Schema left = load(R"({"required": ["z", "b"]})");
  Schema right = load(R"({"required": ["c", "b", "a"]})");
  ObjectSchema merged = merge_two_objects(*left.as_assertions()->object, *right.as_assertions()->object);
  EXPECT_EQ(merged.required_order, (std::vector<std::string>{"z", "b", "c", "a"}));
  EXPECT_EQ(merged.required, (std::set<std::string>{"a", "b", "c", "z"}));
}

TEST(ObjectMerge, DependenciesUniteAndPatternPropertiesAppend) {
  Schema left = load(R"({"dependentRequired": {"a": ["b"]}, "patternProperties": {"^x": {"type": "string"}}})");
  Schema right = load(R"({"dependentRequired": {"a": ["c"], "d": ["e"]}, "patternProperties": {"^x": {}},
                          "propertyNames": {"maxLength": 3}})");
  ObjectSchema merged = merge_two_objects(*left.as_assertions()->object, *right.as_assertions()->object);
  EXPECT_EQ(merged.dependent_required,
            (std::map<std::string, std::set<std::string>>{{"a", {"b", "c"}}, {"d", {"e"}}}));
  ASSERT_EQ(merged.pattern_properties.size(), 2u);
  EXPECT_EQ(merged.pattern_properties[0].pattern, "^x");
  EXPECT_EQ(merged.pattern_properties[1].pattern, "^x");
  // Only one side names the property names: they hold for the merge.
  ASSERT_TRUE(merged.property_names.has_value());
  EXPECT_TRUE(schemas_shape_equivalent(*merged.property_names, *right.as_assertions()->object->property_names));
}

TEST(ObjectMerge, CombinedPropertySchemasAreLocatedAsMerged) {
  Schema merged = *merge_all_of_object_like_schema(branches_of(
      R"([{"properties": {"a": {"type": "string"}}}, {"properties": {"a": {"minLength": 1}}}])"));
  const Schema& a = merged.as_assertions()->object->properties.at(0).schema;
  EXPECT_EQ(a.location, "<merged-allOf-property>");
  // The branches inside keep their own locations.
  EXPECT_EQ(a.as_assertions()->all_of.at(0).location, "#/allOf/0/properties/a");
  EXPECT_EQ(a.as_assertions()->all_of.at(1).location, "#/allOf/1/properties/a");
}

TEST(ObjectMerge, PlainObjectsFoldAndDropOtherKeywords) {
  std::vector<Schema> branches =
      branches_of(R"([{"type": "object", "properties": {"a": {}}, "minLength": 3}, {"required": ["a"]}])");
  ASSERT_NE(plain_object_schema(branches[0]), nullptr);
  std::optional<ObjectSchema> merged = try_merge_all_of_objects(branches);
  ASSERT_TRUE(merged.has_value());
  Schema expected = load(R"({"properties": {"a": {}}, "required": ["a"]})");
  EXPECT_TRUE(option_objects_shape_equivalent(&*merged, &*expected.as_assertions()->object));

  for (const char* branch : {R"({"minItems": 1})", R"({"properties": {}, "enum": [{}]})",
                             R"({"properties": {}, "anyOf": [{}]})", R"({"type": "array", "properties": {}})",
                             R"({"$ref": "#"})", "true"}) {
    SCOPED_TRACE(branch);
    EXPECT_EQ(plain_object_schema(load(branch)), nullptr);
    EXPECT_FALSE(try_merge_all_of_objects(branches_of(std::string("[{\"properties\": {}}, ") + branch + "]")));
  }
}

TEST(ObjectMerge, ObjectViewKeepsOnlyTheObjectGroup) {
  Schema typed = *object_like_schema(load(R"({"type": "object", "properties": {"a": {}}, "minItems": 1})"));
  EXPECT_TRUE(schemas_shape_equivalent(typed, load(R"({"type": "object", "properties": {"a": {}}})")));
  EXPECT_EQ(typed.location, "#");
  Schema untyped = *object_like_schema(load(R"({"properties": {"a": {}}})"));
  EXPECT_FALSE(untyped.as_assertions()->types.has_value());
  Schema bare = *object_like_schema(load(R"({"type": "object", "not": {"required": ["a"]}})"));
  EXPECT_TRUE(schemas_shape_equivalent(bare, load(R"({"type": "object"})")));
  EXPECT_FALSE(object_like_schema(load(R"({"minItems": 1})")));
}

// ---- arrays ---------------------------------------------------------------

struct BranchCase {
  const char* name;
  const char* branches;
  Expected want;
};
void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<BranchCase>& info) { return info.param.name; }

class ArrayLikeMerge : public testing::TestWithParam<BranchCase> {};

TEST_P(ArrayLikeMerge, MergesOrDeclines) {
  const BranchCase& c = GetParam();
  expect_result(merge_all_of_array_like_schema(branches_of(c.branches)), c.want, c.branches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayLikeMerge,
    testing::Values(
        BranchCase{"ItemsWithBounds", R"([{"type": "array", "items": {"type": "string"}}, {"minItems": 2}])",
                   {R"({"type": "array", "items": {"type": "string"}, "minItems": 2})", "<merged-allOf-array-like>"}},
        BranchCase{"BoundsAccumulateAroundTheCarrier",
                   R"([{"minItems": 1, "maxItems": 9}, {"type": "array", "prefixItems": [{"const": 1}], "maxItems": 5,
                       "minItems": 2}, {"minItems": 3}, {"type": "array", "maxItems": 7}])",
                   {R"({"type": "array", "prefixItems": [{"const": 1}], "minItems": 3, "maxItems": 5})",
                    "<merged-allOf-array-like>"}},
        BranchCase{"TwoCarriersDecline",
                   R"([{"type": "array", "items": {"type": "string"}}, {"type": "array", "items": {"minLength": 1}}])",
                   kDecline},
        BranchCase{"UntypedCarrierDeclines", R"([{"items": {"type": "string"}}, {"minItems": 2}])", kDecline},
        BranchCase{"BoundsOnlyTakeAnyItems", R"([{"type": "array", "minItems": 1}, {"maxItems": 2}])",
                   {R"({"type": "array", "minItems": 1, "maxItems": 2})", "<merged-allOf-array-like>"}},
        BranchCase{"UntypedBoundsStayUntyped", R"([{"minItems": 1}, {"maxItems": 2}])",
                   {R"({"minItems": 1, "maxItems": 2})", "<merged-allOf-array-like>"}},
        BranchCase{"OtherFamilyDeclines", R"([{"type": "array", "items": {}}, {"minItems": 1, "minLength": 1}])",
                   kDecline},
        BranchCase{"EmptyTypeListDeclines", R"([{"type": "array", "items": {}}, {"type": [], "minItems": 1}])",
                   kDecline},
        BranchCase{"ArrayOrNullDeclines", R"([{"type": ["array", "null"], "items": {}}, {"minItems": 1}])",
                   kDecline},
        BranchCase{"EmptyDeclines", "[]", kDecline}),
    case_name);

// ---- strings --------------------------------------------------------------

class StringLikeMerge : public testing::TestWithParam<BranchCase> {};

TEST_P(StringLikeMerge, MergesOrDeclines) {
  const BranchCase& c = GetParam();
  expect_result(merge_all_of_string_like_schema(branches_of(c.branches)), c.want, c.branches);
}

constexpr const char* kMergedString = "<merged-allOf-string-like>";

INSTANTIATE_TEST_SUITE_P(
    Cases, StringLikeMerge,
    testing::Values(
        BranchCase{"EmptyLength", R"([{"type": "string", "minLength": 5}, {"type": "string", "maxLength": 3}])",
                   {"false", "<merged-allOf-string-like:empty-length>"}},
        BranchCase{"ExactLength", R"([{"type": "string", "minLength": 3}, {"type": "string", "maxLength": 3}])",
                   {R"({"type": "string", "minLength": 3, "maxLength": 3})", kMergedString}},
        BranchCase{"TightestBounds",
                   R"([{"type": "string", "minLength": 1, "maxLength": 9}, {"minLength": 4}, {"maxLength": 6},
                       {"type": "string"}])",
                   {R"({"type": "string", "minLength": 4, "maxLength": 6})", kMergedString}},
        BranchCase{"SamePatternAndFormat",
                   R"([{"type": "string", "pattern": "^a", "format": "email"}, {"pattern": "^a", "maxLength": 4},
                       {"format": "email"}])",
                   {R"({"type": "string", "pattern": "^a", "format": "email", "maxLength": 4})", kMergedString}},
        BranchCase{"DifferentPatternsDecline", R"([{"type": "string", "pattern": "^a"}, {"pattern": "^b"}])",
                   kDecline},
        BranchCase{"DifferentFormatsDecline", R"([{"type": "string", "format": "date"}, {"format": "email"}])",
                   kDecline},
        BranchCase{"NullableMeetsString", R"([{"type": ["string", "null"]}, {"type": "string", "minLength": 1}])",
                   {R"({"type": "string", "minLength": 1})", kMergedString}},
        // Both branches admit null, so the merge must too.
        BranchCase{"NullableMeetsNullable",
                   R"([{"type": ["string", "null"]}, {"type": ["null", "string"], "minLength": 1}])",
                   {R"({"type": ["null", "string"], "minLength": 1})", kMergedString}},
        // An integer is a number: the two type lists meet in the integers.
        BranchCase{"NumberMeetsInteger",
                   R"([{"type": ["string", "number"], "maxLength": 2}, {"type": ["integer", "string"]}])",
                   {R"({"type": ["string", "integer"], "maxLength": 2})", kMergedString}},
        BranchCase{"NumberMeetsNumber", R"([{"type": ["string", "number"]}, {"type": ["number", "integer", "string"]}])",
                   {R"({"type": ["string", "number"]})", kMergedString}},
        BranchCase{"ObjectSurvivesWithItsEmptyGroup",
                   R"([{"type": ["object", "string"]}, {"type": ["string", "object"], "maxLength": 1}])",
                   {R"({"type": ["object", "string"], "maxLength": 1})", kMergedString}},
        BranchCase{"NumberKeywordsDecline", R"([{"type": ["string", "number"], "minimum": 1}, {"type": "string"}])",
                   kDecline},
        // Untyped branches bound only strings and admit every other value.
        BranchCase{"UntypedStaysUntyped", R"([{"minLength": 2}, {"maxLength": 5}])",
                   {R"({"minLength": 2, "maxLength": 5})", kMergedString}},
        BranchCase{"UntypedWithoutStringKeywordsDeclines", R"([{"type": "string"}, {}])", kDecline},
        BranchCase{"TypeWithoutStringDeclines", R"([{"type": "string"}, {"type": "null"}])", kDecline},
        BranchCase{"NumberAndIntegerDecline", R"([{"type": "number"}, {"type": "integer"}])", kDecline},
        BranchCase{"EnumDeclines", R"([{"type": "string"}, {"enum": ["a"]}])", kDecline},
        BranchCase{"NotDeclines", R"([{"type": "string"}, {"minLength": 1, "not": {"const": "a"}}])", kDecline},
        BranchCase{"EmptyDeclines", "[]", kDecline}),
    case_name);

// No merge of this layer turns number and integer into "no value": they all
// decline, which leaves the allOf to the lowering.
TEST(AllOfMerges, NumberAndIntegerAreNotEmpty) {
  std::vector<Schema> branches = branches_of(R"([{"type": "number"}, {"type": "integer"}])");
  EXPECT_FALSE(merge_all_of_object_like_schema(branches));
  EXPECT_FALSE(merge_all_of_array_like_schema(branches));
  EXPECT_FALSE(merge_all_of_string_like_schema(branches));
  SchemaResult<std::optional<Schema>> literals = merge_all_of_finite_string_literals(branches);
  ASSERT_TRUE(literals.ok());
  EXPECT_FALSE(literals.value());
}

// ---- finite string lists --------------------------------------------------

class FiniteStringMerge : public testing::TestWithParam<BranchCase> {};

TEST_P(FiniteStringMerge, MergesOrDeclines) {
  const BranchCase& c = GetParam();
  SchemaResult<std::optional<Schema>> got = merge_all_of_finite_string_literals(branches_of(c.branches));
  ASSERT_TRUE(got.ok()) << got.error().message;
  expect_result(got.value(), c.want, c.branches);
}

constexpr const char* kLiterals = "<merged-allOf-finite-string-literals>";
constexpr const char* kLiteralsEmpty = "<merged-allOf-finite-string-literals:empty>";
constexpr const char* kSingleton = "<merged-allOf-finite-string-literals:singleton>";
constexpr const char* kEmptySingleton = "<merged-allOf-finite-string-literals:empty-singleton>";

INSTANTIATE_TEST_SUITE_P(
    Cases, FiniteStringMerge,
    testing::Values(
        BranchCase{"AllValuesFit", R"([{"enum": ["a", "b", "c"]}, {"type": "string", "maxLength": 1}])",
                   {R"({"type": "string", "enum": ["a", "b", "c"]})", kLiterals}},
        BranchCase{"NoValueFits", R"([{"enum": ["a", "b", "c"]}, {"type": "string", "minLength": 2}])",
                   {"false", kLiteralsEmpty}},
        BranchCase{"FiltersInOrderKeepingDuplicates",
                   R"([{"maxLength": 2}, {"enum": ["a", "bbb", "cc", "a"]}, {"pattern": "^[ab]"}])",
                   {R"({"type": "string", "enum": ["a", "a"]})", kLiterals}},
        BranchCase{"ConstCarrier", R"([{"type": "string", "const": "ab"}, {"minLength": 2}])",
                   {R"({"type": "string", "enum": ["ab"]})", kLiterals}},
        BranchCase{"AnyOfCarrier", R"([{"anyOf": [{"const": "x"}, {"enum": ["y", "zz"]}]}, {"maxLength": 1}])",
                   {R"({"type": "string", "enum": ["x", "y"]})", kLiterals}},
        BranchCase{"CarrierFiltersByItsOwnStringKeywords", R"([{"enum": ["a", "bb"], "maxLength": 1}, {"pattern": "^[a-z]+$"}])",
                   {R"({"type": "string", "enum": ["a"]})", kLiterals}},
        BranchCase{"LiteralPatternAgainstValues", R"([{"enum": ["ab", "cd"]}, {"pattern": "^cd$"}])",
                   {R"({"type": "string", "enum": ["cd"]})", kSingleton}},
        BranchCase{"ValuesAgainstLiteralPattern", R"([{"type": "string", "pattern": "^cd$"}, {"enum": ["ab", "cd"]}])",
                   {R"({"type": "string", "enum": ["cd"]})", kSingleton}},
        BranchCase{"LiteralPatternMissesValues", R"([{"enum": ["ab", "cd"]}, {"pattern": "^ef$"}])",
                   {"false", kEmptySingleton}},
        BranchCase{"MissedTheOtherWayRound", R"([{"pattern": "^ef$"}, {"const": "ab"}])", {"false", kEmptySingleton}},
        BranchCase{"TypedValuesAgainstLiteralPattern",
                   R"([{"type": "string", "enum": ["ab", "cd"]}, {"type": "string", "pattern": "^ab$"}])",
                   {R"({"type": "string", "enum": ["ab"]})", kSingleton}},
        BranchCase{"LiteralPatternAgainstTypedAnyOf",
                   R"([{"pattern": "^y$"}, {"anyOf": [{"type": "string", "const": "x"}, {"type": "string", "const": "y"}]}])",
                   {R"({"type": "string", "enum": ["y"]})", kSingleton}},
        BranchCase{"AnyOfAlternativeWithStringKeywordsDeclines",
                   R"([{"anyOf": [{"const": "x"}, {"const": "yy", "maxLength": 1}]}, {"maxLength": 3}])", kDecline},
        BranchCase{"LiteralPatternAgainstAnyOf", R"([{"pattern": "^y$"}, {"anyOf": [{"const": "x"}, {"enum": ["y"]}]}])",
                   {R"({"type": "string", "enum": ["y"]})", kSingleton}},
        // The values' own maxLength excludes "bb", so the pattern's literal is
        // not an answer; the full filter finds nothing left.
        BranchCase{"ValueKeywordsStillApply", R"([{"enum": ["a", "bb"], "maxLength": 1}, {"pattern": "^bb$"}])",
                   {"false", kLiteralsEmpty}},
        BranchCase{"LiteralPatternAmongThree", R"([{"enum": ["a", "b"]}, {"pattern": "^b$"}, {"maxLength": 1}])",
                   {R"({"type": "string", "enum": ["b"]})", kLiterals}},
        BranchCase{"EmptyTypeListNarrowerDeclines", R"([{"enum": ["a"]}, {"type": [], "maxLength": 3}])", kDecline},
        BranchCase{"TwoValueListsDecline", R"([{"enum": ["a", "b"]}, {"enum": ["b"]}])", kDecline},
        BranchCase{"ReferenceDeclines", R"([{"enum": ["a", "b"]}, {"maxLength": 1}, {"$ref": "#"}])", kDecline},
        BranchCase{"ReferenceFirstDeclines", R"([{"$ref": "#"}, {"enum": ["a", "b"]}, {"maxLength": 1}])", kDecline},
        BranchCase{"NoValuesDecline", R"([{"type": "string"}, {"maxLength": 1}])", kDecline},
        BranchCase{"NonStringValuesDecline", R"([{"enum": ["a", 1]}, {"maxLength": 1}])", kDecline},
        BranchCase{"ConstBesideEnumDeclines", R"([{"const": "a", "enum": ["b"]}, {"maxLength": 1}])", kDecline},
        BranchCase{"PatternWithLengthDeclines", R"([{"enum": ["a"]}, {"pattern": "^a", "maxLength": 3}])", kDecline},
        BranchCase{"TypedStringNarrower", R"([{"enum": ["a"]}, {"type": "string"}])",
                   {R"({"type": "string", "enum": ["a"]})", kLiterals}},
        BranchCase{"NarrowerWithoutStringKeywordsDeclines", R"([{"enum": ["a"]}, {"not": {"const": "b"}}])", kDecline},
        BranchCase{"NarrowerOfAnotherFamilyDeclines", R"([{"enum": ["a"]}, {"maxLength": 3, "minimum": 1}])",
                   kDecline}),
    case_name);

TEST(FiniteStringMerge, InvalidPatternIsAnError) {
  SchemaResult<std::optional<Schema>> got =
      merge_all_of_finite_string_literals(branches_of(R"([{"enum": ["a"]}, {"pattern": "a("}])"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message.starts_with(R"(invalid string pattern "a(": )")) << got.error().message;
}

TEST(FiniteStringMerge, SingletonNeedsExactlyTwoBranches) {
  EXPECT_FALSE(merge_finite_string_union_with_exact_pattern(branches_of(R"([{"enum": ["a"]}])")));
  EXPECT_FALSE(merge_finite_string_union_with_exact_pattern(
      branches_of(R"([{"enum": ["a"]}, {"pattern": "^a$"}, {"type": "string"}])")));
  // A pattern that is not a plain literal is for the full filter.
  EXPECT_FALSE(merge_finite_string_union_with_exact_pattern(branches_of(R"([{"enum": ["a"]}, {"pattern": "^a+$"}])")));
}

TEST(FiniteStringMerge, SimplifyTakesOnlyABareAllOf) {
  std::optional<Schema> merged = simplify_finite_string_allof_schema(load(R"({"allOf": [{"enum": ["a", "b"]}, {"pattern": "^b$"}]})"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(schemas_shape_equivalent(*merged, load(R"({"type": "string", "enum": ["b"]})")));
  EXPECT_EQ(merged->location, kSingleton);
  for (const char* schema : {R"({"type": "string", "allOf": [{"enum": ["a", "b"]}, {"pattern": "^b$"}]})",
                             R"({"maxLength": 3, "allOf": [{"enum": ["a", "b"]}, {"pattern": "^b$"}]})",
                             R"({"allOf": [{"enum": ["a", "b"]}, {"pattern": "^b$"}], "not": {}})", "true"}) {
    SCOPED_TRACE(schema);
    EXPECT_FALSE(simplify_finite_string_allof_schema(load(schema)));
  }
}

}  // namespace
}  // namespace kestrix::json_schema::combinators
