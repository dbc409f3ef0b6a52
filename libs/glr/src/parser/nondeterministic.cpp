// The general advance, wave by wave over the whole GSS.
//
// Each wave splits the frontier by top state. Shifts, stack effects and Skip
// put their stacks into the result; reductions pop on the GSS level and, for
// each exposed state with a goto entry, push the target, and those stacks
// form the next wave, advanced again on the same terminal. Stacks whose top
// has no action (or Accept) end. A replacing shift always replaces, on this
// path as on every other.
//
// The number of waves is bounded: a table whose reductions never settle (a
// goto cycle, or empty reductions that keep pushing) fails through the
// resource limit instead of hanging.
#include <string>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/isolate.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "parser/effects.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using table::Action;

namespace {

Gss shifted(const Gss& stacks, std::uint32_t target, bool replace) {
  return lg::push(replace ? lg::popn(stacks, 1) : stacks, target);
}

void reduce_into(const GLRTable& table, const Gss& stacks, std::uint32_t nt, std::uint32_t n, Gss& next) {
  const Gss popped = lg::popn(stacks, n);
  for (std::uint32_t s : popped.top_values()) {
    if (s >= table.goto_.size()) continue;
    const table::GotoEntry* g = table.goto_[s].get(nt);
    if (g == nullptr) continue;
    merge_into(next, shifted(lg::isolate(popped, s), g->target, g->replace));
  }
}

}  // namespace

Gss advance_nondeterministically(const GLRTable& table, Gss gss, std::uint32_t terminal) {
  const std::uint64_t limit = 64 * (static_cast<std::uint64_t>(gss.max_depth()) + table.num_states) + 64;
  Gss result;
  Gss frontier = std::move(gss);
  for (std::uint64_t wave = 0; !frontier.is_empty(); ++wave) {
    if (wave == limit) {
      base::fail_compilation_resource_limit("parser reductions did not settle on terminal " + std::to_string(terminal));
    }
    Gss next;
    for (std::uint32_t s : frontier.top_values()) {
      if (s >= table.action.size()) continue;
      const Action* a = table.action[s].get(terminal);
      if (a == nullptr) continue;
      const Gss stacks = lg::isolate(frontier, s);
      switch (a->kind()) {
        case Action::Kind::Shift: {
          const auto* sh = a->as<table::act::Shift>();
          merge_into(result, shifted(stacks, sh->target, sh->replace));
          break;
        }
        case Action::Kind::StackShifts:
          merge_into(result, detail::apply_stack_shifts(stacks, a->as<table::act::StackShifts>()->effects));
          break;
        case Action::Kind::GuardedStackShifts:
          merge_into(result,
                     detail::apply_guarded_stack_shifts(stacks, a->as<table::act::GuardedStackShifts>()->effects));
          break;
        case Action::Kind::ReplaceShifts:
          merge_into(result, detail::apply_replace_shifts(stacks, *a->as<table::act::ReplaceShifts>()->states));
          break;
        case Action::Kind::Skip:
          merge_into(result, stacks);
          break;
        case Action::Kind::Reduce: {
          const auto* r = a->as<table::act::Reduce>();
          reduce_into(table, stacks, r->nonterminal, r->length, next);
          break;
        }
        case Action::Kind::Split: {
          const auto* sp = a->as<table::act::Split>();
          if (sp->shift) merge_into(result, shifted(stacks, sp->shift->first, sp->shift->second));
          for (const auto& [nt, n] : sp->reduces) reduce_into(table, stacks, nt, n, next);
          break;
        }
        case Action::Kind::Accept:
          break;
      }
    }
    frontier = std::move(next);
  }
  return result;
}

}  // namespace kestrix::glr::parser
