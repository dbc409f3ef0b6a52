// The deterministic advance: most steps of a real parse see one stack whose
// top action is a single shift or reduction. The walk runs on a single-path
// view of the GSS (the pending top, the view's own run and the runs of the
// segments below it, down to the first node where stacks branch): pops cut
// the view, pushes and goto replacements go to its pending top, and the view
// becomes a GSS once, at the end. A GSS that is one stack but has no view
// (a branch root) is taken as an explicit stack of at most 64 states.
//
// It stops, handing back the point reached, where it does not decide: a top
// without action, Accept, or a Split one of whose reduce branches does not
// finish on its own. A reduction that pops down to or below the branching
// node applies its gotos at the top level of what the pop left and goes on
// when that is again a single path. A reduction that finds no goto entry
// kills the one stack (the empty GSS).
//
// The walk is bounded: a table whose reductions never reach a shift (a
// cycle of gotos, or empty reductions that keep pushing) fails through the
// resource limit instead of hanging. The turn counter is shared by the walks
// that finish a Split, so nesting cannot multiply the bound.
#include <utility>
#include <vector>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/ds/leveled_gss/absorb.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using table::Action;

Gss Outcome::into_gss() && {
  if (view) return std::move(*view).into_gss();
  return std::move(gss);
}

namespace {

Outcome stopped(VStack v) { return Outcome{std::move(v), Gss(), false}; }
Outcome stopped(Gss g) { return Outcome{std::nullopt, std::move(g), false}; }
Outcome completed(VStack v) { return Outcome{std::move(v), Gss(), true}; }
Outcome completed(Gss g) { return Outcome{std::nullopt, std::move(g), true}; }

// Applies a goto entry to the view's top: push, or take its place.
void apply_goto(VStack& v, std::uint32_t target, bool replace) {
  if (replace) {
    v.replace_top(target);
  } else {
    v.push(target);
  }
}

struct Walker {
  const GLRTable& table;
  std::uint32_t terminal;
  std::uint64_t limit;
  std::uint64_t turns = 0;

  void count_turn() {
    if (++turns > limit) fail_reductions_did_not_settle(terminal);
  }

  // finish_splits: try to finish a Split on the view (the caller's walk);
  // the raw walk stops at every Split.
  Outcome run(VStack v, bool finish_splits) {
    while (true) {
      count_turn();
      const std::optional<std::uint32_t> u = v.top();
      const Action* a = (u && *u < table.action.size()) ? table.action[*u].get(terminal) : nullptr;
      if (a == nullptr) return stopped(std::move(v));
      switch (a->kind()) {
        case Action::Kind::Shift: {
          const auto* sh = a->as<table::act::Shift>();
          apply_goto(v, sh->target, sh->replace);
          return completed(std::move(v));
        }
        case Action::Kind::StackShifts:
          return completed(apply_stack_shifts(std::move(v).into_gss(), a->as<table::act::StackShifts>()->effects));
        case Action::Kind::GuardedStackShifts:
          return completed(apply_guarded_stack_shifts_from_vstack(
              std::move(v), a->as<table::act::GuardedStackShifts>()->effects,
              guarded_shift_cell(table, *u, terminal)));
        case Action::Kind::ReplaceShifts:
          return completed(apply_replace_shifts(std::move(v).into_gss(), *a->as<table::act::ReplaceShifts>()->states));
        case Action::Kind::Skip:
          return completed(std::move(v));
        case Action::Kind::Split: {
          const auto* sp = a->as<table::act::Split>();
          if (finish_splits && !sp->accept) {
            if (auto r = split(v, sp->shift, sp->reduces)) return completed(std::move(*r));
          }
          return stopped(std::move(v));
        }
        case Action::Kind::Accept:
          return stopped(std::move(v));
        case Action::Kind::Reduce: {
          const auto* r = a->as<table::act::Reduce>();
          if (r->length >= v.linear_len()) {
            // The pop reaches the branching node (or the bottom).
            Gss popped = std::move(v).into_gss_after_popping(r->length);
            std::vector<PureShift> records;
            for (std::uint32_t s : popped.top_values()) {
              const table::GotoEntry* g = s < table.goto_.size() ? table.goto_[s].get(r->nonterminal) : nullptr;
              if (g != nullptr) records.push_back(PureShift{s, g->target, g->replace});
            }
            Gss rebuilt = rebuild_floor_cross_from_shifts(std::move(popped), std::move(records));
            auto next = lg::try_virtual_stack(rebuilt);
            if (!next) return stopped(std::move(rebuilt));
            v = std::move(*next);
            break;
          }
          v.pop(r->length);
          const std::optional<std::uint32_t> s = v.top();
          const table::GotoEntry* g = (s && *s < table.goto_.size()) ? table.goto_[*s].get(r->nonterminal) : nullptr;
          if (g == nullptr) return stopped(Gss());
          apply_goto(v, g->target, g->replace);
          break;
        }
      }
    }
  }

  std::optional<Gss> split(const VStack& v, const std::optional<table::ShiftTarget>& shift,
                           const std::vector<table::ReduceEntry>& reduces) {
    Gss result;
    if (shift) {
      VStack s = v;
      apply_goto(s, shift->first, shift->second);
      result = std::move(s).into_gss();
    }
    for (const auto& [nt, n] : reduces) {
      VStack b = v;
      if (b.pop(n) != 0) return std::nullopt;
      const std::optional<std::uint32_t> s = b.top();
      const table::GotoEntry* g = (s && *s < table.goto_.size()) ? table.goto_[*s].get(nt) : nullptr;
      if (g == nullptr) return std::nullopt;
      apply_goto(b, g->target, g->replace);
      Outcome o = run(std::move(b), /*finish_splits=*/false);
      if (!o.completed) return std::nullopt;
      if (o.view) {
        result = lg::absorb_vstack_same_acc_owned(std::move(result), std::move(*o.view));
      } else {
        merge_into(result, std::move(o.gss));
      }
    }
    return result;
  }
};

Walker walker_for(const GLRTable& table, std::uint32_t terminal, std::uint64_t depth) {
  return Walker{table, terminal, reduction_turn_limit(table, depth)};
}

// The longest stack the view stands for.
std::uint64_t view_depth(const VStack& v) { return v.linear_len() + v.floor().general().max_depth; }

}  // namespace

bool advance_deterministically(const GLRTable& table, Gss& gss, std::uint32_t terminal) {
  auto v = lg::try_virtual_stack(gss);
  if (!v) v = single_concrete_path_as_vstack(gss);
  if (!v) return false;
  Walker w = walker_for(table, terminal, gss.max_depth());
  Outcome o = w.run(std::move(*v), /*finish_splits=*/true);
  gss = std::move(o).into_gss();
  return o.completed;
}

Outcome advance_deterministically_from_vstack_raw(const GLRTable& table, VStack view, std::uint32_t terminal) {
  Walker w = walker_for(table, terminal, view_depth(view));
  return w.run(std::move(view), /*finish_splits=*/false);
}

std::optional<Gss> advance_split_from_vstack(const GLRTable& table, const VStack& view, std::uint32_t terminal,
                                             const std::optional<table::ShiftTarget>& shift,
                                             const std::vector<table::ReduceEntry>& reduces) {
  Walker w = walker_for(table, terminal, view_depth(view));
  return w.split(view, shift, reduces);
}

Outcome advance_reduce_branch(const GLRTable& table, Gss gss, std::uint32_t target, bool replace,
                              std::uint32_t terminal) {
  if (auto v = lg::try_virtual_stack(gss)) {
    apply_goto(*v, target, replace);
    return advance_deterministically_from_vstack_raw(table, std::move(*v), terminal);
  }
  Gss r = lg::push(replace ? lg::popn(gss, 1) : gss, target);
  const bool done = advance_deterministically(table, r, terminal);
  return Outcome{std::nullopt, std::move(r), done};
}

}  // namespace kestrix::glr::parser
