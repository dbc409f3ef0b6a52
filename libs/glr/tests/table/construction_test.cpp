// Every construction is checked against the language of its grammar: the
// table must accept exactly the strings of terminals the grammar derives, up
// to a short length, for a table of grammars (arithmetic, JSON, nested
// brackets, ambiguous and nullable-heavy ones).
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <string>
#include <functional>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/glr/analysis/normalize.h"
#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/optimize.h"
#include "kestrix/glr/table/unit_inline.h"
#include "tests/table/glr_recognizer.h"
#include "tests/table/grammar_fixture.h"
#include "tests/table/language.h"

namespace kestrix::glr::table {
namespace {

using analysis::AnalyzedGrammar;
using glr::testing::make_grammar;
using glr::testing::Recognizer;
using glr::testing::Word;

struct GrammarCase {
  const char* name;
  std::vector<std::string> productions;
  std::size_t max_len;
};

const std::vector<GrammarCase>& grammar_cases() {
  static const std::vector<GrammarCase> cases = {
      {"arithmetic", {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"}, 6},
      {"json",
       {"V : O", "V : A", "V : str", "V : num", "O : { }", "O : { M }", "M : P", "M : M , P", "P : str : V",
        "A : [ ]", "A : [ L ]", "L : V", "L : L , V"},
       5},
      {"nested brackets", {"S : S S", "S : ( S )", "S : ( )", "S : [ S ]", "S : [ ]"}, 6},
      {"ambiguous sums", {"E : E + E", "E : E * E", "E : a", "E : ( E )"}, 7},
      {"nullable heavy", {"S : A B C", "S : S x A", "A : a", "A :", "B : b B", "B :", "C : c", "C : A"}, 6},
      {"hidden left recursion", {"S : A S b", "S : c", "A :", "A : a"}, 6},
      {"right recursion", {"L : x , L", "L : x", "L : N", "N :"}, 7},
      {"lalr not slr", {"S : L = R", "S : R", "L : * R", "L : id", "R : L"}, 6},
      {"lr1 not lalr", {"S : a A d", "S : b B d", "S : a B e", "S : b A e", "A : c", "B : c"}, 4},
      {"reduce reduce", {"S : A", "S : B", "A : x", "B : x", "A : A y", "B : B z"}, 5},
  };
  return cases;
}

struct Built {
  const char* how;
  GLRTable table;
};

// Stable storage for generated road names.
std::deque<std::string>& inlined_names() {
  static std::deque<std::string> names;
  return names;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

std::vector<Built> build_all(const AnalyzedGrammar& g) {
  std::vector<Built> out;
  const LR1Automaton lr1 = build_lr1_item_sets(g);
  out.push_back({"canonical", build_lr1_table(g, lr1.item_sets, lr1.transitions)});
  out.push_back({"canonical + same core", build_legacy_row_bisim_table(g, lr1.item_sets, lr1.transitions)});
  out.push_back({"core merged (direct)", *build_experimental_core_merged_table(g, lr1.item_sets, lr1.transitions)});
  {
    ScopedEnv env("KESTRIX_DISABLE_DIRECT_CORE_TABLE", "yes");
    out.push_back({"core merged (table first)", *build_experimental_core_merged_table(g, lr1.item_sets, lr1.transitions)});
  }
  out.push_back({"lalr", build_lalr_table_impl(g, false)});
  out.push_back({"lalr + early quotient", build_lalr_table_impl(g, true)});
  {
    ScopedEnv env("KESTRIX_LALR_TRY_SLR_FAST_PATH", "off");
    out.push_back({"lalr without slr", build_lalr_table_impl(g, false)});
  }
  out.push_back({"pipeline legacy", GLRTable::build_with_default_construction(g, GlrTableConstruction::LegacyRowBisim)});
  out.push_back({"pipeline lalr", GLRTable::build_with_default_construction(g, GlrTableConstruction::Lalr)});
  out.push_back({"pipeline core merged",
                 GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged)});
  {
    ScopedEnv env("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING", "1");
    out.push_back({"pipeline legacy, no unit inlining",
                   GLRTable::build_with_default_construction(g, GlrTableConstruction::LegacyRowBisim)});
    out.push_back({"pipeline core merged, no unit inlining",
                   GLRTable::build_executable_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged)});
  }
  {
    ScopedEnv env("KESTRIX_FORCE_ITERATIVE_ROW_MERGE", "1");
    out.push_back({"pipeline legacy, iterative merge",
                   GLRTable::build_with_default_construction(g, GlrTableConstruction::LegacyRowBisim)});
  }
  // Unit-reduction inlining on the tables of each road (a generous time
  // budget, so the outcome is the same on any machine, and a small visit
  // budget, which the ambiguous grammars exhaust). An aborted pass must
  // leave the table exactly as it was.
  {
    ScopedEnv ms("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", "600000");
    ScopedEnv visits("KESTRIX_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", "4000");
    const std::size_t roads = out.size();
    for (std::size_t i = 0; i < roads; ++i) {
      GLRTable t = out[i].table;
      t.rebuild_advance_rows_from_actions();
      const GLRTable before = t;
      const UnitInlineReport report = collapse_sr_unit_reductions_with_compatible_gotos_except(t, g.special_terminals);
      if (report.aborted) {
        EXPECT_EQ(report.changed_original_states, std::vector<std::uint32_t>{}) << out[i].how;
        EXPECT_EQ(t.num_states, before.num_states) << out[i].how;
        for (std::uint32_t s = 0; s < t.num_states; ++s) {
          auto a = t.action[s].entries(), b = before.action[s].entries();
          std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
          std::sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
          EXPECT_TRUE(a == b) << out[i].how << " state " << s;
          EXPECT_TRUE(t.goto_[s] == before.goto_[s]) << out[i].how << " state " << s;
          EXPECT_TRUE(t.advance[s] == before.advance[s]) << out[i].how << " state " << s;
        }
        continue;
      }
      t.extend_advance_rows_from_actions();
      t.rebuild_guarded_shift_index();
      inlined_names().push_back(std::string(out[i].how) + " + unit inlining");
      out.push_back({inlined_names().back().c_str(), std::move(t)});
    }
  }
  return out;
}

class ConstructionAgreesWithLanguage : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(ConstructionAgreesWithLanguage, AcceptsExactlyTheDerivedStrings) {
  const GrammarCase& c = GetParam();
  const auto named = make_grammar(c.productions);
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(named.def);
  const auto lang = glr::testing::derive_up_to(named.def.rules, c.max_len)[named.def.start];
  ASSERT_FALSE(lang.empty());
  const auto words = glr::testing::all_words(g.num_terminals, c.max_len);
  for (const Built& b : build_all(g)) {
    b.table.validate_structure(b.how);
    const Recognizer rec(b.table);
    std::size_t mismatches = 0;
    for (const Word& w : words) {
      const bool expected = lang.contains(w);
      if (rec.accepts(w) != expected && ++mismatches <= 3) {
        std::string text;
        for (std::uint32_t t : w) text += named.terminal_names[t] + " ";
        ADD_FAILURE() << c.name << " / " << b.how << ": [" << text << "] expected " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0u) << c.name << " / " << b.how;
  }
}

TEST_P(ConstructionAgreesWithLanguage, NormalisedGrammarKeepsNonEmptyStrings) {
  const GrammarCase& c = GetParam();
  auto named = make_grammar(c.productions);
  const auto lang = glr::testing::derive_up_to(named.def.rules, c.max_len)[named.def.start];
  analysis::normalize_dynamic_glr_grammar(named.def.rules, named.def.start);
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(named.def);
  EXPECT_TRUE(g.check_dynamic_table_build_normal_form().ok());
  const GLRTable t = GLRTable::build_with_default_construction(g, GlrTableConstruction::ExperimentalCoreMerged);
  const Recognizer rec(t);
  for (const Word& w : glr::testing::all_words(static_cast<std::uint32_t>(named.def.terminals.size()), c.max_len)) {
    EXPECT_EQ(rec.accepts(w), !w.empty() && lang.contains(w)) << c.name << " length " << w.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Grammars, ConstructionAgreesWithLanguage, ::testing::ValuesIn(grammar_cases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

std::vector<std::uint8_t> table_bytes(const GLRTable& t) {
  base::RecordWriter w;
  w.u32(t.num_states);
  for (const auto& row : t.action) row.write_record(w);
  for (const auto& row : t.goto_) write_goto_row(w, row);
  for (const auto& [s, term] : t.forwarded_shifts) {
    w.u32(s);
    w.u32(term);
  }
  return std::move(w).take();
}

TEST(Construction, RepeatedBuildsAndSpeedSwitchesGiveIdenticalResults) {
  const auto named = make_grammar(grammar_cases()[1].productions);
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(named.def);
  const LR1Automaton base = build_lr1_item_sets(g);
  for (const char* var : {"KESTRIX_DISABLE_LR1_PRECLOSURE_REUSE", "KESTRIX_DISABLE_LR1_EMISSION_CACHE"}) {
    ScopedEnv env(var, "1");
    const LR1Automaton other = build_lr1_item_sets(g);
    EXPECT_EQ(other.item_sets, base.item_sets) << var;
    EXPECT_EQ(other.transitions, base.transitions) << var;
  }
  for (auto c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::Lalr,
                 GlrTableConstruction::ExperimentalCoreMerged}) {
    EXPECT_EQ(table_bytes(GLRTable::build_with_default_construction(g, c)),
              table_bytes(GLRTable::build_with_default_construction(g, c)));
  }
  {
    ScopedEnv env("KESTRIX_ASSERT_FLAT_LR0_KERNELS", "");
    const LR0Automaton flat = build_lr0_automaton(g);
    const LR0Automaton tree = build_lr0_item_sets_tree(g);
    EXPECT_EQ(flat.transitions, tree.transitions);
  }
}

// Lookahead sets switch from a sorted bit list to a bit set once they hold
// more than width / 32 bits; every step must report growth exactly and keep
// the bits in ascending order in either form.
TEST(Construction, LookaheadSetGrowsAcrossItsTwoForms) {
  struct Step {
    std::vector<std::uint32_t> add;  // sorted, distinct
    bool from_other;                 // through add(LookaheadSet) rather than add_sorted
    bool grows;
    std::vector<std::uint64_t> after;
  };
  struct Case {
    const char* name;
    std::uint64_t width;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"stays a list",
       128,
       {{{5}, false, true, {5}},
        {{5}, false, false, {5}},
        {{2, 9}, true, true, {2, 5, 9}},
        {{}, false, false, {2, 5, 9}},
        {{9, 127}, false, true, {2, 5, 9, 127}}}},
      {"becomes dense past width / 32",
       64,
       {{{1, 3}, false, true, {1, 3}},
        {{0, 3, 63}, false, true, {0, 1, 3, 63}},
        {{1, 63}, false, false, {0, 1, 3, 63}},
        {{2}, true, true, {0, 1, 2, 3, 63}}}},
      {"a dense set added to a list",
       64,
       {{{7}, false, true, {7}}, {{4, 5, 6}, true, true, {4, 5, 6, 7}}, {{4, 5, 6}, true, false, {4, 5, 6, 7}}}},
      {"narrow: dense from the first bit", 8, {{{0}, false, true, {0}}, {{0}, true, false, {0}}}},
  };
  for (const Case& c : cases) {
    LookaheadSet set;
    std::vector<std::uint32_t> scratch;
    EXPECT_TRUE(set.is_empty()) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      bool grew = false;
      if (step.from_other) {
        // Built the same way, so a wide `other` is dense when it holds more
        // than width / 32 bits.
        LookaheadSet other;
        std::vector<std::uint32_t> other_scratch;
        other.add_sorted(step.add, c.width, other_scratch);
        grew = set.add(other, c.width, scratch);
      } else {
        grew = set.add_sorted(step.add, c.width, scratch);
      }
      std::vector<std::uint64_t> bits;
      set.for_each([&](std::uint64_t b) { bits.push_back(b); });
      EXPECT_EQ(grew, step.grows) << c.name << " step " << i;
      EXPECT_EQ(bits, step.after) << c.name << " step " << i;
      EXPECT_FALSE(set.is_empty()) << c.name << " step " << i;
    }
  }
}

// An ordered optional list over 64 keys (the shape object members take),
// optionally followed by one extra key: on a 66-bit width the lookaheads of
// the list's reductions grow past the dense threshold (every key may follow
// through the extra one), while the extra key's own reductions keep the one
// end bit as a list. The LALR table must accept exactly the language on
// every word up to length 3.
TEST(Construction, LalrOverManyTerminalsAcceptsTheLanguage) {
  constexpr int kKeys = 64;
  std::vector<std::string> productions{"S : B" + std::to_string(kKeys), "S : B" + std::to_string(kKeys) + " X"};
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "k" + std::to_string(i), from = "B" + std::to_string(i),
                      to = "B" + std::to_string(i + 1);
    productions.push_back(to + " : " + key);
    if (i > 0) {
      productions.push_back(to + " : " + from);
      productions.push_back(to + " : " + from + " , " + key);
    }
    productions.push_back("X : " + key);
  }
  const auto named = make_grammar(productions);
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(named.def);
  ASSERT_EQ(g.num_terminals, static_cast<std::uint32_t>(kKeys + 1));
  const std::uint32_t comma = named.t.at(",");
  const auto key_index = [&](std::uint32_t t) { return std::stoi(named.terminal_names[t].substr(1)); };
  // keys in strictly increasing order separated by ",", then at most one key
  // written straight after the last.
  const auto expected = [&](const Word& w) {
    if (w.empty() || w[0] == comma) return false;
    int last = key_index(w[0]);
    std::size_t i = 1;
    while (i + 1 < w.size() && w[i] == comma && w[i + 1] != comma && key_index(w[i + 1]) > last) {
      last = key_index(w[i + 1]);
      i += 2;
    }
    return i == w.size() || (i + 1 == w.size() && w[i] != comma);
  };
  std::vector<Built> tables;
  {
    ScopedEnv env("KESTRIX_LALR_TRY_SLR_FAST_PATH", "off");
    tables.push_back({"lalr without slr", build_lalr_table_impl(g, false)});
  }
  for (const Built& b : tables) {
    const Recognizer rec(b.table);
    std::size_t mismatches = 0, accepted = 0;
    for (const Word& w : glr::testing::all_words(g.num_terminals, 3)) {
      const bool want = expected(w);
      accepted += want ? 1 : 0;
      if (rec.accepts(w) != want && ++mismatches <= 3) ADD_FAILURE() << b.how << ": word of length " << w.size();
    }
    EXPECT_EQ(mismatches, 0u) << b.how;
    EXPECT_GT(accepted, static_cast<std::size_t>(kKeys * kKeys)) << b.how;
  }
}

TEST(Construction, ItemSetsOfASmallGrammar) {
  // S' : S ; S : a b c  ->  the replace rule lowers depths along the rule.
  const auto named = make_grammar({"S : a b c"});
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(named.def);
  const LR1Automaton a = build_lr1_item_sets(g);
  ASSERT_EQ(a.item_sets.size(), 5u);
  const auto core = [&](std::uint32_t s) { return lr1_core_key(a.item_sets[s]); };
  EXPECT_EQ(core(0), (std::vector<Item>{{0, 0, 1}, {1, 0, 3}}));
  EXPECT_EQ(core(1), (std::vector<Item>{{1, 1, 3}}));
  EXPECT_EQ(core(2), (std::vector<Item>{{0, 1, 1}}));
  EXPECT_EQ(core(3), (std::vector<Item>{{1, 2, 2}}));
  EXPECT_EQ(core(4), (std::vector<Item>{{1, 3, 1}}));
  EXPECT_EQ(a.transitions[1].at(Symbol::terminal(1)), (Transition{3, true, false}));
  EXPECT_EQ(a.transitions[0].at(Symbol::nonterminal(0)), (Transition{2, false, false}));
  const GLRTable t = build_lr1_table(g, a.item_sets, a.transitions);
  EXPECT_EQ(*t.action[4].get(kEndOfInput), Action::reduce(0, 1));
  EXPECT_EQ(*t.action[2].get(kEndOfInput), Action::accept());

  const LR0Automaton lr0 = build_lr0_item_sets_flat(g);
  EXPECT_EQ(lr0.states.size(), 5u);
  EXPECT_EQ(*lr0.states[3].kernel, (std::vector<Item>{{1, 2, 2}}));
}

TEST(Construction, PendingCellsFinish) {
  const auto finish = [](PendingAction p) { return std::move(p).maybe_finish(); };
  EXPECT_EQ(finish({std::nullopt, {{5, 2}, {3, 1}, {5, 2}}, false}),
            Action::split(std::nullopt, {{3, 1}, {5, 2}}, false));
  EXPECT_EQ(finish({std::nullopt, {{3, 1}}, true}), Action::split(std::nullopt, {{3, 1}}, true));
  EXPECT_EQ(finish({ShiftTarget{4, false}, {}, true}), Action::split(ShiftTarget{4, false}, {}, true));
  EXPECT_EQ(finish({ShiftTarget{4, true}, {}, false}), Action::shift(4, true));
  EXPECT_EQ(finish({std::nullopt, {{3, 1}, {3, 1}}, false}), Action::reduce(3, 1));
  EXPECT_EQ(finish({std::nullopt, {}, true}), Action::accept());
  EXPECT_EQ(finish({}), std::nullopt);
}

TEST(Construction, ConstructionOverrideAndEmptyRules) {
  const struct {
    const char* value;
    std::optional<GlrTableConstruction> expected;
  } cases[] = {{" LALR ", GlrTableConstruction::Lalr},
               {"Row-Bisim", GlrTableConstruction::LegacyRowBisim},
               {"core-lac", GlrTableConstruction::ExperimentalCoreMerged},
               {"lalr1", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv env("KESTRIX_GLR_TABLE_CONSTRUCTION", c.value);
    EXPECT_EQ(glr_table_construction_override(), c.expected) << c.value;
  }
  {
    ScopedEnv env("KESTRIX_GLR_TABLE_CONSTRUCTION", "lalr");
    const auto named = make_grammar({"S : a"});
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(named.def);
    EXPECT_EQ(GLRTable::build_with_default_construction(g, GlrTableConstruction::LegacyRowBisim).construction,
              GlrTableConstruction::Lalr);
  }
  // An automaton neither direct-regular table can use (it has no states)
  // and no rules: nothing can build a table.
  AnalyzedGrammar automaton_only;
  automaton_only.direct_regular_automaton = grammar::DirectRegularAutomaton{};
  try {
    (void)GLRTable::build_with_default_construction(automaton_only, GlrTableConstruction::Lalr);
    FAIL();
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(),
              "KESTRIX_GLR_TABLE_CONSTRUCTION requested an LR table builder, but this grammar has only a "
              "direct-regular representation and no CFG rules");
  }
}

TEST(Construction, PipelineCompressesOnlyTheCanonicalRoad) {
  // Many terminals leading to the same reduction make a row worth compressing.
  std::vector<std::string> prods = {"S : A x", "A : a"};
  for (int i = 0; i < 6; ++i) prods.push_back("S : A t" + std::to_string(i));
  const auto named = make_grammar(prods);
  const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(named.def);
  const auto has_default = [](const GLRTable& t) {
    for (const auto& row : t.action)
      if (row.form() == ActionRow::Form::Default) return true;
    return false;
  };
  EXPECT_TRUE(has_default(GLRTable::build_with_default_construction(g, GlrTableConstruction::LegacyRowBisim)));
  EXPECT_FALSE(has_default(GLRTable::build_with_default_construction(g, GlrTableConstruction::Lalr)));
  ScopedEnv env("KESTRIX_DISABLE_DEFAULT_ACTION_ROWS", "true");
  EXPECT_FALSE(has_default(GLRTable::build_with_default_construction(g, GlrTableConstruction::LegacyRowBisim)));
}

// The value of `key=` in the pipeline's profile line.
std::string profile_field(const std::string& err, const std::string& key) {
  const auto line = err.find("[kestrix/profile][glr_table]");
  if (line == std::string::npos) return "<no line>";
  const auto at = err.find(" " + key + "=", line);
  if (at == std::string::npos) return "<no field>";
  const auto from = at + key.size() + 2;
  return err.substr(from, err.find_first_of(" \n", from) - from);
}

// Where the pipeline runs unit-reduction inlining, and that a pass that
// runs out of budget leaves exactly the table built without it. The
// ambiguous S -> S S grammar and the hidden left recursion commit: their
// reduction chains pump into the stack below the origin or push without
// end, which the walk gives up on at once instead of spending the visit
// budget (seconds, for the growing frames) and rolling the pass back.
TEST(Construction, PipelineRunsUnitReductionInlining) {
  const auto arithmetic = make_grammar(grammar_cases()[0].productions);
  const auto brackets = make_grammar(grammar_cases()[2].productions);
  const auto hidden = make_grammar(grammar_cases()[5].productions);
  struct Case {
    const char* name;
    const grammar::GrammarDef* grammar;
    GlrTableConstruction construction;
    std::vector<std::pair<const char*, const char*>> env;
    const char* ran;
    const char* skip;
    const char* aborted;
    const char* reason;
    bool same_as_without;
  };
  const GlrTableConstruction legacy = GlrTableConstruction::LegacyRowBisim;
  const std::vector<Case> cases = {
      {"canonical road", &arithmetic.def, legacy, {}, "true", "none", "false", "none", false},
      // Runs, but finds nothing it may take: the core-merged road refuses
      // guarded answers and this table's unit chains all need guards.
      {"core-merged road", &arithmetic.def, GlrTableConstruction::ExperimentalCoreMerged, {}, "true", "none", "false",
       "none", true},
      {"lalr road", &arithmetic.def, GlrTableConstruction::Lalr, {}, "false", "construction", "false", "none", true},
      {"switched off", &arithmetic.def, legacy, {{"KESTRIX_DISABLE_UNIT_REDUCTION_INLINING", " YES "}}, "false",
       "disabled", "false", "none", true},
      {"above the state limit", &arithmetic.def, legacy, {{"KESTRIX_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", "3"}},
       "false", "pre_merge_states", "false", "none", true},
      {"limit 0 is none", &arithmetic.def, legacy, {{"KESTRIX_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", "0"}},
       "true", "none", "false", "none", false},
      {"unparsable limit is 8192", &arithmetic.def, legacy,
       {{"KESTRIX_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", "3x"}}, "true", "none", "false", "none", false},
      {"one iteration rolls back", &arithmetic.def, legacy, {{"KESTRIX_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "1"}},
       "true", "none", "true", "iterations", true},
      {"pumping chains", &brackets.def, legacy, {}, "true", "none", "false", "none", true},
      {"growing chains", &hidden.def, legacy, {}, "true", "none", "false", "none", true},
  };
  for (const Case& c : cases) {
    const AnalyzedGrammar g = AnalyzedGrammar::from_grammar_def(*c.grammar);
    GLRTable without;
    {
      ScopedEnv off("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING", "1");
      without = GLRTable::build_with_default_construction(g, c.construction);
    }
    std::deque<ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, value);
    ScopedEnv ms("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", "600000");
    ScopedEnv profile("KESTRIX_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    const GLRTable with = GLRTable::build_with_default_construction(g, c.construction);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(profile_field(err, "unit_collapse"), c.ran) << c.name;
    EXPECT_EQ(profile_field(err, "unit_collapse_skip_reason"), c.skip) << c.name;
    EXPECT_EQ(profile_field(err, "unit_collapse_aborted"), c.aborted) << c.name;
    EXPECT_EQ(profile_field(err, "unit_collapse_reason"), c.reason) << c.name;
    EXPECT_EQ(table_bytes(with) == table_bytes(without), c.same_as_without) << c.name;
  }
}

}  // namespace
}  // namespace kestrix::glr::table

namespace kestrix::glr::table {
namespace {

TEST(Recognizer, NoticesABrokenTable) {
  const auto named = glr::testing::make_grammar({"S : ( S )", "S : x"});
  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  GLRTable t = GLRTable::build_with_default_construction(g, GlrTableConstruction::Lalr);
  const glr::testing::Recognizer ok(t);
  const std::uint32_t open = named.t.at("("), close = named.t.at(")"), x = named.t.at("x");
  EXPECT_TRUE(ok.accepts({open, x, close}));
  EXPECT_FALSE(ok.accepts({open, x}));
  for (auto& row : t.action) {
    if (row.get(kEndOfInput) && *row.get(kEndOfInput) == Action::accept()) row.remove(kEndOfInput);
  }
  EXPECT_FALSE(glr::testing::Recognizer(t).accepts({x}));
}

}  // namespace
}  // namespace kestrix::glr::table

namespace kestrix::glr::table {
namespace {

TEST(Construction, StartWithoutRulesBuildsAnEmptyLanguage) {
  auto named = glr::testing::make_grammar({"S : a"});
  named.def.start = 7;  // no rule mentions it
  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  for (auto c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::Lalr,
                 GlrTableConstruction::ExperimentalCoreMerged}) {
    const GLRTable t = GLRTable::build_with_default_construction(g, c);
    t.validate_structure("empty language");
    const glr::testing::Recognizer rec(t);
    EXPECT_FALSE(rec.accepts({}));
    EXPECT_FALSE(rec.accepts({0}));
  }
}

}  // namespace
}  // namespace kestrix::glr::table

#include "kestrix/base/pool.h"

namespace kestrix::glr::table {
namespace {

TEST(Construction, OneThreadAndEightThreadsGiveTheSameTable) {
  std::vector<std::string> prods = {"S : S ; T", "S : T"};
  for (int i = 0; i < 40; ++i) {
    const std::string k = std::to_string(i);
    prods.push_back("T : k" + k + " A" + k);
    prods.push_back("A" + k + " : a E b c");
  }
  prods.insert(prods.end(), {"E : E + F", "E : F", "F : ( E )", "F : x"});
  const auto named = glr::testing::make_grammar(prods);
  const auto g = analysis::AnalyzedGrammar::from_grammar_def(named.def);
  const auto one = base::ThreadPool::create(1);
  const auto eight = base::ThreadPool::create(8);
  // Unit-reduction inlining (on by default) runs its state jobs on the
  // pool: on and off, the table must not depend on the thread count.
  const ScopedEnv ms("KESTRIX_UNIT_REDUCTION_INLINE_MAX_MS", "600000");
  for (const bool inlining : {true, false}) {
    const ScopedEnv off("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING", inlining ? nullptr : "1");
    for (auto c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::Lalr,
                   GlrTableConstruction::ExperimentalCoreMerged}) {
      const GLRTable a = one->install([&] { return GLRTable::build_with_default_construction(g, c); });
      const GLRTable b = eight->install([&] { return GLRTable::build_with_default_construction(g, c); });
      EXPECT_GE(a.num_states, 128u) << to_string(c) << " inlining " << inlining;
      EXPECT_EQ(table_bytes(a), table_bytes(b)) << to_string(c) << " inlining " << inlining;
      EXPECT_EQ(a.advance, b.advance);
    }
  }
}

// R0 .. R{n-1}: each reads a or b and goes on, b may also jump back to R0,
// and ";" ends. The jump makes the item sets after a prefix the subsets of
// rules an NFA could be in, so both LR automata have about 2^n states.
analysis::AnalyzedGrammar exponential_right_linear(int n) {
  std::vector<std::string> prods;
  for (int i = 0; i < n; ++i) {
    const std::string r = "R" + std::to_string(i), next = "R" + std::to_string(i + 1);
    if (i + 1 < n) prods.insert(prods.end(), {r + " : a " + next, r + " : b " + next, r + " : b R0"});
    prods.push_back(r + " : ;");
  }
  return analysis::AnalyzedGrammar::from_grammar_def(glr::testing::make_grammar(prods).def);
}

std::string resource_limit_of(const std::function<void()>& build) {
  try {
    build();
  } catch (const base::CompilationResourceLimit& e) {
    return e.message();
  }
  return "<built>";
}

// An exponential automaton stops at the item-set memory budget with the
// compile resource limit, on every road, and the figures in the message do not
// depend on the number of threads; 0 lifts the budget.
TEST(Construction, ItemSetBudgetStopsExponentialAutomata) {
  const auto g = exponential_right_linear(14);
  ScopedEnv budget("KESTRIX_LR_ITEM_SETS_MEMORY_BUDGET", "4000000");
  const auto one = base::ThreadPool::create(1);
  const auto eight = base::ThreadPool::create(8);
  const struct {
    GlrTableConstruction construction;
    const char* message;
  } rows[] = {
      {GlrTableConstruction::LegacyRowBisim,
       "the canonical LR(1) construction needs more than 4000000 bytes of item sets (at 1806 states)"},
      {GlrTableConstruction::ExperimentalCoreMerged,
       "the canonical LR(1) construction needs more than 4000000 bytes of item sets (at 1806 states)"},
      {GlrTableConstruction::Lalr, "the LR(0) construction needs more than 4000000 bytes of item sets (at 5383 states)"},
  };
  for (const auto& row : rows) {
    const auto build = [&] { (void)GLRTable::build_with_default_construction(g, row.construction); };
    EXPECT_EQ(one->install([&] { return resource_limit_of(build); }), row.message) << to_string(row.construction);
    EXPECT_EQ(eight->install([&] { return resource_limit_of(build); }), row.message) << to_string(row.construction);
  }
  ScopedEnv unlimited("KESTRIX_LR_ITEM_SETS_MEMORY_BUDGET", "0");
  EXPECT_GT(build_lr1_item_sets(exponential_right_linear(8)).item_sets.size(), 256u);
}

}  // namespace
}  // namespace kestrix::glr::table
