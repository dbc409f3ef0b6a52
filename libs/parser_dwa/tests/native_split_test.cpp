// The native compiler's split, order and language checks: exact phase forms
// for the small shapes, the errors for malformed templates, and the dense
// split against the map-based commit split on real grammars' templates.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

// The grammar-analysis header before the table headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/completion.h"
#include "kestrix/parser_dwa/templates/native/program_split.h"
#include "tests/table/grammar_fixture.h"

namespace kestrix::parser_dwa::templates::native {
namespace {

using finite_automata::DFA;
using Edge = std::tuple<std::uint32_t, std::int32_t, std::uint32_t>;

// States 0..n-1, the given accepting states and edges, start 0.
DFA dfa(std::uint32_t n, std::vector<std::uint32_t> accepting, std::vector<Edge> edges) {
  DFA d = DFA::empty();
  for (std::uint32_t i = 0; i < n; ++i) d.add_state();
  for (std::uint32_t a : accepting) d.states[a].is_accepting = true;
  for (const auto& [from, label, to] : edges) d.states[from].transitions[label] = to;
  return d;
}

using Links = std::vector<std::optional<std::uint32_t>>;
constexpr std::nullopt_t none = std::nullopt;

TEST(DenseSplit, PhaseFormsOfSmallTemplates) {
  const std::int32_t push3 = push_label(3);
  const std::int32_t push4 = push_label(4);
  const std::int32_t push5 = push_label(5);
  struct Case {
    const char* name;
    DFA tmpl;
    artifact::CommitTemplateDfas expected;
  };
  const std::vector<Case> cases = {
      {"a pop of 3 then a push of 3 is a read",
       dfa(3, {2}, {{0, 3, 1}, {1, push3, 2}}),
       {dfa(1, {}, {}), dfa(2, {}, {{0, 3, 1}}), dfa(1, {0}, {}), Links{0}, Links{none}, Links{none, 0}}},
      {"a pop of 3 then a push of 4 stays a pop",
       dfa(3, {2}, {{0, 3, 1}, {1, push4, 2}}),
       {dfa(2, {}, {{0, 3, 1}}), DFA::empty(), dfa(2, {1}, {{0, push4, 1}}), Links{none, none}, Links{none, 0}, Links{}}},
      {"a read beside DEFAULT blocks the read symbol",
       dfa(4, {2, 3}, {{0, 5, 1}, {0, kDefaultLabel, 2}, {1, push5, 3}}),
       {dfa(3, {2}, {{0, 5, 1}, {0, kDefaultLabel, 2}}), dfa(2, {}, {{0, 5, 1}}), dfa(1, {0}, {}),
        Links{0, none, none}, Links{none, none, none}, Links{none, 0}}},
      {"no states", DFA::empty(), {}},
  };
  for (const Case& c : cases) {
    const auto got = dense_split(c.tmpl);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got.value().pop, c.expected.pop) << c.name;
    EXPECT_EQ(got.value().read, c.expected.read) << c.name;
    EXPECT_EQ(got.value().push, c.expected.push) << c.name;
    EXPECT_EQ(got.value().pop_to_read, c.expected.pop_to_read) << c.name;
    EXPECT_EQ(got.value().pop_to_push, c.expected.pop_to_push) << c.name;
    EXPECT_EQ(got.value().read_to_push, c.expected.read_to_push) << c.name;
    if (!c.tmpl.states.empty()) {
      const auto established = try_split_commit_template_dfas(c.tmpl);
      ASSERT_TRUE(established.has_value()) << c.name;
      EXPECT_EQ(*established, got.value()) << c.name;
      assert_same_split(*established, got.value());
    }
  }
}

TEST(DenseSplit, RefusesMalformedTemplates) {
  const std::int32_t push5 = push_label(5);
  const std::vector<std::tuple<const char*, DFA, std::string>> cases = {
      {"pop after push", dfa(3, {2}, {{0, push5, 1}, {1, 4, 2}}), "template violates POP/READ/PUSH phase discipline"},
      {"pop after a read", dfa(4, {3}, {{0, 5, 1}, {1, push5, 2}, {2, 4, 3}}),
       "template violates POP/READ/PUSH phase discipline"},
      {"edge past the states", dfa(2, {1}, {{0, 1, 2}}), "native split input has invalid state reference"},
  };
  for (const auto& [name, tmpl, message] : cases) {
    const auto got = dense_split(tmpl);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), message) << name;
  }
  artifact::CommitTemplateDfas a;
  artifact::CommitTemplateDfas b;
  b.pop_to_read.push_back(0);
  EXPECT_THROW(assert_same_split(a, b), base::InternalInvariantViolation);
}

TEST(TemplateOrder, KahnOrderAndFaults) {
  DFA outside = dfa(1, {}, {});
  outside.start_state = 3;
  DFA empty_nonzero = DFA::empty();
  empty_nonzero.start_state = 1;
  const std::vector<std::tuple<const char*, DFA, std::vector<std::size_t>, std::string>> cases = {
      {"diamond", dfa(4, {3}, {{0, 1, 2}, {0, 2, 1}, {1, 3, 3}, {2, 3, 3}}), {0, 2, 1, 3}, ""},
      {"two roots", dfa(3, {2}, {{1, 1, 2}}), {0, 1, 2}, ""},
      {"no states", DFA::empty(), {}, ""},
      {"cycle", dfa(2, {}, {{0, 1, 1}, {1, 1, 0}}), {}, "native template DFA is cyclic"},
      {"edge outside", dfa(1, {}, {{0, 1, 4}}), {}, "native DFA edge lies outside its graph"},
      {"start outside", outside, {}, "native DFA start lies outside its graph"},
      {"empty with a start", empty_nonzero, {}, "empty native DFA has nonzero start"},
  };
  for (const auto& [name, tmpl, order, message] : cases) {
    const auto got = topological(tmpl);
    if (message.empty()) {
      ASSERT_TRUE(got.ok()) << name << ": " << got.error();
      EXPECT_EQ(got.value(), order) << name;
    } else {
      ASSERT_FALSE(got.ok()) << name;
      EXPECT_EQ(got.error(), message) << name;
    }
  }
}

TEST(FallbackMismatch, WitnessesReadDefaultAsAFallback) {
  using Word = std::optional<std::vector<std::int32_t>>;
  const std::vector<std::tuple<const char*, DFA, DFA, Word>> cases = {
      // DEFAULT stands for every symbol but 0 there: 1 is the first one only it takes.
      {"DEFAULT against POP 0", dfa(2, {1}, {{0, kDefaultLabel, 1}}), dfa(2, {1}, {{0, 0, 1}}), std::vector<std::int32_t>{1}},
      {"equal", dfa(2, {1}, {{0, 0, 1}}), dfa(2, {1}, {{0, 0, 1}}), std::nullopt},
      // A named edge shadows DEFAULT for its symbol.
      {"named edge wins", dfa(3, {1}, {{0, kDefaultLabel, 1}, {0, 4, 2}}), dfa(2, {1}, {{0, kDefaultLabel, 1}}),
       std::vector<std::int32_t>{4}},
      {"accepting start", dfa(1, {0}, {}), DFA::empty(), std::vector<std::int32_t>{}},
      {"pushes differ", dfa(2, {1}, {{0, push_label(2), 1}}), dfa(2, {1}, {{0, push_label(3), 1}}),
       std::vector<std::int32_t>{push_label(2)}},
  };
  for (const auto& [name, a, b, word] : cases) {
    EXPECT_EQ(fallback_mismatch(a, b), word) << name;
    EXPECT_EQ(fallback_mismatch(b, a), word) << name;
  }
}

// Every terminal's DEFAULT-specialised template, and the completion
// template, of a few grammars: the dense split is the commit split.
TEST(DenseSplit, EqualsTheCommitSplitOnGrammarTemplates) {
  const std::vector<std::vector<std::string>> grammars = {
      {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"},
      {"S : A", "S : B", "A : x", "B : x", "A : A y", "B : B z"},
      {"V : { M }", "V : { }", "V : [ L ]", "V : [ ]", "V : s", "V : n", "M : M , P", "M : P", "P : s : V",
       "L : L , V", "L : V"},
      {"S : a B c", "B : B b", "B : d", "B :", "S : a c c"},
  };
  std::size_t compared = 0;
  for (const auto& productions : grammars) {
    const auto named = glr::testing::make_grammar(productions);
    const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(named.def);
    for (const auto how : {glr::table::GlrTableConstruction::Lalr, glr::table::GlrTableConstruction::LegacyRowBisim}) {
      const auto t = glr::table::GLRTable::build_with_default_construction(g, how);
      const Templates templates = Templates::from_characterizations(try_characterize_terminals(t).value());
      std::vector<DFA> all;
      for (const auto& [term, d] : templates.dfas) all.push_back(d);
      all.push_back(compile_template_dfa(characterize_completion_domain(t).value()));
      for (const DFA& d : all) {
        const DFA specialized = specialize_template_dfa_defaults_for_commit(d);
        const auto established = try_split_commit_template_dfas(specialized);
        const auto dense = dense_split(specialized);
        ASSERT_TRUE(established.has_value());
        ASSERT_TRUE(dense.ok()) << dense.error();
        EXPECT_EQ(*established, dense.value());
        EXPECT_TRUE(topological(specialized).ok());
        EXPECT_EQ(fallback_mismatch(specialized, specialized), std::nullopt);
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 40u);
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates::native
