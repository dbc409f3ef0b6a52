// Group algebra, composition and bulk constructors of the lexer DFA.
//
// The group algebra turns the internal groups of an exclusion or
// intersection plan into plain acceptance: per state, every test reads the
// finalizers as they were before any clearing, so A minus B together with
// B minus A clears both where both accept. Composition appends component
// DFAs, renumbering states from the current count and mapping local groups to
// global ones; overflow of 32-bit ids stops the build. The bulk constructors
// build a DFA in one pass from artifact arrays.
//
// Large components are rebased in parallel on the caller's work-stealing pool
// (each state is independent and written to its own slot, so the result is
// the same as the serial pass); KESTRIX_SERIAL_APPEND_REBASE forces the
// serial pass. The bulk constructors build large DFAs in parallel the same way.
#include <limits>

#include <fmt/format.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

BitSet project_bitset(const BitSet& set, std::size_t n) {
  BitSet out(n);
  for (std::uint64_t b : set.iter_ones()) {
    if (b >= n) break;
    out.set(b);
  }
  return out;
}

BitSet resized_bitset(const BitSet& set, std::size_t n) { return project_bitset(set, n); }

namespace {
template <bool kIntersect>
bool apply_plan(std::vector<DFAState>& states, const GroupPlanMap& map) {
  bool changed = false;
  std::vector<std::uint32_t> clear;
  for (DFAState& st : states) {
    if (!kIntersect && st.finalizers.count_ones() < 2) continue;
    clear.clear();
    for (const auto& [a, partners] : map) {
      if (!st.finalizers.get(a)) continue;
      bool hit = false;
      for (std::uint32_t b : partners) {
        const bool accepts = st.finalizers.get(b);
        if (kIntersect ? !accepts : accepts) {
          hit = true;
          break;
        }
      }
      if (hit) clear.push_back(a);
    }
    for (std::uint32_t a : clear) {
      st.finalizers.clear(a);
      changed = true;
    }
  }
  return changed;
}
}  // namespace

bool DFA::apply_group_exclusions(const GroupPlanMap& map) {
  const bool changed = apply_plan<false>(states_, map);
  if (changed) {
    reset_min_len();
    reset_hash();
  }
  return changed;
}

bool DFA::apply_group_intersections(const GroupPlanMap& map) {
  const bool changed = apply_plan<true>(states_, map);
  if (changed) {
    reset_min_len();
    reset_hash();
  }
  return changed;
}

DFA DFA::project_groups(std::size_t n) const {
  DFA out(num_states());
  out.ensure_group_capacity(n);
  for (std::uint32_t s = 0; s < states_.size(); ++s) {
    out.set_transitions_from_sorted_entries(s, states_[s].transitions.entries);
    out.states_[s].epsilon_targets = states_[s].epsilon_targets;
    out.overwrite_state_metadata(s, project_bitset(states_[s].finalizers, n),
                                 project_bitset(states_[s].possible_future_group_ids, n));
  }
  for (std::size_t g = 0; g < n && g < group_id_to_u8set_.size(); ++g) out.group_id_to_u8set_[g] = group_id_to_u8set_[g];
  out.reset_cells();
  return out;
}

void DFA::project_groups_in_place(std::size_t n) {
  if (n > num_groups()) base::stop("assertion failed: num_groups <= self.num_groups()");
  reset_cells();
  for (DFAState& st : states_) {
    st.finalizers.truncate(n);
    st.possible_future_group_ids.truncate(n);
  }
  group_id_to_u8set_.resize(n);
}

namespace {

constexpr std::size_t kParallelRebaseStates = 4096;
constexpr std::size_t kParallelBulkStates = 16384;

bool pool_has_workers() { return oneapi::tbb::this_task_arena::max_concurrency() >= 2; }

// f(i) for every i below n, in parallel when `parallel`; f writes only slot i.
template <class F>
void for_each_index(std::size_t n, bool parallel, F&& f) {
  if (!parallel) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                            });
}

std::uint32_t checked_base(std::size_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) base::stop("lexer DFA state ID overflow");
  return static_cast<std::uint32_t>(count);
}

void rebase_state(DFAState& st, std::uint32_t base, std::size_t groups, std::span<const std::uint32_t> globals,
                  bool identity) {
  for (auto& [b, t] : st.transitions.entries) {
    if (std::uint64_t{t} + base > std::numeric_limits<std::uint32_t>::max()) {
      base::stop("lexer DFA transition target overflow");
    }
    t += base;
  }
  for (std::uint32_t& t : st.epsilon_targets) {
    if (std::uint64_t{t} + base > std::numeric_limits<std::uint32_t>::max()) {
      base::stop("lexer DFA epsilon target overflow");
    }
    t += base;
  }
  if (identity) return;
  auto remap = [&](const BitSet& local) {
    BitSet out(groups);
    for (std::uint64_t l : local.iter_ones()) {
      if (l < globals.size()) out.set(globals[l]);
    }
    return out;
  };
  st.finalizers = remap(st.finalizers);
  st.possible_future_group_ids = remap(st.possible_future_group_ids);
}

}  // namespace

class ComposeAccess {
 public:
  template <class States>
  static std::uint32_t append(DFA& dfa, const DFA& component, States&& states, std::span<const std::uint32_t> globals) {
    dfa.reset_cells();
    if (component.num_groups() != globals.size()) base::stop("one global group ID is required per component group");
    const std::uint32_t base = checked_base(dfa.states_.size());
    for (std::size_t i = 0; i < globals.size(); ++i) {
      if (globals[i] >= dfa.num_groups()) base::stop("global lexer group ID is out of range");
      dfa.group_id_to_u8set_[globals[i]] = component.group_id_to_u8set_[i];
    }
    bool identity = globals.size() == dfa.num_groups();
    for (std::size_t i = 0; identity && i < globals.size(); ++i) identity = globals[i] == i;
    if (std::uint64_t{base} + states.size() > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
      base::stop("lexer DFA state ID overflow");
    }
    const bool parallel = states.size() >= kParallelRebaseStates && pool_has_workers() &&
                          !base::env_present("KESTRIX_SERIAL_APPEND_REBASE");
    const std::size_t groups = dfa.num_groups();
    for_each_index(states.size(), parallel,
                   [&](std::size_t i) { rebase_state(states[i], base, groups, globals, identity); });
    dfa.states_.insert(dfa.states_.end(), std::make_move_iterator(states.begin()), std::make_move_iterator(states.end()));
    return base;
  }
  static std::vector<DFAState>& states(DFA& d) { return d.states_; }
};

std::uint32_t DFA::append_rebased_component(DFA component, std::span<const std::uint32_t> globals) {
  std::vector<DFAState> states = std::move(component.states_);
  return ComposeAccess::append(*this, component, states, globals);
}

std::uint32_t DFA::append_rebased_component_ref(const DFA& component, std::span<const std::uint32_t> globals) {
  std::vector<DFAState> states = component.states_;
  return ComposeAccess::append(*this, component, states, globals);
}

std::optional<std::vector<std::uint32_t>> DFA::append_rebased_single_group_component_refs_batch(
    std::span<const std::pair<const DFA*, std::uint32_t>> components) {
  if (components.empty()) return std::vector<std::uint32_t>{};
  reset_cells();
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (states_.size() > kLimit) return std::nullopt;
  std::vector<std::uint32_t> bases;
  std::uint64_t next = states_.size();
  for (const auto& [component, group] : components) {
    if (group >= num_groups() || component->num_groups() != 1 || component->num_states() > kLimit ||
        next + component->num_states() > kLimit) {
      return std::nullopt;
    }
    bases.push_back(static_cast<std::uint32_t>(next));
    next += component->num_states();
    group_id_to_u8set_[group] = component->group_id_to_u8set_[0];
  }
  const std::size_t groups = num_groups();
  // One task per component, each writing its own range of new slots.
  const std::size_t first = states_.size();
  states_.resize(static_cast<std::size_t>(next));
  for_each_index(components.size(), pool_has_workers(), [&](std::size_t c) {
    const auto& [component, group] = components[c];
    std::size_t slot = first + (bases[c] - bases[0]);
    for (const DFAState& src : component->states_) {
      DFAState st = src;
      rebase_state(st, bases[c], groups, {}, true);
      auto one = [&](const BitSet& local) {
        BitSet out(groups);
        if (local.len() > 0 && local.get(0)) out.set(group);
        return out;
      };
      st.finalizers = one(src.finalizers);
      st.possible_future_group_ids = one(src.possible_future_group_ids);
      states_[slot++] = std::move(st);
    }
  });
  return bases;
}

DFA DFA::new_from_sparse_metadata(std::vector<U8Set> groups, std::span<const std::uint32_t> epsilon_offsets,
                                  std::span<const std::uint32_t> epsilon_targets,
                                  std::span<const std::uint32_t> finalizer_offsets,
                                  std::span<const std::uint32_t> finalizers,
                                  std::span<const std::uint32_t> future_offsets, std::span<const std::uint32_t> futures) {
  const std::size_t n = epsilon_offsets.empty() ? 0 : epsilon_offsets.size() - 1;
  // The loader validates these arrays; a violation here is a broken invariant
  // rather than an out-of-range read.
  auto slice = [&](std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> ids, std::size_t i) {
    if (offsets.size() != n + 1 || offsets[i] > offsets[i + 1] || offsets[i + 1] > ids.size()) {
      base::fail_internal_invariant("sparse lexer metadata offsets are inconsistent");
    }
    return ids.subspan(offsets[i], offsets[i + 1] - offsets[i]);
  };
  // Checked up front so that a parallel build cannot fail part way.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t t : slice(epsilon_offsets, epsilon_targets, i)) {
      if (t >= n) base::fail_internal_invariant("sparse lexer metadata epsilon target is out of range");
    }
    (void)slice(finalizer_offsets, finalizers, i);
    (void)slice(future_offsets, futures, i);
  }
  DFA dfa;
  dfa.group_id_to_u8set_ = std::move(groups);
  dfa.states_.resize(n);
  const std::size_t group_count = dfa.num_groups();
  for_each_index(n, n >= kParallelBulkStates && pool_has_workers(), [&](std::size_t i) {
    DFAState& st = dfa.states_[i];
    const auto eps = epsilon_targets.subspan(epsilon_offsets[i], epsilon_offsets[i + 1] - epsilon_offsets[i]);
    st.epsilon_targets.assign(eps.begin(), eps.end());
    st.finalizers = BitSet::from_sparse_u32(
        group_count, finalizers.subspan(finalizer_offsets[i], finalizer_offsets[i + 1] - finalizer_offsets[i]));
    st.possible_future_group_ids = BitSet::from_sparse_u32(
        group_count, futures.subspan(future_offsets[i], future_offsets[i + 1] - future_offsets[i]));
  });
  return dfa;
}

DFA DFA::new_with_single_group_metadata(std::span<const bool> finalizer_flags, std::span<const bool> future_flags,
                                        const U8Set& byte_set) {
  if (finalizer_flags.size() != future_flags.size()) {
    base::stop(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", finalizer_flags.size(),
                           future_flags.size()));
  }
  DFA dfa;
  dfa.group_id_to_u8set_ = {byte_set};
  dfa.states_.resize(finalizer_flags.size());
  for_each_index(finalizer_flags.size(), finalizer_flags.size() >= kParallelBulkStates, [&](std::size_t i) {
    dfa.states_[i].finalizers = BitSet(1);
    dfa.states_[i].possible_future_group_ids = BitSet(1);
    if (finalizer_flags[i]) dfa.states_[i].finalizers.set(0);
    if (future_flags[i]) dfa.states_[i].possible_future_group_ids.set(0);
  });
  return dfa;
}

std::optional<DFA> DFA::new_from_compact_single_group(std::size_t n, std::span<const std::uint32_t> row_offsets,
                                                      std::span<const std::uint8_t> transition_bytes,
                                                      std::span<const std::uint16_t> transition_targets,
                                                      std::span<const std::uint64_t> finalizer_words,
                                                      std::span<const std::uint64_t> future_words,
                                                      const U8Set& byte_set) {
  const std::size_t words = (n + 63) / 64;
  if (row_offsets.empty() || n < 1 || n > 65535 || row_offsets.size() != n + 1 || row_offsets[0] != 0 ||
      transition_bytes.size() != transition_targets.size() || transition_bytes.size() != row_offsets[n] ||
      finalizer_words.size() != words || future_words.size() != words) {
    return std::nullopt;
  }
  DFA dfa;
  dfa.group_id_to_u8set_ = {byte_set};
  dfa.states_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t lo = row_offsets[i], hi = row_offsets[i + 1];
    if (hi < lo || hi > transition_bytes.size()) return std::nullopt;
    Transitions::Entries row;
    for (std::uint32_t e = lo; e < hi; ++e) {
      if (transition_targets[e] >= n) return std::nullopt;
      if (!row.empty() && row.back().first >= transition_bytes[e]) return std::nullopt;
      row.emplace_back(transition_bytes[e], transition_targets[e]);
    }
    DFAState& st = dfa.states_[i];
    st.transitions = Transitions(std::move(row));
    st.finalizers = BitSet(1);
    st.possible_future_group_ids = BitSet(1);
    if ((finalizer_words[i / 64] >> (i % 64)) & 1) st.finalizers.set(0);
    if ((future_words[i / 64] >> (i % 64)) & 1) st.possible_future_group_ids.set(0);
  }
  return dfa;
}

}  // namespace kestrix::lexer
