// Explicit stacks and the maps of them that the stack-by-stack reference
// of the GLR step keeps.
//
// What it computes: single effects and reductions on one explicit stack,
// the accumulator-aware fold of stacks into an ordered map, and the
// normalised (deduplicated, sorted) stack list of a whole GSS.
// When it applies: the self-checks compare the step against these, and
// small-GSS paths of the step may work stack by stack.
// Cost: linear in the stack length per effect; listing a GSS is bounded by
// kMaxConcreteStacks stacks.
// What is tricky: the fold must say "unchanged" when the stored accumulator
// already covers the new one, or a unit-reduction cycle in the reference
// would queue the same stack forever; and two accumulators that cover each
// other are the same set, whichever shared form holds them.
#include "parser/concrete_paths.h"

#include <algorithm>
#include <string>

#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"

namespace kestrix::glr::parser {

using accumulator::TerminalsDisallowed;

std::optional<ConcreteStack> apply_concrete_stack_effect(std::span<const std::uint32_t> stack, std::uint32_t n,
                                                         std::span<const std::uint32_t> pushes) {
  if (stack.size() < n) return std::nullopt;
  ConcreteStack out;
  out.reserve(stack.size() - n + pushes.size());
  out.insert(out.end(), stack.begin(), stack.end() - n);
  out.insert(out.end(), pushes.begin(), pushes.end());
  return out;
}

bool merge_concrete_path_accumulator(ConcretePathMap& map, ConcreteStack path, TerminalsDisallowed acc) {
  auto [it, fresh] = map.try_emplace(std::move(path), acc);
  if (fresh) return true;
  TerminalsDisallowed merged = accumulator::merge(it->second, acc);
  if (merged == it->second) return false;
  it->second = std::move(merged);
  return true;
}

void enqueue_concrete_reduction(const std::vector<table::GotoRow>& goto_rows, std::span<const std::uint32_t> stack,
                                const TerminalsDisallowed& acc, std::uint32_t lhs, std::uint32_t n,
                                ConcretePathMap& map, std::deque<ConcreteStack>& queue) {
  if (n >= stack.size()) return;
  const std::span<const std::uint32_t> rest = stack.first(stack.size() - n);
  const std::uint32_t exposed = rest.back();
  if (exposed >= goto_rows.size()) return;
  const table::GotoEntry* g = goto_rows[exposed].get(lhs);
  if (g == nullptr) return;
  const std::uint32_t target[1] = {g->target};
  std::optional<ConcreteStack> next = apply_concrete_stack_effect(rest, g->replace ? 1 : 0, target);
  if (!next) return;
  ConcreteStack queued = *next;
  if (merge_concrete_path_accumulator(map, std::move(*next), acc)) queue.push_back(std::move(queued));
}

ConcreteStackList normalized_concrete_stacks(const Gss& gss) {
  auto stacks = ds::leveled_gss::to_stacks(gss, kMaxConcreteStacks);
  if (!stacks) base::fail_internal_invariant("stack enumeration exceeded explicit limit");
  ConcretePathMap folded;
  for (auto& [stack, acc] : *stacks) merge_concrete_path_accumulator(folded, std::move(stack), std::move(acc));
  return ConcreteStackList(std::make_move_iterator(folded.begin()), std::make_move_iterator(folded.end()));
}

bool concrete_stack_lists_equal(const ConcreteStackList& a, const ConcreteStackList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return false;
    if (!(a[i].second == b[i].second) &&
        !(a[i].second.is_subset_of(b[i].second) && b[i].second.is_subset_of(a[i].second))) {
      return false;
    }
  }
  return true;
}

std::string concrete_stack_list_text(const ConcreteStackList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += "[";
    for (std::size_t j = 0; j < list[i].first.size(); ++j) {
      if (j != 0) out += ", ";
      out += std::to_string(list[i].first[j]);
    }
    out += "]{";
    const auto pairs = list[i].second.pairs();
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      if (j != 0) out += ", ";
      out += "(" + std::to_string(pairs[j].first) + ", " + std::to_string(pairs[j].second) + ")";
    }
    out += "}";
  }
  return out + "]";
}

}  // namespace kestrix::glr::parser
