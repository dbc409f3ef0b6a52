#include "kestrix/compiler/vocab_slices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrix::compiler {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

vocab::Vocab make_vocab(const std::vector<std::pair<std::uint32_t, std::string>>& tokens) {
  std::vector<vocab::Vocab::Pair> pairs;
  for (const auto& [id, s] : tokens) pairs.emplace_back(id, vocab::TokenBytes(s.begin(), s.end()));
  return vocab::Vocab(std::move(pairs));
}

// Sets a variable for one scope and restores the previous state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VocabSlices, TokenFacts) {
  struct Case {
    std::string token;
    bool safe;
    std::uint16_t chars;
    bool whitespace;
    bool word;
  };
  const Case cases[] = {
      {"\"a", false, 0, false, false},
      {"a", true, 1, false, true},
      {" ", true, 1, true, false},
      {"\xe2\x82\xac\xe2\x82\xac", true, 2, false, true},  // two three-byte characters
      {"\n", false, 0, true, false},
      {" \t", false, 0, true, false},
      {"", false, 0, false, false},
      {"\xff", false, 0, false, false},
      {"a\\b", false, 0, false, false},
      {" hello", true, 6, false, true},
      {"a b", true, 3, false, false},
      {"abcdefghijklmnopq", true, 17, false, false},  // past the word limit of 16
      {"\x7f", false, 0, false, false},
  };
  const auto safe = safe_string_slice_dfa();
  const auto ws = whitespace_slice_dfa();
  const auto word = bounded_word_slice_dfa(16);
  for (const auto& tc : cases) {
    const SliceTokenFacts f = slice_token_facts(as_bytes(tc.token), *safe, *ws, word.get());
    EXPECT_EQ(f.safe, tc.safe) << tc.token;
    EXPECT_EQ(f.chars, tc.chars) << tc.token;
    EXPECT_EQ(f.whitespace, tc.whitespace) << tc.token;
    EXPECT_EQ(f.word, tc.word) << tc.token;
  }
}

TEST(VocabSlices, WordByteLimitSetting) {
  const char* var = "KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES";
  const std::tuple<const char*, std::size_t, std::size_t> cases[] = {
      {nullptr, 40, 16}, {"100", 5, 5}, {"0", 40, 16}, {"abc", 40, 16}, {"abc", 3, 3},
      {" 8 ", 40, 8},    {"+7", 40, 7}, {"", 40, 16},  {"+", 40, 16},    {"-3", 40, 16},
  };
  for (const auto& [value, longest, limit] : cases) {
    ScopedEnv env(var, value);
    EXPECT_EQ(slice_word_byte_limit(longest), limit) << (value ? value : "<unset>");
  }
}

TEST(VocabSlices, SafeBytesAndLargestScalarCount) {
  const auto v = make_vocab({{0, "ab"}, {1, "\"x"}, {2, "c\n"}, {3, "\xc3\xa9\xc3\xa9\xc3\xa9"}, {4, "\xff"}});
  const ds::U8Set bytes = safe_slice_token_bytes_for_vocab(v);
  EXPECT_EQ(bytes, ds::U8Set::from_bytes(std::vector<std::uint8_t>{'a', 'b', 0xc3, 0xa9}));
  const auto artifacts = get_ordered_vocab_trie_artifacts_for_vocab(v).first;
  EXPECT_EQ(master_max_safe_chars_for_artifacts(artifacts), 3);
  EXPECT_EQ(master_max_safe_chars_for_artifacts(get_ordered_vocab_trie_artifacts_for_vocab(make_vocab({{0, "\""}})).first),
            0);
}

TEST(VocabSlices, PlanHoldsEverySliceInInstallOrder) {
  ScopedEnv no_limit("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES", nullptr);
  ScopedEnv word_on("KESTRIX_DISABLE_DIRECT_RESIDUAL_WORD_SLICE", nullptr);
  // Ids 40 and 41 share bytes; id 70 lies past the two mask words.
  const auto v = make_vocab({{40, "a"}, {41, "a"}, {1, " "}, {2, "\"a"}, {3, "a b"}, {4, "\n"}, {70, "zz"}});
  const OrderedVocab ov = build_ordered_vocab(v.iter());
  const ds::U8Set safe_bytes = safe_slice_token_bytes_for_ordered_vocab(ov);
  const VocabSlicePlan plan = plan_slice_leftovers(ov, safe_bytes, 2);
  ASSERT_EQ(plan.slices.size(), 4u);
  EXPECT_EQ(plan.max_safe_chars, 3);
  const std::vector<std::uint32_t> cache_ids = {plan.slices[0].cache_id, plan.slices[1].cache_id,
                                                plan.slices[2].cache_id, plan.slices[3].cache_id};
  EXPECT_EQ(cache_ids, (std::vector<std::uint32_t>{0, 3, 512, 64}));
  const auto bit = [](std::uint32_t id) { return std::uint32_t{1} << (id % 32); };
  // Safe: " " (1), "a" (40, 41), "a b" (3).
  EXPECT_EQ(plan.slices[0].slice_original_token_words,
            (std::vector<std::uint32_t>{bit(1) | bit(3), bit(40) | bit(41)}));
  EXPECT_EQ(plan.slices[0].slice_max_token_byte_len, 3u);
  EXPECT_EQ(plan.slices[0].slice_token_bytes, safe_bytes);
  EXPECT_TRUE(plan.slices[0].trie_entries.empty());
  // Whitespace: " " and "\n".
  EXPECT_EQ(plan.slices[1].slice_original_token_words, (std::vector<std::uint32_t>{bit(1) | bit(4), 0}));
  EXPECT_EQ(plan.slices[1].slice_token_bytes, ds::U8Set::from_bytes(std::vector<std::uint8_t>{' ', '\n'}));
  EXPECT_EQ(plan.slices[1].slice_max_token_byte_len, 1u);
  // Master: keyed by scalar count, whitespace flagged; sorted by key, bytes, position.
  std::vector<std::pair<std::uint16_t, std::string>> master;
  for (const auto& e : plan.slices[2].trie_entries) master.emplace_back(e.key, std::string(e.bytes.begin(), e.bytes.end()));
  EXPECT_EQ(master, (std::vector<std::pair<std::uint16_t, std::string>>{
                        {0, "\"a"}, {1, "a"}, {2, "zz"}, {3, "a b"}, {0x8000, "\n"}, {0x8001, " "}}));
  // Word slice: "a" and "zz"; the rest are left over, sorted by bytes.
  EXPECT_EQ(plan.slices[3].slice_original_token_words, (std::vector<std::uint32_t>{0, bit(40) | bit(41)}));
  std::vector<std::string> leftover;
  for (const auto& e : plan.slices[3].trie_entries) leftover.emplace_back(e.bytes.begin(), e.bytes.end());
  EXPECT_EQ(leftover, (std::vector<std::string>{"\n", " ", "\"a", "a b"}));
  EXPECT_EQ(plan.slices[3].slice_max_token_byte_len, 2u);
  // Admitted words: per n = 0..3, safe tokens of 1..n scalars, then with whitespace.
  const std::vector<std::uint32_t> ws = {bit(1) | bit(4), 0};
  const std::vector<std::vector<std::uint32_t>> admitted = {
      {0, 0},
      ws,
      {bit(1), bit(40) | bit(41)},
      {bit(1) | bit(4), bit(40) | bit(41)},
      {bit(1), bit(40) | bit(41)},
      {bit(1) | bit(4), bit(40) | bit(41)},
      {bit(1) | bit(3), bit(40) | bit(41)},
      {bit(1) | bit(3) | bit(4), bit(40) | bit(41)},
  };
  EXPECT_EQ(plan.admitted_words, admitted);
}

TEST(VocabSlices, PlanEdgeCases) {
  {
    ScopedEnv off("KESTRIX_DISABLE_DIRECT_RESIDUAL_WORD_SLICE", "");
    const OrderedVocab ov = build_ordered_vocab(make_vocab({{0, "a"}}).iter());
    EXPECT_EQ(plan_slice_leftovers(ov, {}, 1).slices.size(), 3u);
  }
  // No safe token: M is 0 and the admitted words are the empty set and the
  // whitespace set.
  const OrderedVocab ov = build_ordered_vocab(make_vocab({{0, "\n"}, {1, "\""}}).iter());
  const VocabSlicePlan plan = plan_slice_leftovers(ov, {}, 1);
  EXPECT_EQ(plan.max_safe_chars, 0);
  EXPECT_EQ(plan.admitted_words, (std::vector<std::vector<std::uint32_t>>{{0}, {1}}));
  // An empty vocabulary has no word slice.
  EXPECT_EQ(plan_slice_leftovers(OrderedVocab{}, {}, 0).slices.size(), 3u);
}

}  // namespace
}  // namespace kestrix::compiler
