// The master proofs against brute force, and their edge tables.
//
// The slice searches are checked on small tokenizers and slices against an
// enumeration of the slice's strings: containment holds exactly when no
// string of the slice kills the terminal, and a radius r holds exactly when
// every accepted string of at most r units keeps the terminal alive after
// every byte. Then the pieces of the decision: which partitions a verdict
// covers, the residual operation index, the profitability test and the
// bounded memos.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/terminal_dwa/classify.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

using terminal_dwa::VocabPartitionDfa;

// The walk-table interface over a tokenizer's own steps: what a flat table
// answers for an epsilon-free tokenizer.
struct TokenizerTable {
  const lexer::Tokenizer& tok;
  std::optional<CellStep> cell(std::uint32_t state, std::uint8_t byte) const {
    const auto next = tok.step(state, byte);
    if (!next) return std::nullopt;
    return CellStep{*next, false};
  }
  bool future_contains(std::uint32_t state, std::uint32_t t) const {
    return tok.possible_future_terminals(state).contains(t);
  }
  TerminalList matched_terminals(std::uint32_t state) const {
    const auto s = tok.matched_terminals_slice(state);
    return TerminalList(s.begin(), s.end());
  }
};

VocabPartitionDfa slice_of(const std::string& regex) {
  auto dfa = VocabPartitionDfa::compile_byte_regex("test-slice", regex);
  EXPECT_TRUE(dfa.ok()) << regex;
  return std::move(dfa).value();
}

bool alive(const lexer::Tokenizer& tok, std::uint32_t state, std::uint32_t t) {
  const auto m = tok.matched_terminals_slice(state);
  return tok.possible_future_terminals(state).contains(t) || std::find(m.begin(), m.end(), t) != m.end();
}

// Every slice path from the source, in depth-first order, up to `left`
// bytes: calls `visit(units, accepted, killed)` after each byte, where
// `killed` tells the terminal died on this byte or before. A killed path is
// followed only to its first accepted string, the cheapest string it
// belongs to.
template <class F>
void enumerate(const lexer::Tokenizer& tok, const VocabPartitionDfa& slice, std::uint32_t t, std::uint32_t s,
               std::uint32_t state, bool dead, std::uint32_t units, std::size_t left, F&& visit) {
  if (left == 0) return;
  for (unsigned b = 0; b < 256; ++b) {
    const auto s2 = master_detail::slice_step(slice, s, static_cast<std::uint8_t>(b));
    if (!s2) continue;
    std::uint32_t next = state;
    bool d = dead;
    if (!d) {
      const auto n = tok.step(state, static_cast<std::uint8_t>(b));
      d = !n || !alive(tok, *n, t);
      if (n) next = *n;
    }
    const std::uint32_t u = units + (slice.is_accepting(*s2) ? 1 : 0);
    visit(u, slice.is_accepting(*s2), d);
    if (d && slice.is_accepting(*s2)) continue;
    enumerate(tok, slice, t, *s2, next, d, u, left - 1, visit);
  }
}

struct ProofRow {
  std::vector<std::string> patterns;
  std::string prefix;  // bytes read from state 0 to reach the source
  std::uint32_t terminal;
  std::string slice;
  std::uint32_t cap;
  std::optional<bool> contained;       // expected, as a guard on the fixture
};

TEST(MasterProofs, ContainmentAndRadiusEqualTheEnumeration) {
  const ProofRow rows[] = {
      // Inside a quoted string every letter stays inside: contained.
      {{"\"[a-z]*\"", "[0-9]+"}, "\"", 0, "[a-c]+", 3, true},
      // Letters kill a number at once: radius 0.
      {{"\"[a-z]*\"", "[0-9]+"}, "1", 1, "[1a]+", 4, false},
      // A bounded repeat survives exactly four more letters.
      {{"x[a-c]{0,4}", "y"}, "x", 0, "[ab]+", 8, false},
      // Two-byte units: "ab" and "c" each complete one unit; after two
      // units the terminal can take one more "c" only.
      {{"q(ab|c){0,2}c?", "z"}, "q", 0, "(ab|c)+", 6, false},
      // The cap stands for "no kill within the cap".
      {{"w[a-d]{0,9}", "z"}, "w", 0, "[ab]+", 3, false},
      // A terminal that completes and cannot continue: the first byte after
      // it kills.
      {{"k", "[a-z]+"}, "", 0, "k+", 2, false},
      // A slice whose start cannot reach acceptance is vacuously contained.
      {{"a+", "b"}, "", 0, "[^\\x00-\\xff]", 2, true},
  };
  for (const ProofRow& row : rows) {
    const lexer::Tokenizer tok = runtime::testing::regex_tokenizer(row.patterns);
    TokenizerTable table{tok};
    std::uint32_t source = 0;
    for (const char c : row.prefix) source = *tok.step(source, static_cast<std::uint8_t>(c));
    const VocabPartitionDfa slice = slice_of(row.slice);
    const std::string what = row.patterns[row.terminal] + " after '" + row.prefix + "' over " + row.slice;

    // Brute force: the least unit count of an accepted string that kills,
    // and whether any string kills. Strings of 12 bytes cover every
    // product pair of these fixtures.
    bool any_kill = false;
    std::uint32_t least_killing_units = std::numeric_limits<std::uint32_t>::max();
    enumerate(tok, slice, row.terminal, 0, source, false, 0, 12, [&](std::uint32_t units, bool accepted, bool killed) {
      if (!killed) return;
      any_kill = true;
      if (accepted) least_killing_units = std::min(least_killing_units, units);
    });
    const std::optional<bool> contained = direct_slice_prefix_contained(table, source, row.terminal, slice);
    EXPECT_EQ(contained, std::optional<bool>(!any_kill)) << what;
    EXPECT_EQ(contained, row.contained) << what;

    const std::optional<std::uint32_t> radius = direct_slice_repeat_radius(table, source, row.terminal, slice, row.cap);
    if (slice.num_states() == 0 || !master_detail::slice_live(slice, 0)) {
      EXPECT_EQ(radius, std::optional<std::uint32_t>(row.cap)) << what;
      continue;
    }
    const std::uint32_t want =
        least_killing_units == std::numeric_limits<std::uint32_t>::max() ? row.cap
                                                                          : std::min(row.cap, least_killing_units - 1);
    EXPECT_EQ(radius, std::optional<std::uint32_t>(want)) << what;
  }
}

// Budgets and caps that make the searches answer none, which proves
// nothing; the same searches with room answer.
TEST(MasterProofs, SearchesOverBudgetOrWithoutACapAnswerNone) {
  const lexer::Tokenizer tok = runtime::testing::regex_tokenizer({"\"[a-z]*\"", "[0-9]+"});
  TokenizerTable table{tok};
  const std::uint32_t inside = *tok.step(0, '"');
  const VocabPartitionDfa letters = slice_of("[a-z]+");
  const VocabPartitionDfa optional = slice_of("[a-z]*");
  struct Row {
    const char* what;
    std::optional<bool> contained;
    std::optional<std::uint32_t> radius;
    std::optional<bool> want_contained;
    std::optional<std::uint32_t> want_radius;
  };
  const Row rows[] = {
      {"budget 0", direct_slice_prefix_contained(table, inside, 0, letters, 0),
       direct_slice_repeat_radius(table, inside, 0, letters, 5, 0), std::nullopt, std::nullopt},
      {"budget 25 (one byte short of the first pair's 26)", direct_slice_prefix_contained(table, inside, 0, letters, 25),
       direct_slice_repeat_radius(table, inside, 0, letters, 5, 25), std::nullopt, std::nullopt},
      {"room", direct_slice_prefix_contained(table, inside, 0, letters, 1000),
       direct_slice_repeat_radius(table, inside, 0, letters, 5, 1000), true, 5u},
      {"cap 0", std::nullopt, direct_slice_repeat_radius(table, inside, 0, letters, 0), std::nullopt, std::nullopt},
      {"slice with the empty word", std::nullopt, direct_slice_repeat_radius(table, inside, 0, optional, 5),
       std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.contained, r.want_contained) << r.what;
    EXPECT_EQ(r.radius, r.want_radius) << r.what;
  }
}

TEST(MasterProofs, VerdictsCoverPartitionsByClass) {
  struct Row {
    MasterVerdict verdict;
    std::uint16_t cls;
    bool skipped;
  };
  const Row rows[] = {
      {{3, false}, 1, true},       {{3, false}, 2, true},       {{3, false}, 3, true},
      {{3, false}, 0, false},      {{3, false}, 4, false},      {{3, false}, 0x8000, false},
      {{0, true}, 0x8000, true},   {{0, true}, 1, false},       {{0, true}, 0x8001, true},
      {{1, false}, 0x8001, true},  {{0xFFFF, false}, 0x7FFF, true}, {{0xFFFF, false}, 0, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(master_partition_skipped(r.verdict, r.cls), r.skipped)
        << "verdict (" << r.verdict.safe_radius << ", " << r.verdict.whitespace << ") class " << r.cls;
  }
}

TEST(MasterProofs, ResidualIndexAndProfitability) {
  DynamicMaskVocab v;
  // K = 2: entries for j = 0, 1, 2, without and with whitespace.
  v.master_residual_ops = make_shared_u32({100, 90, 60, 50, 20, 10});
  v.master_max_safe_chars = 2;
  struct Row {
    std::uint32_t radius;
    bool whitespace;
    std::optional<std::uint32_t> residual;
  };
  const Row rows[] = {{0, false, 100}, {0, true, 90}, {1, false, 60}, {2, true, 10},
                      // Radii past the largest count share its entry.
                      {7, false, 20}, {0xFFFF, true, 10}};
  for (const Row& r : rows) {
    EXPECT_EQ(master_residual_ops(v, r.radius, r.whitespace), r.residual) << r.radius << " " << r.whitespace;
  }
  // A count larger than the table (a stale maximum) has no entry.
  v.master_max_safe_chars = 5;
  EXPECT_EQ(master_residual_ops(v, 5, false), std::nullopt);
  v.master_residual_ops = make_shared_u32({});
  EXPECT_EQ(master_residual_ops(v, 0, false), std::nullopt);

  struct Profit {
    std::optional<std::uint32_t> residual;
    std::uint64_t ordinary;
    std::uint64_t permille;
    bool profitable;
  };
  const Profit profits[] = {
      {std::nullopt, 100, 1000, false}, {100, 100, 1000, true},  {101, 100, 1000, false}, {25, 100, 250, true},
      {26, 100, 250, false},            {0, 100, 0, true},       {1, 100, 0, false},
      // Both products saturate instead of wrapping.
      {5, std::numeric_limits<std::uint64_t>::max(), 1000, true},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max() / 2, 1000, true},
  };
  for (const Profit& p : profits) {
    EXPECT_EQ(master_profitable(p.residual, p.ordinary, p.permille), p.profitable)
        << (p.residual ? std::to_string(*p.residual) : "none") << " of " << p.ordinary << " at " << p.permille;
  }
}

// The proof memos forget everything when full rather than grow, and never
// answer for a key they were not given.
TEST(MasterProofs, ProofMemosAreBounded) {
  DynamicMaskVocab v;
  v.cache_direct_slice_contained(0, 7, 0x10000, true);
  EXPECT_EQ(v.cached_direct_slice_contained(0, 7, 0x10000), std::optional<bool>(true));
  EXPECT_EQ(v.cached_direct_slice_contained(0, 7, 0x10003), std::nullopt);
  for (std::uint32_t i = 1; i < DynamicMaskVocab::kProofCacheEntries; ++i) v.cache_direct_slice_contained(i, 7, 0x10000, false);
  EXPECT_EQ(v.cached_direct_slice_contained(0, 7, 0x10000), std::optional<bool>(true));
  v.cache_direct_slice_contained(99999, 7, 0x10000, false);  // the map is full: emptied first
  EXPECT_EQ(v.cached_direct_slice_contained(0, 7, 0x10000), std::nullopt);
  EXPECT_EQ(v.cached_direct_slice_contained(99999, 7, 0x10000), std::optional<bool>(false));

  v.cache_raw_terminal_radius(3, 4, 0, 16, 65536, 9);
  EXPECT_EQ(v.cached_raw_terminal_radius(3, 4, 0, 16, 65536), std::optional<std::uint32_t>(9));
  EXPECT_EQ(v.cached_raw_terminal_radius(3, 4, 0, 16, 16384), std::nullopt);
  for (std::uint32_t i = 0; i < DynamicMaskVocab::kProofCacheEntries; ++i) v.cache_raw_terminal_radius(i, 5, 0, 16, 1, 1);
  EXPECT_EQ(v.cached_raw_terminal_radius(3, 4, 0, 16, 65536), std::nullopt);
}

TEST(MasterProofs, SliceBytesAreThoseALiveStateMovesOn) {
  struct Row {
    std::string regex;
    std::string bytes;
  };
  const Row rows[] = {{"[a-c]+", "abc"}, {"x(ab|c)*", "abcx"}, {"[^\\x00-\\xff]", ""}};
  for (const Row& r : rows) {
    ds::U8Set want;
    for (const char c : r.bytes) want.insert(static_cast<std::uint8_t>(c));
    EXPECT_EQ(slice_automaton_bytes(slice_of(r.regex)), want) << r.regex;
  }
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
