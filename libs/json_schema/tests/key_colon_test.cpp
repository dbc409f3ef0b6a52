// Key-colons of object members: the written forms of literal names in both
// string modes, the fused key+value terminals and the prefix merging.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"
#include "support/env_guard.h"
#include "support/expr_matcher.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::Matcher;
using testing::ScopedEnv;
namespace gx = grammar::gx;

struct Fixture {
  explicit Fixture(const char* schema = R"({"type": "object"})", JsonSchemaConfig c = {})
      : doc(load_document(Json::parse(schema)).value()), lowerer(Lowerer::new_with_name_provenance(doc, c, false)) {
    lowerer.install_json_builtins();
  }
  SchemaDocument doc;
  Lowerer lowerer;

  const GrammarExpr* body(const std::string& name) const {
    for (const auto& rule : lowerer.rules) {
      if (rule.name == name) return &rule.expr;
    }
    return nullptr;
  }
};

// Runs `f` on a fresh thread, whose string mode is fixed from the
// environment on its first read.
void in_mode(JsonStringCompatMode mode, const std::function<void()>& f) {
  ScopedEnv env("KESTRIX_JSON_STRING_COMPAT", mode == JsonStringCompatMode::Compat ? "1" : "0");
  std::thread([&] {
    ASSERT_EQ(json_string_compat_mode(), mode);
    f();
  }).join();
}

constexpr JsonStringCompatMode kModes[] = {JsonStringCompatMode::Standard, JsonStringCompatMode::Compat};

std::string show(const GrammarExpr& e) {
  if (const auto* p = e.as<gx::Pattern>()) return "rx:" + p->pattern;
  if (const auto* l = e.as<gx::Literal>()) return "'" + l->bytes + "'";
  if (const auto* ref = e.as<gx::Ref>()) return ref->name;
  if (const auto* s = e.as<gx::Sequence>()) {
    std::string out = "(";
    for (std::size_t i = 0; i < s->items.size(); ++i) out += (i ? " " : "") + show(s->items[i]);
    return out + ")";
  }
  if (const auto* x = e.as<gx::Intersect>()) return "and(" + show(*x->left) + ", " + show(*x->right) + ")";
  return "?";
}

TEST(LiteralKeyColon, WrittenForms) {
  if (split_literal_terminals_enabled()) GTEST_SKIP() << "split literal terminals are on in this process";
  struct Case {
    JsonStringCompatMode mode;
    std::string prefix, key, want;
  };
  const std::vector<Case> cases = {
      {JsonStringCompatMode::Compat, "", "a", R"('"a": ')"},
      {JsonStringCompatMode::Compat, ", ", "a", R"(', "a": ')"},
      {JsonStringCompatMode::Standard, "", "a", R"(rx:"a": )"},
      {JsonStringCompatMode::Standard, ", ", "a", R"(rx:, "a": )"},
      {JsonStringCompatMode::Standard, "", "a.b*", R"(rx:"a\.b\*": )"},
      {JsonStringCompatMode::Standard, "{", "a", R"(rx:\{"a": )"},
      {JsonStringCompatMode::Standard, "", "q\"b\\\n", R"(rx:"q\\"b\\\\\\n": )"},
      {JsonStringCompatMode::Compat, "", "q\"b\\\n", R"('"q\"b\\\n": ')"},
  };
  for (const Case& c : cases) {
    in_mode(c.mode, [&] {
      Fixture f;
      EXPECT_EQ(show(f.lowerer.lower_literal_key_colon_exact_with_prefix(c.prefix, c.key)), c.want) << c.key;
      EXPECT_EQ(f.lowerer.lower_literal_key_colon_with_prefix(c.prefix, c.key),
                f.lowerer.lower_literal_key_colon_exact_with_prefix(c.prefix, c.key));
    });
  }
}

// Each name is accepted only in the one spelling the JSON writer gives it;
// other spellings of the same name belong to the additional key-colon.
TEST(LiteralKeyColon, EscapedNamesMatchOnlyTheirWrittenForm) {
  struct Case {
    std::string key, written;
    std::vector<std::string> other_spellings;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain": )", {R"("pl\u0061in": )", R"("plain":)", R"(plain: )"}},
      {"q\"b", R"("q\"b": )", {R"("q\u0022b": )", R"("q"b": )"}},
      {"a\\b", R"("a\\b": )", {R"("a\u005cb": )", R"("a\b": )"}},
      {"nl\n", R"("nl\n": )", {"\"nl\n\": ", R"("nl\u000a": )"}},
      {std::string("c\x01", 2), R"("c\u0001": )", {std::string("\"c\x01\": ", 6), R"("c\u0001": x)"}},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\": ", {R"("\u00e9t\u00e9": )", R"("\u00E9t\u00E9": )"}},
      {"a/b", R"("a/b": )", {R"("a\/b": )"}},
      {"del\x7F", "\"del\x7F\": ", {R"("del\u007f": )"}},
  };
  for (const JsonStringCompatMode mode : kModes) {
    in_mode(mode, [&] {
      Fixture f;
      for (const Case& c : cases) {
        const Matcher m(f.lowerer.lower_literal_key_colon_with_prefix("", c.key), f.lowerer.rules);
        EXPECT_TRUE(m.matches(c.written)) << c.written;
        for (const std::string& other : c.other_spellings) EXPECT_FALSE(m.matches(other)) << other;
        const Matcher item(f.lowerer.lower_literal_key_colon_with_prefix(", ", c.key), f.lowerer.rules);
        EXPECT_TRUE(item.matches(", " + c.written)) << c.written;
        EXPECT_FALSE(item.matches(c.written)) << c.written;
      }
    });
  }
}

TEST(LiteralKeyColon, SplitLiteralParts) {
  struct Case {
    std::string prefix;
    bool open, close;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", true, true, R"(('"a"' JSON_KEY_SEPARATOR))"},
      {", ", true, true, R"((JSON_ITEM_SEPARATOR '"a"' JSON_KEY_SEPARATOR))"},
      {"{", true, true, R"(('{' '"a"' JSON_KEY_SEPARATOR))"},
      {"", false, true, R"((JSON_QUOTE 'a"' JSON_KEY_SEPARATOR))"},
      {"", true, false, R"(('"a' JSON_KEY_SUFFIX))"},
      {"", false, false, R"((JSON_QUOTE 'a' JSON_KEY_SUFFIX))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(split_literal_key_colon_expr(c.prefix, "a", c.open, c.close)), c.want) << c.prefix;
  }
  // The empty name leaves no text between the quotes.
  EXPECT_EQ(show(split_literal_key_colon_expr("", "", false, false)), "(JSON_QUOTE JSON_KEY_SUFFIX)");
}

TEST(LiteralKeyColon, FusedValueForms) {
  if (split_literal_terminals_enabled()) GTEST_SKIP() << "split literal terminals are on in this process";
  for (const JsonStringCompatMode mode : kModes) {
    in_mode(mode, [&] {
      Fixture f;
      Lowerer& l = f.lowerer;
      EXPECT_EQ(show(l.lower_literal_key_colon_with_prefix_and_suffix("", "a", '{')), R"(rx:"a": \{)");
      EXPECT_EQ(show(l.lower_literal_key_colon_with_prefix_and_suffix(", ", "a", '[')), R"(rx:, "a": \[)");
      EXPECT_EQ(show(l.lower_literal_key_colon_with_prefix_and_literal_value("", "a.", "null")), R"(rx:"a\.": null)");
      const std::string other = show(l.lower_literal_key_colon_with_prefix_and_literal_value("{", "a", "null"));
      EXPECT_EQ(other, R"(('{' rx:"a": null))");

      const Matcher any(l.lower_literal_key_colon_with_prefix_and_json_string(", ", "k"), l.rules);
      EXPECT_TRUE(any.matches(R"(, "k": "")"));
      EXPECT_TRUE(any.matches(R"(, "k": "x\"y")"));
      EXPECT_EQ(any.matches(R"(, "k": "\u0041")"), mode == JsonStringCompatMode::Standard);
      EXPECT_FALSE(any.matches(R"(, "k": "x)"));
      EXPECT_FALSE(any.matches(R"("k": "x")"));
      EXPECT_EQ(any.matches(R"(, "k": "\/")"), mode == JsonStringCompatMode::Standard);
    });
  }
}

TEST(LiteralKeyColon, PrependLiteralPrefix) {
  const GrammarExpr x = GrammarExpr::ref("X");
  struct Case {
    GrammarExpr expr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {lit("c"), "'abc'"},
      {GrammarExpr::pattern("[0-9]+"), R"(rx:(?:ab)(?:[0-9]+))"},
      {GrammarExpr::sequence({lit("c"), x}), "('abc' X)"},
      {GrammarExpr::sequence({lit("c")}), "'abc'"},
      {GrammarExpr::sequence({x, lit("c")}), "('ab' X 'c')"},
      {GrammarExpr::sequence({}), "'ab'"},
      {GrammarExpr::intersect(lit("c"), GrammarExpr::pattern("c")), R"(and('abc', rx:(?:ab)(?:c)))"},
      {x, "('ab' X)"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(prepend_literal_prefix_to_expr("ab", c.expr)), c.want) << c.want;
  EXPECT_EQ(show(prepend_literal_prefix_to_expr("", x)), "X");
  EXPECT_EQ(show(prepend_literal_prefix_to_expr("a.", GrammarExpr::pattern("b"))), R"(rx:(?:a\.)(?:b))");
}

StringSchema string_schema(std::optional<std::string> pattern, std::optional<std::uint64_t> max = {},
                           std::optional<std::string> format = {}) {
  StringSchema s;
  s.pattern = std::move(pattern);
  s.max_length = max;
  s.format = std::move(format);
  return s;
}

TEST(LiteralKeyColon, StringPropertiesFuseIntoOneTerminal) {
  if (split_literal_terminals_enabled()) GTEST_SKIP() << "split literal terminals are on in this process";
  for (const JsonStringCompatMode mode : kModes) {
    in_mode(mode, [&] {
      Fixture f;
      Lowerer& l = f.lowerer;
      auto fused = l.lower_literal_key_colon_with_prefix_and_string_schema(", ", "k", string_schema("^x[0-9]$"));
      ASSERT_TRUE(fused.ok()) << fused.error().message;
      const auto* ref = fused.value().as<gx::Ref>();
      ASSERT_NE(ref, nullptr) << show(fused.value());
      EXPECT_TRUE(ref->name.starts_with("json_property_string_value_")) << ref->name;
      EXPECT_FALSE(ref->name.starts_with("json_property_string_value_bounded")) << ref->name;
      ASSERT_NE(f.body(ref->name), nullptr);
      EXPECT_TRUE(l.pattern_partition_keys.contains(ref->name));
      const Matcher m(fused.value(), l.rules);
      EXPECT_TRUE(m.matches(R"(, "k": "x7")"));
      EXPECT_FALSE(m.matches(R"(, "k": "x77")"));
      EXPECT_FALSE(m.matches(R"("k": "x7")"));

      auto bounded =
          l.lower_literal_key_colon_with_prefix_and_string_schema("", "k", string_schema("^[a-z]+$", 3));
      ASSERT_TRUE(bounded.ok()) << bounded.error().message;
      ASSERT_NE(bounded.value().as<gx::Ref>(), nullptr) << show(bounded.value());
      EXPECT_TRUE(bounded.value().as<gx::Ref>()->name.starts_with("json_property_string_value_bounded_"));
      const Matcher b(bounded.value(), l.rules);
      EXPECT_TRUE(b.matches(R"("k": "abc")"));
      EXPECT_FALSE(b.matches(R"("k": "abcd")"));

      // Without a pattern or a format body the key-colon stays its own terminal.
      auto plain = l.lower_literal_key_colon_with_prefix_and_string_schema("", "k", string_schema({}, 5));
      ASSERT_TRUE(plain.ok()) << plain.error().message;
      const auto* seq = plain.value().as<gx::Sequence>();
      ASSERT_NE(seq, nullptr) << show(plain.value());
      ASSERT_EQ(seq->items.size(), 2u);
      EXPECT_EQ(seq->items[0], l.lower_literal_key_colon_with_prefix("", "k"));
      EXPECT_EQ(seq->items[1], l.lower_string_expr(string_schema({}, 5)));
    });
  }
}

TEST(LiteralKeyColon, BadPatternErrorPassesThrough) {
  Fixture f;
  auto r = f.lowerer.lower_literal_key_colon_with_prefix_and_string_schema("", "k", string_schema("(a"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with(R"(invalid string pattern "(a": )")) << r.error().message;
}

// ---- pattern key-colons -------------------------------------------------------

constexpr const char* kPatternDoc = R"({
  "type": "object",
  "properties": {"alpha": {}, "beta": {}, "a.b": {}, "q\"a": {}},
  "patternProperties": {"^a": {}, "b$": {}},
  "additionalProperties": true
})";

const std::vector<std::string> kSampleNames = {"",    "a",     "ab",   "ba",  "b",    "alpha", "beta", "a.b",
                                               "axb", "alph",  "bab",  "q\"a", "q\"b", "\xC3\xA9" "a", "a\n",
                                               "a\\", "zzz",   "aab", "alphab"};

std::string written_key_colon(const std::string& name) { return write_json_string(name).value() + ": "; }

bool is_literal(const std::string& name) {
  return name == "alpha" || name == "beta" || name == "a.b" || name == "q\"a";
}

TEST(PatternKeyColon, TerminalIsDisjointFromLiteralNames) {
  for (const JsonStringCompatMode mode : kModes) {
    in_mode(mode, [&] {
      Fixture f(kPatternDoc);
      Lowerer& l = f.lowerer;
      for (const std::string pattern : {"^a", "b$"}) {
        auto terminal = l.lower_pattern_key_colon_terminal(pattern);
        ASSERT_TRUE(terminal.ok()) << terminal.error().message;
        // One rule per pattern however often it is asked for.
        EXPECT_EQ(l.lower_pattern_key_colon_terminal(pattern).value(), terminal.value());
        const Matcher m(terminal.value(), l.rules);
        for (const std::string& name : kSampleNames) {
          const bool hit = l.property_name_matches_pattern_cached(pattern, name).value();
          EXPECT_EQ(m.matches(written_key_colon(name)), hit && !is_literal(name)) << pattern << " / " << name;
        }
        // No literal key-colon shares a text with the pattern terminal.
        for (const std::string literal : {"alpha", "beta", "a.b", "q\"a"}) {
          const Matcher lm(l.lower_literal_key_colon_with_prefix("", literal), l.rules);
          for (const std::string& name : kSampleNames) {
            EXPECT_FALSE(lm.matches(written_key_colon(name)) && m.matches(written_key_colon(name))) << name;
          }
        }
      }
    });
  }
}

TEST(PatternKeyColon, OverlapAndAppearances) {
  Fixture f(kPatternDoc);
  Lowerer& l = f.lowerer;
  EXPECT_EQ(l.pattern_overlapping_literal_keys("^a").value(), (std::vector<std::string>{"a.b", "alpha"}));
  EXPECT_EQ(l.pattern_overlapping_literal_keys("b$").value(), (std::vector<std::string>{"a.b"}));
  EXPECT_FALSE(l.shared_pattern_overlap_literal_rule("^z").value().has_value());
  auto overlap = l.shared_pattern_overlap_literal_rule("^a");
  ASSERT_TRUE(overlap.ok() && overlap.value().has_value());
  const Matcher om(*overlap.value(), l.rules);
  EXPECT_TRUE(om.matches(written_key_colon("alpha")));
  EXPECT_TRUE(om.matches(written_key_colon("a.b")));
  EXPECT_FALSE(om.matches(written_key_colon("ab")));

  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> accepted, refused;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "ab", "alpha", "a.b"}, {"ba", "beta"}},
      {{"alpha", "beta"}, {"a", "ab", "a.b"}, {"alpha", "beta", "ba"}},
      {{"alpha", "a.b"}, {"a", "ab"}, {"alpha", "a.b"}},
  };
  for (const Case& c : cases) {
    auto app = l.lower_pattern_key_colon_appearance("^a", c.own);
    ASSERT_TRUE(app.ok()) << app.error().message;
    const Matcher m(app.value(), l.rules);
    for (const std::string& name : c.accepted) EXPECT_TRUE(m.matches(written_key_colon(name))) << name;
    for (const std::string& name : c.refused) EXPECT_FALSE(m.matches(written_key_colon(name))) << name;
  }
  // Own names the pattern does not match share one appearance rule.
  EXPECT_EQ(l.lower_pattern_key_colon_appearance("^a", {"beta"}).value(),
            l.lower_pattern_key_colon_appearance("^a", {}).value());
}

TEST(PatternKeyColon, AddBackAndLocalExclusions) {
  Fixture f(kPatternDoc);
  Lowerer& l = f.lowerer;
  auto addback = l.lower_pattern_key_colon_addback("^a", {"alpha"}, {"b$"});
  ASSERT_TRUE(addback.ok()) << addback.error().message;
  const Matcher m(addback.value(), l.rules);
  for (const std::string name : {"a", "ax", "a.c"}) EXPECT_TRUE(m.matches(written_key_colon(name))) << name;
  for (const std::string name : {"alpha", "ab", "ba", "a.b"}) EXPECT_FALSE(m.matches(written_key_colon(name))) << name;

  const GrammarExpr any = GrammarExpr::pattern(R"("[a-z]*": )");
  EXPECT_EQ(l.exclude_local_pattern_key_colons(any, {}).value(), any);
  const Matcher ex(l.exclude_local_pattern_key_colons(any, {"^a", "b$"}).value(), l.rules);
  EXPECT_TRUE(ex.matches(written_key_colon("zz")));
  EXPECT_FALSE(ex.matches(written_key_colon("az")));
  EXPECT_FALSE(ex.matches(written_key_colon("zb")));
}

TEST(PatternKeyColon, MatcherErrorsAreCachedAndRefused) {
  Fixture f(kPatternDoc);
  Lowerer& l = f.lowerer;
  // Too large for the name matcher: the pattern cannot say which fixed names
  // it covers, so the schema is refused rather than letting a pattern member
  // repeat a fixed name.
  std::string huge;
  for (int i = 0; i < 100; ++i) huge += fmt::format("[^{}{}]{{1000}}", static_cast<char>('A' + i % 26), i % 10);
  const std::string want = "invalid patternProperties regex " + base::quote_debug(huge) +
                           ": Compiled regex exceeds size limit of 10485760 bytes";
  for (int round = 0; round < 2; ++round) {
    auto terminal = l.lower_pattern_key_colon_terminal(huge);
    ASSERT_FALSE(terminal.ok());
    EXPECT_EQ(terminal.error().message, want);
    auto app = l.lower_pattern_key_colon_appearance(huge, {"alpha"});
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error().message, want);
  }
  auto bad = l.property_name_matches_pattern_cached("(a", "a");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with(R"(invalid patternProperties regex "(a": )")) << bad.error().message;
}


// ---- additional key-colons ------------------------------------------------------

JsonSchemaConfig config_in(JsonStringCompatMode mode) {
  JsonSchemaConfig c;
  c.string_compat_mode = mode;
  return c;
}

std::size_t count_rules_with_prefix(const Lowerer& l, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(l.rules.begin(), l.rules.end(),
                                                [&](const grammar::NamedRule& r) { return r.name.starts_with(prefix); }));
}

// The additional key-colon accepts exactly the names that are no fixed name
// and that no local pattern matches, on every road: both string modes and
// both add-back forms. The base terminal never shares a text with a literal
// or pattern terminal of the document.
TEST(AdditionalKeyColon, AcceptsExactlyTheAdditionalNames) {
  struct Case {
    std::vector<std::string> fixed, local;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"alpha", "beta"}, {}},
      {{"alpha"}, {"^a"}},
      {{}, {"b$"}},
      {{"bab"}, {}},  // no document literal, but a document pattern covers it
      {{"q\"a", "a.b"}, {"^z"}},
  };
  for (const JsonStringCompatMode mode : kModes) {
    for (const char* sharing : {"1", "0"}) {
      in_mode(mode, [&] {
        ScopedEnv env("KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK", sharing);
        Fixture f(kPatternDoc, config_in(mode));
        Lowerer& l = f.lowerer;
        for (const Case& c : cases) {
          auto expr = l.lower_additional_key_colon(c.fixed, c.local);
          ASSERT_TRUE(expr.ok()) << expr.error().message;
          const Matcher m(expr.value(), l.rules);
          for (const std::string& name : kSampleNames) {
            bool want = std::find(c.fixed.begin(), c.fixed.end(), name) == c.fixed.end();
            for (const std::string& p : c.local) want = want && !l.property_name_matches_pattern_cached(p, name).value();
            EXPECT_EQ(m.matches(written_key_colon(name)), want)
                << "mode " << static_cast<int>(mode) << " sharing " << sharing << " fixed " << c.fixed.size()
                << " local " << c.local.size() << " name " << base::quote_debug(name);
          }
        }
        auto base_rule = l.shared_additional_key_colon_base();
        ASSERT_TRUE(base_rule.ok());
        const Matcher base_m(base_rule.value(), l.rules);
        for (const std::string& name : kSampleNames) {
          const bool document_name = is_literal(name) || l.property_name_matches_pattern_cached("^a", name).value() ||
                                     l.property_name_matches_pattern_cached("b$", name).value();
          EXPECT_EQ(base_m.matches(written_key_colon(name)), !document_name) << base::quote_debug(name);
        }
      });
    }
  }
}

TEST(AdditionalKeyColon, RoadsWithoutSharedRules) {
  for (const JsonStringCompatMode mode : kModes) {
    in_mode(mode, [&] {
      // No document names and no fixed names: the plain key-colon, no shared rule.
      Fixture plain(R"({"type": "object"})", config_in(mode));
      auto any = plain.lowerer.lower_additional_key_colon({}, {});
      ASSERT_TRUE(any.ok());
      EXPECT_EQ(any.value(), plain.lowerer.any_key_colon());
      EXPECT_FALSE(plain.lowerer.has_rule("JSON_ADDITIONAL_KEY_COLON_SHARED"));

      // A local ".*" leaves no additional member in the standard mode; the
      // compatibility mode keeps every name it does not otherwise exclude.
      Fixture f(kPatternDoc, config_in(mode));
      auto star = f.lowerer.lower_additional_key_colon({"alpha"}, {".*"});
      ASSERT_TRUE(star.ok()) << star.error().message;
      if (mode == JsonStringCompatMode::Standard) {
        EXPECT_EQ(star.value(), GrammarExpr::choice({}));
      } else {
        const Matcher m(star.value(), f.lowerer.rules);
        EXPECT_TRUE(m.matches(written_key_colon("zzz")));
        EXPECT_FALSE(m.matches(written_key_colon("alpha")));
      }
      // The empty pattern matches every name in both modes.
      EXPECT_EQ(f.lowerer.lower_additional_key_colon({}, {""}).value(), GrammarExpr::choice({}));
    });
  }
}

TEST(AdditionalKeyColon, ManyLiteralNamesShareOneLocalRulePerFixedList) {
  std::string properties;
  for (int i = 0; i < 300; ++i) properties += fmt::format("{}\"k{}\": {{}}", i ? ", " : "", i);
  const std::string doc = "{\"type\": \"object\", \"properties\": {" + properties + "}}";
  {
    ScopedEnv env("KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK", std::nullopt);
    Fixture f(doc.c_str());
    Lowerer& l = f.lowerer;
    auto a = l.lower_additional_key_colon({"k1", "k2"}, {});
    auto b = l.lower_additional_key_colon({"k1", "k2"}, {});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value(), b.value());
    EXPECT_EQ(count_rules_with_prefix(l, "json_additional_key_colon_local"), 1u);
    const Matcher m(a.value(), l.rules);
    EXPECT_FALSE(m.matches(written_key_colon("k1")));
    EXPECT_TRUE(m.matches(written_key_colon("k3")));
    EXPECT_TRUE(m.matches(written_key_colon("other")));
  }
  {
    // Sharing off: the add-back is spelled out in place, base first.
    ScopedEnv env("KESTRIX_JSON_SCHEMA_SHARE_AP_ADDBACK", "off");
    Fixture f(doc.c_str());
    auto e = f.lowerer.lower_additional_key_colon({}, {});
    ASSERT_TRUE(e.ok());
    const auto* choice = e.value().as<gx::Choice>();
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->items.size(), 301u);
    EXPECT_EQ(choice->items.front(), GrammarExpr::ref("JSON_ADDITIONAL_KEY_COLON_SHARED"));
    EXPECT_EQ(count_rules_with_prefix(f.lowerer, "json_additional_key_colon_local"), 0u);
  }
}

TEST(AdditionalKeyColon, PatternErrorsPassThrough) {
  Fixture f(R"({"type": "object", "patternProperties": {"(a": {}}})");
  auto e = f.lowerer.lower_additional_key_colon({}, {});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().message.starts_with(R"(invalid string pattern "(a": )")) << e.error().message;
}

}  // namespace
}  // namespace kestrix::json_schema
