// anyOf over object variants: the closed-variant automaton, the ordered
// string discriminator, open-variant collection and the open automaton.
// Each road is called directly on the root anyOf of a small document; the
// result is matched as a whole grammar against object texts in the layout
// the grammar accepts (", " between members, ": " after keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/pool.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/anyof_objects.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"
#include "support/env_guard.h"
#include "support/grammar_matcher.h"
#include "support/grammar_sampler.h"
#include "support/python_script.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::ScopedEnv;
namespace gx = grammar::gx;

struct Fixture {
  explicit Fixture(const std::string& schema)
      : doc(load_document(Json::parse(schema)).value()), lowerer(Lowerer::new_with_name_provenance(doc, {}, false)) {
    lowerer.install_json_builtins();
  }
  const std::vector<Schema>& branches() const { return doc.root.as_assertions()->any_of; }

  std::size_t rules_with_prefix(std::string_view prefix) const {
    return static_cast<std::size_t>(std::count_if(lowerer.rules.begin(), lowerer.rules.end(),
                                                  [&](const NamedRule& r) { return r.name.starts_with(prefix); }));
  }

  SchemaDocument doc;
  Lowerer lowerer;
};

// The rules of `lowerer` and a start rule for `start`, with every automaton
// body written out as right-linear rules (one per state) so the whole-text
// matcher can run it.
grammar::NamedGrammar grammar_for(const Lowerer& lowerer, const GrammarExpr& start) {
  grammar::NamedGrammar g;
  g.start = "anyof_test_start";
  g.rules.push_back({g.start, start, false, false});
  for (const NamedRule& rule : lowerer.rules) {
    const auto* automaton = rule.expr.as<gx::Automaton>();
    if (!automaton) {
      g.rules.push_back(rule);
      continue;
    }
    const grammar::ExprNFA& a = *automaton->nfa;
    auto state_name = [&](std::uint32_t s) { return fmt::format("{}__s{}", rule.name, s); };
    std::vector<GrammarExpr> starts;
    for (std::uint32_t s : a.nfa.start_states) starts.push_back(r(state_name(s)));
    g.rules.push_back({rule.name, choice(std::move(starts)), false, false});
    for (std::uint32_t s = 0; s < a.nfa.states.size(); ++s) {
      const auto& state = a.nfa.states[s];
      std::vector<GrammarExpr> alternatives;
      if (state.is_accepting) alternatives.push_back(GrammarExpr::epsilon());
      for (std::uint32_t t : state.epsilons) alternatives.push_back(r(state_name(t)));
      for (const auto& [label, targets] : state.transitions) {
        for (std::uint32_t t : targets) alternatives.push_back(GrammarExpr::sequence({a.symbols[label], r(state_name(t))}));
      }
      g.rules.push_back({state_name(s), GrammarExpr::choice(std::move(alternatives)), false, false});
    }
  }
  return g;
}

struct Expect {
  std::string text;
  bool accepted;
};

void expect_language(const Lowerer& lowerer, const GrammarExpr& expr, const std::vector<Expect>& cases) {
  const grammar::NamedGrammar g = grammar_for(lowerer, expr);
  testing::GrammarMatcher m(g);
  for (const Expect& c : cases) EXPECT_EQ(m.accepts(c.text), c.accepted) << c.text;
}

// ---- closed variants ------------------------------------------------------------

TEST(ClosedAnyOfObjects, VariantsThatShareNothingAcceptEitherObject) {
  Fixture f(R"({"anyOf": [
    {"type": "object", "properties": {"kind": {"enum": ["a"]}}, "required": ["kind"], "additionalProperties": false},
    {"type": "object", "properties": {"kind": {"enum": ["b"]}}, "required": ["kind"], "additionalProperties": false}]})");
  auto got = f.lowerer.try_lower_closed_object_any_of_variants(f.branches(), false);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got.value());
  EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 1u);
  expect_language(f.lowerer, *got.value(),
                  {{R"({"kind": "a"})", true},
                   {R"({"kind": "b"})", true},
                   {R"({"kind": "c"})", false},
                   {R"({})", false},
                   {R"({"kind": "a", "x": 1})", false},
                   {R"([])", false}});
}

TEST(ClosedAnyOfObjects, SharedFirstMemberIsReadOnceThenVariantsSplit) {
  Fixture f(R"({"anyOf": [
    {"type": "object", "properties": {"id": {"type": "integer"}, "note": {"type": "string"}, "a": {"type": "string"}},
     "required": ["id", "a"], "additionalProperties": false},
    {"type": "object", "properties": {"id": {"type": "integer"}, "b": {"type": "boolean"}},
     "required": ["id", "b"], "additionalProperties": false}]})");
  auto got = f.lowerer.try_lower_closed_object_any_of_variants(f.branches(), true);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got.value());
  expect_language(f.lowerer, *got.value(),
                  {{R"({"id": 1, "a": "x"})", true},
                   {R"({"id": 1, "note": "n", "a": "x"})", true},
                   {R"({"id": 1, "b": true})", true},
                   {R"({"id": 1, "note": "n", "b": true})", false},
                   {R"({"id": 1, "a": true})", false},
                   {R"({"id": 1})", false},
                   {R"({"a": "x", "id": 1})", false},
                   {R"({"id": 1, "a": "x", "b": true})", false}});
}

TEST(ClosedAnyOfObjects, UntypedBranchAdmitsOtherValuesUnlessObjectsOnly) {
  const char* schema = R"({"anyOf": [
    {"properties": {"a": {"type": "integer"}}, "additionalProperties": false},
    {"type": "object", "properties": {}, "additionalProperties": false}]})";
  for (bool objects_only : {false, true}) {
    Fixture f(schema);
    auto got = f.lowerer.try_lower_closed_object_any_of_variants(f.branches(), objects_only);
    ASSERT_TRUE(got.ok() && got.value());
    expect_language(f.lowerer, *got.value(),
                    {{R"({})", true},
                     {R"({"a": 1})", true},
                     {R"([1])", !objects_only},
                     {R"("s")", !objects_only},
                     {R"(1.5)", !objects_only},
                     {R"(true)", !objects_only},
                     {R"(null)", !objects_only}});
  }
}

TEST(ClosedAnyOfObjects, ReferencesAndAllOfBranchesAreCollected) {
  Fixture f(R"({"$defs": {
      "r1": {"$ref": "#/$defs/r2"}, "r2": {"$ref": "#/$defs/r3"}, "r3": {"$ref": "#/$defs/obj"},
      "obj": {"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"],
              "additionalProperties": false}},
    "anyOf": [{"$ref": "#/$defs/r1"},
              {"allOf": [{"type": "object", "properties": {"y": {"type": "null"}}, "additionalProperties": false},
                         {"required": ["y"]}]}]})");
  auto got = f.lowerer.try_lower_closed_object_any_of_variants(f.branches(), false);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got.value());
  expect_language(f.lowerer, *got.value(),
                  {{R"({"x": 3})", true}, {R"({"y": null})", true}, {R"({})", false}, {R"(null)", false}});
  EXPECT_TRUE(f.lowerer.active_ref_expansions.empty());
}

TEST(ClosedAnyOfObjects, ShapesThatDecline) {
  const std::string closed_x =
      R"({"type": "object", "properties": {"x": {"type": "integer"}}, "additionalProperties": false})";
  const struct {
    const char* name;
    std::string schema;
  } cases[] = {
      {"one branch", R"({"anyOf": [)" + closed_x + "]}"},
      {"required name not declared",
       R"({"anyOf": [)" + closed_x +
           R"(, {"type": "object", "properties": {}, "required": ["z"], "additionalProperties": false}]})"},
      {"additional properties allowed", R"({"anyOf": [)" + closed_x + R"(, {"type": "object", "properties": {}}]})"},
      {"pattern properties",
       R"({"anyOf": [)" + closed_x +
           R"(, {"type": "object", "patternProperties": {"^a": {}}, "additionalProperties": false}]})"},
      {"type lists null too",
       R"({"anyOf": [)" + closed_x + R"(, {"type": ["object", "null"], "additionalProperties": false}]})"},
      {"self reference",
       R"({"$defs": {"s": {"$ref": "#/$defs/s"}}, "anyOf": [)" + closed_x + R"(, {"$ref": "#/$defs/s"}]})"},
      {"five reference hops",
       R"({"$defs": {"r1": {"$ref": "#/$defs/r2"}, "r2": {"$ref": "#/$defs/r3"}, "r3": {"$ref": "#/$defs/r4"},
           "r4": {"$ref": "#/$defs/obj"}, "obj": )" +
           closed_x + R"(}, "anyOf": [)" + closed_x + R"(, {"$ref": "#/$defs/r1"}]})"},
      // Count and name keywords the automaton cannot carry are not dropped.
      {"minProperties above the required count",
       R"({"anyOf": [)" + closed_x +
           R"(, {"type": "object", "properties": {"a": {}}, "minProperties": 1, "additionalProperties": false}]})"},
      {"propertyNames",
       R"({"anyOf": [)" + closed_x +
           R"(, {"type": "object", "properties": {"a": {}}, "propertyNames": {"maxLength": 0},
                "additionalProperties": false}]})"},
      {"not", R"({"anyOf": [)" + closed_x + R"(, {"type": "object", "not": {"required": ["x"]},
                "additionalProperties": false}]})"},
  };
  for (const auto& c : cases) {
    Fixture f(c.schema);
    auto got = f.lowerer.try_lower_closed_object_any_of_variants(f.branches(), false);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_FALSE(got.value()) << c.name;
    EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 0u) << c.name;
    EXPECT_TRUE(f.lowerer.active_ref_expansions.empty()) << c.name;
  }
}

TEST(ClosedAnyOfObjects, ReferenceErrorsPassThrough) {
  Fixture f(R"({"anyOf": [{"$ref": "#/$defs/missing"},
    {"type": "object", "additionalProperties": false}]})");
  auto got = f.lowerer.try_lower_closed_object_any_of_variants(f.branches(), false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, R"(unsupported or unresolved local $ref "#/$defs/missing")");
  EXPECT_TRUE(f.lowerer.active_ref_expansions.empty());
}

// `n` required properties p0.. of one type, closed or open.
std::string long_object(std::size_t n, const char* type, bool closed) {
  std::string props, required;
  for (std::size_t i = 0; i < n; ++i) {
    props += fmt::format(R"({}"p{}": {{"type": "{}"}})", i ? ", " : "", i, type);
    required += fmt::format(R"({}"p{}")", i ? ", " : "", i);
  }
  return fmt::format(R"({{"type": "object", "properties": {{{}}}, "required": [{}]{}}})", props, required,
                     closed ? R"(, "additionalProperties": false)" : "");
}

TEST(ClosedAnyOfObjects, StateLimitDeclinesWithoutABodyRule) {
  // Nothing is shared (the values differ), so each variant gets its own
  // chain: two chains of 2101 states pass the limit of 4096, one does not.
  Fixture f(fmt::format(R"({{"anyOf": [{}, {}]}})", long_object(2100, "null", true),
                        long_object(2100, "boolean", true)));
  std::vector<AnyOfFixedObjectVariant> variants;
  for (const Schema& b : f.branches()) {
    auto c = f.lowerer.collect_closed_any_of_object_variant_inner(b, 0, nullptr);
    ASSERT_TRUE(c.ok() && c.value());
    variants.push_back(c.value()->variant);
  }
  EXPECT_FALSE(f.lowerer.lower_closed_any_of_object_variants_expr_nfa(variants, false));
  EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 0u);
  variants.pop_back();
  EXPECT_TRUE(f.lowerer.lower_closed_any_of_object_variants_expr_nfa(variants, false));
  EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 1u);
}

TEST(ClosedAnyOfObjects, StructuralEqualityIgnoresLocationsOnly) {
  Fixture f(R"({"$defs": {"a": {"type": "string", "maxLength": 3}, "b": {"type": "string", "maxLength": 3},
                           "c": {"type": "string", "maxLength": 4}, "n": {"minimum": 1.0}, "m": {"minimum": 1.0}}})");
  auto def = [&](const char* name) -> const Schema& {
    return *f.lowerer.resolve_ref_target(fmt::format("#/$defs/{}", name)).value();
  };
  EXPECT_TRUE(schemas_structurally_equal(def("a"), def("b")));
  EXPECT_FALSE(schemas_structurally_equal(def("a"), def("c")));
  EXPECT_TRUE(schemas_structurally_equal(def("n"), def("m")));
  EXPECT_FALSE(schemas_structurally_equal(Schema::make_ref("#", "#/a"), Schema::make_ref("#", "#/b")));
  EXPECT_TRUE(schemas_structurally_equal(Schema::make_true("#/x"), Schema::make_true("#/y")));
}

// ---- ordered string discriminator ----------------------------------------------

std::string tagged(const char* tag, const char* payload, const char* extra = "") {
  return fmt::format(R"({{"type": "object", "properties": {{"type": {{"type": "string", "enum": ["{}"]}},
    "value": {}}}, "required": ["type", "value"], "additionalProperties": false{}}})",
                     tag, payload, extra);
}

TEST(OrderedDiscriminator, TagFirstThenThatTagsPayload) {
  Fixture f(fmt::format(R"({{"anyOf": [{}, {}]}})", tagged("a", R"({"type": "integer"})"),
                        tagged("b", R"({"type": "boolean"})")));
  auto got = f.lowerer.try_lower_ordered_string_discriminator_closed_anyof(f.branches());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got.value());
  expect_language(f.lowerer, *got.value(),
                  {{R"({"type": "a", "value": 1})", true},
                   {R"({"type": "b", "value": false})", true},
                   {R"({"type": "a", "value": true})", false},
                   {R"({"value": 1, "type": "a"})", false},
                   {R"({"type": "c", "value": 1})", false},
                   {R"({"type": "a"})", false}});
  // The closed road takes the same shape through the discriminator.
  Fixture g(fmt::format(R"({{"anyOf": [{}, {}]}})", tagged("a", "{}"), tagged("b", "{}")));
  auto closed = g.lowerer.try_lower_closed_object_any_of_variants(g.branches(), false);
  ASSERT_TRUE(closed.ok() && closed.value());
}

TEST(OrderedDiscriminator, ShapesThatDecline) {
  const std::string b = tagged("b", "{}");
  const struct {
    const char* name;
    std::string first;
  } cases[] = {
      {"tag declared second",
       R"({"type": "object", "properties": {"value": {}, "type": {"type": "string", "enum": ["a"]}},
          "required": ["type", "value"], "additionalProperties": false})"},
      {"const tag",
       R"({"type": "object", "properties": {"type": {"type": "string", "const": "a"}, "value": {}},
          "required": ["type", "value"], "additionalProperties": false})"},
      {"tag without string type",
       R"({"type": "object", "properties": {"type": {"enum": ["a"]}, "value": {}},
          "required": ["type", "value"], "additionalProperties": false})"},
      {"same tag twice", tagged("b", "{}")},
      {"other payload name",
       R"({"type": "object", "properties": {"type": {"type": "string", "enum": ["a"]}, "data": {}},
          "required": ["type", "data"], "additionalProperties": false})"},
      {"optional payload",
       R"({"type": "object", "properties": {"type": {"type": "string", "enum": ["a"]}, "value": {}},
          "required": ["type"], "additionalProperties": false})"},
      {"minProperties", tagged("a", "{}", R"(, "minProperties": 1)")},
      {"additional properties allowed",
       R"({"type": "object", "properties": {"type": {"type": "string", "enum": ["a"]}, "value": {}},
          "required": ["type", "value"]})"},
  };
  for (const auto& c : cases) {
    Fixture f(fmt::format(R"({{"anyOf": [{}, {}]}})", c.first, b));
    const std::size_t rules = f.lowerer.rules.size();
    auto got = f.lowerer.try_lower_ordered_string_discriminator_closed_anyof(f.branches());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_FALSE(got.value()) << c.name;
    EXPECT_EQ(f.lowerer.rules.size(), rules) << c.name;
  }
}

TEST(OrderedDiscriminator, ManyPayloadsLowerInChunksWithDisjointNamesAndTheSameResultEveryRun) {
  std::string branches;
  for (int i = 0; i < 70; ++i) {
    branches += (i ? ", " : "") + tagged(fmt::format("t{}", i).c_str(),
                                         fmt::format(R"({{"type": "string", "pattern": "^v{}[a-z]+$"}})", i).c_str());
  }
  const std::string schema = fmt::format(R"({{"anyOf": [{}]}})", branches);
  std::vector<std::string> first_names;
  for (int run = 0; run < 2; ++run) {
    Fixture f(schema);
    auto got = f.lowerer.try_lower_ordered_string_discriminator_closed_anyof(f.branches());
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_TRUE(got.value());
    std::vector<std::string> names;
    for (const auto& rule : f.lowerer.rules) names.push_back(rule.name);
    if (run == 0) {
      first_names = names;
      expect_language(f.lowerer, *got.value(),
                      {{R"({"type": "t0", "value": "v0abc"})", true},
                       {R"({"type": "t69", "value": "v69z"})", true},
                       {R"({"type": "t69", "value": "v0abc"})", false}});
    } else {
      EXPECT_EQ(names, first_names);
    }
    if (base::process_pool().num_threads() > 1) {
      // Chunks number their names from 1,000,000,000 + chunk * 1,000,000.
      const bool chunk_names = std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.ends_with("_1000000000") || n.find("_100100000") != std::string::npos;
      });
      EXPECT_TRUE(chunk_names);
    }
  }
}

// ---- open variants ------------------------------------------------------------

TEST(OpenAnyOfObjects, DiscriminatedOpenVariantsTakeThePlainChoice) {
  const char* schema = R"({"anyOf": [
    {"type": "object", "properties": {"kind": {"enum": ["a"]}, "v": {"type": "integer"}}, "required": ["kind", "v"]},
    {"type": "object", "properties": {"kind": {"enum": ["b"]}, "v": {"type": "string"}}, "required": ["kind", "v"]}]})";
  Fixture f(schema);
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got.value());
  EXPECT_EQ(f.rules_with_prefix("json_discriminator_anyof_object_body"), 1u);
  EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 0u);
  expect_language(f.lowerer, *got.value(),
                  {{R"({"kind": "a", "v": 1})", true},
                   {R"({"kind": "b", "v": "s", "extra": [1], "more": null})", true},
                   {R"({"kind": "a", "v": "s"})", false},
                   {R"({"v": 1, "kind": "a"})", false},
                   {R"({"kind": "a", "v": 1, "kind": "b"})", false}});

  // Disabled by the environment (any value): the automaton, same language.
  ScopedEnv off("KESTRIX_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH", "0");
  Fixture g(schema);
  auto slow = g.lowerer.try_lower_open_object_any_of_variants(g.branches());
  ASSERT_TRUE(slow.ok() && slow.value());
  EXPECT_EQ(g.rules_with_prefix("json_discriminator_anyof_object_body"), 0u);
  EXPECT_EQ(g.rules_with_prefix("json_anyof_object_body"), 1u);
  expect_language(g.lowerer, *slow.value(),
                  {{R"({"kind": "a", "v": 1})", true},
                   {R"({"kind": "b", "v": "s", "extra": [1]})", true},
                   {R"({"kind": "a", "v": "s"})", false},
                   {R"({"v": 1, "kind": "a"})", false}});
}

TEST(OpenAnyOfObjects, TagDeclaredSecondBuildsTheAutomaton) {
  Fixture f(R"({"anyOf": [
    {"type": "object", "properties": {"v": {"type": "integer"}, "kind": {"enum": ["a"]}}, "required": ["kind", "v"]},
    {"type": "object", "properties": {"v": {"type": "string"}, "kind": {"enum": ["b"]}}, "required": ["kind", "v"]}]})");
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_TRUE(got.ok() && got.value());
  EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 1u);
  expect_language(f.lowerer, *got.value(),
                  {{R"({"v": 1, "kind": "a"})", true},
                   {R"({"v": "s", "kind": "b", "x": 1})", true},
                   {R"({"v": 1, "kind": "b"})", false}});
}

TEST(OpenAnyOfObjects, SectionsComeInOrderThroughOneVariant) {
  Fixture f(R"({"anyOf": [
    {"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "integer"}}, "required": ["x"],
     "patternProperties": {"^p_": {"type": "null"}}},
    {"type": "object", "properties": {"z": {"type": "boolean"}}, "required": ["z"], "additionalProperties": false}]})");
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got.value());
  expect_language(f.lowerer, *got.value(),
                  {{R"({"x": 1})", true},
                   {R"({"x": 1, "y": 2})", true},
                   {R"({"x": 1, "w": "any"})", true},
                   {R"({"x": 1, "p_a": null, "w": 3})", true},
                   {R"({"y": 2, "x": 1})", false},
                   {R"({"x": 1, "w": 3, "p_a": null})", false},
                   {R"({"x": 1, "p_a": 5})", false},
                   {R"({"x": 1, "w": 3, "y": 2})", false},
                   {R"({"z": true})", true},
                   {R"({"z": true, "w": 1})", false},
                   {R"({})", false}});
}

TEST(OpenAnyOfObjects, AllOptionalVariantTracksItsOwner) {
  Fixture f(R"({"anyOf": [
    {"type": "object", "properties": {"p": {}}},
    {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}]})");
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_TRUE(got.ok() && got.value());
  expect_language(f.lowerer, *got.value(),
                  {{R"({})", true},
                   {R"({"p": 1})", true},
                   {R"({"q": "s"})", true},
                   {R"({"q": 5})", true},
                   {R"({"p": 1, "q": 5, "r": [true]})", true},
                   {R"([])", false}});
}

TEST(OpenAnyOfObjects, TrackingNeverLosesAnObjectTheOwnerCannotRead) {
  // Through the first variant, "q" is declared and "r" additional; the owner
  // declares "r" before "q", so its path cannot read this text at all.
  Fixture f(R"({"anyOf": [
    {"type": "object", "properties": {"q": {}}},
    {"type": "object", "properties": {"r": {}, "q": {"type": "string"}}, "required": ["q"]}]})");
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_TRUE(got.ok() && got.value());
  expect_language(f.lowerer, *got.value(),
                  {{R"({"q": "s", "r": 1})", true},
                   {R"({"q": 1, "r": 1})", true},
                   {R"({"r": 1, "q": "s"})", true},
                   {R"({"q": "s"})", true}});
}

TEST(OpenAnyOfObjects, UntypedBranchAdmitsNonObjects) {
  Fixture f(R"({"anyOf": [{"properties": {"a": {"type": "integer"}}}, {"type": "object", "required": ["b"]}]})");
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_TRUE(got.ok() && got.value());
  expect_language(f.lowerer, *got.value(),
                  {{R"({"a": 1})", true}, {R"({"b": "x"})", true}, {R"([1])", true}, {R"("s")", true},
                   {R"(2)", true}, {R"(false)", true}, {R"(null)", true}, {R"({"a": "x"})", false}});
}

TEST(OpenAnyOfObjects, CollectionDeclines) {
  const std::string open_a = R"({"type": "object", "properties": {"a": {}}})";
  const struct {
    const char* name;
    std::string second;
    std::string defs = "{}";
  } cases[] = {
      {"type lists null too", R"({"type": ["object", "null"]})"},
      {"enum", R"({"type": "object", "enum": [{}]})"},
      {"string keyword", R"({"type": "object", "minLength": 1})"},
      {"allOf beside properties", R"({"allOf": [{"type": "object"}], "properties": {"b": {}}})"},
      {"allOf beside propertyNames", R"({"allOf": [{"type": "object"}], "propertyNames": {"maxLength": 2}})"},
      {"maxProperties", R"({"type": "object", "maxProperties": 3})"},
      {"five reference hops", R"({"$ref": "#/$defs/r1"})",
       R"({"r1": {"$ref": "#/$defs/r2"}, "r2": {"$ref": "#/$defs/r3"}, "r3": {"$ref": "#/$defs/r4"},
           "r4": {"$ref": "#/$defs/o"}, "o": {"type": "object"}})"},
  };
  for (const auto& c : cases) {
    Fixture f(fmt::format(R"({{"$defs": {}, "anyOf": [{}, {}]}})", c.defs, open_a, c.second));
    auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_FALSE(got.value()) << c.name;
    EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 0u) << c.name;
  }
  Fixture one(fmt::format(R"({{"anyOf": [{}]}})", open_a));
  EXPECT_FALSE(one.lowerer.try_lower_open_object_any_of_variants(one.branches()).value());
}

TEST(OpenAnyOfObjects, RepeatedRecursiveReferenceDeclinesBeforeLowering) {
  Fixture rec(R"({"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}}}},
                  "anyOf": [{"$ref": "#/$defs/node"}, {"$ref": "#/$defs/node"}]})");
  const std::size_t rules = rec.lowerer.rules.size();
  auto got = rec.lowerer.try_lower_open_object_any_of_variants(rec.branches());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
  EXPECT_EQ(rec.lowerer.rules.size(), rules);

  Fixture flat(R"({"$defs": {"leaf": {"type": "object", "properties": {"v": {"type": "integer"}}}},
                   "anyOf": [{"$ref": "#/$defs/leaf"}, {"$ref": "#/$defs/leaf"}]})");
  auto ok = flat.lowerer.try_lower_open_object_any_of_variants(flat.branches());
  ASSERT_TRUE(ok.ok() && ok.value());
}

TEST(OpenAnyOfObjects, PatternErrorsPassThrough) {
  Fixture f(R"({"anyOf": [{"type": "object", "patternProperties": {"(": {}}}, {"type": "object"}]})");
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, R"(invalid string pattern "(": unterminated group)");
}

TEST(OpenAnyOfObjects, CollectedVariantRecord) {
  Fixture f(R"({"anyOf": [
    {"type": "object", "properties": {"name": {"type": "string"}, "n": {"enum": ["x"]}}, "required": ["n"],
     "patternProperties": {"^zz": {"type": "null"}}, "additionalProperties": {"type": "integer"}},
    {"type": "object"}]})");
  auto got = f.lowerer.collect_open_any_of_object_variant_inner(f.branches()[0], 0);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got.value());
  const AnyOfObjectVariant& v = got.value()->variant;
  ASSERT_EQ(v.fixed_items.size(), 2u);
  EXPECT_FALSE(v.fixed_items[0].required);
  EXPECT_TRUE(v.fixed_items[1].required);
  EXPECT_EQ(v.fixed_items[1].identity, std::optional<std::string>(R"(string:"x")"));
  EXPECT_EQ(v.property_names, (std::set<std::string>{"n", "name"}));
  EXPECT_EQ(v.patterns, std::vector<std::string>{"^zz"});
  EXPECT_EQ(v.pattern_pairs.size(), 1u);
  ASSERT_TRUE(v.additional_value);
  EXPECT_NE(*v.additional_value, r("json_value"));
  EXPECT_FALSE(got.value()->untyped);
  EXPECT_TRUE(v.close_allowed(2));
  EXPECT_FALSE(v.close_allowed(0));
  EXPECT_EQ(v.legal_next_keys(0), (std::vector<std::string>{"name", "n"}));
}

TEST(OpenAnyOfObjects, StateLimitDeclinesWithoutARule) {
  Fixture f(fmt::format(R"({{"anyOf": [{}, {}]}})", long_object(2100, "null", false),
                        long_object(2100, "boolean", false)));
  auto got = f.lowerer.try_lower_open_object_any_of_variants(f.branches());
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
  EXPECT_EQ(f.rules_with_prefix("json_anyof_object_body"), 0u);
}

// ---- small judgements --------------------------------------------------------

TEST(AnyOfObjectFacts, ExactValueIdentities) {
  const struct {
    const char* schema;
    std::optional<std::string> identity;
  } cases[] = {
      {R"({"enum": ["abc"]})", R"(string:"abc")"},
      {R"({"type": "string", "enum": ["a\"b"]})", R"(string:"a\"b")"},
      {R"({"enum": ["a", "b"]})", std::nullopt},
      {R"({"const": "abc"})", std::nullopt},
      {R"({"enum": [1]})", std::nullopt},
      {R"({"type": "integer", "enum": ["a"]})", std::nullopt},
      {R"({"$ref": "#/$defs/x"})", "ref:#/$defs/x"},
  };
  for (const auto& c : cases) {
    Schema s = load_document(Json::parse(c.schema)).value().root;
    EXPECT_EQ(exact_property_value_identity(s), c.identity) << c.schema;
  }
}

TEST(AnyOfObjectFacts, ShadowOwnerIsTheOneCandidate) {
  auto owners = [](const char* schema) {
    Fixture f(schema);
    std::vector<AnyOfObjectVariant> variants;
    for (const Schema& b : f.branches()) variants.push_back(f.lowerer.collect_open_any_of_object_variant_inner(b, 0).value()->variant);
    std::vector<std::optional<std::size_t>> out;
    for (std::size_t i = 0; i < variants.size(); ++i) out.push_back(f.lowerer.select_shadow_owner_for_variant(variants, i));
    return out;
  };
  using O = std::vector<std::optional<std::size_t>>;
  const std::string a = R"({"type": "object", "properties": {"p": {}}})";
  const std::string b = R"({"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]})";
  const std::string n = R"({"type": "object", "properties": {"q": {"type": "number"}}, "required": ["q"]})";
  EXPECT_EQ(owners(fmt::format(R"({{"anyOf": [{}, {}]}})", a, b).c_str()), (O{1, std::nullopt}));
  EXPECT_EQ(owners(fmt::format(R"({{"anyOf": [{}, {}, {}]}})", a, b, b).c_str()), (O{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(owners(fmt::format(R"({{"anyOf": [{}, {}]}})", a, n).c_str()), (O{std::nullopt, std::nullopt}));
}

TEST(AnyOfObjectFacts, ResidualsOfStringValues) {
  Fixture f(R"({"type": "object"})");
  Lowerer& l = f.lowerer;
  EXPECT_FALSE(l.invalid_residual_value_for_owner(r("JSON_NUMBER")));
  auto residual = l.invalid_residual_value_for_owner(r("JSON_STRING"));
  ASSERT_TRUE(residual);
  expect_language(l, *residual,
                  {{R"({})", true}, {R"([1])", true}, {R"(1)", true}, {R"(true)", true}, {R"(null)", true},
                   {R"("s")", false}});
  auto bounded = l.lower_string(StringSchema{.min_length = 0, .max_length = std::nullopt, .pattern = "^a+$", .format = {}});
  ASSERT_TRUE(bounded.ok());
  const auto* ref = bounded.value().as<gx::Ref>();
  if (!ref || !ref->name.starts_with("json_string_constrained")) GTEST_SKIP() << "the pattern took another road";
  auto constrained = l.invalid_residual_value_for_owner(bounded.value());
  ASSERT_TRUE(constrained);
  expect_language(l, *constrained, {{R"("b")", true}, {R"("aa")", false}, {R"(null)", true}});
}

// ---- sampled objects against an independent validator ---------------------

TEST(AnyOfObjectSampling, SampledDocumentsValidateAgainstTheSchema) {
  const auto python = testing::test_python();
  if (!python || std::system((testing::shell_quote(*python) + " -c 'import jsonschema' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "KESTRIX_TEST_PYTHON with the jsonschema package is not available";
  }
  enum class Road { Closed, Discriminator, Open };
  const struct {
    Road road;
    const char* schema;
  } cases[] = {
      {Road::Closed, R"({"anyOf": [
        {"type": "object", "properties": {"id": {"type": "integer"}, "a": {"type": "string", "maxLength": 3}},
         "required": ["id"], "additionalProperties": false},
        {"type": "object", "properties": {"id": {"type": "integer"}, "b": {"type": "boolean"}},
         "required": ["id", "b"], "additionalProperties": false}]})"},
      {Road::Discriminator, R"({"anyOf": [
        {"type": "object", "properties": {"t": {"type": "string", "enum": ["x"]}, "v": {"type": "integer"}},
         "required": ["t", "v"], "additionalProperties": false},
        {"type": "object", "properties": {"t": {"type": "string", "enum": ["y"]}, "v": {"type": "null"}},
         "required": ["t", "v"], "additionalProperties": false}]})"},
      {Road::Open, R"({"anyOf": [
        {"type": "object", "properties": {"kind": {"enum": ["a"]}, "n": {"type": "integer"}}, "required": ["kind", "n"]},
        {"type": "object", "properties": {"kind": {"enum": ["b"]}, "n": {"type": "string"}}, "required": ["kind", "n"]}]})"},
      {Road::Open, R"({"anyOf": [
        {"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "boolean"}}, "required": ["x"],
         "patternProperties": {"^p_": {"type": "null"}}, "additionalProperties": {"type": "string"}},
        {"type": "object", "properties": {"z": {"type": "null"}}, "required": ["z"], "additionalProperties": false},
        {"type": "object", "properties": {"w": {}}}]})"},
  };
  std::string request;
  std::size_t expected = 0;
  for (const auto& c : cases) {
    Fixture f(c.schema);
    SchemaResult<std::optional<GrammarExpr>> got = std::optional<GrammarExpr>{};
    switch (c.road) {
      case Road::Closed: got = f.lowerer.try_lower_closed_object_any_of_variants(f.branches(), true); break;
      case Road::Discriminator: got = f.lowerer.try_lower_ordered_string_discriminator_closed_anyof(f.branches()); break;
      case Road::Open: got = f.lowerer.try_lower_open_object_any_of_variants(f.branches()); break;
    }
    ASSERT_TRUE(got.ok() && got.value()) << c.schema;
    const grammar::NamedGrammar g = grammar_for(f.lowerer, *got.value());
    testing::GrammarSampler sampler(g.rules, 7);
    ASSERT_TRUE(sampler.ok());
    Json texts = Json::array();
    for (int i = 0; i < 60; ++i) {
      if (auto text = sampler.sample(r(g.start))) texts.push_back(*text);
    }
    ASSERT_GE(texts.size(), 5u) << c.schema;
    expected += texts.size();
    request += Json{{"schema", Json::parse(c.schema)}, {"texts", texts}}.dump() + "\n";
  }
  const std::string out =
      testing::run_test_script(std::filesystem::path(KESTRIX_TEST_SCRIPT_DIR) / "jsonschema_check.py", request)
          .value_or("");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), expected);
  const auto texts_of = Json::parse("[" + [&] {
    std::string joined;
    std::istringstream req(request);
    for (std::string line; std::getline(req, line);) joined += (joined.empty() ? "" : ",") + line;
    return joined;
  }() + "]");
  std::size_t k = 0;
  for (const auto& c : texts_of) {
    for (const auto& text : c["texts"]) EXPECT_EQ(lines[k++], "ok") << text.get<std::string>();
  }
}

}  // namespace
}  // namespace kestrix::json_schema
