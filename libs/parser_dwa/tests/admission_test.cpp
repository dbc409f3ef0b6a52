// Admission domains of phase-form templates: the outcome of stack tops and
// prefixes, the sharing and trimming of domain states, READ links admitting
// their labels, and the weighted stack program with POP classes.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/admission.h"

namespace kestrix::parser_dwa::templates {
namespace {

using finite_automata::DFA;
using Edge = std::tuple<std::uint32_t, std::int32_t, std::uint32_t>;
using Links = std::vector<std::optional<std::uint32_t>>;
constexpr std::int32_t D = kDefaultLabel;
constexpr TopAdmission Admit = TopAdmission::Admit;
constexpr TopAdmission Reject = TopAdmission::Reject;
constexpr TopAdmission Undecided = TopAdmission::Undecided;

DFA dfa(std::uint32_t states, std::vector<Edge> edges, std::vector<std::uint32_t> accepting = {}) {
  DFA d = DFA::empty();
  for (std::uint32_t i = 0; i < states; ++i) d.add_state();
  for (auto [s, x, t] : edges) d.states[s].transitions[x] = t;
  for (std::uint32_t a : accepting) d.states[a].is_accepting = true;
  return d;
}

artifact::CommitTemplateDfas pop_only(DFA pop) {
  return artifact::CommitTemplateDfas{std::move(pop), DFA::empty(), DFA::empty(), {}, {}, {}};
}

artifact::CommitTemplateDfas pop_then_read(DFA read) {
  return artifact::CommitTemplateDfas{dfa(1, {}), std::move(read), DFA::empty(), Links{0}, {}, {}};
}

TEST(TemplateDomain, OutcomesOfStackTops) {
  struct Case {
    const char* name;
    artifact::CommitTemplateDfas t;
    std::vector<std::pair<std::vector<std::uint32_t>, TopAdmission>> probes;  // top first
    TopAdmission partition_default;
    std::vector<std::pair<std::uint32_t, TopAdmission>> partition;
  };
  const std::vector<Case> cases = {
      {"accepting start", pop_only(dfa(1, {}, {0})), {{{}, Admit}, {{7}, Admit}}, Admit, {}},
      {"completes nowhere", pop_only(dfa(1, {})), {{{}, Reject}, {{7}, Reject}}, Reject, {}},
      {"no POP states", pop_only(DFA::empty()), {{{3}, Reject}}, Reject, {}},
      {"default pop", pop_only(dfa(2, {{0, D, 1}}, {1})), {{{}, Undecided}, {{4}, Admit}}, Admit, {}},
      {"one symbol", pop_only(dfa(2, {{0, 5, 1}}, {1})), {{{5}, Admit}, {{6}, Reject}}, Reject, {{5, Admit}}},
      {"two deep", pop_only(dfa(3, {{0, 5, 1}, {1, 2, 2}}, {2})),
       {{{5}, Undecided}, {{5, 2}, Admit}, {{5, 3}, Reject}}, Reject, {{5, Undecided}}},
      {"read admits its label", pop_then_read(dfa(2, {{0, 3, 1}}, {1})), {{{3}, Admit}, {{4}, Reject}}, Reject,
       {{3, Admit}}},
      {"read path of one label", pop_then_read(dfa(3, {{0, 3, 1}, {1, 3, 2}}, {2})), {{{3}, Admit}}, Reject,
       {{3, Admit}}},
      {"read path of two labels admits nothing", pop_then_read(dfa(3, {{0, 3, 1}, {1, 4, 2}}, {2})),
       {{{3}, Reject}, {{4}, Reject}}, Reject, {}},
      {"push link to a dead end", {dfa(1, {}), DFA::empty(), dfa(2, {{0, push_label(1), 1}}), {}, Links{0}, {}},
       {{{1}, Reject}}, Reject, {}},
      {"push link that completes", {dfa(1, {}), DFA::empty(), dfa(2, {{0, push_label(1), 1}}, {1}), {}, Links{0}, {}},
       {{{1}, Admit}}, Admit, {}},
      {"the read entry wins over a rejecting pop",
       {dfa(2, {{0, 3, 1}}), dfa(2, {{0, 3, 1}}, {1}), DFA::empty(), Links{0}, {}, {}},
       {{{3}, Admit}, {{4}, Reject}}, Reject, {{3, Admit}}},
      {"the read entry wins over a blocked pop beside an admitting default",
       {dfa(3, {{0, 3, 1}, {0, D, 2}}, {2}), dfa(2, {{0, 3, 1}}, {1}), DFA::empty(), Links{0}, {}, {}},
       {{{3}, Admit}, {{4}, Admit}}, Admit, {}},
  };
  for (const Case& c : cases) {
    const auto d = TemplateDomain::compile(c.t);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
    for (const auto& [labels, expected] : c.probes) {
      EXPECT_EQ(d.value().probe_top_first(labels).first, expected) << c.name;
      if (labels.size() == 1 && expected != Undecided) {
        EXPECT_EQ(d.value().classify_top(labels[0]), expected) << c.name;
      }
    }
    const auto [def, differing] = d.value().top_admission_partition();
    EXPECT_EQ(def, c.partition_default) << c.name;
    EXPECT_EQ(differing, c.partition) << c.name;
  }
}

TEST(TemplateDomain, EqualPopStatesShareOneStateAndUnreachableOnesGo) {
  // POP 1 and 2 both admit exactly 4: one domain state for both.
  const auto d = TemplateDomain::compile(pop_only(dfa(4, {{0, 5, 1}, {0, 6, 2}, {1, 4, 3}, {2, 4, 3}}, {3})));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().states().size(), 3u);  // accepting, the shared state, the start
  EXPECT_EQ(d.value().probe_top_first(std::vector<std::uint32_t>{6, 4}).first, Admit);
  // The unreachable accepting-only start of an empty domain.
  const auto empty = TemplateDomain::compile(pop_only(dfa(1, {})));
  EXPECT_EQ(empty.value().start(), kDomainReject);
  EXPECT_TRUE(empty.value().states().empty());
  // Validation errors pass through.
  EXPECT_EQ(TemplateDomain::compile(pop_only(dfa(1, {{0, push_label(5), 0}}))).error(),
            "Pop state 0 contains wrong-phase label -2147483643");
}

TEST(TemplateDomain, ScopedPrefixPrograms) {
  const auto d = TemplateDomain::compile(pop_only(dfa(3, {{0, 2, 1}, {0, D, 2}}, {2}))).value();
  auto classes = PopLabelClasses::create(20).value();
  const auto nwa = d.scoped_prefix_program(10, 5, false, classes);
  ASSERT_TRUE(nwa.ok()) << nwa.error();
  // Start: explicit 2 (rejecting, to the dead state) plus the class of the
  // component minus 12 to the accepting state.
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes.scope(0), (std::pair<std::uint32_t, std::uint32_t>{10, 15}));
  EXPECT_EQ(std::vector<std::uint32_t>(classes.excluded(0).begin(), classes.excluded(0).end()),
            std::vector<std::uint32_t>{12});
  const auto& n = nwa.value();
  const std::uint32_t start = n.start_states.at(0);
  EXPECT_EQ(n.states[start].transitions.at(12).at(0).first, n.num_states() - 1);  // dead
  EXPECT_TRUE(n.states[start].transitions.contains(0x7ffffffd));

  auto small = PopLabelClasses::create(14).value();
  EXPECT_EQ(d.scoped_prefix_program(10, 5, false, small).error(),
            "admission program component range overflow");
  const auto wide = TemplateDomain::compile(pop_only(dfa(2, {{0, 5, 1}}, {1}))).value();
  EXPECT_EQ(wide.scoped_prefix_program(0, 5, false, classes).error(), "admission literal outside its component");
  const auto empty = TemplateDomain::compile(pop_only(dfa(1, {}))).value().scoped_prefix_program(0, 5, false, classes);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().num_states(), 1u);
  EXPECT_EQ(empty.value().start_states, std::vector<std::uint32_t>{0});
  const auto always = TemplateDomain::compile(pop_only(dfa(1, {}, {0}))).value();
  const auto needs_top = always.scoped_prefix_program(0, 5, true, classes);
  ASSERT_TRUE(needs_top.ok());
  EXPECT_EQ(needs_top.value().num_states(), 3u);
  EXPECT_EQ(needs_top.value().start_states, std::vector<std::uint32_t>{2});
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates
