// Pure frontier shifts and isolated reductions: small building blocks of the
// step.
//
// A pure shift rewrites only the top of a stack (push one state, or replace
// the top by one). When every top state of a GSS has either no action or a
// pure shift, the whole step is one top-level rewrite of the GSS, no walk
// below the tops. A replacing shift replaces on every path of the step,
// whether or not the table lists its cell as forwarded: one meaning per
// action keeps every path equal to the explicit reference.
//
// A reduction pops its length and continues from each exposed state with
// that state's goto; the helpers here split the popped GSS by exposed state
// and pair each part with its goto entry. The fan-out collapse answers a
// reduction on one top state whose 2 to 8 branches all lead to the same
// successor without building their union.
#include <algorithm>
#include <utility>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/isolate.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/shifts.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using table::Action;

namespace {

// The pure form of an action with its stored replace flag.
std::optional<std::pair<std::uint32_t, bool>> pure_form(const Action& a) {
  switch (a.kind()) {
    case Action::Kind::Shift: {
      const auto* sh = a.as<table::act::Shift>();
      return std::pair{sh->target, sh->replace};
    }
    case Action::Kind::StackShifts: {
      const auto& effects = a.as<table::act::StackShifts>()->effects;
      if (effects.size() != 1 || effects[0].pushes.size() != 1 || effects[0].pop > 1) return std::nullopt;
      return std::pair{effects[0].pushes[0], effects[0].pop == 1};
    }
    case Action::Kind::ReplaceShifts: {
      const auto& targets = *a.as<table::act::ReplaceShifts>()->states;
      if (targets.size() != 1) return std::nullopt;
      return std::pair{targets[0], true};
    }
    default:
      return std::nullopt;
  }
}

const table::GotoEntry* goto_entry(std::span<const table::GotoRow> rows, std::uint32_t state, std::uint32_t lhs) {
  return state < rows.size() ? rows[state].get(lhs) : nullptr;
}

}  // namespace

std::optional<Gss> advance_pure_frontier_shifts(std::span<const table::ActionRow> rows, const Gss& gss,
                                                std::uint32_t terminal) {
  const lg::TopKeys tops = gss.top_values();
  if (tops.size() < 2) return std::nullopt;
  absl::InlinedVector<PureShift, 8> list;
  for (std::uint32_t s : tops) {
    const Action* a = s < rows.size() ? rows[s].get(terminal) : nullptr;
    if (a == nullptr) continue;
    auto p = pure_form(*a);
    if (!p) return std::nullopt;
    list.push_back(PureShift{s, p->first, p->second});
  }
  if (list.empty()) return std::nullopt;
  const std::span<const PureShift> shifts(list.data(), list.size());
  if (auto r = lg::try_apply_selective_top_pure_shifts(gss, shifts)) return r;
  return lg::apply_top_pure_shifts(gss, shifts);
}

std::optional<std::pair<std::uint32_t, bool>> effective_pure_frontier_shift(const GLRTable& /*table*/,
                                                                            std::uint32_t /*state*/,
                                                                            std::uint32_t /*terminal*/,
                                                                            const Action& action) {
  return pure_form(action);
}

ReduceSources reduce_sources_from_isolated(const Gss& gss, std::uint32_t pop_len) {
  ReduceSources out;
  const Gss popped = lg::popn(gss, pop_len);
  if (popped.is_empty()) return out;
  if (auto v = lg::single_top_value(popped)) {
    out.emplace_back(*v, lg::isolate(popped, *v));
    return out;
  }
  for (std::uint32_t e : popped.top_values()) out.emplace_back(e, lg::isolate(popped, e));
  return out;
}

ReduceBranches reduce_branches_from_isolated(std::span<const table::GotoRow> goto_rows, const Gss& gss,
                                             std::uint32_t lhs, std::uint32_t pop_len) {
  ReduceBranches out;
  if (auto view = lg::try_virtual_stack(gss)) {
    if (view->pop(pop_len) == 0) {
      if (auto e = view->top()) {
        if (const table::GotoEntry* g = goto_entry(goto_rows, *e, lhs)) {
          out.push_back(ReduceBranch{std::move(*view).into_gss(), g->target, g->replace});
          return out;
        }
      }
    }
  }
  for (auto& [e, part] : reduce_sources_from_isolated(gss, pop_len)) {
    if (const table::GotoEntry* g = goto_entry(goto_rows, e, lhs)) {
      out.push_back(ReduceBranch{std::move(part), g->target, g->replace});
    }
  }
  return out;
}

Gss rebuild_floor_cross_from_shifts(Gss floor, std::vector<PureShift> shifts) {
  if (shifts.empty()) return Gss();
  const bool any_replace = std::any_of(shifts.begin(), shifts.end(), [](const PureShift& s) { return s.replace; });
  if (any_replace) return lg::apply_top_pure_shifts(floor, std::span<const PureShift>(shifts));
  std::vector<lg::RemapPair> pairs;
  pairs.reserve(shifts.size());
  for (const PureShift& s : shifts) pairs.emplace_back(s.source, s.target);
  return lg::remap_top_values_owned(std::move(floor), pairs);
}

std::optional<Gss> try_collapse_small_reduce_fanout(const GLRTable& table, const Gss& gss, std::uint32_t terminal) {
  if (lg::try_virtual_stack(gss)) return std::nullopt;
  const auto s = lg::single_exclusive_top_value(gss);
  if (!s || *s >= table.action.size()) return std::nullopt;
  const Action* a = table.action[*s].get(terminal);
  if (a == nullptr || a->kind() != Action::Kind::Reduce) return std::nullopt;
  const auto* r = a->as<table::act::Reduce>();
  ReduceBranches branches = reduce_branches_from_isolated(table.goto_, gss, r->nonterminal, r->length);
  if (branches.size() < 2 || branches.size() > 8) return std::nullopt;
  std::optional<Gss> first;
  for (ReduceBranch& b : branches) {
    Outcome o = advance_reduce_branch(table, std::move(b.stacks), b.target, b.replace, terminal);
    if (!o.completed) return std::nullopt;
    Gss g = std::move(o).into_gss();
    if (g.is_empty()) return std::nullopt;
    if (!first) {
      first = std::move(g);
    } else if (!(g == *first)) {
      return std::nullopt;
    }
  }
  return first;
}

}  // namespace kestrix::glr::parser
