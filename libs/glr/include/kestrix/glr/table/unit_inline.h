// Unit-reduction inlining: replaces the reductions of reducing cells by the
// action their chain finally leads to, so the run-time parser does in one
// step what a chain of reductions, gotos and a shift would do.
//
// Two roads per cell: the stack-effect walk (a reduction becomes Shift,
// StackShifts or GuardedStackShifts stating the whole change of the stack),
// and, when that gives nothing, the shift-reduce unit road: a unit reduction
// whose goto lands, for every predecessor alike, in a state with a
// compatible goto row takes that state's action for the same terminal.
//
// All or nothing: an undo journal records every changed cell and advance row
// of the original states, and a pass that runs out of any budget (time,
// iterations, cells, synthetic states, stack-effect visits; see
// unit_inline_budget.h) restores the table exactly.
//
// Where the unit road makes two different shifts meet in one cell, a
// synthetic merged state stands for both (merged_states.h); merged states
// whose members change are rebuilt at the start of the next full iteration,
// and the run-time predecessors read the member lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/glr/table/glr_table.h"
#include "kestrix/glr/table/stack_effects.h"

namespace kestrix::glr::table {

struct UnitInlineReport {
  std::vector<std::uint32_t> changed_original_states;  // ascending; empty after a rollback
  std::optional<std::string> abort_reason;
  std::uint64_t iterations = 0;
  std::uint64_t cells = 0;
  std::uint64_t synthetic_states = 0;
  std::uint64_t stack_effect_visits = 0;
  double elapsed_ms = 0;
  bool aborted = false;
};

// The journal that makes the pass all-or-nothing.
class UnitInlineUndo {
 public:
  explicit UnitInlineUndo(const GLRTable& table);
  // Saves the cell (and the state's advance row) before its first change;
  // states created by the pass are removed by truncation instead.
  void record_cell(const GLRTable& table, std::uint64_t state, std::uint32_t terminal);
  void rollback(GLRTable& table) const;
  std::vector<std::uint32_t> changed_original_states() const;

 private:
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<Action>> saved_cells_;
  absl::flat_hash_map<std::uint64_t, BitSet> saved_advance_rows_;
  std::uint64_t action_len_;
  std::uint64_t goto_len_;
  std::uint64_t advance_len_;
  std::uint32_t num_states_;
};

// The pass; `except` holds terminals whose cells are never touched.
UnitInlineReport collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& table, const BitSet& except);

// The state a unit reduction on `nonterminal` in `state` ends in, when that
// is the same for every way the parser can be in `state` and its goto row
// equals the reducing state's.
std::optional<std::uint32_t> unit_reduce_destination(const GLRTable& table, const PredecessorLists& predecessors,
                                                     std::uint32_t state, std::uint32_t nonterminal);

}  // namespace kestrix::glr::table
