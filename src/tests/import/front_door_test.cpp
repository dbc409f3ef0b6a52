#include "kestrix/import/front_door.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/grammar/import/ebnf.h"
#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/json_schema/import.h"
#include "tests/import/import_test_support.h"

namespace kestrix::import {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using testing::nonterminal;
using testing::phase_events;
using testing::ScopedEnv;
using testing::terminal;

NamedGrammar small_grammar(std::vector<std::string> extra_rule_names = {}) {
  NamedGrammar g;
  g.rules.push_back(nonterminal("s", GrammarExpr::ref("A")));
  g.rules.push_back(terminal("A", GrammarExpr::literal("a")));
  for (auto& name : extra_rule_names) g.rules.push_back(terminal(name, GrammarExpr::literal("z")));
  g.start = "s";
  return g;
}

GrammarExpr start_then(GrammarExpr end) {
  return GrammarExpr::sequence({GrammarExpr::ref("s"), std::move(end)});
}

TEST(AppendEndTokenChoice, NameAndShape) {
  const std::string base = "__kestrix_start_with_end_token";
  struct Case {
    std::string label;
    std::vector<std::string> existing;
    std::vector<std::uint32_t> ids;
    std::string name;
    GrammarExpr body;
  };
  const std::vector<Case> cases = {
      {"ascending, duplicates dropped", {}, {7, 3, 7}, base,
       start_then(GrammarExpr::choice({GrammarExpr::special_token(3), GrammarExpr::special_token(7)}))},
      {"one id stands alone", {}, {5}, base, start_then(GrammarExpr::special_token(5))},
      {"repeated single id stands alone", {}, {9, 9}, base, start_then(GrammarExpr::special_token(9))},
      {"base taken", {base}, {1}, base + "_2", start_then(GrammarExpr::special_token(1))},
      {"base and _2 taken", {base, base + "_2"}, {1}, base + "_3", start_then(GrammarExpr::special_token(1))},
      {"_2 before base", {base + "_2", base}, {1}, base + "_3", start_then(GrammarExpr::special_token(1))},
      {"only _2 taken", {base + "_2"}, {1}, base, start_then(GrammarExpr::special_token(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NamedGrammar g = small_grammar(c.existing);
    const std::size_t before = g.rules.size();
    append_end_token_choice(g, c.ids);
    ASSERT_EQ(g.rules.size(), before + 1);
    const auto& added = g.rules.back();
    EXPECT_EQ(added.name, c.name);
    EXPECT_FALSE(added.is_terminal);
    EXPECT_FALSE(added.is_internal);
    EXPECT_EQ(added.expr, c.body);
    EXPECT_EQ(g.start, c.name);
  }
}

TEST(AppendEndTokenChoice, EmptyListLeavesGrammarAlone) {
  NamedGrammar g = small_grammar();
  append_end_token_choice(g, {});
  ASSERT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(g.start, "s");
  EXPECT_EQ(g.rules[0].expr, GrammarExpr::ref("A"));
}

// A text the JSON reader refuses, with that reader's own message.
std::string json_reader_message(const std::string& text) {
  try {
    const auto parsed = nlohmann::ordered_json::parse(text);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "the JSON reader accepted " << text;
  return {};
}

std::string schema_message(const std::string& text) {
  auto r = json_schema::schema_to_named_grammar(nlohmann::ordered_json::parse(text));
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().message;
}

TEST(Readers, FailuresAreGrammarParseWithTheReaderMessage) {
  struct Case {
    std::string label;
    Reader reader;
    std::string source;
    std::string message;
  };
  const std::string bad_ebnf = "s ::= (\"a\"";
  const std::string bad_lark = "start: (\"a\"";
  const std::string extern_kest = "start s; nt s ::= G; extern grammar G;";
  const std::vector<Case> cases = {
      {"ebnf", parse_ebnf_to_named, bad_ebnf, grammar::ebnf::parse_ebnf_to_named(bad_ebnf).error()},
      {"lark", parse_lark_to_named, bad_lark, grammar::lark::parse_lark_to_named(bad_lark).error()},
      {"kest refuses extern grammar", parse_kest_to_named, extern_kest, grammar::kest::from_kest(extern_kest).error()},
      {"json text", parse_json_schema_to_named, "{\"type\": ", "invalid JSON: " + json_reader_message("{\"type\": ")},
      {"json text, dynamic", parse_json_schema_to_named_dynamic, "[1,", "invalid JSON: " + json_reader_message("[1,")},
      {"json text, partition", parse_json_schema_to_named_dynamic_vocab_partition, "",
       "invalid JSON: " + json_reader_message("")},
      {"schema", parse_json_schema_to_named, "{\"type\": \"nonsense\"}", schema_message("{\"type\": \"nonsense\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.message.empty());
    auto r = c.reader(c.source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::GrammarParse);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Readers, DeepNestingIsAnErrorNotACrash) {
  constexpr int kDepth = 100000;
  const std::string open(kDepth, '('), close(kDepth, ')');
  struct Case {
    std::string label;
    Reader reader;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"ebnf", parse_ebnf_to_named, "s ::= " + open + "\"a\"" + close + "\n"},
      {"lark", parse_lark_to_named, "start: " + open + "\"a\"" + close + "\n"},
      {"kest", parse_kest_to_named, "start s; nt s ::= " + open + "'a'" + close + ";"},
      {"json", parse_json_schema_to_named, std::string(kDepth, '[') + std::string(kDepth, ']')},
      {"json schema", parse_json_schema_to_named_dynamic,
       [] {
         std::string s;
         for (int i = 0; i < kDepth; ++i) s += "{\"not\":";
         return s + "{}" + std::string(kDepth, '}');
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.reader(c.source);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::GrammarParse);
  }
}

TEST(Readers, ReadGrammarsOfEveryKind) {
  struct Case {
    std::string label;
    Reader reader;
    std::string source;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"ebnf", parse_ebnf_to_named, "s ::= \"a\" \"b\"\n", "s"},
      {"lark", parse_lark_to_named, "start: \"a\" \"b\"\n", "start"},
      {"kest", parse_kest_to_named, "start s; nt s ::= 'a' 'b';", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.reader(c.source);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->start, c.start);
    EXPECT_FALSE(r->rules.empty());
  }
}

TEST(Readers, JsonParseTopLineOnlyFromTheStaticReader) {
  const std::string schema = R"({"type": "boolean"})";
  struct Case {
    std::string label;
    Reader reader;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"static", parse_json_schema_to_named, 1},
      {"dynamic", parse_json_schema_to_named_dynamic, 0},
      {"partition", parse_json_schema_to_named_dynamic_vocab_partition, 0},
  };
  ScopedEnv top("KESTRIX_PROFILE_DYNAMIC_TOP", "");  // presence is enough
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    auto r = c.reader(schema);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto lines = testing::lines_starting_with(err, "[kestrix/profile][json_parse_top] ");
    ASSERT_EQ(lines.size(), c.lines) << err;
    if (c.lines == 1) {
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\S+ json_parse_ms=\d+\.\d{3} schema_to_named_ms=\d+\.\d{3})")))
          << lines[0];
    }
  }
}

TEST(Readers, PrepareJsonSchemaNamedKeepsAReadSchemaCompilable) {
  auto g = parse_json_schema_to_named(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
  ASSERT_TRUE(g.ok()) << g.error().message();
  auto prepared = prepare_json_schema_named(*g);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_TRUE(grammar::lower(*g).ok());
}

// ----- lower_factored_named_grammar -----

Reader fixed_reader(NamedGrammar g) {
  return [g](std::string_view) -> base::Fallible<NamedGrammar> { return g; };
}

TEST(LowerFactoredNamedGrammar, PhaseLines) {
  NamedGrammar undefined_ref;
  undefined_ref.rules.push_back(nonterminal("s", GrammarExpr::ref("missing")));
  undefined_ref.start = "s";
  const Transform failing_transform = [](NamedGrammar&) -> base::Fallible<void> {
    return base::Err{base::Error::compilation("transform said no")};
  };
  const Transform passing_transform = [](NamedGrammar&) -> base::Fallible<void> { return {}; };

  struct Case {
    std::string label;
    Reader reader;
    const Transform* transform;
    std::optional<base::Error> error;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"success",
       parse_ebnf_to_named,
       nullptr,
       std::nullopt,
       {"start lower_factored_named_grammar", "start parse_named", "end parse_named", "start factor_named_grammar",
        "end factor_named_grammar", "start ast_lower", "end ast_lower", "end lower_factored_named_grammar"}},
      {"success with transform",
       parse_ebnf_to_named,
       &passing_transform,
       std::nullopt,
       {"start lower_factored_named_grammar", "start parse_named", "end parse_named", "start factor_named_grammar",
        "end factor_named_grammar", "start transform_named_grammar", "end transform_named_grammar",
        "start ast_lower", "end ast_lower", "end lower_factored_named_grammar"}},
      {"reader fails: no end lines",
       parse_lark_to_named,
       nullptr,
       base::Error::grammar_parse(grammar::lark::parse_lark_to_named("s ::= \"a\"\n").error()),
       {"start lower_factored_named_grammar", "start parse_named"}},
      {"transform fails: passed unchanged",
       parse_ebnf_to_named,
       &failing_transform,
       base::Error::compilation("transform said no"),
       {"start lower_factored_named_grammar", "start parse_named", "end parse_named", "start factor_named_grammar",
        "end factor_named_grammar", "start transform_named_grammar"}},
      {"lowering fails: end lines, then GrammarParse",
       fixed_reader(undefined_ref),
       nullptr,
       base::Error::grammar_parse(grammar::lower(undefined_ref).error().message()),
       {"start lower_factored_named_grammar", "start parse_named", "end parse_named", "start factor_named_grammar",
        "end factor_named_grammar", "start ast_lower", "end ast_lower", "end lower_factored_named_grammar"}},
  };
  ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    auto r = lower_factored_named_grammar("s ::= \"a\"\n", c.reader, c.transform, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(phase_events(err), c.events) << err;
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  }
}

TEST(LowerFactoredNamedGrammar, NoLinesWhenTheSwitchIsOff) {
  ScopedEnv summary("KESTRIX_PROFILE_COMPILE_SUMMARY", std::nullopt);
  ::testing::internal::CaptureStderr();
  auto r = lower_factored_named_grammar("s ::= \"a\"\n", parse_ebnf_to_named, nullptr, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(r.ok());
}

TEST(LowerFactoredNamedGrammar, EndTokensBecomeTheStart) {
  auto plain = lower_factored_named_grammar("s ::= \"a\"\n", parse_ebnf_to_named, nullptr, {});
  auto ended = lower_factored_named_grammar("s ::= \"a\"\n", parse_ebnf_to_named, nullptr, {4, 2});
  ASSERT_TRUE(plain.ok() && ended.ok());
  // The end tokens are terminals of the lowered grammar, in ascending order.
  const auto special_ids = [](const grammar::GrammarDef& g) {
    std::vector<std::uint32_t> ids;
    for (const auto& t : g.terminals)
      if (const auto* special = t.as<grammar::term::SpecialToken>()) ids.push_back(special->token_id);
    return ids;
  };
  EXPECT_EQ(special_ids(*plain), std::vector<std::uint32_t>{});
  EXPECT_EQ(special_ids(*ended), (std::vector<std::uint32_t>{2, 4}));
  EXPECT_TRUE(grammar::start_is_nullable(*plain) == false && grammar::start_is_nullable(*ended) == false);
}

TEST(FirstExternalPlaceholderTokenId, Cases) {
  constexpr std::uint32_t kLast = 0xFFFFFFFFu;
  struct Case {
    std::string label;
    std::vector<std::uint32_t> ids;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"empty vocabulary", {}, 0},
      {"after the largest id", {0, 1, 9}, 10},
      {"largest taken: first gap", {0, 1, 2, 3, 4, 6, kLast}, 5},
      {"largest taken, 0 free", {1, kLast}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<vocab::Vocab::Pair> pairs;
    for (auto id : c.ids) pairs.push_back({id, {std::uint8_t('a')}});
    auto r = first_external_placeholder_token_id(vocab::Vocab(std::move(pairs)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(WithLargeImportStack, RunsTheStepInPlace) {
  const auto caller = std::this_thread::get_id();
  auto r = with_large_import_stack([&]() -> base::Fallible<std::thread::id> { return std::this_thread::get_id(); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, caller);
}

}  // namespace
}  // namespace kestrix::import
