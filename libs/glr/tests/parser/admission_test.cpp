// Admission queries against independent answers.
//
// For a table of grammars, after every prefix of every short terminal
// string: the admitted terminals equal what the grammar allows next (a
// brute-force prefix language), acceptance equals membership, and each step
// agrees with the stack-by-stack reference and distributes over its stacks
// (the self-checks stay silent). For the grammars an LALR reference parser
// takes, the admitted sets equal its answers as well. Hand-built tables pin
// the policies, the edge cases and the bounds; random tables with every
// action kind are checked against an explicit-stack oracle.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The grammar-analysis header before the GSS headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/parser/admission.h"
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/parser/self_checks.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "kestrix/glr/table/glr_table.h"
#include "tests/table/grammar_fixture.h"
#include "tests/parser/hand_tables.h"
#include "tests/table/glr_recognizer.h"
#include "tests/table/language.h"

namespace kestrix::glr::parser {
namespace {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using glr::testing::Word;
using table::Action;
using table::ActionRow;
using table::AdmissionPolicy;
using table::GotoEntry;
using table::GotoRow;
using table::kEndOfInput;
using Stack = std::vector<std::uint32_t>;
using IdSet = std::set<std::uint32_t>;

Gss gss_of(const std::vector<Stack>& stacks) {
  std::vector<std::pair<Stack, TerminalsDisallowed>> pairs;
  for (const Stack& s : stacks) pairs.emplace_back(s, TerminalsDisallowed());
  return lg::from_stacks<TerminalsDisallowed>(pairs);
}

IdSet ids_of(const BitSet& s) {
  IdSet out;
  for (std::uint64_t i : s.iter_ones()) out.insert(static_cast<std::uint32_t>(i));
  return out;
}

BitSet set_of(std::uint64_t len, const IdSet& ids) {
  BitSet s(len);
  for (std::uint32_t i : ids) s.set(i);
  return s;
}

// Every prefix (at most max_len long) of the words each nonterminal derives.
// Exact as long as every nonterminal derives some word: a prefix of a
// sentence of any length is a prefix of one built from short full words of
// the symbols before it and a short prefix of the next symbol.
std::vector<std::set<Word>> prefixes_up_to(const std::vector<grammar::Rule>& rules, std::size_t max_len) {
  const auto full = glr::testing::derive_up_to(rules, max_len);
  std::vector<std::set<Word>> pref(full.size());
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& r : rules) {
      std::set<Word> done{{}};  // full words of the symbols so far
      std::set<Word> grown{{}};
      for (const auto& s : r.rhs) {
        std::set<Word> next_done;
        for (const Word& w : done) {
          const auto extend = [&](const std::set<Word>& tails, std::set<Word>& into) {
            for (const Word& tail : tails) {
              if (w.size() + tail.size() > max_len) continue;
              Word x = w;
              x.insert(x.end(), tail.begin(), tail.end());
              into.insert(std::move(x));
            }
          };
          if (s.is_terminal()) {
            if (w.size() < max_len) {
              Word x = w;
              x.push_back(s.id);
              grown.insert(x);
              next_done.insert(std::move(x));
            }
          } else {
            extend(pref[s.id], grown);
            extend(full[s.id], next_done);
          }
        }
        done = std::move(next_done);
        if (done.empty()) break;
      }
      for (const Word& w : grown) changed |= pref[r.lhs].insert(w).second;
    }
  }
  return pref;
}

// The terminals the language allows after w, the end as `end`.
IdSet language_admits(const std::set<Word>& pref, const std::set<Word>& full, const Word& w, std::uint32_t alphabet) {
  IdSet out;
  for (std::uint32_t t = 0; t < alphabet; ++t) {
    Word x = w;
    x.push_back(t);
    if (pref.contains(x)) out.insert(t);
  }
  if (full.contains(w)) out.insert(alphabet);
  return out;
}

// One step with the self-checks as an oracle: the result must equal the
// stack-by-stack reference and the union of stepping each stack alone.
Gss checked_step(const table::GLRTable& t, const Gss& gss, std::uint32_t term) {
  Gss r = advance_stacks(t, gss, term);
  assert_advance_matches_concrete_reference(t, gss, term, r);
  assert_advance_distributes_over_concrete_paths(t, gss, term, r);
  return r;
}

struct GrammarCase {
  const char* name;
  std::vector<std::string> productions;
  std::size_t max_len;
  bool lalr;  // the LALR reference parser takes it
};
void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GrammarCase>& grammar_cases() {
  static const std::vector<GrammarCase> cases = {
      {"arithmetic", {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"}, 5, true},
      {"assignment", {"S : L = R", "S : R", "L : * R", "L : id", "R : L"}, 5, true},
      {"lists", {"S : [ I ]", "I :", "I : J", "J : J , A", "J : A", "A : a", "A : S"}, 5, true},
      {"right_recursion", {"L : x , L", "L : x", "L : N", "N :"}, 6, true},
      {"ambiguous_sums", {"E : E + E", "E : E * E", "E : a", "E : ( E )"}, 5, false},
      {"nested_brackets", {"S : S S", "S : ( S )", "S : ( )", "S : [ S ]", "S : [ ]"}, 5, false},
      {"reduce_reduce", {"S : A", "S : B", "A : x", "B : x", "A : A y", "B : B z"}, 5, false},
      {"empty_chains", {"S : A B c", "A :", "A : a", "B :", "B : A b"}, 5, false},
      // Reductions that lead back to a stack already advanced (A : A and the
      // A/B loop) must settle rather than run into the wave bound.
      {"unit_cycles", {"S : A", "S : S , A", "A : A", "A : B", "B : A", "A : x", "B : y"}, 5, false},
  };
  return cases;
}

class AdmissionAgreesWithTheLanguage : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(AdmissionAgreesWithTheLanguage, AfterEveryPrefix) {
  const GrammarCase& c = GetParam();
  const auto named = glr::testing::make_grammar(c.productions);
  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  const std::uint32_t n = g.num_terminals;
  const auto full = glr::testing::derive_up_to(named.def.rules, c.max_len)[named.def.start];
  const auto pref = prefixes_up_to(named.def.rules, c.max_len)[named.def.start];
  const BitSet all = BitSet::all(n + 1);
  for (auto how : {table::GlrTableConstruction::Lalr, table::GlrTableConstruction::LegacyRowBisim}) {
    const table::GLRTable t = table::GLRTable::build_with_default_construction(g, how);
    for (const Word& w : glr::testing::all_words(n, c.max_len - 1)) {
      Gss gss = gss_of({{0}});
      for (std::uint32_t term : w) gss = checked_step(t, gss, term);
      const IdSet expected = pref.contains(w) ? language_admits(pref, full, w, n) : IdSet{};
      const std::string where = std::string(c.name) + " " + table::to_string(how) + " length " +
                                std::to_string(w.size());
      ASSERT_EQ(ids_of(stack_admissible_terminals(t, gss, all)), expected) << where;
      EXPECT_EQ(ids_of(exact_admission_admissible_terminals(t, gss, all)), expected) << where;
      EXPECT_EQ(stacks_finished(t, gss), full.contains(w)) << where;
      EXPECT_EQ(stacks_finished(t, gss), glr::testing::Recognizer(t).accepts(w)) << where;
      EXPECT_EQ(stack_may_advance_on_any(t, gss, all), !expected.empty()) << where;
      for (std::uint32_t i = 0; i <= n; ++i) {
        const std::uint32_t term = i == n ? kEndOfInput : i;
        EXPECT_EQ(stack_may_advance_on(t, gss, term), expected.contains(i)) << where << " terminal " << i;
        EXPECT_EQ(stack_may_advance_on_any(t, gss, set_of(n + 1, {i})), expected.contains(i)) << where;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grammars, AdmissionAgreesWithTheLanguage, ::testing::ValuesIn(grammar_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- against the LALR reference parser -----

class AdmissionAgreesWithTheLalrReference : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(AdmissionAgreesWithTheLalrReference, OnEveryViablePrefix) {
  const GrammarCase& c = GetParam();
  const char* python = std::getenv("KESTRIX_TEST_PYTHON");
  if (python == nullptr || *python == '\0') GTEST_SKIP() << "KESTRIX_TEST_PYTHON is not set";
  const auto named = glr::testing::make_grammar(c.productions);
  const std::uint32_t n = static_cast<std::uint32_t>(named.terminal_names.size());

  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "kestrix_glr_admission";
  std::filesystem::create_directories(dir);
  const std::filesystem::path in = dir / (std::string(c.name) + ".json");
  const std::filesystem::path out = dir / (std::string(c.name) + ".out");
  {
    nlohmann::json request = {{"productions", c.productions}, {"terminals", named.terminal_names},
                           {"max_len", c.max_len}};
    std::ofstream(in) << request.dump();
  }
  const std::string cmd = std::string("\"") + python + "\" \"" KESTRIX_GLR_TEST_DIR "/parser/lark_admissible.py\" \"" +
                          in.string() + "\" > \"" + out.string() + "\"";
  const int status = std::system(cmd.c_str());
  ASSERT_NE(status, -1);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 3) GTEST_SKIP() << "lark is not installed for " << python;
  ASSERT_EQ(code, 0) << c.name << ": the reference parser refused the grammar";

  std::map<Word, IdSet> reference;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    reference[j.at("prefix").get<Word>()] = j.at("accepts").get<IdSet>();
  }
  ASSERT_FALSE(reference.empty());

  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  const BitSet all = BitSet::all(n + 1);
  for (auto how : {table::GlrTableConstruction::Lalr, table::GlrTableConstruction::LegacyRowBisim}) {
    const table::GLRTable t = table::GLRTable::build_with_default_construction(g, how);
    // Every viable prefix, breadth first from the empty one, as the
    // reference explores them: the two must list the same prefixes.
    std::map<Word, IdSet> ours;
    std::vector<std::pair<Word, Gss>> layer{{Word{}, gss_of({{0}})}};
    for (std::size_t len = 0; len <= c.max_len; ++len) {
      std::vector<std::pair<Word, Gss>> grown;
      for (const auto& [w, gss] : layer) {
        const IdSet admitted = ids_of(stack_admissible_terminals(t, gss, all));
        ours[w] = admitted;
        if (len == c.max_len) continue;
        for (std::uint32_t term : admitted) {
          if (term == n) continue;
          Word x = w;
          x.push_back(term);
          grown.emplace_back(std::move(x), checked_step(t, gss, term));
        }
      }
      layer = std::move(grown);
    }
    EXPECT_EQ(ours, reference) << c.name << " " << table::to_string(how);
  }
}

std::vector<GrammarCase> lalr_cases() {
  std::vector<GrammarCase> out;
  for (const GrammarCase& c : grammar_cases())
    if (c.lalr) out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Grammars, AdmissionAgreesWithTheLalrReference, ::testing::ValuesIn(lalr_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ----- hand-built tables -----

using glr::testing::hand_table;
constexpr std::uint32_t kEndIndex = 3;  // the end of input in sets of hand tables

std::string admission_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::InternalInvariantViolation& e) {
    return e.message();
  } catch (const base::CompilationResourceLimit& e) {
    return "limit: " + e.message();
  }
  return "no failure";
}

TEST(RowPresenceAdmission, ReadsTheRowsOfTheTopStates) {
  // 5: t0 shifts, end accepts; 6: t1 shifts.
  table::GLRTable t = hand_table({{5, 0, Action::shift(6, false)}, {5, kEndOfInput, Action::accept()},
                                  {6, 1, Action::shift(7, false)}},
                                 {}, AdmissionPolicy::RowPresenceExact);
  for (bool valid_rows : {true, false}) {
    if (!valid_rows) t.advance.pop_back();  // fewer rows than states: the action rows answer
    const std::string where = valid_rows ? "advance rows" : "action rows";
    struct Case {
      std::vector<Stack> stacks;
      BitSet candidates;
      IdSet expected;
    };
    const std::vector<Case> cases = {
        {{{0, 5}}, BitSet::all(4), {0, kEndIndex}},
        {{{0, 5}, {1, 6}}, BitSet::all(4), {0, 1, kEndIndex}},
        {{{0, 5}}, set_of(1, {0}), {0}},                      // short candidates
        {{{0, 5}}, set_of(2, {1}), {}},
        {{{0, 5}}, BitSet::all(6), {0, kEndIndex}},           // indices above the end never admitted
        {{{0, 12}}, BitSet::all(4), {}},                      // a top beyond the rows
        {{}, BitSet::all(4), {}},
    };
    for (const Case& c : cases) {
      const BitSet got = stack_admissible_terminals(t, gss_of(c.stacks), c.candidates);
      EXPECT_EQ(got.len(), c.candidates.len()) << where;
      EXPECT_EQ(ids_of(got), c.expected) << where << " " << c.stacks.size() << " stacks";
    }
    const Gss g = gss_of({{0, 5}});
    EXPECT_TRUE(stack_may_advance_on_control_closed(t, g, kEndOfInput)) << where;
    EXPECT_TRUE(stack_may_advance_on_control_closed(t, g, 0)) << where;
    EXPECT_FALSE(stack_may_advance_on_control_closed(t, g, 1)) << where;
    EXPECT_FALSE(stack_may_advance_on_control_closed(t, g, 3)) << where;  // num_terminals is not the end
    EXPECT_TRUE(stack_may_advance_on_any_control_closed(t, g, set_of(4, {1, kEndIndex}))) << where;
    EXPECT_FALSE(stack_may_advance_on_any_control_closed(t, g, set_of(4, {1, 2}))) << where;
    EXPECT_FALSE(stack_may_advance_on_control_closed(t, Gss(), 0)) << where;
    EXPECT_FALSE(stack_may_advance_on_any_control_closed(t, Gss(), BitSet::all(4))) << where;
    EXPECT_TRUE(stacks_finished(t, g)) << where;
    EXPECT_FALSE(stacks_finished(t, Gss())) << where;
  }
}

TEST(ExactAdmission, SimulatesReductions) {
  // 5 on t0 reduces A (one state): from 0 to 7, which shifts t0; from 1 to
  // 9, which has no action on t0. 4 on the end: Split with accept only; 3 on
  // t1: Split with a shift; 2 on t0: a unit cycle (B returns to 2); 8 on t2:
  // a stack effect popping three states; 6 on t2: guarded effects, one on
  // the state below the top, one looking deeper than it pops.
  const table::GLRTable t = hand_table(
      {{5, 0, Action::reduce(0, 1)}, {7, 0, Action::shift(8, false)}, {9, 1, Action::shift(8, false)},
       {4, kEndOfInput, Action::split(std::nullopt, {}, true)}, {3, 1, Action::split(std::pair{8u, false}, {}, false)},
       {2, 0, Action::reduce(1, 1)}, {8, 2, Action::stack_shifts({table::StackShift{3, {1}}})},
       {6, 2,
        Action::guarded_stack_shifts({table::GuardedStackShift{{table::StackShiftGuard{1, {0}}}, 3, {1}},
                                      table::GuardedStackShift{{table::StackShiftGuard{2, {3}}}, 0, {1}}})}},
      {{0, 0, {7, false}}, {1, 0, {9, false}}, {0, 1, {2, false}}});
  struct Case {
    const char* name;
    std::vector<Stack> stacks;
    std::uint32_t terminal;
    bool any_advance;  // mode 0
    bool accepts;      // mode 1
  };
  const std::vector<Case> cases = {
      {"reduce to a shift", {{0, 5}}, 0, true, false},
      {"reduce to no action", {{1, 5}}, 0, false, false},
      {"either", {{1, 5}, {0, 5}}, 0, true, false},
      {"split accept on the end", {{0, 4}}, kEndOfInput, true, true},
      {"split shift", {{0, 3}}, 1, true, false},
      {"unit cycle", {{0, 2}}, 0, false, false},
      {"effect too deep", {{0, 8}}, 2, false, false},
      {"effect fits", {{0, 1, 8}}, 2, true, false},
      {"guard holds, too short to pop", {{0, 6}}, 2, false, false},
      {"guard holds", {{4, 0, 6}}, 2, true, false},
      {"guards fail", {{4, 1, 6}}, 2, false, false},
      {"deep guard holds", {{3, 1, 6}}, 2, true, false},
      {"deep guard beyond the stack", {{1, 6}}, 2, false, false},
      {"empty", {}, 0, false, false},
  };
  for (const Case& c : cases) {
    const Gss g = gss_of(c.stacks);
    EXPECT_EQ(exact_admission_may_advance_on_mode(t, g, c.terminal, kAdmitAnyAdvance), c.any_advance) << c.name;
    EXPECT_EQ(exact_admission_may_advance_on_mode(t, g, c.terminal, kAdmitAcceptOnly), c.accepts) << c.name;
    const std::uint32_t index = c.terminal == kEndOfInput ? kEndIndex : c.terminal;
    EXPECT_EQ(exact_admission_may_advance_on_any(t, g, set_of(4, {index})), c.any_advance) << c.name;
    EXPECT_EQ(exact_admission_admissible_terminals(t, g, BitSet::all(4)).contains(index), c.any_advance) << c.name;
    EXPECT_EQ(stack_may_advance_on_control_closed(t, g, c.terminal), c.any_advance) << c.name;
  }
  EXPECT_FALSE(exact_admission_may_advance_on_any(t, gss_of({{0, 5}}), BitSet(4)));
  EXPECT_EQ(exact_admission_admissible_terminals(t, gss_of({{0, 5}}), BitSet(4)).len(), 4u);
  EXPECT_EQ(ids_of(exact_admission_admissible_terminals(t, gss_of({{0, 5}, {0, 4}}), BitSet::all(6))),
            (IdSet{0, kEndIndex}));
}

TEST(ExactAdmission, ATableWhoseReductionsNeverSettleFailsThroughTheResourceLimit) {
  // 5 reduces the empty A on every input, and A from 5 pushes 5 again.
  const table::GLRTable t =
      hand_table({{5, 0, Action::reduce(0, 0)}, {5, kEndOfInput, Action::reduce(0, 0)}}, {{5, 0, {5, false}}});
  const Gss g = gss_of({{0, 5}});
  EXPECT_EQ(admission_failure([&] { exact_admission_may_advance_on_mode(t, g, 0, kAdmitAnyAdvance); }),
            "limit: parser exact admission did not settle on terminal 0");
  EXPECT_EQ(admission_failure([&] { stacks_finished(t, g); }),
            "limit: parser exact admission did not settle on terminal 4294967295");
  EXPECT_EQ(admission_failure([&] { stack_admissible_terminals(t, g, BitSet::all(4)); }),
            "limit: parser exact admission did not settle on a terminal set");
  EXPECT_EQ(admission_failure([&] { stack_may_advance_on_any(t, g, BitSet::all(4)); }),
            "limit: parser exact admission did not settle on a terminal set");
}

TEST(Admission, ClosesUnderControlTerminalsFirst) {
  // Control terminal 2: 0 shifts 3 on it; only 3 shifts t0.
  table::GLRTable t = hand_table({{0, 2, Action::shift(3, false)}, {3, 0, Action::shift(4, false)}}, {},
                                 AdmissionPolicy::RowPresenceExact);
  t.control_terminals = {2};
  const Gss g = gss_of({{0}});
  EXPECT_EQ(ids_of(stack_admissible_terminals(t, g, BitSet::all(4))), (IdSet{0, 2}));
  EXPECT_TRUE(stack_may_advance_on(t, g, 0));
  EXPECT_FALSE(stack_may_advance_on_control_closed(t, g, 0));
  EXPECT_TRUE(stack_may_advance_on_any(t, g, set_of(4, {0})));
}

TEST(Admission, ANullableStartFinishesTheStartStack) {
  table::GLRTable t = hand_table({}, {}, AdmissionPolicy::RowPresenceExact);
  t.rules = {grammar::Rule{0, {}}};
  t.nonterminal_display_names = {"start"};
  EXPECT_FALSE(stacks_finished(t, gss_of({{0}})));
  t.set_embedded_start_nullable(true);
  EXPECT_TRUE(stacks_finished(t, gss_of({{0}})));
  EXPECT_FALSE(stacks_finished(t, gss_of({{0, 1}})));
  EXPECT_FALSE(stacks_finished(t, gss_of({{0}, {1}})));
  EXPECT_FALSE(stacks_finished(t, Gss()));
}

// Runs in its own process with KESTRIX_ASSERT_ROW_PRESENCE_EXACT=1 (the
// switch is read once per process); skipped otherwise.
TEST(RowPresenceSelfCheck, StopsWhereTheRowsBreakTheirPromise) {
  if (!assert_row_presence_exact_enabled()) GTEST_SKIP() << "KESTRIX_ASSERT_ROW_PRESENCE_EXACT is off";
  // The row of 5 has t0, but its reduction leads from 1 to 9, which cannot
  // shift t0: the promise fails for the stack [1, 5].
  const table::GLRTable t =
      hand_table({{5, 0, Action::reduce(0, 1)}, {7, 0, Action::shift(8, false)}, {9, 1, Action::shift(8, false)}},
                 {{0, 0, {7, false}}, {1, 0, {9, false}}}, AdmissionPolicy::RowPresenceExact);
  const Gss good = gss_of({{0, 5}});
  EXPECT_TRUE(stack_may_advance_on_control_closed(t, good, 0));
  EXPECT_EQ(ids_of(stack_admissible_terminals(t, good, BitSet::all(4))), (IdSet{0}));
  const Gss bad = gss_of({{1, 5}});
  EXPECT_EQ(admission_failure([&] { stack_may_advance_on_control_closed(t, bad, 0); }),
            "RowPresenceExact mismatch for terminal 0: construction=LegacyRowBisim stacks=[[1, 5]{}]\n"
            "  left: true\n  right: false");
  EXPECT_EQ(admission_failure([&] { stack_may_advance_on_any_control_closed(t, bad, set_of(4, {0, 2})); }),
            "RowPresenceExact mismatch for terminal set [0, 2]: construction=LegacyRowBisim stacks=[[1, 5]{}]\n"
            "  left: true\n  right: false");
  EXPECT_EQ(admission_failure([&] { stack_admissible_terminals(t, bad, BitSet::all(4)); }),
            "RowPresenceExact admissible-set mismatch\n  left: {0} of 4\n  right: {} of 4");
  // An ExactSimulation table never runs the check.
  table::GLRTable exact = t;
  exact.admission_policy = AdmissionPolicy::ExactSimulation;
  EXPECT_FALSE(stack_may_advance_on_control_closed(exact, bad, 0));
}

// ----- random tables against an explicit-stack oracle -----

// May some explicit stack consume t (mode 0), or accept it (mode 1), after
// any reductions? None when the exploration passes its bounds (a table
// whose reductions never settle): then only "no crash, no hang" is checked.
std::optional<bool> oracle_admits(const table::GLRTable& t, const std::vector<Stack>& input, std::uint32_t term,
                                  std::uint32_t mode, std::size_t max_depth) {
  std::set<Stack> seen(input.begin(), input.end());
  std::deque<Stack> queue(input.begin(), input.end());
  std::size_t turns = 0;
  const bool end = term == kEndOfInput;
  const bool any = mode == kAdmitAnyAdvance;
  while (!queue.empty()) {
    if (++turns > 4096) return std::nullopt;
    const Stack x = std::move(queue.front());
    queue.pop_front();
    if (x.size() > max_depth) return std::nullopt;
    if (x.empty() || !row_presence(t, x.back(), term) || x.back() >= t.action.size()) continue;
    const Action* a = t.action[x.back()].get(term);
    if (a == nullptr) continue;
    const auto reduce = [&](std::uint32_t lhs, std::uint32_t n) {
      if (n >= x.size()) return;
      Stack r(x.begin(), x.end() - n);
      const GotoEntry* g = r.back() < t.goto_.size() ? t.goto_[r.back()].get(lhs) : nullptr;
      if (g == nullptr) return;
      if (g->replace) r.pop_back();
      r.push_back(g->target);
      if (seen.insert(r).second) queue.push_back(std::move(r));
    };
    switch (a->kind()) {
      case Action::Kind::Shift:
      case Action::Kind::ReplaceShifts:
      case Action::Kind::Skip:
        if (any) return true;
        break;
      case Action::Kind::Accept:
        if (end) return true;
        break;
      case Action::Kind::StackShifts:
        for (const auto& e : a->as<table::act::StackShifts>()->effects)
          if (any && e.pop <= x.size()) return true;
        break;
      case Action::Kind::GuardedStackShifts:
        for (const auto& e : a->as<table::act::GuardedStackShifts>()->effects) {
          bool holds = any && e.pop <= x.size();
          for (const auto& g : e.guards) {
            holds = holds && g.pop < x.size() &&
                    std::binary_search(g.states.begin(), g.states.end(), x[x.size() - 1 - g.pop]);
          }
          if (holds) return true;
        }
        break;
      case Action::Kind::Reduce:
        reduce(a->as<table::act::Reduce>()->nonterminal, a->as<table::act::Reduce>()->length);
        break;
      case Action::Kind::Split: {
        const auto* sp = a->as<table::act::Split>();
        if ((end && sp->accept) || (any && sp->shift)) return true;
        for (const auto& [lhs, n] : sp->reduces) reduce(lhs, n);
        break;
      }
    }
  }
  return false;
}

// A small table drawn from a fixed-seed generator: every action kind,
// gotos that may cycle.
table::GLRTable random_table(std::mt19937& rng) {
  constexpr std::uint32_t kStates = 6;
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto states = [&](std::uint32_t max) {
    std::set<std::uint32_t> out;
    const std::uint32_t n = pick(max + 1);
    for (std::uint32_t i = 0; i < n; ++i) out.insert(pick(kStates));
    return std::vector<std::uint32_t>(out.begin(), out.end());
  };
  const auto action = [&]() -> Action {
    switch (pick(8)) {
      case 0: return Action::shift(pick(kStates), pick(2) == 1);
      case 1:
      case 2: return Action::reduce(pick(2), pick(3));
      case 3: {
        std::vector<table::ReduceEntry> reduces;
        for (std::uint32_t i = 0, n = 1 + pick(2); i < n; ++i) reduces.emplace_back(pick(2), pick(3));
        std::optional<table::ShiftTarget> shift;
        if (pick(2) == 1) shift = table::ShiftTarget{pick(kStates), pick(2) == 1};
        return Action::split(shift, reduces, pick(3) == 0);
      }
      case 4: return pick(2) == 1 ? Action::accept() : Action::skip();
      case 5: return Action::replace_shifts(states(2).empty() ? std::vector<std::uint32_t>{1} : states(2));
      case 6: {
        std::vector<table::StackShift> effects;
        for (std::uint32_t i = 0, n = 1 + pick(2); i < n; ++i) effects.push_back({pick(4), states(2)});
        return Action::stack_shifts(effects);
      }
      default: {
        std::vector<table::GuardedStackShift> effects;
        for (std::uint32_t i = 0, n = 1 + pick(2); i < n; ++i) {
          table::GuardedStackShift e;
          for (std::uint32_t depth = 0, guards = pick(3); depth < guards; ++depth) {
            std::vector<std::uint32_t> allowed = states(3);
            if (allowed.empty()) allowed.push_back(pick(kStates));
            e.guards.push_back({depth + pick(2), allowed});
          }
          e.pop = pick(3);
          e.pushes = states(2);
          effects.push_back(std::move(e));
        }
        return Action::guarded_stack_shifts(effects);
      }
    }
  };
  table::GLRTable t;
  t.num_states = kStates;
  t.num_terminals = 2;
  t.action.resize(kStates);
  t.goto_.resize(kStates);
  for (std::uint32_t s = 0; s < kStates; ++s) {
    std::vector<std::pair<std::uint32_t, Action>> row;
    for (std::uint32_t term : {0u, 1u, kEndOfInput})
      if (pick(2) == 1) row.emplace_back(term, action());
    t.action[s] = ActionRow::from_pairs(row);
    std::vector<std::pair<std::uint32_t, GotoEntry>> gotos;
    for (std::uint32_t nt = 0; nt < 2; ++nt)
      if (pick(5) < 3) gotos.emplace_back(nt, GotoEntry{pick(kStates), pick(2) == 1});
    t.goto_[s] = GotoRow::from_pairs(gotos);
  }
  t.admission_policy = AdmissionPolicy::ExactSimulation;
  t.rebuild_advance_rows_from_actions();
  return t;
}

TEST(ExactAdmission, RandomTablesAgreeWithTheExplicitOracle) {
  std::mt19937 rng(20261216);
  std::size_t decided = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const table::GLRTable t = random_table(rng);
    std::vector<Stack> input;
    for (std::uint32_t i = 0, n = 1 + rng() % 3; i < n; ++i) {
      Stack s;
      for (std::uint32_t j = 0, len = 1 + rng() % 4; j < len; ++j) s.push_back(rng() % 6);
      input.push_back(s);
    }
    const Gss g = gss_of(input);
    const std::size_t max_depth = g.max_depth() + 2 * t.num_states + 64;
    IdSet expected;
    bool all_decided = true;
    for (std::uint32_t i = 0; i <= 2; ++i) {
      const std::uint32_t term = i == 2 ? kEndOfInput : i;
      for (std::uint32_t mode : {kAdmitAnyAdvance, kAdmitAcceptOnly}) {
        const std::optional<bool> want = oracle_admits(t, input, term, mode, max_depth);
        const std::string got = admission_failure([&] {
          const bool a = exact_admission_may_advance_on_mode(t, g, term, mode);
          throw base::InternalInvariantViolation(a ? "true" : "false");
        });
        if (!want) {
          all_decided = false;
          EXPECT_TRUE(got == "true" || got == "false" || got.starts_with("limit: parser exact admission"))
              << "trial " << trial << ": " << got;
          continue;
        }
        ++decided;
        EXPECT_EQ(got, *want ? "true" : "false") << "trial " << trial << " terminal " << i << " mode " << mode;
        if (mode == kAdmitAnyAdvance && *want) expected.insert(i);
      }
    }
    if (!all_decided) continue;
    const BitSet all = BitSet::all(3);
    EXPECT_EQ(ids_of(stack_admissible_terminals(t, g, all)), expected) << "trial " << trial;
    EXPECT_EQ(stack_may_advance_on_any(t, g, all), !expected.empty()) << "trial " << trial;
    for (std::uint32_t i = 0; i <= 2; ++i) {
      EXPECT_EQ(stack_may_advance_on_any(t, g, set_of(3, {i})), expected.contains(i)) << "trial " << trial;
    }
  }
  EXPECT_GT(decided, 1500u);  // the oracle decides most questions
}

}  // namespace
}  // namespace kestrix::glr::parser
