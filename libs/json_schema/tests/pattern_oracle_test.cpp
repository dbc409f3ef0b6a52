// The per-character oracle: for a table of patterns, every written form of
// a character inside a JSON string (raw, short escape, "\u" escape in both
// cases) is accepted exactly when Python's re accepts the decoded
// character. The standard mode must accept every form; the compatibility
// mode must accept the one form its strings use and never a form of a
// character the pattern rejects. Both the regex and, where there is one,
// the expression translation are checked, for patterns whose ECMAScript
// shorthands are spelled out for Python where the dialects differ.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/json_body_regex.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_reemit.h"
#include "kestrix/json_schema/preflight.h"
#include "support/env_guard.h"
#include "support/grammar_matcher.h"
#include "support/pattern_match.h"
#include "support/python_script.h"

namespace kestrix::json_schema {
namespace {

using M = JsonStringCompatMode;

struct Row {
  const char* ours;    // a JSON Schema pattern
  const char* python;  // the same language in Python's dialect
};

const Row kRows[] = {
    {"^[a-c]$", "^[a-c]$"},
    {"^[^a]$", "^[^a]$"},
    {"^[^\xC3\xA9]$", "^[^\xC3\xA9]$"},
    {"^.$", "^[^\\n\\r\\u2028\\u2029]$"},
    {"^[^\\n]$", "^[^\\n]$"},
    {"^\\s$", "^[\\t\\n\\v\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff]$"},
    {"^\\S$", "^[^\\t\\n\\v\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff]$"},
    {"^\\d$", "^[0-9]$"},
    {"^\\D$", "^[^0-9]$"},
    {"^\\w$", "^[A-Za-z0-9_]$"},
    {"^\\W$", "^[^A-Za-z0-9_]$"},
    {"^[\\u0000-\\u001f\"\\\\/]$", "^[\\x00-\\x1f\"\\\\/]$"},
    {"^[ -~]$", "^[ -~]$"},
    {"^[\\u0080-\\uffff]$", "^[\\u0080-\\uffff]$"},
    {"^[^\\u0000-\\u007f]$", "^[^\\x00-\\x7f]$"},
    {"^(?:a|[0-9]|\\.)$", "^(?:a|[0-9]|\\.)$"},
    {"^[\\s\\S]$", "^[\\s\\S]$"},
    {"^[\\u3000\\u00a0\\x7f]$", "^[\\u3000\\u00a0\\x7f]$"},
    {"^\xC3\xA9$", "^\xC3\xA9$"},
    {"^A$", "^A$"},
    {"^\\/$", "^/$"},
    {"^\"$", "^\"$"},
    {"^\\\\$", "^\\\\$"},
    {"^\\x7f$", "^\\x7f$"},
    {"^\\u0001$", "^\\x01$"},
    {"^\\n$", "^\\n$"},
    {"^\\u2028$", "^\\u2028$"},
    {"^\\u{1F600}$", "^\\U0001F600$"},
    {"^(a)$", "^(a)$"},
};

std::vector<std::uint32_t> sample_chars() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t c = 0; c < 0x80; ++c) out.push_back(c);
  for (std::uint32_t c : {0x80u, 0x85u, 0xA0u, 0xE8u, 0xE9u, 0xFFu, 0x3C0u, 0x1680u, 0x2000u, 0x200Au, 0x200Bu,
                          0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u, 0x4E2Du, 0xD7FFu, 0xE000u, 0xFEFFu, 0xFFFDu,
                          0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu})
    out.push_back(c);
  return out;
}

std::optional<std::vector<std::vector<bool>>> python_verdicts(const std::vector<std::uint32_t>& chars) {
  Json request;
  request["patterns"] = Json::array();
  for (const Row& row : kRows) request["patterns"].push_back(row.python);
  request["chars"] = chars;
  const auto out =
      testing::run_test_script(std::filesystem::path(KESTRIX_TEST_SCRIPT_DIR) / "pattern_oracle.py", request.dump());
  if (!out) return std::nullopt;
  std::vector<std::vector<bool>> verdicts;
  for (const Json& row : Json::parse(*out)) {
    verdicts.emplace_back();
    for (const Json& v : row) verdicts.back().push_back(v.get<bool>());
  }
  return verdicts;
}

std::string utf8(std::uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every form JSON allows for `c` (raw DEL aside, which the builtin string
// character never takes), and the one form the compatibility mode uses.
struct Forms {
  std::vector<std::string> all;
  std::string compat;
};

Forms forms_of(std::uint32_t c) {
  Forms f;
  if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) f.all.push_back(utf8(c));
  const std::pair<std::uint32_t, const char*> shorts[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'/', "\\/"}, {8, "\\b"},
                                                          {9, "\\t"},   {10, "\\n"},     {12, "\\f"},  {13, "\\r"}};
  for (const auto& [ch, text] : shorts)
    if (ch == c) f.all.emplace_back(text);
  if (c <= 0xFFFF) {
    f.all.push_back(fmt::format("\\u{:04x}", c));
    f.all.push_back(fmt::format("\\u{:04X}", c));
  }
  f.compat = c == 0x7F ? std::string("\\u007f") : canonical_json_escape(c);
  return f;
}

void check_mode(M mode, const std::vector<std::uint32_t>& chars, const std::vector<std::vector<bool>>& verdicts) {
  testing::ScopedEnv env("KESTRIX_LLGUIDANCE_COMPAT", mode == M::Compat ? "1" : "0");
  std::thread([&] {
    SchemaDocument doc;
    Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, false);
    lowerer.install_json_builtins();
    for (std::size_t p = 0; p < std::size(kRows); ++p) {
      const std::string pattern = preprocess_ascii_shorthand(kRows[p].ours);
      SCOPED_TRACE(fmt::format("{} pattern {}", mode == M::Compat ? "compat" : "standard", pattern));
      auto tree = parse_pattern(pattern);
      ASSERT_TRUE(tree.ok()) << tree.error().message;
      const StrippedPattern stripped = strip_outer_anchors(tree.value());
      ASSERT_TRUE(stripped.start_anchored && stripped.end_anchored);
      auto regex = lower_decoded_regex_hir_to_json_body_regex_at_start(stripped.tree, kStringRoleValue, true);
      ASSERT_TRUE(regex.ok()) << regex.error().message;
      const testing::CompiledPattern by_regex(lexer::compile_single_expr_dfa(lexer::parse_regex(regex.value(), true)));
      auto expr = lowerer.lower_decoded_regex_hir_to_json_body_expr_at_start(stripped.tree, true);
      ASSERT_TRUE(expr.ok()) << expr.error().message;
      std::optional<testing::GrammarMatcher> by_expr;
      grammar::NamedGrammar g;
      if (expr.value()) {
        g.rules = lowerer.rules;
        g.rules.push_back({"start", *expr.value(), false, false});
        g.start = "start";
        by_expr.emplace(g);
      }
      for (std::size_t i = 0; i < chars.size(); ++i) {
        const bool expected = verdicts[p][i];
        const Forms f = forms_of(chars[i]);
        auto check = [&](const std::string& written, bool want) {
          EXPECT_EQ(by_regex.matches(written), want) << "regex on " << written << " for U+" << std::hex << chars[i];
          if (by_expr) {
            EXPECT_EQ(by_expr->accepts(written), want) << "expression on " << written << " for U+" << std::hex << chars[i];
          }
        };
        if (mode == M::Standard) {
          for (const std::string& w : f.all) check(w, expected);
        } else {
          check(f.compat, expected);
          // Other forms may be refused, but never accepted for a character
          // the pattern rejects.
          for (const std::string& w : f.all) {
            if (!expected) check(w, false);
          }
        }
      }
    }
  }).join();
}

TEST(PatternOracle, WrittenFormsFollowPythonRe) {
  const std::vector<std::uint32_t> chars = sample_chars();
  const auto verdicts = python_verdicts(chars);
  if (!verdicts) GTEST_SKIP() << "KESTRIX_TEST_PYTHON is unset or its re cannot run";
  ASSERT_EQ(verdicts->size(), std::size(kRows));
  check_mode(M::Standard, chars, *verdicts);
  check_mode(M::Compat, chars, *verdicts);
}

}  // namespace
}  // namespace kestrix::json_schema
