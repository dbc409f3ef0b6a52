// Terminal residual coordinates attached by a product walk of the tokenizer
// with each terminal's own DFA, and the tokenizer's queries over them.
//
// The product walk pairs every tokenizer state with the state of terminal
// t's DFA reached by the same bytes; a tokenizer state reached with two
// different DFA states for t gets no coordinate for t (a live pair without
// a coordinate is allowed). On a tokenizer built from the same expressions,
// a coordinate must accept exactly where the tokenizer state matches t and
// have a future exactly where t is still among its futures.
#include "kestrix/lexer/automata/lexer/tokenizer/terminal_residual.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <vector>

#include "kestrix/lexer/compile/repeat_shape.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "tests/tokenizer_fixtures.h"

namespace kestrix::lexer::testing {
namespace {

struct Built {
  Tokenizer tok;
  std::vector<std::shared_ptr<const DFA>> dfas;
  std::size_t pairs = 0;
  std::size_t dropped = 0;
};

Built with_coordinates(const std::vector<TerminalSpec>& terms) {
  Built b;
  b.tok = Tokenizer::from_parts(product_dfa(terms), static_cast<std::uint32_t>(terms.size()), nullptr);
  std::vector<std::map<std::uint32_t, std::optional<std::uint32_t>>> cells(b.tok.num_states());
  for (std::uint32_t t = 0; t < terms.size(); ++t) {
    auto dfa = std::make_shared<const DFA>(product_dfa({terms[t]}));
    const auto live = [&](std::uint32_t d) {
      const DFAState& s = dfa->states()[d];
      return s.finalizers.contains(0) || s.possible_future_group_ids.contains(0);
    };
    std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
    std::map<std::pair<std::uint32_t, std::uint32_t>, bool> seen;
    const auto visit = [&](std::uint32_t s, std::uint32_t d) {
      if (!live(d) || seen[{s, d}]) return;
      seen[{s, d}] = true;
      auto [it, fresh] = cells[s].try_emplace(t, d);
      if (!fresh && it->second != d) it->second = std::nullopt;  // ambiguous: no coordinate
      queue.emplace_back(s, d);
    };
    visit(0, 0);
    while (!queue.empty()) {
      const auto [s, d] = queue.front();
      queue.pop_front();
      for (int byte = 0; byte < 256; ++byte) {
        const auto s2 = b.tok.step(s, static_cast<std::uint8_t>(byte));
        const auto d2 = dfa->step(d, static_cast<std::uint8_t>(byte));
        if (s2 && d2) visit(*s2, *d2);
      }
    }
    b.dfas.push_back(std::move(dfa));
  }
  std::vector<TerminalResidualCoordinates::Row> rows(b.tok.num_states());
  for (std::uint32_t s = 0; s < rows.size(); ++s) {
    for (const auto& [t, d] : cells[s]) {
      if (d) {
        rows[s].emplace_back(t, *d);
        ++b.pairs;
      } else {
        ++b.dropped;
      }
    }
  }
  b.tok.set_terminal_residual_coordinates(TerminalResidualCoordinates::from_rows_and_dfas(rows, b.dfas));
  return b;
}

const std::vector<std::vector<TerminalSpec>> kTerminalSets = {
    {{"ab*"}, {"a"}, {"[a-c]x"}},
    {{"[a-z]+"}, {"if"}, {"[0-9]+"}, {" +"}},
    {{"\"([^\"\\\\]|\\\\.)*\""}, {"-?[0-9]+(\\.[0-9]+)?"}, {"true"}, {"tru"}},
};

// Every coordinate agrees with the tokenizer state it stands on, and every
// step agrees with stepping both sides.
TEST(TerminalResidualCoordinates, ProductWalkCoordinatesAgreeWithTheTokenizer) {
  for (const auto& terms : kTerminalSets) {
    const Built b = with_coordinates(terms);
    ASSERT_GT(b.pairs, 0u);
    std::size_t steps = 0;
    for (std::uint32_t s = 0; s < b.tok.num_states(); ++s) {
      for (std::uint32_t t = 0; t < terms.size(); ++t) {
        const auto c = b.tok.terminal_residual_direct_coordinate(s, t);
        if (!c) continue;
        EXPECT_EQ(b.tok.terminal_residual_direct_coordinate_accepting(*c), b.tok.state_finalizers(s).contains(t))
            << "state " << s << " terminal " << t;
        EXPECT_EQ(b.tok.terminal_residual_direct_coordinate_has_future(*c), b.tok.state_futures(s).contains(t))
            << "state " << s << " terminal " << t;
        for (int byte = 0; byte < 256; ++byte) {
          const auto next = b.tok.terminal_residual_direct_coordinate_step(*c, static_cast<std::uint8_t>(byte));
          if (!next) continue;
          ++steps;
          EXPECT_EQ(next->state, *b.tok.step(s, static_cast<std::uint8_t>(byte)));
          EXPECT_EQ(next->dfa_state, *b.dfas[t]->step(c->dfa_state, static_cast<std::uint8_t>(byte)));
          EXPECT_EQ(next->terminal, t);
          EXPECT_EQ(b.tok.terminal_residual_direct_coordinate(next->state, t), next);
        }
      }
    }
    EXPECT_GT(steps, 0u);
  }
}

// A terminal that cannot be matched from a state has no coordinate there;
// a step that leaves the terminal's language gives none.
TEST(TerminalResidualCoordinates, DeadTerminalsAndDeadStepsGiveNone) {
  const Built b = with_coordinates({{"ab*"}, {"a"}, {"[a-c]x"}});
  const std::uint32_t after_a = *b.tok.step(0, 'a');
  const std::uint32_t after_ab = *b.tok.step(after_a, 'b');
  // "ab" can only go on as terminal 0.
  EXPECT_FALSE(b.tok.terminal_residual_direct_coordinate(after_ab, 1).has_value());
  const auto c = b.tok.terminal_residual_direct_coordinate(after_ab, 0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(b.tok.terminal_residual_direct_coordinate_accepting(*c), true);
  EXPECT_FALSE(b.tok.terminal_residual_direct_coordinate_step(*c, 'x').has_value());
  // "a" then 'x' finishes terminal 2: accepting, no future.
  const auto x = b.tok.terminal_residual_direct_coordinate(after_a, 2);
  ASSERT_TRUE(x.has_value());
  const auto ax = b.tok.terminal_residual_direct_coordinate_step(*x, 'x');
  ASSERT_TRUE(ax.has_value());
  EXPECT_EQ(b.tok.terminal_residual_direct_coordinate_accepting(*ax), true);
  EXPECT_EQ(b.tok.terminal_residual_direct_coordinate_has_future(*ax), false);
  // A terminal id past the store, and a state past the tokenizer.
  EXPECT_FALSE(b.tok.terminal_residual_direct_coordinate(0, 7).has_value());
  EXPECT_FALSE(b.tok.terminal_residual_direct_coordinate(b.tok.num_states(), 0).has_value());
  EXPECT_FALSE(b.tok.terminal_residual_direct_coordinate_accepting({0, 7, 0}).has_value());
}

// Without a store every query answers none; copies share the store.
TEST(TerminalResidualCoordinates, AbsentStoreAnswersNoneAndCopiesShareIt) {
  const Tokenizer plain = Tokenizer::from_parts(product_dfa({{"ab"}}), 1, nullptr);
  EXPECT_FALSE(plain.terminal_residual_direct_coordinate(0, 0).has_value());
  EXPECT_FALSE(plain.terminal_residual_direct_coordinate_step({0, 0, 0}, 'a').has_value());
  EXPECT_FALSE(plain.terminal_residual_direct_coordinate_accepting({0, 0, 0}).has_value());
  EXPECT_FALSE(plain.terminal_residual_direct_coordinate_has_future({0, 0, 0}).has_value());
  const Built b = with_coordinates({{"ab"}});
  const Tokenizer copy = b.tok;
  EXPECT_EQ(copy.terminal_residual_coordinates().get(), b.tok.terminal_residual_coordinates().get());
  EXPECT_TRUE(copy.terminal_residual_direct_coordinate(0, 0).has_value());
}

// Rows are found by bisection in rows sorted by terminal; a terminal shared
// by a DFA under another group reads that group.
TEST(TerminalResidualCoordinates, RowsAndGroups) {
  const DFA two = product_dfa({{"a"}, {"b"}});
  const auto shared = std::make_shared<const DFA>(two);
  const std::vector<TerminalResidualCoordinates::Row> rows = {{{0, 0}, {1, 0}, {4, 0}}, {}, {{1, 2}}};
  const auto rc = TerminalResidualCoordinates::from_rows_and_dfa_groups(rows, {shared, shared}, {0, 1});
  EXPECT_EQ(rc.lookup(0, 1), 0u);
  EXPECT_EQ(rc.lookup(0, 4), 0u);
  EXPECT_FALSE(rc.lookup(0, 2).has_value());
  EXPECT_FALSE(rc.lookup(1, 0).has_value());
  EXPECT_EQ(rc.lookup(2, 1), 2u);
  EXPECT_FALSE(rc.lookup(3, 0).has_value());
  EXPECT_FALSE(rc.covers(4));
  const std::uint32_t after_a = *two.step(0, 'a');
  const std::uint32_t after_b = *two.step(0, 'b');
  EXPECT_EQ(rc.accepting(0, after_a), true);
  EXPECT_EQ(rc.accepting(1, after_a), false);
  EXPECT_EQ(rc.accepting(1, after_b), true);
  EXPECT_TRUE(rc.live(1, 0));
  EXPECT_FALSE(rc.live(0, after_b));
}

// The stored form: rows concatenated with u32 offsets, one absent
// certificate per DFA until a list of the right length replaces them.
TEST(TerminalResidualCoordinates, StoredFormAndCertificateLists) {
  const auto dfa = std::make_shared<const DFA>(product_dfa({{"abc"}}));
  const std::vector<TerminalResidualCoordinates::Row> rows = {{{0, 3}, {2, 1}}, {}, {{2, 0}}};
  auto rc = TerminalResidualCoordinates::from_rows_and_dfas(rows, {dfa, dfa, dfa});
  EXPECT_EQ(std::vector<std::uint32_t>(rc.offsets().begin(), rc.offsets().end()),
            (std::vector<std::uint32_t>{0, 2, 2, 3}));
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(std::vector<Pair>(rc.entries().begin(), rc.entries().end()),
            (std::vector<Pair>{{0, 3}, {2, 1}, {2, 0}}));
  for (std::uint32_t t = 0; t < 3; ++t) {
    EXPECT_EQ(rc.group(t), 0u);
    EXPECT_EQ(rc.exclusion_certificate(t), nullptr);
  }
  EXPECT_EQ(rc.row_count(), 3u);

  const auto cert = std::make_shared<const TerminalExclusionCertificate>(
      *TerminalExclusionCertificate::make(dfa, {TerminalExclusionResidualState{0, 1, 2}}));
  EXPECT_FALSE(TerminalResidualCoordinates(rc).with_exclusion_certificates({nullptr, cert}).has_value());
  const auto with = std::move(rc).with_exclusion_certificates({nullptr, cert, nullptr});
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->exclusion_certificate(1), cert.get());
  EXPECT_EQ(with->exclusion_certificate(0), nullptr);
  EXPECT_EQ(with->exclusion_certificate(3), nullptr);

  EXPECT_FALSE(TerminalExclusionCertificate::make(dfa, {}).has_value());
}

// An exclusion terminal (words but not the keyword "if") with a certificate
// built by walking its residual DFA in step with the kept and the excluded
// language: the continuation at each tokenizer state names the kept
// language's state and, while "if" can still match, its state and the bytes
// it can still take.
TEST(TerminalResidualCoordinates, ExclusionContinuationFollowsBothSides) {
  const std::vector<TerminalSpec> terms = {{"[a-z]+", "if"}, {"if"}};
  Built b = with_coordinates(terms);
  const auto left = std::make_shared<const DFA>(product_dfa({{"[a-z]+"}}));
  const DFA right = product_dfa({{"if"}});
  const DFA& own = *b.dfas[0];
  // Longest string the excluded language still takes from each state.
  std::vector<std::uint32_t> longest(right.num_states(), 0);
  for (int round = 0; round < 4; ++round) {
    for (std::uint32_t r = 0; r < right.num_states(); ++r) {
      for (int byte = 0; byte < 256; ++byte) {
        if (const auto r2 = right.step(r, static_cast<std::uint8_t>(byte))) longest[r] = std::max(longest[r], longest[*r2] + 1);
      }
    }
  }
  std::vector<TerminalExclusionResidualState> states(own.num_states());
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::optional<std::uint32_t>>> todo{{0, 0, 0}};
  std::vector<bool> seen(own.num_states(), false);
  while (!todo.empty()) {
    const auto [d, l, r] = todo.back();
    todo.pop_back();
    if (seen[d]) continue;
    seen[d] = true;
    states[d] = TerminalExclusionResidualState{l, r ? *r : TerminalExclusionResidualState::kNone,
                                               r ? longest[*r] : TerminalExclusionResidualState::kNone};
    for (int byte = 0; byte < 256; ++byte) {
      const auto by = static_cast<std::uint8_t>(byte);
      const auto d2 = own.step(d, by);
      const auto l2 = left->step(l, by);
      if (!d2 || !l2) continue;
      todo.emplace_back(*d2, *l2, r ? right.step(*r, by) : std::nullopt);
    }
  }
  auto cert = TerminalExclusionCertificate::make(left, states);
  ASSERT_TRUE(cert.has_value());
  auto rc = TerminalResidualCoordinates(*b.tok.terminal_residual_coordinates())
                .with_exclusion_certificates({std::make_shared<const TerminalExclusionCertificate>(*cert), nullptr});
  ASSERT_TRUE(rc.has_value());
  b.tok.set_terminal_residual_coordinates(std::move(*rc));
  ASSERT_NE(b.tok.terminal_exclusion_left_dfa(0), nullptr);
  EXPECT_EQ(b.tok.terminal_exclusion_left_dfa(0)->num_states(), left->num_states());
  EXPECT_EQ(b.tok.terminal_exclusion_left_dfa(1), nullptr);

  const auto at = [&](std::string_view text) {
    std::uint32_t s = 0;
    for (const char c : text) s = *b.tok.step(s, static_cast<std::uint8_t>(c));
    return s;
  };
  const auto left_at = [&](std::string_view text) {
    std::uint32_t l = 0;
    for (const char c : text) l = *left->step(l, static_cast<std::uint8_t>(c));
    return l;
  };
  const auto right_at = [&](std::string_view text) -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> r = 0;
    for (const char c : text) r = r ? right.step(*r, static_cast<std::uint8_t>(c)) : std::nullopt;
    return r;
  };
  struct Row {
    const char* text;
    std::optional<std::uint32_t> remaining;  // none: "if" can no longer match
  };
  for (const Row& row : {Row{"", 2}, Row{"i", 1}, Row{"x", std::nullopt}, Row{"ix", std::nullopt},
                         Row{"ifx", std::nullopt}}) {
    const auto c = b.tok.terminal_exclusion_continuation(at(row.text), 0);
    ASSERT_TRUE(c.has_value()) << row.text;
    EXPECT_EQ(c->left_state, left_at(row.text)) << row.text;
    EXPECT_EQ(c->right_max_remaining, row.remaining) << row.text;
    EXPECT_EQ(c->right_state, row.remaining ? right_at(row.text) : std::nullopt) << row.text;
    EXPECT_EQ(c->residual_index, *b.tok.terminal_residual_coordinates()->lookup(at(row.text), 0)) << row.text;
  }
  // No certificate for the keyword; no pair where the word is dead.
  EXPECT_FALSE(b.tok.terminal_exclusion_continuation(at("i"), 1).has_value());
  EXPECT_FALSE(b.tok.terminal_exclusion_continuation(b.tok.num_states() + 3, 0).has_value());

  // A certificate shorter than the terminal's DFA answers none past its end.
  auto short_rc = TerminalResidualCoordinates(*b.tok.terminal_residual_coordinates())
                      .with_exclusion_certificates({std::make_shared<const TerminalExclusionCertificate>(
                                                        *TerminalExclusionCertificate::make(left, {states[0]})),
                                                    nullptr});
  b.tok.set_terminal_residual_coordinates(std::move(*short_rc));
  EXPECT_TRUE(b.tok.terminal_exclusion_continuation(0, 0).has_value());
  EXPECT_FALSE(b.tok.terminal_exclusion_continuation(at("x"), 0).has_value());
}

// Whether every requested first byte keeps the terminal alive from a
// physical state.
TEST(TerminalResidualCoordinates, FirstBytesCovering) {
  const Tokenizer tok = Tokenizer::from_parts(product_dfa({{"[a-z]+"}, {"[0-9]+"}, {"a1"}}), 3, nullptr);
  const auto bytes = [](std::string_view s) {
    U8Set out;
    for (const char c : s) out.insert(static_cast<std::uint8_t>(c));
    return out;
  };
  const std::uint32_t after_a = *tok.step(0, 'a');
  const std::uint32_t after_1 = *tok.step(0, '1');
  struct Row {
    std::uint32_t state;
    std::uint32_t terminal;
    const char* first;
    std::optional<bool> want;
  };
  const Row rows[] = {
      {0, 0, "abz", true},        {0, 0, "a1", false},  {0, 0, "", true},
      {0, 1, "09", true},         {after_a, 2, "1", true}, {after_a, 2, "2", false},
      {after_a, 0, "q", true},    {after_1, 0, "a", std::nullopt},  // the word is dead after a digit
      {tok.num_states(), 0, "a", std::nullopt},                     // past the physical states
      {0, 3, "a", std::nullopt},                                    // past the terminals
  };
  for (const Row& r : rows) {
    EXPECT_EQ(tok.physical_terminal_residual_covers_first_bytes(r.state, r.terminal, bytes(r.first)), r.want)
        << r.state << "/" << r.terminal << "/" << r.first;
  }
  // Epsilon edges: the dispatching root answers none.
  const Tokenizer dispatched = Tokenizer::from_parts(dispatched_dfa({{"a"}, {"b"}}), 2, nullptr);
  ASSERT_TRUE(dispatched.state_has_epsilon_transitions(0));
  EXPECT_FALSE(dispatched.physical_terminal_residual_covers_first_bytes(0, 0, bytes("a")).has_value());
  // A repeat intersection's root is the runtime's, though its id is
  // physical; the unit repeat's root is an ordinary row.
  Tokenizer inter = Tokenizer::from_parts(DFA(1), 1, nullptr);
  const Expr e = parse_regex("(ab){0,3}", false);
  const auto spec = virtual_bounded_repeat_spec_with_minimum(e, 0);
  ASSERT_TRUE(spec);
  ASSERT_TRUE(inter.install_virtual_binary_repeat_intersection_component({*spec, *spec, expr_u8set(e)}, 0));
  const std::uint32_t root = inter.virtual_repeat_intersections()->front()->root_state();
  ASSERT_LT(root, inter.num_states());
  EXPECT_FALSE(inter.physical_terminal_residual_covers_first_bytes(root, 0, bytes("a")).has_value());
  Tokenizer unit = Tokenizer::from_parts(DFA(1), 1, nullptr);
  ASSERT_TRUE(unit.install_virtual_unit_repeat(U8Set::from_byte('a'), 0, 3));
  EXPECT_EQ(unit.physical_terminal_residual_covers_first_bytes(0, 0, bytes("a")), true);
  EXPECT_EQ(unit.physical_terminal_residual_covers_first_bytes(0, 0, bytes("b")), false);
}

// Tokenizer states labelled by one terminal's residual DFA state.
TEST(TerminalResidualCoordinates, ObservationPartition) {
  // Words beside the keyword "if": after "i" and after "x" the tokenizer is
  // in different states (one may still become "if") but the word is in the
  // same place, so the two share a label.
  const Built b = with_coordinates({{"[a-z]+"}, {"if"}, {"[0-9]+"}});
  const auto p = b.tok.terminal_residual_coordinate_observation_partition(0);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->labels.size(), b.tok.num_states());
  const std::uint32_t after_i = *b.tok.step(0, 'i');
  const std::uint32_t after_x = *b.tok.step(0, 'x');
  const std::uint32_t after_1 = *b.tok.step(0, '1');
  ASSERT_NE(after_i, after_x);
  EXPECT_EQ(p->labels[after_i], p->labels[after_x]);
  EXPECT_NE(p->labels[after_i], 0u);
  EXPECT_EQ(p->labels[after_1], 0u);  // the word is dead there
  EXPECT_EQ(p->labels[0], b.tok.terminal_residual_coordinates()->lookup(0, 0).value() + 1);
  EXPECT_TRUE(p->merges_states);
  std::set<std::uint32_t> distinct(p->labels.begin(), p->labels.end());
  distinct.erase(0);
  EXPECT_EQ(p->class_count, distinct.size());

  // The keyword's residual separates every live state: no merge.
  const auto kw = b.tok.terminal_residual_coordinate_observation_partition(1);
  ASSERT_TRUE(kw.has_value());
  EXPECT_FALSE(kw->merges_states);

  // Live states without a coordinate get fresh labels above the DFA's
  // states, one class each; a state without a row and a dead terminal keep 0.
  Tokenizer bare = b.tok;
  std::vector<TerminalResidualCoordinates::Row> rows(1);
  rows[0].emplace_back(0, *b.tok.terminal_residual_coordinates()->lookup(0, 0));
  bare.set_terminal_residual_coordinates(TerminalResidualCoordinates::from_rows_and_dfas(rows, b.dfas));
  const auto sparse = bare.terminal_residual_coordinate_observation_partition(0);
  ASSERT_TRUE(sparse.has_value());
  const std::uint32_t n = b.dfas[0]->num_states();
  EXPECT_LE(sparse->labels[0], n);
  EXPECT_GT(sparse->labels[after_i], n);
  EXPECT_GT(sparse->labels[after_x], n);
  EXPECT_NE(sparse->labels[after_i], sparse->labels[after_x]);
  EXPECT_EQ(sparse->labels[after_1], 0u);
  EXPECT_FALSE(sparse->merges_states);

  // No store, a terminal past it, and a pair naming a state past its DFA.
  const Tokenizer plain = Tokenizer::from_parts(product_dfa({{"ab"}}), 1, nullptr);
  EXPECT_FALSE(plain.terminal_residual_coordinate_observation_partition(0).has_value());
  EXPECT_FALSE(b.tok.terminal_residual_coordinate_observation_partition(5).has_value());
  Tokenizer broken = b.tok;
  broken.set_terminal_residual_coordinates(
      TerminalResidualCoordinates::from_rows_and_dfas(std::vector<TerminalResidualCoordinates::Row>{{{0, 999}}}, b.dfas));
  EXPECT_FALSE(broken.terminal_residual_coordinate_observation_partition(0).has_value());
}

}  // namespace
}  // namespace kestrix::lexer::testing
