// The GLR step: advancing a whole set of parser stacks, held as one
// graph-structured stack, by one terminal of an LR table.
//
// The empty GSS is the result of a rejected step; no operation here reports
// rejection in any other way. Accumulators ride along with their paths and
// are never read or changed by the step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

// The table header first: it names the bit sets of the library below as
// ds::BitSet, which the GSS namespace kestrix::glr::ds would otherwise hide.
#include "kestrix/glr/table/glr_table.h"
// (keep the order)
#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/glr/ds/leveled_gss/shifts.h"
#include "kestrix/glr/ds/leveled_gss/upper.h"
#include "kestrix/glr/ds/leveled_gss/virtual_stack.h"

namespace kestrix::glr::parser {

using Gss = ds::leveled_gss::LeveledGSS<accumulator::TerminalsDisallowed>;
using VStack = ds::leveled_gss::VirtualStack<accumulator::TerminalsDisallowed>;
using PureShift = ds::leveled_gss::PureShift;
using table::GLRTable;

// ----- the step -----

Gss advance_stacks(const GLRTable& table, const Gss& gss, std::uint32_t terminal);
Gss advance_stacks_owned(const GLRTable& table, Gss gss, std::uint32_t terminal);
// Closes under control terminals before and after the step.
Gss advance_stacks_with_control_closure(const GLRTable& table, Gss gss, std::uint32_t terminal);
// The input must already be control-closed; only the result is closed.
Gss advance_control_closed_stacks(const GLRTable& table, const Gss& gss, std::uint32_t terminal);
Gss advance_control_closed_stacks_owned(const GLRTable& table, Gss gss, std::uint32_t terminal);
// The dispatch alone: no closure.
Gss advance_stacks_core(const GLRTable& table, Gss gss, std::uint32_t terminal);

// ----- control closure -----

// Every stack reachable from the input by any number of steps on control
// terminals, the input included. A closure that keeps growing past
// num_states * |controls| + 2 passes fails through the resource limit.
Gss control_closure(const GLRTable& table, const Gss& gss);
Gss close_control_stacks(const GLRTable& table, const Gss& gss);

// ----- deterministic advance -----

// The stacks a deterministic walk reached: a single-path view or a GSS, and
// whether they are the complete successor on the terminal (completed) or the
// point where the walk stopped, to be continued on the same terminal.
struct Outcome {
  std::optional<VStack> view;
  Gss gss;
  bool completed = false;
  Gss into_gss() &&;
};

// Walks a GSS whose top is one path (a single-path view: the stacks share
// their top run down to where they branch; or one stack of at most 64
// states) while every action is decided. True: the GSS now holds the
// complete successor. False: it holds the point reached (reductions done so
// far included; the empty GSS when a reduction found no goto entry), or is
// untouched when it has no such path.
bool advance_deterministically(const GLRTable& table, Gss& gss, std::uint32_t terminal);
// The same walk on an owned view; it stops at every Split.
Outcome advance_deterministically_from_vstack_raw(const GLRTable& table, VStack view, std::uint32_t terminal);
// A Split cell finished on a view: the shift (always replacing when its flag
// says so) and every reduce branch walked on. None as soon as one branch
// does not finish deterministically.
std::optional<Gss> advance_split_from_vstack(const GLRTable& table, const VStack& view, std::uint32_t terminal,
                                             const std::optional<table::ShiftTarget>& shift,
                                             const std::vector<table::ReduceEntry>& reduces);
// One reduce branch: the goto applied to the reduced stacks, then the walk.
Outcome advance_reduce_branch(const GLRTable& table, Gss gss, std::uint32_t target, bool replace,
                              std::uint32_t terminal);

// ----- general advance -----

// Wave by wave over the whole GSS: shifts go to the result, reduction
// branches are walked on deterministically and come back to the next wave
// only where they meet an ambiguity. Bounded: a table whose reductions never
// settle fails through the resource limit.
Gss advance_nondeterministically(const GLRTable& table, Gss gss, std::uint32_t terminal);

// ----- stack effects -----

// Union over the effects of: pop `pop` states, then push `pushes` in order.
Gss apply_stack_shifts(Gss gss, const std::vector<table::StackShift>& shifts);
// Union over the targets of: pop the top state, push the target.
Gss apply_replace_shifts(Gss gss, const std::vector<std::uint32_t>& targets);
// Union over the sequences of the GSS with that sequence pushed.
Gss apply_push_sequences(Gss gss, std::span<const std::span<const std::uint32_t>> sequences);

// ----- guarded stack effects -----

// Each effect on the stacks its guards admit. A guard (pop, states) admits
// a stack that has more than `pop` states and whose state `pop` places below
// the top (0 is the top) lies in `states`; an effect applies when all its
// guards admit the stack and the stack holds at least its `pop` states.
Gss apply_guarded_stack_shifts(Gss gss, const std::vector<table::GuardedStackShift>& shifts,
                               const table::GuardedShiftCellIndex* cell);
// The faster methods; none when none of them takes the GSS's shape.
std::optional<Gss> apply_guarded_stack_shifts_fast(const Gss& gss, const std::vector<table::GuardedStackShift>& shifts,
                                                   const table::GuardedShiftCellIndex* cell);
Gss apply_guarded_stack_shifts_from_vstack(VStack view, const std::vector<table::GuardedStackShift>& shifts,
                                           const table::GuardedShiftCellIndex* cell);
// True when some stack takes some effect.
bool stack_may_apply_guarded_shifts(const Gss& gss, const std::vector<table::GuardedStackShift>& shifts);
// A view of a GSS that is one stack of at most 64 states, whatever its root.
std::optional<VStack> single_concrete_path_as_vstack(const Gss& gss);
// The cell index of (state, terminal), when the table has one.
const table::GuardedShiftCellIndex* guarded_shift_cell(const GLRTable& table, std::uint32_t state,
                                                       std::uint32_t terminal);

// ----- pure frontier shifts and isolated reductions -----

// The whole step as one top-level rewrite when every top state (at least
// two) has no action or a pure shift; none otherwise.
std::optional<Gss> advance_pure_frontier_shifts(std::span<const table::ActionRow> rows, const Gss& gss,
                                                std::uint32_t terminal);
// (target, replace) of an action that rewrites only the top. A replacing
// shift replaces on every path of the step, listed as forwarded or not.
std::optional<std::pair<std::uint32_t, bool>> effective_pure_frontier_shift(const GLRTable& table,
                                                                            std::uint32_t state,
                                                                            std::uint32_t terminal,
                                                                            const table::Action& action);
using ReduceSources = absl::InlinedVector<std::pair<std::uint32_t, Gss>, 4>;
struct ReduceBranch {
  Gss stacks;
  std::uint32_t target = 0;
  bool replace = false;
};
using ReduceBranches = absl::InlinedVector<ReduceBranch, 4>;
// The GSS popped by n, split by exposed state.
ReduceSources reduce_sources_from_isolated(const Gss& gss, std::uint32_t pop_len);
// Each part paired with its exposed state's goto entry for lhs; parts
// without an entry are left out.
ReduceBranches reduce_branches_from_isolated(std::span<const table::GotoRow> goto_rows, const Gss& gss,
                                             std::uint32_t lhs, std::uint32_t pop_len);
// The gotos of a reduction that popped below a single path, applied at the
// top level of what the pop left.
Gss rebuild_floor_cross_from_shifts(Gss floor, std::vector<PureShift> shifts);
// A reduction whose 2 to 8 branches all lead to one successor GSS.
std::optional<Gss> try_collapse_small_reduce_fanout(const GLRTable& table, const Gss& gss, std::uint32_t terminal);

// ----- limits -----

// The number of reductions (walk turns, or waves) one step may take before
// the table counts as cyclic and the step fails through the resource limit:
// (depth + states + 1) * (states + 1) + 1024, saturating. A table built from
// a grammar without derivation cycles stays far below it.
std::uint64_t reduction_turn_limit(const GLRTable& table, std::uint64_t depth);
[[noreturn]] void fail_reductions_did_not_settle(std::uint32_t terminal);

// ----- shared GSS helpers -----

// acc becomes the union of acc and other.
void merge_into(Gss& acc, Gss other);
// Pushes the states in order.
Gss push_states(Gss gss, std::span<const std::uint32_t> states);
// Unset or not valid UTF-8: false; otherwise true exactly for "1", "on",
// "yes", "true" after trimming and ASCII lower-casing.
bool env_flag_enabled(std::string_view name);

}  // namespace kestrix::glr::parser
