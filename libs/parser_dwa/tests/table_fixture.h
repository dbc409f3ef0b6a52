// Small hand-built LR tables for the characterisation tests.
#pragma once

#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/glr/table/glr_table.h"

namespace kestrix::parser_dwa::testing {

struct Cell {
  std::uint32_t state;
  std::uint32_t terminal;
  glr::table::Action action;
};
struct Goto {
  std::uint32_t state;
  std::uint32_t nonterminal;
  std::uint32_t target;
  bool replace;
};

// States 0..9, terminals 0..2.
inline glr::table::GLRTable small_table(const std::vector<Cell>& cells, const std::vector<Goto>& gotos) {
  glr::table::GLRTable t;
  t.num_states = 10;
  t.num_terminals = 3;
  t.action.resize(10);
  t.goto_.resize(10);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, glr::table::Action>>> rows;
  for (const Cell& c : cells) rows[c.state].emplace_back(c.terminal, c.action);
  for (auto& [s, r] : rows) t.action[s] = glr::table::ActionRow::from_pairs(r);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, glr::table::GotoEntry>>> grows;
  for (const Goto& g : gotos) grows[g.state].emplace_back(g.nonterminal, glr::table::GotoEntry{g.target, g.replace});
  for (auto& [s, r] : grows) t.goto_[s] = glr::table::GotoRow::from_pairs(r);
  t.rebuild_advance_rows_from_actions();
  return t;
}

}  // namespace kestrix::parser_dwa::testing
