// Finalizing steps of the walk: what a branch becomes when the byte it just
// read takes its lexer coordinate to one that completes terminals.
//
// The branch splits. It may go on inside the lexer (a longer token is still
// possible: the continuation), and for every completed terminal the parser
// node can shift it starts over in the lexer on the node that terminal leads
// to (the reset branches). A reset branch whose terminal could still match
// longer carries a prune memory, so that the longer match kills it later.
// The ignore terminal never moves the parser and never leaves a memory.
//
// `full_walk_terminal_reset_branches` is the parser side of one terminal,
// `full_walk_scalar_finalizer` the split of one branch, and
// `full_walk_step_two_finalizing` the step of two plain branches over one byte
// where one or both finalize; the classifications let the walk stay on its
// scalar and two-branch paths when the split leaves one or two plain
// branches.
//
// Guards are never lost: `FinalizerBranches::One` holds a whole branch, guard
// included. The walk's scalar mode holds no guard, so a `One` that carries a
// guard must stay a guarded branch in multi mode. With the split below the
// continuation (always unguarded) is always present, so a `One` is in
// practice the continuation alone; the walk still checks.
//
// Cost: parser questions go through the parser cache's per-node memos (last
// terminal, child list, single-top-state rejection) before any GSS work;
// lists stay inline up to four branches. Failures of the parser cache
// (resource limit) come back as error strings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "runtime/dynamic_mask/prune_guard.h"
#include "runtime/dynamic_mask/walk_branch.h"

namespace kestrix::runtime::dynamic_mask {

// (lexer coordinate, parser node) pairs that restart after a terminal; at
// most one per terminal with the parser cache of this walk.
using FullWalkResetBranches = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>;

// The branches a scalar finalizer leaves: one, two (in list order) or a list
// of three or more. Never empty: the continuation is always there.
struct FinalizerBranches {
  struct One {
    FullWalkBranch branch;
  };
  struct Two {
    FullWalkBranch first;
    FullWalkBranch second;
  };
  struct Many {
    FullWalkBranches list;
  };
  std::variant<One, Two, Many> value;
};

// What two branches become after one byte: nothing, one unguarded branch,
// two unguarded branches (list order, possibly on one parser node), or any
// other outcome as a list (guarded branches, three or more).
struct FullWalkTwoStep {
  struct Dead {};
  struct Scalar {
    std::uint32_t lexer = 0;
    std::uint32_t parser = 0;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  struct Pair {
    Scalar first;
    Scalar second;
  };
  struct Many {
    FullWalkBranches list;
  };
  std::variant<Dead, Scalar, Pair, Many> value;
};

// The branches that start over after `terminal` completed on parser node
// `node`: for the ignore terminal (reset lexer, same node) without touching
// the parser memos; otherwise (reset lexer, child) when the node's parser
// shifts the terminal (`advance` of the parser cache: memos, quick rejection,
// then the resource-limited parser child), nothing when it does not. The
// reset lexer is `reset` for flat tables and the node's narrowed initial
// lexer for the configuration table.
template <FullWalkStepTable T, class P>
base::Result<FullWalkResetBranches> full_walk_terminal_reset_branches(std::uint32_t terminal, std::uint32_t node,
                                                                      std::uint32_t reset, T& table, P& cache,
                                                                      const Constraint& constraint);

// Splits the branch (`lexer`, `node`) whose coordinate completes terminals:
// per completed terminal (in the table's order) its reset branches, with a
// memory of the match unless it is the ignore terminal (with a single
// terminal, also none when the coordinate cannot continue it), then the
// unguarded continuation; duplicates are dropped, the first one stays.
template <FullWalkStepTable T, class P>
base::Result<FinalizerBranches> full_walk_scalar_finalizer(std::uint32_t lexer, std::uint32_t node,
                                                           std::uint32_t reset, T& table, P& cache,
                                                           const Constraint& constraint);

// One, Two or Many by length; an empty list breaks the finalizer's invariant.
inline FinalizerBranches full_walk_classify_finalizer_branches(FullWalkBranches list);

// Steps the plain branches (`cell0`, parsers[0]) and (`cell1`, parsers[1])
// whose cells were just computed (none: dead): a completing cell goes through
// the scalar finalizer, another live cell stays an unguarded branch; the
// collected list is classified into Dead / Scalar / Pair / Many.
template <FullWalkStepTable T, class P>
base::Result<FullWalkTwoStep> full_walk_step_two_finalizing(std::array<std::uint32_t, 2> parsers,
                                                            std::optional<CellStep> cell0,
                                                            std::optional<CellStep> cell1, std::uint32_t reset,
                                                            T& table, P& cache, const Constraint& constraint);

// ===================================================================== //
// Implementation.

namespace finalizer_detail {

template <class R>
struct IsResult : std::false_type {};
template <class V, class E>
struct IsResult<base::Result<V, E>> : std::true_type {};

inline std::optional<std::uint32_t> as_child(std::optional<std::uint32_t> child) {
  if (child && *child == UINT32_MAX) return std::nullopt;
  return child;
}
inline std::optional<std::uint32_t> as_child(std::uint32_t child) {
  if (child == UINT32_MAX) return std::nullopt;
  return child;
}

// The parser cache's child by a terminal, whichever way the cache reports
// failure (a Result or a typed exception) and absence (none or u32::MAX).
template <class P>
base::Result<std::optional<std::uint32_t>> parser_advance(P& cache, const Constraint& constraint, std::uint32_t node,
                                                          std::uint32_t terminal) {
  auto answer = cache.advance(constraint, node, terminal);
  if constexpr (IsResult<decltype(answer)>::value) {
    if (!answer.ok()) return base::err(std::move(answer).error());
    return as_child(std::move(answer).value());
  } else {
    return as_child(answer);
  }
}

template <FullWalkStepTable T, class P>
base::Result<std::uint32_t> reset_lexer_for(T& table, P& cache, const Constraint& constraint, std::uint32_t reset,
                                            std::uint32_t node) {
  if constexpr (kFullWalkConfigTable<T>) {
    auto lexer = cache.initial_lexer(constraint, table, reset, node);
    if constexpr (IsResult<decltype(lexer)>::value) {
      if (!lexer.ok()) return base::err(std::move(lexer).error());
      return lexer.value();
    } else {
      return static_cast<std::uint32_t>(lexer);
    }
  } else {
    return reset;
  }
}

// The terminals completed at `next`, in the table's order. The flat tables
// answer the single case from their code array without building a list.
template <FullWalkStepTable T>
TerminalList completed_terminals(T& table, std::uint32_t next) {
  if constexpr (kFullWalkConfigTable<T>) {
    return table.matched_terminals(next);
  } else {
    const std::int64_t code = table.finalizer_code(next);
    if (code == -1) return {};
    if (code >= 0) return TerminalList{static_cast<std::uint32_t>(code)};
    return table.matched_terminals(next);
  }
}

}  // namespace finalizer_detail

template <FullWalkStepTable T, class P>
base::Result<FullWalkResetBranches> full_walk_terminal_reset_branches(std::uint32_t terminal, std::uint32_t node,
                                                                      std::uint32_t reset, T& table, P& cache,
                                                                      const Constraint& constraint) {
  FullWalkResetBranches out;
  std::uint32_t child = node;
  if (constraint.ignore_terminal != terminal) {
    auto next = finalizer_detail::parser_advance(cache, constraint, node, terminal);
    if (!next.ok()) return base::err(std::move(next).error());
    if (!next.value()) return out;
    child = *next.value();
  }
  auto lexer = finalizer_detail::reset_lexer_for(table, cache, constraint, reset, child);
  if (!lexer.ok()) return base::err(std::move(lexer).error());
  out.emplace_back(lexer.value(), child);
  return out;
}

template <FullWalkStepTable T, class P>
base::Result<FinalizerBranches> full_walk_scalar_finalizer(std::uint32_t lexer, std::uint32_t node,
                                                           std::uint32_t reset, T& table, P& cache,
                                                           const Constraint& constraint) {
  const TerminalList terminals = finalizer_detail::completed_terminals(table, lexer);
  FullWalkBranches list;
  const bool single = terminals.size() == 1;
  for (std::uint32_t t : terminals) {
    FullWalkPruneGuard memory;
    // With one terminal a coordinate that cannot continue it needs no memory
    // (the cheap continue test first); with several, the memory test alone
    // decides per terminal.
    if (constraint.ignore_terminal != t && (!single || table.single_finalizer_continues(lexer))) {
      memory = full_walk_remember_terminal_match(FullWalkPruneGuard{}, table, lexer, t);
    }
    auto resets = full_walk_terminal_reset_branches(t, node, reset, table, cache, constraint);
    if (!resets.ok()) return base::err(std::move(resets).error());
    for (const auto& [l, n] : resets.value()) full_walk_push_unique(list, FullWalkBranch{l, n, memory});
  }
  full_walk_push_unique(list, FullWalkBranch{lexer, node, std::nullopt});
  return full_walk_classify_finalizer_branches(std::move(list));
}

inline FinalizerBranches full_walk_classify_finalizer_branches(FullWalkBranches list) {
  switch (list.size()) {
    case 0:
      base::fail_internal_invariant(
          "internal error: entered unreachable code: finalizer classification requires a continuation branch");
    case 1:
      return FinalizerBranches{FinalizerBranches::One{std::move(list[0])}};
    case 2:
      return FinalizerBranches{FinalizerBranches::Two{std::move(list[0]), std::move(list[1])}};
    default:
      return FinalizerBranches{FinalizerBranches::Many{std::move(list)}};
  }
}

template <FullWalkStepTable T, class P>
base::Result<FullWalkTwoStep> full_walk_step_two_finalizing(std::array<std::uint32_t, 2> parsers,
                                                            std::optional<CellStep> cell0,
                                                            std::optional<CellStep> cell1, std::uint32_t reset,
                                                            T& table, P& cache, const Constraint& constraint) {
  FullWalkBranches list;
  const std::array<std::optional<CellStep>, 2> cells{cell0, cell1};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::optional<CellStep>& c = cells[i];
    if (!c) continue;
    if (!c->finalizer) {
      full_walk_push_unique(list, FullWalkBranch{c->successor, parsers[i], std::nullopt});
      continue;
    }
    auto split = full_walk_scalar_finalizer(c->successor, parsers[i], reset, table, cache, constraint);
    if (!split.ok()) return base::err(std::move(split).error());
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, FinalizerBranches::One>) {
            full_walk_push_unique(list, std::move(v.branch));
          } else if constexpr (std::is_same_v<V, FinalizerBranches::Two>) {
            full_walk_push_unique(list, std::move(v.first));
            full_walk_push_unique(list, std::move(v.second));
          } else {
            for (FullWalkBranch& b : v.list) full_walk_push_unique(list, std::move(b));
          }
        },
        split.value().value);
  }
  using R = FullWalkTwoStep;
  if (list.empty()) return R{R::Dead{}};
  if (list.size() == 1 && list[0].unguarded()) return R{R::Scalar{list[0].lexer, list[0].parser}};
  if (list.size() == 2 && list[0].unguarded() && list[1].unguarded()) {
    return R{R::Pair{{list[0].lexer, list[0].parser}, {list[1].lexer, list[1].parser}}};
  }
  return R{R::Many{std::move(list)}};
}

}  // namespace kestrix::runtime::dynamic_mask
