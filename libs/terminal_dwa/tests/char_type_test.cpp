#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestrix/base/text.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::terminal_dwa {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Case {
  std::string token;
  std::uint8_t on;   // structural boundary switch on
  std::uint8_t off;  // and off
};

TEST(CharTypeClassifier, FilesTokensByCharacterType) {
  const Case cases[] = {
      {"", 5, 5},
      {" ", 5, 5},
      {" true", 7, 2},
      {" tru", 7, 2},
      {"[nu", 7, 1},
      {" -", 7, 1},
      {"\"name", 8, 1},
      {"\"_x", 8, 1},
      {"true", 2, 2},
      {"tr", 2, 2},
      {"trueAbc9", 2, 2},
      {" tx", 2, 2},
      {" hello", 2, 2},
      {"_x1", 2, 2},
      {" 42", 3, 3},
      {"+", 1, 1},
      {" +", 1, 1},
      {"-", 1, 1},
      {"foo.", 1, 1},
      {"...", 5, 5},
      {"\n\n", 5, 5},
      {std::string(10, ' '), 6, 6},
      {std::string(8, ' '), 5, 5},
      {std::string(9, ' '), 6, 6},
      {std::string(8, '!'), 5, 5},
      {std::string(9, '!'), 6, 6},
      {"},", 0, 0},
      {"!,", 0, 0},
      {",,,", 5, 5},
      {std::string(9, ','), 6, 6},
      {"\xff", 5, 5},
      {"\xff\xff", 5, 5},
      {"a\xff", 1, 1},
      {" \xd0\xbf\xd1\x80\xd0\xb8", 4, 4},          // a Cyrillic word after a space
      {" \xd0\xbf\xd1\x80\xd0\xb8x", 2, 2},         // with one ASCII letter
      {"\xc2\xb2", 3, 3},                           // superscript two: numeric
      {"\xd9\xa3\xd9\xa4", 3, 3},                   // Arabic-Indic digits
      {"\xd0\xbf\xd1\x80\xd0\xb8!", 1, 1},          // word character and punctuation
      {"\xe2\x80\x94\xe2\x80\x94", 5, 5},           // two em dashes: no word character
      {"\xe2\x80\x94\"", 0, 0},                     // em dash and a quote
      {"\"1", 1, 1},
      {"\"", 5, 5},
      {"\"\"", 0, 0},
      {"[", 5, 5},
      {"[true", 7, 1},
      {"[tx", 1, 1},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(eval_char_type_partition(as_bytes(tc.token), true), tc.on) << base::quote_debug(tc.token);
    EXPECT_EQ(eval_char_type_partition(as_bytes(tc.token), false), tc.off) << base::quote_debug(tc.token) << " off";
  }
  // The process entry point uses the built-in evaluator unless rules come
  // from the environment; tests leave the switch and the rules unset.
  if (!std::getenv("KESTRIX_VOCAB_PARTITION_REGEXES") &&
      !std::getenv("KESTRIX_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION")) {
    EXPECT_TRUE(structural_boundary_lexical_partition_enabled());
    for (const auto& tc : cases) EXPECT_EQ(classify_vocab_char_type(as_bytes(tc.token)), tc.on);
  }
}

TEST(CharTypeClassifier, JsonLiteralCollisions) {
  const std::pair<const char*, bool> cases[] = {
      {"t", true},       {"tru", true},    {"true", true},   {"true9Z", true}, {"false", true},
      {"nul", true},     {"nullx", true},  {"", false},      {"tx", false},    {"true_", false},
      {"truex!", false}, {"fals e", false}, {"nulll", true}, {"T", false},     {"n\xff", false},
  };
  for (const auto& [token, collision] : cases) {
    EXPECT_EQ(is_json_literal_collision(as_bytes(token)), collision) << token;
  }
}

TEST(CharTypeClassifier, NonAlphanumericRuns) {
  const std::pair<std::string, std::uint8_t> cases[] = {
      {"", 5},           {"!", 5},         {",", 5},         {"{{{", 5},          {std::string(9, '{'), 6},
      {"{}", 0},         {"::!", 0},       {"!!!!", 5},      {std::string(9, '\n'), 6},
      {std::string(12, '.'), 6},            {std::string(8, ']'), 0},
  };
  for (const auto& [token, id] : cases) EXPECT_EQ(classify_nonalnum(as_bytes(token)), id) << base::quote_debug(token);
}

}  // namespace
}  // namespace kestrix::terminal_dwa
