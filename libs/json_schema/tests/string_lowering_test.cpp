// String lowering: the road each string keyword group takes, the shared
// character-run terminals, formats and literals, and the lowered languages
// judged by the jsonschema package over grids of JSON string texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_length.h"
#include "kestrix/json_schema/string_lowering.h"
#include "kestrix/lexer/compile/nested_group_ops.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "support/env_guard.h"
#include "support/grammar_matcher.h"
#include "support/grammar_sampler.h"
#include "support/pattern_match.h"
#include "support/expr_matcher.h"
#include "support/python_script.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::CompiledPattern;
namespace gx = grammar::gx;

struct Fixture {
  explicit Fixture(JsonSchemaConfig c = {})
      : doc(load_document(Json::parse(R"({"type": "string"})")).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, c, false)) {}
  SchemaDocument doc;
  Lowerer lowerer;

  const GrammarExpr* body(const std::string& name) const {
    for (const auto& rule : lowerer.rules) {
      if (rule.name == name) return &rule.expr;
    }
    return nullptr;
  }
};

StringSchema str(std::uint64_t min, std::optional<std::uint64_t> max, std::optional<std::string> pattern = {},
                 std::optional<std::string> format = {}) {
  StringSchema s;
  s.min_length = min;
  s.max_length = max;
  s.pattern = std::move(pattern);
  s.format = std::move(format);
  return s;
}

std::string quant(const grammar::Quantifier& q) {
  using K = grammar::Quantifier::Kind;
  switch (q.kind) {
    case K::Optional: return "?";
    case K::ZeroOrMore: return "*";
    case K::OneOrMore: return "+";
    case K::Range:
      if (q.max && *q.max == q.min) return fmt::format("{{{}}}", q.min);
      return q.max ? fmt::format("{{{},{}}}", q.min, *q.max) : fmt::format("{{{},}}", q.min);
  }
  return "";
}

// A compact written form of an expression. Generated names lose their
// counter suffix so that the tables do not depend on registration order.
std::string show(const GrammarExpr& e) {
  if (const auto* p = e.as<gx::Pattern>()) return "rx:" + p->pattern;
  if (const auto* l = e.as<gx::Literal>()) return "'" + l->bytes + "'";
  if (const auto* ref = e.as<gx::Ref>()) {
    std::string n = ref->name;
    const auto cut = n.find_last_of('_');
    if (n.starts_with("json_") && cut != std::string::npos &&
        n.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
      n.resize(cut);
    }
    return n;
  }
  if (e.as<gx::Epsilon>()) return "()";
  if (const auto* q = e.as<gx::Quantified>()) return show(*q->item) + quant(q->quantifier);
  if (const auto* s = e.as<gx::Sequence>()) {
    std::string out = "(";
    for (std::size_t i = 0; i < s->items.size(); ++i) out += (i ? " " : "") + show(s->items[i]);
    return out + ")";
  }
  if (const auto* c = e.as<gx::Choice>()) {
    std::string out = "[";
    for (std::size_t i = 0; i < c->items.size(); ++i) out += (i ? " | " : "") + show(c->items[i]);
    return out + "]";
  }
  if (const auto* x = e.as<gx::Intersect>()) return "and(" + show(*x->left) + ", " + show(*x->right) + ")";
  return "?";
}

using testing::Matcher;

// ---- character runs ---------------------------------------------------------

TEST(StringLengthRuns, ShapesByLengthBounds) {
  struct Case {
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    const char* expected;
    std::uint64_t chunk = 64;
    bool merge_open = false;
    bool merge_close = true;
  };
  const Case cases[] = {
      {0, std::nullopt, "JSON_STRING"},
      {5, 4, "[]"},
      {0, 0, "json_string_char_bounded_wrapped_0_0"},
      {0, 20, "json_string_char_bounded_wrapped_0_20"},
      {3, std::nullopt, "('\"' json_string_char_unbounded_3_close)"},
      {64, std::nullopt, "('\"' json_string_char_unbounded_64_close)"},
      {65, std::nullopt,
       "('\"' (json_string_char_exact_64{1} json_string_char_exact_1) json_string_char_unbounded_0_close)"},
      {3, std::nullopt, "json_string_char_unbounded_3_wrapped", 64, true, true},
      {3, std::nullopt, "('\"' json_string_char_unbounded_3_body '\"')", 64, false, false},
      {70, std::nullopt,
       "((json_string_char_exact_open_64 json_string_char_exact_6) json_string_char_unbounded_1_body? '\"')", 64,
       true, false},
      {100, 100, "((json_string_char_exact_open_64 json_string_char_exact_36) '\"')"},
      {0, 150,
       "('\"' [(json_string_char_exact_64{0,1} json_string_char_upto_close_63) | (json_string_char_exact_64{2} "
       "json_string_char_upto_close_22)])"},
      {10, 100,
       "(json_string_char_exact_open_10 [(json_string_char_exact_64{0} json_string_char_upto_close_63) | "
       "(json_string_char_exact_64{1} json_string_char_upto_close_26)])"},
      {0, 300, "json_string_bounded_split"},
      {0, 10000, "json_string_char_bounded_wrapped_0_10000", 10000},
      {0, 10000, "json_string_bounded_split"},
  };
  for (const Case& c : cases) {
    JsonSchemaConfig config;
    config.string_repeat_chunk = c.chunk;
    config.value_merge_open = c.merge_open;
    config.value_merge_close = c.merge_close;
    Fixture f(config);
    EXPECT_EQ(show(f.lowerer.lower_string_expr(str(c.min, c.max))), c.expected)
        << c.min << ".." << (c.max ? std::to_string(*c.max) : "") << " chunk " << c.chunk;
  }
}

TEST(StringLengthRuns, RunBodiesAndSharing) {
  Fixture f;
  // 300 = 4 chunks of 64 and 44: the chunk choice, one nonterminal.
  const GrammarExpr e = f.lowerer.lower_string_expr(str(0, 300));
  const auto* ref = e.as<gx::Ref>();
  ASSERT_NE(ref, nullptr);
  ASSERT_NE(f.body(ref->name), nullptr);
  EXPECT_EQ(show(*f.body(ref->name)),
            "[json_string_char_upto_wrapped_64 | (json_string_char_exact_open_64 json_string_char_exact_64{0,2} "
            "json_string_char_upto_close_64) | (json_string_char_exact_open_64 json_string_char_exact_64{3} "
            "json_string_char_upto_close_44)]");
  // The run terminals hold the character class at most 64 times each.
  for (const auto& rule : f.lowerer.rules) {
    if (rule.name.starts_with("json_string_char_exact_64_")) {
      EXPECT_EQ(show(rule.expr), "JSON_STRING_CHAR{64}");
      EXPECT_TRUE(rule.is_terminal);
    }
    if (rule.name.starts_with("json_string_char_upto_close_44_")) {
      EXPECT_EQ(show(rule.expr), "(json_string_char_upto_44 '\"')");
    }
  }
  // A second use of the same lengths registers only the new split rule.
  const std::size_t before = f.lowerer.rules.size();
  f.lowerer.lower_string_expr(str(0, 300));
  EXPECT_EQ(f.lowerer.rules.size(), before + 1);
  EXPECT_EQ(show(f.lowerer.split_string_upto_close_expr(128)),
            "[(json_string_char_exact_64{0,1} json_string_char_upto_close_63) | (json_string_char_exact_64{2} '\"')]");
  EXPECT_EQ(show(f.lowerer.repeat_exact_string_char(130)),
            "(json_string_char_exact_64 json_string_char_exact_64 json_string_char_exact_2)");
  EXPECT_EQ(show(f.lowerer.repeat_exact_string_char(0)), "()");
}

TEST(StringLengthRuns, BodyRegexQuantifiers) {
  const std::pair<std::pair<std::uint64_t, std::optional<std::uint64_t>>, const char*> cases[] = {
      {{0, std::nullopt}, "(?:x)*"}, {{1, std::nullopt}, "(?:x)+"}, {{5, std::nullopt}, "(?:x){5,}"},
      {{3, 3}, "(?:x){3}"},          {{0, 0}, "(?:x){0}"},          {{2, 9}, "(?:x){2,9}"},
  };
  for (const auto& [bounds, expected] : cases) {
    EXPECT_EQ(bounded_json_string_body_regex("x", bounds.first, bounds.second), expected);
  }
}

// ---- road choice --------------------------------------------------------------

TEST(StringRoads, RoadByKeywords) {
  struct Case {
    StringSchema schema;
    const char* expected;
    std::uint64_t terminalize_max = 50;
    std::uint64_t chunk = 64;
  };
  const Case cases[] = {
      {str(0, std::nullopt), "JSON_STRING"},
      {str(5, 3), "[]"},
      {str(0, 64), "json_string_constrained_bounded"},
      {str(0, 65), "json_string_constrained_bounded", 100},
      {str(0, 65), "json_string_constrained_bounded", 50, 100},
      {str(1, std::nullopt), "json_string_constrained"},
      {str(0, std::nullopt, {}, "email"), "json_string_constrained"},
      {str(0, std::nullopt, {}, "date"), "json_string_constrained"},
      {str(0, std::nullopt, {}, "Date"), "JSON_STRING"},
      {str(0, 10, {}, "no-such-format"), "json_string_constrained_bounded"},
      {str(0, 200, {}, "no-such-format"), "json_string_bounded_split"},
      {str(0, std::nullopt, "^abc$"), "json_string_constrained"},
  };
  for (const Case& c : cases) {
    JsonSchemaConfig config;
    config.terminalize_bounded_string_max = c.terminalize_max;
    config.string_repeat_chunk = c.chunk;
    Fixture f(config);
    auto got = f.lowerer.lower_string(c.schema);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(show(got.value()), c.expected) << c.schema.min_length << " " << c.schema.max_length.value_or(0) << " "
                                 << c.schema.format.value_or("") << c.schema.pattern.value_or("");
  }
  Fixture def;
  EXPECT_EQ(show(def.lowerer.lower_string(str(0, 65)).value()),
            "('\"' [(json_string_char_exact_64{0} json_string_char_upto_close_63) | (json_string_char_exact_64{1} "
            "json_string_char_upto_close_1)])");
}

TEST(StringRoads, TerminalBodiesAndClasses) {
  Fixture f;
  f.lowerer.current_terminal_class = JsonTerminalPartitionClass::Other;
  auto name_of = [](const GrammarExpr& e) { return e.as<gx::Ref>()->name; };

  const GrammarExpr bounded = f.lowerer.lower_string(str(3, 3)).value();
  EXPECT_EQ(show(*f.body(name_of(bounded))), "rx:\"(?:(?:" + kJsonStringCharRegex + "){3})\"");
  EXPECT_EQ(f.lowerer.terminal_classes.at(name_of(bounded)), JsonTerminalPartitionClass::Other);

  const GrammarExpr email = f.lowerer.lower_string(str(0, std::nullopt, {}, "email")).value();
  EXPECT_EQ(show(*f.body(name_of(email))),
            "rx:\"(?:" + std::string(*recognized_string_format_body_regex(std::string("email"))) + ")\"");
  EXPECT_EQ(f.lowerer.terminal_classes.at(name_of(email)), JsonTerminalPartitionClass::Pattern);
  EXPECT_EQ(f.lowerer.current_terminal_class, JsonTerminalPartitionClass::Other);

  // Length and format: the pattern-free base meets the length run, one part
  // terminal holds nothing extra (a single extra regex), the format is the
  // second operand.
  const GrammarExpr dated = f.lowerer.lower_string(str(0, 30, {}, "date")).value();
  const std::string lowering_date(*recognized_string_format_body_regex_for_lowering(std::string("date")));
  EXPECT_EQ(show(*f.body(name_of(dated))), "and(rx:\"(?:(?:" + kJsonStringCharRegex + "){0,30})\", rx:\"(?:" +
                                               lowering_date + ")\")");

  // The dynamic engine's lazy form: any string intersected with the run.
  JsonSchemaConfig lazy_config;
  lazy_config.runtime_shared_pattern_values = true;
  Fixture lazy(lazy_config);
  const GrammarExpr long_run = lazy.lowerer.lower_string(str(0, 1000)).value();
  EXPECT_EQ(show(long_run), "json_string_constrained_bounded");
  EXPECT_EQ(show(*lazy.body(name_of(long_run))), "and(rx:\"(?:(?:" + kJsonStringCharRegex + ")*)\", rx:\"(?:(?:" +
                                                     kJsonStringCharRegex + "){0,1000})\")");

  // The literal fast path: the quote, one choice of written forms per
  // character, the quote.
  const GrammarExpr slash = f.lowerer.lower_string(str(0, std::nullopt, "^a/$")).value();
  const Matcher m(slash, f.lowerer.rules);
  for (const char* t : {"\"a/\"", "\"a\\/\"", "\"\\u0061\\u002F\"", "\"\\u0061/\""}) EXPECT_TRUE(m.matches(t)) << t;
  for (const char* t : {"\"a\"", "\"a//\"", "\"A/\"", "a/"}) EXPECT_FALSE(m.matches(t)) << t;
  EXPECT_EQ(f.lowerer.terminal_classes.at(name_of(slash)), JsonTerminalPartitionClass::Pattern);
}

// ---- formats, literals ----------------------------------------------------------

TEST(StringFormats, TableLookups) {
  EXPECT_TRUE(recognized_string_format_body_regex(std::string("date-time")));
  EXPECT_FALSE(recognized_string_format_body_regex(std::string("Date")));
  EXPECT_FALSE(recognized_string_format_body_regex(std::string("DATE")));
  EXPECT_FALSE(recognized_string_format_body_regex(std::nullopt));
  EXPECT_EQ(*recognized_string_format_body_regex_for_lowering(std::string("date")),
            "[0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01])");
  EXPECT_EQ(recognized_string_format_body_regex_for_lowering(std::string("uuid")),
            recognized_string_format_body_regex(std::string("uuid")));
}

TEST(StringFormats, LiteralChecks) {
  struct Case {
    const char* value;
    StringSchema schema;
    bool holds;
  };
  const Case cases[] = {
      {"2024-02-29", str(0, std::nullopt, {}, "date"), true},
      {"2023-02-29", str(0, std::nullopt, {}, "date"), false},
      {"2023-04-31", str(0, std::nullopt, {}, "date"), false},
      {"2000-02-29", str(0, std::nullopt, {}, "date"), true},
      {"1900-02-29", str(0, std::nullopt, {}, "date"), false},
      {"2024-02-29T23:59:60.5+05:30", str(0, std::nullopt, {}, "date-time"), true},
      {"2024-02-29 23:59:60Z", str(0, std::nullopt, {}, "date-time"), false},
      {"123e4567-e89b-12d3-a456-426614174000", str(0, std::nullopt, {}, "uuid"), true},
      {"123e4567-e89b-12d3-a456-426614174000 ", str(0, std::nullopt, {}, "uuid"), false},
      {"a.b@example.com", str(0, std::nullopt, {}, "email"), true},
      {"a@b@c", str(0, std::nullopt, {}, "email"), false},
      {"255.0.10.1", str(0, std::nullopt, {}, "ipv4"), true},
      {"256.0.10.1", str(0, std::nullopt, {}, "ipv4"), false},
      {"::1", str(0, std::nullopt, {}, "ipv6"), true},
      {"https://x.org/a?b#c", str(0, std::nullopt, {}, "uri"), true},
      {"no scheme", str(0, std::nullopt, {}, "uri"), false},
      {"anything", str(0, std::nullopt, {}, "Date"), true},
      {"abc", str(0, 2, "b"), false},
      {"ab", str(0, 2, "b"), true},
      {"abc", str(0, std::nullopt, "^a"), true},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", str(3, 3), true},
  };
  for (const Case& c : cases) {
    auto got = string_value_satisfies_schema(Json(c.value), c.schema);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), c.holds) << c.value << " " << c.schema.format.value_or("");
  }
  EXPECT_TRUE(string_value_satisfies_schema(Json(5), str(9, 1, {}, "uuid")).value());
  EXPECT_TRUE(string_value_satisfies_schema(Json(nullptr), str(0, std::nullopt, "(")).value());
}

TEST(StringLiterals, PlainAnchoredLiterals) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"^abc$", "abc"}, {"^$", ""},          {"^a b$", std::nullopt}, {"^a.b$", std::nullopt},
      {"^ab", std::nullopt}, {"ab$", std::nullopt}, {"^a\\d$", std::nullopt}, {"^x-y_z:1/2$", "x-y_z:1/2"},
      {"^\xC3\xA9$", std::nullopt}, {"$", std::nullopt},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(plain_fully_anchored_ascii_literal(pattern), expected) << pattern;
}

TEST(StringLiterals, WrittenFormsOfOneCharacter) {
  struct Case {
    std::uint8_t ch;
    JsonStringCompatMode mode;
    bool first;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  const auto S = JsonStringCompatMode::Standard;
  const auto C = JsonStringCompatMode::Compat;
  const Case cases[] = {
      {'/', S, false, {"/", "\\/", "\\u002F", "\\u002f"}, {"\\u2F", "//"}},
      {'/', C, true, {"/", "\\u002F", "\\u002f"}, {"\\/"}},
      {'/', C, false, {"/"}, {"\\u002f", "\\/"}},
      {'J', S, false, {"J", "\\u004A", "\\u004a"}, {"j", "\\U004A"}},
      {'7', S, false, {"7", "\\u0037"}, {"\\u0037 "}},
  };
  for (const Case& c : cases) {
    const Matcher m(plain_ascii_pattern_char_expr(c.ch, c.mode, c.first), {});
    for (const auto& s : c.accepted) EXPECT_TRUE(m.matches(s)) << c.ch << " " << s;
    for (const auto& s : c.rejected) EXPECT_FALSE(m.matches(s)) << c.ch << " " << s;
  }
  EXPECT_EQ(show(exact_hex_digit_expr(10)), "['A' | 'a']");
  EXPECT_EQ(show(exact_hex_digit_expr(9)), "'9'");
}

TEST(StringLiterals, LiteralValuesFollowTheMergeSettings) {
  struct Case {
    bool open, close;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {true, true, "a\"b", "'\"a\\\"b\"'"},
      {false, true, "a\"b", "('\"' 'a\\\"b\"')"},
      {true, false, "ab", "('\"ab' '\"')"},
      {false, false, "", "('\"' '\"')"},
      {true, true, "\x01/\xC3\xA9", "'\"\\u0001/\xC3\xA9\"'"},
  };
  for (const Case& c : cases) {
    JsonSchemaConfig config;
    config.literal_value_merge_open = c.open;
    config.literal_value_merge_close = c.close;
    Fixture f(config);
    // The separate quote is a literal unless the process-wide split-literal
    // setting is on; the table writes it as '"'.
    std::string expected = c.expected;
    const std::string q = show(f.lowerer.literal_quote_expr());
    for (std::size_t at = expected.find("'\"' "); at != std::string::npos; at = expected.find("'\"' ", at + q.size())) {
      expected.replace(at, 3, q);
    }
    if (expected.ends_with(" '\"')")) expected.replace(expected.size() - 4, 3, q);
    EXPECT_EQ(show(f.lowerer.lower_string_literal(c.text)), expected);
  }
}

// ---- languages against the jsonschema package --------------------------------

// The validator's verdict (format assertions on) on every text for every
// schema, or nullopt when the interpreter or the package is missing. A text
// that is not JSON gets nullopt.
std::optional<std::vector<std::vector<std::optional<bool>>>> judge(const std::vector<std::string>& schemas,
                                                                   const std::vector<std::string>& texts) {
  Json request;
  request["schemas"] = Json::array();
  for (const std::string& schema : schemas) request["schemas"].push_back(Json::parse(schema));
  request["texts"] = texts;
  const auto out =
      testing::run_test_script(testing::test_script("string_verdicts.py"), request.dump());
  if (!out) return std::nullopt;
  std::vector<std::vector<std::optional<bool>>> verdicts;
  for (const Json& row : Json::parse(*out)) {
    verdicts.emplace_back();
    for (const Json& v : row) verdicts.back().push_back(v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>()));
  }
  return verdicts;
}

// JSON string texts of many lengths, spelled with raw characters, short
// escapes, "\u" escapes of both cases and multi-byte characters, plus a few
// texts that are not JSON strings at all.
std::vector<std::string> length_grid() {
  const std::string units[] = {"a", "\\n", "\\u00e9", "\\u00E9", "\xC3\xA9", "\\\"", "\xF0\x9F\x98\x80", "\\/"};
  std::vector<std::string> texts;
  for (std::size_t len : {0, 1, 2, 3, 4, 5, 9, 10, 11, 63, 64, 65, 66, 127, 128, 129, 149, 150, 151, 299, 300, 301}) {
    for (std::size_t u = 0; u < std::size(units); ++u) {
      std::string body;
      for (std::size_t i = 0; i < len; ++i) body += units[(u + i * (u % 3)) % std::size(units)];
      texts.push_back("\"" + body + "\"");
    }
  }
  for (const char* bad : {"\"", "\"a", "a\"", "\"\\x\"", "\"\x01\"", "\"\\u12\"", "\"\"\"", "\"\\\""}) {
    texts.emplace_back(bad);
  }
  return texts;
}

TEST(StringLanguages, LengthBoundsAgreeWithJsonschema) {
  const std::vector<std::string> schemas = {
      R"({"type": "string"})",
      R"({"type": "string", "maxLength": 3})",
      R"({"type": "string", "minLength": 5, "maxLength": 5})",
      R"({"type": "string", "minLength": 2})",
      R"({"type": "string", "minLength": 65})",
      R"({"type": "string", "maxLength": 64})",
      R"({"type": "string", "maxLength": 65})",
      R"({"type": "string", "minLength": 10, "maxLength": 150})",
      R"({"type": "string", "maxLength": 150})",
      R"({"type": "string", "maxLength": 300})",
      R"({"type": "string", "minLength": 64, "maxLength": 128})",
      R"({"type": "string", "minLength": 300, "maxLength": 300})",
      R"({"type": "string", "minLength": 4, "maxLength": 2})",
      R"({"type": "string", "maxLength": 0})",
  };
  const std::vector<std::string> texts = length_grid();
  const auto verdicts = judge(schemas, texts);
  if (!verdicts) GTEST_SKIP() << "KESTRIX_TEST_PYTHON unset or jsonschema missing";
  for (std::size_t s = 0; s < schemas.size(); ++s) {
    SCOPED_TRACE(schemas[s]);
    auto g = schema_to_named_grammar(Json::parse(schemas[s]));
    ASSERT_TRUE(g.ok()) << g.error().message;
    testing::GrammarMatcher m(g.value());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(m.accepts(texts[i]), (*verdicts)[s][i].value_or(false)) << texts[i];
    }
  }
}

TEST(StringLanguages, FormatsAcceptAndRejectByHand) {
  struct Case {
    const char* schema;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  const Case cases[] = {
      {R"({"type": "string", "format": "date"})",
       {"\"2024-02-29\"", "\"2023-02-31\"", "\"0000-12-01\""},
       {"\"2023-13-01\"", "\"2023-00-10\"", "\"2023-1-01\"", "\"20230101\"", "\"2023-01-32\""}},
      {R"({"type": "string", "format": "date-time"})",
       {"\"2023-06-01T12:30:00Z\"", "\"2023-06-01t23:59:60.123-08:00\""},
       {"\"2023-06-01T24:00:00Z\"", "\"2023-06-01 12:30:00Z\"", "\"2023-06-01T12:30:00\""}},
      {R"({"type": "string", "format": "uuid"})",
       {"\"123e4567-e89b-12d3-a456-426614174000\"", "\"123E4567-E89B-12D3-A456-426614174000\""},
       {"\"123e4567e89b12d3a456426614174000\"", "\"123e4567-e89b-12d3-a456-42661417400\""}},
      {R"({"type": "string", "format": "email"})", {"\"x.y+z@a-b.example\"", "\"u@[10.0.0.1]\""},
       {"\"x@\"", "\"@a\"", "\"x..y@a\"", "\"x y@a\""}},
      {R"({"type": "string", "format": "time"})", {"\"anything\"", "\"\""}, {"\"a"}},
      {R"({"type": "string", "format": "email", "maxLength": 6})", {"\"a@b.cd\""}, {"\"a@b.cde\"", "\"ab\""}},
      {R"({"type": "string", "format": "ipv4", "minLength": 8})", {"\"10.0.0.1\""}, {"\"1.0.0.1\"", "\"10.0.0.256\""}},
      {R"({"type": "string", "format": "hostname", "minLength": 2, "maxLength": 100})", {"\"a-b.c\""},
       {"\"a\"", "\"-ab\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto g = schema_to_named_grammar(Json::parse(c.schema));
    ASSERT_TRUE(g.ok()) << g.error().message;
    testing::GrammarMatcher m(g.value());
    for (const auto& t : c.accepted) EXPECT_TRUE(m.accepts(t)) << t;
    for (const auto& t : c.rejected) EXPECT_FALSE(m.accepts(t)) << t;
  }
}

// ---- pattern roads -------------------------------------------------------------

TEST(StringRoads, PatternRoads) {
  Fixture f;
  auto lower = [&](const StringSchema& s) { return f.lowerer.lower_string(s); };
  auto body_of = [&](const GrammarExpr& e) { return show(*f.body(e.as<gx::Ref>()->name)); };

  // ^id-.* with a large maxLength: the open prefix terminal, then runs.
  const GrammarExpr id = lower(str(0, 200, "^id-[^\\n]*")).value();
  EXPECT_EQ(show(id), "json_string_constrained_bounded");
  const GrammarExpr* id_body = f.body(id.as<gx::Ref>()->name);
  ASSERT_NE(id_body, nullptr);
  const auto* id_seq = id_body->as<gx::Sequence>();
  ASSERT_NE(id_seq, nullptr);
  EXPECT_EQ(show(id_seq->items[0]), "json_string_anchored_prefix_open");
  EXPECT_EQ(show(id_seq->items[1]), "(() [(json_string_char_exact_64{0,2} json_string_char_upto_close_63) | "
                                    "(json_string_char_exact_64{3} json_string_char_upto_close_5)])");
  EXPECT_FALSE(f.lowerer.pattern_partition_keys.empty());
  const GrammarExpr id10 = lower(str(10, 200, "^id-[^\\n]*")).value();
  EXPECT_EQ(show(f.body(id10.as<gx::Ref>()->name)->as<gx::Sequence>()->items[1]),
            "(json_string_char_exact_7 [(json_string_char_exact_64{0,1} json_string_char_upto_close_63) | "
            "(json_string_char_exact_64{2} json_string_char_upto_close_62)])");

  // Nothing fits: the prefix alone is longer than maxLength.
  const GrammarExpr tight = lower(str(0, 65, "^0123456789012345678901234567890123456789012345678901234567890123456789[^\\n]*"))
                                .value();
  EXPECT_EQ(body_of(tight), "[]");

  // The pattern's shortest match is longer than maxLength: the empty choice.
  const GrammarExpr none = lower(str(0, 4, "^[a-z]{5}$")).value();
  EXPECT_EQ(body_of(none), "[]");

  // Unanchored, no length keywords: open middle and end terminals.
  const GrammarExpr split = lower(str(0, std::nullopt, "abc")).value();
  EXPECT_EQ(body_of(split), "(json_string_pattern_open_middle json_string_pattern_end)");

  // Errors.
  auto bad = lower(str(0, std::nullopt, "("));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("invalid string pattern \"(\": ")) << bad.error().message;
  const char* heavy = "(?:[a-z]+,)*[0-9]+";
  auto refused = lower(str(0, 1000, heavy));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            fmt::format("pattern/maxLength requires an exact tokenizer product above the compiler structural budget "
                        "(estimated complexity {}, limit 1000000); the length constraint was not dropped",
                        pattern_max_length_complexity_score(heavy, 1000)));
  EXPECT_EQ(f.lowerer.current_terminal_class, JsonTerminalPartitionClass::Other);
}

struct ComplexPlanRow {
  const char* pattern;
  const char* compat;  // KESTRIX_JSON_STRING_COMPAT for the row's thread
  bool planned;
  std::string unit_a, unit_b;  // alternated to spell k units
  std::string other;           // the text of a second branch, if any
};

void check_complex_plan_row(const ComplexPlanRow& row) {
  JsonSchemaConfig config;
  config.split_complex_patterns = true;
  Fixture f(config);
  const GrammarExpr e = f.lowerer.lower_string(str(0, std::nullopt, row.pattern)).value();
  const GrammarExpr* body = f.body(e.as<gx::Ref>()->name);
  ASSERT_NE(body, nullptr) << row.pattern;
  // A plan is a choice over the pattern's branches; the counted one first.
  const auto* branches = body->as<gx::Choice>();
  const auto* s = branches != nullptr && !branches->items.empty() ? branches->items[0].as<gx::Sequence>() : nullptr;
  if (row.planned) {
    ASSERT_NE(s, nullptr) << row.pattern << " " << show(*body);
    ASSERT_EQ(s->items.size(), 2u);
    EXPECT_EQ(show(s->items[0]), "json_string_complex_pattern_prefix");
    std::string link = s->items[1].as<gx::Ref>()->name;
    for (int k = 0; k < 12; ++k) {
      const GrammarExpr* rule = f.body(link);
      ASSERT_NE(rule, nullptr) << k;
      const auto* alts = rule->as<gx::Choice>();
      ASSERT_NE(alts, nullptr) << k;
      ASSERT_EQ(alts->items.size(), 2u) << k;
      EXPECT_EQ(show(alts->items[0]), "json_string_complex_pattern_full_tail") << k;
      const auto* next = alts->items[1].as<gx::Sequence>();
      ASSERT_NE(next, nullptr) << k;
      ASSERT_EQ(next->items.size(), 2u) << k;
      EXPECT_EQ(show(next->items[0]), "json_string_complex_pattern_chunk") << k;
      link = next->items[1].as<gx::Ref>()->name;
    }
    const GrammarExpr* last = f.body(link);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(show(*last), "json_string_complex_pattern_final_tail");
  } else {
    EXPECT_EQ(s, nullptr) << row.pattern << " " << show(*body);
  }
  // Each count of the unit from 0 to 100 is accepted, 101 is not.
  grammar::NamedGrammar g{f.lowerer.rules, e.as<gx::Ref>()->name, {}, {}, {}, {}};
  testing::GrammarMatcher m(g);
  std::string text = "\"";
  for (int k = 0; k <= 101; ++k) {
    EXPECT_EQ(m.accepts(text + "\""), k <= 100) << row.pattern << " " << k;
    text += k % 2 ? row.unit_b : row.unit_a;
  }
  EXPECT_FALSE(m.accepts("\"ab\"")) << row.pattern;
  if (!row.other.empty()) {
    EXPECT_TRUE(m.accepts("\"" + row.other + "\"")) << row.pattern;
    EXPECT_FALSE(m.accepts("\"" + row.other + "z\"")) << row.pattern;
  }
}

// The plan is a standard-mode road and holds only when every piece has an
// expression form (a class in a short pattern has none); otherwise the
// constrained terminal takes over, with the same language. A plan's counts of whole chunks (0..12 of 8 units) form a
// chain of one small rule per count rather than one sequence per count, so
// the grammar grows linearly with the count of chunks.
TEST(StringRoads, ComplexPlanCutsTheRepetitionIntoChunks) {
  // Patterns of 512 bytes or more give every class an expression form.
  const std::string long_text(520, 'z');
  const std::string with_long_branch = "^(?:[a-z]+,){0,100}$|^" + long_text + "$";
  const std::vector<ComplexPlanRow> rows = {
      {"^(?:[a-z]+,){0,100}$", "1", false, "c,", "ab,", ""},
      {"^(?:[a-z]+,){0,100}$", "0", false, "c,", "ab,", ""},
      {with_long_branch.c_str(), "1", false, "c,", "ab,", long_text},
      {with_long_branch.c_str(), "0", true, "c,", "ab,", long_text},
  };
  for (const ComplexPlanRow& row : rows) {
    // The mode is fixed per thread on its first read.
    testing::ScopedEnv mode("KESTRIX_JSON_STRING_COMPAT", row.compat);
    std::thread([&] { check_complex_plan_row(row); }).join();
  }
}

// Patterns through the whole import, judged by the validator: every grid
// text the grammar accepts is valid and every valid one is accepted,
// written with raw characters or with escapes.
TEST(StringLanguages, PatternsAgreeWithJsonschema) {
  const std::vector<std::string> schemas = {
      R"({"type": "string", "pattern": "^[a-z]{2,4}$"})",
      R"({"type": "string", "pattern": "abc"})",
      R"({"type": "string", "pattern": "^ab"})",
      R"({"type": "string", "pattern": "c$"})",
      R"({"type": "string", "pattern": "^a|b$"})",
      R"({"type": "string", "pattern": "^[0-9]+$", "maxLength": 5})",
      R"({"type": "string", "pattern": "^[0-9]+$", "minLength": 2, "maxLength": 3})",
      R"({"type": "string", "pattern": "^id-.*", "minLength": 10, "maxLength": 200})",
      R"({"type": "string", "pattern": "\\d{3}-\\d{2}"})",
      R"({"type": "string", "pattern": ".*", "minLength": 2})",
      R"({"type": "string", "pattern": "^abc$"})",
      R"({"type": "string", "pattern": "^a/b$"})",
      R"({"type": "string", "pattern": "^(?:[a-z]+,){0,30}$"})",
      R"({"type": "string", "pattern": "^[a-f]+$", "format": "uuid"})",
      R"({"type": "string", "pattern": "b", "maxLength": 3, "format": "email"})",
  };
  std::vector<std::string> bodies = {"",      "a",     "ab",     "abc",        "abcd",      "abcde",     "xabcx",
                                     "ba",    "bc",    "ac",     "zzc",        "123",       "12345",     "123456",
                                     "1",     "12",    "123-45", "x123-456y",  "12-345",    "a,b,",      "a,",
                                     ",",     "a/b",   "a\\/b",  "\\u0061bc",  "a\\u0062c", "\\u0041bc", "\xC3\xA9",
                                     "b@c.d", "ab@c",  "id-",    "id-1234567", "id-123456"};
  bodies.push_back("id-" + std::string(197, 'x'));
  bodies.push_back("id-" + std::string(198, 'x'));
  std::string many;
  for (int i = 0; i < 30; ++i) many += "ab,";
  bodies.push_back(many);
  bodies.push_back(many + "c,");
  std::vector<std::string> texts;
  for (const auto& b : bodies) texts.push_back("\"" + b + "\"");
  const auto verdicts = judge(schemas, texts);
  if (!verdicts) GTEST_SKIP() << "KESTRIX_TEST_PYTHON unset or jsonschema missing";
  for (std::size_t s = 0; s < schemas.size(); ++s) {
    SCOPED_TRACE(schemas[s]);
    auto g = schema_to_named_grammar(Json::parse(schemas[s]));
    ASSERT_TRUE(g.ok()) << g.error().message;
    testing::GrammarMatcher m(g.value());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(m.accepts(texts[i]), (*verdicts)[s][i].value_or(false)) << texts[i];
    }
  }
}

// Sentences sampled from lowered pattern grammars all validate.
TEST(StringLanguages, SampledPatternSentencesValidate) {
  const std::vector<std::string> schemas = {
      R"({"type": "string", "pattern": "^[a-z]{2,4}-[0-9]$"})",
      R"({"type": "string", "pattern": "x[0-9]+y"})",
      R"({"type": "string", "pattern": "^(?:ab|cd)+$"})",
      R"({"type": "string", "pattern": "^id-[^\\n]*", "maxLength": 100})",
      R"({"type": "string", "format": "uuid"})",
      R"({"type": "string", "format": "ipv4"})",
      R"({"type": "string", "format": "ipv6"})",
      R"({"type": "string", "format": "email"})",
      R"({"type": "string", "minLength": 3, "maxLength": 200})",
  };
  std::vector<std::vector<std::string>> sampled;
  std::vector<std::string> all;
  for (const auto& schema : schemas) {
    auto g = schema_to_named_grammar(Json::parse(schema));
    ASSERT_TRUE(g.ok()) << g.error().message;
    testing::GrammarSampler sampler(g.value().rules, 23);
    ASSERT_TRUE(sampler.ok()) << schema;
    sampled.emplace_back();
    for (int i = 0; i < 30; ++i) {
      auto text = sampler.sample(r(g.value().start));
      ASSERT_TRUE(text) << schema;
      sampled.back().push_back(*text);
      all.push_back(*text);
    }
  }
  const auto verdicts = judge(schemas, all);
  if (!verdicts) GTEST_SKIP() << "KESTRIX_TEST_PYTHON unset or jsonschema missing";
  std::size_t offset = 0;
  for (std::size_t s = 0; s < schemas.size(); ++s) {
    for (std::size_t i = 0; i < sampled[s].size(); ++i) {
      EXPECT_EQ((*verdicts)[s][offset + i], std::optional<bool>(true)) << schemas[s] << "\n" << sampled[s][i];
    }
    offset += sampled[s].size();
  }
}

}  // namespace
}  // namespace kestrix::json_schema
