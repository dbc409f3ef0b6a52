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
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/tokenizer/terminal_residual.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/terminal_dwa/classify.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/dynamic_mask_master_provers.h"
#include "runtime/dynamic_mask/full_walk_dense/master.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "tests/dynamic_mask/residual_fixtures.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

using terminal_dwa::VocabPartitionDfa;

using TokenizerTable = TokenizerStepTable;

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
      {"budget 25 (one byte short of the first pair's 26)",
       direct_slice_prefix_contained(table, inside, 0, letters, 25),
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

// The dense walk proves over its own table: stepped through the 16- and
// 32-bit flat rows (and a state past the rows read as dead), containment and
// radius answer at every state and terminal what the tokenizer's own steps
// answer, and only tokenizer states are memo keys.
TEST(MasterProofs, DenseTablesProveWhatTheTokenizerSteps) {
  const lexer::Tokenizer tok = runtime::testing::regex_tokenizer({"\"[a-c ]*\"", "x[a-c]{0,3}", " +", "[0-9]+"});
  TokenizerTable steps{tok};
  const auto f16 = FastTokenizerTransitions::flat16_for(tok);
  const auto f32 = FastTokenizerTransitions::flat32_for(tok);
  ASSERT_TRUE(f16 && f32);
  const auto t16 = full_walk_dense::FullWalkFlat16::make(
      std::get<FastTokenizerTransitions::Flat16>(f16->form()), tok);
  const auto t32 = full_walk_dense::FullWalkFlat32::make(
      std::get<FastTokenizerTransitions::Flat32>(f32->form()), tok);
  ASSERT_TRUE(t16 && t32);
  full_walk_dense::DenseProofTable<full_walk_dense::FullWalkFlat16> p16(*t16);
  full_walk_dense::DenseProofTable<full_walk_dense::FullWalkFlat32> p32(*t32);
  const VocabPartitionDfa slices[] = {slice_of("[a-c]+"), slice_of("[ ]+"), slice_of("(ab|c)+")};
  int contained = 0;
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    if (tok.state_has_epsilon_transitions(s)) continue;
    EXPECT_EQ(p16.memo_state(s), std::optional<std::uint32_t>(s));
    for (std::uint32_t t = 0; t < tok.num_terminals(); ++t) {
      for (const VocabPartitionDfa& slice : slices) {
        const auto want = direct_slice_prefix_contained(steps, s, t, slice);
        EXPECT_EQ(direct_slice_prefix_contained(p16, s, t, slice), want) << "state " << s << " terminal " << t;
        EXPECT_EQ(direct_slice_prefix_contained(p32, s, t, slice), want) << "state " << s << " terminal " << t;
        contained += want.value_or(false) ? 1 : 0;
        const auto radius = direct_slice_repeat_radius(steps, s, t, slice, 6);
        EXPECT_EQ(direct_slice_repeat_radius(p16, s, t, slice, 6), radius) << "state " << s << " terminal " << t;
        EXPECT_EQ(direct_slice_repeat_radius(p32, s, t, slice, 6), radius) << "state " << s << " terminal " << t;
      }
    }
  }
  EXPECT_GT(contained, 0);
  const std::uint32_t past = tok.num_states();
  EXPECT_EQ(p16.cell(past, 'a'), std::nullopt);
  EXPECT_FALSE(p16.future_contains(past, 0));
  EXPECT_TRUE(p16.matched_terminals(past).empty());
  EXPECT_EQ(p16.memo_state(past), std::nullopt);
}

// The one-root gate's limit: 8 candidates only where the vocabulary has
// prepared prover rows for the root's exact state (both of its rows), else 2.
TEST(MasterProofs, DenseGateLimitFollowsThePreparedRows) {
  struct Row {
    std::size_t row_ids;
    std::optional<std::uint32_t> exact;
    std::size_t limit;
  };
  const Row rows[] = {{0, 3, 2}, {8, 3, 8}, {7, 3, 2}, {8, std::nullopt, 2}, {2, 0, 8}, {1, 0, 2}};
  for (const Row& r : rows) {
    DynamicMaskVocab v;
    v.prepared_master_prover_row_ids = make_shared_u32(std::vector<std::uint32_t>(r.row_ids, 0));
    EXPECT_EQ(full_walk_dense::dense_master_candidate_limit(v, r.exact), r.limit)
        << r.row_ids << " row ids, exact " << (r.exact ? std::to_string(*r.exact) : "none");
  }
  DynamicMaskVocab none;
  none.prepared_master_prover_row_ids = nullptr;
  EXPECT_EQ(full_walk_dense::dense_master_candidate_limit(none, 0), full_walk_dense::kMasterCandidates);
}

// The exclusion check against an enumeration of the slice's strings. Each
// terminal carries a certificate whose kept language is the terminal's own
// (nothing excluded): the check then holds exactly when no slice string
// read from the state leaves the terminal's automaton dead, accepting or
// unable to reach its language after some byte.
TEST(MasterProofs, ExclusionLeftLivenessEqualsTheEnumeration) {
  const std::vector<std::string> patterns = {"\"[a-c ]*\"", "[a-c]+x", "q[a-c]{0,3}", "[0-9]+"};
  lexer::Tokenizer tok = with_residual_coordinates(runtime::testing::regex_tokenizer(patterns), patterns);
  std::vector<std::shared_ptr<const lexer::DFA>> lefts;
  std::vector<std::shared_ptr<const lexer::TerminalExclusionCertificate>> certificates;
  for (std::uint32_t t = 0; t < patterns.size(); ++t) {
    auto dfa = std::make_shared<const lexer::DFA>(runtime::testing::regex_tokenizer({patterns[t]}).dfa());
    // The last terminal keeps no certificate: the check answers none.
    if (t + 1 == patterns.size()) {
      certificates.push_back(nullptr);
      continue;
    }
    std::vector<lexer::TerminalExclusionResidualState> states;
    for (std::uint32_t d = 0; d < dfa->num_states(); ++d) {
      states.push_back({d, lexer::TerminalExclusionResidualState::kNone, lexer::TerminalExclusionResidualState::kNone});
    }
    certificates.push_back(
        std::make_shared<const lexer::TerminalExclusionCertificate>(*lexer::TerminalExclusionCertificate::make(dfa, states)));
    lefts.push_back(std::move(dfa));
  }
  auto rc = lexer::TerminalResidualCoordinates(*tok.terminal_residual_coordinates())
                .with_exclusion_certificates(std::move(certificates));
  ASSERT_TRUE(rc.has_value());
  tok.set_terminal_residual_coordinates(std::move(*rc));

  const VocabPartitionDfa slices[] = {slice_of("[a-c]+"), slice_of("[ab ]+"), slice_of("(ab|c)+")};
  int answers[2] = {0, 0};
  for (std::uint32_t s = 0; s < tok.num_states(); ++s) {
    for (std::uint32_t t = 0; t < patterns.size(); ++t) {
      const auto c = tok.terminal_exclusion_continuation(s, t);
      for (const VocabPartitionDfa& slice : slices) {
        const std::optional<bool> got = exclusion_left_slice_prefix_live(tok, s, t, slice);
        if (!c || t + 1 == patterns.size()) {
          EXPECT_EQ(got, std::nullopt) << "state " << s << " terminal " << t;
          continue;
        }
        const lexer::DFA& left = *lefts[t];
        const auto live = [&](std::uint32_t q) {
          return left.state(q).finalizers.is_empty() && left.state(q).possible_future_group_ids.contains(0);
        };
        // Every slice path of up to 8 bytes (the products here are smaller).
        bool want = live(c->left_state);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> layer{{0, c->left_state}};
        for (int depth = 0; depth < 8 && want && !layer.empty(); ++depth) {
          std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
          for (const auto& [k, q] : layer) {
            for (unsigned b = 0; b < 256 && want; ++b) {
              const auto k2 = master_detail::slice_step(slice, k, static_cast<std::uint8_t>(b));
              if (!k2) continue;
              const auto q2 = left.step(q, static_cast<std::uint8_t>(b));
              if (!q2 || !live(*q2)) {
                want = false;
              } else {
                next.emplace_back(*k2, *q2);
              }
            }
          }
          layer = std::move(next);
        }
        EXPECT_EQ(got, std::optional<bool>(want)) << "state " << s << " terminal " << t;
        ++answers[want ? 1 : 0];
      }
    }
  }
  EXPECT_GT(answers[0], 0);
  EXPECT_GT(answers[1], 0);
  // A budget too small for the first pair's bytes answers none.
  const std::uint32_t inside = *tok.step(0, '"');
  EXPECT_EQ(exclusion_left_slice_prefix_live(tok, inside, 0, slices[0], 2), std::nullopt);
  EXPECT_EQ(exclusion_left_slice_prefix_live(tok, inside, 0, slices[0]), std::optional<bool>(true));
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
  for (std::uint32_t i = 1; i < DynamicMaskVocab::kProofCacheEntries; ++i) {
    v.cache_direct_slice_contained(i, 7, 0x10000, false);
  }
  EXPECT_EQ(v.cached_direct_slice_contained(0, 7, 0x10000), std::optional<bool>(true));
  v.cache_direct_slice_contained(99999, 7, 0x10000, false);  // the map is full: emptied first
  EXPECT_EQ(v.cached_direct_slice_contained(0, 7, 0x10000), std::nullopt);
  EXPECT_EQ(v.cached_direct_slice_contained(99999, 7, 0x10000), std::optional<bool>(false));

  v.cache_raw_terminal_radius(3, 4, 0, 16, 65536, 9);
  EXPECT_EQ(v.cached_raw_terminal_radius(3, 4, 0, 16, 65536), std::optional<std::uint32_t>(9));
  EXPECT_EQ(v.cached_raw_terminal_radius(3, 4, 0, 16, 16384), std::nullopt);
  for (std::uint32_t i = 0; i < DynamicMaskVocab::kProofCacheEntries; ++i) {
    v.cache_raw_terminal_radius(i, 5, 0, 16, 1, 1);
  }
  EXPECT_EQ(v.cached_raw_terminal_radius(3, 4, 0, 16, 65536), std::nullopt);
}

TEST(MasterProofs, SliceBytesAreThoseALiveStateMovesOn) {
  struct Row {
    std::string regex;
    std::string bytes;
    std::string first;
  };
  const Row rows[] = {{"[a-c]+", "abc", "abc"}, {"x(ab|c)*", "abcx", "x"}, {"(ab|c)+", "abc", "ac"},
                      {"[^\\x00-\\xff]", "", ""}};
  for (const Row& r : rows) {
    ds::U8Set want, first;
    for (const char c : r.bytes) want.insert(static_cast<std::uint8_t>(c));
    for (const char c : r.first) first.insert(static_cast<std::uint8_t>(c));
    EXPECT_EQ(slice_automaton_bytes(slice_of(r.regex)), want) << r.regex;
    EXPECT_EQ(slice_first_bytes(slice_of(r.regex)), first) << r.regex;
  }
}

// The prepared tables built from residual coordinates answer, for every
// source state and terminal the coordinates cover, what the searches over
// the tokenizer itself answer: containment of both slices and the safe
// radius (a proof without a radius entry meaning radius 0).
TEST(PreparedMasterProvers, DirectRoadEqualsTheSearchesAtEverySource) {
  const std::vector<std::string> patterns = {"\"[a-c ]*\"", "[a-c]+", "x[a-c]{0,3}", " +", "[0-9]+", "y[ab]*c"};
  const auto tok = tokenizer_with_coordinates(patterns);
  TokenizerTable table{*tok};
  const VocabPartitionDfa safe = slice_of("[a-c]+");
  const VocabPartitionDfa space = slice_of("[ ]+");
  ds::U8Set safe_bytes;
  for (const char c : std::string("abc")) safe_bytes.insert(static_cast<std::uint8_t>(c));
  constexpr std::uint16_t kMax = 5;
  DynamicMaskVocab v;
  const auto counts =
      v.prepare_master_provers_from_residual_coordinates(*tok, tok->num_states(), safe, space, safe_bytes, kMax);
  ASSERT_TRUE(counts.has_value());
  EXPECT_GT((*counts)[0], 0u);
  int proven = 0, refuted = 0, radii = 0;
  for (std::uint32_t s = 0; s < tok->num_states(); ++s) {
    for (std::uint32_t t = 0; t < patterns.size(); ++t) {
      const bool covered = tok->terminal_residual_coordinates()->lookup(s, t).has_value();
      const bool supports = safe_bytes.is_subset_of(tok->dfa().group_id_to_u8set()[t]);
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::optional<bool> prepared = v.prepared_master_proof_result(s, k, t);
        if (!covered || !supports) {
          // Outside the coverage the tables answer none, or false for a
          // terminal whose safe-string analysis is complete.
          EXPECT_TRUE(!prepared || (k == 0 && !*prepared)) << "state " << s << " terminal " << t << " slice " << k;
          continue;
        }
        const bool space_fits = slice_automaton_bytes(space).is_subset_of(tok->dfa().group_id_to_u8set()[t]);
        if (k == 1 && !space_fits) {
          EXPECT_EQ(prepared, std::nullopt) << "state " << s << " terminal " << t;
          continue;
        }
        const auto direct = direct_slice_prefix_contained(table, s, t, k == 0 ? safe : space);
        ASSERT_TRUE(prepared.has_value()) << "state " << s << " terminal " << t << " slice " << k;
        EXPECT_EQ(*prepared, direct.value()) << "state " << s << " terminal " << t << " slice " << k;
        (*prepared ? proven : refuted) += 1;
      }
      if (!covered || !supports) continue;
      const auto radius = direct_slice_repeat_radius(table, s, t, safe, kMax);
      const std::optional<std::uint16_t> row = v.prepared_safe_radius(s, t);
      EXPECT_EQ(row.value_or(0), radius.value()) << "state " << s << " terminal " << t;
      radii += row ? 1 : 0;
    }
  }
  EXPECT_GT(proven, 0);
  EXPECT_GT(refuted, 0);
  EXPECT_GT(radii, 0);

  // The transfer form restores to the same answers.
  DynamicMaskVocab restored;
  ASSERT_EQ(restored.restore_prepared_master_proof_artifact(v.prepared_master_proof_artifact(), tok->num_states()),
            std::nullopt);
  for (std::uint32_t s = 0; s < tok->num_states(); ++s) {
    for (std::uint32_t t = 0; t < patterns.size(); ++t) {
      EXPECT_EQ(restored.prepared_master_proof_result(s, 0, t), v.prepared_master_proof_result(s, 0, t));
      EXPECT_EQ(restored.prepared_safe_radius(s, t), v.prepared_safe_radius(s, t));
    }
  }
  // Sources past the tables answer none.
  EXPECT_EQ(v.prepared_master_proof_result(tok->num_states(), 0, 1), std::nullopt);
  EXPECT_EQ(DynamicMaskVocab().prepared_master_proof_result(0, 0, 0), std::nullopt);
}

// The verification switch's check: silent on the tables the direct road
// built, a stop with its message on a table that claims a proof the
// search refutes.
TEST(PreparedMasterProvers, VerificationStopsOnAWrongRow) {
  const std::vector<std::string> patterns = {"\"[a-c ]*\"", "x[a-c]{0,3}", "[0-9]+"};
  const auto tok = tokenizer_with_coordinates(patterns);
  const VocabPartitionDfa safe = slice_of("[a-c]+");
  const VocabPartitionDfa space = slice_of("[ ]+");
  ds::U8Set safe_bytes;
  for (const char c : std::string("abc")) safe_bytes.insert(static_cast<std::uint8_t>(c));
  DynamicMaskVocab v;
  ASSERT_TRUE(v.prepare_master_provers_from_residual_coordinates(*tok, tok->num_states(), safe, space, safe_bytes, 3));
  EXPECT_GT(verify_prepared_master_provers(v, *tok, safe, space, 3), 0u);

  // Claim that the bounded terminal 1 holds the safe slice at every source.
  PreparedMasterProofArtifact a = v.prepared_master_proof_artifact();
  const std::size_t rows = 2 * std::size_t{tok->num_states()};
  a.prover_row_ids.assign(rows, 0);
  a.prover_offsets = {0, 1};
  a.prover_terminals = {1};
  a.coverage_row_ids.assign(rows, 0);
  a.coverage_offsets = {0, 1};
  a.coverage_terminals = {1};
  ASSERT_EQ(v.restore_prepared_master_proof_artifact(std::move(a), tok->num_states()), std::nullopt);
  try {
    verify_prepared_master_provers(v, *tok, safe, space, 3);
    ADD_FAILURE() << "no stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message(), "batched master proof disagrees with per-source exact proof");
  }
}

TEST(PreparedMasterProvers, RestoreRefusesBrokenTables) {
  // Two sources: four proof rows, two radius rows.
  const auto good = [] {
    PreparedMasterProofArtifact a;
    a.prover_row_ids = {0, 1, 0, 0};
    a.prover_offsets = {0, 0, 1};
    a.prover_terminals = {4};
    a.coverage_row_ids = {0, 1, 0, 0};
    a.coverage_offsets = {0, 0, 2};
    a.coverage_terminals = {4, 6};
    a.safe_plus_complete_terminals = {4, 6};
    a.safe_radius_row_ids = {0, 1};
    a.safe_radius_offsets = {0, 0, 1};
    a.safe_radius_entries = {{6, 3}};
    return a;
  };
  struct Row {
    const char* what;
    void (*mutate)(PreparedMasterProofArtifact&);
    std::size_t sources;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"valid", [](PreparedMasterProofArtifact&) {}, 2, std::nullopt},
      {"all empty", [](PreparedMasterProofArtifact& a) { a = PreparedMasterProofArtifact{}; }, 2, std::nullopt},
      {"another state count", [](PreparedMasterProofArtifact&) {}, 3,
       "prepared master positive rows has invalid interned row framing"},
      {"data without ids", [](PreparedMasterProofArtifact& a) { a.prover_row_ids.clear(); }, 2,
       "prepared master positive rows has table data without row ids"},
      {"row id out of range", [](PreparedMasterProofArtifact& a) { a.coverage_row_ids[3] = 2; }, 2,
       "prepared master coverage rows has an out-of-range row id"},
      {"unsorted row", [](PreparedMasterProofArtifact& a) { a.coverage_terminals = {6, 4}; }, 2,
       "prepared master coverage rows unique row 1 is not sorted and unique"},
      {"positive outside coverage", [](PreparedMasterProofArtifact& a) { a.coverage_terminals = {5, 6}; }, 2,
       "prepared master positive row 1 is not a subset of coverage"},
      {"coverage without positive rows",
       [](PreparedMasterProofArtifact& a) {
         a.prover_row_ids.clear();
         a.prover_offsets.clear();
         a.prover_terminals.clear();
       },
       2, "prepared master coverage exists without positive row framing"},
      {"complete list repeats", [](PreparedMasterProofArtifact& a) { a.safe_plus_complete_terminals = {4, 4}; }, 2,
       "prepared safe+ complete terminal list is not sorted and unique"},
      {"radius data without ids", [](PreparedMasterProofArtifact& a) { a.safe_radius_row_ids.clear(); }, 2,
       "prepared safe-radius table exists without row ids"},
      {"radius framing", [](PreparedMasterProofArtifact& a) { a.safe_radius_offsets = {0, 0, 2}; }, 2,
       "prepared safe-radius rows have invalid interned framing"},
      {"radius row id", [](PreparedMasterProofArtifact& a) { a.safe_radius_row_ids[0] = 9; }, 2,
       "prepared safe-radius rows have an out-of-range row id"},
      {"radius row order",
       [](PreparedMasterProofArtifact& a) {
         a.safe_radius_offsets = {0, 0, 2};
         a.safe_radius_entries = {{6, 3}, {6, 2}};
       },
       2, "prepared safe-radius unique row 1 is not sorted and unique"},
  };
  for (const Row& r : rows) {
    PreparedMasterProofArtifact a = good();
    r.mutate(a);
    DynamicMaskVocab v;
    ASSERT_EQ(v.restore_prepared_master_proof_artifact(good(), 2), std::nullopt);
    EXPECT_EQ(v.restore_prepared_master_proof_artifact(std::move(a), r.sources), r.error) << r.what;
    if (r.error) {
      // A refused restore changes nothing.
      EXPECT_EQ(v.prepared_master_proof_result(0, 1, 4), std::optional<bool>(true)) << r.what;
      EXPECT_EQ(v.prepared_safe_radius(1, 6), std::optional<std::uint16_t>(3)) << r.what;
    }
  }
  // Lookups on the valid tables: a covered terminal, a terminal outside the
  // coverage that is complete (false for the safe-string slice, none for
  // whitespace), and one never analysed.
  DynamicMaskVocab v;
  ASSERT_EQ(v.restore_prepared_master_proof_artifact(good(), 2), std::nullopt);
  EXPECT_EQ(v.prepared_master_proof_result(0, 1, 4), std::optional<bool>(true));
  EXPECT_EQ(v.prepared_master_proof_result(0, 1, 6), std::optional<bool>(false));
  EXPECT_EQ(v.prepared_master_proof_result(0, 0, 6), std::optional<bool>(false));
  EXPECT_EQ(v.prepared_master_proof_result(0, 0, 4), std::optional<bool>(false));
  EXPECT_EQ(v.prepared_master_proof_result(0, 0, 5), std::nullopt);
  EXPECT_EQ(v.prepared_master_proof_result(1, 0, 7), std::nullopt);
}

TEST(PreparedMasterProvers, InterningSharesEqualRows) {
  const auto t = intern_terminal_rows({{3, 1, 3}, {}, {1, 3}, {}});
  EXPECT_EQ(t.row_ids, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(t.offsets, (std::vector<std::uint32_t>{0, 2, 2}));
  EXPECT_EQ(t.values, (std::vector<std::uint32_t>{1, 3}));
  const auto r = intern_radius_rows({{{5, 2}, {1, 4}, {5, 9}}, {{1, 4}, {5, 2}}});
  EXPECT_EQ(r.row_ids, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(r.values, (std::vector<RadiusEntry>{{1, 4}, {5, 2}}));
  const auto none = intern_terminal_rows({});
  EXPECT_TRUE(none.row_ids.empty());
  EXPECT_EQ(none.offsets, (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
