// Parse tables built straight from a grammar's direct-regular automaton (an
// NFA over terminal ids with epsilon edges), without items, reductions or
// gotos.
//
// Table state 0 is the start (every start state with its epsilon closure);
// table state s + 1 is automaton state s with its closure. Every shift
// replaces the single state on the parse stack, so a parse stack never grows
// beyond one state; nondeterminism (several targets on one terminal) is left
// to the GLR runtime as alternative replacements.
//
// Two tables come from the same automaton:
//   - the table with action rows (`try_build_direct_regular_table`): a full
//     row per table state, Shift(target, replace) or ReplaceShifts(targets)
//     per terminal and Accept at end of input. The runtime can execute it
//     like any LR table.
//   - the compact table (`try_build_compact_direct_regular_table`): no action
//     rows at all, only each state's advance row (the terminals and end of
//     input its closure can take) and the widest frontiers. It is for
//     consumers that walk the automaton themselves and only need the table
//     for admission questions, so the executable entry never asks for it.
// Both also record "wide frontiers": the largest sets of targets one state
// reaches on one terminal (at least 64 states), which the runtime precomputes
// acceptance for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/table/glr_table.h"

namespace kestrix::glr::table {

// Frontiers narrower than this never get a descriptor.
inline constexpr std::uint64_t kWideFrontierMinTargets = 64;

// ----- shared target lists -----

using TargetList = std::shared_ptr<const std::vector<std::uint32_t>>;

// Hashes and compares target lists by content, so that a set of them hands
// out one shared list per distinct content; lookups may use a plain vector.
struct TargetListHash {
  using is_transparent = void;
  std::size_t operator()(const std::vector<std::uint32_t>& v) const;
  std::size_t operator()(const TargetList& v) const { return (*this)(*v); }
};
struct TargetListEq {
  using is_transparent = void;
  static const std::vector<std::uint32_t>& of(const std::vector<std::uint32_t>& v) { return v; }
  static const std::vector<std::uint32_t>& of(const TargetList& v) { return *v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return of(a) == of(b);
  }
};
using TargetListSet = absl::flat_hash_set<TargetList, TargetListHash, TargetListEq>;

// The shared list equal to `content`, adding a copy when there is none.
TargetList intern_target_list(TargetListSet& set, const std::vector<std::uint32_t>& content);

// ----- the table with action rows -----

// The row of one table state while the table is built. `actions` is sparse
// with ascending keys; `advance` has num_terminals + 1 bits (the last for end
// of input) and mirrors the row's keys; `widest_frontier` is the terminal
// whose shift has the most targets (the smallest terminal among equals) and
// that number, absent when the row shifts nothing.
struct DirectRegularRow {
  ActionRow actions;
  BitSet advance;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> widest_frontier;
};

// Turns sorted, repeat-free target lists into actions, sharing equal lists.
struct DirectRegularActionInterner {
  // The target list being assembled; its users clear it before filling it.
  std::vector<std::uint32_t> scratch;
  TargetListSet interned;

  // Nothing for an empty scratch, Shift(t, true) for one target,
  // ReplaceShifts of the shared equal list for more.
  std::optional<Action> action_from_sorted_scratch();
};

// Reusable scratch for epsilon closures: the visit stamps are allocated once
// and an epoch counter makes each closure cost only what it visits.
struct DirectRegularClosureWorkspace {
  explicit DirectRegularClosureWorkspace(std::size_t num_automaton_states)
      : visit_stamps(num_automaton_states, 0) {}

  std::vector<std::uint32_t> visit_stamps;
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (terminal, table target)
  std::vector<std::uint32_t> target_scratch;
  TargetListSet interned_targets;
  std::uint32_t epoch = 0;

  // The shared list of the table targets of pairs[start, end).
  TargetList intern_replace_targets(std::size_t start, std::size_t end);
};

// The row of the epsilon closure of `seeds` (automaton states); nothing when
// the automaton is malformed (a state, target or terminal out of range).
std::optional<DirectRegularRow> direct_regular_closure_row(DirectRegularClosureWorkspace& workspace,
                                                           const grammar::DirectRegularAutomaton& automaton,
                                                           std::uint32_t num_terminals,
                                                           std::span<const std::uint32_t> seeds);

// The union of two rows; nothing when one key holds actions that cannot be
// united (anything but replace-style shifts that differ). Inputs unchanged.
std::optional<DirectRegularRow> merge_direct_regular_rows(const DirectRegularRow& acc, const DirectRegularRow& other,
                                                          std::uint32_t num_terminals,
                                                          DirectRegularActionInterner& interner);

// Appends (key, action), keeping the advance bits and the widest frontier up
// to date. Keys must come in ascending order.
void push_direct_regular_row_entry(std::vector<std::pair<std::uint32_t, Action>>& entries, BitSet& advance,
                                   std::optional<std::pair<std::uint32_t, std::uint64_t>>& widest,
                                   std::uint32_t num_terminals, std::uint32_t key, Action action);

// The executable direct-regular table, or nothing when the grammar has no
// usable automaton (none, no states, no start states, or malformed).
std::optional<GLRTable> try_build_direct_regular_table(const analysis::AnalyzedGrammar& grammar);

// ----- the compact table -----

// Sets of table-state ids in [0, universe), hash-consed: a complete binary
// trie over 64-bit leaf words whose nodes are interned, so equal sets have
// equal ids and unions are memoised per level.
class DirectRegularPersistentTargetSets {
 public:
  struct Leaf {
    std::uint32_t count = 0;
    std::uint64_t word = 0;
  };
  struct Branch {
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::uint32_t count = 0;
  };
  using Node = std::variant<Leaf, Branch>;

  explicit DirectRegularPersistentTargetSets(std::uint64_t universe);

  std::uint32_t intern_leaf(std::uint64_t word);
  std::uint32_t intern_branch(std::uint32_t level, std::uint32_t left, std::uint32_t right);
  std::uint32_t union_(std::uint32_t level, std::uint32_t a, std::uint32_t b);
  // The set {id} at the top level.
  std::uint32_t singleton(std::uint32_t id);
  // Members in ascending order.
  std::vector<std::uint32_t> materialize(std::uint32_t set) const;

  std::uint32_t levels() const { return levels_; }
  std::uint32_t empty(std::uint32_t level) const { return empty_by_level_[level]; }
  std::uint32_t top_empty() const { return empty_by_level_[levels_]; }
  std::uint32_t count(std::uint32_t set) const;
  std::size_t node_count() const { return nodes_.size(); }
  std::size_t memo_count() const;

 private:
  using PairKey = std::pair<std::uint32_t, std::uint32_t>;
  std::vector<Node> nodes_;
  std::vector<absl::flat_hash_map<PairKey, std::uint32_t>> branch_intern_;
  std::vector<absl::flat_hash_map<PairKey, std::uint32_t>> union_memo_;
  std::vector<std::uint32_t> empty_by_level_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> leaf_intern_;
  std::uint32_t levels_ = 0;
};

// The table without action rows, or nothing (declined) when the automaton
// is out of range, has an epsilon cycle, or is too large. The caller checks
// that the automaton exists with at least one state and one start state.
std::optional<GLRTable> try_build_compact_direct_regular_table(const analysis::AnalyzedGrammar& grammar);

// The descriptor of one cell (4294967295 addresses end of input): its shift
// targets, ascending without repeats; nothing for a cell that does not shift
// exactly one state deep.
std::optional<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontier_descriptor(
    std::uint32_t source_state, std::uint32_t terminal, const ActionRow& row);

}  // namespace kestrix::glr::table
