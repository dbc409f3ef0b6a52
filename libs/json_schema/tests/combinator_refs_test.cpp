// allOf reference inlining, the recursion test behind it, and the two allOf
// rewrites that look through references.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../src/combinators/merge.h"
#include "../src/combinators/shape.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "support/schema_list_fixture.h"

namespace kestrix::json_schema::combinators {
namespace {

// Inline objects the cases combine.
#define A R"({"type": "object", "properties": {"a": {"type": "string"}}})"
#define B R"({"type": "object", "properties": {"b": {"type": "integer"}}})"
#define C R"({"type": "object", "properties": {"c": {"type": "boolean"}}, "required": ["c"]})"
#define AB R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}})"
#define AC \
  R"({"type": "object", "properties": {"a": {"type": "string"}, "c": {"type": "boolean"}}, "required": ["c"]})"
#define REF(name) R"({"$ref": "#/$defs/)" name R"("})"

constexpr const char* kDefs = R"({
  "a": )" A R"(,
  "b": )" B R"(,
  "c": )" C R"(,
  "str": {"type": "string"},
  "to_a": {"$ref": "#/$defs/a"},
  "tree": {"type": "object", "properties": {"kids": {"type": "array", "items": {"$ref": "#/$defs/tree"}}}},
  "via_pattern": {"patternProperties": {"^x": {"$ref": "#/$defs/via_pattern"}}},
  "via_additional": {"additionalProperties": {"$ref": "#/$defs/via_additional"}},
  "via_prefix": {"prefixItems": [{"type": "null"}, {"$ref": "#/$defs/via_prefix"}]},
  "via_one_of": {"oneOf": [{"type": "null"}, {"$ref": "#/$defs/via_one_of"}]},
  "via_not": {"not": {"$ref": "#/$defs/via_not"}},
  "names_only": {"type": "object", "propertyNames": {"$ref": "#/$defs/names_only"}},
  "mutual_x": {"properties": {"y": {"$ref": "#/$defs/mutual_y"}}},
  "mutual_y": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/mutual_x"}]},
  "cycle_1": {"$ref": "#/$defs/cycle_2"},
  "cycle_2": {"$ref": "#/$defs/cycle_1"},
  "into_cycle": {"properties": {"x": {"$ref": "#/$defs/cycle_1"}}},
  "self_then_missing": {"properties": {"a": {"$ref": "#/$defs/self_then_missing"},
                                       "b": {"$ref": "#/$defs/missing"}}},
  "missing_then_self": {"properties": {"a": {"$ref": "#/$defs/missing"},
                                       "b": {"$ref": "#/$defs/missing_then_self"}}},
  "foreign": {"properties": {"a": {"$ref": "other.json#/x"}}},
  "choice": {"allOf": [)" A R"(, {"anyOf": [)" B ", " C R"(]}]},
  "one_choice": {"allOf": [{"$ref": "#/$defs/a"}, {"oneOf": [)" B ", " C R"(]}]},
  "choice_siblings": {"type": "object", "properties": {"a": {"type": "string"}},
                      "allOf": [{"anyOf": [)" B ", " C R"(]}]},
  "object_like": {"allOf": [)" A R"(, {"$ref": "#/$defs/b"}]},
  "closed_conflict": {"allOf": [{"properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
                                {"properties": {"b": {}}, "additionalProperties": false}]},
  "any_one": {"type": "object", "properties": {"a": {"type": "string"}}, "anyOf": [)" B R"(]},
  "any_one_with_all": {"type": "object", "properties": {"a": {"type": "string"}}, "anyOf": [)" B R"(],
                       "allOf": [{"required": ["a"]}]},
  "any_one_with_not": {"type": "object", "properties": {"a": {"type": "string"}}, "anyOf": [)" B R"(],
                       "not": {"required": ["b"]}},
  "typed_all_of": {"type": "object", "allOf": [)" A ", " B R"(]},
  "recursive_choice": {"allOf": [{"properties": {"next": {"$ref": "#/$defs/recursive_choice"}}},
                                 {"anyOf": [)" B ", " C R"(]}]},
  "self_choice": {"allOf": [{"$ref": "#/$defs/self_choice"}, {"anyOf": [)" B ", " C R"(]}]},
  "outer_self_choice": {"allOf": [{"$ref": "#/$defs/self_choice"}, {"anyOf": [)" B ", " C R"(]}]},
  "ref_missing": {"allOf": [)" A R"(, {"$ref": "#/$defs/missing"}]},
  "loop_1": {"$ref": "#/$defs/loop_2"},
  "loop_2": {"$ref": "#/$defs/loop_1"},
  "factor": {"properties": {"a": {}, "b": {}}},
  "bad_type": {"type": [], "properties": {"a": {}}}
})";

// The lists handed to the operations, beside the definitions above.
struct Fixture : testing::SchemaListFixture {
  explicit Fixture(const std::string& list) : SchemaListFixture(list, kDefs) {}
};

std::vector<Schema> load_list(const std::string& json) {
  SchemaDocument d = load_document(Json::parse(R"({"prefixItems": )" + json + "}")).value();
  return d.root.as_assertions()->array->prefix_items;
}

Schema load_one(const std::string& json) { return load_list("[" + json + "]").front(); }

ObjectSchema load_object(const std::string& json) { return *load_one(json).as_assertions()->object; }

TEST(SchemaTransitivelyRefsPointer, SearchesReachableSchemas) {
  struct Case {
    const char* def;
    bool refers_back;
  };
  const Case cases[] = {
      {"tree", true},            // through properties and items
      {"via_pattern", true},     //
      {"via_additional", true},  //
      {"via_prefix", true},      //
      {"via_one_of", true},      //
      {"via_not", true},         //
      {"mutual_x", true},        // through another definition
      {"mutual_y", true},        //
      {"names_only", false},     // propertyNames is not searched
      {"a", false},              //
      {"choice", false},         //
      {"into_cycle", false},     // a cycle that never reaches the pointer ends
      {"cycle_1", true},         // the chain comes back to the pointer itself
      {"self_then_missing", true},  // found before the bad reference is met
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.def);
    Fixture f("[]");
    std::set<std::string> visited;
    const std::string pointer = std::string("#/$defs/") + c.def;
    auto r = f.lowerer.schema_transitively_refs_pointer(f.def(c.def), pointer, visited);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), c.refers_back);
  }
}

TEST(SchemaTransitivelyRefsPointer, RecordsFollowedPointersAndReturnsErrors) {
  Fixture f("[]");
  std::set<std::string> visited;
  auto r = f.lowerer.schema_transitively_refs_pointer(f.def("into_cycle"), "#/$defs/into_cycle", visited);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(visited, (std::set<std::string>{"#/$defs/cycle_1", "#/$defs/cycle_2"}));

  struct Case {
    const char* def;
    const char* message;
  };
  const Case cases[] = {
      {"missing_then_self", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {"foreign", R"(only local JSON pointer $ref values are supported, got "other.json#/x")"},
  };
  for (const Case& c : cases) {
    std::set<std::string> fresh;
    auto e = f.lowerer.schema_transitively_refs_pointer(f.def(c.def), std::string("#/$defs/") + c.def, fresh);
    ASSERT_FALSE(e.ok()) << c.def;
    EXPECT_EQ(e.error().message, c.message);
  }
}

struct InlineCase {
  const char* list;
  const char* expected;  // the list after one pass, compared in shape
  std::vector<const char*> locations = {};  // of the results, when checked
};

void check_inlined(const InlineCase& c) {
  SCOPED_TRACE(c.list);
  Fixture f(c.list);
  auto r = f.lowerer.inline_all_of_refs(f.list());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::vector<Schema> expected = load_list(c.expected);
  ASSERT_EQ(r.value().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(schemas_shape_equivalent(r.value()[i], expected[i])) << "branch " << i;
    if (i < c.locations.size()) {
      EXPECT_EQ(r.value()[i].location, c.locations[i]) << "branch " << i;
    }
  }
}

TEST(InlineAllOfRefs, ReplacesReferencesByWhatTheyName) {
  const InlineCase cases[] = {
      // A plain definition is copied with its own location; other branches
      // are copied as they are.
      {"[" REF("a") ", " B "]", "[" A ", " B "]", {"#/$defs/a", "#/prefixItems/1"}},
      // One pass unfolds one reference of a chain.
      {"[" REF("to_a") "]", "[" REF("a") "]", {"#/$defs/to_a"}},
      // A recursive definition stays a reference.
      {"[" REF("tree") ", " REF("cycle_1") "]", "[" REF("tree") ", " REF("cycle_1") "]",
       {"#/prefixItems/0", "#/prefixItems/1"}},
      // The reference entries of a branch's own allOf are inlined; an allOf
      // one level deeper is not.
      {R"([{"allOf": [)" REF("a") R"(, {"allOf": [)" REF("b") R"(, {"required": ["b"]}]}]}])",
       R"([{"allOf": [)" A R"(, {"allOf": [)" REF("b") R"(, {"required": ["b"]}]}]}])"},
      // An allOf over one choice of objects becomes the choice of merges.
      {"[" REF("choice") "]", R"([{"anyOf": [)" AB ", " AC "]}]", {"#/$defs/choice"}},
      {"[" REF("one_choice") "]", R"([{"oneOf": [)" AB ", " AC "]}]", {"#/$defs/one_choice"}},
      // The target's own keywords join the choice as one more part, last.
      {"[" REF("choice_siblings") "]",
       R"([{"anyOf": [{"type": "object", "properties": {"b": {"type": "integer"}, "a": {"type": "string"}}},
                      {"type": "object", "properties": {"c": {"type": "boolean"}, "a": {"type": "string"}},
                       "required": ["c"]}]}])"},
      // An allOf of object-like parts is merged, its references inlined.
      {"[" REF("object_like") "]", "[" AB "]", {"<merged-allOf-object-like>"}},
      // ... down to false when two closed parts conflict.
      {"[" REF("closed_conflict") "]", "[false]", {"<merged-allOf-object-like:closed-required-conflict>"}},
      // An object typed beside its allOf is no bare allOf: it is copied.
      {"[" REF("typed_all_of") "]", R"([{"type": "object", "allOf": [)" A ", " B "]}]"},
      // One anyOf branch beside object keywords becomes one object.
      {"[" REF("any_one") "]", R"([{"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "integer"}}}])",
       {"#/$defs/any_one"}},
      // ... but not when an allOf or a not beside it would be dropped.
      {"[" REF("any_one_with_all") "]",
       R"([{"type": "object", "properties": {"a": {"type": "string"}}, "anyOf": [)" B R"(],
            "allOf": [{"required": ["a"]}]}])"},
      {"[" REF("any_one_with_not") "]",
       R"([{"type": "object", "properties": {"a": {"type": "string"}}, "anyOf": [)" B R"(],
            "not": {"required": ["b"]}}])"},
      // A recursive definition may still become a choice: the variants keep
      // their reference to it.
      {"[" REF("recursive_choice") "]",
       R"([{"anyOf": [{"type": "object", "properties": {"next": {"$ref": "#/$defs/recursive_choice"},
                                                        "b": {"type": "integer"}}},
                      {"type": "object", "properties": {"next": {"$ref": "#/$defs/recursive_choice"},
                                                        "c": {"type": "boolean"}}, "required": ["c"]}]}])"},
      // A definition that lists itself in its own allOf is no object: the
      // rewrite of its choice meets it again, keeps it, and declines.
      {"[" REF("self_choice") ", " REF("outer_self_choice") "]",
       "[" REF("self_choice") ", " R"({"allOf": [)" REF("self_choice") R"(, {"anyOf": [)" B ", " C "]}]}]"},
      {"[true, false]", "[true, false]"},
  };
  for (const InlineCase& c : cases) check_inlined(c);
}

TEST(InlineAllOfRefs, ErrorsOfResolvingAreReturned) {
  struct Case {
    const char* list;
    const char* message;
  };
  const Case cases[] = {
      {"[" A ", " REF("missing") "]", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {R"([{"allOf": [)" A R"(, {"$ref": "x.json"}]}])",
       R"(only local JSON pointer $ref values are supported, got "x.json")"},
      // Met while rewriting the target.
      {"[" REF("ref_missing") "]", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
  };
  for (const Case& c : cases) {
    Fixture f(c.list);
    auto r = f.lowerer.inline_all_of_refs(f.list());
    ASSERT_FALSE(r.ok()) << c.list;
    EXPECT_EQ(r.error().message, c.message);
  }
}

#define LEAF R"({"type": "object", "properties": {"a": true}, "required": ["a"]})"

// Definitions d0..d{n-1}, each an allOf naming the next one twice, and a
// plain object at the end: every rewrite inlines the next level twice, so
// without a bound the work doubles (at least) per level.
std::string lattice(int levels) {
  std::string defs = "{";
  for (int i = 0; i < levels; ++i) {
    defs += fmt::format(R"("d{0}": {{"allOf": [{{"$ref": "#/$defs/d{1}"}}, {{"$ref": "#/$defs/d{1}"}}]}}, )", i, i + 1);
  }
  defs += fmt::format(R"("d{}": {})", levels, LEAF) + "}";
  return R"({"prefixItems": [{"$ref": "#/$defs/d0"}], "$defs": )" + defs + "}";
}

TEST(InlineAllOfRefs, WideReferenceLatticesStayBounded) {
  // Shallow: merged all the way down.
  {
    SchemaDocument doc = load_document(Json::parse(lattice(3))).value();
    Lowerer lowerer = Lowerer::new_with_name_provenance(doc, {}, false);
    auto r = lowerer.inline_all_of_refs(doc.root.as_assertions()->array->prefix_items);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(schemas_shape_equivalent(r.value().front(), load_one(LEAF)));
  }
  // Deep: the bound keeps references somewhere below, so the merge of the
  // top definition declines and it is copied as written.
  {
    SchemaDocument doc = load_document(Json::parse(lattice(40))).value();
    Lowerer lowerer = Lowerer::new_with_name_provenance(doc, {}, false);
    auto r = lowerer.inline_all_of_refs(doc.root.as_assertions()->array->prefix_items);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(schemas_shape_equivalent(r.value().front(), load_one(R"({"allOf": [)" REF("d1") ", " REF("d1") "]}")));
  }
}

TEST(InlineAllOfRefs, TargetRewritesDirectly) {
  Fixture f("[]");
  // Only bare allOfs are merged as object-like targets.
  auto merged = f.lowerer.try_inline_object_like_all_of_target(f.def("object_like"));
  ASSERT_TRUE(merged.ok());
  ASSERT_TRUE(merged.value());
  EXPECT_TRUE(schemas_shape_equivalent(*merged.value(), load_one(AB)));
  for (const char* def : {"typed_all_of", "a", "choice_siblings"}) {
    auto none = f.lowerer.try_inline_object_like_all_of_target(f.def(def));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value()) << def;
  }
  // The choice rewrite needs an allOf holding one choice.
  for (const char* def : {"object_like", "a", "any_one"}) {
    auto none = f.lowerer.try_rewrite_all_of_object_choice_target(f.def(def));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value()) << def;
  }
  // A branch that is no reference comes back unchanged from the target step.
  const Schema branch = Schema::make_ref("#/here", "#/$defs/tree");
  auto kept = f.lowerer.inline_all_of_ref_target("#/$defs/tree", branch);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value(), branch);
}

struct MergeCase {
  const char* list;
  std::optional<const char*> expected;  // the merged object group
};

TEST(AllOfSingleRefObjectBranches, MergesWhenExactlyOneBranchIsAReference) {
  const MergeCase cases[] = {
      {"[" REF("a") ", " B "]", AB},
      {"[" B ", " REF("a") "]", R"({"properties": {"b": {"type": "integer"}, "a": {"type": "string"}}})"},
      {"[" REF("a") "]", A},
      {"[" A ", " B "]", std::nullopt},           // no reference
      {"[" REF("a") ", " REF("b") "]", std::nullopt},  // two
      {"[]", std::nullopt},
      {"[" REF("to_a") ", " B "]", std::nullopt},  // a reference to a reference is not followed
      {"[" REF("str") ", " B "]", std::nullopt},   // no object
      {"[" REF("a") R"(, {"type": "string"}])", std::nullopt},
      {"[" REF("a") R"(, {"type": ["object", "null"], "properties": {}}])", std::nullopt},
      {"[" REF("a") R"(, {"type": [], "properties": {}}])", std::nullopt},  // admits nothing
      {"[" REF("a") R"(, {"properties": {}, "anyOf": [)" B "]}]", std::nullopt},
      {"[" REF("a") R"(, {"properties": {}, "const": {}}])", std::nullopt},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.list);
    Fixture f(c.list);
    auto r = f.lowerer.try_merge_all_of_single_ref_object_branches(f.list());
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r.value().has_value(), c.expected.has_value());
    if (!c.expected) continue;
    const ObjectSchema expected = load_object(*c.expected);
    EXPECT_TRUE(option_objects_shape_equivalent(&*r.value(), &expected));
  }
  Fixture f("[" REF("missing") ", " B "]");
  auto e = f.lowerer.try_merge_all_of_single_ref_object_branches(f.list());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, R"(unsupported or unresolved local $ref "#/$defs/missing")");
}

#define REQ_A_OR_B R"({"anyOf": [{"required": ["a"]}, {"required": ["b"]}]})"

struct FactorCase {
  const char* list;
  std::optional<const char*> object;
  std::set<std::string> names = {};
};

TEST(AllOfRequiredPropertyAnyOf, FactorsObjectsAndOneRequiredChoice) {
  const FactorCase cases[] = {
      {R"([{"properties": {"a": {}, "b": {}}}, )" REQ_A_OR_B "]", R"({"properties": {"a": {}, "b": {}}})", {"a", "b"}},
      // Objects behind references (chains followed), merged in order.
      {"[" REQ_A_OR_B ", " REF("to_a") R"(, {"properties": {"b": {}}}])",
       R"({"properties": {"a": {"type": "string"}, "b": {}}})", {"a", "b"}},
      {"[" REF("factor") ", " REQ_A_OR_B "]", R"({"properties": {"a": {}, "b": {}}})", {"a", "b"}},
      // Declines.
      {R"([{"properties": {"a": {}}}, )" REQ_A_OR_B "]", std::nullopt},  // b is no property
      {R"([{"properties": {"a": {}, "b": {}}}, )" REQ_A_OR_B ", " REQ_A_OR_B "]", std::nullopt},
      {R"([{"properties": {"a": {}, "b": {}}}])", std::nullopt},  // no choice
      {"[" REQ_A_OR_B "]", std::nullopt},                          // no object
      {R"([{"properties": {"a": {}, "b": {}}, "patternProperties": {"^x": {}}}, )" REQ_A_OR_B "]", std::nullopt},
      {R"([{"properties": {"a": {}, "b": {}}, "not": {"required": ["a"]}}, )" REQ_A_OR_B "]", std::nullopt},
      {R"([{"properties": {"a": {}, "b": {}}, "minLength": 1}, )" REQ_A_OR_B "]", std::nullopt},
      {"[" REF("bad_type") ", " REQ_A_OR_B "]", std::nullopt},  // an empty type list admits nothing
      {"[" REF("str") ", " REQ_A_OR_B "]", std::nullopt},
      // A chain that comes back to itself ends with no result.
      {"[" REF("loop_1") ", " REQ_A_OR_B "]", std::nullopt},
      {"[" REF("cycle_2") ", " REQ_A_OR_B "]", std::nullopt},
  };
  for (const FactorCase& c : cases) {
    SCOPED_TRACE(c.list);
    Fixture f(c.list);
    auto r = f.lowerer.try_factor_all_of_required_property_any_of(f.list());
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r.value().has_value(), c.object.has_value());
    if (!c.object) continue;
    const ObjectSchema expected = load_object(*c.object);
    EXPECT_TRUE(option_objects_shape_equivalent(&r.value()->first, &expected));
    EXPECT_EQ(r.value()->second, c.names);
  }
  struct ErrorCase {
    const char* list;
    const char* message;
  };
  const ErrorCase errors[] = {
      {"[" REF("missing") ", " REQ_A_OR_B "]", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {R"([{"$ref": "y.json"}, )" REQ_A_OR_B "]", R"(only local JSON pointer $ref values are supported, got "y.json")"},
  };
  for (const ErrorCase& c : errors) {
    Fixture f(c.list);
    auto r = f.lowerer.try_factor_all_of_required_property_any_of(f.list());
    ASSERT_FALSE(r.ok()) << c.list;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace kestrix::json_schema::combinators
