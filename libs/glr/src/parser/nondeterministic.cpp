// The general advance, wave by wave over the whole GSS: the last resort of
// the step, for stacks with several top states or an ambiguous cell.
//
// A wave takes every top state of the frontier once and applies its action
// to all stacks under it together (isolated once), so the cost follows the
// number of distinct top states, not of stacks. Shifts, stack effects and
// Skip put their stacks into the result; each reduction branch (the popped
// stacks split by exposed state, with that state's goto applied) is walked
// on deterministically, and only a branch that meets another ambiguity comes
// back as part of the next frontier, advanced again on the same terminal.
// Stacks whose top has no action, or Accept, end.
//
// Two choices keep every path of the step equal to the stack-by-stack
// meaning of the table: a replacing shift always replaces (a cell listed as
// forwarded included), and Skip always keeps its stacks, also when they are
// not one path the deterministic walk could take.
//
// Reductions can lead back to a stack already advanced (a unit cycle such
// as `a: a | "x"` makes a Split whose reduction returns to its own stack).
// Such a stack adds nothing the first pass did not, so from the second wave
// on the frontier is checked against every stack seen so far, as long as it
// is small enough to list, and only new stacks or grown accumulators are
// advanced again. Beyond that the number of waves is bounded: a table whose
// reductions never settle (empty reductions that keep pushing, or a large
// cyclic frontier) fails through the resource limit instead of hanging.
#include <utility>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/ds/leveled_gss/absorb.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/isolate.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "concrete_paths.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using table::Action;

namespace {

struct Wave {
  const GLRTable& table;
  std::uint32_t terminal;
  Gss result;
  Gss next;

  void shift(const Gss& branch, std::uint32_t target, bool replace) {
    result = lg::absorb_push_same_acc(std::move(result), target, replace ? lg::popn(branch, 1) : branch);
  }

  void reduce(const Gss& branch, std::uint32_t lhs, std::uint32_t n) {
    for (ReduceBranch& b : reduce_branches_from_isolated(table.goto_, branch, lhs, n)) {
      Outcome o = advance_reduce_branch(table, std::move(b.stacks), b.target, b.replace, terminal);
      if (!o.completed) {
        merge_into(next, std::move(o).into_gss());
      } else if (o.view) {
        result = lg::absorb_vstack_same_acc_owned(std::move(result), std::move(*o.view));
      } else {
        merge_into(result, std::move(o.gss));
      }
    }
  }

  void top(const Gss& frontier, std::uint32_t w) {
    if (w >= table.action.size()) return;
    const Action* a = table.action[w].get(terminal);
    if (a == nullptr) return;
    const Gss branch = lg::isolate(frontier, w);
    switch (a->kind()) {
      case Action::Kind::Shift: {
        const auto* sh = a->as<table::act::Shift>();
        shift(branch, sh->target, sh->replace);
        return;
      }
      case Action::Kind::StackShifts:
        merge_into(result, apply_stack_shifts(branch, a->as<table::act::StackShifts>()->effects));
        return;
      case Action::Kind::ReplaceShifts:
        merge_into(result, apply_replace_shifts(branch, *a->as<table::act::ReplaceShifts>()->states));
        return;
      case Action::Kind::GuardedStackShifts: {
        const auto& effects = a->as<table::act::GuardedStackShifts>()->effects;
        const table::GuardedShiftCellIndex* cell = guarded_shift_cell(table, w, terminal);
        if (auto view = lg::try_virtual_stack(branch)) {
          merge_into(result, apply_guarded_stack_shifts_from_vstack(std::move(*view), effects, cell));
        } else {
          merge_into(result, apply_guarded_stack_shifts(branch, effects, cell));
        }
        return;
      }
      case Action::Kind::Reduce: {
        const auto* r = a->as<table::act::Reduce>();
        reduce(branch, r->nonterminal, r->length);
        return;
      }
      case Action::Kind::Skip:
        merge_into(result, branch);
        return;
      case Action::Kind::Split: {
        Gss walked = branch;
        if (advance_deterministically(table, walked, terminal)) {
          merge_into(result, std::move(walked));
          return;
        }
        const auto* sp = a->as<table::act::Split>();
        if (sp->shift) shift(branch, sp->shift->first, sp->shift->second);
        for (const auto& [lhs, n] : sp->reduces) reduce(branch, lhs, n);
        return;
      }
      case Action::Kind::Accept:
        return;
    }
  }
};

// Frontiers with more stacks than this are not checked for repeats: listing
// them would cost more than the waves it might save.
constexpr std::size_t kRepeatCheckStacks = 256;

// Folds the stacks of `gss` into `seen`; false when there are too many.
bool remember_stacks(ConcretePathMap& seen, const Gss& gss) {
  auto stacks = lg::to_stacks(gss, kRepeatCheckStacks);
  if (!stacks) return false;
  for (auto& [stack, acc] : *stacks) merge_concrete_path_accumulator(seen, std::move(stack), std::move(acc));
  return true;
}

// The stacks of `next` that `seen` does not already cover (folded into it),
// or `next` unchanged when it is too large to list.
Gss without_seen_stacks(ConcretePathMap& seen, Gss next) {
  auto stacks = lg::to_stacks(next, kRepeatCheckStacks);
  if (!stacks) return next;
  ConcreteStackList fresh;
  for (auto& [stack, acc] : *stacks) {
    if (merge_concrete_path_accumulator(seen, stack, acc)) fresh.emplace_back(std::move(stack), std::move(acc));
  }
  if (fresh.empty()) return Gss();
  if (fresh.size() == stacks->size()) return next;
  return lg::from_stacks<accumulator::TerminalsDisallowed>(fresh);
}

}  // namespace

Gss advance_nondeterministically(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  const std::uint64_t limit = reduction_turn_limit(table, gss.max_depth());
  Wave wave{table, terminal, Gss(), Gss()};
  ConcretePathMap seen;
  Gss frontier = std::move(gss);
  for (std::uint64_t n = 0; !frontier.is_empty(); ++n) {
    if (n == limit) fail_reductions_did_not_settle(terminal);
    for (std::uint32_t w : frontier.top_values()) wave.top(frontier, w);
    Gss next = std::move(wave.next);
    wave.next = Gss();
    if (!next.is_empty()) {
      if (n == 0) remember_stacks(seen, frontier);
      next = without_seen_stacks(seen, std::move(next));
    }
    frontier = std::move(next);
  }
  return std::move(wave.result);
}

}  // namespace kestrix::glr::parser
