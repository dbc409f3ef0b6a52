// Object bodies as automata and prefix chains: the cutting of members into
// edge symbols, the grouped and ungrouped fixed-object automata with their
// template cache, and the large-object chains and key trie. Languages are
// checked on whole object texts by expanding every automaton rule into plain
// rules (one per state) and running the slow grammar matcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/object_items.h"
#include "support/env_guard.h"
#include "support/grammar_matcher.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
namespace gx = grammar::gx;

// Standard-mode key-colons are regex terminals; with split literal
// terminals on they are sequences. Both match the same text.
struct Fixture {
  explicit Fixture(JsonSchemaConfig c = {}, const char* schema = R"({"type": "object"})")
      : doc(load_document(Json::parse(schema)).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, c, false)) {
    lowerer.install_json_builtins();
  }
  SchemaDocument doc;
  Lowerer lowerer;

  // A property `name` with an integer (or string) value.
  ObjectItem item(const std::string& name, bool required, const char* value = "JSON_INTEGER",
                  bool at_least_one = false, bool at_most_one = false) {
    ObjectItem out;
    out.name = name;
    out.first_member = seq({lowerer.lower_literal_key_colon_with_prefix("", name), r(value)});
    out.later_member = seq({lowerer.lower_literal_key_colon_with_prefix(", ", name), r(value)});
    out.required = required;
    out.at_least_one_member = at_least_one;
    out.at_most_one_member = at_most_one;
    return out;
  }

  const GrammarExpr* body(const std::string& name) const {
    for (const auto& rule : lowerer.rules) {
      if (rule.name == name) return &rule.expr;
    }
    return nullptr;
  }

  // The grammar of `object` with every automaton rule written as one rule
  // per state: a state is the choice of (label, next state) pairs, its
  // epsilon targets, and the empty expression when it accepts.
  grammar::NamedGrammar grammar_of(const GrammarExpr& object) const {
    grammar::NamedGrammar g;
    for (const auto& rule : lowerer.rules) {
      const auto* automaton = rule.expr.as<gx::Automaton>();
      if (automaton == nullptr) {
        g.rules.push_back(rule);
        continue;
      }
      const grammar::ExprNFA& a = *automaton->nfa;
      auto state = [&](std::uint32_t s) { return rule.name + "__state" + std::to_string(s); };
      std::vector<GrammarExpr> starts;
      for (std::uint32_t s : a.nfa.start_states) starts.push_back(r(state(s)));
      g.rules.push_back({rule.name, choice(std::move(starts)), false, false});
      for (std::uint32_t s = 0; s < a.nfa.states.size(); ++s) {
        const auto& st = a.nfa.states[s];
        std::vector<GrammarExpr> alternatives;
        if (st.is_accepting) alternatives.push_back(GrammarExpr::epsilon());
        for (std::uint32_t t : st.epsilons) alternatives.push_back(r(state(t)));
        for (const auto& [label, targets] : st.transitions) {
          for (std::uint32_t t : targets) {
            alternatives.push_back(GrammarExpr::sequence({a.symbols[static_cast<std::size_t>(label)], r(state(t))}));
          }
        }
        g.rules.push_back({state(s), GrammarExpr::choice(std::move(alternatives)), false, false});
      }
    }
    g.rules.push_back({"start", object, false, false});
    g.start = "start";
    return g;
  }

  // Texts accepted and rejected by `object`.
  void expect_language(const GrammarExpr& object, const std::vector<std::string>& accepted,
                       const std::vector<std::string>& rejected) const {
    grammar::NamedGrammar g = grammar_of(object);
    testing::GrammarMatcher m(g);
    for (const auto& text : accepted) EXPECT_TRUE(m.accepts(text)) << "should accept " << text;
    for (const auto& text : rejected) EXPECT_FALSE(m.accepts(text)) << "should reject " << text;
  }

  std::string rule_of(const GrammarExpr& object) const {
    const auto* s = object.as<gx::Sequence>();
    if (s == nullptr || s->items.size() != 3) return "";
    const auto* ref = s->items[1].as<gx::Ref>();
    return ref ? ref->name : "";
  }
};

// A free member "zz": integer, without separator.
GrammarExpr extra_pair() { return seq({lit("\"zz\": "), r("JSON_INTEGER")}); }

TEST(MemberSymbolPaths, PairSplits) {
  const GrammarExpr k = lit("\"k\": ");
  struct Case {
    const char* what;
    GrammarExpr pair;
    GrammarExpr key, value;
  };
  const std::vector<Case> cases = {
      {"two items", GrammarExpr::sequence({k, r("V")}), k, r("V")},
      {"three items", GrammarExpr::sequence({k, r("A"), r("B")}), k, GrammarExpr::sequence({r("A"), r("B")})},
      {"not a sequence", r("P"), r("P"), GrammarExpr::epsilon()},
      {"one item", GrammarExpr::sequence({k}), GrammarExpr::sequence({k}), GrammarExpr::epsilon()},
  };
  for (const auto& c : cases) {
    auto [key, value] = Lowerer::split_object_pair_symbols(c.pair);
    EXPECT_EQ(key, c.key) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
  }
  auto alternatives = Lowerer::split_object_pair_symbol_paths(
      GrammarExpr::choice({GrammarExpr::sequence({k, r("A")}), r("P")}));
  ASSERT_EQ(alternatives.size(), 2u);
  EXPECT_EQ(alternatives[0].second, r("A"));
  EXPECT_EQ(alternatives[1].first, r("P"));
  EXPECT_TRUE(Lowerer::split_object_pair_symbol_paths(GrammarExpr::choice({})).empty());
}

TEST(MemberSymbolPaths, KeyCuts) {
  const GrammarExpr structured = GrammarExpr::sequence({r("JSON_QUOTE"), lit("key"), r("JSON_KEY_SUFFIX")});
  struct Case {
    const char* what;
    GrammarExpr key;
    std::vector<GrammarExpr> want;
  };
  const std::vector<Case> cases = {
      {"long literal", lit("\"ab\": "), {lit("\""), lit("ab\": ")}},
      {"one byte", lit("x"), {lit("x")}},
      {"reference", r("KEY"), {r("KEY")}},
      {"regex", GrammarExpr::pattern("\"a\": "), {GrammarExpr::pattern("\"a\": ")}},
      {"split literal key", GrammarExpr::sequence({structured, GrammarExpr::sequence({r("X")})}),
       {r("JSON_QUOTE"), lit("key"), r("JSON_KEY_SUFFIX"), r("X")}},
      // Held whole: its alternatives become parallel edges when laid.
      {"shared additional choice", GrammarExpr::choice({r("JSON_ADDITIONAL_KEY_COLON_SHARED"), lit("\"a\": ")}),
       {GrammarExpr::choice({r("JSON_ADDITIONAL_KEY_COLON_SHARED"), lit("\"a\": ")})}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lowerer::split_literal_key_symbol(c.key), c.want) << c.what;
  EXPECT_EQ(Lowerer::object_pair_path_symbols(lit("ab"), r("V")),
            (std::vector<GrammarExpr>{lit("a"), lit("b"), r("V")}));
}

TEST(MemberSymbolPaths, ParallelKeyColonLabels) {
  auto alternatives = [](std::size_t count, GrammarExpr shared) {
    std::vector<GrammarExpr> out{std::move(shared)};
    for (std::size_t i = 1; i < count; ++i) out.push_back(lit("\"k" + std::to_string(i) + "\": "));
    return GrammarExpr::choice(std::move(out));
  };
  const GrammarExpr excluded = GrammarExpr::subtract(r("json_additional_excluded_key_colon_shared"), r("X"));
  struct Case {
    const char* what;
    GrammarExpr symbol;
    std::size_t labels;
  };
  const std::vector<Case> cases = {
      {"empty choice", GrammarExpr::choice({}), 0},
      {"shared base, 32 alternatives", alternatives(32, r("JSON_ADDITIONAL_KEY_COLON_SHARED")), 32},
      {"shared base, 33 alternatives", alternatives(33, r("JSON_ADDITIONAL_KEY_COLON_SHARED")), 1},
      {"excluded add-back", alternatives(3, r("json_additional_excluded_key_colon_shared")), 3},
      {"exclusion of the add-back", alternatives(2, excluded), 2},
      {"plain choice", alternatives(3, lit("\"z\": ")), 1},
      {"not a choice", r("JSON_ADDITIONAL_KEY_COLON_SHARED"), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lowerer::split_additional_key_colon_transition(c.symbol).size(), c.labels) << c.what;
  }
}

TEST(MemberSymbolPaths, LayingPaths) {
  if (split_literal_terminals_enabled()) GTEST_SKIP() << "split literal terminals are on in this process";
  {
    grammar::ExprNfaBuilder b;
    const std::uint32_t to = b.add_state();
    Lowerer::add_expr_nfa_symbol_path(b, 0, {r("A"), r("B"), r("C")}, to);
    EXPECT_EQ(b.nfa.states.size(), 4u);  // initial, `to`, two intermediates
    std::size_t edges = 0;
    for (const auto& s : b.nfa.states) {
      for (const auto& [label, targets] : s.transitions) edges += targets.size();
    }
    EXPECT_EQ(edges, 3u);
    EXPECT_EQ(b.symbols(), (std::vector<GrammarExpr>{r("A"), r("B"), r("C")}));
  }
  {
    grammar::ExprNfaBuilder b;
    const std::uint32_t to = b.add_state();
    Lowerer::add_expr_nfa_symbol_path(b, 0, {}, to);
    EXPECT_EQ(b.nfa.states[0].epsilons, (std::vector<std::uint32_t>{to}));
  }
  {
    // The empty choice lays no edge: nothing after it is reachable.
    grammar::ExprNfaBuilder b;
    const std::uint32_t to = b.add_state();
    Lowerer::add_expr_nfa_symbol_path(b, 0, {r("A"), GrammarExpr::choice({}), r("C")}, to);
    EXPECT_EQ(b.symbols(), (std::vector<GrammarExpr>{r("A"), r("C")}));
    EXPECT_EQ(b.nfa.states[0].transitions.size(), 1u);
    const std::uint32_t mid = b.nfa.states[0].transitions.begin()->second[0];
    EXPECT_TRUE(b.nfa.states[mid].transitions.empty());
  }
}

TEST(MemberSymbolPaths, StructuredKeySpellings) {
  const GrammarExpr key_a = GrammarExpr::sequence({r("JSON_QUOTE"), lit("a"), r("JSON_KEY_SUFFIX")});
  const GrammarExpr key_b = GrammarExpr::sequence({r("JSON_QUOTE"), lit("b"), r("JSON_KEY_SUFFIX")});
  EXPECT_FALSE(Lowerer::structured_literal_key_symbol_paths(lit("\"a\": ")).has_value());
  auto paths = Lowerer::structured_literal_key_symbol_paths(
      GrammarExpr::sequence({r("JSON_ITEM_SEPARATOR"), GrammarExpr::choice({key_a, key_b, r("OTHER")})}));
  ASSERT_TRUE(paths.has_value());
  const std::vector<std::vector<GrammarExpr>> want = {
      {r("JSON_ITEM_SEPARATOR"), r("JSON_QUOTE"), lit("a"), r("JSON_KEY_SUFFIX")},
      {r("JSON_ITEM_SEPARATOR"), r("JSON_QUOTE"), lit("b"), r("JSON_KEY_SUFFIX")},
      {r("JSON_ITEM_SEPARATOR"), r("OTHER")},
  };
  EXPECT_EQ(*paths, want);
}

TEST(UngroupedFixedObject, ClosedLanguages) {
  Fixture f;
  {
    auto object = f.lowerer.lower_fixed_object_body_exprnfa({}, std::nullopt, false, false);
    ASSERT_TRUE(object.ok());
    f.expect_language(object.value(), {"{}"}, {"{, }", "{\"zz\": 1}"});
  }
  {
    auto object = f.lowerer.lower_fixed_object_body_exprnfa(
        {f.item("a", false), f.item("x", true), f.item("y", false, "JSON_STRING"), f.item("b", false)}, std::nullopt,
        false, false);
    ASSERT_TRUE(object.ok());
    EXPECT_EQ(f.rule_of(object.value()).rfind("json_closed_object_body_", 0), 0u);
    f.expect_language(object.value(),
                      {R"({"x": 1})", R"({"a": 2, "x": 1})", R"({"x": 1, "y": "s"})", R"({"x": 1, "b": 3})",
                       R"({"a": 2, "x": 1, "y": "s", "b": 3})"},
                      {"{}", R"({"a": 2})", R"({"y": "s", "x": 1})", R"({"x": 1, "x": 1})", R"({"x": 1,"y": "s"})",
                       R"({"x": 1, "b": 3, "y": "s"})", R"({"x": 1, "y": 2})", R"({"x": 1, "zz": 1})"});
  }
  {
    auto object = f.lowerer.lower_fixed_object_body_exprnfa({f.item("a", false), f.item("b", false)}, std::nullopt,
                                                            false, false);
    ASSERT_TRUE(object.ok());
    f.expect_language(object.value(), {"{}", R"({"a": 1})", R"({"b": 1})", R"({"a": 1, "b": 2})"},
                      {R"({"b": 1, "a": 2})", "{, }"});
  }
}

TEST(UngroupedFixedObject, OpenLanguages) {
  Fixture f;
  struct Case {
    const char* what;
    std::vector<bool> required;
    std::vector<std::string> accepted, rejected;
  };
  const std::vector<Case> cases = {
      {"all optional",
       {false, false},
       {"{}", R"({"a": 1})", R"({"zz": 1})", R"({"a": 1, "zz": 2})", R"({"b": 1, "zz": 2, "zz": 3})",
        R"({"a": 1, "b": 2, "zz": 3})"},
       {R"({"zz": 1, "a": 2})", R"({"b": 1, "a": 2})", R"({, "zz": 1})"}},
      {"all required",
       {true, true},
       {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2, "zz": 3})"},
       {"{}", R"({"zz": 1})", R"({"a": 1, "zz": 3})", R"({"a": 1, "zz": 3, "b": 2})"}},
      {"required after optional",
       {false, true},
       {R"({"b": 2})", R"({"a": 1, "b": 2, "zz": 3, "zz": 4})", R"({"b": 2, "zz": 3})"},
       {"{}", R"({"a": 1})", R"({"a": 1, "zz": 3})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = f.lowerer.lower_fixed_object_body_exprnfa({f.item("a", c.required[0]), f.item("b", c.required[1])},
                                                            extra_pair(), false, false);
    ASSERT_TRUE(object.ok());
    f.expect_language(object.value(), c.accepted, c.rejected);
  }
  // Open objects are never cached.
  EXPECT_TRUE(f.lowerer.fixed_object_templates.empty());
}

// The additional key-colon of an object whose document also names "beta"
// elsewhere: the shared base less the document names, with "beta" added
// back. Its alternatives are laid as parallel edges; the language is that of
// the key-colon as a whole.
TEST(UngroupedFixedObject, SharedAdditionalKeyColonMembers) {
  for (const char* sharing : {"1", "0"}) {
    SCOPED_TRACE(sharing);
    testing::ScopedEnv env("KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK", sharing);
    Fixture f({}, R"({"type": "object", "properties": {"alpha": {}, "beta": {}}})");
    auto key_colon = f.lowerer.lower_additional_key_colon({"alpha"}, {});
    ASSERT_TRUE(key_colon.ok()) << key_colon.error().message;
    auto object = f.lowerer.lower_fixed_object_body_exprnfa(
        {f.item("alpha", false)}, seq({key_colon.value(), r("json_value")}), false, false);
    ASSERT_TRUE(object.ok());
    f.expect_language(object.value(),
                      {"{}", R"({"alpha": 1, "beta": 2})", R"({"beta": [], "zzz": {}})", R"({"alpha": 1, "zzz": true})"},
                      {R"({"alpha": 1, "alpha": 2})", R"({"zzz": 1, "alpha": 2})", R"({"beta": 1,"zzz": 2})"});
    if (std::string(sharing) == "0") {
      // The add-back spelled out in place: the base is an edge of its own.
      const auto& symbols = f.body(f.rule_of(object.value()))->as<gx::Automaton>()->nfa->symbols;
      EXPECT_NE(std::find(symbols.begin(), symbols.end(), r("JSON_ADDITIONAL_KEY_COLON_SHARED")), symbols.end());
    }
  }
}

// The per-object detail line needs the value "1" exactly.
TEST(FixedObjectProfile, DetailLineNeedsTheExactValue) {
  testing::ScopedEnv env("KESTRIX_PROFILE_FIXED_OBJECT_DETAIL", "1 ");
  Fixture f;
  f.lowerer.fixed_object_profile = FixedObjectProfile{};
  std::vector<ObjectItem> items;
  for (int i = 0; i < 200; ++i) items.push_back(f.item("p" + std::to_string(i), i % 7 == 0));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(f.lowerer.lower_fixed_object_body_exprnfa(items, std::nullopt, false, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("fixed_object_slow"), std::string::npos);
  EXPECT_EQ(f.lowerer.fixed_object_profile->template_misses, 1u);
}

TEST(GroupedFixedObject, Languages) {
  Fixture f;
  struct Case {
    const char* what;
    std::vector<ObjectItem> items;
    bool extra, at_least_one, exactly_one;
    std::vector<std::string> accepted, rejected;
  };
  const std::vector<Case> cases = {
      {"exactly one of two",
       {f.item("a", false, "JSON_INTEGER", false, true), f.item("b", false, "JSON_INTEGER", false, true)},
       false, false, true,
       {R"({"a": 1})", R"({"b": 1})"},
       {"{}", R"({"a": 1, "b": 2})"}},
      {"at most one of two among others",
       {f.item("a", false, "JSON_INTEGER", false, true), f.item("c", true), f.item("b", false, "JSON_INTEGER", false, true)},
       false, false, false,
       {R"({"c": 1})", R"({"a": 1, "c": 1})", R"({"c": 1, "b": 1})"},
       {R"({"a": 1, "c": 1, "b": 1})", "{}"}},
      {"at least one, open",
       {f.item("a", false, "JSON_INTEGER", true, false), f.item("b", false)},
       true, true, false,
       {R"({"a": 1})", R"({"a": 1, "b": 2, "zz": 3})"},
       {"{}", R"({"b": 2})", R"({"zz": 3})", R"({"b": 2, "zz": 3})"}},
      {"exactly one without at-most-one members",
       {f.item("a", false, "JSON_INTEGER", true, false)},
       false, false, true,
       {},
       {"{}", R"({"a": 1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = f.lowerer.lower_fixed_object_body_exprnfa(
        c.items, c.extra ? std::optional<GrammarExpr>(extra_pair()) : std::nullopt, c.at_least_one, c.exactly_one);
    ASSERT_TRUE(object.ok());
    f.expect_language(object.value(), c.accepted, c.rejected);
  }
}

TEST(GroupedFixedObject, NoGroupFlagsTakesTheUngroupedRoad) {
  Fixture f;
  auto object = f.lowerer.lower_fixed_object_body_exprnfa({f.item("a", false)}, std::nullopt, true, true);
  ASSERT_TRUE(object.ok());
  f.expect_language(object.value(), {"{}", R"({"a": 1})"}, {});
  EXPECT_EQ(f.lowerer.fixed_object_templates.size(), 1u);
}

TEST(FixedObjectTemplates, SameShapeReusesTheAutomaton) {
  Fixture f;
  f.lowerer.fixed_object_profile = FixedObjectProfile{};
  auto first = f.lowerer.lower_fixed_object_body_exprnfa({f.item("x", true), f.item("y", false, "JSON_STRING")},
                                                         std::nullopt, false, false);
  auto second = f.lowerer.lower_fixed_object_body_exprnfa({f.item("a", true), f.item("b", false, "JSON_STRING")},
                                                          std::nullopt, false, false);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(f.lowerer.fixed_object_templates.size(), 1u);
  const auto& one = *f.body(f.rule_of(first.value()))->as<gx::Automaton>()->nfa;
  const auto& two = *f.body(f.rule_of(second.value()))->as<gx::Automaton>()->nfa;
  EXPECT_EQ(one.nfa, two.nfa);
  // Same labels, own symbols: x's key-colon and y's string value positions
  // now hold a's key-colon and b's string value.
  ASSERT_EQ(two.symbols.size(), 5u);
  EXPECT_NE(two.symbols[0], one.symbols[0]);
  EXPECT_EQ(two.symbols[4], r("JSON_STRING"));
  f.expect_language(second.value(), {R"({"a": 1})", R"({"a": 1, "b": "s"})"}, {R"({"x": 1})", R"({"b": "s"})"});

  const FixedObjectProfile& p = *f.lowerer.fixed_object_profile;
  EXPECT_EQ(p.calls, 2u);
  EXPECT_EQ(p.total_items, 4u);
  EXPECT_EQ(p.template_hits, 1u);
  EXPECT_EQ(p.template_misses, 1u);
  ASSERT_EQ(p.shapes.size(), 1u);
  EXPECT_EQ(p.shapes.begin()->first, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(p.shapes.begin()->second.calls, 2u);
}

TEST(FixedObjectTemplates, DifferentEqualityPatternMisses) {
  Fixture f;
  // Equal value symbols in the first (both integers), different in the second.
  ASSERT_TRUE(f.lowerer.lower_fixed_object_body_exprnfa({f.item("x", true), f.item("y", false)}, std::nullopt,
                                                        false, false).ok());
  auto second = f.lowerer.lower_fixed_object_body_exprnfa({f.item("a", true), f.item("b", false, "JSON_STRING")},
                                                          std::nullopt, false, false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(f.lowerer.fixed_object_templates.size(), 2u);
  f.expect_language(second.value(), {R"({"a": 1, "b": "s"})"}, {R"({"a": 1, "b": 2})"});
  // Different required flags miss too.
  ASSERT_TRUE(f.lowerer.lower_fixed_object_body_exprnfa({f.item("x", false), f.item("y", false)}, std::nullopt,
                                                        false, false).ok());
  EXPECT_EQ(f.lowerer.fixed_object_templates.size(), 3u);
}

TEST(UngroupedFixedObject, LinearConditionKeepsTheChain) {
  if (split_literal_terminals_enabled()) GTEST_SKIP() << "split literal terminals are on in this process";
  for (const auto& [optional_count, dynamic, direct] :
       std::vector<std::tuple<std::size_t, bool, bool>>{{64, true, true}, {63, true, false}, {64, false, false}}) {
    JsonSchemaConfig config;
    config.runtime_dynamic_full_vocab = dynamic;
    Fixture f(config);
    std::vector<ObjectItem> items;
    for (std::size_t i = 0; i < optional_count; ++i) items.push_back(f.item("p" + std::to_string(i), false));
    auto object = f.lowerer.lower_fixed_object_body_exprnfa(items, std::nullopt, false, false);
    ASSERT_TRUE(object.ok());
    const auto& nfa = *f.body(f.rule_of(object.value()))->as<gx::Automaton>()->nfa;
    EXPECT_EQ(nfa.emit_direct, direct) << optional_count << " " << dynamic;
    // Determinised: no epsilon edges and one target per label. The chain has
    // epsilon edges for its skipped items.
    bool deterministic = true;
    for (const auto& state : nfa.nfa.states) {
      deterministic = deterministic && state.epsilons.empty();
      for (const auto& [label, targets] : state.transitions) deterministic = deterministic && targets.size() == 1;
    }
    EXPECT_EQ(deterministic, !direct) << optional_count << " " << dynamic;
    if (direct) {
      f.expect_language(object.value(), {"{}", R"({"p0": 1, "p63": 2})", R"({"p5": 1})"},
                        {R"({"p63": 2, "p0": 1})", R"({"p5": 1, "p5": 1})"});
      // A second object of the same shape reuses the chain with its own symbols.
      std::vector<ObjectItem> others;
      for (std::size_t i = 0; i < optional_count; ++i) others.push_back(f.item("q" + std::to_string(i), false));
      auto again = f.lowerer.lower_fixed_object_body_exprnfa(others, std::nullopt, false, false);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(f.lowerer.fixed_object_templates.size(), 1u);
      f.expect_language(again.value(), {R"({"q1": 1, "q2": 2})"}, {R"({"p1": 1})"});
    }
  }
}

TEST(LargeObjectChains, ClosedPrefixChain) {
  Fixture f;
  const GrammarExpr empty = f.lowerer.lower_large_closed_object_prefix_chain({});
  EXPECT_EQ(empty, GrammarExpr::sequence({lit("{"), GrammarExpr::epsilon(), lit("}")}));

  const GrammarExpr optional =
      f.lowerer.lower_large_closed_object_prefix_chain({f.item("a", false), f.item("b", false), f.item("c", false)});
  f.expect_language(optional, {"{}", R"({"a": 1})", R"({"c": 1})", R"({"a": 1, "c": 3})", R"({"a": 1, "b": 2, "c": 3})"},
                    {R"({"c": 1, "a": 1})", R"({"a": 1, "a": 1})", R"({"a": 1,"b": 2})"});
  const GrammarExpr required =
      f.lowerer.lower_large_closed_object_prefix_chain({f.item("a", false), f.item("b", true), f.item("c", false)});
  f.expect_language(required, {R"({"b": 1})", R"({"a": 1, "b": 2})", R"({"b": 2, "c": 3})"},
                    {"{}", R"({"a": 1})", R"({"a": 1, "c": 3})"});
}

TEST(LargeObjectChains, OpenFusedChain) {
  Fixture f;
  const GrammarExpr object =
      f.lowerer.lower_large_optional_open_object_fused_prefix_chain({f.item("a", false), f.item("b", false)}, extra_pair());
  f.expect_language(object,
                    {"{}", R"({"zz": 1})", R"({"zz": 1, "zz": 2})", R"({"b": 1, "zz": 2})", R"({"a": 1, "b": 2})"},
                    {R"({"zz": 1, "a": 2})", R"({"a": 1"zz": 2})", R"({"b": 1, "a": 2})"});
}

TEST(LargeObjectChains, RequiredPrefixChain) {
  Fixture f;
  const GrammarExpr all_required = f.lowerer.lower_required_prefix_large_optional_open_object_fused_prefix_chain(
      {f.item("a", true), f.item("b", true)}, 2, extra_pair());
  f.expect_language(all_required, {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2, "zz": 3, "zz": 4})"},
                    {"{}", R"({"a": 1})", R"({"a": 1, "zz": 3})"});
  const GrammarExpr tail = f.lowerer.lower_required_prefix_large_optional_open_object_fused_prefix_chain(
      {f.item("a", true), f.item("b", false), f.item("c", false)}, 1, extra_pair());
  f.expect_language(tail, {R"({"a": 1})", R"({"a": 1, "c": 3})", R"({"a": 1, "b": 2, "c": 3, "zz": 4})",
                           R"({"a": 1, "zz": 4})"},
                    {"{}", R"({"b": 2})", R"({"a": 1, "c": 3, "b": 2})", R"({"a": 1, "zz": 4, "b": 2})"});
}

// Every ordered run of items that holds the required ones, and nothing
// else, for both member forms: keys with the separator fused in, and the
// separator as a symbol of its own before the first member. Open objects may
// append free members after the run.
TEST(LargeObjectChains, ChainsAcceptExactlyTheOrderedRuns) {
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  const std::vector<std::string> flags = {"oooo", "roor", "oror", "rrrr", "orro", "ooor"};
  for (const bool separated : {false, true}) {
    for (const std::string& flag : flags) {
      Fixture f;
      std::vector<ObjectItem> items;
      for (std::size_t i = 0; i < names.size(); ++i) {
        ObjectItem item = f.item(names[i], flag[i] == 'r');
        if (separated) item.later_member = seq({r("JSON_ITEM_SEPARATOR"), item.first_member});
        items.push_back(std::move(item));
      }
      const bool all_optional = flag.find('r') == std::string::npos;
      const GrammarExpr closed = f.lowerer.lower_large_closed_object_prefix_chain(items);
      std::optional<GrammarExpr> open;
      if (all_optional) open = f.lowerer.lower_large_optional_open_object_fused_prefix_chain(items, extra_pair());
      // Every sequence of distinct items (in any order), with or without
      // one free member after it.
      std::vector<std::vector<std::size_t>> runs{{}};
      for (std::size_t len = 1; len <= names.size(); ++len) {
        std::vector<std::vector<std::size_t>> longer;
        for (const auto& run : runs) {
          if (run.size() + 1 != len) continue;
          for (std::size_t i = 0; i < names.size(); ++i) {
            if (std::find(run.begin(), run.end(), i) != run.end()) continue;
            auto next = run;
            next.push_back(i);
            longer.push_back(std::move(next));
          }
        }
        runs.insert(runs.end(), longer.begin(), longer.end());
      }
      std::vector<std::string> closed_yes, closed_no, open_yes, open_no;
      for (const auto& run : runs) {
        bool ordered = std::is_sorted(run.begin(), run.end());
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (flag[i] == 'r' && std::find(run.begin(), run.end(), i) == run.end()) ordered = false;
        }
        std::string text = "{";
        for (std::size_t k = 0; k < run.size(); ++k) {
          text += (k == 0 ? "" : ", ") + ("\"" + names[run[k]] + "\": ") + std::to_string(k);
        }
        (ordered ? closed_yes : closed_no).push_back(text + "}");
        (ordered ? open_yes : open_no).push_back(text + "}");
        (ordered ? open_yes : open_no).push_back(text + (run.empty() ? "" : ", ") + "\"zz\": 9}");
        closed_no.push_back(text + (run.empty() ? "" : ", ") + "\"zz\": 9}");
      }
      SCOPED_TRACE(flag + (separated ? " separated" : " fused"));
      f.expect_language(closed, closed_yes, closed_no);
      if (open) f.expect_language(*open, open_yes, open_no);
    }
  }
}

// The chains grow linearly: a few rules per item, none with more than two
// alternatives (listing every earlier prefix in each rule was quadratic).
TEST(LargeObjectChains, ChainRulesStayLinear) {
  for (const bool separated : {false, true}) {
    Fixture f;
    std::vector<ObjectItem> items;
    for (std::size_t i = 0; i < 200; ++i) {
      ObjectItem item = f.item("p" + std::to_string(i), i % 7 == 3);
      if (separated) item.later_member = seq({r("JSON_ITEM_SEPARATOR"), item.first_member});
      items.push_back(std::move(item));
    }
    const std::size_t before = f.lowerer.rules.size();
    (void)f.lowerer.lower_large_closed_object_prefix_chain(items);
    const std::size_t added = f.lowerer.rules.size() - before;
    EXPECT_EQ(added, 2 * items.size()) << separated;
    for (std::size_t k = before; k < f.lowerer.rules.size(); ++k) {
      const auto* alts = f.lowerer.rules[k].expr.as<gx::Choice>();
      if (alts != nullptr) EXPECT_LE(alts->items.size(), 2u) << f.lowerer.rules[k].name;
    }
  }
}

TEST(LargeObjectChains, KeyTrie) {
  Fixture f;
  const std::vector<GrammarExpr> free = {extra_pair(), GrammarExpr::choice({seq({lit("\"yy\": "), r("JSON_STRING")}),
                                                                            seq({lit("\"ww\": "), r("JSON_NULL")})})};
  auto all_required = f.lowerer.lower_large_closed_pattern_object_key_trie({f.item("ab", true), f.item("ac", true)}, free);
  ASSERT_TRUE(all_required.ok());
  f.expect_language(all_required.value(),
                    {R"({"ab": 1, "ac": 2})", R"({"ab": 1, "ac": 2, "zz": 3, "yy": "s", "ww": null})"},
                    {"{}", R"({"ab": 1})", R"({"ac": 2, "ab": 1})", R"({"ab": 1, "ac": 2, "yy": 3})"});
  auto optional = f.lowerer.lower_large_closed_pattern_object_key_trie(
      {f.item("ab", false), f.item("x", true), f.item("ac", false)}, free);
  ASSERT_TRUE(optional.ok());
  f.expect_language(optional.value(), {R"({"x": 1})", R"({"ab": 1, "x": 2, "zz": 3})", R"({"x": 2, "ac": 3, "ww": null})"},
                    {"{}", R"({"ab": 1})", R"({"zz": 3, "x": 1})", R"({"x": 1, "zz": 3, "ac": 1})"});
  auto empty = f.lowerer.lower_large_closed_pattern_object_key_trie({f.item("ab", false)}, free);
  ASSERT_TRUE(empty.ok());
  f.expect_language(empty.value(), {"{}", R"({"zz": 1})", R"({"ab": 1, "zz": 1})"}, {R"({, "zz": 1})"});
}

}  // namespace
}  // namespace kestrix::json_schema
