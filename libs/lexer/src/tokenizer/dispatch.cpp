// Dispatch roots: a tokenizer assembled from independent components can have
// a reset state 0 whose only moves are epsilon edges into the components'
// start states. Then a fresh token starts in those roots, each component can
// be analysed alone, and a component without epsilon moves or virtual states
// runs one state at a time (scalar dispatch).
//
// The roots are a view into the tokenizer's own tables: they are asked for on
// every restart of the lexer and every run from state 0, so finding them
// allocates nothing and looks at state 0 and its targets only. The sorted
// roots and the scalar-dispatch answer are cached; the component walks are
// recomputed on each call and cost one pass over the states they reach.
#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

std::optional<std::span<const std::uint32_t>> Tokenizer::deterministic_dispatch_roots() const {
  // Packed metadata rows and segments give state 0's epsilon list ahead of
  // the DFA once they exist.
  if (dfa_.num_states() == 0) return std::nullopt;
  const DFAState& zero = dfa_.states()[0];
  const std::span<const std::uint32_t> targets(zero.epsilon_targets.data(), zero.epsilon_targets.size());
  if (targets.size() < 2) return std::nullopt;
  if (transitions_from(0).size_hint().first != 0) return std::nullopt;
  for (std::uint32_t t : targets) {
    if (state_has_epsilon_transitions(t)) return std::nullopt;
  }
  return targets;
}

StateList Tokenizer::deterministic_reset_states() const {
  if (const auto roots = deterministic_dispatch_roots()) return StateList(roots->begin(), roots->end());
  return StateList{0};
}

std::shared_ptr<const std::vector<std::uint32_t>> Tokenizer::sorted_deterministic_dispatch_roots() const {
  const auto roots = deterministic_dispatch_roots();
  if (!roots) return nullptr;
  return sorted_dispatch_roots_cache_.get_or_init([&] {
    std::vector<std::uint32_t> sorted(roots->begin(), roots->end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return std::make_shared<const std::vector<std::uint32_t>>(std::move(sorted));
  });
}

bool Tokenizer::has_scalar_deterministic_dispatch() const {
  return scalar_deterministic_dispatch_cache_.get_or_init([&] {
    const auto roots = deterministic_dispatch_roots();
    if (!roots) return false;
    const std::uint32_t n = num_states();
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<std::uint32_t> stack(roots->begin(), roots->end());
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      if (s >= n) return false;
      if (visited[s] != 0) continue;
      visited[s] = 1;
      if (state_has_epsilon_transitions(s)) return false;
      auto it = transitions_from(s);
      while (auto p = it.next()) stack.push_back(p->second);
    }
    return true;
  });
}

std::optional<std::vector<std::vector<std::uint32_t>>> Tokenizer::disjoint_dispatch_components() const {
  const auto roots = deterministic_dispatch_roots();
  if (!roots) return std::nullopt;
  // The components are lists of physical states; a runtime's states are not.
  if (has_virtual_runtimes()) return std::nullopt;
  const std::size_t m = dfa_.num_states();
  if (m == 0) return std::nullopt;
  constexpr std::size_t kUnowned = ~std::size_t{0};
  std::vector<std::size_t> owner(m, kUnowned);
  // No component index equals the root count, so a component reaching state 0 fails.
  owner[0] = roots->size();
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(roots->size());
  std::vector<std::uint32_t> stack;
  for (std::size_t i = 0; i < roots->size(); ++i) {
    const std::uint32_t r = (*roots)[i];
    if (r >= m || owner[r] != kUnowned) return std::nullopt;
    std::vector<std::uint32_t> component;
    stack.assign(1, r);
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      if (s >= m) return std::nullopt;
      if (owner[s] == i) continue;
      if (owner[s] != kUnowned) return std::nullopt;
      owner[s] = i;
      component.push_back(s);
      const DFAState& st = dfa_.states()[s];
      for (const auto& [byte, t] : st.transitions) stack.push_back(t);
      for (std::uint32_t t : st.epsilon_targets) stack.push_back(t);
    }
    std::sort(component.begin(), component.end());
    out.push_back(std::move(component));
  }
  return out;
}

std::optional<std::uint32_t> Tokenizer::terminal_dispatch_root_candidate(std::uint32_t terminal) const {
  if (state_finalizers(0).get(terminal)) return std::nullopt;
  if (dfa_.derived_stats().epsilon_transition_count == 0) return 0;
  const auto roots = deterministic_dispatch_roots();
  if (!roots || roots->empty()) return std::nullopt;
  auto produces = [&](std::uint32_t r) {
    return state_finalizers(r).get(terminal) || state_futures(r).get(terminal);
  };
  const auto first = std::find_if(roots->begin(), roots->end(), produces);
  if (first == roots->end()) return std::nullopt;
  if (std::any_of(first + 1, roots->end(), produces)) return std::nullopt;
  return *first;
}

std::optional<std::vector<std::uint32_t>> Tokenizer::scalar_physical_component_states(std::uint32_t root) const {
  absl::flat_hash_set<std::uint32_t> visited;
  std::vector<std::uint32_t> stack{root};
  const std::uint32_t n = num_states();
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (!visited.insert(s).second) continue;
    if (s >= n || state_is_virtual_runtime(s) || state_has_epsilon_transitions(s)) return std::nullopt;
    auto it = transitions_from(s);
    while (auto p = it.next()) stack.push_back(p->second);
  }
  std::vector<std::uint32_t> out(visited.begin(), visited.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<bool> Tokenizer::global_scalar_component(std::uint32_t root) const {
  // With no epsilon edge and no virtual runtime anywhere, every component is
  // scalar without walking it.
  if (root < num_states() && !dfa_.has_epsilon_transitions() && !has_virtual_runtimes()) return true;
  return std::nullopt;
}

std::optional<std::uint32_t> Tokenizer::terminal_scalar_dispatch_root(std::uint32_t terminal) const {
  const auto root = terminal_dispatch_root_candidate(terminal);
  if (!root) return std::nullopt;
  // Both switches are process-wide and read once, by presence.
  const bool global_proof =
      !base::env_once([] { return base::env_present("KESTRIX_DISABLE_GLOBAL_SCALAR_PROOF"); });
  const bool assert_proof = base::env_once([] { return base::env_present("KESTRIX_ASSERT_GLOBAL_SCALAR_PROOF"); });
  std::optional<bool> scalar = global_proof ? global_scalar_component(*root) : std::nullopt;
  if (!scalar) scalar = scalar_physical_component_states(*root).has_value();
  if (assert_proof && *scalar != scalar_physical_component_states(*root).has_value()) {
    base::fail_internal_invariant(fmt::format("global scalar proof differs from exact component traversal at {}", *root));
  }
  return *scalar ? root : std::nullopt;
}

ExecutionSummary Tokenizer::execute_summary_from_state(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t state) const {
  ExecutionSummary out;
  StateList set = run_start_set(bytes.size(), state);
  std::size_t width = 0;
  for (std::uint8_t byte : bytes) {
    set = step_all(set, byte);
    if (set.empty()) break;
    ++width;
    for (std::uint32_t s : set) {
      for (std::uint64_t t64 : state_finalizers(s).iter()) {
        const auto t = static_cast<std::uint32_t>(t64);
        auto it = std::find_if(out.matches.begin(), out.matches.end(), [&](const auto& m) { return m.first == t; });
        if (it != out.matches.end()) {
          it->second = std::max(it->second, width);
        } else {
          out.matches.emplace_back(t, width);
        }
      }
    }
  }
  std::sort(out.matches.begin(), out.matches.end());
  out.end_states = std::move(set);
  return out;
}

}  // namespace kestrix::lexer
