// Stack effects on a whole GSS: StackShifts (pop, then push a sequence),
// ReplaceShifts (replace the top) and pushing several sequences at once.
//
// Each operation first tries the single-path view of the GSS, where popping
// is a cut of the shared run and every pushed branch rests on one popped
// base; then, for StackShifts, the GSS as one explicit stack of at most 64
// states; last the general method on the GSS level, which pops each distinct
// pop count once and builds a shared top suffix of the pushed sequences once.
// Every method gives the same stacks; they differ only in what they build.
// Effects whose pop exceeds a stack drop that stack; nothing here fails.
#include <algorithm>
#include <utility>

// The parser header first: it brings the table header in before the GSS
// headers (see the note there).
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/glr/ds/leveled_gss/pop.h"
#include "parser/switches.h"

namespace kestrix::glr::parser {

namespace lg = ds::leveled_gss;
using accumulator::TerminalsDisallowed;

namespace {

constexpr std::size_t kExplicitStackBound = 64;

std::optional<Gss> stack_shifts_on_view(const Gss& gss, const std::vector<table::StackShift>& shifts) {
  if (shifts.empty()) return std::nullopt;
  const std::uint32_t pop = shifts.front().pop;
  for (const table::StackShift& s : shifts) {
    if (s.pop != pop || s.pushes.empty()) return std::nullopt;
  }
  auto view = lg::try_virtual_stack(gss);
  if (!view) return std::nullopt;
  const bool single = std::all_of(shifts.begin(), shifts.end(), [](const auto& s) { return s.pushes.size() == 1; });
  if (single) {
    std::vector<std::uint32_t> pushed;
    pushed.reserve(shifts.size());
    for (const table::StackShift& s : shifts) pushed.push_back(s.pushes.front());
    if (auto r = lg::into_gss_after_popping_and_pushing_single_branches(*view, pop, pushed)) return r;
  }
  std::vector<std::span<const std::uint32_t>> seqs;
  seqs.reserve(shifts.size());
  for (const table::StackShift& s : shifts) seqs.emplace_back(s.pushes);
  return lg::into_gss_after_popping_and_pushing_branches(std::move(*view), pop, seqs);
}

// The effects on the GSS as one explicit stack of at most `bound` states.
std::optional<Gss> stack_shifts_on_single_stack(const Gss& gss, const std::vector<table::StackShift>& shifts,
                                                std::size_t bound) {
  if (bound == 0) return std::nullopt;
  auto one = lg::try_single_stack_bounded(gss, bound);
  if (!one) return std::nullopt;
  std::vector<std::pair<std::vector<std::uint32_t>, TerminalsDisallowed>> out;
  for (const table::StackShift& s : shifts) {
    if (s.pop > one->states.size()) continue;
    std::vector<std::uint32_t> next(one->states.begin(), one->states.end() - s.pop);
    next.insert(next.end(), s.pushes.begin(), s.pushes.end());
    out.emplace_back(std::move(next), one->acc);
  }
  return lg::from_stacks<TerminalsDisallowed>(out);
}

}  // namespace

Gss apply_stack_shifts(Gss gss, const std::vector<table::StackShift>& shifts) {
  if (shifts.empty() || gss.is_empty()) return Gss();
  if (auto r = stack_shifts_on_view(gss, shifts)) return std::move(*r);
  const std::size_t bound = stack_effect_to_stacks_fallback_disabled() ? 0 : kExplicitStackBound;
  if (auto r = stack_shifts_on_single_stack(gss, shifts, bound)) return std::move(*r);
  // Group by pop count in order of first appearance: each count pops once.
  absl::InlinedVector<std::pair<std::uint32_t, absl::InlinedVector<std::span<const std::uint32_t>, 4>>, 4> groups;
  for (const table::StackShift& s : shifts) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s.pop; });
    if (it == groups.end()) {
      groups.emplace_back(s.pop, absl::InlinedVector<std::span<const std::uint32_t>, 4>{});
      it = groups.end() - 1;
    }
    it->second.emplace_back(s.pushes);
  }
  Gss result;
  for (const auto& [pop, seqs] : groups) {
    merge_into(result, apply_push_sequences(lg::popn(gss, pop), std::span(seqs.data(), seqs.size())));
  }
  return result;
}

Gss apply_replace_shifts(Gss gss, const std::vector<std::uint32_t>& targets) {
  if (targets.empty() || gss.is_empty()) return Gss();
  if (auto view = lg::try_virtual_stack(gss)) {
    if (auto r = lg::into_gss_after_popping_and_pushing_single_branches(std::move(*view), 1, targets)) {
      return std::move(*r);
    }
  }
  const Gss popped = lg::popn(gss, 1);
  Gss result;
  for (std::uint32_t t : targets) merge_into(result, lg::push(popped, t));
  return result;
}

Gss apply_push_sequences(Gss gss, std::span<const std::span<const std::uint32_t>> sequences) {
  if (sequences.empty() || gss.is_empty()) return Gss();
  if (sequences.size() == 1) return push_states(std::move(gss), sequences.front());
  // The longest suffix all sequences share is pushed once, on the union.
  const std::span<const std::uint32_t> first = sequences.front();
  std::size_t b = 0;
  while (b < first.size()) {
    const std::uint32_t x = first[first.size() - 1 - b];
    bool all = true;
    for (const auto& seq : sequences) {
      if (seq.size() <= b || seq[seq.size() - 1 - b] != x) {
        all = false;
        break;
      }
    }
    if (!all) break;
    ++b;
  }
  Gss result;
  for (const auto& seq : sequences) merge_into(result, push_states(gss, seq.first(seq.size() - b)));
  return push_states(std::move(result), first.last(b));
}

}  // namespace kestrix::glr::parser
