// Stack effects on a whole GSS.
//
// Plain effects work on the GSS level: one pop per effect and a chain of
// pushes, merged. Guarded effects need the states below the top, so they
// go stack by stack over an explicit list of the stacks; a GSS with more
// stacks than the list bound fails through the resource limit instead of
// exhausting memory.
#include <string>
#include <utility>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "parser/effects.h"

namespace kestrix::glr::parser::detail {

namespace lg = ds::leveled_gss;

namespace {
constexpr std::size_t kMaxExplicitStacks = 4096;
}

Gss apply_stack_shifts(const Gss& gss, const std::vector<table::StackShift>& effects) {
  Gss result;
  for (const table::StackShift& e : effects) {
    merge_into(result, push_states(lg::popn(gss, e.pop), e.pushes));
  }
  return result;
}

Gss apply_replace_shifts(const Gss& gss, const std::vector<std::uint32_t>& targets) {
  const Gss popped = lg::popn(gss, 1);
  Gss result;
  for (std::uint32_t t : targets) merge_into(result, lg::push(popped, t));
  return result;
}

Gss apply_guarded_stack_shifts(const Gss& gss, const std::vector<table::GuardedStackShift>& effects) {
  auto stacks = lg::to_stacks(gss, kMaxExplicitStacks);
  if (!stacks) {
    base::fail_compilation_resource_limit("guarded stack shifts over more than " + std::to_string(kMaxExplicitStacks) +
                                          " stacks");
  }
  std::vector<std::pair<std::vector<std::uint32_t>, accumulator::TerminalsDisallowed>> out;
  for (const auto& [stack, acc] : *stacks) {
    for (const table::GuardedStackShift& e : effects) {
      bool admitted = e.pop <= stack.size();
      for (const table::StackShiftGuard& g : e.guards) {
        if (!admitted) break;
        if (g.pop >= stack.size()) {
          admitted = false;
          break;
        }
        const std::uint32_t s = stack[stack.size() - 1 - g.pop];
        admitted = std::binary_search(g.states.begin(), g.states.end(), s);
      }
      if (!admitted) continue;
      std::vector<std::uint32_t> next(stack.begin(), stack.end() - e.pop);
      next.insert(next.end(), e.pushes.begin(), e.pushes.end());
      out.emplace_back(std::move(next), acc);
    }
  }
  return lg::from_stacks<accumulator::TerminalsDisallowed>(out);
}

}  // namespace kestrix::glr::parser::detail
