// The native program compiler on hand-made characterisations: the fused
// determinisation and the reduction keep the language of the table road's
// template (DEFAULT read as a fallback), the NFA shares its suffixes, the
// budget falls back to the general route, and bad symbols are refused with
// their messages.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/characterization.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/native/program_compiler.h"
#include "kestrix/parser_dwa/templates/native/program_split.h"

namespace kestrix::parser_dwa::templates::native {
namespace {

using finite_automata::DFA;
const StackMatcher any = match::Any{};
StackMatcher st(std::uint32_t s) { return match::State{s}; }
StackMatcher sts(std::vector<std::uint32_t> s) { return match::States{std::move(s)}; }

TerminalCharacterization make(std::vector<InitialEscape> escapes, std::vector<InitialReduce> reduces = {},
                              std::vector<NtEscape> nt_escapes = {}, std::vector<NtRereduce> nt_rereduces = {}) {
  TerminalCharacterization c;
  c.escapes = std::move(escapes);
  c.reduces = std::move(reduces);
  c.nt_escapes = std::move(nt_escapes);
  c.nt_rereduces = std::move(nt_rereduces);
  std::sort(c.escapes.begin(), c.escapes.end());
  for (const auto& r : c.reduces) c.all_nts.insert(r.nonterminal);
  for (const auto& e : c.nt_escapes) c.all_nts.insert(e.source_nonterminal);
  for (const auto& r : c.nt_rereduces) {
    c.all_nts.insert(r.source_nonterminal);
    c.all_nts.insert(r.target_nonterminal);
  }
  return c;
}

DFA reference(const TerminalCharacterization& c) { return specialize_template_dfa_defaults_for_commit(compile_template_dfa(c)); }

TEST(NativeProgramCompiler, KeepsTheTemplateLanguage) {
  struct Case {
    const char* name;
    TerminalCharacterization c;
  };
  const std::vector<Case> cases = {
      {"shift and replace", make({{{st(4)}, {4, 9}}, {{st(5)}, {9}}})},
      // A state label beside DEFAULT also takes the DEFAULT moves.
      {"any beside a state", make({{{any}, {7}}, {{st(3)}, {8}}})},
      {"any below a state", make({{{st(3), any}, {7}}, {{st(3), st(5)}, {8}}, {{st(3), sts({5, 6})}, {}}})},
      {"reduce then escape",
       make({{{st(1)}, {1, 2}}}, {{{st(2), any}, 10}}, {{10, {st(0)}, {0, 5}}, {10, {any}, {}}, {11, {st(6)}, {6, 3}}},
            {{10, {st(4), any}, 11}})},
      {"shared pop tails", make({{{st(1), st(2), st(3)}, {3, 1}}, {{st(4), st(2), st(3)}, {3, 1}}, {{st(1), any, any}, {}}})},
      {"read of a popped state", make({{{st(2)}, {2}}, {{any}, {4}}})},
  };
  for (const Case& c : cases) {
    const auto nfa = build_program_nfa(c.c);
    ASSERT_TRUE(nfa.ok()) << c.name << ": " << nfa.error();
    const auto fused = fused_determinize(nfa.value());
    ASSERT_TRUE(fused.has_value()) << c.name;
    const DFA ref = reference(c.c);
    EXPECT_EQ(fallback_mismatch(ref, *fused), std::nullopt) << c.name;
    const auto reduced = reduce_fallback_acyclic(*fused);
    ASSERT_TRUE(reduced.ok()) << c.name << ": " << reduced.error();
    EXPECT_EQ(fallback_mismatch(ref, reduced.value()), std::nullopt) << c.name;
    EXPECT_LE(reduced.value().states.size(), fused->states.size()) << c.name;
    for (const bool minimize : {true, false}) {
      const ProgramCompiler compiler{true, minimize};
      const auto program = compiler.compile(c.c);
      ASSERT_TRUE(program.ok()) << c.name << ": " << program.error();
      EXPECT_EQ(program.value(), *try_split_commit_template_dfas(minimize ? reduced.value() : *fused)) << c.name;
    }
  }
  // The DEFAULT case by hand: from the start, 3 leads where both escapes go
  // on, DEFAULT only where the first does.
  const auto fused = fused_determinize(build_program_nfa(cases[1].c).value());
  const auto& start = fused->states[fused->start_state].transitions;
  ASSERT_TRUE(start.contains(3) && start.contains(kDefaultLabel));
  EXPECT_EQ(fused->states[start.at(3)].transitions.size(), 2u);
  EXPECT_EQ(fused->states[start.at(kDefaultLabel)].transitions.size(), 1u);
}

TEST(FallbackReduction, KeepsEdgesThatBlockTheDefault) {
  // 0 -3-> 1 (dead), 0 -DEFAULT-> 2 (accepting): symbol 3 must not fall
  // through to DEFAULT, so its edge into a dead state stays; 0 -4-> 3 (dead)
  // beside no DEFAULT at 3's level is just dropped.
  DFA d = DFA::empty();
  for (int i = 0; i < 5; ++i) d.add_state();
  d.states[2].is_accepting = true;
  d.add_transition(0, 3, 1);
  d.add_transition(0, kDefaultLabel, 2);
  d.add_transition(2, 4, 3);
  d.add_transition(2, 5, 4);
  d.states[4].is_accepting = true;
  const auto reduced = reduce_fallback_acyclic(d);
  ASSERT_TRUE(reduced.ok()) << reduced.error();
  EXPECT_EQ(fallback_mismatch(d, reduced.value()), std::nullopt);
  // Classes: 4 (accepting leaf), 2, 0, then the dead state for 0 -3->.
  ASSERT_EQ(reduced.value().states.size(), 4u);
  const auto& start = reduced.value().states[reduced.value().start_state];
  ASSERT_TRUE(start.transitions.contains(3));
  EXPECT_EQ(start.transitions.at(3), 3u);
  EXPECT_TRUE(reduced.value().states[3].transitions.empty());
  EXPECT_FALSE(reduced.value().states[3].is_accepting);
  EXPECT_FALSE(reduced.value().states[1].transitions.contains(4));
  // A dead start gives the empty DFA.
  DFA dead = DFA::empty();
  dead.add_state();
  dead.add_state();
  dead.add_transition(0, 1, 1);
  EXPECT_EQ(reduce_fallback_acyclic(dead).value(), DFA::empty());
}

TEST(NativeProgramCompiler, EmptyCharacterization) {
  const TerminalCharacterization none;
  const auto reduced = ProgramCompiler{true, true}.compile(none);
  ASSERT_TRUE(reduced.ok());
  EXPECT_EQ(reduced.value(), artifact::CommitTemplateDfas{});
  const auto plain = ProgramCompiler{true, false}.compile(none);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain.value().pop.states.size(), 1u);
  EXPECT_FALSE(plain.value().pop.states[0].is_accepting);
  EXPECT_TRUE(plain.value().pop.states[0].transitions.empty());
}

TEST(NativeProgramCompiler, RefusesReservedSymbols) {
  const std::vector<std::pair<TerminalCharacterization, std::string>> cases = {
      {make({{{st(1)}, {0x7ffffffe}}}), "template stack symbol 2147483646 uses a reserved coordinate"},
      {make({{{st(0x80000001)}, {}}}), "template stack symbol 2147483649 uses a reserved coordinate"},
      {make({{{st(1), sts({2, 0x7fffffff})}, {1}}}), "template stack symbol 2147483647 uses a reserved coordinate"},
  };
  for (const auto& [c, message] : cases) {
    const auto got = ProgramCompiler{false, true}.compile(c);
    ASSERT_FALSE(got.ok()) << message;
    EXPECT_EQ(got.error(), message);
  }
}

TEST(NativeProgramCompiler, SharesSuffixes) {
  // Pushes [5, 6] and [9, 6] share the state pushing 6; pops [1, 2, 3] and
  // [4, 2, 3] share the states matching 2 and 3 below their first entry.
  const auto nfa = build_program_nfa(make({{{st(1), st(2), st(3)}, {5, 6}}, {{st(4), st(2), st(3)}, {9, 6}}}));
  ASSERT_TRUE(nfa.ok());
  // start, final, push 6, push 5, push 9, then per escape its pop chain:
  // 3 and 2 for the first, 3 and 2 again for the second (different push
  // tails), so 5 + 4.
  EXPECT_EQ(nfa.value().states.size(), 9u);
  const auto same_tail = build_program_nfa(make({{{st(1), st(2), st(3)}, {5, 6}}, {{st(4), st(2), st(3)}, {5, 6}}}));
  EXPECT_EQ(same_tail.value().states.size(), 6u);  // start, final, 6, 5, 3, 2
}

TEST(NativeProgramCompiler, OutOfBudgetTakesTheGeneralRoute) {
  // Escapes whose single named entry sits at every depth: after k symbols
  // the live escapes are those with the named entry still below or already
  // matched, 2^k subsets, far past a budget of 32 units per NFA entry.
  const std::uint32_t n = 12;
  std::vector<InitialEscape> escapes;
  for (std::uint32_t i = 0; i < n; ++i) {
    PopPattern pop(n, any);
    pop[i] = st(1);
    escapes.push_back({pop, {100 + i}});
  }
  const TerminalCharacterization c = make(escapes);
  EXPECT_FALSE(fused_determinize(build_program_nfa(c).value()).has_value());
  for (const bool minimize : {true, false}) {
    const auto program = ProgramCompiler{true, minimize}.compile(c);
    ASSERT_TRUE(program.ok()) << program.error();
    EXPECT_FALSE(program.value().pop.states.empty());
  }
}

TEST(NativeProgramCompiler, SettingsFromTheEnvironment) {
  struct Case {
    const char* validate;
    const char* quotient;
    const char* skip;
    bool expect_validate;
    bool expect_minimize;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, false, true}, {" On ", nullptr, nullptr, true, true},
      {"0", "yes", nullptr, true, true},        {"off", "", "1", false, false},
      {nullptr, nullptr, "false", false, true},
  };
  const auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  for (const Case& c : cases) {
    set("KESTRIX_VALIDATE_COMPILER_TEMPLATES", c.validate);
    set("KESTRIX_VALIDATE_TEMPLATE_QUOTIENT", c.quotient);
    set("KESTRIX_SKIP_TEMPLATE_MINIMIZE", c.skip);
    const ProgramCompiler got = ProgramCompiler::from_env();
    EXPECT_EQ(got.validate, c.expect_validate) << (c.validate ? c.validate : "-") << (c.quotient ? c.quotient : "-");
    EXPECT_EQ(got.minimize, c.expect_minimize) << (c.skip ? c.skip : "-");
  }
  for (const char* name : {"KESTRIX_VALIDATE_COMPILER_TEMPLATES", "KESTRIX_VALIDATE_TEMPLATE_QUOTIENT", "KESTRIX_SKIP_TEMPLATE_MINIMIZE"}) {
    ::unsetenv(name);
  }
}

TEST(TemplateCompileProfile, CountsGroupsAndSizes) {
  // Terminals 0 and 1 share a characterisation, 2 has its own.
  const TerminalCharacterization a = make({{{st(4)}, {4, 9}}});
  const TerminalCharacterization b = make({{{st(5), any}, {7}}, {{st(6)}, {}}});
  for (const char* skip : {"0", "1"}) {
    ::setenv("KESTRIX_SKIP_TEMPLATE_MINIMIZE", skip, 1);
    const auto [templates, p] = Templates::from_characterizations_profiled({{0, a}, {1, a}, {2, b}});
    ::unsetenv("KESTRIX_SKIP_TEMPLATE_MINIMIZE");
    TemplateCompilationSample sa, sb;
    compile_template_dfa(a, skip[0] == '1', &sa);
    compile_template_dfa(b, skip[0] == '1', &sb);
    EXPECT_EQ(templates.dfas.size(), 3u);
    EXPECT_EQ(p.templated_terminals, 3u);
    EXPECT_EQ(p.unique_characterizations, 2u);
    EXPECT_EQ(p.compiled_characterizations, 2u);
    EXPECT_EQ(p.template_quotient_hits, 1u);
    EXPECT_EQ(p.max_characterization_multiplicity, 2u);
    EXPECT_EQ(p.sum_dfa_states, 2 * sa.dfa_states + sb.dfa_states);
    EXPECT_EQ(p.max_dfa_states, std::max(sa.dfa_states, sb.dfa_states));
    EXPECT_EQ(p.sum_nfa_transitions, 2 * sa.nfa_transitions + sb.nfa_transitions);
    EXPECT_EQ(p.sum_premin_dfa_states, 2 * sa.premin_dfa_states + sb.premin_dfa_states);
    EXPECT_EQ(p.template_minimize_skipped, skip[0] == '1');
    if (skip[0] == '1') {
      EXPECT_EQ(p.minimize_ms, 0.0);
    }
  }
  const auto [none, empty] = Templates::from_characterizations_profiled({});
  EXPECT_TRUE(none.dfas.empty());
  EXPECT_EQ(empty.max_characterization_multiplicity, 0u);
  EXPECT_EQ(empty.templated_terminals, 0u);
}

TEST(NativeProgramCompiler, RawTemplates) {
  // A wildcard DEFAULT beside a state edge to another target is specialised
  // before the split; a cyclic input is refused.
  DFA wild = DFA::empty();
  for (int i = 0; i < 4; ++i) wild.add_state();
  wild.states[2].is_accepting = true;
  wild.states[3].is_accepting = true;
  wild.add_transition(0, 3, 1);
  wild.add_transition(0, kDefaultLabel, 2);
  wild.add_transition(1, push_label(9), 3);
  const auto program = ProgramCompiler{true, true}.compile_raw(wild);
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_EQ(program.value(), *try_split_commit_template_dfas(specialize_template_dfa_defaults_for_commit(wild)));
  DFA cyclic = DFA::empty();
  cyclic.add_state();
  cyclic.add_state();
  cyclic.add_transition(0, 1, 1);
  cyclic.add_transition(1, 1, 0);
  const auto refused = ProgramCompiler{false, true}.compile_raw(cyclic);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "native template DFA is cyclic");
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates::native
