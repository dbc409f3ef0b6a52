// Self-checks of the GLR step.
//
// What it computes: (1) the successor of a GSS on one terminal by the
// plainest possible method, taking the input apart into explicit stacks and
// running each through the LR automaton one action at a time, and compares
// it with the step's result; (2) the union of stepping each input stack
// alone, compared with stepping the whole GSS.
// When it applies: only when switched on (advance_assertion_flags), or when
// a test calls it, and only for tables without control terminals (a closed
// GSS is not the plain successor of its input).
// Cost: every stack explicitly, ordered maps keyed by whole stacks, and for
// distributivity one full step per stack; at most 4096 stacks anywhere.
// What is tricky: unit-reduction cycles end only because the concrete-path
// map reports no change for a stack it already holds with a covering
// accumulator; a table whose reductions keep pushing new states would
// still never end, so the reference counts its turns and fails through the
// resource limit, as the step itself does.
#include "kestrix/glr/parser/self_checks.h"

#include <deque>
#include <string>

#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "parser/concrete_paths.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using table::Action;

namespace {

// Explicit stacks the reference may take off its queue, and how far a stack
// may grow past the input's depth and the number of states, before it
// decides the table's reductions do not settle; real steps stay far below
// both (a chain of reductions on one terminal that grows a stack by more
// than the number of states repeats a state pushing forever).
constexpr std::size_t kMaxReferenceTurns = std::size_t{1} << 16;
constexpr std::size_t kReferenceGrowthSlack = 64;

ConcreteStackList listed_stacks(const Gss& gss) {
  auto stacks = lg::to_stacks(gss, kMaxConcreteStacks);
  if (!stacks) base::fail_internal_invariant("stack enumeration exceeded explicit limit");
  return std::move(*stacks);
}

bool guard_holds(const ConcreteStack& x, const table::StackShiftGuard& g) {
  if (g.pop >= x.size()) return false;
  const std::uint32_t s = x[x.size() - 1 - g.pop];
  return std::binary_search(g.states.begin(), g.states.end(), s);
}

Gss concrete_reference(const GLRTable& table, const Gss& input, std::uint32_t t) {
  ConcretePathMap seen;
  std::deque<ConcreteStack> queue;
  for (auto& [stack, acc] : listed_stacks(input)) {
    ConcreteStack copy = stack;
    if (merge_concrete_path_accumulator(seen, std::move(copy), std::move(acc))) queue.push_back(std::move(stack));
  }
  ConcretePathMap successors;
  const std::size_t max_len = std::size_t{input.max_depth()} + table.num_states + kReferenceGrowthSlack;
  std::size_t turns = 0;
  while (!queue.empty()) {
    if (++turns > kMaxReferenceTurns || queue.front().size() > max_len) {
      base::fail_compilation_resource_limit("parser reductions did not settle on terminal " + std::to_string(t));
    }
    const ConcreteStack x = std::move(queue.front());
    queue.pop_front();
    // The accumulator as it stands now: a later fold may have grown it.
    const TerminalsDisallowed a = seen.at(x);
    if (x.empty() || x.back() >= table.action.size()) continue;
    const std::uint32_t y = x.back();
    const Action* act = table.action[y].get(t);
    if (act == nullptr) continue;
    const auto record = [&](std::uint32_t n, std::span<const std::uint32_t> pushes) {
      if (auto r = apply_concrete_stack_effect(x, n, pushes)) merge_concrete_path_accumulator(successors, std::move(*r), a);
    };
    const auto reduce = [&](std::uint32_t lhs, std::uint32_t n) {
      enqueue_concrete_reduction(table.goto_, x, a, lhs, n, seen, queue);
    };
    switch (act->kind()) {
      case Action::Kind::Shift: {
        const auto* sh = act->as<table::act::Shift>();
        const std::uint32_t g[1] = {sh->target};
        record(sh->replace ? 1 : 0, g);
        break;
      }
      case Action::Kind::StackShifts:
        for (const table::StackShift& e : act->as<table::act::StackShifts>()->effects) record(e.pop, e.pushes);
        break;
      case Action::Kind::GuardedStackShifts:
        for (const table::GuardedStackShift& e : act->as<table::act::GuardedStackShifts>()->effects) {
          if (std::all_of(e.guards.begin(), e.guards.end(), [&](const auto& g) { return guard_holds(x, g); })) {
            record(e.pop, e.pushes);
          }
        }
        break;
      case Action::Kind::Reduce: {
        const auto* r = act->as<table::act::Reduce>();
        reduce(r->nonterminal, r->length);
        break;
      }
      case Action::Kind::Split: {
        const auto* sp = act->as<table::act::Split>();
        if (sp->shift) {
          // A replacing shift replaces, forwarded or not: every path of the
          // step gives it that one meaning, and so does the reference.
          const auto [target, replace] = *sp->shift;
          const std::uint32_t g[1] = {target};
          record(replace ? 1 : 0, g);
        }
        for (const auto& [lhs, n] : sp->reduces) reduce(lhs, n);
        break;
      }
      case Action::Kind::ReplaceShifts:
        for (std::uint32_t g : *act->as<table::act::ReplaceShifts>()->states) {
          const std::uint32_t one[1] = {g};
          record(1, one);
        }
        break;
      case Action::Kind::Skip:
        merge_concrete_path_accumulator(successors, x, a);
        break;
      case Action::Kind::Accept:
        break;
    }
  }
  if (successors.empty()) return Gss();
  const ConcreteStackList pairs(successors.begin(), successors.end());
  return lg::from_stacks<TerminalsDisallowed>(pairs);
}

[[noreturn]] void mismatch(std::string head, const ConcreteStackList& left, const ConcreteStackList& right) {
  base::fail_internal_invariant(std::move(head) + "\n  left: " + concrete_stack_list_text(left) +
                                "\n  right: " + concrete_stack_list_text(right));
}

}  // namespace

std::uint8_t advance_assertion_flags() {
  static const std::uint8_t flags = [] {
    std::uint8_t f = 0;
    if (env_flag_enabled("KESTRIX_ASSERT_ADVANCE_DISTRIBUTIVITY")) f |= kAssertAdvanceDistributivity;
    if (env_flag_enabled("KESTRIX_ASSERT_ADVANCE_FAST_PATH_EQUIVALENCE")) f |= kAssertAdvanceFastPathEquivalence;
    return f;
  }();
  return flags;
}

void assert_advance_matches_concrete_reference(const GLRTable& table, const Gss& input, std::uint32_t terminal,
                                               const Gss& result) {
  const Gss reference = concrete_reference(table, input, terminal);
  const ConcreteStackList got = normalized_concrete_stacks(result);
  const ConcreteStackList want = normalized_concrete_stacks(reference);
  if (concrete_stack_lists_equal(got, want)) return;
  mismatch("parser fast-path advance mismatch for terminal " + std::to_string(terminal) +
               ": construction=" + table::to_string(table.construction) +
               " before=" + concrete_stack_list_text(normalized_concrete_stacks(input)),
           got, want);
}

void assert_advance_distributes_over_concrete_paths(const GLRTable& table, const Gss& input, std::uint32_t terminal,
                                                    const Gss& result) {
  const ConcreteStackList stacks = listed_stacks(input);
  if (stacks.size() < 2) return;
  Gss united;
  for (const auto& [stack, acc] : stacks) {
    merge_into(united, advance_stacks_core(table, lg::from_single_stack<TerminalsDisallowed>(stack, acc), terminal));
  }
  const ConcreteStackList got = normalized_concrete_stacks(result);
  const ConcreteStackList want = normalized_concrete_stacks(united);
  if (concrete_stack_lists_equal(got, want)) return;
  mismatch("parser advance is not distributive over GSS path union for terminal " + std::to_string(terminal) +
               ": construction=" + table::to_string(table.construction) +
               " before=" + concrete_stack_list_text(normalized_concrete_stacks(input)),
           got, want);
}

void run_advance_self_checks(std::uint8_t flags, const GLRTable& table, const Gss& input, std::uint32_t terminal,
                             const Gss& result) {
  if (flags == 0 || !table.control_terminals.empty()) return;
  if ((flags & kAssertAdvanceFastPathEquivalence) != 0) {
    assert_advance_matches_concrete_reference(table, input, terminal, result);
  }
  if ((flags & kAssertAdvanceDistributivity) != 0) {
    assert_advance_distributes_over_concrete_paths(table, input, terminal, result);
  }
}

}  // namespace kestrix::glr::parser
