// JSON literals and arrays: the expression shapes that carry the layout and
// the counting, and sentences sampled from the lowered grammars checked
// against the schema by an independent validator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "support/grammar_matcher.h"
#include "support/grammar_sampler.h"
#include "support/python_script.h"

namespace kestrix::json_schema {
namespace {

namespace fs = std::filesystem;
using grammar::GrammarExpr;
using grammar::Quantifier;
namespace gx = grammar::gx;

GrammarExpr L(const char* s) { return GrammarExpr::literal(s); }
GrammarExpr R(const char* s) { return GrammarExpr::ref(s); }
GrammarExpr S(std::vector<GrammarExpr> items) { return GrammarExpr::sequence(std::move(items)); }
const GrammarExpr SEP = GrammarExpr::ref("JSON_ITEM_SEPARATOR");

// A document and a lowerer that borrows it, with the builtins installed.
struct Fixture {
  std::unique_ptr<SchemaDocument> doc;
  std::unique_ptr<Lowerer> lowerer;

  explicit Fixture(const std::string& text, JsonSchemaConfig config = {}) {
    auto loaded = load_document(Json::parse(text));
    if (!loaded.ok()) ADD_FAILURE() << loaded.error().message;
    doc = std::make_unique<SchemaDocument>(loaded.ok() ? std::move(loaded).value() : SchemaDocument{});
    lowerer = std::make_unique<Lowerer>(Lowerer::new_with_name_provenance(*doc, config, false));
    lowerer->install_json_builtins();
  }
  SchemaResult<GrammarExpr> lower() { return lowerer->lower_schema(doc->root); }
};

TEST(JsonLiteral, OneSentenceInTheCompactLayout) {
  Lowerer lowerer;
  const auto key = [&](const char* k) { return lowerer.lower_literal_key_colon_with_prefix("", k); };
  struct Case {
    const char* value;
    GrammarExpr expr;
  };
  const Case cases[] = {
      {"null", L("null")},
      {"false", L("false")},
      {"1", L("1")},
      {"1.0", L("1.0")},
      {"-17", L("-17")},
      {"1e300", L("1e+300")},
      {"-9223372036854775808", L("-9223372036854775808")},
      {"18446744073709551615", L("18446744073709551615")},
      {"[]", S({L("["), L("]")})},
      {"{}", S({L("{"), L("}")})},
      {"[1, [true]]", S({L("["), L("1"), SEP, S({L("["), L("true"), L("]")}), L("]")})},
      {R"({"b": 1, "a": [null]})",
       S({L("{"), key("b"), L("1"), SEP, key("a"), S({L("["), L("null"), L("]")}), L("}")})},
      {R"("x\"y")", lowerer.lower_string_literal("x\"y")},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerer.lower_json_literal(Json::parse(c.value)), c.expr) << c.value;
  // A number the writer cannot write (only values built in code) stands as null.
  EXPECT_EQ(lowerer.lower_json_literal(Json(std::numeric_limits<double>::infinity())), L("null"));
  EXPECT_TRUE(lowerer.rules.empty());
}

GrammarExpr sep(std::vector<gx::SepItem> items, bool allow_empty) {
  return GrammarExpr::separated_sequence(std::move(items), SEP, allow_empty);
}
GrammarExpr brackets(GrammarExpr body) { return S({L("["), std::move(body), L("]")}); }

TEST(ArrayLowering, StructuralShapes) {
  const GrammarExpr B = R("JSON_BOOL");
  const GrammarExpr N = R("JSON_NULL");
  const std::optional<Quantifier> none;
  struct Case {
    const char* what;
    const char* schema;
    GrammarExpr expr;
  };
  const Case cases[] = {
      {"max below min admits nothing", R"({"type": "array", "minItems": 3, "maxItems": 2})", GrammarExpr::choice({})},
      {"max 0", R"({"type": "array", "items": {"type": "boolean"}, "maxItems": 0})",
       brackets(GrammarExpr::epsilon())},
      {"no bounds", R"({"type": "array", "items": {"type": "boolean"}})",
       brackets(sep({{B, Quantifier::zero_or_more()}}, true))},
      {"min 2", R"({"type": "array", "items": {"type": "boolean"}, "minItems": 2})",
       brackets(sep({{B, none}, {B, none}, {B, Quantifier::zero_or_more()}}, false))},
      {"min 1 max 4", R"({"type": "array", "items": {"type": "boolean"}, "minItems": 1, "maxItems": 4})",
       brackets(sep({{B, Quantifier::range(1, 4)}}, false))},
      {"max 4", R"({"type": "array", "items": {"type": "boolean"}, "maxItems": 4})",
       brackets(sep({{B, Quantifier::range(0, 4)}}, true))},
      {"closed tuple", R"({"type": "array", "prefixItems": [{"type": "null"}, {"type": "boolean"}], "items": false})",
       brackets(GrammarExpr::choice({GrammarExpr::epsilon(), sep({{N, none}}, false), sep({{N, none}, {B, none}}, false)}))},
      {"tuple longer than its prefix",
       R"({"type": "array", "prefixItems": [{"type": "null"}, {"type": "boolean"}], "minItems": 3})",
       brackets(sep({{N, none}, {B, none}, {R("json_value"), Quantifier::range(1, std::nullopt)}}, false))},
      {"tuple cut by max",
       R"({"type": "array", "prefixItems": [{"type": "null"}, {"type": "boolean"}], "maxItems": 1})",
       brackets(GrammarExpr::choice({GrammarExpr::epsilon(), sep({{N, none}}, false)}))},
      {"tuple with a bounded tail",
       R"({"type": "array", "prefixItems": [{"type": "null"}], "items": {"type": "boolean"}, "minItems": 1,
           "maxItems": 3})",
       brackets(GrammarExpr::choice({sep({{N, none}}, false), sep({{N, none}, {B, Quantifier::range(1, 2)}}, false)}))},
      {"closed tuple that cannot reach min",
       R"({"type": "array", "prefixItems": [{"type": "null"}], "items": false, "minItems": 2})",
       brackets(GrammarExpr::choice({}))},
  };
  for (const auto& c : cases) {
    Fixture f(c.schema);
    auto lowered = f.lower();
    ASSERT_TRUE(lowered.ok()) << c.what << ": " << lowered.error().message;
    EXPECT_EQ(lowered.value(), c.expr) << c.what;
  }
}

// Counts from the schema stay counts: a huge minimum is one repetition, not
// that many copies of the item.
TEST(ArrayLowering, HugeCountsStayQuantifiers) {
  const GrammarExpr B = R("JSON_BOOL");
  struct Case {
    const char* schema;
    GrammarExpr expr;
  };
  const Case cases[] = {
      {R"({"type": "array", "items": {"type": "boolean"}, "minItems": 1000000000000})",
       brackets(sep({{B, Quantifier::range(1000000000000, std::nullopt)}}, false))},
      {R"({"type": "array", "items": {"type": "boolean"}, "minItems": 65})",
       brackets(sep({{B, Quantifier::range(65, std::nullopt)}}, false))},
      {R"({"type": "array", "items": {"type": "boolean"}, "maxItems": 18446744073709551615})",
       brackets(sep({{B, Quantifier::range(0, 18446744073709551615ull)}}, true))},
  };
  for (const auto& c : cases) {
    Fixture f(c.schema);
    const std::size_t before = f.lowerer->rules.size();
    auto lowered = f.lower();
    ASSERT_TRUE(lowered.ok()) << c.schema << ": " << lowered.error().message;
    EXPECT_EQ(lowered.value(), c.expr) << c.schema;
    EXPECT_EQ(f.lowerer->rules.size(), before) << c.schema;
  }
  // 64 mandatory items are still written out one by one.
  Fixture f(R"({"type": "array", "items": {"type": "boolean"}, "minItems": 64})");
  auto lowered = f.lower();
  ASSERT_TRUE(lowered.ok());
  const auto* body = std::get<gx::Sequence>(lowered.value().variant()).items[1].as<gx::SeparatedSequence>();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->items.size(), 65u);

  Lowerer lowerer;
  lowerer.unbounded_homogeneous_array_terminal(L("x"), 1000000000000);
  ASSERT_EQ(lowerer.rules.size(), 1u);
  EXPECT_LT(grammar::grammar_expr_depth(lowerer.rules[0].expr), 10u);
}

std::string long_tuple(int prefix, const char* rest) {
  std::string text = R"({"type": "array", "prefixItems": [)";
  for (int i = 0; i < prefix; ++i) text += (i ? ", " : "") + std::string(R"({"const": )") + std::to_string(i) + "}";
  return text + "], " + rest + "}";
}

// One alternative per length would hold 5050 item copies for 100 prefix
// items; the lengths share a chain of rules instead.
TEST(ArrayLowering, LongTuplePrefixesStayLinear) {
  Fixture f(long_tuple(100, R"("items": false)"));
  const std::size_t before = f.lowerer->rules.size();
  auto lowered = f.lower();
  ASSERT_TRUE(lowered.ok()) << lowered.error().message;
  EXPECT_EQ(f.lowerer->rules.size() - before, 99u);
  const auto& body = std::get<gx::Sequence>(lowered.value().variant()).items[1];
  const auto* alternatives = body.as<gx::Choice>();
  ASSERT_NE(alternatives, nullptr);
  ASSERT_EQ(alternatives->items.size(), 2u);
  EXPECT_EQ(alternatives->items[0], GrammarExpr::epsilon());
  // Two lengths of a 90-item prefix are within the budget: one alternative
  // per length, as for short tuples.
  Fixture g(long_tuple(90, R"("items": false, "minItems": 89)"));
  auto small = g.lower();
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(std::get<gx::Sequence>(small.value().variant()).items[1].as<gx::Choice>()->items.size(), 2u);
}

// Through the whole import and the grammar lowering: huge counts lower, or
// stop with the resource-limit error; they never build that many copies.
TEST(ArrayLowering, HugeCountsThroughTheGrammarLowering) {
  const char* schemas[] = {
      R"({"type": "array", "items": {"type": "boolean"}, "minItems": 1000000000000})",
      R"({"type": "array", "items": {"type": "boolean"}, "minItems": 3, "maxItems": 1000000000000})",
      R"({"type": "array", "prefixItems": [{"type": "null"}], "minItems": 18446744073709551615})",
      R"({"type": "array", "items": {"const": [1, 2]}, "maxItems": 18446744073709551615})",
  };
  for (const char* schema : schemas) {
    auto named = schema_to_named_grammar_with_config(Json::parse(schema), JsonSchemaConfig{});
    ASSERT_TRUE(named.ok()) << schema << ": " << named.error().message;
    auto lowered = base::catch_compilation_resource_limit([&] { return grammar::lower(named.value()).ok(); });
    if (!lowered.ok()) {
      EXPECT_EQ(lowered.error().rfind("resource limit exceeded", 0), 0u) << schema << ": " << lowered.error();
    } else {
      EXPECT_TRUE(lowered.value()) << schema;
    }
  }
}

TEST(ArrayLowering, ItemErrorsComeBackUnchanged) {
  Fixture f(R"({"type": "array", "items": {"$ref": "#/nowhere"}, "maxItems": 0})");
  auto lowered = f.lower();
  ASSERT_FALSE(lowered.ok());
  Fixture g(R"({"$ref": "#/nowhere"})");
  auto direct = g.lower();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(lowered.error().message, direct.error().message);
}

TEST(ArrayTerminals, WholeArrayShapes) {
  const GrammarExpr X = L("\"a\"");
  const GrammarExpr U = S({SEP, X});
  Lowerer lowerer;
  lowerer.current_terminal_class = JsonTerminalPartitionClass::Pattern;
  EXPECT_EQ(lowerer.bounded_homogeneous_array_terminal(X, 2, 5), R("bounded_scalar_array_0"));
  EXPECT_EQ(lowerer.bounded_homogeneous_array_terminal(X, 0, 3), R("bounded_scalar_array_1"));
  EXPECT_EQ(lowerer.unbounded_homogeneous_array_terminal(X, 3), R("unbounded_scalar_array_2"));
  EXPECT_EQ(lowerer.unbounded_homogeneous_array_terminal(X, 0), R("unbounded_scalar_array_3"));
  const auto plus_opt = GrammarExpr::quantified(GrammarExpr::quantified(U, Quantifier::one_or_more()),
                                                Quantifier::optional());
  const GrammarExpr expected[] = {
      brackets(S({X, GrammarExpr::quantified(U, Quantifier::range(1, 4))})),
      brackets(GrammarExpr::quantified(S({X, GrammarExpr::quantified(U, Quantifier::range(0, 2))}),
                                       Quantifier::optional())),
      brackets(S({X, U, U, plus_opt})),
      brackets(GrammarExpr::quantified(S({X, plus_opt}), Quantifier::optional())),
  };
  ASSERT_EQ(lowerer.rules.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(lowerer.rules[i].is_terminal) << i;
    EXPECT_EQ(lowerer.rules[i].expr, expected[i]) << i;
    EXPECT_EQ(lowerer.terminal_classes.at(lowerer.rules[i].name), JsonTerminalPartitionClass::Pattern) << i;
  }
}

TEST(ArrayTerminals, ContextualShapes) {
  const GrammarExpr X = L("\"a\"");
  Lowerer lowerer;
  EXPECT_EQ(lowerer.contextualized_homogeneous_array_terminals(X, 0, 0), L("[]"));
  EXPECT_TRUE(lowerer.rules.empty());
  const GrammarExpr F = R("contextual_array_first_item_0");
  const GrammarExpr N = R("contextual_array_next_item_1");
  EXPECT_EQ(lowerer.contextualized_homogeneous_array_terminals(X, 0, std::nullopt),
            GrammarExpr::choice({L("[]"), S({F, GrammarExpr::quantified(N, Quantifier::zero_or_more()), L("]")})}));
  ASSERT_EQ(lowerer.rules.size(), 2u);
  EXPECT_EQ(lowerer.rules[0].expr, S({L("["), X}));
  EXPECT_EQ(lowerer.rules[1].expr, S({GrammarExpr::pattern(", "), X}));
  EXPECT_EQ(lowerer.contextualized_homogeneous_array_terminals(X, 3, std::nullopt),
            S({R("contextual_array_first_item_2"),
               GrammarExpr::quantified(R("contextual_array_next_item_3"), Quantifier::range(2, 2)),
               GrammarExpr::quantified(R("contextual_array_next_item_3"), Quantifier::zero_or_more()), L("]")}));
  EXPECT_EQ(lowerer.contextualized_homogeneous_array_terminals(X, 2, 7),
            S({R("contextual_array_first_item_4"),
               GrammarExpr::quantified(R("contextual_array_next_item_5"), Quantifier::range(1, 6)), L("]")}));
}

// Whole texts through the import: what each array and literal admits and
// what it refuses (other layouts, lengths, member orders).
TEST(ArrayLowering, AcceptedAndRefusedTexts) {
  struct Case {
    const char* schema;
    std::vector<const char*> accepted;
    std::vector<const char*> refused;
  };
  const Case cases[] = {
      {R"({"type": "array", "items": {"type": "boolean"}, "minItems": 2})",
       {"[true, false]", "[true, true, false]"}, {"[true]", "[]", "[true,false]", "[true , false]"}},
      {R"({"type": "array", "items": {"type": "null"}, "maxItems": 0})", {"[]"}, {"[null]", "[ ]"}},
      {R"({"type": "array", "prefixItems": [{"type": "null"}, {"type": "boolean"}], "items": false})",
       {"[]", "[null]", "[null, true]"}, {"[true]", "[null, true, null]"}},
      {R"({"type": "array", "prefixItems": [{"type": "null"}], "items": {"type": "boolean"}, "minItems": 2,
           "maxItems": 3})",
       {"[null, true]", "[null, true, false]"}, {"[null]", "[null, true, false, true]", "[true, true]"}},
      {R"({"type": "array", "minItems": 3, "maxItems": 2})", {}, {"[]", "[1, 2]"}},
      {R"({"const": {"b": [1, 2.5], "a": {}}})", {R"({"b": [1, 2.5], "a": {}})"},
       {R"({"a": {}, "b": [1, 2.5]})", R"({"b":[1,2.5],"a":{}})", R"({"b": [1, 2.50], "a": {}})"}},
      {R"({"enum": [1, 1.0, [true]]})", {"1", "1.0", "[true]"}, {"1.00", "[ true]", "true"}},
  };
  for (const auto& c : cases) {
    auto named = schema_to_named_grammar(Json::parse(c.schema));
    ASSERT_TRUE(named.ok()) << c.schema << ": " << named.error().message;
    testing::GrammarMatcher m(named.value());
    for (const char* text : c.accepted) EXPECT_TRUE(m.accepts(text)) << c.schema << " " << text;
    for (const char* text : c.refused) EXPECT_FALSE(m.accepts(text)) << c.schema << " " << text;
  }
}

// A large string enum becomes one terminal of the members' texts; members
// the length bounds refuse are left out.
TEST(StringEnumTerminals, LargeEnumThroughTheImport) {
  Json schema = Json::parse(R"({"type": "string", "maxLength": 3})");
  Json members = Json::array();
  for (int i = 0; i < 70; ++i) members.push_back("m" + std::to_string(i));
  members.push_back("long member");
  members.push_back("q\"");
  schema["enum"] = members;
  auto named = schema_to_named_grammar(schema);
  ASSERT_TRUE(named.ok()) << named.error().message;
  testing::GrammarMatcher m(named.value());
  for (const char* text : {R"("m0")", R"("m69")", R"("q\"")"}) EXPECT_TRUE(m.accepts(text)) << text;
  for (const char* text : {R"("m70")", R"("long member")", R"("m")", "m1"}) EXPECT_FALSE(m.accepts(text)) << text;
}

// ---- sampled sentences against an independent validator -------------------

std::optional<std::string> python() {
  const auto p = testing::test_python();
  if (!p) return std::nullopt;
  if (std::system((testing::shell_quote(*p) + " -c 'import jsonschema' >/dev/null 2>&1").c_str()) != 0) {
    return std::nullopt;
  }
  return p;
}

// Runs the checker over `input` (one JSON line per schema); its output lines.
std::vector<std::string> check_with_python(const std::string& input) {
  const std::string text =
      testing::run_test_script(fs::path(KESTRIX_TEST_SCRIPT_DIR) / "jsonschema_check.py", input).value_or("");
  std::vector<std::string> lines;
  std::istringstream lines_in(text);
  for (std::string line; std::getline(lines_in, line);) lines.push_back(line);
  return lines;
}

struct Sampled {
  std::string schema;
  std::vector<std::string> texts;
};

Sampled sample_schema(const char* schema_text, int count) {
  Fixture f(schema_text);
  auto lowered = f.lower();
  if (!lowered.ok()) {
    ADD_FAILURE() << schema_text << ": " << lowered.error().message;
    return {};
  }
  testing::GrammarSampler sampler(f.lowerer->rules, 17);
  if (!sampler.ok()) ADD_FAILURE() << "terminals do not resolve for " << schema_text;
  Sampled out{schema_text, {}};
  std::set<std::string> seen;
  for (int i = 0; i < count; ++i) {
    auto text = sampler.sample(lowered.value());
    if (!text) {
      ADD_FAILURE() << "no sentence sampled for " << schema_text;
      break;
    }
    if (seen.insert(*text).second) out.texts.push_back(*text);
  }
  return out;
}

TEST(SampledSentences, ConstEnumAndArraysValidate) {
  const char* schemas[] = {
      R"({"const": {"b": [1, 2.5, "x\"y\n"], "a": null, "c": {}}})",
      R"({"const": [[], [1, [true]], -0.0, 1e300, "é"]})",
      R"({"enum": [1, 1.0, "a", [true], {"k": false}, null]})",
      R"({"enum": ["red", "green", "blue"]})",
      R"({"type": "array", "items": {"type": "boolean"}, "minItems": 2, "maxItems": 4})",
      R"({"type": "array", "items": {"enum": ["a", "b"]}, "minItems": 3})",
      R"({"type": "array", "prefixItems": [{"type": "null"}, {"const": 7}], "items": false})",
      R"({"type": "array", "prefixItems": [{"const": "p"}], "items": {"type": "boolean"}, "minItems": 2,
          "maxItems": 4})",
      R"({"type": "array", "prefixItems": [{"type": "boolean"}, {"type": "null"}], "maxItems": 1})",
      R"({"type": "array", "items": {"type": "array", "items": {"const": 0}, "maxItems": 2}, "minItems": 1})",
      R"({"type": "array", "items": {"type": "null"}, "maxItems": 0})",
  };
  const std::string tuples[] = {
      // These take the chained form (more than 4096 item copies otherwise).
      long_tuple(100, R"("items": false, "minItems": 40)"),
      long_tuple(100, R"("items": {"type": "boolean"}, "minItems": 30, "maxItems": 102)"),
      long_tuple(100, R"("items": false)"),
      long_tuple(100, R"("minItems": 99)"),
  };
  std::vector<const char*> all(std::begin(schemas), std::end(schemas));
  for (const auto& t : tuples) all.push_back(t.c_str());
  const auto py = python();
  std::string input;
  std::vector<std::pair<std::string, std::string>> order;  // schema, text
  for (const char* schema : all) {
    Sampled s = sample_schema(schema, 40);
    EXPECT_FALSE(s.texts.empty()) << schema;
    Json line;
    line["schema"] = Json::parse(schema);
    line["texts"] = s.texts;
    input += line.dump() + "\n";
    for (const auto& t : s.texts) order.emplace_back(schema, t);
  }
  if (!py) GTEST_SKIP() << "KESTRIX_TEST_PYTHON is unset or cannot import jsonschema";
  const auto lines = check_with_python(input);
  ASSERT_EQ(lines.size(), order.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "ok") << order[i].first << "\nsampled: " << order[i].second;
  }
}

// A constant has exactly one sentence: the writer's compact text with ", "
// and ": ".
TEST(SampledSentences, ConstantsHaveOneCompactSentence) {
  struct Case {
    const char* schema;
    const char* text;
  };
  const Case cases[] = {
      {R"({"const": {"b": [1, 2.5], "a": {}}})", R"({"b": [1, 2.5], "a": {}})"},
      {R"({"const": [1.0, -2, "q/é\u0001"]})", "[1.0, -2, \"q/\xc3\xa9\\u0001\"]"},
  };
  for (const auto& c : cases) {
    Sampled s = sample_schema(c.schema, 10);
    ASSERT_EQ(s.texts.size(), 1u) << c.schema;
    EXPECT_EQ(s.texts[0], c.text);
  }
}

}  // namespace
}  // namespace kestrix::json_schema
