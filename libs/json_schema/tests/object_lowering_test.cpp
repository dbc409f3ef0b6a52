// Object lowering: the driver's choice of body and its refusals, property
// items (key and value fused), property dependencies, pair lists of free
// members and required names that become declared properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"
#include "support/env_guard.h"
#include "support/grammar_matcher.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
namespace gx = grammar::gx;

// A document and a lowerer that borrows it, with the builtins installed.
struct Fixture {
  explicit Fixture(const std::string& schema, JsonSchemaConfig config = {}) {
    auto loaded = load_document(Json::parse(schema));
    if (!loaded.ok()) ADD_FAILURE() << loaded.error().message;
    doc = std::make_unique<SchemaDocument>(loaded.ok() ? std::move(loaded).value() : SchemaDocument{});
    lowerer = std::make_unique<Lowerer>(Lowerer::new_with_name_provenance(*doc, config, false));
    lowerer->install_json_builtins();
  }
  const ObjectSchema& object() const { return *doc->root.as_assertions()->object; }

  // Whether `expr`, over the rules registered so far, accepts `text`.
  bool accepts(const GrammarExpr& expr, std::string_view text) const {
    grammar::NamedGrammar g;
    g.rules = lowerer->rules;
    g.rules.push_back({"object_test_start", expr, false, false});
    g.start = "object_test_start";
    return testing::GrammarMatcher(g).accepts(text);
  }

  std::unique_ptr<SchemaDocument> doc;
  std::unique_ptr<Lowerer> lowerer;
};

struct TextCase {
  const char* text;
  bool accepted;
};

// Imports the schema and checks every text against the whole grammar.
void expect_texts(const std::string& schema, const std::vector<TextCase>& texts) {
  auto named = schema_to_named_grammar(Json::parse(schema));
  ASSERT_TRUE(named.ok()) << schema << ": " << named.error().message;
  testing::GrammarMatcher matcher(named.value());
  for (const TextCase& t : texts) {
    EXPECT_EQ(matcher.accepts(t.text), t.accepted) << schema << "\n  text: " << t.text;
  }
}

std::string import_error(const std::string& schema) {
  auto named = schema_to_named_grammar(Json::parse(schema));
  return named.ok() ? std::string("<no error>") : named.error().message;
}

// ---- the driver --------------------------------------------------------------

TEST(ObjectDriver, BuiltinObjectAndUnsatisfiableCounts) {
  struct Case {
    const char* schema;
    std::optional<GrammarExpr> expected;
  };
  const Case cases[] = {
      {R"({"type": "object"})", r("json_object")},
      {R"({"type": "object", "required": ["a", "b"], "maxProperties": 1})", choice({})},
      {R"({"type": "object", "minProperties": 3, "maxProperties": 2})", choice({})},
  };
  for (const Case& c : cases) {
    Fixture f(c.schema);
    auto lowered = f.lowerer->lower_object_internal(f.object());
    ASSERT_TRUE(lowered.ok()) << c.schema << ": " << lowered.error().message;
    EXPECT_EQ(lowered.value(), *c.expected) << c.schema;
  }
}

// A pair list's minimum is a counted repetition of the separated member:
// the expression stays small for any count (copies of the member made
// minProperties 100000 take a minute and 2^63 fail outright).
// The expression nodes of `e` (sequences and quantified items followed).
std::size_t expr_nodes(const GrammarExpr& e) {
  std::size_t n = 1;
  if (const auto* s = e.as<grammar::gx::Sequence>()) {
    for (const GrammarExpr& item : s->items) n += expr_nodes(item);
  } else if (const auto* q = e.as<grammar::gx::Quantified>()) {
    n += expr_nodes(*q->item);
  }
  return n;
}

TEST(ObjectDriver, PairListMinimumIsACountedRepetition) {
  for (const char* schema : {R"({"type": "object", "minProperties": 100000})",
                             R"({"type": "object", "minProperties": 4294967295, "maxProperties": 18446744073709551615})"}) {
    Fixture f(schema);
    auto lowered = f.lowerer->lower_object_internal(f.object());
    ASSERT_TRUE(lowered.ok()) << schema << ": " << lowered.error().message;
    EXPECT_LT(expr_nodes(lowered.value()), 20u) << schema;
  }
  Fixture f(R"({"type": "object", "minProperties": 3})");
  auto lowered = f.lowerer->lower_object_internal(f.object());
  ASSERT_TRUE(lowered.ok()) << lowered.error().message;
  EXPECT_FALSE(f.accepts(lowered.value(), R"({"a": 1, "b": 2})"));
  EXPECT_TRUE(f.accepts(lowered.value(), R"({"a": 1, "b": 2, "c": 3})"));
  EXPECT_TRUE(f.accepts(lowered.value(), R"({"a": 1, "b": 2, "c": 3, "d": 4})"));
}

TEST(ObjectDriver, AcceptedTextsByRoad) {
  // Declared properties in order, then any other member of an open object.
  expect_texts(R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
                   "required": ["a"]})",
               {{R"({"a": 1})", true},
                {R"({"a": 1, "b": "x"})", true},
                {R"({"a": 1, "b": "x", "zz": [true, null]})", true},
                {R"({"a": 1, "zz": {}})", true},
                {R"({"b": "x"})", false},
                {R"({"b": "x", "a": 1})", false},
                {R"({"a": 1, "a": 2})", false},
                {R"({"a": 1, "b": 2})", false},
                {R"({"a":1})", false}});
  // A closed object without properties is exactly "{}".
  expect_texts(R"({"type": "object", "additionalProperties": false})",
               {{"{}", true}, {R"({"a": 1})", false}});
  // maxProperties equal to the required count drops optional and additional
  // members.
  expect_texts(R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
                   "required": ["a"], "maxProperties": 1})",
               {{R"({"a": 1})", true}, {R"({"a": 1, "b": 2})", false}, {R"({"a": 1, "c": 2})", false}});
  // ... but a schema-valued additionalProperties keeps its members.
  expect_texts(R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"],
                   "maxProperties": 1, "additionalProperties": {"type": "boolean"}})",
               {{R"({"a": 1})", true}, {R"({"a": 1, "c": true})", true}, {R"({"a": 1, "c": 2})", false}});
  // Pattern members come after the declared ones and carry their own values.
  expect_texts(R"({"type": "object", "properties": {"id": {"type": "integer"}},
                   "patternProperties": {"^x_": {"type": "boolean"}}, "additionalProperties": false})",
               {{R"({"id": 1, "x_a": true, "x_b": false})", true},
                {R"({"x_a": true})", true},
                {R"({"x_a": 1})", false},
                {R"({"x_a": true, "id": 1})", false},
                {R"({"y": true})", false}});
}

TEST(ObjectDriver, PropertyCountBoundsOfClosedObjects) {
  // One above the required count: at least one optional property.
  expect_texts(R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"},
                   "c": {"type": "integer"}}, "required": ["a"], "minProperties": 2,
                   "additionalProperties": false})",
               {{R"({"a": 1})", false}, {R"({"a": 1, "b": 2})", true}, {R"({"a": 1, "b": 2, "c": 3})", true}});
  // One above the required count as the maximum: at most one optional.
  expect_texts(R"({"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"},
                   "c": {"type": "integer"}}, "required": ["a"], "maxProperties": 2,
                   "additionalProperties": false})",
               {{R"({"a": 1})", true}, {R"({"a": 1, "c": 3})", true}, {R"({"a": 1, "b": 2, "c": 3})", false}});
}

TEST(ObjectDriver, FreeMembersOnlyTakeTheCountBounds) {
  expect_texts(R"({"type": "object", "minProperties": 2, "maxProperties": 3,
                   "additionalProperties": {"type": "integer"}})",
               {{"{}", false},
                {R"({"a": 1})", false},
                {R"({"a": 1, "b": 2})", true},
                {R"({"a": 1, "b": 2, "c": 3})", true},
                {R"({"a": 1, "b": 2, "c": 3, "d": 4})", false},
                {R"({"a": 1, "b": true})", false}});
}

TEST(ObjectDriver, CountAndDependencyKeywordsAloneAreEnforcedOnObjectsOnly) {
  // Without "type" these keywords constrain objects and leave every other
  // value alone.
  expect_texts(R"({"maxProperties": 1})",
               {{"{}", true}, {R"({"a": 1})", true}, {R"({"a": 1, "b": 2})", false}, {R"("x")", true},
                {"[1, 2, 3]", true}});
  // Dependencies are enforced on closed objects and refused on open ones,
  // where no body form could enforce them.
  expect_texts(R"({"properties": {"a": {}, "b": {}}, "additionalProperties": false,
                   "dependentRequired": {"a": ["b"]}})",
               {{R"({"b": 1})", true}, {R"({"a": 1, "b": 2})", true}, {R"({"a": 1})", false}, {"12", true}});
  EXPECT_EQ(import_error(R"({"dependentRequired": {"a": ["b"]}})"),
            "property dependencies are only supported for fixed-property objects");
  // A propertyNames pattern alone constrains every member's name.
  expect_texts(R"({"type": "object", "propertyNames": {"pattern": "^a"}})",
               {{R"({"ab": 1})", true}, {R"({"b": 1})", false}});
}

TEST(ObjectDriver, PropertyNames) {
  // The pattern constrains the additional members; declared names must pass.
  expect_texts(R"({"type": "object", "properties": {"ab": {"type": "integer"}},
                   "propertyNames": {"pattern": "^a"}})",
               {{R"({"ab": 1, "ax": 2})", true}, {R"({"ab": 1, "bx": 2})", false}, {R"({"ax": 2})", true}});
  // Through a local reference to a pattern-only string schema.
  expect_texts(R"({"type": "object", "properties": {"ab": {"type": "integer"}},
                   "propertyNames": {"$ref": "#/$defs/names"}, "$defs": {"names": {"pattern": "^a"}}})",
               {{R"({"ab": 1, "ax": 2})", true}, {R"({"ab": 1, "bx": 2})", false}});

  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type": "object", "properties": {"a": {}}, "propertyNames": {"pattern": "^a", "minLength": 1}})",
       "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"type": "object", "properties": {"a": {}}, "propertyNames": {"pattern": "^a", "format": "email"}})",
       "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"type": "object", "properties": {"a": {}}, "propertyNames": {"enum": ["a"]}})",
       "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas"},
      {R"({"type": "object", "properties": {"a": {}}, "propertyNames": {"$ref": "#/$defs/n"},
           "$defs": {"n": {"maxLength": 3}}})",
       "#/$defs/n: propertyNames is only supported for inline/local-ref string pattern schemas"},
      // The first failing name in byte order.
      {R"({"type": "object", "properties": {"b": {}, "a": {}}, "propertyNames": {"pattern": "^z"}})",
       R"(propertyNames pattern "^z" does not allow fixed property "a")"},
      {R"({"type": "object", "properties": {"q\"": {}}, "propertyNames": {"pattern": "^\\d"}})",
       R"(propertyNames pattern "^\\d" does not allow fixed property "q\"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(import_error(c.schema), c.error) << c.schema;

  // A boolean propertyNames schema is no pattern schema either.
  Fixture f(R"({"type": "object", "properties": {"a": {}}})");
  ObjectSchema object = f.object();
  object.property_names = Schema::make_false("#/propertyNames");
  auto refused = f.lowerer->lower_object_internal(object);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "#/propertyNames: propertyNames is only supported for inline/local-ref string pattern schemas");

  // With pattern properties the keyword is not examined at all.
  expect_texts(R"({"type": "object", "patternProperties": {"^x": {"type": "integer"}},
                   "propertyNames": {"minLength": 2}})",
               {{R"({"x": 1})", true}});
}

TEST(ObjectDriver, RefusedCombinations) {
  struct Case {
    const char* schema;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type": "object", "properties": {"a": {}, "b": {}}, "dependentRequired": {"a": ["b"]}})",
       "property dependencies are only supported for fixed-property objects"},
      {R"({"type": "object", "properties": {"a": {}, "b": {}}, "required": ["a"], "maxProperties": 1,
           "additionalProperties": false, "dependentRequired": {"a": ["b"]}})",
       "property dependencies are not supported with grouped object constraints"},
  };
  for (const Case& c : cases) EXPECT_EQ(import_error(c.schema), c.error) << c.schema;

  Fixture f(R"({"type": "object", "patternProperties": {"^x": {}}})");
  auto grouped = f.lowerer->lower_object_internal(f.object(), std::set<std::string>{"a"}, std::nullopt);
  ASSERT_FALSE(grouped.ok());
  EXPECT_EQ(grouped.error().message,
            "grouped anyOf object factoring requires fixed object properties without patternProperties");
}

// Runs `f` on a fresh thread, whose string mode is fixed from the
// environment on its first read.
void in_mode(JsonStringCompatMode mode, const std::function<void()>& f) {
  testing::ScopedEnv env("KESTRIX_JSON_STRING_COMPAT", mode == JsonStringCompatMode::Compat ? "1" : "0");
  std::thread([&] {
    ASSERT_EQ(json_string_compat_mode(), mode);
    f();
  }).join();
}

TEST(ObjectDriver, AnyKeyColonOfAnOpenObjectWithoutNames) {
  const char* schema = R"({"type": "object", "minProperties": 1})";
  const GrammarExpr any_key = seq({r("JSON_KEY_STRING"), r("JSON_KEY_SEPARATOR")});
  in_mode(JsonStringCompatMode::Compat, [&] {
    JsonSchemaConfig config;
    config.string_compat_mode = JsonStringCompatMode::Compat;
    Fixture f(schema, config);
    auto lowered = f.lowerer->lower_object_internal(f.object());
    ASSERT_TRUE(lowered.ok()) << lowered.error().message;
    const GrammarExpr pair = seq({any_key, r("json_value")});
    EXPECT_EQ(lowered.value(), seq({lit("{"), f.lowerer->dynamic_pair_list_body(pair, 1, std::nullopt), lit("}")}));
  });
  in_mode(JsonStringCompatMode::Standard, [&] {
    Fixture f(schema);
    auto lowered = f.lowerer->lower_object_internal(f.object());
    ASSERT_TRUE(lowered.ok()) << lowered.error().message;
    auto key = f.lowerer->lower_additional_key_colon({}, {});
    ASSERT_TRUE(key.ok());
    const GrammarExpr pair = seq({key.value(), r("json_value")});
    EXPECT_EQ(lowered.value(), seq({lit("{"), f.lowerer->dynamic_pair_list_body(pair, 1, std::nullopt), lit("}")}));
    EXPECT_TRUE(f.accepts(lowered.value(), R"({"k": [1]})"));
    EXPECT_FALSE(f.accepts(lowered.value(), "{}"));
  });
}

// ---- property items ------------------------------------------------------------

TEST(PropertyItems, StringValuesFuseWithTheirKey) {
  if (split_literal_terminals_enabled()) GTEST_SKIP() << "split literal terminals are on in this process";
  Fixture f(R"({"type": "object", "properties": {
      "p": {"type": "string", "pattern": "^[a-z]+$"},
      "m": {"type": "string", "maxLength": 5},
      "n": {"type": ["string", "null"], "pattern": "^[a-z]+$"},
      "u": {"maxLength": 2}}})");
  Lowerer& l = *f.lowerer;
  const auto& props = f.object().properties;
  auto item = [&](std::size_t i) {
    auto lowered = l.lower_property_item(props[i], {}, false, false, false);
    EXPECT_TRUE(lowered.ok()) << lowered.error().message;
    return lowered.ok() ? std::move(lowered).value() : ObjectItem{};
  };

  const ObjectItem p = item(0);
  ASSERT_NE(p.first_member.as<gx::Ref>(), nullptr);
  EXPECT_EQ(p.later_member, seq({r("JSON_ITEM_SEPARATOR"), p.first_member}));
  EXPECT_TRUE(f.accepts(p.first_member, R"("p": "abc")"));
  EXPECT_FALSE(f.accepts(p.first_member, R"("p": "ab1")"));

  // No pattern: two lowered forms, the separator inside the later one.
  const ObjectItem m = item(1);
  EXPECT_TRUE(f.accepts(m.later_member, R"(, "m": "abcde")"));
  EXPECT_FALSE(f.accepts(m.later_member, R"(, "m": "abcdef")"));
  EXPECT_FALSE(f.accepts(m.first_member, R"(, "m": "a")"));

  // string or null: the fused string first, then the key fused with null.
  const ObjectItem n = item(2);
  const auto* alternatives = n.first_member.as<gx::Choice>();
  ASSERT_NE(alternatives, nullptr);
  ASSERT_EQ(alternatives->items.size(), 2u);
  EXPECT_EQ(alternatives->items[1], l.lower_literal_key_colon_with_prefix_and_literal_value("", "n", "null"));
  EXPECT_TRUE(f.accepts(n.later_member, R"(, "n": null)"));
  EXPECT_TRUE(f.accepts(n.later_member, R"(, "n": "ab")"));

  // An untyped string constraint leaves every other value open.
  const ObjectItem u = item(3);
  for (const char* text : {R"("u": "ab")", R"("u": {})", R"("u": [1])", R"("u": 2.5)", R"("u": false)", R"("u": null)"}) {
    EXPECT_TRUE(f.accepts(u.first_member, text)) << text;
  }
  EXPECT_FALSE(f.accepts(u.first_member, R"("u": "abc")"));
}

TEST(PropertyItems, OtherValuesAndTheirFusedBytes) {
  if (split_literal_terminals_enabled()) GTEST_SKIP() << "split literal terminals are on in this process";
  Fixture f(R"({"type": "object", "properties": {
      "o": {"type": "object", "properties": {"x": {"type": "integer"}}, "required": ["x"],
            "additionalProperties": false},
      "a": {"type": "array", "items": {"type": "integer"}},
      "i": {"type": "integer"},
      "e": {"enum": [null, 1]}},
      "patternProperties": {"^i$": {"minimum": 0}}})");
  Lowerer& l = *f.lowerer;
  const auto& object = f.object();
  auto item = [&](std::size_t i) {
    auto lowered = l.lower_property_item(object.properties[i], {}, true, false, false);
    EXPECT_TRUE(lowered.ok()) << lowered.error().message;
    return lowered.ok() ? std::move(lowered).value() : ObjectItem{};
  };
  // "{" of an object value moves into the key-colon terminal.
  const ObjectItem o = item(0);
  const auto* o_seq = o.first_member.as<gx::Sequence>();
  ASSERT_NE(o_seq, nullptr);
  EXPECT_EQ(o_seq->items[0], l.lower_literal_key_colon_with_prefix_and_suffix("", "o", '{'));
  EXPECT_TRUE(f.accepts(o.later_member, R"(, "o": {"x": 1})"));
  EXPECT_FALSE(f.accepts(o.later_member, R"(, "o": {})"));
  // "[" likewise.
  const ObjectItem a = item(1);
  EXPECT_EQ(a.first_member.as<gx::Sequence>()->items[0],
            l.lower_literal_key_colon_with_prefix_and_suffix("", "a", '['));
  EXPECT_TRUE(f.accepts(a.first_member, R"("a": [1, 2])"));
  // A plain value: key-colon, then value.
  const ObjectItem i = item(2);
  EXPECT_EQ(i.first_member.as<gx::Sequence>()->items[0], l.lower_literal_key_colon_with_prefix("", "i"));
  // null among other values: the key fused with null first.
  const ObjectItem e = item(3);
  EXPECT_TRUE(f.accepts(e.first_member, R"("e": null)"));
  EXPECT_TRUE(f.accepts(e.first_member, R"("e": 1)"));
  EXPECT_FALSE(f.accepts(e.first_member, R"("e": 2)"));

  // The flags are copied as given.
  auto flagged = l.lower_property_item(object.properties[2], {}, false, true, true);
  ASSERT_TRUE(flagged.ok());
  EXPECT_EQ(flagged.value().name, "i");
  EXPECT_FALSE(flagged.value().required);
  EXPECT_TRUE(flagged.value().at_least_one_member);
  EXPECT_TRUE(flagged.value().at_most_one_member);
}

TEST(PropertyItems, BadPatternPropertyFailsFirst) {
  Fixture f(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
  std::vector<PatternPropertySchema> patterns{{"(", Schema::make_true("#/patternProperties/(")}};
  const std::size_t rules_before = f.lowerer->rules.size();
  auto lowered = f.lowerer->lower_property_item(f.object().properties[0], patterns, true, false, false);
  ASSERT_FALSE(lowered.ok());
  EXPECT_TRUE(lowered.error().message.starts_with(R"(invalid patternProperties regex "(": )"))
      << lowered.error().message;
  EXPECT_EQ(f.lowerer->rules.size(), rules_before);
}

TEST(PropertyItems, PatternSchemasJoinTheValue) {
  SchemaAssertions integer_type;
  integer_type.types = std::vector{SchemaType::Integer};
  const Schema integer = Schema::assertions("#/p", integer_type);
  SchemaAssertions number_only;
  number_only.number = NumberSchema{};
  number_only.number->minimum = 0.0;
  const Schema pattern = Schema::assertions("#/pp", number_only);
  const Schema narrowed = pattern_schema_for_property(integer, pattern);
  EXPECT_EQ(narrowed.location, "#/pp");
  ASSERT_NE(narrowed.as_assertions(), nullptr);
  EXPECT_EQ(narrowed.as_assertions()->types, std::vector{SchemaType::Integer});
  EXPECT_EQ(narrowed.as_assertions()->number, number_only.number);
  // A pattern schema with anything beside the number keywords stays as it is.
  SchemaAssertions typed = number_only;
  typed.types = std::vector{SchemaType::Number};
  const Schema typed_pattern = Schema::assertions("#/pp", typed);
  EXPECT_EQ(pattern_schema_for_property(integer, typed_pattern), typed_pattern);
  EXPECT_EQ(pattern_schema_for_property(Schema::make_true("#/p"), pattern), pattern);

  const Schema joined = all_of_schema(integer, pattern);
  EXPECT_EQ(joined.location, "<merged-allOf-property>");
  ASSERT_NE(joined.as_assertions(), nullptr);
  EXPECT_EQ(joined.as_assertions()->all_of, (std::vector<Schema>{integer, pattern}));
}

TEST(PropertyItems, ReferenceBranchesAndLeadingBytes) {
  const GrammarExpr s = r("JSON_STRING");
  const GrammarExpr n = r("JSON_NULL");
  const GrammarExpr x = r("x");
  struct Case {
    GrammarExpr expr;
    RefBranchKind kind;
    GrammarExpr rest;
  };
  const Case cases[] = {
      {s, RefBranchKind::Only, GrammarExpr()},
      {GrammarExpr::choice({s, s}), RefBranchKind::Only, GrammarExpr()},
      {GrammarExpr::choice({x, s, n}), RefBranchKind::Rest, GrammarExpr::choice({x, n})},
      {GrammarExpr::choice({s, x}), RefBranchKind::Rest, x},
      {GrammarExpr::choice({x, n}), RefBranchKind::NotFound, GrammarExpr()},
      {seq({s, x}), RefBranchKind::NotFound, GrammarExpr()},
  };
  for (const Case& c : cases) {
    RefBranchSplit split = without_ref_branch(c.expr, "JSON_STRING");
    EXPECT_EQ(split.kind, c.kind);
    EXPECT_EQ(split.rest, c.rest);
  }

  struct Strip {
    GrammarExpr expr;
    std::optional<GrammarExpr> stripped;
  };
  const Strip strips[] = {
      {lit("{"), GrammarExpr()},
      {lit("[1]"), lit("1]")},
      {seq({lit("{"), x, lit("}")}), GrammarExpr::sequence({x, lit("}")})},
      {seq({lit("{"), x}), x},
      {seq({lit("{\"a"), x}), GrammarExpr::sequence({lit("\"a"), x})},
      {lit("[1]"), std::nullopt},  // stripped with "{" below
      {x, std::nullopt},
      {GrammarExpr::choice({lit("{"), lit("{}")}), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(strips); ++i) {
    const std::uint8_t byte = i == 1 ? '[' : '{';
    EXPECT_EQ(strip_leading_literal_byte(strips[i].expr, byte), strips[i].stripped) << i;
  }
}

// ---- property dependencies ---------------------------------------------------

std::string closed_object(const std::string& properties, const std::string& extra) {
  return R"({"type": "object", "additionalProperties": false, "properties": {)" + properties + "}" + extra + "}";
}

TEST(PropertyDependencies, WhichSetsOfMembersAreAccepted) {
  const std::string abc = R"("a": {"type": "integer"}, "b": {"type": "integer"}, "c": {"type": "integer"})";
  expect_texts(closed_object(abc, R"(, "dependentRequired": {"a": ["b"]})"),
               {{"{}", true},
                {R"({"b": 2})", true},
                {R"({"a": 1, "b": 2})", true},
                {R"({"a": 1, "b": 2, "c": 3})", true},
                {R"({"a": 1})", false},
                {R"({"a": 1, "c": 3})", false},
                {R"({"b": 2, "a": 1})", false}});
  // A dependency on an undeclared name: the depending property never appears.
  expect_texts(closed_object(abc, R"(, "dependentRequired": {"a": ["zz"], "zz": ["c"]})"),
               {{"{}", true}, {R"({"b": 2})", true}, {R"({"a": 1})", false}, {R"({"a": 1, "b": 2, "c": 3})", false}});
  // Cyclic dependencies: both or neither.
  expect_texts(closed_object(abc, R"(, "dependencies": {"a": ["b"], "b": ["a"]})"),
               {{"{}", true}, {R"({"c": 3})", true}, {R"({"a": 1, "b": 2})", true}, {R"({"a": 1})", false},
                {R"({"b": 2})", false}});
  // A required property's dependency becomes mandatory.
  expect_texts(closed_object(abc, R"(, "required": ["a"], "dependentRequired": {"a": ["c"]})"),
               {{R"({"a": 1, "c": 3})", true}, {R"({"a": 1})", false}, {R"({"a": 1, "b": 2})", false}});
}

TEST(PropertyDependencies, AtMostTwelveProperties) {
  auto properties = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + fmt::format(R"("p{}": {{"type": "integer"}})", i);
    return out;
  };
  const std::string deps = R"(, "dependentRequired": {"p0": ["p1"]})";
  EXPECT_EQ(import_error(closed_object(properties(13), deps)), "property dependencies support at most 12 fixed properties");
  expect_texts(closed_object(properties(12), deps),
               {{R"({"p0": 0, "p1": 1, "p11": 11})", true}, {R"({"p0": 0, "p11": 11})", false}});
}

// ---- pair lists of free members -----------------------------------------------

TEST(PairLists, DynamicBodyCounts) {
  Fixture f(R"({"type": "object"})");
  Lowerer& l = *f.lowerer;
  const GrammarExpr pair = seq({lit("\"k\": "), lit("1")});
  struct Case {
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    std::vector<int> accepted;  // member counts from 0 to 5
  };
  const Case cases[] = {
      {0, 0, {0}},
      {3, std::nullopt, {3, 4, 5}},
      {0, std::nullopt, {0, 1, 2, 3, 4, 5}},
      {1, 3, {1, 2, 3}},
      {0, 2, {0, 1, 2}},
      {2, 2, {2}},
  };
  for (const Case& c : cases) {
    const GrammarExpr body = seq({lit("{"), l.dynamic_pair_list_body(pair, c.min, c.max), lit("}")});
    for (int count = 0; count <= 5; ++count) {
      std::string text = "{";
      for (int i = 0; i < count; ++i) text += i ? R"(, "k": 1)" : R"("k": 1)";
      text += "}";
      const bool expected = std::find(c.accepted.begin(), c.accepted.end(), count) != c.accepted.end();
      EXPECT_EQ(f.accepts(body, text), expected) << c.min << ".." << (c.max ? std::to_string(*c.max) : "") << " " << text;
    }
  }
}

TEST(PairLists, PatternMapOfObjectVariants) {
  const std::string map_object = R"({"type": "object", "additionalProperties": false,
      "patternProperties": {"^k[0-9]$": {"anyOf": [{"type": "object"},
                                                   {"type": "object", "required": ["x"]}]}}})";
  auto members = [](int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += fmt::format(R"({}"k{}": {{"a": {}}})", i ? ", " : "", i, i);
    return text + "}";
  };
  auto lowered = [&](const std::string& bounds) {
    std::string schema = map_object;
    schema.insert(schema.size() - 1, bounds);
    Fixture f(schema);
    auto expr = f.lowerer->lower_object_internal(f.object());
    EXPECT_TRUE(expr.ok()) << expr.error().message;
    std::vector<bool> accepted;
    for (int n = 0; n <= 4; ++n) accepted.push_back(expr.ok() && f.accepts(expr.value(), members(n)));
    if (expr.ok()) {
      EXPECT_FALSE(f.accepts(expr.value(), R"({"x": {}})"));
      EXPECT_FALSE(f.accepts(expr.value(), R"({"k1": 1})"));
      EXPECT_TRUE(std::any_of(f.lowerer->rules.begin(), f.lowerer->rules.end(),
                              [](const NamedRule& rule) { return rule.name.starts_with("json_pattern_map_body_"); }));
    }
    return accepted;
  };
  EXPECT_EQ(lowered(""), (std::vector<bool>{true, true, true, true, true}));
  // Without a maximum the list enforces one member, not the whole minimum.
  EXPECT_EQ(lowered(R"(, "minProperties": 2)"), (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(lowered(R"(, "minProperties": 1, "maxProperties": 3)"), (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(lowered(R"(, "maxProperties": 0)"), (std::vector<bool>{true, false, false, false, false}));
}

TEST(PairLists, OtherPatternValuesTakeTheGenericBody) {
  const char* schemas[] = {
      R"({"type": "object", "additionalProperties": false, "patternProperties": {"^k": {"anyOf": [{"type": "object"}]}}})",
      R"({"type": "object", "additionalProperties": false,
          "patternProperties": {"^k": {"type": "object", "anyOf": [{"type": "object"}, {"type": "object"}]}}})",
      R"({"type": "object", "additionalProperties": false,
          "patternProperties": {"^k": {"oneOf": [{"type": "object"}, {"type": "object"}], "anyOf": [{}, {}]}}})",
  };
  for (const char* schema : schemas) {
    Fixture f(schema);
    auto map = f.lowerer->try_lower_pattern_map_pair_list_object(f.object());
    ASSERT_TRUE(map.ok()) << map.error().message;
    EXPECT_FALSE(map.value().has_value()) << schema;
  }
}

// ---- required names as properties ------------------------------------------------

TEST(RequiredNames, AllDeclaredKeepsTheObject) {
  // The invalid pattern is never compiled when nothing needs it.
  Fixture f(R"({"type": "object", "properties": {"a": {}}, "required": ["a"], "patternProperties": {"(": {}}})");
  auto rewritten = f.lowerer->object_with_required_synthetic_properties(f.object());
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
  EXPECT_FALSE(rewritten.value().has_value());
}

TEST(RequiredNames, UndeclaredNamesBecomeProperties) {
  // Each case: the schema of every appended property, taken from the
  // loaded object.
  using Appended = std::function<std::vector<PropertySchema>(const ObjectSchema&)>;
  struct Case {
    const char* schema;
    Appended appended;
  };
  const Case cases[] = {
      {R"({"type": "object", "properties": {"a": {}}, "required": ["b", "a"]})",
       [](const ObjectSchema&) { return std::vector<PropertySchema>{{"b", Schema::make_true("<required:b>")}}; }},
      {R"({"type": "object", "properties": {"a": {}}, "required": ["b", "a"], "additionalProperties": false})",
       [](const ObjectSchema&) {
         return std::vector<PropertySchema>{{"b", Schema::make_false("<required:b:unsatisfiable>")}};
       }},
      {R"({"type": "object", "required": ["b"], "additionalProperties": {"type": "integer"}})",
       [](const ObjectSchema& o) {
         return std::vector<PropertySchema>{{"b", *std::get<Box<Schema>>(o.additional_properties)}};
       }},
      {R"({"type": "object", "required": ["b", "c"], "patternProperties": {"^b": {"type": "integer"}, "b$": {"minimum": 1}}})",
       [](const ObjectSchema& o) {
         return std::vector<PropertySchema>{
             {"b", all_of_schema(o.pattern_properties[0].schema, o.pattern_properties[1].schema)},
             {"c", Schema::make_true("<required:c>")}};
       }},
  };
  for (const Case& c : cases) {
    Fixture f(c.schema);
    const ObjectSchema& given = f.object();
    auto rewritten = f.lowerer->object_with_required_synthetic_properties(given);
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().message;
    ASSERT_TRUE(rewritten.value().has_value()) << c.schema;
    std::vector<PropertySchema> expected = given.properties;
    for (PropertySchema& p : c.appended(given)) expected.push_back(std::move(p));
    ASSERT_EQ(rewritten.value()->properties.size(), expected.size()) << c.schema;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(rewritten.value()->properties[i].name, expected[i].name) << c.schema;
      EXPECT_EQ(rewritten.value()->properties[i].schema.location, expected[i].schema.location) << c.schema;
      EXPECT_TRUE(rewritten.value()->properties[i].schema == expected[i].schema) << c.schema << " #" << i;
    }
    EXPECT_EQ(rewritten.value()->required, given.required);
  }
}

TEST(RequiredNames, ListFirstThenTheRestOfTheSetInOrder) {
  Fixture f(R"({"type": "object"})");
  ObjectSchema object;
  object.required_order = {"m", "b", "m"};
  object.required = {"z", "m", "b", "a"};
  auto rewritten = f.lowerer->object_with_required_synthetic_properties(object);
  ASSERT_TRUE(rewritten.ok());
  ASSERT_TRUE(rewritten.value().has_value());
  std::vector<std::string> names;
  for (const PropertySchema& p : rewritten.value()->properties) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"m", "b", "a", "z"}));

  object.pattern_properties.push_back({"(", Schema::make_true("#/pp")});
  auto refused = f.lowerer->object_with_required_synthetic_properties(object);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with(R"(invalid patternProperties regex "(": )"));
}

TEST(RequiredNames, UnsatisfiableRequiredNameAdmitsNoObject) {
  expect_texts(R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a", "b"],
                   "additionalProperties": false})",
               {{R"({"a": 1})", false}, {R"({"a": 1, "b": 2})", false}});
  expect_texts(R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["b"],
                   "additionalProperties": {"type": "string"}})",
               {{R"({"b": "x"})", true}, {R"({"a": 1, "b": "x"})", true}, {R"({"a": 1})", false},
                {R"({"b": 1})", false}});
}

}  // namespace
}  // namespace kestrix::json_schema
