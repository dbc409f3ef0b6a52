// DWA: the deterministic weighted automaton of the static engine: u32
// states, i32 labels, and a Weight (a set of (TSID, token) pairs) on every
// transition and final state.
//
// The weight of a word is the intersection of the weights along its path
// and the final weight of the state it ends in, starting from the full
// weight; a missing transition or a state without a final weight gives the
// empty weight. Rows are ordered by label as signed integers, so negative
// labels (stack pushes) come first, and every iteration follows that order.
//
// A state's row is owned, shared read-only between states with identical
// rows (after share_exact_transition_rows_owned), or backed by a loaded
// packed pool and turned into a map only when read. Writing to a row that is
// not owned copies it first, so sharing is invisible but in memory use.
//
// Fields are public: builders construct automata directly and edit `states`
// in place; code that edits rows without add_transition calls
// invalidate_graph_caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/arc.h"
#include "kestrix/base/once_cell.h"
#include "kestrix/weight/weight.h"

namespace kestrix::weighted_automata {

using weight::Weight;

class NWA;

struct DwaTransition {
  std::int32_t label = 0;
  std::uint32_t target = 0;
  Weight weight;
  friend bool operator==(const DwaTransition& a, const DwaTransition& b) {
    return a.label == b.label && a.target == b.target && a.weight == b.weight;
  }
};

// One row as an ordered map label -> (target, weight), held as a vector
// sorted by label: rows are small and mostly built in label order.
class DwaRow {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::span<const DwaTransition> entries() const { return entries_; }
  std::span<DwaTransition> entries_mut() { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const DwaTransition* find(std::int32_t label) const;
  // Replaces the target and weight of an existing label, else inserts at
  // its place in label order.
  void insert_or_assign(std::int32_t label, std::uint32_t target, Weight weight);
  friend bool operator==(const DwaRow&, const DwaRow&) = default;

 private:
  std::vector<DwaTransition> entries_;
};

// Sequences of a loaded packed section; rows point into them by index and
// several rows may share one sequence.
struct PackedDwaRowPool {
  std::vector<std::vector<std::int32_t>> labels;
  std::vector<std::vector<std::uint32_t>> targets;
  std::vector<std::vector<std::uint32_t>> weight_ids;
  std::shared_ptr<const std::vector<Weight>> weights;
};

// A row backed by a pool. Only the packed-section reader creates these; it
// keeps them well formed (equal sequence lengths, ascending labels, weight
// ids in range). Materialised into a map on first read.
struct PackedDwaTransitionRow {
  std::shared_ptr<const PackedDwaRowPool> pool;
  std::size_t label_id = 0;
  std::size_t target_id = 0;
  std::size_t weight_id = 0;
  mutable base::OnceCell<DwaRow> materialized;

  std::size_t len() const;
  const DwaRow& read() const;
};

// One entry seen without materialising a packed row.
struct DwaEntryView {
  std::int32_t label;
  std::uint32_t target;
  const Weight& weight;
};

class DwaTransitionMap {
 public:
  enum class Kind : std::uint8_t { Owned, Shared, Packed };

  DwaTransitionMap() = default;
  explicit DwaTransitionMap(DwaRow row) : v_(std::move(row)) {}
  static DwaTransitionMap shared(base::Arc<DwaRow> row) { return DwaTransitionMap(std::move(row)); }
  static DwaTransitionMap packed(base::Arc<PackedDwaTransitionRow> row) { return DwaTransitionMap(std::move(row)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Entry count; a packed row is not materialised.
  std::size_t len() const;
  // Entry i in label order; a packed row is not materialised.
  DwaEntryView entry(std::size_t i) const;
  // Read access as a map (materialises a packed row once).
  const DwaRow& read() const;
  // Write access: an owned map, copied first from a shared or packed row (a
  // shared map held by nobody else is moved out instead).
  DwaRow& write();
  // The shared map or packed row handle, for tests and the row-sharing pass.
  const base::Arc<DwaRow>* shared_handle() const { return std::get_if<base::Arc<DwaRow>>(&v_); }
  const base::Arc<PackedDwaTransitionRow>* packed_handle() const {
    return std::get_if<base::Arc<PackedDwaTransitionRow>>(&v_);
  }

  friend bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b);

 private:
  explicit DwaTransitionMap(base::Arc<DwaRow> r) : v_(std::move(r)) {}
  explicit DwaTransitionMap(base::Arc<PackedDwaTransitionRow> r) : v_(std::move(r)) {}
  std::variant<DwaRow, base::Arc<DwaRow>, base::Arc<PackedDwaTransitionRow>> v_;
};

struct DWAState {
  DwaTransitionMap transitions;
  // Absent: not final. A present empty weight stays present: it gives the
  // same word weights but differs in state equality and statistics.
  std::optional<Weight> final_weight;
  friend bool operator==(const DWAState& a, const DWAState& b) {
    return a.transitions == b.transitions && a.final_weight == b.final_weight;
  }
};

struct AutomatonStats {
  std::size_t states = 0;
  std::size_t transitions = 0;
  // Sum over states of the number of distinct targets of the state's edges.
  std::size_t distinct_targets = 0;
  // TSID-range entries of each distinct weight handle plus token ranges of
  // each distinct token-set handle.
  std::size_t interned_ranges = 0;
  friend bool operator==(const AutomatonStats&, const AutomatonStats&) = default;
};

class DWA {
 public:
  // No states: the form builders fill directly, and the empty parser DWA of
  // constraints whose masks come from the dynamic engine.
  DWA() = default;
  // One state, 0, the start state, with an empty row and no final weight.
  static DWA with_start_state();

  std::vector<DWAState> states;
  std::uint32_t start_state = 0;
  // Set once the rows were shared, and on every automaton the packed-section
  // reader loads; never cleared.
  bool shared_transition_rows = false;
  mutable base::OnceCell<std::size_t> transition_count_cache;
  mutable base::OnceCell<bool> acyclic_cache;

  std::uint32_t num_states() const { return static_cast<std::uint32_t>(states.size()); }
  std::uint32_t add_state();
  // Resets both caches first, even when `from` is outside the automaton (then
  // nothing else happens). An existing label gets the new target and weight.
  void add_transition(std::uint32_t from, std::int32_t label, std::uint32_t to, Weight weight);
  // Ignored for a state outside the automaton. Caches untouched.
  void set_final_weight(std::uint32_t state, Weight weight);
  Weight eval_word(std::span<const std::int32_t> word) const;
  std::size_t num_transitions() const;
  bool is_acyclic() const;
  bool compute_is_acyclic() const;
  void invalidate_graph_caches();
  // Identical owned rows (same labels, targets and weights, bucketed by
  // weight identity) become one shared map.
  DWA share_exact_transition_rows_owned() &&;
  AutomatonStats stats() const;
  NWA to_nwa() const;
  // DWA { states: [DWAState { transitions: Owned({..}), final_weight: .. }, ..],
  // start_state: .., shared_transition_rows: .., transition_count_cache: ..,
  // acyclic_cache: .. }
  std::string debug_string() const;
};

}  // namespace kestrix::weighted_automata
