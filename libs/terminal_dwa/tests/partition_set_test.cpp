#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::terminal_dwa {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Stop& s) {
    return s.message();
  }
  return "<no stop>";
}

using Rules = std::vector<VocabPartitionRule>;

TEST(VocabPartitionRules, ReadsBothFormsOfTheVariable) {
  const auto rest = [](std::uint8_t id) { return VocabPartitionRule{"rest", "(?s:.)*", id}; };
  const std::string thirty_one = [] {
    std::string s = "[";
    for (int i = 0; i < 31; ++i) s += (i ? ",\"a\"" : "\"a\"");
    return s + "]";
  }();
  struct Case {
    std::string value;
    Rules rules;
  };
  const Case cases[] = {
      {"", {rest(0)}},
      {"  \n\t ", {rest(0)}},
      {"[]", {rest(0)}},
      {" [ ] ", {rest(0)}},
      {"[a-z]+", {{"r0", "[a-z]+", 0}, rest(1)}},
      {"ab\r\n\r\n  cd  ", {{"r0", "ab", 0}, {"r1", "cd", 1}, rest(2)}},
      {R"(["a+", {"regex": "b", "name": "bees"}, {"regex": "c", "name": 7, "x": 1}, {"regex": "d", "name": ""}])",
       {{"r0", "a+", 0}, {"bees", "b", 1}, {"r2", "c", 2}, {"", "d", 3}, rest(4)}},
  };
  for (const auto& tc : cases) {
    auto r = parse_vocab_partition_rules(tc.value);
    ASSERT_TRUE(r.ok()) << tc.value << ": " << r.error();
    EXPECT_EQ(r.value(), tc.rules) << tc.value;
  }
  auto many = parse_vocab_partition_rules(thirty_one);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 32u);
  auto set = VocabPartitionSet::build(many.value(), true);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->partition_count(), 32u);
}

TEST(VocabPartitionRules, RefusesBadValuesWithExactMessages) {
  const std::string thirty_two = [] {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? ",\"a\"" : "\"a\"");
    return s + "]";
  }();
  const std::pair<std::string, std::string> cases[] = {
      {thirty_two,
       "KESTRIX_VOCAB_PARTITION_REGEXES supports at most 31 explicit rules; one slot is reserved for the implicit "
       "rest partition"},
      {R"(["a", 3])", "KESTRIX_VOCAB_PARTITION_REGEXES[1] must be a string or object"},
      {R"(["a", {"name": "x"}])", "KESTRIX_VOCAB_PARTITION_REGEXES[1] object requires string field `regex`"},
      {R"([{"regex": 1}])", "KESTRIX_VOCAB_PARTITION_REGEXES[0] object requires string field `regex`"},
  };
  for (const auto& [value, message] : cases) {
    auto r = parse_vocab_partition_rules(value);
    ASSERT_FALSE(r.ok()) << value;
    EXPECT_EQ(r.error(), message);
  }
  auto trailing = parse_vocab_partition_rules(R"(["a"] x)");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().rfind("invalid KESTRIX_VOCAB_PARTITION_REGEXES JSON: ", 0), 0u) << trailing.error();
  EXPECT_NE(trailing.error().find("syntax error"), std::string::npos) << trailing.error();
}

TEST(VocabPartitionSet, BuildChecksTheRuleList) {
  Rules too_many;
  for (int i = 0; i < 33; ++i) too_many.push_back({"r", "a", static_cast<std::uint8_t>(i)});
  const std::pair<Rules, std::string> cases[] = {
      {{}, "vocabulary partition rule count must be in 1..=32, got 0"},
      {too_many, "vocabulary partition rule count must be in 1..=32, got 33"},
      {{{"a", "a", 0}, {"b", "b", 2}}, "vocabulary partition ids must be dense from zero"},
      {{{"a", "a", 1}, {"b", "b", 1}}, "duplicate vocabulary partition id 1"},
      {{{"a", "a", 0}, {"b", "b", 0}}, "vocabulary partition ids must be dense from zero"},
      {{{"a", "a", 1}, {"b", "b", 0}, {"c", "c", 1}}, "vocabulary partition ids must be dense from zero"},
      {{{"a", "a", 0}, {"b", "b", 2}, {"c", "c", 0}}, "duplicate vocabulary partition id 0"},
      {{{"bad", "(", 0}}, "invalid partition regex bad: unterminated '(' group in regex"},
  };
  for (const auto& [rules, message] : cases) {
    auto r = VocabPartitionSet::build(rules, true);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error(), message);
  }
  // The process-wide initialisation wraps every such error in one stop.
  EXPECT_EQ(stop_message([] { vocab_partition_set_from(parse_vocab_partition_rules("(")); }),
            "failed to initialize regex vocabulary partitions: invalid partition regex r0: unterminated '(' group in "
            "regex");
  EXPECT_EQ(stop_message([] { vocab_partition_set_from(parse_vocab_partition_rules(R"(["a", 1])")); }),
            "failed to initialize regex vocabulary partitions: KESTRIX_VOCAB_PARTITION_REGEXES[1] must be a string "
            "or object");
}

TEST(VocabPartitionSet, FirstMatchAndEffectiveLanguages) {
  const VocabPartitionSet set = vocab_partition_set_from(parse_vocab_partition_rules("a+\n[a-z]+"));
  EXPECT_TRUE(set.from_environment);
  EXPECT_EQ(set.classify_by_rules(as_bytes("aa")), 0);
  EXPECT_EQ(set.classify_by_rules(as_bytes("ab")), 1);
  EXPECT_EQ(set.classify_by_rules(as_bytes("")), 2);
  EXPECT_EQ(set.classify_by_rules(as_bytes("A\xff")), 2);
  EXPECT_EQ(set.languages[1].earlier_regexes, std::vector<std::string>{"a+"});
  const auto one = set.effective_dfa(1);
  ASSERT_NE(one, nullptr);
  EXPECT_FALSE(one->accepts(std::string("aa")));
  EXPECT_TRUE(one->accepts(std::string("ab")));
  const auto rest = set.effective_dfa(2);
  for (const char* s : {"", "A", "\xff", "a b"}) EXPECT_TRUE(rest->accepts(std::string(s))) << s;
  for (const char* s : {"aa", "ab", "z"}) EXPECT_FALSE(rest->accepts(std::string(s))) << s;
  EXPECT_EQ(set.effective_dfa(3), nullptr);
  // Compiled once: the same object every time.
  EXPECT_EQ(set.effective_dfa(1), one);
  EXPECT_EQ(set.label(0), "rx0:r0");
  EXPECT_EQ(set.label(2), "rx2:rest");
  EXPECT_EQ(set.label(3), "rx3:unknown");

  // Two single-byte rules: "ab" falls to the rest rule.
  const VocabPartitionSet ab = vocab_partition_set_from(parse_vocab_partition_rules("a\nb"));
  EXPECT_EQ(ab.classify_by_rules(as_bytes("ab")), 2);
  // A set without a catch-all rule is not exhaustive.
  const VocabPartitionSet partial = VocabPartitionSet::build({{"a", "a", 0}}, true).value();
  EXPECT_EQ(stop_message([&] { partial.classify_by_rules(as_bytes("b\x01")); }),
            "regex vocabulary partitions are not exhaustive for token bytes [98, 1]");
}

TEST(VocabPartitionSet, BuiltInRulesPartitionEveryToken) {
  const VocabPartitionSet set = vocab_partition_set_from(std::nullopt);
  ASSERT_EQ(set.partition_count(), 9u);
  EXPECT_FALSE(set.from_environment);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(set.label(i), fmt::format("p{}", i));
  EXPECT_EQ(set.label(9), "p9");
  // The rule automata file tokens by first match; the effective automaton of
  // exactly that partition accepts each one.
  const std::vector<std::string> tokens = {
      "", " ", "\"name", " true", "[nu", " -", "hello", " 42", "\xd0\xb4\xd0\xb0", "...", "\n\n", "          ",
      "},", ",,,", "+", "++", "a\xff", "\xff", ":::::::::::", "x.y", " 4\x80",
  };
  const std::vector<std::uint8_t> expected = {5, 5, 8, 7, 7, 7, 2, 3, 4, 5, 5, 6, 0, 5, 5, 5, 2, 4, 6, 1, 4};
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const std::uint8_t id = set.classify_by_rules(as_bytes(tokens[t]));
    EXPECT_EQ(id, expected[t]) << base::quote_debug(tokens[t]);
    for (std::size_t p = 0; p < 9; ++p) {
      EXPECT_EQ(set.effective_dfa(p)->accepts(tokens[t]), p == id) << base::quote_debug(tokens[t]) << " in p" << p;
    }
  }
  // The process-wide set follows the variable, which tests leave unset.
  if (!std::getenv("KESTRIX_VOCAB_PARTITION_REGEXES")) {
    EXPECT_EQ(vocab_partition_label(8), "p8");
    EXPECT_EQ(vocab_partition_effective_dfa(9), nullptr);
    EXPECT_NE(vocab_partition_effective_dfa(0), nullptr);
  }
}

}  // namespace
}  // namespace kestrix::terminal_dwa
