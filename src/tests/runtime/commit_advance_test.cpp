// Parser advance and end-state admission as a commit uses them: advancing
// stacks through the retained table (deterministic and ambiguous grammars,
// each table construction and admission policy), the end marker, the LR
// access stop, and end-state admission with its batch and cache.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/stop.h"
#include "kestrix/glr/parser/admission.h"
#include "runtime/commit/admission.h"
#include "runtime/commit/parser_advance.h"
#include "tests/runtime/commit_adv_fixtures.h"

namespace kestrix::runtime::commit {
namespace {

using namespace kestrix::runtime::testing;

struct TableSetup {
  const char* name;
  GlrTableConstruction construction;
  std::optional<AdmissionPolicy> policy;
};

const TableSetup kSetups[] = {
    {"lalr", GlrTableConstruction::Lalr, std::nullopt},
    {"lalr read by simulation", GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation},
    {"core merged", GlrTableConstruction::ExperimentalCoreMerged, std::nullopt},
};

struct AdvanceCase {
  std::vector<std::uint32_t> terminals;
  int refused_at;  // index of the first refused terminal, -1 when all pass
  bool end_admitted;
};

struct GrammarCases {
  const char* name;
  std::vector<std::string> productions;
  std::vector<std::string> terminals;
  std::vector<AdvanceCase> cases;
};

// a = 0, b = 1 / x = 0, p = 1.
const GrammarCases kGrammars[] = {
    {"nested pairs",
     {"S : a S b", "S : a b"},
     {"a", "b"},
     {
         {{}, -1, false},
         {{0}, -1, false},
         {{0, 1}, -1, true},
         {{0, 0, 1}, -1, false},
         {{0, 0, 1, 1}, -1, true},
         {{1}, 0, false},
         {{0, 1, 1}, 2, false},
         {{0, 1, 0}, 2, false},
     }},
    {"ambiguous infix",
     {"E : E p E", "E : x"},
     {"x", "p"},
     {
         {{0}, -1, true},
         {{0, 1}, -1, false},
         {{0, 1, 0, 1, 0}, -1, true},
         {{0, 1, 0, 1, 0, 1, 0}, -1, true},
         {{1}, 0, false},
         {{0, 0}, 1, false},
         {{0, 1, 1}, 2, false},
     }},
};

TEST(CommitParserAdvance, AdvancesAndAdmitsTheEndMarkerOnEveryTable) {
  for (const auto& setup : kSetups) {
    for (const auto& grammar : kGrammars) {
      const auto c = table_constraint(
          grammar_table_with(grammar.productions, grammar.terminals, setup.construction, setup.policy),
          grammar.terminals);
      for (const auto& tc : grammar.cases) {
        SCOPED_TRACE(std::string(setup.name) + " / " + grammar.name + " / case of " +
                     std::to_string(tc.terminals.size()) + " terminals refused at " + std::to_string(tc.refused_at));
        Gss g = start_stacks();
        bool refused = false;
        for (std::size_t i = 0; i < tc.terminals.size(); ++i) {
          const std::uint32_t t = tc.terminals[i];
          const auto next = advance_parser_stacks_if_possible(*c, g, t);
          const Gss plain = advance_parser_stacks(*c, g, t);
          EXPECT_EQ(parser_may_advance_on(*c, g, t), next.has_value());
          EXPECT_EQ(advance_parser_stacks_table_exact(*c, g, t).has_value(), next.has_value());
          if (static_cast<int>(i) == tc.refused_at) {
            EXPECT_FALSE(next.has_value());
            EXPECT_TRUE(plain.is_empty());
            refused = true;
            break;
          }
          ASSERT_TRUE(next.has_value()) << "terminal " << t << " at " << i;
          EXPECT_TRUE(plain == *next);
          EXPECT_TRUE(advance_parser_stacks_owned(*c, Gss(g), t) == *next);
          g = *next;
        }
        EXPECT_EQ(refused, tc.refused_at >= 0);
        if (refused) continue;
        EXPECT_EQ(parser_may_advance_on(*c, g, kEndMarker), tc.end_admitted);
        BitSet end_only(c->lr_table().num_terminals + 1);
        end_only.set(c->lr_table().num_terminals);
        EXPECT_EQ(parser_may_advance_on_any(*c, g, end_only), tc.end_admitted);
        EXPECT_EQ(glr::parser::stacks_finished(c->lr_table(), g), tc.end_admitted);
      }
    }
  }
}

TEST(CommitParserAdvance, AmbiguousInputKeepsSeveralStacks) {
  const auto c = table_constraint(
      grammar_table_with({"E : E p E", "E : x"}, {"x", "p"}, GlrTableConstruction::Lalr), {"x", "p"});
  // x p x p x parses two ways; before the last x both readings stay open.
  const Gss g = stacks_after(*c, {0, 1, 0, 1});
  ASSERT_FALSE(g.is_empty());
  const auto paths = glr::ds::leveled_gss::to_stacks(g, 100);
  ASSERT_TRUE(paths.has_value());
  EXPECT_GE(paths->size(), 2u);
  EXPECT_TRUE(parser_may_advance_on(*c, g, 0));
  EXPECT_FALSE(parser_may_advance_on(*c, g, 1));
  EXPECT_FALSE(parser_may_advance_on(*c, g, kEndMarker));
}

TEST(CommitParserAdvance, ConstraintWithoutTableStopsWithTheLrMessage) {
  const auto c = table_constraint(grammar_table_with({"S : a"}, {"a"}, GlrTableConstruction::Lalr), {"a", "bb"});
  c->table.table.reset();
  const Gss g = start_stacks();
  BitSet some(2);
  some.set(0);
  const std::uint32_t inside_bb = lexer_state_after(*c, "b");
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"advance", [&] { advance_parser_stacks(*c, g, 0); }},
      {"advance owned", [&] { advance_parser_stacks_owned(*c, g, 0); }},
      {"advance if possible", [&] { advance_parser_stacks_if_possible(*c, g, 0); }},
      {"advance table exact", [&] { advance_parser_stacks_table_exact(*c, g, 0); }},
      {"may advance on", [&] { parser_may_advance_on(*c, g, kEndMarker); }},
      {"may advance on any", [&] { parser_may_advance_on_any(*c, g, some); }},
      {"end state", [&] { end_state_may_advance(*c, g, inside_bb); }},
      {"exact admission", [&] { exact_admitted_terminals_for_candidates(*c, g, some); }},
      {"actionable", [&] { is_actionable_terminal(ActionableTerminals::from_gss(*c, g), *c, 0); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(),
                "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
                "operation through native parser programs");
    }
  }
}

// S : x y over the tokens "xx" (0) and "yy" (1); "  " (2) is the ignore
// terminal. At the start only x can come.
class EndStateAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = table_constraint(grammar_table_with({"S : xx yy"}, {"xx", "yy", "ws"}, GlrTableConstruction::Lalr),
                          {"xx", "yy", "  "});
    c_->ignore_terminal = 2;
    inside_x_ = lexer_state_after(*c_, "x");
    inside_y_ = lexer_state_after(*c_, "y");
    inside_ws_ = lexer_state_after(*c_, " ");
  }
  std::shared_ptr<Constraint> c_;
  std::uint32_t inside_x_ = 0, inside_y_ = 0, inside_ws_ = 0;
};

TEST_F(EndStateAdmission, SingleQuestions) {
  const Gss start = start_stacks();
  const Gss after_x = stacks_after(*c_, {0});
  const Gss rejected;
  struct Row {
    const char* name;
    const Gss* stacks;
    std::uint32_t e;
    bool admitted;
  };
  const std::uint32_t reset = c_->start_lexer_state();
  const Row rows[] = {
      {"reset state, no stacks at all", &rejected, reset, true},
      {"x may start", &start, inside_x_, true},
      {"y may not start", &start, inside_y_, false},
      {"y follows x", &after_x, inside_y_, true},
      {"x does not follow x", &after_x, inside_x_, false},
      {"only the ignore terminal ahead", &rejected, inside_ws_, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(end_state_may_advance(*c_, *r.stacks, r.e), r.admitted);
    EXPECT_EQ(end_state_may_advance_with_batch(*c_, *r.stacks, r.e, std::nullopt), r.admitted);
    ParserAdmissionCache cache;
    EXPECT_EQ(cached_single_end_state_may_advance(*c_, *r.stacks, r.e, cache), r.admitted);
    // Asked again, the answer comes from the cache entry and must not change.
    EXPECT_EQ(cached_single_end_state_may_advance(*c_, *r.stacks, r.e, cache), r.admitted);
  }
}

TEST_F(EndStateAdmission, BatchAnswersEveryEndStateLikeSingleQuestions) {
  const Gss start = start_stacks();
  const std::uint32_t reset = c_->start_lexer_state();
  // Fewer than two non-reset end states: no batch.
  EXPECT_FALSE(batched_end_state_admitted_terminals(*c_, start, std::vector<std::uint32_t>{reset, inside_x_}));
  ParserAdmissionCache cache;
  EXPECT_FALSE(cached_batched_end_state_admission(*c_, start, std::vector<std::uint32_t>{inside_x_}, cache).batched);
  EXPECT_TRUE(cache.empty());

  const std::vector<std::uint32_t> ends = {reset, inside_x_, inside_y_, inside_ws_};
  const auto batch = batched_end_state_admitted_terminals(*c_, start, ends);
  ASSERT_TRUE(batch.has_value());
  EXPECT_TRUE(batch->contains(0));
  EXPECT_FALSE(batch->contains(1));
  const auto cached = cached_batched_end_state_admission(*c_, start, ends, cache);
  ASSERT_TRUE(cached.batched);
  const ParserAdmissionCacheEntry& entry = cache[cached.entry_index];
  EXPECT_TRUE(entry.settled_terminals.contains(0));
  EXPECT_TRUE(entry.settled_terminals.contains(1));
  EXPECT_TRUE(entry.admitted_terminals.contains(0));
  EXPECT_FALSE(entry.admitted_terminals.contains(1));
  for (std::uint32_t e : ends) {
    SCOPED_TRACE(e);
    const bool single = end_state_may_advance(*c_, start, e);
    EXPECT_EQ(end_state_may_advance_with_batch(*c_, start, e, batch), single);
    EXPECT_EQ(end_state_may_advance_from_cache_entry(*c_, e, entry), single);
    EXPECT_EQ(cached_single_end_state_may_advance(*c_, start, e, cache), single);
  }
  // The settled sets answered the single questions: no verdict was needed.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache[0].verdicts.empty());
}

TEST_F(EndStateAdmission, CacheIsKeyedByGssIdentityAndEvictsTheOldest) {
  ParserAdmissionCache cache;
  std::vector<Gss> gsses;
  for (int i = 0; i < 9; ++i) gsses.push_back(start_stacks());  // equal stacks, distinct objects
  for (std::size_t i = 0; i < gsses.size(); ++i) {
    EXPECT_EQ(admission_cache_entry_index(cache, gsses[i], 3), std::min<std::size_t>(i, 7));
  }
  EXPECT_EQ(cache.size(), kAdmissionCacheEntries);
  // The first GSS was evicted; the second is now first.
  EXPECT_TRUE(cache[0].gss_key.root().same_as(gsses[1].root()));
  EXPECT_EQ(admission_cache_entry_index(cache, gsses[4], 3), 3u);
  const Gss copy_of_fifth = gsses[4];  // the same object through another handle
  EXPECT_EQ(admission_cache_entry_index(cache, copy_of_fifth, 3), 3u);
  EXPECT_EQ(cache.size(), kAdmissionCacheEntries);
  // Asking the first again makes a fresh entry with nothing settled.
  EXPECT_EQ(admission_cache_entry_index(cache, gsses[0], 3), 7u);
  EXPECT_TRUE(cache[7].settled_terminals.is_empty());
  EXPECT_TRUE(cache[0].gss_key.root().same_as(gsses[2].root()));
}

TEST_F(EndStateAdmission, VerdictsAreMemoisedPerFutureSet) {
  const Gss start = start_stacks();
  ParserAdmissionCache cache;
  EXPECT_TRUE(cached_single_end_state_may_advance(*c_, start, inside_x_, cache));
  EXPECT_FALSE(cached_single_end_state_may_advance(*c_, start, inside_y_, cache));
  ASSERT_EQ(cache.size(), 1u);
  ASSERT_EQ(cache[0].verdicts.size(), 2u);
  EXPECT_TRUE(cache[0].verdicts[0].verdict);
  EXPECT_FALSE(cache[0].verdicts[1].verdict);
  EXPECT_TRUE(cached_single_end_state_may_advance(*c_, start, inside_x_, cache));
  EXPECT_EQ(cache[0].verdicts.size(), 2u);
}

TEST_F(EndStateAdmission, WideFrontierUsesTheAcceptedSet) {
  BitSet accepts_y(3);
  accepts_y.set(1);
  EXPECT_TRUE(wide_frontier_end_state_may_advance(*c_, accepts_y, 0));
  EXPECT_TRUE(wide_frontier_end_state_may_advance(*c_, accepts_y, inside_y_));
  EXPECT_FALSE(wide_frontier_end_state_may_advance(*c_, accepts_y, inside_x_));
  EXPECT_TRUE(wide_frontier_end_state_may_advance(*c_, accepts_y, inside_ws_));
}

TEST(CommitParserAdmission, FutureContainsIgnore) {
  auto c = table_constraint(grammar_table_with({"S : a"}, {"a", "w"}, GlrTableConstruction::Lalr), {"a", " "});
  BitSet both(2), only_a(2);
  both.set(0);
  both.set(1);
  only_a.set(0);
  EXPECT_FALSE(runtime_future_contains_ignore(*c, both));  // no ignore terminal
  c->ignore_terminal = 1;
  EXPECT_TRUE(runtime_future_contains_ignore(*c, both));
  EXPECT_FALSE(runtime_future_contains_ignore(*c, only_a));
}

TEST(CommitParserAdmission, FlatStackAnswersLikeTheGss) {
  for (const auto& setup : kSetups) {
    SCOPED_TRACE(setup.name);
    const auto c = table_constraint(
        grammar_table_with({"S : a S b", "S : a b"}, {"a", "b"}, setup.construction, setup.policy), {"a", "b"});
    EXPECT_EQ(flat_stack_may_advance_on_any(*c, {}, BitSet(3)), FlatAdmission::Undecided);
    for (const auto& prefix : std::vector<std::vector<std::uint32_t>>{{}, {0}, {0, 0}, {0, 1}, {0, 0, 1}}) {
      const Gss g = stacks_after(*c, prefix);
      const auto one = glr::ds::leveled_gss::to_stacks(g, 2);
      ASSERT_TRUE(one && one->size() == 1);
      const auto& flat = one->front().first;
      for (std::uint64_t bits = 1; bits < 8; ++bits) {
        BitSet t(3);
        for (std::uint32_t i = 0; i < 3; ++i) {
          if (bits >> i & 1) t.set(i);
        }
        const auto expected = parser_may_advance_on_any(*c, g, t) ? FlatAdmission::Yes : FlatAdmission::No;
        EXPECT_EQ(flat_stack_may_advance_on_any(*c, flat, t), expected) << "prefix size " << prefix.size();
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::runtime::commit

namespace kestrix::runtime::commit {
namespace {

using namespace kestrix::runtime::testing;

TEST(CommitEndStateBatch, TokenizerTerminalsPastTheTableStayOutOfTheCandidates) {
  // The tokenizer knows a terminal "zz" (3) the grammar never uses: its
  // futures must not leak into the table-sized candidate set.
  for (const bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "row prefilter" : "full simulation");
    auto table = grammar_table_with({"S : xx yy"}, {"xx", "yy", "ws"}, GlrTableConstruction::Lalr,
                                    AdmissionPolicy::ExactSimulation);
    if (!rows) table.unconditional_advance.clear();
    const auto c = table_constraint(std::move(table), {"xx", "yy", "  ", "zz"});
    const std::vector<std::uint32_t> ends = {lexer_state_after(*c, "x"), lexer_state_after(*c, "z")};
    const auto batch = batched_end_state_admitted_terminals(*c, start_stacks(), ends);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->len(), 3u);
    EXPECT_EQ(batch->to_vec(), (std::vector<std::uint64_t>{0}));
    ParserAdmissionCache cache;
    const auto cached = cached_batched_end_state_admission(*c, start_stacks(), ends, cache);
    ASSERT_TRUE(cached.batched);
    EXPECT_EQ(cache[0].settled_terminals.to_vec(), (std::vector<std::uint64_t>{0}));
    EXPECT_FALSE(end_state_may_advance_from_cache_entry(*c, ends[1], cache[0]));
    EXPECT_TRUE(end_state_may_advance_from_cache_entry(*c, ends[0], cache[0]));
  }
}

}  // namespace
}  // namespace kestrix::runtime::commit

namespace kestrix::runtime::commit {
namespace {

using namespace kestrix::runtime::testing;

TEST(CommitParserAdvance, ControlTerminalsAreClosedOverAfterEachAdvance) {
  // S : a c b, with c a control terminal: after a, the stacks also hold the
  // reading past c, so b may follow directly.
  for (const bool control : {false, true}) {
    SCOPED_TRACE(control ? "c is a control terminal" : "c is ordinary");
    auto table = grammar_table_with({"S : a c b"}, {"a", "b", "c"}, GlrTableConstruction::Lalr);
    if (control) table.control_terminals = {2};
    const auto c = table_constraint(std::move(table), {"a", "b", "c"});
    const Gss after_a = stacks_after(*c, {0});
    EXPECT_EQ(parser_may_advance_on(*c, after_a, 1), control);
    EXPECT_EQ(advance_parser_stacks_if_possible(*c, after_a, 1).has_value(), control);
    BitSet b(4);
    b.set(1);
    EXPECT_EQ(parser_may_advance_on_any(*c, after_a, b), control);
    EXPECT_TRUE(parser_may_advance_on(*c, after_a, 2));
  }
}

}  // namespace
}  // namespace kestrix::runtime::commit
