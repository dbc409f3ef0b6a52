// Hand-built LR tables for the parser tests: ten states, three terminals,
// the cells and goto entries a test names, and nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/glr/table/glr_table.h"

namespace kestrix::glr::testing {

struct Cell {
  std::uint32_t state;
  std::uint32_t terminal;
  table::Action action;
};
using GotoCell = std::tuple<std::uint32_t, std::uint32_t, table::GotoEntry>;  // (state, nonterminal, entry)

inline table::GLRTable hand_table(const std::vector<Cell>& cells, const std::vector<GotoCell>& gotos,
                                  table::AdmissionPolicy policy = table::AdmissionPolicy::ExactSimulation) {
  table::GLRTable t;
  t.num_states = 10;
  t.num_terminals = 3;
  t.action.resize(10);
  t.goto_.resize(10);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, table::Action>>> rows;
  for (const Cell& c : cells) rows[c.state].emplace_back(c.terminal, c.action);
  for (auto& [s, r] : rows) t.action[s] = table::ActionRow::from_pairs(r);
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, table::GotoEntry>>> grows;
  for (const auto& [s, nt, e] : gotos) grows[s].emplace_back(nt, e);
  for (auto& [s, r] : grows) t.goto_[s] = table::GotoRow::from_pairs(r);
  t.admission_policy = policy;
  t.construction = policy == table::AdmissionPolicy::RowPresenceExact ? table::GlrTableConstruction::LegacyRowBisim
                                                                        : table::GlrTableConstruction::Lalr;
  t.rebuild_advance_rows_from_actions();
  return t;
}

}  // namespace kestrix::glr::testing
