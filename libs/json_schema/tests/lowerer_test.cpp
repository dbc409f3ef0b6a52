// The lowering state, builtins and constructors, dispatch with its memo,
// references and finishing.
#include "kestrix/json_schema/lowerer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lower.h"
#include "support/env_guard.h"
#include "kestrix/grammar/lower.h"
#include "support/grammar_matcher.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::GrammarMatcher;
using testing::ScopedEnv;

SchemaDocument load(const std::string& text) {
  auto doc = load_document(Json::parse(text));
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message);
  return doc.ok() ? std::move(doc).value() : SchemaDocument{};
}

Lowerer builtins_lowerer(const SchemaDocument& doc) {
  Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, false);
  lowerer.install_json_builtins();
  return lowerer;
}

grammar::NamedGrammar import(const std::string& schema) {
  auto g = schema_to_named_grammar(Json::parse(schema));
  EXPECT_TRUE(g.ok()) << schema << ": " << (g.ok() ? "" : g.error().message);
  return g.ok() ? std::move(g).value() : grammar::NamedGrammar{};
}

std::vector<std::string> rule_names(const std::vector<NamedRule>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) out.push_back(rule.name);
  return out;
}

// ---- constructors ---------------------------------------------------------

TEST(JsonConstructors, ChoiceDropsIntegerReferencesBesideNumber) {
  struct Case {
    std::vector<std::string> refs;
    GrammarExpr expected;
  } cases[] = {
      {{"JSON_INTEGER", "JSON_NUMBER"}, r("JSON_NUMBER")},
      {{"JSON_INTEGER"}, r("JSON_INTEGER")},
      {{"JSON_INTEGER_ATOM_7", "JSON_NUMBER", "JSON_INTEGERS"},
       GrammarExpr::choice({r("JSON_NUMBER"), r("JSON_INTEGERS")})},
      {{"JSON_INTEGER_ATOM_7", "JSON_INTEGER"}, GrammarExpr::choice({r("JSON_INTEGER_ATOM_7"), r("JSON_INTEGER")})},
      {{}, GrammarExpr::choice({})},
  };
  for (const auto& c : cases) {
    std::vector<GrammarExpr> alternatives;
    for (const auto& name : c.refs) alternatives.push_back(r(name));
    EXPECT_EQ(choice(std::move(alternatives)), c.expected) << c.refs.size();
  }
  // Only top-level references count.
  GrammarExpr nested = GrammarExpr::group(r("JSON_INTEGER"));
  EXPECT_EQ(choice({nested, r("JSON_NUMBER")}), GrammarExpr::choice({nested, r("JSON_NUMBER")}));
  EXPECT_EQ(seq({}), GrammarExpr::epsilon());
  EXPECT_EQ(seq({lit("a")}), lit("a"));
}

TEST(JsonBuiltins, RegexTextsHaveTheirExactLengths) {
  EXPECT_EQ(kJsonStringCharRegex.size(), 263u);
  EXPECT_EQ(kJsonCompatStringCharRegex.size(), 275u);
  EXPECT_EQ(kJsonAdditionalKeyCharRegex.size(), 271u);
  EXPECT_TRUE(kJsonStringCharRegex.ends_with(R"(\\["/\\bfnrt]|\\u[0-9A-Fa-f]{4}))"));
  EXPECT_EQ(kJsonNumberRegex.size(), 46u);
}

TEST(JsonBuiltins, InstallOrderKindsAndClasses) {
  SchemaDocument doc;
  Lowerer lowerer = builtins_lowerer(doc);
  // The split-literal switch is read once per process, so the expectation
  // follows whatever this process read.
  const bool split = split_literal_terminals_enabled();
  std::vector<std::string> expected = {"JSON_STRING_CHAR"};
  if (split) expected.push_back("JSON_QUOTE");
  for (const char* name : {"JSON_STRING", "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR"}) expected.push_back(name);
  if (split) expected.push_back("JSON_KEY_SUFFIX");
  for (const char* name : {"JSON_INTEGER", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL", "json_array", "json_object",
                           "json_value"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(rule_names(lowerer.rules), expected);
  if (split) {
    EXPECT_EQ(lowerer.terminal_classes.at("JSON_QUOTE"), JsonTerminalPartitionClass::Literal);
  }
  EXPECT_TRUE(lowerer.rules[0].is_terminal && lowerer.rules[0].is_internal);
  EXPECT_FALSE(lowerer.terminal_classes.contains("JSON_STRING_CHAR"));
  using C = JsonTerminalPartitionClass;
  EXPECT_EQ(lowerer.terminal_classes.at("JSON_STRING"), C::Other);
  EXPECT_EQ(lowerer.terminal_classes.at("JSON_ITEM_SEPARATOR"), C::Literal);
  EXPECT_EQ(lowerer.terminal_classes.at("JSON_NULL"), C::Literal);
  EXPECT_EQ(lowerer.terminal_classes.at("JSON_NUMBER"), C::Other);
  EXPECT_EQ(lowerer.current_terminal_class, C::Other);
  EXPECT_EQ(lowerer.fresh_rule_name("schema_ref"), "schema_ref_0");
}

TEST(JsonBuiltins, ValueGrammarAcceptsTheOneLayout) {
  grammar::NamedGrammar g = import("true");
  GrammarMatcher m(g);
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"([1, {"a": true}])", true},
      {"[1,2]", false},
      {R"({"a":1})", false},
      {R"({ "a": 1})", false},
      {"[]", true},
      {"{}", true},
      {"-0", true},
      {"1.5e+10", true},
      {"0.0", true},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {R"("a\/b")", true},
      {R"("\u00e9")", true},
      {"\"\xC3\xA9\"", true},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},  // a surrogate
      {"\"\x01\"", false},
      {"null", true},
      {"nul", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.accepts(c.text), c.accepted) << c.text;
}

TEST(JsonBuiltins, CompatModeNarrowsEscapesAndSplitsKeys) {
  ScopedEnv mode("KESTRIX_JSON_STRING_COMPAT", "1");
  std::optional<grammar::NamedGrammar> g;
  std::thread([&] { g.emplace(import("true")); }).join();
  auto names = rule_names(g->rules);
  for (const char* name : {"JSON_KEY_STRING_CHAR", "JSON_KEY_STRING", "JSON_ADDITIONAL_KEY_STRING_CHAR",
                           "JSON_ADDITIONAL_KEY_STRING"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  GrammarMatcher m(*g);
  EXPECT_FALSE(m.accepts(R"("a\/b")"));
  EXPECT_TRUE(m.accepts(R"("\u001f")"));
  EXPECT_FALSE(m.accepts(R"("\u0041")"));
  EXPECT_TRUE(m.accepts(R"({"k": 1})"));
}

// ---- the registry ---------------------------------------------------------

TEST(JsonLowerer, FreshNamesShareOneCounterAndSkipTakenNames) {
  SchemaDocument doc;
  Lowerer lowerer = builtins_lowerer(doc);
  EXPECT_EQ(lowerer.fresh_rule_name("schema_ref"), "schema_ref_0");
  EXPECT_EQ(lowerer.fresh_rule_name("schema_ref"), "schema_ref_1");
  EXPECT_EQ(lowerer.fresh_rule_name("p"), "p_2");
  lowerer.add_nonterminal_rule("p_4", lit("x"));
  EXPECT_EQ(lowerer.fresh_rule_name("p"), "p_3");
  EXPECT_EQ(lowerer.fresh_rule_name("p"), "p_5");
  EXPECT_EQ(lowerer.next_rule_number, 6u);
}

TEST(JsonLowerer, TerminalClassesJoinAndScopesRestore) {
  SchemaDocument doc;
  Lowerer lowerer = builtins_lowerer(doc);
  using C = JsonTerminalPartitionClass;
  struct Case {
    C first, second, joined;
  } cases[] = {{C::Literal, C::Pattern, C::Pattern}, {C::Other, C::Literal, C::Literal}, {C::Pattern, C::Other, C::Pattern}};
  int i = 0;
  for (const auto& c : cases) {
    std::string name = "T" + std::to_string(i++);
    {
      auto scope = lowerer.terminal_class_scope(c.first);
      lowerer.add_terminal_rule(name, lit("a"));
    }
    {
      auto scope = lowerer.terminal_class_scope(c.second);
      lowerer.add_terminal_rule(name, lit("a"));
    }
    EXPECT_EQ(lowerer.terminal_classes.at(name), c.joined) << name;
  }
  EXPECT_EQ(lowerer.current_terminal_class, C::Other);
  lowerer.add_pattern_terminal_rule_with_partition_key("P", lit("p"), JsonPatternPartitionKey{1, 5, "x", {}});
  EXPECT_EQ(lowerer.terminal_classes.at("P"), C::Pattern);
  EXPECT_EQ(lowerer.pattern_partition_keys.at("P"), (JsonPatternPartitionKey{1, 5, "x", {}}));
  EXPECT_EQ(lowerer.current_terminal_class, C::Other);
  lowerer.add_internal_terminal_rule("I", lit("i"));
  EXPECT_FALSE(lowerer.terminal_classes.contains("I"));
}

TEST(JsonLowerer, PatternKeysOrderFieldByFieldAbsentFirst) {
  using K = JsonPatternPartitionKey;
  EXPECT_LT((K{0, std::nullopt, "z", {}}), (K{0, 0, "a", {}}));
  EXPECT_LT((K{0, 3, std::nullopt, "z"}), (K{0, 3, "", {}}));
  EXPECT_LT((K{0, 9, "b", {}}), (K{1, 0, "a", {}}));
}

TEST(JsonLowerer, FragmentsMergeFoldingEqualRules) {
  SchemaDocument doc;
  Lowerer parent = builtins_lowerer(doc);
  const std::size_t before = parent.rules.size();
  Lowerer child = parent.isolated_fragment_lowerer(1000000000);
  EXPECT_EQ(child.fresh_rule_name("json_frag"), "json_frag_1000000000");
  child.add_nonterminal_rule("json_frag_1000000000", lit("x"));
  {
    auto scope = child.terminal_class_scope(JsonTerminalPartitionClass::Literal);
    child.add_terminal_rule("JSON_NULL", lit("null"));  // an equal copy: folds
  }
  ASSERT_TRUE(parent.append_isolated_rules(std::move(child.rules), child.terminal_classes, child.pattern_partition_keys).ok());
  EXPECT_EQ(parent.rules.size(), before + 1);
  EXPECT_EQ(parent.rules.back().name, "json_frag_1000000000");
  EXPECT_TRUE(parent.used_rule_names.contains("json_frag_1000000000"));

  Lowerer conflicting = parent.isolated_fragment_lowerer(2000000000);
  conflicting.add_terminal_rule("JSON_NULL", lit("nil"));
  auto merged = parent.append_isolated_rules(std::move(conflicting.rules), {}, {});
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error(), R"(isolated JSON Schema lowering produced conflicting rule "JSON_NULL")");

  parent.pattern_partition_keys["K"] = JsonPatternPartitionKey{1, {}, {}, {}};
  auto keyed = parent.append_isolated_rules({}, {}, {{"K", JsonPatternPartitionKey{2, {}, {}, {}}}});
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(keyed.error(), R"(isolated JSON Schema lowering produced conflicting pattern partition key for terminal "K")");
}

TEST(JsonLowerer, ProvenanceInternsOnce) {
  JsonNameProvenanceBuilder builder;
  EXPECT_EQ(Lowerer::intern_json_name_predicate(builder, {}), 0u);
  EXPECT_EQ(Lowerer::intern_json_name_predicate(builder, {}), 0u);
  EXPECT_EQ(builder.predicates.size(), 1u);
  EXPECT_TRUE(Lowerer::record_json_name_rule(builder, "r", {}).ok());
  EXPECT_TRUE(Lowerer::record_json_name_rule(builder, "r", {}).ok());
}

// ---- dispatch and memo ----------------------------------------------------

TEST(JsonStructuralMemo, KeysTellOneFromOnePointZeroButNotMemberOrder) {
  auto key_of = [](const char* text) {
    auto schema = load_schema_at(Json::parse(text), "#/x");
    EXPECT_TRUE(schema.ok());
    StructuralSchemaCacheKey key;
    key.schema = schema.value();
    key.schema.normalize_locations_relative_to("#/x");
    return key;
  };
  EXPECT_FALSE(key_of(R"({"const": 1})") == key_of(R"({"const": 1.0})"));
  EXPECT_NE(structural_key_hash(structural_key_record(key_of(R"({"const": 1})"))),
            structural_key_hash(structural_key_record(key_of(R"({"const": 1.0})"))));
  EXPECT_TRUE(key_of(R"({"const": {"a": 1, "b": 2}})") == key_of(R"({"const": {"b": 2, "a": 1}})"));
}

TEST(JsonStructuralMemo, RepeatedSubschemasLowerOnce) {
  SchemaDocument doc;
  Lowerer lowerer = builtins_lowerer(doc);
  const char* schema = R"({"enum": [1, "a"]})";
  auto a = load_schema_at(Json::parse(schema), "#/properties/a");
  auto b = load_schema_at(Json::parse(schema), "#/properties/b");
  auto ap = load_schema_at(Json::parse(schema), "#/properties/c/additionalProperties");
  ASSERT_TRUE(a.ok() && b.ok() && ap.ok());
  auto first = lowerer.lower_schema(a.value());
  auto second = lowerer.lower_schema(b.value());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(lowerer.memo_hits, 1u);
  EXPECT_EQ(lowerer.memo_misses, 1u);
  ASSERT_TRUE(lowerer.lower_schema(ap.value()).ok());
  EXPECT_EQ(lowerer.memo_misses, 2u);  // another position, another entry
  std::size_t entries = 0;
  for (const auto& [hash, list] : lowerer.structural_memo) entries += list.size();
  EXPECT_EQ(entries, 2u);
}

TEST(JsonStructuralMemo, DisabledMemoLowersEveryCopy) {
  ScopedEnv off("KESTRIX_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO", " TRUE ");
  SchemaDocument doc;
  Lowerer lowerer = builtins_lowerer(doc);
  EXPECT_FALSE(lowerer.structural_memo_enabled);
  auto a = load_schema_at(Json::parse(R"({"const": 1})"), "#/a");
  ASSERT_TRUE(lowerer.lower_schema(a.value()).ok());
  ASSERT_TRUE(lowerer.lower_schema(a.value()).ok());
  EXPECT_EQ(lowerer.memo_hits, 0u);
  EXPECT_EQ(lowerer.memo_misses, 2u);
  EXPECT_TRUE(lowerer.structural_memo.empty());
}

TEST(JsonStructuralMemo, ReenteringTheSameStateIsRefused) {
  SchemaDocument doc;
  Lowerer lowerer = builtins_lowerer(doc);
  auto node = load_schema_at(Json::parse(R"({"const": 1})"), "#/a");
  ASSERT_TRUE(node.ok());
  // The frame a lowering of this node would push, as if it were in progress.
  StructuralSchemaCacheKey key;
  key.schema = node.value();
  key.schema.normalize_locations_relative_to("#/a");
  const std::uint64_t hash = structural_key_hash(structural_key_record(key));
  lowerer.active_frames.push_back(ActiveLoweringFrame{key, hash, 0, "#/a"});
  auto refused = lowerer.lower_schema(node.value());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "#/a: recursive schema constraint revisits an unresolved lowering state; this recursive constraint "
            "specialization is not supported");
  // A reference rule made since the frame was pushed lets the re-entry pass.
  lowerer.ref_rules["#/x"] = "schema_ref_9";
  EXPECT_TRUE(lowerer.lower_schema(node.value()).ok());
}

TEST(JsonLowerSchema, DispatchErrorsCarryTheLocation) {
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"not": {}})", "#: not is only supported for mutually exclusive object-property anyOf branches"},
      {R"({"minLength": 2, "minimum": 0})", "#: untyped schemas with constraints for multiple primitive families are unsupported"},
      {R"({"properties": {"a": {"not": {"type": "null"}}}, "type": "object"})",
       "#/properties/a: not is only supported for mutually exclusive object-property anyOf branches"},
      {R"({"$ref": "#/$defs/missing"})", R"(unsupported or unresolved local $ref "#/$defs/missing")"},
      {R"({"$ref": "other.json#/a"})", R"(only local JSON pointer $ref values are supported, got "other.json#/a")"},
      {R"({"$ref": "https://x.test/s#/a"})",
       R"(only local JSON pointer $ref values are supported, got "https://x.test/s#/a")"},
  };
  for (const auto& c : cases) {
    auto g = schema_to_named_grammar(Json::parse(c.schema));
    ASSERT_FALSE(g.ok()) << c.schema;
    EXPECT_EQ(g.error().message, c.message) << c.schema;
  }
}

TEST(JsonLowerSchema, AcceptedTextsFollowTheSchema) {
  struct Case {
    const char* schema;
    std::vector<const char*> accepted;
    std::vector<const char*> refused;
  } cases[] = {
      {R"({"type": ["integer", "null"]})", {"12", "-3", "null"}, {"1.5", "true", "\"a\""}},
      {R"({"type": "number"})", {"1.5", "7"}, {"null"}},
      {R"({"type": "string"})", {R"("x")"}, {"1"}},
      {R"({"type": []})", {}, {"1", "null"}},
      {R"({"const": 5})", {"5"}, {"5.0", "6"}},
      {R"({"enum": [1, "a", [1, 2], {"k": null, "j": [true]}]})",
       {"1", R"("a")", "[1, 2]", R"({"k": null, "j": [true]})"},
       {"[1,2]", R"({"j": [true], "k": null})", "2"}},
      {R"({"type": "array"})", {"[]", R"([1, "a"])"}, {"{}"}},
      {R"({"type": "object"})", {"{}", R"({"a": [1]})"}, {"[]"}},
      {"false", {}, {"null", "1"}},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})", {}, {"1"}},
  };
  for (const auto& c : cases) {
    auto result = schema_to_named_grammar(Json::parse(c.schema));
    ASSERT_TRUE(result.ok()) << c.schema << ": " << result.error().message;
    GrammarMatcher m(result.value());
    for (const char* text : c.accepted) EXPECT_TRUE(m.accepts(text)) << c.schema << " " << text;
    for (const char* text : c.refused) EXPECT_FALSE(m.accepts(text)) << c.schema << " " << text;
  }
}

// ---- references -----------------------------------------------------------

TEST(JsonLowerRef, ReferencesShareOneRuleAndCyclesEnd) {
  SchemaDocument doc = load(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"},
                                          "n": {"type": "null"}}, "type": "null"})");
  Lowerer lowerer = builtins_lowerer(doc);
  auto first = lowerer.lower_ref("#/$defs/n");
  auto again = lowerer.lower_ref("#/$defs/n");
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first.value(), r("schema_ref_0"));
  EXPECT_EQ(again.value(), r("schema_ref_0"));
  EXPECT_EQ(lowerer.rules.back().name, "schema_ref_0");
  EXPECT_EQ(lowerer.rules.back().expr, r("JSON_NULL"));
  // a -> b -> a: the second visit of a finds its rule under construction.
  auto cycle = lowerer.lower_ref("#/$defs/a");
  ASSERT_TRUE(cycle.ok());
  EXPECT_EQ(cycle.value(), r("schema_ref_1"));
  EXPECT_EQ(lowerer.ref_rules.at("#/$defs/b"), "schema_ref_2");
  // The target of b is lowered (and its rule added) before a's rule.
  EXPECT_EQ(lowerer.rules[lowerer.rules.size() - 2].name, "schema_ref_2");
  EXPECT_EQ(lowerer.rules.back().expr, r("schema_ref_2"));
}

TEST(JsonLowerRef, NormalisationKeepsLocalTextsAsWritten) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"#", true}, {"#/$defs/a", true}, {"#item", true}, {"https://x.test/s.json#", true},
               {"", false}, {"s.json#/a", false}, {"https://x.test/s#/a", false}};
  for (const auto& c : cases) EXPECT_EQ(normalize_local_ref(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(normalize_local_ref("").error(), R"(only local JSON pointer $ref values are supported, got "")");
}

// ---- finishing ------------------------------------------------------------

TEST(JsonFinish, RootAndStartRulesComeLast) {
  SchemaDocument doc = load(R"({"type": "array", "$defs": {"x": {"$ref": "#"}}})");
  auto g = lower_document_with_runtime_pruning(doc, JsonSchemaConfig{}, false, false);
  ASSERT_TRUE(g.ok());
  const auto& rules = g.value().grammar.rules;
  ASSERT_GE(rules.size(), 2u);
  EXPECT_EQ(rules.back().name, "start");
  EXPECT_EQ(rules.back().expr, r("schema_root_0"));
  EXPECT_EQ(rules[rules.size() - 2].name, "schema_root_0");
  EXPECT_EQ(g.value().grammar.start, "start");
  // Without pruning every builtin stays.
  EXPECT_EQ(rules.size(), split_literal_terminals_enabled() ? 15u : 13u);
  EXPECT_EQ(g.value().grammar.terminal_lexer_partitions.at("JSON_BOOL"), "json_literals");
  EXPECT_EQ(g.value().grammar.terminal_lexer_partitions.at("JSON_NUMBER"), "json_other");
  EXPECT_FALSE(g.value().grammar.terminal_lexer_partitions.contains("JSON_STRING_CHAR"));
  EXPECT_EQ(g.value().grammar.literal_lexer_partitions.at("["), "json_literals");
}

TEST(JsonFinish, PruningKeepsWhatStartReachesInOrder) {
  struct Case {
    const char* schema;
    std::vector<std::string> rules;
  } cases[] = {
      {R"({"type": "null"})", {"JSON_NULL", "schema_root_0", "start"}},
      {R"({"type": ["boolean", "null"]})", {"JSON_BOOL", "JSON_NULL", "schema_root_0", "start"}},
      {"true",
       {"JSON_STRING_CHAR", "JSON_STRING", "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR", "JSON_NUMBER", "JSON_BOOL",
        "JSON_NULL", "json_array", "json_object", "json_value", "schema_root_0", "start"}},
      // With split literal terminals the key-colon of the object value
      // reaches the key separator.
      {R"({"$defs": {"l": {"enum": [null, {"$ref": "#"}]}}, "$ref": "#/$defs/l"})",
       split_literal_terminals_enabled()
           ? std::vector<std::string>{"JSON_KEY_SEPARATOR", "schema_ref_1", "schema_root_0", "start"}
           : std::vector<std::string>{"schema_ref_1", "schema_root_0", "start"}},
  };
  for (const auto& c : cases) {
    SchemaDocument doc = load(c.schema);
    auto g = lower_document_with_runtime_pruning(doc, JsonSchemaConfig{}, false, true);
    ASSERT_TRUE(g.ok()) << c.schema << ": " << g.error().message;
    EXPECT_EQ(rule_names(g.value().grammar.rules), c.rules) << c.schema;
  }
}

TEST(JsonFinish, ReferencesWalkEveryChild) {
  std::vector<std::string> out;
  references(seq({r("a"), GrammarExpr::quantified(choice({r("b"), lit("x")}), grammar::Quantifier::optional()),
                  GrammarExpr::subtract(r("c"), GrammarExpr::group(r("a")))}),
             out);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c", "a"}));
}

// ---- partition classes ----------------------------------------------------

TEST(JsonPartitionClasses, EqualExpressionsShareOnePartition) {
  using C = JsonTerminalPartitionClass;
  auto terminal = [](std::string name, std::string body) {
    return NamedRule{std::move(name), lit(std::move(body)), true, false};
  };
  std::vector<NamedRule> rules = {terminal("L", "x"), terminal("P", "x"), terminal("O", "o"),
                                  terminal("Q", "q"), terminal("Q2", "q"), terminal("U", "u"),
                                  NamedRule{"I", lit("i"), true, true}};
  std::map<std::string, lexer::Expr> resolved;
  for (const auto& rule : rules) {
    auto e = grammar::resolve_terminal_subexpressions(rules, {rule.expr});
    ASSERT_TRUE(e.ok());
    resolved.emplace(rule.name, std::move(e.value()[0]));
  }
  std::map<std::string, C> classes = {{"L", C::Literal}, {"P", C::Pattern}, {"Q", C::Pattern}, {"Q2", C::Pattern},
                                      {"U", C::Pattern}};
  std::map<std::string, JsonPatternPartitionKey> keys;
  // Eleven keys so that family 10 sorts before family 2 by name.
  for (std::uint64_t i = 0; i < 11; ++i) keys["gone_" + std::to_string(i)] = JsonPatternPartitionKey{i, {}, {}, {}};
  keys["Q"] = JsonPatternPartitionKey{2, {}, {}, {}};
  keys["Q2"] = JsonPatternPartitionKey{10, {}, {}, {}};
  auto out = build_json_lexer_partition_classes(rules, resolved, classes, keys);
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"L", "json_patterns"},
                                                     {"P", "json_patterns"},
                                                     {"O", "json_other"},
                                                     {"Q", "json_pattern_family_10"},
                                                     {"Q2", "json_pattern_family_10"},
                                                     {"U", "json_patterns"}}));
}

}  // namespace
}  // namespace kestrix::json_schema

namespace kestrix::json_schema {
namespace {

// ---- repeated single-byte terminal hazards --------------------------------

struct HazardCase {
  const char* terminal_regex;
  grammar::Quantifier repeat;
  std::size_t hazards;
};

std::vector<RepeatedSingleByteTerminalHazard> hazards_of(const std::vector<NamedRule>& rules) {
  grammar::NamedGrammar g;
  g.rules = rules;
  g.start = "start";
  auto resolved = grammar::resolved_named_terminal_exprs(g.rules);
  EXPECT_TRUE(resolved.ok());
  return find_repeated_single_byte_terminal_hazards(g, resolved.value());
}

TEST(JsonSingleByteHazards, OnlyWideRepeatsOfSingleByteTerminalsWarn) {
  using Q = grammar::Quantifier;
  const HazardCase cases[] = {
      {"a", Q::zero_or_more(), 0},         // one alphanumeric byte is not enough
      {",", Q::one_or_more(), 1},          // a problematic byte
      {"[a-z]", Q::zero_or_more(), 1},     // 26 alphanumeric bytes
      {"[a-z]+", Q::zero_or_more(), 0},    // matches runs: no single-byte bytes
      {"[a-z]", Q::range(1, 9), 0},        // not a wide repeat
      {"[a-z]", Q::range(1, 10), 1},
      {"[a-z]", Q::range(3, std::nullopt), 1},
      {"[a-z]", Q::optional(), 0},
  };
  for (const auto& c : cases) {
    std::vector<NamedRule> rules = {
        {"T", GrammarExpr::pattern(c.terminal_regex), true, false},
        {"start", GrammarExpr::quantified(r("T"), c.repeat), false, false},
    };
    EXPECT_EQ(hazards_of(rules).size(), c.hazards) << c.terminal_regex;
  }
}

TEST(JsonSingleByteHazards, SitesAreDirectPublicReferencesOnly) {
  using Q = grammar::Quantifier;
  std::vector<NamedRule> rules = {
      {"C", lit(":"), true, false},
      {"I", lit(":"), true, true},
      {"wrap", r("C"), false, false},
      {"start",
       seq({GrammarExpr::quantified(GrammarExpr::group(r("C")), Q::one_or_more()),
            GrammarExpr::quantified(r("I"), Q::one_or_more()), GrammarExpr::quantified(r("wrap"), Q::one_or_more()),
            GrammarExpr::quantified(r("C"), Q::range(1, 10))}),
       false, false},
  };
  auto hazards = hazards_of(rules);
  ASSERT_EQ(hazards.size(), 2u);
  EXPECT_EQ(repeated_single_byte_warning_line(hazards[1]),
            "[kestrix/warn][json_schema_repeated_single_byte_terminal] nonterminal=\"start\" terminal=\"C\" "
            "repeat={1,10} alphanumeric_single_byte_count=0 alphanumeric_bytes=\"\" problematic_bytes=\":\" "
            "warning=\"repeating a single-byte-like terminal at grammar level can create pathological "
            "token-internal terminal paths; prefer a wider terminal or grammar-level chunking\"\n");
  EXPECT_EQ(format_warning_bytes({'\t', '\n', '"', '\\', 0x7F, 0x01, 'a'}), "\\t\\n\"\\\\x7f\\x01a");
}

}  // namespace
}  // namespace kestrix::json_schema

namespace kestrix::json_schema {
namespace {

TEST(JsonLowerSchema, ProgrammaticValuesWrapEachValuePosition) {
  SchemaDocument doc;
  Lowerer lowerer = builtins_lowerer(doc);
  lowerer.config.programmatic_values = 1;
  lowerer.config.programmatic_value_token = 7;
  auto plain = lowerer.lower_value_schema(Schema::make_true("#/a"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), r("programmatic_schema_value_0"));
  EXPECT_EQ(lowerer.rules.back().expr, GrammarExpr::choice({r("json_value"), GrammarExpr::special_token(7)}));

  lowerer.config.programmatic_conditionals = 1;
  lowerer.config.programmatic_condition_token = 9;
  ASSERT_TRUE(lowerer.lower_value_schema(Schema::make_true("#/b")).ok());
  const auto* alternatives = lowerer.rules.back().expr.as<grammar::gx::Choice>();
  ASSERT_NE(alternatives, nullptr);
  ASSERT_EQ(alternatives->items.size(), 4u);
  EXPECT_EQ(alternatives->items[2],
            seq({GrammarExpr::special_token(9), GrammarExpr::pattern("[ \\t\\n\\r]*\\?[ \\t\\n\\r]*"),
                 r("programmatic_schema_value_1"), GrammarExpr::pattern("[ \\t\\n\\r]*:[ \\t\\n\\r]*"),
                 r("programmatic_schema_value_1")}));

  lowerer.config.programmatic_values = 0;
  EXPECT_EQ(lowerer.lower_value_schema(Schema::make_true("#/c")).value(), r("json_value"));
}

TEST(JsonFinish, ProfileLinesFollowTheirSwitches) {
  struct Case {
    const char* variable;
    bool finish_line;
    bool summary_lines;
  } cases[] = {
      {"KESTRIX_PROFILE_COMPILE", true, true},
      {"KESTRIX_PROFILE_COMPILE_SUMMARY", false, true},
      {"KESTRIX_PROFILE_DYNAMIC_TOP", true, false},
  };
  SchemaDocument doc = load(R"({"type": "null"})");
  for (const auto& c : cases) {
    ScopedEnv a("KESTRIX_PROFILE_COMPILE", std::nullopt);
    ScopedEnv b("KESTRIX_PROFILE_COMPILE_SUMMARY", std::nullopt);
    ScopedEnv d("KESTRIX_PROFILE_DYNAMIC_TOP", std::nullopt);
    ScopedEnv on(c.variable, "");  // presence alone counts, the empty value too
    ::testing::internal::CaptureStderr();
    auto g = lower_document_with_runtime_pruning(doc, JsonSchemaConfig{}, false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(err.find("[kestrix/profile][json_schema_lower_finish] root_lower_ms=") != std::string::npos,
              c.finish_line)
        << c.variable;
    EXPECT_EQ(err.find("[kestrix/profile][json_schema_lower_document] setup_ms=") != std::string::npos,
              c.finish_line)
        << c.variable;
    EXPECT_EQ(err.find("[kestrix/profile][json_schema_structural_memo] hits=0 misses=1 entries=1\n") !=
                  std::string::npos,
              c.summary_lines)
        << c.variable;
    EXPECT_EQ(err.find("[kestrix/profile][fixed_object_lower] calls=0 total_items=0 template_hits=0 "
                       "template_misses=0 shapes=[]\n") != std::string::npos,
              c.summary_lines)
        << c.variable;
  }
  // A failing lowering prints nothing.
  ScopedEnv on("KESTRIX_PROFILE_COMPILE", "1");
  SchemaDocument bad = load(R"({"not": {}})");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lower_document_with_runtime_pruning(bad, JsonSchemaConfig{}, false, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kestrix::json_schema

namespace kestrix::json_schema {
namespace {

TEST(JsonLowerDocument, ReferenceTargetsLetLaterEntriesWin) {
  SchemaDocument doc;
  doc.root = Schema::make_true("#");
  doc.definitions.push_back({"#/$defs/a", Schema::make_false("#/$defs/a")});
  doc.id_aliases.push_back({"#/$defs/a", Schema::make_true("#/$defs/a")});
  doc.id_aliases.push_back({"#", Schema::make_false("#/x")});
  Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, true);
  ASSERT_EQ(lowerer.ref_targets.size(), 2u);
  EXPECT_EQ(lowerer.ref_targets.at("#/$defs/a"), &doc.id_aliases[0].schema);
  EXPECT_EQ(lowerer.ref_targets.at("#"), &doc.root);
  EXPECT_NE(lowerer.name_provenance, nullptr);
  EXPECT_EQ(lowerer.next_rule_number, 0u);
  EXPECT_TRUE(lowerer.rules.empty());
}

}  // namespace
}  // namespace kestrix::json_schema

namespace kestrix::json_schema {
namespace {

std::string reference_chain(int length) {
  std::string defs;
  for (int i = 0; i + 1 < length; ++i) defs += fmt::format(R"("d{}": {{"$ref": "#/$defs/d{}"}}, )", i, i + 1);
  defs += fmt::format(R"("d{}": {{"type": "null"}})", length - 1);
  return R"({"$defs": {)" + defs + R"(}, "$ref": "#/$defs/d0"})";
}

TEST(JsonLowerRef, LongReferenceChainsAreRefusedNotACrash) {
  auto ok = schema_to_named_grammar(Json::parse(reference_chain(400)));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_TRUE(GrammarMatcher(ok.value()).accepts("null"));
  auto deep = schema_to_named_grammar(Json::parse(reference_chain(5000)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message,
            "#/$defs/d511: schema lowering nests deeper than 512 levels (reference chains included)");
}

}  // namespace
}  // namespace kestrix::json_schema

namespace kestrix::json_schema {
namespace {

TEST(JsonStringChecks, PatternsSearchAndLengthsCountScalars) {
  auto with = [](std::uint64_t min, std::optional<std::uint64_t> max, std::optional<std::string> pattern) {
    StringSchema s;
    s.min_length = min;
    s.max_length = max;
    s.pattern = std::move(pattern);
    return s;
  };
  struct Case {
    Json value;
    StringSchema schema;
    bool holds;
  } cases[] = {
      {"ab", with(2, std::nullopt, std::nullopt), true},
      {"a", with(2, std::nullopt, std::nullopt), false},
      {"\xC3\xA9", with(0, 1, std::nullopt), true},  // one scalar, two bytes
      {"abc", with(0, 2, std::nullopt), false},
      {"ab", with(0, std::nullopt, "^a"), true},
      {"ba", with(0, std::nullopt, "^a"), false},
      {"abc", with(0, std::nullopt, "b"), true},
      {"abc", with(9, std::nullopt, "b"), false},  // the pattern matches, the length does not
      {"abc", with(0, 2, "b"), false},
      {"ab", with(0, 2, "b"), true},
      {"ac", with(0, 2, "b"), false},
      {5, with(9, std::nullopt, std::nullopt), true},
  };
  for (const auto& c : cases) {
    auto got = string_value_satisfies_schema(c.value, c.schema);
    ASSERT_TRUE(got.ok()) << c.value.dump();
    EXPECT_EQ(got.value(), c.holds) << c.value.dump() << " " << c.schema.pattern.value_or("-");
  }
  auto bad = string_value_satisfies_schema("x", with(0, std::nullopt, "("));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with(R"(invalid string pattern "(": )")) << bad.error().message;
  auto bad_key = property_name_matches_pattern("[", "x");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_TRUE(bad_key.error().message.starts_with(R"(invalid patternProperties regex "[": )")) << bad_key.error().message;
  EXPECT_TRUE(property_name_matches_pattern("^x-", "x-a").value());
  EXPECT_FALSE(property_name_matches_pattern("^x-", "a-x-").value());
}

}  // namespace
}  // namespace kestrix::json_schema
