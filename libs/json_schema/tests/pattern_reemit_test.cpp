// Patterns and classes re-emitted over the JSON string body: the exact texts
// other code and stored grammars rely on, what the texts accept through the
// terminal dialect, and the refusals of what cannot be lowered exactly.
// The mode is fixed per thread, so each case runs on a thread of its own.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json_body_regex.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_reemit.h"
#include "support/env_guard.h"
#include "support/grammar_matcher.h"
#include "support/pattern_match.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using M = JsonStringCompatMode;

void in_mode(M mode, const std::function<void()>& body) {
  testing::ScopedEnv env("KESTRIX_JSON_STRING_COMPAT", mode == M::Compat ? "1" : "0");
  std::thread(body).join();
}

testing::CompiledPattern terminal(const std::string& regex) {
  return testing::CompiledPattern(lexer::compile_single_expr_dfa(lexer::parse_regex(regex, true)));
}

PatternNode parse_ok(const std::string& p) {
  auto t = parse_pattern(p);
  EXPECT_TRUE(t.ok()) << p;
  return t.ok() ? t.value() : PatternNode();
}

PatternClass class_of(const std::string& p) {
  const PatternNode t = parse_ok(p);
  const auto* c = t.as<PatternClass>();
  EXPECT_NE(c, nullptr) << p;
  return c ? *c : PatternClass{};
}

std::string body_regex(const std::string& pattern, StringRole role = kStringRoleValue) {
  auto r = lower_decoded_regex_hir_to_json_body_regex_at_start(parse_ok(pattern), role, true);
  EXPECT_TRUE(r.ok()) << pattern << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : std::string();
}

TEST(ClassReemit, ExactTexts) {
  in_mode(M::Compat, [] {
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(class_of("[a-c]"), 0, false), "[a-c]");
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(class_of("[^\\n]"), 0, false).size(), 284u);
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(class_of("[^\\n]"), 2, true).size(), 269u);
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(class_of("[]"), 0, false),
              kNeverMatchingRegex);
  });
  in_mode(M::Standard, [] {
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(class_of("[a-c]"), 0, true),
              "(?:(?:\\\\u0061|\\\\u0062|\\\\u0063)|[a-c]|\\\\u006[1-3])");
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(class_of("[^\\n]"), 0, true).size(), 344u);
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(class_of("[]"), 0, true),
              kNeverMatchingRegex);
  });
}

TEST(ClassReemit, WrittenFormsAccepted) {
  const struct {
    M mode;
    StringRole role;
    const char* pattern;
    const char* written;
    bool accepted;
  } cases[] = {
      // A negated class with non-ASCII members rejects them in every form.
      {M::Compat, 0, "[^\xC3\xA9]", "\xC3\xA9", false},
      {M::Compat, 0, "[^\xC3\xA9]", "\xC3\xA8", true},
      {M::Compat, 1, "[^\xC3\xA9]", "\xC3\xA9", false},
      {M::Standard, 0, "[^\xC3\xA9]", "\xC3\xA9", false},
      {M::Standard, 0, "[^\xC3\xA9]", "\\u00e9", false},
      {M::Standard, 0, "[^\xC3\xA9]", "\\u00E8", true},
      {M::Compat, 0, "[^a]", "\xE4\xB8\xAD", true},
      {M::Compat, 0, "[^a]", "a", false},
      {M::Compat, 0, "[^a]", "\\\"", true},
      {M::Compat, 0, "[^a]", "\\n", true},
      // U+0001 with role 0: its escape, and the other members' escapes too.
      {M::Compat, 0, "[\\u0001b]", "\\u0001", true},
      {M::Compat, 0, "[\\u0001b]", "\\u0062", true},
      {M::Compat, 1, "[\\u0001b]", "\\u0001", false},
      {M::Compat, 1, "[\\u0001b]", "b", true},
      {M::Standard, 0, "[/]", "\\/", true},
      {M::Compat, 0, "[/]", "\\/", false},
      {M::Standard, 0, "[\\s]", "\\u3000", true},
      {M::Standard, 0, "[\\s]", "\xE3\x80\x80", true},
      {M::Standard, 0, "[\\s]", "\\t", true},
      {M::Standard, 0, "[\\S]", "\\t", false},
      {M::Standard, 0, "[\\S]", "\\u0009", false},
  };
  for (const auto& tc : cases) {
    in_mode(tc.mode, [&] {
      const std::string regex = lower_decoded_class_to_json_body_regex_with_unicode_escapes(
          class_of(tc.pattern), tc.role, tc.mode == M::Standard || tc.role == 2);
      EXPECT_EQ(terminal(regex).matches(tc.written), tc.accepted) << tc.pattern << " " << tc.written;
    });
  }
}

TEST(ClassReemit, ByteClassesWriteRawBytes) {
  in_mode(M::Compat, [] {
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(PatternClass::bytes({{0x80, 0xFF}}), 0, false),
              "[\\x80-\\xff]");
    EXPECT_EQ(lower_decoded_class_to_json_body_regex_with_unicode_escapes(PatternClass::bytes({{'a', 'a'}, {0xC3, 0xC3}}),
                                                                          0, false),
              "(?:\\xc3|[a])");
  });
}

TEST(ClassReemit, RecognisersCompareWholeSets) {
  // Unicode white space and its complement, as a pattern would spell them.
  const std::string ws =
      "[ \\n\\r\\t\\v\\f\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
  const std::string non_ws = "[^" + ws.substr(1);
  EXPECT_TRUE(is_unicode_pattern_whitespace_class(class_of(ws)));
  EXPECT_TRUE(is_unicode_pattern_non_whitespace_class(class_of(non_ws)));
  EXPECT_FALSE(is_unicode_pattern_whitespace_class(class_of("\\s")));  // ECMAScript's set differs
  EXPECT_FALSE(is_unicode_pattern_non_whitespace_class(class_of("[^\\s\xC3\xA9]")));
  EXPECT_TRUE(is_unicode_non_decimal_digit_class(class_of("\\D")));
  EXPECT_FALSE(is_unicode_non_decimal_digit_class(class_of("[^0-9x]")));
  EXPECT_TRUE(is_unicode_dot_class(class_of("[^\\n]")));
  EXPECT_FALSE(is_unicode_dot_class(class_of(".")));
  // Ten-wide ranges of numeric characters starting with the ASCII digits.
  std::vector<PatternRange> nd = {{0x30, 0x39}, {0x660, 0x669}, {0x6F0, 0x6F9}, {0x7C0, 0x7C9}, {0x966, 0x96F},
                                  {0x9E6, 0x9EF}, {0xA66, 0xA6F}, {0xAE6, 0xAEF}, {0xB66, 0xB6F}, {0xBE6, 0xBEF}};
  EXPECT_TRUE(is_unicode_digit_class(PatternClass::unicode(nd)));
  nd.back() = {0x41, 0x4A};
  EXPECT_FALSE(is_unicode_digit_class(PatternClass::unicode(nd)));
  EXPECT_FALSE(hir_contains_pattern_non_whitespace_class(parse_ok("a\\S+")));
  EXPECT_TRUE(hir_contains_pattern_non_whitespace_class(parse_ok("a(" + non_ws + ")+")));
}

TEST(PatternReemit, RegexTexts) {
  in_mode(M::Compat, [] {
    EXPECT_EQ(body_regex("a+"), "(?:a)+");
    EXPECT_EQ(body_regex("a+?"), "(?:a)+");
    EXPECT_EQ(body_regex("(?:ab){2,}"), "(?:ab){2,}");
    EXPECT_EQ(body_regex("a{0}"), "(?:a){0}");
    EXPECT_EQ(body_regex("a{1}"), "(?:a){1}");
    EXPECT_EQ(body_regex("a{2,5}"), "(?:a){2,5}");
    EXPECT_EQ(body_regex("(a)|b|"), "(?:a|b|)");
    EXPECT_EQ(body_regex("A"), "A");
    EXPECT_EQ(body_regex("\"/"), "\\\\\"/");
  });
  in_mode(M::Standard, [] { EXPECT_EQ(body_regex("A"), "(?:A|\\\\u0041)"); });
}

TEST(PatternReemit, Refusals) {
  const std::pair<PatternNode, const char*> cases[] = {
      {parse_ok("a\\bc"), "unsupported zero-width assertion in string pattern: word boundary"},
      {strip_outer_anchors(parse_ok("(^a)b")).tree, "unsupported anchor inside string pattern: start of text"},
      {strip_outer_anchors(parse_ok("^a|b$")).tree, "unsupported anchor inside string pattern: start of text"},
      {strip_outer_anchors(parse_ok("a(b$)?")).tree, "unsupported anchor inside string pattern: end of text"},
      {PatternNode::literal("a\xC3"), "string pattern literal is not valid UTF-8 after parsing: incomplete utf-8 "
                                      "byte sequence from index 1"},
      {PatternNode::literal("\xE2\x28"), "string pattern literal is not valid UTF-8 after parsing: invalid utf-8 "
                                         "sequence of 1 bytes from index 0"},
  };
  in_mode(M::Compat, [&] {
    for (const auto& [tree, message] : cases) {
      auto r = lower_decoded_regex_hir_to_json_body_regex_at_start(tree, 0, true);
      ASSERT_FALSE(r.ok()) << message;
      EXPECT_EQ(r.error().message, message);
      SchemaDocument doc;
      Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, false);
      auto e = lowerer.lower_decoded_regex_hir_to_json_body_expr_at_start(tree, true);
      ASSERT_FALSE(e.ok()) << message;
      EXPECT_EQ(e.error().message, message);
    }
  });
  EXPECT_TRUE(check_no_inner_anchors(strip_outer_anchors(parse_ok("^(a|b)$")).tree).ok());
  EXPECT_FALSE(check_no_inner_anchors(parse_ok("a^")).ok());
}

// The expression translation inside a quoted string, through the builtins.
struct ExprFixture {
  SchemaDocument doc;
  Lowerer lowerer = Lowerer::new_with_name_provenance(doc, JsonSchemaConfig{}, false);
  ExprFixture() { lowerer.install_json_builtins(); }

  bool accepts(const GrammarExpr& body, const std::string& written) {
    grammar::NamedGrammar g;
    g.rules = lowerer.rules;
    g.rules.push_back({"start", seq({lit("\""), body, lit("\"")}), false, false});
    g.start = "start";
    return testing::GrammarMatcher(g).accepts("\"" + written + "\"");
  }
};

TEST(PatternReemit, ExpressionForms) {
  in_mode(M::Compat, [] {
    ExprFixture f;
    auto expr = [&](const std::string& p) {
      auto e = f.lowerer.lower_decoded_regex_hir_to_json_body_expr_at_start(parse_ok(p), true);
      EXPECT_TRUE(e.ok()) << p;
      return e.ok() ? e.value() : std::nullopt;
    };
    EXPECT_EQ(expr("a{0}"), GrammarExpr::epsilon());
    const GrammarExpr a = GrammarExpr::pattern("a");
    EXPECT_EQ(expr("a{3}"), GrammarExpr::quantified(a, grammar::Quantifier::range(3, 3)));
    EXPECT_EQ(expr("a{2,}"), seq({GrammarExpr::quantified(a, grammar::Quantifier::range(2, 2)),
                                  GrammarExpr::quantified(a, grammar::Quantifier::zero_or_more())}));
    EXPECT_EQ(expr("a{0,4}"), GrammarExpr::quantified(a, grammar::Quantifier::range(0, 4)));
    // The dot and the digits go through shared terminals, registered once.
    EXPECT_EQ(expr("[^\\n][^\\n]"), seq({r(std::string(kStringPatternDotChar)), r(std::string(kStringPatternDotChar))}));
    EXPECT_EQ(expr("\\D"), GrammarExpr::subtract(r(std::string(kJsonStringChar)), r(std::string(kStringPatternDigitChar))));
    std::size_t dots = 0;
    for (const auto& rule : f.lowerer.rules) dots += rule.name == kStringPatternDotChar;
    EXPECT_EQ(dots, 1u);
    EXPECT_EQ(f.lowerer.terminal_classes.at(std::string(kStringPatternDotChar)), JsonTerminalPartitionClass::Pattern);
    const auto e = *expr("x[^\xC3\xA9]+");
    EXPECT_TRUE(f.accepts(e, "xab\\n"));
    EXPECT_FALSE(f.accepts(e, "xa\xC3\xA9"));
  });
  in_mode(M::Standard, [] {
    ExprFixture f;
    // No expression for an ordinary class in the standard mode; the large
    // translation falls back to the class's regex.
    const PatternNode t = parse_ok("a[b-d]");
    auto e = f.lowerer.lower_decoded_regex_hir_to_json_body_expr_at_start(t, true);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.value(), std::nullopt);
    auto large = f.lowerer.lower_large_ordinary_pattern_hir_expr(t, true);
    ASSERT_TRUE(large.ok());
    const std::pair<const char*, bool> written[] = {{"ac", true}, {"\\u0061\\u0063", true}, {"a\\u0064", true},
                                                     {"a\\u0044", false}, {"ae", false}};
    for (const auto& [text, ok] : written) EXPECT_EQ(f.accepts(large.value(), text), ok) << text;
    // A non-digit written as a digit's escape is still a digit.
    auto d = f.lowerer.lower_decoded_regex_hir_to_json_body_expr_at_start(parse_ok("\\D"), true);
    ASSERT_TRUE(d.ok() && d.value());
    EXPECT_TRUE(f.accepts(*d.value(), "x"));
    EXPECT_FALSE(f.accepts(*d.value(), "7"));
    EXPECT_FALSE(f.accepts(*d.value(), "\\u0037"));
    auto parts = f.lowerer.lower_large_ordinary_pattern_hir_branch_expr_parts(parse_ok("(^ab|c$|^d$)"));
    ASSERT_TRUE(parts.ok());
    ASSERT_EQ(parts.value().size(), 3u);
    EXPECT_TRUE(parts.value()[0].start_anchored && !parts.value()[0].end_anchored);
    EXPECT_TRUE(!parts.value()[1].start_anchored && parts.value()[1].end_anchored);
    EXPECT_TRUE(parts.value()[2].start_anchored && parts.value()[2].end_anchored);
    EXPECT_TRUE(f.accepts(parts.value()[0].expr, "\\u0061b"));
  });
}

}  // namespace
}  // namespace kestrix::json_schema
