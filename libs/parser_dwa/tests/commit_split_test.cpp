// Phase forms: the validation messages for malformed ones, DEFAULT
// specialisation, the split of template DFAs into POP, READ and PUSH
// phases (and its refusals), and the recombined language.
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/finite_automata/dfa.h"
#include "kestrix/parser_dwa/templates/mismatch.h"
#include "kestrix/parser_dwa/templates/validate.h"

namespace kestrix::parser_dwa::templates {
namespace {

using finite_automata::DFA;
using Edge = std::tuple<std::uint32_t, std::int32_t, std::uint32_t>;
using Links = std::vector<std::optional<std::uint32_t>>;
constexpr std::int32_t D = kDefaultLabel;
constexpr std::optional<std::uint32_t> none = std::nullopt;

DFA dfa(std::uint32_t states, std::vector<Edge> edges, std::vector<std::uint32_t> accepting = {},
        std::uint32_t start = 0) {
  DFA d = DFA::empty();
  for (std::uint32_t i = 0; i < states; ++i) d.add_state();
  for (auto [s, x, t] : edges) d.states[s].transitions[x] = t;
  for (std::uint32_t a : accepting) d.states[a].is_accepting = true;
  d.start_state = start;
  return d;
}

TEST(ValidatedTemplate, MalformedPhaseFormsAreReported) {
  struct Case {
    const char* name;
    artifact::CommitTemplateDfas t;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read start without states", {DFA::empty(), dfa(0, {}, {}, 1), DFA::empty(), {}, {}, {}},
       "empty Read DFA has nonzero start 1"},
      {"pop start out of range", {dfa(3, {}, {}, 3), DFA::empty(), DFA::empty(), {}, {}, {}},
       "Pop start 3 outside 3 states"},
      {"push label while popping", {dfa(3, {{2, push_label(5), 0}}), DFA::empty(), DFA::empty(), {}, {}, {}},
       "Pop state 2 contains wrong-phase label -2147483643"},
      {"default while reading", {DFA::empty(), dfa(1, {{0, D, 0}}), DFA::empty(), {}, {}, {}},
       "Read state 0 contains wrong-phase label 2147483646"},
      {"pop label while pushing", {DFA::empty(), DFA::empty(), dfa(1, {{0, 3, 0}}), {}, {}, {}},
       "Push state 0 contains wrong-phase label 3"},
      {"phase error before range error", {dfa(1, {{0, push_label(1), 9}}), DFA::empty(), DFA::empty(), {}, {}, {}},
       "Pop state 0 contains wrong-phase label -2147483647"},
      {"missing target", {dfa(1, {{0, 4, 9}}), DFA::empty(), DFA::empty(), {}, {}, {}},
       "Pop state 0 targets missing state 9"},
      {"unreachable cycle", {dfa(3, {{1, 4, 2}, {2, 4, 1}}), DFA::empty(), DFA::empty(), {}, {}, {}},
       "Pop template is cyclic"},
      {"too many links", {dfa(3, {}), DFA::empty(), DFA::empty(), Links{none, none, none, none}, {}, {}},
       "POP->READ has 4 links for 3 source states"},
      {"link past the target phase", {DFA::empty(), dfa(1, {}), dfa(5, {}), {}, {}, Links{5}},
       "READ->PUSH at state 0 targets missing state 5"},
  };
  for (const Case& c : cases) {
    const auto v = ValidatedTemplate::create(c.t);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error(), c.error) << c.name;
  }
}

TEST(ValidatedTemplate, OrdersSymbolsAndAlphabet) {
  const artifact::CommitTemplateDfas empty{DFA::empty(), DFA::empty(), DFA::empty(), {}, {}, {}};
  const auto e = ValidatedTemplate::create(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e.value().pop_order().empty());
  EXPECT_EQ(e.value().max_stack_symbol(), std::nullopt);
  EXPECT_TRUE(e.value().validate_alphabet(0).ok());

  // Short link vectors mean "no link" for the missing entries.
  const artifact::CommitTemplateDfas t{dfa(3, {{0, 7, 1}, {0, D, 2}, {1, 3, 2}}, {2}), dfa(1, {{0, 9, 0}}, {}, 0),
                                       dfa(2, {{0, push_label(2), 1}}, {1}), Links{0}, {}, Links{}};
  // A self-loop in READ is a cycle; drop it for the valid case.
  artifact::CommitTemplateDfas ok = t;
  ok.read = dfa(2, {{0, 9, 1}});
  const auto v = ValidatedTemplate::create(ok);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v.value().pop_order(), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(v.value().max_stack_symbol(), 9u);
  EXPECT_EQ(v.value().validate_alphabet(9).error(), "template stack symbol 9 outside alphabet 9");
  EXPECT_TRUE(v.value().validate_alphabet(10).ok());
  EXPECT_EQ(ValidatedTemplate::create(t).error(), "Read template is cyclic");

  const auto two_roots = topological_order(dfa(3, {{0, 1, 1}, {2, 1, 1}}), Phase::Pop);
  ASSERT_TRUE(two_roots.ok());
  EXPECT_EQ(two_roots.value().first, (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(topological_order(dfa(2, {{0, D, 1}}), Phase::Pop).value().second, std::nullopt);
}

TEST(DefaultSpecialization, WildcardBecomesFallback) {
  struct Case {
    const char* name;
    DFA in;
    DFA out;
  };
  const std::vector<Case> cases = {
      {"no default: reachable part renumbered", dfa(4, {{0, 5, 3}, {3, push_label(1), 2}}, {2}),
       dfa(3, {{0, 5, 1}, {1, push_label(1), 2}}, {2})},
      {"scalar default copied", dfa(2, {{0, 3, 1}, {0, D, 1}}, {1}), dfa(2, {{0, 3, 1}, {0, D, 1}}, {1})},
      {"default reaches past the own edge", dfa(3, {{0, 3, 1}, {0, D, 2}}, {2}),
       dfa(3, {{0, 3, 1}, {0, D, 2}}, {1, 2})},
      {"push edges keep only their own target", dfa(4, {{0, push_label(4), 1}, {0, 5, 3}, {0, D, 2}}),
       dfa(4, {{0, push_label(4), 1}, {0, 5, 2}, {0, D, 3}})},
  };
  for (const Case& c : cases) {
    const DFA got = specialize_template_dfa_defaults_for_commit(c.in);
    EXPECT_EQ(got, c.out) << c.name << "\n" << got;
    EXPECT_EQ(find_default_specialization_mismatch(c.in, got), std::nullopt) << c.name;
  }
  // Unspecialised, the fallback reading misses the wildcard's reach.
  const DFA t = dfa(3, {{0, 3, 1}, {0, D, 2}}, {2});
  EXPECT_EQ(find_default_specialization_mismatch(t, t), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(find_default_specialization_mismatch(dfa(2, {{0, D, 1}}, {1}), dfa(1, {})),
            (std::vector<std::int32_t>{0}));
}

TEST(DefaultSpecialization, ExponentialTemplatesHitTheResourceLimit) {
  // Level i pops symbol 1 into a chain accepting 40 symbols later, and any
  // symbol (DEFAULT) to level i + 1. Read as a wildcard, every 1 read so far
  // stays alive at its own place on the chain: 2^k subsets after k symbols.
  const std::uint32_t levels = 30;
  const std::uint32_t chain = 40;
  finite_automata::DFA d = finite_automata::DFA::empty();
  for (std::uint32_t i = 0; i < levels + 1 + chain + 1; ++i) d.add_state();
  const auto c = [&](std::uint32_t j) { return levels + 1 + j; };  // accepts after j symbols
  for (std::uint32_t i = 0; i < levels; ++i) {
    d.add_transition(i, 1, c(chain));
    d.add_transition(i, kDefaultLabel, i + 1);
  }
  for (std::uint32_t j = 1; j <= chain; ++j) d.add_transition(c(j), kDefaultLabel, c(j - 1));
  d.states[c(0)].is_accepting = true;
  try {
    specialize_template_dfa_defaults_for_commit(d);
    ADD_FAILURE() << "no resource limit";
  } catch (const base::CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "template DEFAULT specialisation holds more than 1048576 subset entries");
  }
  // The cross-check reads the template the same way, and stops the same way
  // before the first accepting word (41 symbols deep).
  try {
    find_default_specialization_mismatch(d, finite_automata::DFA());
    ADD_FAILURE() << "no resource limit";
  } catch (const base::CompilationResourceLimit& e) {
    EXPECT_EQ(e.message(), "template language comparison holds more than 1048576 subset entries");
  }
}

TEST(CommitSplit, PhaseFormsOfTemplates) {
  struct Case {
    const char* name;
    DFA in;
    std::optional<artifact::CommitTemplateDfas> out;
  };
  const std::vector<Case> cases = {
      {"pop only", dfa(2, {{0, 3, 1}}, {1}),
       artifact::CommitTemplateDfas{dfa(2, {{0, 3, 1}}, {1}), DFA::empty(), DFA::empty(), Links{none, none},
                                    Links{none, none}, {}}},
      {"pop then push of the same symbol reads it; default blocks it",
       dfa(4, {{0, 5, 1}, {0, D, 2}, {1, push_label(5), 3}}, {2, 3}),
       artifact::CommitTemplateDfas{dfa(3, {{0, 5, 1}, {0, D, 2}}, {2}), dfa(2, {{0, 5, 1}}), dfa(1, {}, {0}),
                                    Links{0, none, none}, Links{none, none, none}, Links{none, 0}}},
      {"no read without the default: no blocking state", dfa(4, {{0, 5, 1}, {1, push_label(5), 3}}, {3}),
       artifact::CommitTemplateDfas{dfa(1, {}), dfa(2, {{0, 5, 1}}), dfa(1, {}, {0}), Links{0}, Links{none},
                                    Links{none, 0}}},
      {"pushing another symbol is no read", dfa(4, {{0, 5, 1}, {1, push_label(6), 3}}, {3}),
       artifact::CommitTemplateDfas{dfa(2, {{0, 5, 1}}), DFA::empty(), dfa(2, {{0, push_label(6), 1}}, {1}),
                                    Links{none, none}, Links{none, 0}, {}}},
      {"pop after push is refused", dfa(3, {{0, push_label(4), 1}, {1, 2, 2}}, {2}), std::nullopt},
      {"pop after read is refused", dfa(4, {{0, 7, 1}, {1, push_label(7), 2}, {2, 3, 3}}, {3}), std::nullopt},
  };
  const char* before = std::getenv("KESTRIX_VALIDATE_COMPILER_TEMPLATES");
  const std::string saved = before ? before : "";
  for (const char* validation : {"", "1"}) {
    ::setenv("KESTRIX_VALIDATE_COMPILER_TEMPLATES", validation, 1);
    for (const Case& c : cases) {
      const auto got = try_split_commit_template_dfas(c.in);
      EXPECT_EQ(got, c.out) << c.name << " validation '" << validation << "'";
      if (got) {
        EXPECT_EQ(find_nfa_dfa_language_mismatch(recombine_split_commit_template_language(*got), c.in), std::nullopt)
            << c.name;
        EXPECT_TRUE(ValidatedTemplate::create(*got).ok()) << c.name;
      }
    }
  }
  if (before) {
    ::setenv("KESTRIX_VALIDATE_COMPILER_TEMPLATES", saved.c_str(), 1);
  } else {
    ::unsetenv("KESTRIX_VALIDATE_COMPILER_TEMPLATES");
  }
}

TEST(CommitSplit, RecombinationRefusesMalformedPhases) {
  struct Case {
    artifact::CommitTemplateDfas t;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{dfa(1, {}), dfa(2, {{0, D, 1}}), DFA::empty(), {}, {}, {}},
       "split commit read DFA contains non-concrete read label 2147483646"},
      {{dfa(1, {}), DFA::empty(), dfa(2, {{0, 3, 1}}), {}, {}, {}},
       "split commit push DFA contains non-push label 3"},
  };
  for (const Case& c : cases) {
    const auto r = base::catch_internal_invariant([&] { (void)recombine_split_commit_template_language(c.t); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates
