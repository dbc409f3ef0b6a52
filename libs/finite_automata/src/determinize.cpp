// Subset construction of an acyclic NFA over i32 labels.
//
// What: the DFA whose state d stands for a set S_d of NFA states (an epsilon
// closure), with d --L--> e when the closure of all L-targets of S_d is S_e.
// States are numbered breadth first from the start closure, the successors of
// one subset in ascending label order, so the numbering is a function of the
// NFA alone (no hash-table order leaks into it).
//
// When: the parser-template compilers determinise acyclic automata; cyclic
// input is refused up front (the template automata are acyclic by
// construction, and refusing keeps the construction finite-by-design).
//
// Cost: one step per DFA state, reading the edges of its subset's members;
// time and memory are proportional to the sum of subset sizes plus the edges
// read, which can be exponential in the NFA's size (n states can give 2^n
// subsets even without cycles). Both are charged against DeterminizeBudget
// and running out raises the compile resource limit.
//
// Tricky: the closure scratch never clears its marks (a new generation
// number invalidates them all at once), and the per-label buckets keep their
// storage across steps: only the labels touched in a step are sorted and
// emptied, so a step costs what it reads and not the number of labels ever
// seen. A lone target without epsilon edges is its own closure and skips the
// closure walk; a lone target that is not a state goes through the closure,
// which skips it, so it yields no transition instead of reading out of range.
#include "kestrix/finite_automata/determinize.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"

namespace kestrix::finite_automata {

std::span<const std::uint32_t> ClosureScratch::epsilon_closure(std::span<const NFAState> states,
                                                               std::span<const std::uint32_t> seeds) {
  stack.clear();
  members.clear();
  if (generation == std::numeric_limits<std::uint32_t>::max()) {
    std::fill(marks.begin(), marks.end(), 0);
    generation = 1;
  } else {
    ++generation;
  }
  const std::size_t limit = std::min(states.size(), marks.size());
  auto add = [&](std::uint32_t s) {
    ++work;
    if (s < limit && marks[s] != generation) {
      marks[s] = generation;
      stack.push_back(s);
      members.push_back(s);
    }
  };
  for (std::uint32_t seed : seeds) add(seed);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t t : states[s].epsilons) add(t);
  }
  std::sort(members.begin(), members.end());
  return members;
}

namespace {

class Budget {
 public:
  explicit Budget(const DeterminizeBudget& budget) : budget_(budget) {}

  void charge_state(std::size_t subset_size, std::size_t dfa_states) {
    bytes_ += limits::kDeterminizeBytesPerState + limits::kDeterminizeBytesPerSubsetMember * subset_size;
    check_memory(dfa_states);
  }
  void charge_transition(std::size_t dfa_states) {
    bytes_ += limits::kDeterminizeBytesPerTransition;
    check_memory(dfa_states);
  }
  void check_work(std::uint64_t work, std::size_t dfa_states) const {
    if (work > budget_.work) {
      base::fail_compilation_resource_limit(
          fmt::format("determinize: the subset construction needs more than {} steps (at {} DFA states)",
                      budget_.work, dfa_states));
    }
  }

 private:
  void check_memory(std::size_t dfa_states) const {
    if (bytes_ > budget_.memory_bytes) {
      base::fail_compilation_resource_limit(
          fmt::format("determinize: the subset construction needs more than {} bytes (at {} DFA states)",
                      budget_.memory_bytes, dfa_states));
    }
  }

  DeterminizeBudget budget_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

DFA determinize(const NFA& nfa, const DeterminizeBudget& budget) {
  if (!nfa.compute_is_acyclic()) base::stop("determinize: input NFA is cyclic");
  DFA dfa;
  if (nfa.states.empty() || nfa.start_states.empty()) return dfa;

  const std::span<const NFAState> states = nfa.states;
  Budget charges(budget);
  ClosureScratch scratch;
  scratch.marks.assign(states.size(), 0);

  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> subset_ids;
  std::deque<std::pair<std::uint32_t, std::vector<std::uint32_t>>> queue;
  {
    auto start = scratch.epsilon_closure(states, nfa.start_states);
    std::vector<std::uint32_t> subset(start.begin(), start.end());
    charges.charge_state(subset.size(), 1);
    subset_ids.emplace(subset, 0);
    queue.emplace_back(0, std::move(subset));
  }

  absl::flat_hash_map<std::int32_t, std::vector<std::uint32_t>> buckets;
  std::vector<std::int32_t> touched;
  std::uint64_t bucket_work = 0;

  while (!queue.empty()) {
    const std::uint32_t d = queue.front().first;
    const std::vector<std::uint32_t> subset = std::move(queue.front().second);
    queue.pop_front();

    for (std::uint32_t m : subset) {
      if (states[m].is_accepting) {
        dfa.states[d].is_accepting = true;
        break;
      }
    }
    for (std::uint32_t m : subset) {
      for (const auto& [label, targets] : states[m].transitions) {
        if (targets.empty()) continue;
        std::vector<std::uint32_t>& bucket = buckets[label];
        if (bucket.empty()) touched.push_back(label);
        bucket.insert(bucket.end(), targets.begin(), targets.end());
        bucket_work += 1 + targets.size();
      }
    }
    charges.check_work(bucket_work + scratch.work, dfa.states.size());
    std::sort(touched.begin(), touched.end());

    for (std::int32_t label : touched) {
      auto found = buckets.find(label);
      if (found == buckets.end()) {
        base::fail_internal_invariant("touched determinization label must have a target bucket");
      }
      const std::vector<std::uint32_t>& targets = found->second;
      std::span<const std::uint32_t> successor_subset;
      if (targets.size() == 1 && targets[0] < states.size() && states[targets[0]].epsilons.empty()) {
        successor_subset = std::span<const std::uint32_t>(targets.data(), 1);
      } else {
        successor_subset = scratch.epsilon_closure(states, targets);
        if (successor_subset.empty()) continue;
      }
      std::vector<std::uint32_t> key(successor_subset.begin(), successor_subset.end());
      const auto next_id = static_cast<std::uint32_t>(dfa.states.size());
      auto [slot, inserted] = subset_ids.try_emplace(std::move(key), next_id);
      if (inserted) {
        dfa.add_state();
        charges.charge_state(slot->first.size(), dfa.states.size());
        queue.emplace_back(next_id, slot->first);
      }
      dfa.states[d].transitions.emplace_hint(dfa.states[d].transitions.end(), label, slot->second);
      charges.charge_transition(dfa.states.size());
    }
    charges.check_work(bucket_work + scratch.work, dfa.states.size());

    for (std::int32_t label : touched) {
      auto found = buckets.find(label);
      if (found == buckets.end()) {
        base::fail_internal_invariant("touched determinization label must remain allocated");
      }
      found->second.clear();
    }
    touched.clear();
  }
  dfa.start_state = 0;
  return dfa;
}

}  // namespace kestrix::finite_automata
