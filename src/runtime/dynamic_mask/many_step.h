// Stepping the set of walk branches at one trie position by one byte, and the
// walk's owned stack of such sets indexed by trie depth.
//
// Every branch advances its prune guard (a remembered terminal matching again
// kills the branch), steps its lexer coordinate (no successor kills it), and
// for every terminal the new coordinate completes spawns the branches that
// restart the lexer after that terminal with the parser advanced by it; last
// comes the branch's own continuation. The output keeps first-insertion order
// without duplicates: per input branch, its restarted branches in terminal
// order, then its continuation.
//
// The common multi-branch case, three unguarded coordinates on one parser
// node, is the `Triple` form: three cell lookups and no list, as long as no
// successor dies, completes a terminal or coincides with another. Any other
// step goes through the list and ends in the normal form (exactly three
// unguarded branches on one node come back as `Triple`), which the walk
// relies on to intern many-states by value.
//
// Cost: lists stay inline up to four branches, four matched terminals and
// two memories per guard; the parser cache and the table may still allocate
// when they learn new nodes or cells. Failures of the parser cache (resource
// limit) come back as error strings; lexer-step failures are recorded by the
// table and read as "no successor".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "runtime/dynamic_mask/finalizers.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/dynamic_mask/walk_branch.h"

namespace kestrix::runtime::dynamic_mask {

// The walk's many-state slots by trie depth; an absent slot holds nothing.
using FullWalkOwnedManyStack = absl::InlinedVector<std::optional<FullWalkManyState>, 8>;

// The slot at `depth`, growing the stack with absent slots when needed (the
// capacity grows to the smaller of `bound` and the larger of depth + 1 and
// the growth step: 16 from the inline 8, then doubling). A depth at or beyond
// the trie's depth bound breaks the walk's invariant and stops. The reference
// is valid until the next call that grows the stack.
inline std::optional<FullWalkManyState>& full_walk_owned_many_slot(FullWalkOwnedManyStack& stack, std::size_t depth,
                                                                   std::size_t bound) {
  if (depth >= bound) base::fail_internal_invariant("owned DFS depth exceeds the trie bound");
  if (depth < stack.size()) return stack[depth];
  if (stack.capacity() <= depth) {
    const std::size_t growth = stack.capacity() <= 8 ? 16 : 2 * stack.capacity();
    stack.reserve(std::min(bound, std::max(depth + 1, growth)));
  }
  stack.resize(depth + 1);
  return stack[depth];
}

// Steps every branch of `branches` by `byte` into `out` (cleared first; must
// not alias `branches`). `reset` is the coordinate of the lexer's start
// state; restarted branches begin there (flat tables) or at the node's
// narrowed initial lexer (configuration table).
template <FullWalkStepTable T, class P>
base::Result<void> full_walk_step_many(FullWalkBranches& out, std::span<const FullWalkBranch> branches,
                                       std::uint8_t byte, std::uint32_t reset, T& table, P& cache,
                                       const Constraint& constraint);

// The many-state `state` becomes after `byte`, written into `out` (which may
// be `state` itself) in normal form.
template <FullWalkStepTable T, class P>
base::Result<void> full_walk_step_many_state(FullWalkManyState& out, const FullWalkManyState& state,
                                             std::uint8_t byte, std::uint32_t reset, T& table, P& cache,
                                             const Constraint& constraint);

// ===================================================================== //
// Implementation.

template <FullWalkStepTable T, class P>
base::Result<void> full_walk_step_many(FullWalkBranches& out, std::span<const FullWalkBranch> branches,
                                       std::uint8_t byte, std::uint32_t reset, T& table, P& cache,
                                       const Constraint& constraint) {
  out.clear();
  for (const FullWalkBranch& branch : branches) {
    FullWalkPruneGuard guard;
    if (branch.guard) {
      FullWalkGuardAdvance advanced = full_walk_advance_memories(*branch.guard, byte, table);
      // A pruned branch contributes nothing: neither its continuation nor
      // the terminals its successor completes.
      if (advanced.pruned) continue;
      guard = std::move(advanced.guard);
    }
    const std::optional<CellStep> step = table.cell(branch.lexer, byte);
    if (!step) continue;
    const std::uint32_t next = step->successor;
    // The cell's flag is set exactly when the successor completes a terminal,
    // so plain successors skip the terminal list.
    if (step->finalizer) {
      for (std::uint32_t t : finalizer_detail::completed_terminals(table, next)) {
        const FullWalkPruneGuard restarted = constraint.ignore_terminal == t
                                                 ? guard
                                                 : full_walk_remember_terminal_match(guard, table, next, t);
        auto resets = full_walk_terminal_reset_branches(t, branch.parser, reset, table, cache, constraint);
        if (!resets.ok()) return base::err(std::move(resets).error());
        for (const auto& [lexer, parser] : resets.value()) {
          full_walk_push_unique(out, FullWalkBranch{lexer, parser, restarted});
        }
      }
    }
    // The continuation goes on whether or not `next` can still complete
    // anything; a dead end shows at a later byte or at the token end.
    full_walk_push_unique(out, FullWalkBranch{next, branch.parser, std::move(guard)});
  }
  return {};
}

template <FullWalkStepTable T, class P>
base::Result<void> full_walk_step_many_state(FullWalkManyState& out, const FullWalkManyState& state,
                                             std::uint8_t byte, std::uint32_t reset, T& table, P& cache,
                                             const Constraint& constraint) {
  FullWalkBranches stepped;
  if (const FullWalkTriple* triple = state.triple()) {
    std::array<std::optional<CellStep>, 3> cells;
    bool plain = true;
    for (std::size_t i = 0; i < 3 && plain; ++i) {
      cells[i] = table.cell(triple->lexers[i], byte);
      plain = cells[i] && !cells[i]->finalizer;
    }
    if (plain && cells[0]->successor != cells[1]->successor && cells[0]->successor != cells[2]->successor &&
        cells[1]->successor != cells[2]->successor) {
      const FullWalkTriple next{{cells[0]->successor, cells[1]->successor, cells[2]->successor}, triple->parser};
      out = FullWalkManyState{next};
      return {};
    }
    // Leave the fast path from the coordinates before the step.
    const FullWalkBranches expanded = state.expanded();
    auto r = full_walk_step_many(stepped, std::span<const FullWalkBranch>(expanded.data(), expanded.size()), byte,
                                 reset, table, cache, constraint);
    if (!r.ok()) return r;
  } else {
    const FullWalkBranches& list = *state.branches();
    auto r = full_walk_step_many(stepped, std::span<const FullWalkBranch>(list.data(), list.size()), byte, reset,
                                 table, cache, constraint);
    if (!r.ok()) return r;
  }
  out = full_walk_many_state_from_branches(std::move(stepped));
  return {};
}

}  // namespace kestrix::runtime::dynamic_mask
