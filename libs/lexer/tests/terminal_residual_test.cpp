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
#include <memory>
#include <vector>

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

}  // namespace
}  // namespace kestrix::lexer::testing
