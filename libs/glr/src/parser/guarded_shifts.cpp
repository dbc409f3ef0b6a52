// Guarded stack shifts: each effect pops and pushes only on the stacks whose
// states at given depths (0 is the top) lie in given sets.
//
// The reference method works on the GSS level and accepts every shape. For
// one effect it walks its guards by depth: pop down to the guard's depth,
// keep the stacks whose exposed state the guard admits (isolate), and so on;
// then it pops the rest of the effect's `pop` and pushes. The stacks are
// never listed one by one. A guard that lies deeper than the effect's own
// pop cannot be tested that way (the states it looks past stay in the
// result), so those guards filter the popped GSS instead: the stacks are
// split by their top states down to the deepest such guard and put back
// together above the admitted parts. Guards are taken in depth order
// whatever their stored order; the meaning of an effect is the conjunction
// of its guards, and every method here computes exactly that.
//
// Faster methods run first: small GSSes (at most 16 stacks of at most 64
// states) and a single stack of at most 64 states are handled as explicit
// stacks. The single-path view method and the predecessor remap are not
// built yet; their callers go to the reference method.
//
// Cost: the reference method does one pop and one isolate per guard and per
// admitted state, per effect. The deep-guard filter visits each distinct top
// prefix down to the deepest guard once, crossing a single-path run in one
// step; the number of prefixes it may visit is bounded, and a table whose
// guards would exceed it fails through the resource limit instead of
// exhausting memory.
#include <algorithm>
#include <string>
#include <utility>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/glr/ds/leveled_gss/isolate.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "parser/switches.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;
using table::GuardedStackShift;
using table::StackShiftGuard;
using Shifts = std::vector<GuardedStackShift>;

namespace {

constexpr std::size_t kExplicitDepth = 64;
constexpr std::size_t kExplicitStacks = 16;
constexpr std::size_t kExplicitMaxShifts = 32;
constexpr std::size_t kExplicitMaxGuards = 8;
// Prefix frames one deep-guard filter may open before it gives up.
constexpr std::size_t kMaxFilterFrames = std::size_t{1} << 16;

bool admits(const StackShiftGuard& g, std::uint32_t state) {
  return std::binary_search(g.states.begin(), g.states.end(), state);
}

// Whether every guard of the shift holds on an explicit stack (bottom
// first): the state `pop` places below the top must exist and be admitted.
bool guards_hold(const GuardedStackShift& shift, std::span<const std::uint32_t> stack) {
  for (const StackShiftGuard& g : shift.guards) {
    if (g.pop >= stack.size()) return false;
    if (!admits(g, stack[stack.size() - 1 - g.pop])) return false;
  }
  return true;
}

void apply_to_explicit(const Shifts& shifts, std::span<const std::uint32_t> stack, const TerminalsDisallowed& acc,
                       std::vector<std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>>& out) {
  for (const GuardedStackShift& s : shifts) {
    if (s.pop > stack.size() || !guards_hold(s, stack)) continue;
    std::vector<std::uint32_t> next(stack.begin(), stack.end() - s.pop);
    next.insert(next.end(), s.pushes.begin(), s.pushes.end());
    out.emplace_back(std::move(next), acc);
  }
}

// The guards in depth order (stable, so equal depths keep their order).
std::vector<const StackShiftGuard*> guards_by_depth(const GuardedStackShift& shift) {
  std::vector<const StackShiftGuard*> gs;
  gs.reserve(shift.guards.size());
  for (const StackShiftGuard& g : shift.guards) gs.push_back(&g);
  std::stable_sort(gs.begin(), gs.end(), [](const auto* a, const auto* b) { return a->pop < b->pop; });
  return gs;
}

// The stacks of g admitted by every guard, each guard's depth taken
// relative to g's tops minus `offset`. Iterative: a frame is a GSS part
// reached by removing a prefix of top states, kept with a parent link so the
// admitted parts can be rebuilt under their prefixes. Where a part is one
// linear run (a single-path view) its states are read straight from the run
// and the run is crossed in one frame, so a long stack costs one pass.
Gss filter_by_deep_guards(const Gss& g, std::span<const StackShiftGuard* const> guards, std::uint32_t offset) {
  if (guards.empty() || g.is_empty()) return g;
  const std::uint64_t deepest = guards.back()->pop - static_cast<std::uint64_t>(offset);
  if (deepest >= g.max_depth()) return Gss();  // no stack has that many states
  const auto admitted_at = [&](std::uint64_t depth, std::uint32_t state) {
    for (const StackShiftGuard* gd : guards) {
      if (gd->pop - static_cast<std::uint64_t>(offset) == depth && !admits(*gd, state)) return false;
    }
    return true;
  };
  struct Frame {
    Gss part;
    std::size_t parent;
    std::vector<std::uint32_t> removed;  // the states removed above part, top first
    std::uint64_t depth;                 // states removed above part in all
  };
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  std::vector<Frame> frames;
  frames.push_back(Frame{g, kRoot, {}, 0});
  Gss result;
  const auto rebuild = [&](Gss part, std::size_t leaf) {
    for (std::size_t f = leaf; f != kRoot; f = frames[f].parent) {
      const std::vector<std::uint32_t>& removed = frames[f].removed;
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) part = lg::push(part, *it);
    }
    merge_into(result, std::move(part));
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames.size() > kMaxFilterFrames) {
      base::fail_compilation_resource_limit("guarded stack shift guards split the stacks into more than " +
                                            std::to_string(kMaxFilterFrames) + " prefixes");
    }
    const std::uint64_t depth = frames[i].depth;
    const Gss part = frames[i].part;
    if (depth > deepest) {
      // Every guard has been tested on this prefix.
      rebuild(part, i);
      continue;
    }
    if (auto view = lg::try_virtual_stack(part)) {
      const std::uint64_t run = view->linear_len();
      const std::uint64_t k = std::min<std::uint64_t>(run, deepest - depth + 1);
      std::vector<std::uint32_t> removed;
      removed.reserve(k);
      bool ok = true;
      for (std::uint64_t j = 0; j < k && ok; ++j) {
        const std::uint32_t s = *view->state_below_top(j);
        ok = admitted_at(depth + j, s);
        removed.push_back(s);
      }
      if (!ok) continue;
      if (depth + k > deepest) {
        // The guards end within the run: the part is kept whole.
        rebuild(part, i);
        continue;
      }
      Gss below = std::move(*view).into_gss_after_popping(run);
      if (below.is_empty()) continue;
      frames.push_back(Frame{std::move(below), i, std::move(removed), depth + run});
      continue;
    }
    for (std::uint32_t s : part.top_values()) {
      if (!admitted_at(depth, s)) continue;
      Gss below = lg::pop_top_value(part, s);
      // A stack that ends here is shorter than the deepest guard needs.
      if (depth < deepest && below.is_empty()) continue;
      frames.push_back(Frame{std::move(below), i, {s}, depth + 1});
    }
  }
  return result;
}

Gss reference_one_shift(const Gss& input, const GuardedStackShift& shift) {
  const std::vector<const StackShiftGuard*> guards = guards_by_depth(shift);
  Gss cur = input;
  std::uint32_t reached = 0;
  std::size_t k = 0;
  // Guards within the popped part: pop down to each and isolate.
  for (; k < guards.size() && guards[k]->pop < shift.pop; ++k) {
    const StackShiftGuard& g = *guards[k];
    cur = lg::popn(cur, g.pop - reached);
    if (cur.is_empty()) return Gss();
    Gss kept;
    for (std::uint32_t s : g.states) merge_into(kept, lg::isolate(cur, s));
    if (kept.is_empty()) return Gss();
    cur = std::move(kept);
    reached = g.pop;
  }
  cur = lg::popn(cur, shift.pop - reached);
  if (cur.is_empty()) return Gss();
  // Guards at or below the pop look at states the result keeps.
  cur = filter_by_deep_guards(cur, std::span(guards).subspan(k), shift.pop);
  if (cur.is_empty()) return Gss();
  return push_states(std::move(cur), shift.pushes);
}

Gss apply_reference(const Gss& gss, const Shifts& shifts) {
  Gss result;
  for (const GuardedStackShift& shift : shifts) merge_into(result, reference_one_shift(gss, shift));
  return result;
}

std::optional<Gss> apply_to_small_gss(const Gss& gss, const Shifts& shifts) {
  if (gss.max_depth() > kExplicitDepth || shifts.size() > kExplicitMaxShifts) return std::nullopt;
  for (const GuardedStackShift& s : shifts) {
    if (s.guards.size() > kExplicitMaxGuards) return std::nullopt;
  }
  auto stacks = lg::to_stacks(gss, kExplicitStacks);
  if (!stacks) return std::nullopt;
  std::vector<std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>> out;
  for (const auto& [stack, acc] : *stacks) apply_to_explicit(shifts, stack, acc, out);
  return lg::from_stacks<TerminalsDisallowed>(out);
}

std::optional<Gss> apply_to_single_stack(const Gss& gss, const Shifts& shifts) {
  auto one = lg::try_single_stack_bounded(gss, kExplicitDepth);
  if (!one) return std::nullopt;
  std::vector<std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>> out;
  apply_to_explicit(shifts, one->states, one->acc, out);
  return lg::from_stacks<TerminalsDisallowed>(out);
}

}  // namespace

std::optional<Gss> apply_guarded_stack_shifts_fast(const Gss& gss, const Shifts& shifts,
                                                   const table::GuardedShiftCellIndex* /*cell*/) {
  if (auto r = apply_to_small_gss(gss, shifts)) return r;
  if (guarded_stack_to_stacks_fallback_disabled()) return std::nullopt;
  return apply_to_single_stack(gss, shifts);
}

Gss apply_guarded_stack_shifts(Gss gss, const Shifts& shifts, const table::GuardedShiftCellIndex* cell) {
  if (shifts.empty() || gss.is_empty()) return Gss();
  if (auto r = apply_guarded_stack_shifts_fast(gss, shifts, cell)) return std::move(*r);
  return apply_reference(gss, shifts);
}

Gss apply_guarded_stack_shifts_from_vstack(VStack view, const Shifts& shifts,
                                           const table::GuardedShiftCellIndex* cell) {
  return apply_guarded_stack_shifts(std::move(view).into_gss(), shifts, cell);
}

bool stack_may_apply_guarded_shifts(const Gss& gss, const Shifts& shifts) {
  if (auto view = lg::try_virtual_stack(gss); view && view->reaches_bottom()) {
    // One stack: read the guarded states straight from the view.
    const std::size_t len = view->linear_len();
    for (const GuardedStackShift& s : shifts) {
      if (s.pop > len) continue;
      bool ok = true;
      for (const StackShiftGuard& g : s.guards) {
        auto st = g.pop < len ? view->state_below_top(g.pop) : std::nullopt;
        if (!st || !admits(g, *st)) {
          ok = false;
          break;
        }
      }
      if (ok) return true;
    }
    return false;
  }
  return !apply_guarded_stack_shifts(gss, shifts, nullptr).is_empty();
}

std::optional<VStack> single_concrete_path_as_vstack(const Gss& gss) {
  auto one = lg::try_single_stack_bounded(gss, kExplicitDepth);
  if (!one) return std::nullopt;
  return lg::try_virtual_stack(lg::from_single_stack<TerminalsDisallowed>(std::move(one->states), std::move(one->acc)));
}

}  // namespace kestrix::glr::parser
