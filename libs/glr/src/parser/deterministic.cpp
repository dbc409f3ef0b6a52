// The deterministic advance: most steps of a real parse see one stack whose
// top action is a single shift or reduction. The walk copies that stack out
// (at most kMaxWalkStates states), runs its reductions on the plain vector
// without building GSS nodes, and turns the result back into a GSS once.
//
// It stops, handing back the point reached, where it does not decide: a top
// without action, Accept, or a Split one of whose reduce branches does not
// finish deterministically on its own. A reduction that finds no goto entry
// kills the one stack (the empty GSS). The walk is bounded: a table whose
// reductions never reach a shift (a cycle of gotos, or empty reductions
// that keep pushing) fails through the resource limit instead of hanging.
#include <optional>
#include <vector>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "parser/effects.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using table::Action;
using Stack = std::vector<std::uint32_t>;

namespace {

constexpr std::size_t kMaxWalkStates = 64;
constexpr std::size_t kMaxWalkTurns = 1u << 16;

enum class Exit { Completed, Stopped };

struct Walk {
  const GLRTable& table;
  std::uint32_t terminal;
  const TerminalsDisallowed& acc;
  std::size_t turns = 0;

  Gss as_gss(Stack stack) const { return lg::from_single_stack<TerminalsDisallowed>(std::move(stack), acc); }

  void count_turn() {
    if (++turns > kMaxWalkTurns) {
      base::fail_compilation_resource_limit("parser reductions did not settle on terminal " + std::to_string(terminal));
    }
  }

  // Pops n states and applies the goto of the exposed state; false when the
  // stack dies (it cannot pop n states, or the exposed state has no entry).
  bool reduce(Stack& stack, std::uint32_t nt, std::uint32_t n) const {
    if (n >= stack.size()) return false;
    stack.resize(stack.size() - n);
    const std::uint32_t s = stack.back();
    if (s >= table.goto_.size()) return false;
    const table::GotoEntry* g = table.goto_[s].get(nt);
    if (g == nullptr) return false;
    if (g->replace) stack.pop_back();
    stack.push_back(g->target);
    return true;
  }

  // The Split's full successor when every reduce branch completes on its
  // own walk; none as soon as one does not.
  std::optional<Gss> finish_split(const Stack& stack, const table::act::Split& split) {
    Gss result;
    if (split.shift) {
      Stack s = stack;
      if (split.shift->second) s.pop_back();
      s.push_back(split.shift->first);
      result = as_gss(std::move(s));
    }
    for (const auto& [nt, n] : split.reduces) {
      Stack s = stack;
      if (!reduce(s, nt, n)) return std::nullopt;
      Gss out;
      if (run(std::move(s), out, /*finish_splits=*/false) != Exit::Completed) return std::nullopt;
      merge_into(result, std::move(out));
    }
    return result;
  }

  Exit run(Stack stack, Gss& out, bool finish_splits) {
    while (true) {
      count_turn();
      if (stack.empty() || stack.back() >= table.action.size()) {
        out = as_gss(std::move(stack));
        return Exit::Stopped;
      }
      const Action* a = table.action[stack.back()].get(terminal);
      if (a == nullptr) {
        out = as_gss(std::move(stack));
        return Exit::Stopped;
      }
      switch (a->kind()) {
        case Action::Kind::Shift: {
          const auto* sh = a->as<table::act::Shift>();
          if (sh->replace) stack.pop_back();
          stack.push_back(sh->target);
          out = as_gss(std::move(stack));
          return Exit::Completed;
        }
        case Action::Kind::StackShifts:
          out = detail::apply_stack_shifts(as_gss(std::move(stack)), a->as<table::act::StackShifts>()->effects);
          return Exit::Completed;
        case Action::Kind::GuardedStackShifts:
          out = detail::apply_guarded_stack_shifts(as_gss(std::move(stack)),
                                                   a->as<table::act::GuardedStackShifts>()->effects);
          return Exit::Completed;
        case Action::Kind::ReplaceShifts:
          out = detail::apply_replace_shifts(as_gss(std::move(stack)), *a->as<table::act::ReplaceShifts>()->states);
          return Exit::Completed;
        case Action::Kind::Skip:
          out = as_gss(std::move(stack));
          return Exit::Completed;
        case Action::Kind::Split: {
          const auto* sp = a->as<table::act::Split>();
          if (finish_splits && !sp->accept) {
            if (auto r = finish_split(stack, *sp)) {
              out = std::move(*r);
              return Exit::Completed;
            }
          }
          out = as_gss(std::move(stack));
          return Exit::Stopped;
        }
        case Action::Kind::Accept:
          out = as_gss(std::move(stack));
          return Exit::Stopped;
        case Action::Kind::Reduce: {
          const auto* r = a->as<table::act::Reduce>();
          if (!reduce(stack, r->nonterminal, r->length)) {
            out = Gss();
            return Exit::Stopped;
          }
          break;
        }
      }
    }
  }
};

}  // namespace

bool advance_deterministically(const GLRTable& table, Gss& gss, std::uint32_t terminal) {
  auto path = lg::single_path_top_first_and_acc(gss);
  if (!path || path->first.size() > kMaxWalkStates) return false;
  Stack stack(path->first.rbegin(), path->first.rend());
  Walk walk{table, terminal, path->second};
  Gss out;
  const Exit exit = walk.run(std::move(stack), out, /*finish_splits=*/true);
  gss = std::move(out);
  return exit == Exit::Completed;
}

}  // namespace kestrix::glr::parser
