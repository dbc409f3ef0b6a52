// The lexer DFA: the byte automaton every lexer structure is built from (one
// terminal, products of several, the tokenizer's automaton). A state has byte
// transitions, optional epsilon edges (so component automata can hang under
// one root without being determinised together) and two group sets: groups
// that match when input ends here (finalizers) and groups that can still
// match after more bytes (possible futures).
//
// Three values are derived lazily and cached in once-initialised cells; every
// mutator empties exactly the cells its change can affect, before any index
// test, so the next read recomputes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <nlohmann/json_fwd.hpp>

#include "kestrix/base/once_cell.h"
#include "kestrix/base/record.h"
#include "kestrix/base/result.h"
#include "kestrix/ds/bitset.h"
#include "kestrix/ds/char_transitions.h"
#include "kestrix/ds/u8set.h"

namespace kestrix::lexer {

using ds::BitSet;
using ds::U8Set;
using Transitions = ds::CharTransitions<std::uint32_t>;

// The reserved dead transition target: dense run-time rows mark a missing
// transition with it and the saved form uses it as a marker, so no DFA holds it.
inline constexpr std::uint32_t kDeadTarget = 0xFFFFFFFFu;

// Ascending, duplicate-free state ids; one id fits without allocating.
using StateList = absl::InlinedVector<std::uint32_t, 1>;

struct DFAState {
  Transitions transitions;
  BitSet finalizers;
  BitSet possible_future_group_ids;
  std::vector<std::uint32_t> epsilon_targets;

  friend bool operator==(const DFAState&, const DFAState&) = default;
};

struct DfaDerivedStats {
  std::uint64_t transition_count = 0;
  std::uint64_t epsilon_transition_count = 0;
  bool has_self_loop = false;
};

// The closure of every single state of one DFA (see all_singleton_epsilon_closures).
class SingletonEpsilonClosures {
 public:
  // Sparse: only states with epsilon edges carry a list; the others are views
  // of `ids`. Dense: one list per state (epsilon cycles present).
  static SingletonEpsilonClosures sparse(std::uint32_t n, std::vector<std::optional<StateList>> overrides);
  static SingletonEpsilonClosures dense(std::vector<StateList> lists);

  bool is_dense() const { return dense_; }
  std::optional<std::span<const std::uint32_t>> get(std::size_t i) const;
  // get(i), stopping with "singleton epsilon closure state out of range".
  std::span<const std::uint32_t> index(std::size_t i) const;

 private:
  bool dense_ = false;
  std::vector<std::uint32_t> ids_;
  std::vector<std::optional<StateList>> overrides_;
  std::vector<StateList> lists_;
};

// Group-plan maps, walked in ascending order: group A -> the groups that take
// its acceptance away (exclusions) or must accompany it (intersections).
using GroupPlanMap = std::map<std::uint32_t, std::set<std::uint32_t>>;

// A new set of length n holding the set bits of `set` below n.
BitSet project_bitset(const BitSet& set, std::size_t n);
BitSet resized_bitset(const BitSet& set, std::size_t n);

class DFA {
 public:
  DFA() = default;
  // n states with no edges and group sets of length 0; empty group table.
  explicit DFA(std::size_t n) : states_(n) {}
  static DFA new_(std::size_t n) { return DFA(n); }

  std::size_t num_states() const { return states_.size(); }
  std::size_t num_groups() const { return group_id_to_u8set_.size(); }
  const std::vector<DFAState>& states() const { return states_; }
  // Stops on an out-of-range state.
  const DFAState& state(std::uint32_t s) const;
  const std::vector<U8Set>& group_id_to_u8set() const { return group_id_to_u8set_; }

  // ----- mutators (each empties the cells its change affects) -----
  std::vector<DFAState>& states_mut();
  std::uint32_t add_state();
  // Stops on an out-of-range state.
  std::uint32_t clone_state(std::uint32_t s);
  void add_transition(std::uint32_t s, std::uint8_t byte, std::uint32_t target);
  // The caller guarantees ascending, distinct bytes.
  void set_transitions_from_sorted_entries(std::uint32_t s, Transitions::Entries entries);
  void add_epsilon_transition(std::uint32_t s, std::uint32_t target);
  void set_group_u8set(std::size_t g, const U8Set& set);
  void ensure_group_capacity(std::size_t n);
  void overwrite_state_metadata(std::uint32_t s, BitSet finalizers, BitSet futures);
  BitSet clear_finalizers_for_state(std::uint32_t s);
  void set_possible_future_group_ids(std::uint32_t s, BitSet futures);

  // ----- reads -----
  const Transitions* transitions(std::uint32_t s) const {
    return s < states_.size() ? &states_[s].transitions : nullptr;
  }
  std::optional<std::uint32_t> step(std::uint32_t s, std::uint8_t byte) const {
    if (s >= states_.size()) return std::nullopt;
    const std::uint32_t* t = states_[s].transitions.get(byte);
    return t != nullptr ? std::optional<std::uint32_t>(*t) : std::nullopt;
  }
  const DfaDerivedStats& derived_stats() const;
  std::uint64_t transition_count() const { return derived_stats().transition_count; }
  bool has_epsilon_transitions() const { return derived_stats().epsilon_transition_count != 0; }
  std::optional<std::size_t> min_match_byte_len() const;
  std::uint64_t structural_hash() const;

  // The fewest bytes from state 0 to a finalizing state, epsilon edges free.
  std::optional<std::size_t> compute_min_match_byte_len() const;
  // Replaces every state's possible-future set from rows, epsilon edges and
  // finalizers; empties only the hash cell.
  void recompute_possible_futures();
  // For each state, whether some string of bytes (epsilon edges free) leads
  // from it to a state with a finalizer: a backward search from the
  // finalizing states, linear in states plus edges.
  std::vector<bool> states_reaching_a_finalizer() const;

  // ----- group algebra and composition -----
  // True when some finalizer bit was cleared. Possible futures are left to
  // the caller to recompute.
  bool apply_group_exclusions(const GroupPlanMap& map);
  bool apply_group_intersections(const GroupPlanMap& map);
  DFA project_groups(std::size_t n) const;
  // Stops when n exceeds num_groups().
  void project_groups_in_place(std::size_t n);
  // Appends a component's states renumbered from the current state count
  // (returned), its group i becoming globals[i]. Stops on a globals list of
  // the wrong length, a global id outside the group table or id overflow.
  std::uint32_t append_rebased_component(DFA component, std::span<const std::uint32_t> globals);
  std::uint32_t append_rebased_component_ref(const DFA& component, std::span<const std::uint32_t> globals);
  // One-group components, each mapped to one group; nothing on bad input.
  std::optional<std::vector<std::uint32_t>> append_rebased_single_group_component_refs_batch(
      std::span<const std::pair<const DFA*, std::uint32_t>> components);

  // ----- bulk constructors (cells empty) -----
  static DFA new_from_sparse_metadata(std::vector<U8Set> groups, std::span<const std::uint32_t> epsilon_offsets,
                                      std::span<const std::uint32_t> epsilon_targets,
                                      std::span<const std::uint32_t> finalizer_offsets,
                                      std::span<const std::uint32_t> finalizers,
                                      std::span<const std::uint32_t> future_offsets,
                                      std::span<const std::uint32_t> futures);
  static DFA new_with_single_group_metadata(std::span<const bool> finalizer_flags, std::span<const bool> future_flags,
                                            const U8Set& byte_set);
  static std::optional<DFA> new_from_compact_single_group(std::size_t n, std::span<const std::uint32_t> row_offsets,
                                                          std::span<const std::uint8_t> transition_bytes,
                                                          std::span<const std::uint16_t> transition_targets,
                                                          std::span<const std::uint64_t> finalizer_words,
                                                          std::span<const std::uint64_t> future_words,
                                                          const U8Set& byte_set);

  // ----- minimisation (see minimize.h) -----
  // State maps give, per input state, its output state, or kDeadTarget for a
  // state removed as unreachable from state 0.
  DFA minimize() const;
  std::pair<DFA, std::vector<std::uint32_t>> minimize_with_state_mapping() const;
  DFA minimize_owned_reachable() &&;
  std::pair<DFA, std::vector<std::uint32_t>> minimize_with_state_mapping_preserve_unreachable() &&;

  // ----- epsilon closures (read only) -----
  StateList epsilon_closure(std::span<const std::uint32_t> states) const;
  StateList step_all(std::span<const std::uint32_t> states, std::uint8_t byte) const;
  SingletonEpsilonClosures all_singleton_epsilon_closures() const;

  // ----- saved forms -----
  // Fails with "lexer DFA contains the reserved dead transition target".
  base::Result<void> write_record(base::RecordWriter& w) const;
  base::Result<std::size_t> record_size() const;
  base::Result<std::vector<std::uint8_t>> to_record_bytes() const;
  // Reads one DFA; failures are recorded in `r` (sticky) and an empty DFA returned.
  static DFA read_record(base::RecordReader& r);
  static base::Result<DFA> from_record_bytes(std::span<const std::uint8_t> bytes);
  // JSON: {"states": [...], "group_id_to_u8set": [...]}. A tree from
  // nlohmann's own parser holds byte-set halves only up to 64 bits; the text
  // reader keeps all 128.
  static base::Result<DFA> from_json(const nlohmann::json& j);
  static base::Result<DFA> from_json_text(std::string_view text);

  friend bool operator==(const DFA& a, const DFA& b) {
    return a.states_ == b.states_ && a.group_id_to_u8set_ == b.group_id_to_u8set_;
  }
  std::string debug() const { return "DFA { .. }"; }

  // Empties all three cells.
  void reset_cells() {
    reset_stats();
    reset_min_len();
    reset_hash();
  }
  void reset_stats() { stats_ = base::OnceCell<DfaDerivedStats>(); }
  void reset_min_len() { min_len_ = base::OnceCell<std::optional<std::size_t>>(); }
  void reset_hash() { hash_ = base::OnceCell<std::uint64_t>(); }
  // For tests: whether a cell holds a value.
  bool stats_cached() const { return stats_.get() != nullptr; }
  bool min_len_cached() const { return min_len_.get() != nullptr; }
  bool hash_cached() const { return hash_.get() != nullptr; }

 private:
  friend class DfaAccess;
  friend class MinimizeAccess;
  friend class ComposeAccess;
  std::vector<DFAState> states_;
  std::vector<U8Set> group_id_to_u8set_;
  mutable base::OnceCell<DfaDerivedStats> stats_;
  mutable base::OnceCell<std::optional<std::size_t>> min_len_;
  mutable base::OnceCell<std::uint64_t> hash_;
};

}  // namespace kestrix::lexer
