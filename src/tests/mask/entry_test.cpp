// The mask entry (fill_mask, mask) of a decoding state: the buffer contract,
// terminated states, end-token bits, the finishing of special, placeholder
// and byteless tokens, and agreement with the brute-force oracle along the
// fixture samples, cached and uncached.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/mask/entry.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/mask/fixtures.h"

namespace kestrix::runtime::mask::testing {
namespace {

using dynamic_mask::testing::greedy_tokens;
using dynamic_mask::testing::MaskOracle;
using dynamic_mask::testing::oracle_constraint;
using dynamic_mask::testing::oracle_grammars;
using dynamic_mask::testing::OracleVocab;
using dynamic_mask::testing::tokens_of;

TEST(MaskEntry, ShortBufferIsAnInvariantErrorAndLongBufferTailIsZero) {
  const auto c = pairs_with_end();
  ASSERT_EQ(c->mask_len(), 2u);
  const ConstraintState s = state_after(c, "");
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}}) {
    std::vector<std::uint32_t> words(len, 0x5A5A5A5Au);
    EXPECT_EQ(invariant_failure([&] { s.fill_mask(words); }), "mask buffer is smaller than constraint mask")
        << len << " words";
    EXPECT_EQ(words, std::vector<std::uint32_t>(len, 0x5A5A5A5Au)) << "a refused call writes nothing";
  }
  // Whatever the buffer held, the words past the mask come back zero, on a
  // computed mask and on a cached one.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::uint32_t> words(5, 0xFFFFFFFFu);
    EXPECT_EQ(invariant_failure([&] { s.fill_mask(words); }), "");
    EXPECT_EQ(words[0], bit(0) | bit(2) | bit(3) | bit(kSpecialX)) << "round " << round;  // "a", " ", "ab", x
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin() + 1, words.end()), std::vector<std::uint32_t>(4, 0));
  }
}

// Accepting or not decides every end-token bit, whatever was in the buffer
// or the cached entry; an end token inside the body word included.
TEST(MaskEntry, EndTokenBitsFollowAcceptanceExactly) {
  const auto c = pairs_with_end({kEndNear, kEndFar});
  struct Case {
    const char* prefix;
    bool accepting;
  };
  for (const Case& k : {Case{"", false}, Case{"a", false}, Case{"ab", true}, Case{"a ab b", true}}) {
    const ConstraintState s = state_after(c, k.prefix);
    ASSERT_EQ(s.is_accepting(), k.accepting) << k.prefix;
    // A cached entry that claims every body token, the near end token too.
    s.store_mask_cache_reuse_dense(std::vector<std::uint32_t>{0xFFFFFFFFu});
    std::vector<std::uint32_t> words(3, 0xFFFFFFFFu);
    s.fill_mask(words);
    EXPECT_EQ((words[0] & bit(kEndNear)) != 0, k.accepting) << k.prefix;
    EXPECT_EQ(words[1], k.accepting ? bit(kEndFar) : 0u) << k.prefix;
    EXPECT_EQ(words[2], 0u) << k.prefix;
  }
}

TEST(MaskEntry, TerminatedStateIsAllZeros) {
  const auto c = pairs_with_end();
  ConstraintState s = state_after(c, "ab");
  ASSERT_TRUE(s.commit_token(kEndFar).ok());
  ASSERT_TRUE(s.terminated);
  std::vector<std::uint32_t> words(4, 0xFFFFFFFFu);
  s.fill_mask(words);
  EXPECT_EQ(words, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(s.mask(), std::vector<std::uint32_t>(2, 0));
  // Even a stale entry stamped with the current generation is not used.
  s.store_mask_cache_reuse_dense(std::vector<std::uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(s.mask(), std::vector<std::uint32_t>(2, 0));
}

// Special token x is allowed exactly where the parser takes it, the late
// slot placeholder and the byteless non-special token never are, also when
// a cached entry claims them.
TEST(MaskEntry, SpecialPlaceholderAndByteless) {
  const auto c = pairs_with_end();
  struct Case {
    const char* prefix;
    bool cached_all;
    std::uint32_t expected;
  };
  const std::uint32_t all = 0xFFFFFFFFu;
  const std::uint32_t byteless = bit(kSpecialX) | bit(kSlotY) | bit(kEmptyPlain);
  const Case cases[] = {
      {"", false, bit(0) | bit(2) | bit(3) | bit(kSpecialX)},
      {"a", false, bit(0) | bit(1) | bit(2) | bit(3)},
      // From a cached word with every bit set: only the byteless rules apply.
      {"", true, all & ~bit(kSlotY) & ~bit(kEmptyPlain)},
      {"a", true, all & ~byteless},
  };
  for (const Case& k : cases) {
    const ConstraintState s = state_after(c, k.prefix);
    if (k.cached_all) s.store_mask_cache_reuse_dense(std::vector<std::uint32_t>{all});
    const auto m = s.mask();
    EXPECT_EQ(m[0], k.expected) << '"' << k.prefix << "\" cached=" << k.cached_all;
  }
}

// ----- against the oracle -----

// Walks every sample; at each prefix the full entry must equal the oracle
// (end and special tokens included) on a fresh copy (no cache), on the state
// itself (computed, then cached) and through mask(). Returns the number of
// disagreeing prefixes.
int compare_with_oracle(const dynamic_mask::testing::OracleGrammar& g, const OracleVocab& v) {
  const auto c = oracle_constraint(g, v);
  MaskOracle oracle(c);
  int bad = 0;
  for (const auto& sample : g.samples) {
    const auto tokens = greedy_tokens(sample, v);
    if (!tokens) {
      ADD_FAILURE() << g.name << ": sample has a byte without a token";
      continue;
    }
    ConstraintState s = ConstraintState::start_dynamic(c);
    s.prefill_mask_cache();
    for (std::size_t i = 0; i <= tokens->size(); ++i) {
      auto expected = oracle.mask(s);
      if (!expected.ok()) {
        ADD_FAILURE() << g.name << ": " << expected.error();
        return bad + 1;
      }
      const ConstraintState fresh(s);
      std::vector<std::uint32_t> uncached(c->mask_len() + 2, 0xA5A5A5A5u);
      fresh.fill_mask(uncached);
      std::vector<std::uint32_t> first(c->mask_len() + 1, 0xFFFFFFFFu);
      s.fill_mask(first);
      const auto second = s.mask();
      auto want = expected.value();
      std::vector<std::uint32_t> want_long = want;
      want_long.resize(c->mask_len() + 2, 0);
      const char* which = uncached != want_long                                                   ? "uncached"
                          : std::vector<std::uint32_t>(first.begin(), first.end() - 1) != want || first.back() != 0
                              ? "first"
                          : second != want ? "cached"
                                           : nullptr;
      if (which != nullptr) {
        ++bad;
        ADD_FAILURE() << g.name << "/" << v.name << " " << which << " mask after " << i
                      << " tokens: expected " << fmt::format("{}", fmt::join(tokens_of(want), ",")) << " got "
                      << fmt::format("{}", fmt::join(tokens_of(second), ","));
        if (bad >= 3) return bad;
      }
      if (i < tokens->size() && !s.commit_token((*tokens)[i]).ok()) {
        ADD_FAILURE() << g.name << ": sample token " << i << " refused";
        return bad + 1;
      }
    }
    if (c->has_end_tokens()) {
      const auto last = s.mask();
      const std::uint32_t end = c->end_tokens->front();
      EXPECT_TRUE((last[end / 32] >> (end % 32)) & 1) << g.name << ": a whole sample must allow the end token";
    }
  }
  return bad;
}

TEST(MaskEntryOracle, SyntheticVocabulary) {
  const auto vocab = dynamic_mask::testing::synthetic_vocab();
  for (const auto& g : oracle_grammars()) EXPECT_EQ(compare_with_oracle(g, vocab), 0) << g.name;
}

TEST(MaskEntryOracle, RealVocabulary) {
  std::string why;
  const auto vocab = dynamic_mask::testing::real_vocab(&why);
  if (!vocab) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  for (const auto& g : oracle_grammars()) EXPECT_EQ(compare_with_oracle(g, *vocab), 0) << g.name;
}

}  // namespace
}  // namespace kestrix::runtime::mask::testing
