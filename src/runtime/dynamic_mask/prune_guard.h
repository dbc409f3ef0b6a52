// The walk's prune guard: the longest-match obligations a walk branch carries.
//
// The walk lets a terminal complete wherever the lexer run matches it and
// restarts the lexer from there. The same run may match the terminal again,
// longer, as more bytes come; on that path the terminal should have ended
// later, so the restarted branch is wrong there. Each branch therefore carries
// the runs that produced a terminal (its memories, `FullWalkPruneGuard` in
// walk_branch.h); they move with every byte the branch reads, and the branch
// dies the moment one of them matches its terminal again. A memory is dropped
// as soon as its run can no longer produce its terminal.
//
// Memories come from a root's pending terminal triples (obligations carried
// over from the text committed before the walk: `full_walk_guard_from_initial`),
// from terminals completed during the walk (`full_walk_remember_terminal_match`)
// and from the single-root walks, which make terminal-residual memories.
//
// Every operation is generic over the walk's transition table and builds a
// new guard from its input (guards are values). A present guard is never
// empty: an emptied list comes back absent. Duplicate checks are linear scans;
// guards hold one or two memories in practice.
//
// What differs per table: the configuration table (`FullWalkConfigTransitions`)
// turns a root's mask state into its configuration and advances all three
// memory kinds; the flat tables (flat_walk_table.h) use lexer states as they
// are, never make direct-coordinate memories and advance `TerminalMatch` and
// `TerminalResidual` memories (the latter through the walk tokenizer's
// residual coordinates, which the single-root first-match mode makes over
// either table). A direct-coordinate memory on a flat table is dropped at its
// next byte; flat tables exist only for tokenizers without the virtual
// runtimes that make them.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kestrix/base/result.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/lexer_services.h"
#include "runtime/dynamic_mask/walk_branch.h"

namespace kestrix::runtime::dynamic_mask {

// What the stepping, guards and finalizers ask of a walk table. The flat
// tables answer `direct_prune_coordinates` with none and `cell` with the
// entry's successor (finalizer bit cleared) and flag.
template <class T>
concept FullWalkStepTable = requires(T& t, std::uint32_t c, std::uint8_t b, std::uint32_t term) {
  { t.cell(c, b) } -> std::same_as<std::optional<CellStep>>;
  { t.finalizer_code(c) } -> std::convertible_to<std::int64_t>;
  { t.matched_terminals(c) } -> std::convertible_to<TerminalList>;
  { t.future_contains(c, term) } -> std::same_as<bool>;
  { t.single_finalizer_continues(c) } -> std::same_as<bool>;
  { t.direct_prune_coordinates(c, term) } -> std::same_as<std::optional<DirectPruneCoordinates>>;
};

// The configuration table: lexer coordinates are configurations, restarted
// branches begin at the node's narrowed initial lexer, and all memory kinds
// advance.
template <class T>
inline constexpr bool kFullWalkConfigTable = std::is_same_v<std::remove_cvref_t<T>, FullWalkConfigTransitions>;

// One obligation of a walk root: (mask state, source state, terminal).
// Reading from the mask state (the lexer state where the root starts), the
// terminal must not complete next; the source state is where the terminal
// last matched (kept for the root's other users). The same type as the
// roots' own triples (seeding.h), so both headers may be included together.
using PendingTerminalTriple = std::array<std::uint32_t, 3>;

namespace guard_detail {
template <class Triple>
std::uint32_t triple_mask_state(const Triple& t) {
  if constexpr (requires { t.mask_state; }) {
    return t.mask_state;
  } else {
    return t[0];
  }
}
template <class Triple>
std::uint32_t triple_terminal(const Triple& t) {
  if constexpr (requires { t.terminal; }) {
    return t.terminal;
  } else {
    return t[2];
  }
}
}  // namespace guard_detail

// The guard of a walk root from its pending triples, in list order (any range
// of `PendingTerminalTriple`s, or of records with `mask_state` and `terminal`;
// an absent list is an empty range). Flat tables: `TerminalMatch{mask state,
// terminal}` per triple. A memory already present is not added again: two
// equal memories prune on the same bytes, and one keeps equal branches equal.
// Configuration table: the mask state's raw-start configuration c, then one
// `DirectCoordinate` per direct prune coordinate of (c, terminal) when the
// table gives them (an empty list adds nothing), else `TerminalMatch{c,
// terminal}`. Fails only with the scan cache's error for the raw start; the
// memories built so far are then discarded. Empty result: absent.
template <FullWalkStepTable T, class Triples>
base::Result<FullWalkPruneGuard> full_walk_guard_from_initial(const Triples& pending, T& table);

// The guard of the branches that restart after `terminal` completed at lexer
// coordinate `state`; `guard` (the branch's already advanced guard) is read
// only. Direct prune coordinates, when the table gives a non-empty list, add
// one `DirectCoordinate` each; an empty list adds nothing; none adds
// `TerminalMatch{state, terminal}` when the terminal is still a possible
// future of `state`. Already present memories are not added twice; an absent
// guard that gains nothing stays absent.
template <FullWalkStepTable T>
FullWalkPruneGuard full_walk_remember_terminal_match(const FullWalkPruneGuard& guard, T& table, std::uint32_t state,
                                                     std::uint32_t terminal);

// Result of advancing a guard by one byte: `pruned` (a remembered run matched
// its terminal again: the branch dies), else the advanced guard.
struct FullWalkGuardAdvance {
  bool pruned = false;
  FullWalkPruneGuard guard;
};

// Advances every memory of a present guard by `byte`, in order; the first
// memory that matches its terminal again prunes (what was built is
// discarded). A memory whose run dies or loses its terminal from its future
// is dropped; an emptied guard comes back absent.
template <FullWalkStepTable T>
FullWalkGuardAdvance full_walk_advance_memories(const FullWalkPruneMemories& memories, std::uint8_t byte, T& table);

// ----- residual services the guard needs -----
// Virtual residual runtimes are not installed in this build: their step
// answers "no successor", which drops the memory at its next byte (the
// answer a tokenizer without those runtimes gives). Terminal residual
// coordinates come from the tokenizer's store when one is attached.
struct VirtualResidualDirectStep {
  VirtualResidualDirectCoordinate next;
  bool complete_and_accepting = false;
};
inline std::optional<VirtualResidualDirectStep> virtual_residual_direct_coordinate_step(
    const lexer::Tokenizer&, const VirtualResidualDirectCoordinate&, std::uint8_t) {
  return std::nullopt;
}
inline std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
    const lexer::Tokenizer& tok, const TerminalResidualDirectCoordinate& c, std::uint8_t byte) {
  return tok.terminal_residual_direct_coordinate_step(c, byte);
}
// Tri-state answers (1 yes, 0 no, 2 cannot tell).
inline std::uint8_t terminal_residual_direct_coordinate_accepting(const lexer::Tokenizer& tok,
                                                                  const TerminalResidualDirectCoordinate& c) {
  const std::optional<bool> a = tok.terminal_residual_direct_coordinate_accepting(c);
  return a ? (*a ? 1 : 0) : 2;
}
inline std::uint8_t terminal_residual_direct_coordinate_has_future(const lexer::Tokenizer& tok,
                                                                   const TerminalResidualDirectCoordinate& c) {
  const std::optional<bool> f = tok.terminal_residual_direct_coordinate_has_future(c);
  return f ? (*f ? 1 : 0) : 2;
}

// ===================================================================== //
// Implementation.

namespace guard_detail {

inline void push_memory_unique(FullWalkPruneMemories& list, FullWalkPruneMemory memory) {
  for (const FullWalkPruneMemory& m : list) {
    if (m == memory) return;
  }
  list.push_back(std::move(memory));
}

inline void push_direct(FullWalkPruneMemories& list, const DirectPruneCoordinates& coordinates,
                        std::uint32_t terminal) {
  for (const VirtualResidualDirectCoordinate& k : coordinates) {
    push_memory_unique(list, FullWalkPruneMemory{FullWalkPruneMemory::DirectCoordinate{k, terminal}});
  }
}

// The tokenizer whose residual coordinates a table's memories step.
template <class T>
const lexer::Tokenizer& tokenizer_of(T& table) {
  if constexpr (requires { table.scan(); }) {
    return table.scan().tokenizer();
  } else {
    return table.tokenizer();
  }
}

inline bool contains(const TerminalList& list, std::uint32_t terminal) {
  for (std::uint32_t t : list) {
    if (t == terminal) return true;
  }
  return false;
}

}  // namespace guard_detail

template <FullWalkStepTable T, class Triples>
base::Result<FullWalkPruneGuard> full_walk_guard_from_initial(const Triples& pending, T& table) {
  FullWalkPruneMemories out;
  for (const auto& triple : pending) {
    const std::uint32_t m = guard_detail::triple_mask_state(triple);
    const std::uint32_t t = guard_detail::triple_terminal(triple);
    if constexpr (kFullWalkConfigTable<T>) {
      auto c = table.scan().config_for_raw_start(m);
      if (!c.ok()) return base::err(std::move(c).error());
      const std::uint32_t config = c.value();
      if (const auto direct = table.direct_prune_coordinates(config, t)) {
        guard_detail::push_direct(out, *direct, t);
      } else {
        guard_detail::push_memory_unique(out, FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{config, t}});
      }
    } else {
      guard_detail::push_memory_unique(out, FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{m, t}});
    }
  }
  return guard_from(std::move(out));
}

template <FullWalkStepTable T>
FullWalkPruneGuard full_walk_remember_terminal_match(const FullWalkPruneGuard& guard, T& table, std::uint32_t state,
                                                     std::uint32_t terminal) {
  const std::optional<DirectPruneCoordinates> direct = table.direct_prune_coordinates(state, terminal);
  if (direct) {
    // Coordinates given: they alone describe the run, whatever the future
    // test would say; an empty list means the run cannot match again.
    if (direct->empty()) return guard;
    FullWalkPruneMemories out = guard ? *guard : FullWalkPruneMemories{};
    guard_detail::push_direct(out, *direct, terminal);
    return guard_from(std::move(out));
  }
  if (!table.future_contains(state, terminal)) return guard;
  FullWalkPruneMemories out = guard ? *guard : FullWalkPruneMemories{};
  guard_detail::push_memory_unique(out, FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{state, terminal}});
  return guard_from(std::move(out));
}

template <FullWalkStepTable T>
FullWalkGuardAdvance full_walk_advance_memories(const FullWalkPruneMemories& memories, std::uint8_t byte, T& table) {
  FullWalkPruneMemories out;
  const auto prune = [] { return FullWalkGuardAdvance{true, std::nullopt}; };
  for (const FullWalkPruneMemory& memory : memories) {
    if (const auto* tm = std::get_if<FullWalkPruneMemory::TerminalMatch>(&memory.value)) {
      const std::optional<CellStep> step = table.cell(tm->state, byte);
      if (!step) continue;  // the run died
      const std::uint32_t n = step->successor;
      // Matching again prunes even when the terminal could go on further:
      // the branch's own end was already shorter than this match. The cell's
      // flag is set exactly when the successor completes some terminal, so
      // plain successors skip the terminal list.
      if (step->finalizer && guard_detail::contains(table.matched_terminals(n), tm->terminal)) return prune();
      if (const auto direct = table.direct_prune_coordinates(n, tm->terminal)) {
        guard_detail::push_direct(out, *direct, tm->terminal);
      } else if (table.future_contains(n, tm->terminal)) {
        guard_detail::push_memory_unique(out,
                                         FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{n, tm->terminal}});
      }
      continue;
    }
    if (const auto* tr = std::get_if<FullWalkPruneMemory::TerminalResidual>(&memory.value)) {
      const lexer::Tokenizer& tok = guard_detail::tokenizer_of(table);
      const auto next = terminal_residual_direct_coordinate_step(tok, tr->coordinate, byte);
      if (!next) continue;
      if (terminal_residual_direct_coordinate_accepting(tok, *next) == 1) return prune();
      if (terminal_residual_direct_coordinate_has_future(tok, *next) == 1) {
        guard_detail::push_memory_unique(
            out, FullWalkPruneMemory{FullWalkPruneMemory::TerminalResidual{*next, tr->terminal}});
      }
      continue;
    }
    if constexpr (kFullWalkConfigTable<T>) {
      const lexer::Tokenizer& tok = table.scan().tokenizer();
      const auto& dc = std::get<FullWalkPruneMemory::DirectCoordinate>(memory.value);
      const auto step = virtual_residual_direct_coordinate_step(tok, dc.coordinate, byte);
      if (!step) continue;
      if (step->complete_and_accepting) return prune();
      if (virtual_residual_direct_coordinate_has_future(tok, step->next) == 1) {
        guard_detail::push_memory_unique(
            out, FullWalkPruneMemory{FullWalkPruneMemory::DirectCoordinate{step->next, dc.terminal}});
      }
    }
    // Flat tables: direct-coordinate memories are dropped at their next byte.
  }
  return FullWalkGuardAdvance{false, guard_from(std::move(out))};
}

}  // namespace kestrix::runtime::dynamic_mask
