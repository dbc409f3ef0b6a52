// The stack-effect algebra of the table optimiser: what a chain of
// reductions, gotos and the final shift of one cell does to the parser
// stack, as a list of (guarded) stack effects.
//
// A frame accumulates the effect so far: `pop` states of the origin stack
// removed, `pushes` pushed above what remains, and guards on the origin
// stack (a guard's `pop` is a depth there, 0 = the origin state). The only
// knowledge of the stack below the origin is the run-time predecessor lists:
// for each state, the original states that can lie directly below it.
//
// Everything here is bounded by a UnitInlineBudget (one visit per followed
// action and per predecessor level); a walk that exhausts it, meets a cycle,
// meets a chain that pumps into the stack below the origin (the same state
// and pushes again, one pop deeper), or meets an effect it cannot express
// answers nothing. The walk runs on an
// explicit stack, so long reduction chains never deepen the call stack.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/glr/table/glr_table.h"
#include "kestrix/glr/table/unit_inline_budget.h"

namespace kestrix::glr::table {

using PredecessorLists = std::vector<std::vector<std::uint32_t>>;

// For each state the original states that can lie directly below it: the
// sources of its non-replacing shifts and gotos, and, through replacing
// transitions of the states below `sources`, the predecessors of the state
// replaced. `members` gives each state's member list (every state stands for
// itself when it is null).
PredecessorLists build_runtime_state_predecessors(const GLRTable& table, std::uint32_t sources,
                                                  const std::vector<std::vector<std::uint32_t>>* members = nullptr);

struct StackEffectFrame {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;
  std::vector<StackShiftGuard> guards;  // by depth, at most one per depth
  friend bool operator==(const StackEffectFrame&, const StackEffectFrame&) = default;
  friend auto operator<=>(const StackEffectFrame&, const StackEffectFrame&) = default;
};

// Pop `pop` states above the frame, then push `pushes`.
void compose_unguarded(StackEffectFrame& frame, std::uint32_t pop, const std::vector<std::uint32_t>& pushes);
// Replace the top state by t.
void replace_top(StackEffectFrame& frame, std::uint32_t t);
// Adds a guard on the origin stack; false when the frame dies (a guard at
// the same depth keeps only the common states, and none are left).
bool add_guard_to_frame(StackEffectFrame& frame, std::uint32_t depth, std::vector<std::uint32_t> states);

enum class Composed : std::uint8_t { Ok, Dead, Unsupported };
// Applies a guarded stack shift after the frame.
Composed compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& shift);

// (state, depth) -> the states that can lie `depth` below `state`; an empty
// entry when none can.
using DepthCache = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, absl::InlinedVector<std::uint32_t, 2>>;
// Nothing when no state can lie there, when the budget gave up, or when a
// state has no predecessor list; aborted queries are not cached.
const absl::InlinedVector<std::uint32_t, 2>* states_at_depth(const PredecessorLists& predecessors, std::uint32_t state,
                                                            std::uint32_t depth, DepthCache& cache,
                                                            UnitInlineBudget& budget);

struct ReducedFrames {
  enum class Kind : std::uint8_t { Frames, Dead, Unknown } kind = Kind::Unknown;
  std::vector<StackEffectFrame> frames;  // sorted, without duplicates
  bool origin_dependent = false;
};
ReducedFrames apply_reduce_to_frame(const std::vector<GotoRow>& gotos, const PredecessorLists& predecessors,
                                    std::uint32_t origin, StackEffectFrame frame, std::uint32_t nonterminal,
                                    std::uint32_t length, DepthCache& cache, UnitInlineBudget& budget);

struct StackEffectResult {
  std::vector<GuardedStackShift> effects;  // sorted, without duplicates
  bool origin_dependent = false;
};
using ReadList = std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>>>;

// Every way the stack can change from the moment `terminal` is seen in the
// origin state (following `action` of `state` after `frame`) until it is
// shifted; nothing when the walk gives up, and, with
// `stop_at_guarded_effect`, as soon as an effect with guards that pushes
// something is found.
std::optional<StackEffectResult> stack_effects_for_action(const GLRTable& table, const PredecessorLists& predecessors,
                                                          std::uint32_t origin, std::uint32_t terminal,
                                                          std::uint32_t state, const Action& action,
                                                          StackEffectFrame frame, DepthCache& cache, ReadList& reads,
                                                          UnitInlineBudget& budget, bool stop_at_guarded_effect = false);

// Canonical guarded effects: guard states sorted, empty guards dropped,
// guards by depth, effects that push nothing dropped (unless kept),
// effects sorted and deduplicated.
void normalize_guarded_effects(std::vector<GuardedStackShift>& effects, bool keep_pushless = false);

namespace attempt {
struct NotCandidate {};
struct Unresolved {};
struct NoEffect {};
struct OriginDependentOnePush {};
struct TrivialOnePush {};
struct Rejected {};
struct Inlined {
  Action action;
};
}  // namespace attempt
using StackInlineAttempt = std::variant<attempt::NotCandidate, attempt::Unresolved, attempt::NoEffect,
                                        attempt::OriginDependentOnePush, attempt::TrivialOnePush, attempt::Rejected,
                                        attempt::Inlined>;

// The replacement of one reducing cell by the stack effect of its chain.
// KESTRIX_MAX_GUARDED_STACK_EFFECTS (read on every call; '+' and digits, no
// blanks; unset, unparsable or 0 for no limit) bounds guarded answers.
StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& table,
                                                              const PredecessorLists& predecessors,
                                                              std::uint32_t origin, std::uint32_t terminal,
                                                              const Action& action, DepthCache& cache, ReadList& reads,
                                                              UnitInlineBudget& budget);
// A unit reduction whose every predecessor's goto target replaces the top by
// a single shift on the terminal.
bool is_trivial_origin_dependent_one_push(const GLRTable& table, const PredecessorLists& predecessors,
                                          std::uint32_t state, std::uint32_t terminal, const Action& action,
                                          ReadList& reads);

}  // namespace kestrix::glr::table
