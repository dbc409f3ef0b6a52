// LR table optimisation: row comparison and fingerprints, target remapping,
// identical-row merging (whole-table and from dirty states), same-core LR(1)
// state merging, and unreachable-state pruning.
//
// After a merge or a pruning the lowest-numbered state of each class
// survives and the survivors are renumbered densely in increasing order of
// their old numbers, so the start state 0 stays 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/glr_table.h"

namespace kestrix::glr::table {

using StateMap = std::span<const std::uint32_t>;

// The row of one state: its action row, goto row and, when the table keeps
// one advance row per state, its advance row.
struct RowView {
  const ActionRow& action;
  const GotoRow& goto_;
  const BitSet* advance;
};
RowView row_view(const GLRTable& table, std::uint32_t state);

std::uint64_t row_fingerprint(const RowView& row);
std::uint64_t remapped_row_fingerprint(const RowView& row, StateMap map);
bool rows_equal(const RowView& a, const RowView& b);
bool rows_equal_after_remap(const RowView& a, const RowView& b, StateMap map);
std::vector<const StackShift*> normalized_remapped_stack_shifts(const std::vector<StackShift>& shifts, StateMap map);

Action remap_action_targets(const Action& action, StateMap map);
void remap_action_targets_in_place(Action& action, StateMap map);
void remap_action_row_targets_in_place(ActionRow& row, StateMap map);
void remap_goto_row_targets_in_place(GotoRow& row, StateMap map);

void merge_identical_rows(GLRTable& table);
bool merge_identical_rows_from_dirty(GLRTable& table, std::span<const std::uint32_t> dirty);
GLRTable merge_same_core_lr1_states(GLRTable table, const std::vector<std::vector<Item>>& cores);
std::optional<std::vector<std::uint32_t>> prune_unreachable_states_impl(GLRTable& table, bool return_map);

// ----- stack-shift predecessor canonicalisation -----
// Goto row a has at least one entry and every one of its entries is in goto
// row b with the same target and replace flag.
bool goto_row_is_target_compatible_subset(const std::vector<GotoRow>& gotos, std::uint32_t a, std::uint32_t b);
// A list of stack shifts as one cell action: sorted and deduplicated; none
// for an empty list; Shift(state, pop == 1) for one shift of one pushed
// state popping at most one; StackShifts otherwise.
std::optional<Action> stack_shift_action(std::vector<StackShift> shifts);
// Where two shifts differ in one state below the top and one state's goto
// row is a compatible subset of the other's, the larger replaces it.
void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& table, std::vector<StackShift>& shifts);
// The pass over every StackShifts cell outside `except` (special-token
// terminals); off with KESTRIX_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION.
void canonicalize_stack_shift_predecessors_except(GLRTable& table, const BitSet& except);

}  // namespace kestrix::glr::table
