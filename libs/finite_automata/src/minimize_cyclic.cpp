// Minimisation of any DFA by partition refinement over its reachable states.
//
// What: the coarsest partition of the reachable states in which equivalent
// states agree on acceptance and lead, label by label, into the same class.
// The transition structure stays partial: a missing transition is modelled
// as a target "sink" that starts in a class of its own and stays there (its
// signature carries its own class), so a state with a missing transition is
// never merged with one that has a transition into a live state. A reachable
// state that can reach no accepting state is kept, in one class with the
// other such states; transitions into it remain.
//
// When: any DFA, typically expression automata with loops. Acyclic automata
// have the cheaper one-pass minimize_acyclic.
//
// Cost: each refinement round hashes one signature per reachable state and
// reads every transition once; the number of rounds is at most the number of
// classes in the end (each round that changes anything splits a class), so
// the worst case is quadratic in the state count. No subset construction
// happens here, so nothing can blow up exponentially.
//
// Tricky: termination. Class ids are handed out by first appearance in a
// fixed order (positions ascending, sink last), so a round that leaves the
// partition as it was reproduces the class vector exactly, and comparing the
// vectors detects the fixed point. The first round always differs from the
// initial numbering, which is why there are at least two rounds.
#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "kestrix/finite_automata/minimize.h"

namespace kestrix::finite_automata {

namespace {
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
}  // namespace

DFA minimize_cyclic(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;
  if (dfa.start_state >= n) return DFA();

  // Reachable states, ascending; position p stands for reachable[p].
  std::vector<std::uint32_t> reachable;
  {
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> stack{dfa.start_state};
    seen[dfa.start_state] = true;
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      reachable.push_back(s);
      for (const auto& [label, target] : dfa.states[s].transitions) {
        if (target < n && !seen[target]) {
          seen[target] = true;
          stack.push_back(target);
        }
      }
    }
    std::sort(reachable.begin(), reachable.end());
  }
  const std::size_t num_positions = reachable.size();
  std::vector<std::uint32_t> position(n, kNone);
  for (std::size_t p = 0; p < num_positions; ++p) position[reachable[p]] = static_cast<std::uint32_t>(p);

  // The last entry is the sink: every missing transition.
  const std::size_t sink = num_positions;
  std::vector<std::uint32_t> classes(num_positions + 1);
  classes[sink] = 0;
  for (std::size_t p = 0; p < num_positions; ++p) classes[p] = dfa.states[reachable[p]].is_accepting ? 2 : 1;

  std::vector<std::uint32_t> refined(num_positions + 1);
  absl::flat_hash_map<SparseRefinementSignature, std::uint32_t> table;
  while (true) {
    table.clear();
    const std::uint32_t sink_class = classes[sink];
    for (std::size_t p = 0; p <= num_positions; ++p) {
      SparseRefinementSignature signature;
      signature.class_id = classes[p];
      if (p != sink) {
        for (const auto& [label, target] : dfa.states[reachable[p]].transitions) {
          if (target >= n || position[target] == kNone) continue;
          const std::uint32_t target_class = classes[position[target]];
          if (target_class == sink_class) continue;
          signature.transitions.emplace_back(label, target_class);
        }
      }
      const auto next_class = static_cast<std::uint32_t>(table.size());
      refined[p] = table.try_emplace(std::move(signature), next_class).first->second;
    }
    if (refined == classes) break;
    classes.swap(refined);
  }

  // Result states: the start's class first, then classes in order of their
  // smallest reachable state; each is copied from that smallest state.
  const std::uint32_t sink_class = classes[sink];
  std::vector<std::uint32_t> result_of_class(num_positions + 1, kNone);
  std::vector<std::uint32_t> source_of_result;
  std::vector<std::uint32_t> first_position(num_positions + 1, kNone);
  for (std::size_t p = 0; p < num_positions; ++p) {
    if (first_position[classes[p]] == kNone) first_position[classes[p]] = static_cast<std::uint32_t>(p);
  }
  auto assign = [&](std::uint32_t cls) {
    if (cls == sink_class || result_of_class[cls] != kNone) return;
    result_of_class[cls] = static_cast<std::uint32_t>(source_of_result.size());
    source_of_result.push_back(reachable[first_position[cls]]);
  };
  assign(classes[position[dfa.start_state]]);
  for (std::size_t p = 0; p < num_positions; ++p) assign(classes[p]);

  DFA result = DFA::empty();
  result.states.resize(source_of_result.size());
  for (std::size_t r = 0; r < source_of_result.size(); ++r) {
    const DFAState& old = dfa.states[source_of_result[r]];
    DFAState& out = result.states[r];
    out.is_accepting = old.is_accepting;
    for (const auto& [label, target] : old.transitions) {
      if (target >= n || position[target] == kNone) continue;
      const std::uint32_t target_class = classes[position[target]];
      if (target_class == sink_class) continue;
      out.transitions.emplace_hint(out.transitions.end(), label, result_of_class[target_class]);
    }
  }
  result.start_state = 0;
  return result;
}

}  // namespace kestrix::finite_automata
