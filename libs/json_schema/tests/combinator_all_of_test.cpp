// allOf lowering: the branch-list predicates and rewrites, then whole
// documents lowered through the allOf. The end-to-end cases check texts the
// grammar accepts and refuses (in the layout the grammar writes: no white
// space inside brackets, ", " between members and items, ": " after keys,
// declared properties in declaration order), the shape of the expression
// that says which way the allOf went, and texts sampled from the grammars
// against an independent validator (the PyPI jsonschema package).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "src/combinators/lowering.h"
#include "src/combinators/shape.h"
#include "support/grammar_matcher.h"
#include "support/choice_import.h"
#include "support/grammar_sampler.h"
#include "support/python_script.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
namespace gx = grammar::gx;
using combinators::all_of_intersection_terminal_safe;
using combinators::drop_vacuous_string_branches;
using combinators::drop_vacuous_untyped_family_branches;
using combinators::explicit_all_of_type_intersection;
using combinators::prune_assertion_families_to_types;
using combinators::schemas_shape_equivalent;

Schema load(const std::string& text) {
  auto r = load_schema_at(Json::parse(text), "#");
  if (!r.ok()) ADD_FAILURE() << text << ": " << r.error().message;
  return r.ok() ? std::move(r.value()) : Schema::make_true("#");
}

// The branches of {"allOf": <branches>}.
std::vector<Schema> branches_of(const std::string& branches) {
  return load(R"({"allOf": )" + branches + "}").as_assertions()->all_of;
}

void expect_same_branches(const std::vector<Schema>& got, const std::string& want) {
  const std::vector<Schema> expected = branches_of(want);
  ASSERT_EQ(got.size(), expected.size()) << "want " << want;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(schemas_shape_equivalent(got[i], expected[i])) << "branch " << i << " differs from " << want;
  }
}

// ---- predicates -----------------------------------------------------------

TEST(AllOfTypeIntersection, IntersectsTheExplicitTypeLists) {
  using T = SchemaType;
  const struct {
    const char* branches;
    std::optional<std::set<SchemaType>> want;
  } cases[] = {
      {R"([{"minLength": 1}, true, {"$ref": "#/x"}])", std::nullopt},
      {R"([{"type": ["string", "null"]}, {"minLength": 1}, {"type": ["null", "boolean"]}])", std::set{T::Null}},
      {R"([{"type": "string"}, {"type": "integer"}])", std::set<T>{}},
      // An integer is a number: the two meet in the integers, in either order.
      {R"([{"type": "number"}, {"type": "integer"}])", std::set{T::Integer}},
      {R"([{"type": ["integer", "null"]}, {"type": ["string", "number"]}])", std::set{T::Integer}},
      {R"([{"type": ["number", "integer"]}, {"type": "number"}])", std::set{T::Number, T::Integer}},
      // A present but empty list contributes the empty set.
      {R"([{"type": []}, {"type": "object"}])", std::set<T>{}},
      {R"([{"type": ["object", "array"]}])", std::set{T::Object, T::Array}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explicit_all_of_type_intersection(branches_of(c.branches)), c.want) << c.branches;
  }
}

TEST(AllOfPruneFamilies, KeepsOnlyTheGroupsOfListedTypes) {
  const std::string groups = R"("properties": {"a": {}}, "items": {}, "minLength": 1, "minimum": 0)";
  const struct {
    const char* type;  // the "type" member, or "" for none
    const char* want;
  } cases[] = {
      {"", R"({"properties": {"a": {}}, "items": {}, "minLength": 1, "minimum": 0})"},
      {R"("type": "integer", )", R"({"type": "integer", "minimum": 0})"},
      {R"("type": ["object", "string"], )", R"({"type": ["object", "string"], "properties": {"a": {}}, "minLength": 1})"},
      {R"("type": ["array", "null"], )", R"({"type": ["array", "null"], "items": {}})"},
      {R"("type": [], )", R"({"type": []})"},
  };
  for (const auto& c : cases) {
    Schema s = load(std::string("{") + c.type + groups + "}");
    prune_assertion_families_to_types(*s.as_assertions());
    EXPECT_TRUE(schemas_shape_equivalent(s, load(c.want))) << c.want;
  }
}

TEST(AllOfDropUntypedFamilies, DropsSingleGroupBranchesOfExcludedFamilies) {
  const struct {
    const char* branches;
    std::optional<const char*> want;  // nullopt: unsatisfiable
  } cases[] = {
      {R"([{"type": "integer"}, {"minLength": 3}])", R"([{"type": "integer"}])"},
      {R"([{"type": "string"}, {"minimum": 3}, {"items": {}}, {"properties": {}}])", R"([{"type": "string"}])"},
      // Integer types admit the number keywords.
      {R"([{"type": "integer"}, {"minimum": 3}])", R"([{"type": "integer"}, {"minimum": 3}])"},
      {R"([{"type": ["string", "integer"]}, {"minLength": 3}])", R"([{"type": ["string", "integer"]}, {"minLength": 3}])"},
      // Two groups, a literal or a combinator beside the group: kept.
      {R"([{"type": "integer"}, {"minLength": 3, "minItems": 1}])",
       R"([{"type": "integer"}, {"minLength": 3, "minItems": 1}])"},
      {R"([{"type": "integer"}, {"minLength": 3, "const": "abc"}])",
       R"([{"type": "integer"}, {"minLength": 3, "const": "abc"}])"},
      {R"([{"type": "integer"}, {"minLength": 3, "anyOf": [{}]}])",
       R"([{"type": "integer"}, {"minLength": 3, "anyOf": [{}]}])"},
      // No explicit type: nothing to judge by.
      {R"([{"minLength": 3}, {"minimum": 1}])", R"([{"minLength": 3}, {"minimum": 1}])"},
      {R"([{"type": "string"}, {"type": "integer"}, {"minLength": 3}])", std::nullopt},
      {R"([{"type": []}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branches);
    auto got = drop_vacuous_untyped_family_branches(branches_of(c.branches));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) expect_same_branches(*got, *c.want);
  }
}

TEST(AllOfDropVacuousStrings, DropsBareStringBranchesBesideAStringConstraint) {
  const struct {
    const char* branches;
    const char* want;
  } cases[] = {
      {R"([{"type": "string"}, {"type": "string", "maxLength": 3}, {"type": "string"}])",
       R"([{"type": "string", "maxLength": 3}])"},
      {R"([{"type": "string"}, {"pattern": "^a"}])", R"([{"pattern": "^a"}])"},
      {R"([{"type": "string"}, {"type": ["string", "null"]}])", R"([{"type": ["string", "null"]}])"},
      // Nothing else constrains strings: kept.
      {R"([{"type": "string"}, {"type": "string"}])", R"([{"type": "string"}, {"type": "string"}])"},
      {R"([{"type": "string"}, {"type": "integer"}])", R"([{"type": "string"}, {"type": "integer"}])"},
      {R"([{"type": "string"}, {"$ref": "#/x"}])", R"([{"type": "string"}, {"$ref": "#/x"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branches);
    expect_same_branches(drop_vacuous_string_branches(branches_of(c.branches)), c.want);
  }
}

NamedRule terminal(std::string name, GrammarExpr expr) { return NamedRule{std::move(name), std::move(expr), true, false}; }
NamedRule nonterminal(std::string name, GrammarExpr expr) {
  return NamedRule{std::move(name), std::move(expr), false, false};
}

TEST(AllOfTerminalSafety, ReachesOnlyTerminalsAndRegularLeaves) {
  const std::vector<NamedRule> rules = {
      nonterminal("dual", lit("x")),
      terminal("dual", r("JSON_INTEGER")),
      terminal("t_num", GrammarExpr::pattern("[0-9]+")),
      terminal("t_pair", seq({r("t_num"), lit(","), r("t_num")})),
      terminal("t_loop_a", r("t_loop_b")),
      terminal("t_loop_b", choice({lit("b"), r("t_loop_a")})),
      terminal("t_special", GrammarExpr::special_token(3)),
      nonterminal("n_obj", seq({lit("{"), lit("}")})),
  };
  const struct {
    const char* name;
    GrammarExpr expr;
    bool safe;
  } cases[] = {
      {"builtin terminal", r("JSON_STRING"), true},
      {"builtin not on the list", r("json_object"), false},
      {"terminal chain, referenced twice", seq({r("t_pair"), r("t_pair")}), true},
      {"first terminal rule of a name", r("dual"), true},
      {"nonterminal", r("n_obj"), false},
      {"unknown name", r("missing"), false},
      {"terminal cycle", r("t_loop_a"), false},
      {"special token inside a terminal", r("t_special"), false},
      {"special token", GrammarExpr::special_token(1), false},
      {"leaves", choice({GrammarExpr::epsilon(), lit("a"), GrammarExpr::char_class("a-z", false, false),
                         GrammarExpr::any_byte(), GrammarExpr::pattern("b+")}),
       true},
      {"operators", GrammarExpr::subtract(GrammarExpr::intersect(r("t_num"), r("JSON_INTEGER")),
                                          GrammarExpr::group(GrammarExpr::quantified(lit("0"), grammar::Quantifier::optional()))),
       true},
      {"nonterminal deep inside", GrammarExpr::intersect(r("t_num"), seq({lit("a"), r("n_obj")})), false},
      {"separated sequence", GrammarExpr::separated_sequence({gx::SepItem{lit("a"), std::nullopt}}, lit(","), false),
       false},
      {"inline automaton", GrammarExpr::expr_nfa(grammar::ExprNFA{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(all_of_intersection_terminal_safe(c.expr, rules), c.safe) << c.name;
}

// The walk keeps its own stack: an expression nested far deeper than the
// call stack could follow is decided all the same.
TEST(AllOfTerminalSafety, DeepExpressionsDoNotRecurse) {
  for (const bool safe : {true, false}) {
    GrammarExpr e = safe ? r("JSON_INTEGER") : r("json_object");
    for (int i = 0; i < 200000; ++i) e = GrammarExpr::group(std::move(e));
    EXPECT_EQ(all_of_intersection_terminal_safe(e, {}), safe);
  }
}

// ---- whole documents ------------------------------------------------------

// One document lowered through Lowerer::lower_schema of its root, with the
// grammar of the lowerer's rules and a start rule for the result.
struct Lowered {
  explicit Lowered(const std::string& schema)
      : doc(load_document(Json::parse(schema)).value()), lowerer(Lowerer::new_with_name_provenance(doc, {}, false)) {
    lowerer.install_json_builtins();
    auto got = lowerer.lower_schema(doc.root);
    if (!got.ok()) {
      error = got.error().message;
      return;
    }
    expr = std::move(got).value();
    g.rules = lowerer.rules;
    g.rules.push_back({"all_of_test_start", *expr, false, false});
    g.start = "all_of_test_start";
  }
  SchemaDocument doc;
  Lowerer lowerer;
  std::optional<GrammarExpr> expr;
  std::string error;
  grammar::NamedGrammar g;
};

bool is_empty_choice(const GrammarExpr& e) {
  const auto* c = e.as<gx::Choice>();
  return c != nullptr && c->items.empty();
}

// What the expression of the whole allOf must look like.
enum class Shape {
  Any,           // not checked
  Nothing,       // the empty choice
  JsonObject,    // the builtin "any object" rule
  SharedRef,     // the reference rule of a definition
  Intersection,  // the lowered branches intersected
  Alternation,   // the lowered branches in a choice
};

struct EndToEnd {
  const char* name;
  const char* schema;
  Shape shape;
  std::vector<const char*> accepted;
  std::vector<const char*> refused;
  // The grammar admits exactly what the schema does: texts sampled from it
  // must validate (false for the deliberate widenings).
  bool exact = true;
};

const std::vector<EndToEnd>& end_to_end_cases() {
  static const std::vector<EndToEnd> cases = {
      {"bare pair of a fixed pattern and a string list",
       R"({"allOf": [{"pattern": "^ab$"}, {"enum": ["ab", "cd"]}]})", Shape::Any, {R"("ab")"},
       {R"("cd")", R"("abc")", "1"}},
      {"lone reference to an object definition, beside type object",
       R"({"$defs": {"o": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}},
           "type": "object", "allOf": [{"$ref": "#/$defs/o"}]})",
       Shape::SharedRef, {R"({"a": 1})", R"({"a": 1, "z": null})"}, {"{}", R"({"a": "x"})", R"("x")"}},
      {"lone reference beside an empty type list admits nothing",
       R"({"$defs": {"o": {"type": "object", "properties": {"a": {}}}}, "type": [], "allOf": [{"$ref": "#/$defs/o"}]})",
       Shape::Nothing, {}, {"{}", R"({"a": 1})"}},
      {"node keywords travel as one more branch",
       R"({"type": "string", "maxLength": 4, "allOf": [{"minLength": 2}]})", Shape::Any, {R"("ab")", R"("abcd")"},
       {R"("a")", R"("abcde")", "5"}},
      {"type object beside one untyped object branch",
       R"({"allOf": [{"type": "object"}, {"properties": {"a": {"type": "integer"}}}]})", Shape::Any,
       {"{}", R"({"a": 1})"}, {R"({"a": "x"})", R"("x")", "1", "[]"}},
      {"only type object, three times", R"({"type": "object", "allOf": [{"type": "object"}, {"type": "object"}]})",
       Shape::JsonObject, {"{}", R"({"a": [1]})"}, {"[]", "null"}},
      {"type object with one other branch left narrows it to objects",
       R"({"allOf": [{"type": "object"}, {"minLength": 3}, {"type": "object"}]})", Shape::JsonObject,
       {"{}", R"({"k": "v"})"}, {R"("abcd")", "1"}},
      {"type object with a string branch left admits nothing",
       R"({"allOf": [{"type": "object"}, {"type": "string"}, {"type": "object"}]})", Shape::Nothing, {},
       {"{}", R"("abc")"}},
      {"explicit types that share nothing", R"({"allOf": [{"type": "string"}, {"type": "integer"}]})",
       Shape::Nothing, {}, {R"("a")", "1"}},
      {"untyped branch of an excluded family is dropped",
       R"({"allOf": [{"type": "integer"}, {"minLength": 3}]})", Shape::Any, {"5", "-12"},
       {R"("abcd")", "1.5", "null"}},
      {"nested bare allOf is flattened",
       R"({"allOf": [{"allOf": [{"type": "string"}, {"minLength": 2}]}, {"maxLength": 3}]})", Shape::Any,
       {R"("ab")", R"("abc")"}, {R"("a")", R"("abcd")", "12"}},
      {"one-element anyOf is collapsed",
       R"({"allOf": [{"anyOf": [{"type": "string", "minLength": 2}]}, {"maxLength": 3}]})", Shape::Any,
       {R"("ab")"}, {R"("a")", R"("abcd")", "12"}},
      {"common types narrow every branch",
       R"({"allOf": [{"type": ["string", "null"]}, {"type": ["null", "boolean"]}]})", Shape::Any, {"null"},
       {"true", R"("a")"}},
      {"a bare string branch still excludes the other types of a string branch",
       R"({"allOf": [{"type": "string"}, {"type": ["string", "null"], "maxLength": 3}]})", Shape::Any,
       {R"("ab")"}, {"null", R"("abcd")"}},
      {"finite string literals narrowed", R"({"allOf": [{"enum": ["a", "bb", "ccc"]}, {"minLength": 2}]})",
       Shape::Any, {R"("bb")", R"("ccc")"}, {R"("a")", R"("dd")"}},
      {"objects merged", R"({"allOf": [
           {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
           {"properties": {"b": {"type": "string"}}, "required": ["b"]}]})",
       Shape::Any, {R"({"a": 1, "b": "x"})", R"({"a": 1, "b": "x", "c": null})"},
       {R"({"a": 1})", R"({"b": "x"})", R"({"a": "1", "b": "x"})", R"("x")"}},
      {"closed objects that require each other's missing names", R"({"allOf": [
           {"type": "object", "properties": {"a": {}}, "required": ["a"], "additionalProperties": false},
           {"type": "object", "properties": {"b": {}}, "required": ["b"], "additionalProperties": false}]})",
       Shape::Nothing, {}, {R"({"a": 1})", R"({"b": 1})", R"({"a": 1, "b": 1})"}},
      {"arrays merged", R"({"allOf": [{"type": "array", "items": {"type": "integer"}}, {"minItems": 2}]})",
       Shape::Any, {"[1, 2]", "[1, 2, 3]"}, {"[1]", R"(["a", "b"])", "{}"}},
      {"object with a choice of objects beside its own properties", R"({"allOf": [
           {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]},
           {"type": "object", "properties": {"kind": {"type": "string"}},
            "anyOf": [{"properties": {"x": {"type": "integer"}}, "required": ["x"]},
                      {"properties": {"y": {"type": "string"}}, "required": ["y"]}]}]})",
       Shape::Any, {R"({"id": 1, "x": 2})", R"({"id": 1, "kind": "k", "y": "s"})"},
       {R"({"id": 1})", R"({"x": 2})", R"({"id": 1, "x": "s"})"}},
      {"oneOf of objects as a branch of its own, distributed", R"({"allOf": [
           {"type": "object", "properties": {"kind": {"type": "string"}}, "required": ["kind"]},
           {"oneOf": [{"properties": {"kind": {"const": "a"}, "a": {"type": "integer"}}, "required": ["a"]},
                      {"properties": {"kind": {"const": "b"}, "b": {"type": "integer"}}, "required": ["b"]}]}]})",
       Shape::Any, {R"({"kind": "a", "a": 1})", R"({"kind": "b", "b": 2})"},
       {R"({"kind": "a", "b": 2})", R"({"kind": "c", "a": 1})", R"({"kind": "a"})"}},
      {"anyOf of closed objects as a branch of its own, distributed", R"({"allOf": [
           {"type": "object", "properties": {"kind": {"type": "string"}}, "required": ["kind"]},
           {"anyOf": [{"properties": {"kind": {"const": "a"}, "a": {"type": "integer"}}, "required": ["a"],
                       "additionalProperties": false},
                      {"properties": {"kind": {"const": "b"}, "b": {"type": "integer"}}, "required": ["b"],
                       "additionalProperties": false}]}]})",
       Shape::Any, {R"({"kind": "a", "a": 1})", R"({"kind": "b", "b": 2})"},
       {R"({"kind": "a", "a": 1, "z": 0})", R"({"kind": "b", "a": 1})", R"({"a": 1})", "[]"}},
      {"number bounds intersected", R"({"allOf": [{"type": "number", "minimum": 0}, {"type": "number", "maximum": 10}]})",
       Shape::Intersection, {"0", "5", "10", "2.5"}, {"-1", "11", "10.5", R"("5")"}},
      {"number and integer meet in the integers",
       R"({"allOf": [{"type": "number", "minimum": 1.5}, {"type": "integer"}]})", Shape::Intersection,
       {"2", "3", "100"}, {"1", "2.5", R"("2")"}},
      {"integer and number, untyped bound beside them",
       R"({"allOf": [{"type": "integer"}, {"type": "number"}, {"maximum": 3}]})", Shape::Any, {"3", "-7"},
       {"4", "2.5"}},
      {"a false branch leaves nothing",
       R"({"allOf": [false, {"type": "array", "items": {"type": "object", "required": ["a"]}}]})", Shape::Nothing, {},
       {"[]", R"([{"a": 1}])"}},
      {"true and empty branches constrain nothing",
       R"({"allOf": [true, {"type": "array", "items": {"type": "object", "required": ["a"]}}, {}]})", Shape::Any,
       {"[]", R"([{"a": 1}])"}, {R"([{"b": 1}])", "1", "{}"}},
      {"nothing but true and empty branches admits every value", R"({"allOf": [true, {}]})", Shape::Any,
       {"1", "null", R"({"a": [true]})"}, {}},
      {"a required list beside a lone reference takes the long way",
       R"({"$defs": {"o": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}},
           "type": "object", "required": ["b"], "allOf": [{"$ref": "#/$defs/o"}]})",
       Shape::Any, {R"({"a": 1, "b": 2})"}, {R"({"a": 1})", R"({"b": 2})", "{}"}},
      {"type object beside a lone reference to an untyped object definition",
       R"({"$defs": {"o": {"properties": {"a": {"type": "integer"}}}}, "type": "object", "allOf": [{"$ref": "#/$defs/o"}]})",
       Shape::Any, {"{}", R"({"a": 1})"}, {R"({"a": "x"})", R"("x")", "1"}},
      {"referenced object merged with an inline object", R"({"$defs": {"base": {"type": "object",
           "properties": {"id": {"type": "integer"}}, "required": ["id"]}},
           "allOf": [{"$ref": "#/$defs/base"}, {"properties": {"name": {"type": "string"}}, "required": ["name"]}]})",
       Shape::Any, {R"({"id": 1, "name": "x"})"}, {R"({"id": 1})", R"({"name": "x"})", R"({"id": "1", "name": "x"})"}},
      {"object with a discriminated oneOf of objects beside its own properties", R"({"allOf": [
           {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]},
           {"type": "object", "properties": {"id": {"type": "integer"}},
            "oneOf": [{"properties": {"kind": {"const": "a"}, "a": {"type": "integer"}}, "required": ["kind", "a"]},
                      {"properties": {"kind": {"const": "b"}, "b": {"type": "integer"}}, "required": ["kind", "b"]}]}]})",
       Shape::Any, {R"({"id": 1, "kind": "a", "a": 2})", R"({"id": 1, "kind": "b", "b": 2})"},
       {R"({"id": 1, "kind": "a"})", R"({"id": 1, "kind": "c", "a": 2})", R"({"kind": "a", "a": 2})"}},
      {"the anyOf beside an allOf is not consulted",
       R"({"allOf": [{"type": "integer"}], "anyOf": [{"type": "string"}]})", Shape::Any, {"3"}, {R"("a")"}, false},
  };
  return cases;
}

void check_shape(const GrammarExpr& e, Shape shape) {
  switch (shape) {
    case Shape::Any:
      return;
    case Shape::Nothing:
      EXPECT_TRUE(is_empty_choice(e)) << "expected an expression that matches nothing";
      return;
    case Shape::JsonObject:
      EXPECT_EQ(e, r("json_object"));
      return;
    case Shape::SharedRef: {
      const auto* ref = e.as<gx::Ref>();
      ASSERT_NE(ref, nullptr);
      EXPECT_TRUE(ref->name.starts_with("schema_ref")) << ref->name;
      return;
    }
    case Shape::Intersection:
      EXPECT_EQ(e.kind(), GrammarExpr::Kind::Intersect);
      return;
    case Shape::Alternation:
      EXPECT_EQ(e.kind(), GrammarExpr::Kind::Choice);
      return;
  }
}

TEST(AllOfLowering, EndToEnd) {
  for (const EndToEnd& c : end_to_end_cases()) {
    SCOPED_TRACE(c.name);
    Lowered l(c.schema);
    ASSERT_TRUE(l.expr) << l.error;
    check_shape(*l.expr, c.shape);
    testing::GrammarMatcher lowered(l.g);
    for (const char* text : c.accepted) EXPECT_TRUE(lowered.accepts(text)) << "lowered grammar refused " << text;
    for (const char* text : c.refused) EXPECT_FALSE(lowered.accepts(text)) << "lowered grammar accepted " << text;
    // The same through the importer, finishing included.
    auto imported = schema_to_named_grammar(Json::parse(c.schema));
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    testing::GrammarMatcher matcher(imported.value());
    for (const char* text : c.accepted) EXPECT_TRUE(matcher.accepts(text)) << "imported grammar refused " << text;
    for (const char* text : c.refused) EXPECT_FALSE(matcher.accepts(text)) << "imported grammar accepted " << text;
  }
}

// The last resort when the lowered branches cannot be intersected at
// terminal level: the alternation of the branches. It admits exactly the
// documents that at least one branch admits, so it widens the allOf by the
// documents only one branch admits and refuses those that no branch admits.
TEST(AllOfLowering, LastResortAlternationWidensToEitherBranch) {
  Lowered l(R"({"allOf": [
      {"type": "array", "items": {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}},
      {"type": "array", "items": {"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"]}}]})");
  ASSERT_TRUE(l.expr) << l.error;
  check_shape(*l.expr, Shape::Alternation);
  EXPECT_EQ(l.expr->as<gx::Choice>()->items.size(), 2u);
  testing::GrammarMatcher m(l.g);
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"[]", true},                                 // valid
      {R"([{"a": 1, "b": 2}])", true},              // valid
      {R"([{"a": 1}])", true},                      // widened: only the first branch admits it
      {R"([{"b": 2}, {"b": 3}])", true},            // widened: only the second branch admits it
      {R"([{"a": 1}, {"b": 2}])", false},           // neither branch admits it
      {R"([{"c": 1}])", false},                     // neither branch admits it
      {R"({"a": 1, "b": 2})", false},               // not an array
  };
  for (const auto& c : cases) EXPECT_EQ(m.accepts(c.text), c.accepted) << c.text;
}

TEST(AllOfLowering, ErrorsOfTheBranchesAreReturnedUnchanged) {
  const struct {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"allOf": [{"type": "integer"}, {"not": {"type": "null"}}]})",
       "#/allOf/1: not is only supported for mutually exclusive object-property anyOf branches"},
      {R"({"allOf": [{"$ref": "#/$defs/missing"}]})", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {R"({"allOf": [{"type": "string", "minLength": 1}, {"type": "integer"}, {"not": {}}]})", nullptr},
  };
  for (const auto& c : cases) {
    auto g = schema_to_named_grammar(Json::parse(c.schema));
    if (c.message == nullptr) {
      // Unsatisfiable types end the lowering before any branch is lowered.
      EXPECT_TRUE(g.ok()) << c.schema;
      continue;
    }
    ASSERT_FALSE(g.ok()) << c.schema;
    EXPECT_EQ(g.error().message, c.message) << c.schema;
  }
}

// A oneOf of objects beside an object branch, kept as a oneOf (not coerced):
// lowered as one choice of merged objects only because a string
// discriminator tells the variants apart.
TEST(AllOfLowering, DiscriminatedOneOfBesideAnObjectBranch) {
  const std::string schema = R"({"allOf": [
      {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]},
      {"type": "object", "properties": {"n": {"type": "integer"}},
       "oneOf": [{"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
                  "required": ["kind", "x"]},
                 {"type": "object", "properties": {"kind": {"const": "b"}, "y": {"type": "string"}},
                  "required": ["kind", "y"]}]}]})";
  auto imported = testing::import_schema(schema, {.coerce_one_of = false});
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  testing::GrammarMatcher m(imported.value());
  EXPECT_TRUE(m.accepts(R"({"id": 1, "kind": "a", "x": 2})"));
  EXPECT_TRUE(m.accepts(R"({"id": 1, "kind": "b", "y": "s"})"));
  EXPECT_FALSE(m.accepts(R"({"id": 1, "kind": "a", "y": "s"})"));
  EXPECT_FALSE(m.accepts(R"({"id": 1, "kind": "c", "x": 2})"));
  EXPECT_FALSE(m.accepts(R"({"kind": "a", "x": 2})"));
}

TEST(AllOfLowering, SampledDocumentsValidate) {
  if (!testing::jsonschema_available()) GTEST_SKIP() << "no Python interpreter with jsonschema";
  std::vector<std::pair<std::string, grammar::NamedGrammar>> cases;
  for (const EndToEnd& c : end_to_end_cases()) {
    if (!c.exact || c.shape == Shape::Nothing) continue;
    auto imported = schema_to_named_grammar(Json::parse(c.schema));
    ASSERT_TRUE(imported.ok()) << c.name << ": " << imported.error().message;
    cases.emplace_back(c.schema, std::move(imported).value());
  }
  testing::expect_sampled_texts_validate(cases);
}

}  // namespace
}  // namespace kestrix::json_schema
