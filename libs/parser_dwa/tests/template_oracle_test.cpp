// Template DFAs against the GLR runtime. For small grammars (unit-reduction
// inlining on, both table constructions) and every stack the runtime
// reaches from the start on short terminal strings: applying a terminal's
// template DFA to the stack gives exactly the stacks the runtime reaches by
// shifting that terminal on the stack alone, and so does its phase form
// (DEFAULT specialised, split into POP, READ and PUSH), and its admission
// domain admits exactly the stacks on which the step fires; the completion
// template applies exactly to the stacks the runtime finishes on.
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

// The grammar-analysis header before the GSS headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/parser/admission.h"
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "kestrix/glr/table/direct_regular.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/admission.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/completion.h"
#include "kestrix/parser_dwa/templates/native/compile_selected.h"
#include "kestrix/parser_dwa/templates/native/program_compiler.h"
#include "kestrix/parser_dwa/templates/native/table_index.h"
#include "kestrix/parser_dwa/templates/validate.h"
#include "template_stack_effects.h"
#include "tests/table/grammar_fixture.h"

namespace kestrix::parser_dwa::templates {
namespace {

using testing::apply_phase_form;
using testing::apply_template;
using testing::gss_of;
using testing::Stack;
using testing::StackSet;
using testing::stacks_of;

// The stacks the runtime holds after any prefix of a string of at most
// `max_len` terminals, starting from the initial stack [0].
StackSet reachable_stacks(const glr::table::GLRTable& t, std::size_t max_len) {
  StackSet all{{0}};
  StackSet frontier{{0}};
  for (std::size_t len = 0; len < max_len; ++len) {
    StackSet next;
    for (const Stack& s : frontier) {
      for (std::uint32_t term = 0; term < t.num_terminals; ++term) {
        for (const Stack& r : stacks_of(glr::parser::advance_stacks(t, gss_of({s}), term))) {
          if (all.insert(r).second) next.insert(r);
        }
      }
    }
    frontier = std::move(next);
  }
  return all;
}

struct GrammarCase {
  const char* name;
  std::vector<std::string> productions;
  std::size_t max_len;
};

class TemplatesAgreeWithRuntime : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(TemplatesAgreeWithRuntime, OnEveryReachableStack) {
  const GrammarCase& c = GetParam();
  const auto named = glr::testing::make_grammar(c.productions);
  const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(named.def);
  for (const auto how : {glr::table::GlrTableConstruction::Lalr, glr::table::GlrTableConstruction::LegacyRowBisim}) {
    const auto t = glr::table::GLRTable::build_with_default_construction(g, how);
    const auto chars = try_characterize_terminals(t);
    ASSERT_TRUE(chars.ok()) << c.name << ": " << chars.error();
    const Templates templates = Templates::from_characterizations(chars.value());
    ASSERT_EQ(templates.dfas.size(), t.num_terminals);
    {
      // The serial fan-outs give the same characterisations and DFAs.
      ::setenv("KESTRIX_DISABLE_MACRO_PARALLELISM", "1", 1);
      const auto serial_chars = try_characterize_terminals(t);
      const Templates serial = Templates::from_characterizations(serial_chars.value());
      ::unsetenv("KESTRIX_DISABLE_MACRO_PARALLELISM");
      EXPECT_EQ(serial_chars.value(), chars.value()) << c.name;
      EXPECT_EQ(serial.dfas, templates.dfas) << c.name;
    }
    const auto completion = characterize_completion_domain(t);
    ASSERT_TRUE(completion.ok()) << c.name << ": " << completion.error();
    const auto completion_dfa = compile_template_dfa(completion.value());
    // The phase forms the commit engine runs, DEFAULT specialised first.
    std::map<std::uint32_t, artifact::CommitTemplateDfas> phase_forms;
    std::map<std::uint32_t, TemplateDomain> domains;
    for (const auto& [term, dfa] : templates.dfas) {
      auto split = try_split_commit_template_dfas(specialize_template_dfa_defaults_for_commit(dfa));
      ASSERT_TRUE(split.has_value()) << c.name << " terminal " << term;
      const auto validated = ValidatedTemplate::create(*split);
      ASSERT_TRUE(validated.ok()) << c.name << ": " << validated.error();
      EXPECT_TRUE(validated.value().validate_alphabet(t.num_states).ok()) << c.name;
      auto domain = TemplateDomain::from_validated(validated.value());
      ASSERT_TRUE(domain.ok()) << c.name << ": " << domain.error();
      domains.emplace(term, std::move(domain.value()));
      phase_forms.emplace(term, std::move(*split));
    }
    // The native programs, from the characterisations and from the template
    // DFAs, with and without the reduction.
    std::map<std::uint32_t, std::vector<artifact::CommitTemplateDfas>> native_programs;
    for (const bool minimize : {true, false}) {
      native::ProgramCompiler compiler = native::ProgramCompiler::from_env();
      compiler.minimize = minimize;
      for (const auto& [term, ch] : chars.value()) {
        auto program = compiler.compile(ch);
        ASSERT_TRUE(program.ok()) << c.name << " terminal " << term << ": " << program.error();
        native_programs[term].push_back(std::move(program).value());
        auto raw = compiler.compile_raw(templates.dfas.at(term));
        ASSERT_TRUE(raw.ok()) << c.name << " terminal " << term << ": " << raw.error();
        native_programs[term].push_back(std::move(raw).value());
      }
    }
    // The native road: the index characterises every terminal and the
    // completion as the table road does, and the selected-terminal compile
    // gives every terminal a program (the same serially and in parallel).
    const auto index = native::NativeTableIndex::create(t, std::vector<bool>(t.num_terminals, true));
    ASSERT_TRUE(index.ok()) << c.name << ": " << index.error();
    for (const auto& [term, ch] : chars.value()) {
      const auto native_ch = index.value().characterize_terminal(term);
      ASSERT_TRUE(native_ch.ok()) << c.name << ": " << native_ch.error();
      EXPECT_EQ(native_ch.value(), ch) << c.name << " terminal " << term;
    }
    const auto native_completion = index.value().completion();
    ASSERT_TRUE(native_completion.ok()) << c.name << ": " << native_completion.error();
    EXPECT_EQ(native_completion.value(), completion.value()) << c.name;
    const auto prepare = [&](artifact::CommitTemplateDfas p) -> base::Result<artifact::CommitTemplateDfas, std::string> {
      const auto v = ValidatedTemplate::create(p);
      if (!v.ok()) return base::err(v.error());
      if (auto a = v.value().validate_alphabet(t.num_states); !a.ok()) return base::err(a.error());
      return p;
    };
    const auto selection = native::compile_selected<artifact::CommitTemplateDfas>(
        index.value(), native::ProgramCompiler::from_env(), prepare);
    ASSERT_TRUE(selection.ok()) << c.name << ": " << selection.error().to_string();
    std::map<std::uint32_t, const artifact::CommitTemplateDfas*> selected_programs;
    for (const auto& group : selection.value().groups) {
      for (std::uint32_t term : group.terminals) selected_programs[term] = group.program.get();
    }
    ASSERT_EQ(selected_programs.size(), t.num_terminals) << c.name;
    {
      ::setenv("KESTRIX_DISABLE_MACRO_PARALLELISM", "1", 1);
      const auto serial = native::compile_selected<artifact::CommitTemplateDfas>(
          index.value(), native::ProgramCompiler::from_env(), prepare);
      ::unsetenv("KESTRIX_DISABLE_MACRO_PARALLELISM");
      ASSERT_TRUE(serial.ok());
      ASSERT_EQ(serial.value().groups.size(), selection.value().groups.size()) << c.name;
      for (std::size_t g = 0; g < serial.value().groups.size(); ++g) {
        EXPECT_EQ(serial.value().groups[g].terminals, selection.value().groups[g].terminals) << c.name;
        EXPECT_EQ(*serial.value().groups[g].program, *selection.value().groups[g].program) << c.name;
      }
    }
    const auto completion_split = compile_completion_template(t);
    ASSERT_TRUE(completion_split.ok()) << c.name << ": " << completion_split.error();
    const StackSet stacks = reachable_stacks(t, c.max_len);
    ASSERT_GT(stacks.size(), 2u);
    for (const Stack& s : stacks) {
      const std::string where = fmt::format("{} ({}) stack {}", c.name, glr::table::to_string(how), s);
      for (std::uint32_t term = 0; term < t.num_terminals; ++term) {
        const auto& dfa = templates.dfas.at(term);
        ASSERT_TRUE(dfa.compute_is_acyclic()) << where;
        std::string fault;
        const StackSet got = apply_template(dfa, s, fault);
        EXPECT_EQ(fault, "") << where;
        const StackSet runtime = stacks_of(glr::parser::advance_stacks(t, gss_of({s}), term));
        EXPECT_EQ(got, runtime) << where << " terminal " << term;
        EXPECT_EQ(apply_phase_form(phase_forms.at(term), s), runtime) << where << " phase form of terminal " << term;
        EXPECT_EQ(apply_phase_form(*selected_programs.at(term), s), runtime)
            << where << " selected native program of terminal " << term;
        for (std::size_t i = 0; i < native_programs.at(term).size(); ++i) {
          EXPECT_EQ(apply_phase_form(native_programs.at(term)[i], s), runtime)
              << where << " native program " << i << " of terminal " << term;
        }
        // Read top first, the whole stack decides whether the step fires.
        const Stack top_first(s.rbegin(), s.rend());
        EXPECT_EQ(domains.at(term).probe_top_first(top_first).first == TopAdmission::Admit, !runtime.empty())
            << where << " admission of terminal " << term;
      }
      std::string fault;
      const StackSet finished = apply_template(completion_dfa, s, fault);
      EXPECT_EQ(fault, "") << where;
      EXPECT_EQ(!finished.empty(), glr::parser::stacks_finished(t, gss_of({s}))) << where;
      EXPECT_EQ(apply_phase_form(completion_split.value(), s), finished) << where;
      for (const Stack& f : finished) {
        const auto* a = t.action[f.back()].get(glr::table::kEndOfInput);
        const bool accepts = a != nullptr && (a->kind() == glr::table::Action::Kind::Accept ||
                                              (a->as<glr::table::act::Split>() != nullptr &&
                                               a->as<glr::table::act::Split>()->accept));
        EXPECT_TRUE(accepts) << where << " completes to " << fmt::format("{}", f);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grammars, TemplatesAgreeWithRuntime,
    ::testing::Values(
        GrammarCase{"arithmetic", {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"}, 5},
        GrammarCase{"reduce_reduce", {"S : A", "S : B", "A : x", "B : x", "A : A y", "B : B z"}, 5},
        GrammarCase{"parenthesised", {"S : ( S )", "S : ( )", "S : x"}, 6},
        GrammarCase{"json_like",
                    {"V : { M }", "V : { }", "V : [ L ]", "V : [ ]", "V : s", "V : n", "M : M , P", "M : P",
                     "P : s : V", "L : L , V", "L : V"},
                    5},
        GrammarCase{"optional_tail", {"S : a B c", "B : B b", "B : d", "B :", "S : a c c"}, 5},
        GrammarCase{"ambiguous_prefix", {"S : X y", "S : Y y", "X : x", "Y : x", "X : X x", "Y : Y x x"}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Grammars whose reductions on one terminal (or at the end) can chain
// without bound: their templates would be cyclic, so the compile fails
// with the cycle, never half-built.
TEST(TemplatesOfUnboundedReductions, AreACompileError) {
  struct Case {
    const char* name;
    std::vector<std::string> productions;
    bool completion;  // the end of input reduces without bound; the terminals do not
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ambiguous sums", {"E : E + E", "E : a"}, false,
       "terminal characterization for terminal 0 contains a reduction cycle: [0, 0]"},
      {"right recursion", {"L : x , L", "L : x"}, true,
       "completion template requires a cyclic reduction relation: [0, 0]"},
  };
  for (const Case& c : cases) {
    const auto named = glr::testing::make_grammar(c.productions);
    const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(named.def);
    const auto t = glr::table::GLRTable::build_with_default_construction(g, glr::table::GlrTableConstruction::Lalr);
    const auto chars = try_characterize_terminals(t);
    const auto completion = characterize_completion_domain(t);
    if (c.completion) {
      EXPECT_TRUE(chars.ok()) << c.name;
      ASSERT_FALSE(completion.ok()) << c.name;
      EXPECT_EQ(completion.error(), c.error) << c.name;
    } else {
      ASSERT_FALSE(chars.ok()) << c.name;
      EXPECT_EQ(chars.error(), c.error) << c.name;
    }
  }
}

// Grammars given as automata: the direct-regular table's templates read off
// its rows agree with the runtime the same way.
TEST(DirectRegularTemplates, AgreeWithRuntime) {
  using grammar::DirectRegularState;
  using Ids = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    grammar::DirectRegularAutomaton automaton;
    std::uint32_t terminals;
  };
  const std::vector<Case> cases = {
      // (a b)* c
      {"loop then end",
       {{DirectRegularState{false, {{0, Ids{1}}, {2, Ids{2}}}, {}}, DirectRegularState{false, {{1, Ids{0}}}, {}},
         DirectRegularState{true, {}, {}}},
        {0}},
       3},
      // a b | a c, two paths sharing a prefix state
      {"two tails",
       {{DirectRegularState{false, {{0, Ids{1}}}, {}}, DirectRegularState{false, {{1, Ids{2}}, {2, Ids{2}}}, {}},
         DirectRegularState{true, {}, {}}},
        {0}},
       3},
  };
  for (const Case& c : cases) {
    glr::analysis::AnalyzedGrammar g;
    g.num_terminals = c.terminals;
    g.direct_regular_automaton = c.automaton;
    const auto t = glr::table::try_build_direct_regular_table(g);
    ASSERT_TRUE(t.has_value()) << c.name;
    const auto templates = Templates::from_direct_regular_table(*t, t->num_terminals);
    ASSERT_TRUE(templates.has_value()) << c.name;
    ASSERT_EQ(templates->dfas.size(), c.terminals);
    ASSERT_EQ(templates->skeletons.size(), c.terminals);
    // Their native programs, split straight from the given DFAs.
    std::map<std::uint32_t, artifact::CommitTemplateDfas> programs;
    for (const auto& [term, dfa] : templates->dfas) {
      auto program = native::ProgramCompiler::from_env().compile_raw(dfa);
      ASSERT_TRUE(program.ok()) << c.name << ": " << program.error();
      programs.emplace(term, std::move(program).value());
    }
    for (const Stack& s : reachable_stacks(*t, 4)) {
      for (std::uint32_t term = 0; term < c.terminals; ++term) {
        std::string fault;
        const StackSet runtime = stacks_of(glr::parser::advance_stacks(*t, gss_of({s}), term));
        EXPECT_EQ(apply_template(templates->dfas.at(term), s, fault), runtime)
            << c.name << " terminal " << term << " stack " << fmt::format("{}", s);
        EXPECT_EQ(fault, "");
        EXPECT_EQ(apply_phase_form(programs.at(term), s), runtime)
            << c.name << " native program of terminal " << term << " stack " << fmt::format("{}", s);
      }
    }
  }
}

TEST(DirectRegularTemplates, ReadOffTheRowsOrDecline) {
  using glr::table::Action;
  using glr::table::StackShift;
  const auto table = [](std::vector<std::tuple<std::uint32_t, std::uint32_t, Action>> cells) {
    glr::table::GLRTable t;
    t.num_states = 8;
    t.num_terminals = 3;
    t.action.resize(8);
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, Action>>> rows;
    for (auto& [s, term, a] : cells) rows[s].emplace_back(term, a);
    for (auto& [s, r] : rows) t.action[s] = glr::table::ActionRow::from_pairs(r);
    return t;
  };
  // Rows 0 and 3 shift terminal 2 to 5: one push state shared.
  const auto shared = Templates::from_direct_regular_table(
      table({{0, 2, Action::shift(5, true)}, {3, 2, Action::shift(5, true)}, {3, glr::table::kEndOfInput, Action::accept()}}),
      3);
  ASSERT_TRUE(shared.has_value());
  finite_automata::DFA expected = finite_automata::DFA::empty();
  for (int i = 0; i < 3; ++i) expected.add_state();
  expected.states[1].is_accepting = true;
  expected.add_transition(0, 0, 2);
  expected.add_transition(0, 3, 2);
  expected.add_transition(2, push_label(5), 1);
  EXPECT_EQ(shared->dfas.at(2), expected);
  EXPECT_EQ(shared->dfas.at(0), finite_automata::DFA());  // shifted nowhere: no word
  // Equal pushes collapse.
  const auto twice = Templates::from_direct_regular_table(
      table({{1, 0, Action::stack_shifts({StackShift{1, {7}}, StackShift{1, {7}}})}}), 3);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->dfas.at(0).num_transitions(), 2u);
  // Anything but a one-for-one replacement declines.
  for (const Action& a : {Action::stack_shifts({StackShift{2, {7}}}), Action::stack_shifts({StackShift{1, {6, 7}}}),
                          Action::reduce(0, 1), Action::accept(), Action::shift(4, false)}) {
    EXPECT_FALSE(Templates::from_direct_regular_table(table({{1, 1, a}}), 3).has_value()) << a.debug();
  }
  EXPECT_TRUE(Templates::from_direct_regular_table(table({}), 0)->dfas.empty());
  const auto given = Templates::from_terminal_dfas({{4, expected}});
  ASSERT_EQ(given.skeletons.size(), 1u);
  EXPECT_EQ(given.skeletons.at(4).start_states, std::vector<std::uint32_t>{0});
  EXPECT_EQ(given.skeletons.at(4).states[2].transitions.at(push_label(5)).at(0).first, 1u);
  EXPECT_TRUE(given.skeletons.at(4).states[1].final_weight.has_value());
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates
