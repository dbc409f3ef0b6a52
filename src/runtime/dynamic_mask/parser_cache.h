// The walk's parser cache and the many-branch transition cache.
//
// The walk never steps a parser stack per trie edge. Each set of parser
// stacks a branch reaches is a node of a per-walk `FullWalkParserCache`, and
// the node memoises what the walk keeps asking of it at every trie position
// of a large vocabulary: the terminals its stacks admit, the child node each
// completed terminal leads to (rejections included), the lexer
// configuration a token restarts from after a terminal, and whether a token
// may end in a given lexer coordinate. So the parser is asked at most once
// per node and terminal. A branch's `parser` field is a node id. Branches
// that share a lexer coordinate may share one joined node holding the union
// of their stacks (`join`), which keeps a walk's branch count within its
// lexer coordinates however many ways the bytes split into terminals.
//
// `FullWalkManyTransitionCache` interns whole multi-branch states as small
// handles with a row of byte transitions each, so a recurring set of
// branches is stepped once per byte (the recursive walks use it).
//
// Both caches belong to one walk call on one thread: nothing is shared or
// locked. Node ids are u32; nodes are never removed during a walk. A node id
// the cache did not hand out is a caller fault (internal invariant failure).
// Parser work may throw the resource limit (see parser_admission.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/base/guards.h"
#include "kestrix/ds/bitset.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/parser_admission.h"
#include "runtime/dynamic_mask/walk_branch.h"

namespace kestrix::runtime::dynamic_mask {

// The child id of a terminal the parser cannot shift.
inline constexpr std::uint32_t kNoParserChild = 0xFFFFFFFFu;
// Hot-lane ids 0x7FFFFF00 + k, k below this, have a dense boundary row.
inline constexpr std::uint32_t kHotBoundaryRowLen = 253;

// Boundary memo values: may a token end here?
inline constexpr std::uint8_t kBoundaryUnknown = 0;
inline constexpr std::uint8_t kBoundaryBlocked = 1;
inline constexpr std::uint8_t kBoundaryAllowed = 2;

// Answers of narrow_boundary_allowed (the engine's tri-state convention).
inline constexpr std::uint8_t kNarrowNo = 0;
inline constexpr std::uint8_t kNarrowYes = 1;
inline constexpr std::uint8_t kNarrowDecline = 2;

// What the cache takes from one walk root: its stacks and its optional
// admission memo. The walk builds these from its root records in root order.
struct FullWalkParserRoot {
  PlainGss stacks;
  RootAdmissionMemoRef memo;
};

struct FullWalkParserNode {
  // Terminals the stacks admit; computed on first use, then kept.
  std::optional<ds::BitSet> admitted;
  // Boundary memo per flat lexer state (rows on), else empty.
  std::vector<std::uint8_t> state_bytes;
  // The configuration a reset at this node starts from (configuration table).
  std::optional<std::uint32_t> initial_lexer;
  // (terminal, child) per terminal asked so far; child kNoParserChild: rejected.
  absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 16> transitions;
  PlainGss stacks;
  // Only root nodes carry one.
  RootAdmissionMemoRef root_memo;
  // One-entry memo of the last transition lookup.
  std::uint32_t last_terminal = 0xFFFFFFFFu;
  std::uint32_t last_child = 0xFFFFFFFFu;
};

class FullWalkParserCache {
 public:
  // One node per distinct root GSS object (identity, not structure): two
  // roots sharing one object share a node and its id appears twice in
  // `roots()`. With `rows_on` every node gets a zeroed `state_bytes` row of
  // `row_len` bytes (flat tables pass the tokenizer's state count; the
  // configuration table turns rows off). Profiling is on when
  // KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS is present.
  static FullWalkParserCache from_roots(std::span<const FullWalkParserRoot> roots, bool rows_on = false,
                                        std::uint64_t row_len = 0);

  // Appends a node for the stacks (no search for an equal or identical one)
  // and returns its id.
  std::uint32_t push_stacks(PlainGss stacks);

  // The node holding every stack of `nodes` (two or more distinct ids, any
  // order). Branches that share a lexer coordinate read the rest of a token
  // alike, and every parser question is a union over stacks, so such
  // branches can travel as one branch over the union of their stacks: on
  // inputs where each byte may end a terminal or continue a longer one (a
  // run of '-' read as minus signs or decrements) the distinct stack sets
  // otherwise multiply with every byte. One node per distinct member set
  // and walk, so a recurring join keeps its memos.
  std::uint32_t join(std::span<const std::uint32_t> nodes);

  // The node's admitted terminals, computed once with
  // parser_admission_with_root_memo.
  const ds::BitSet& admitted(const Constraint& c, std::uint32_t node);

  // The child node by `terminal`, or none when the parser rejects it.
  // Answered from the last-child memo, then the child list; otherwise the
  // ignore terminal keeps the node, a terminal without an action in the
  // single top state's row is rejected before any stack work (when no
  // sparse direct-regular runtime, compact segmented parser or parser
  // controls are in play), and parser_child answers the rest. Every answer,
  // rejections included, is recorded.
  std::optional<std::uint32_t> advance(const Constraint& c, std::uint32_t node, std::uint32_t terminal);

  // The lexer coordinate a token restarts from at `node` after a terminal:
  // `default_coordinate` (the reset coordinate) narrowed to the terminals
  // the node's parser can take (row candidates, else the admitted set, plus
  // the ignore terminal) when at most 16 remain. Configuration table only,
  // and only when its scan cache has parser-lexer projection on, epsilon
  // transitions, and the constraint's own tokenizer; otherwise
  // `default_coordinate`, with nothing remembered. Remembered per node
  // (whatever `default_coordinate` a later call passes).
  template <class T>
  std::uint32_t initial_lexer(const Constraint& c, T& table, std::uint32_t default_coordinate, std::uint32_t node);

  // The walk's first token-boundary test at (configuration, node):
  // kNarrowDecline when the configuration's future list is not short;
  // kNarrowYes when some listed terminal still possible at the
  // configuration is the ignore terminal or has a child at the node;
  // kNarrowNo otherwise (an empty list included). Never builds terminal
  // sets; may add nodes.
  template <class T>
  std::uint8_t narrow_boundary_allowed(const Constraint& c, T& table, std::uint32_t config, std::uint32_t node);

  // The general boundary test of the configuration table: the ignore
  // terminal still possible at the configuration, or some possible future
  // terminal the node admits.
  template <class T>
  bool token_boundary_allowed_hot(const Constraint& c, T& table, std::uint32_t config, std::uint32_t node);

  // True when `terminal` (0xFFFFFFFF: end of input) has no action in parser
  // state `state`'s row; a state outside the rows has none. Only a quick
  // rejection for a single top state.
  static bool row_has_no_action(const Constraint& c, std::uint32_t terminal, std::uint32_t state);

  // ----- boundary memos -----
  // kBoundaryUnknown/Blocked/Allowed for (node, lexer coordinate): hot-lane
  // ids use the node's 253-byte row; with rows on, a state below the row
  // length uses `state_bytes`; everything else the node's map.
  std::uint8_t boundary_memo(std::uint32_t node, std::uint32_t coordinate) const;
  void set_boundary_memo(std::uint32_t node, std::uint32_t coordinate, std::uint8_t value);
  // The memo byte of (node, lexer state) in the node's per-state row, or
  // null when rows are off or the state is past the row (flat tables).
  std::uint8_t* state_memo(std::uint32_t node, std::uint32_t state) {
    FullWalkParserNode& n = nodes_[checked(node)];
    return state < n.state_bytes.size() ? &n.state_bytes[state] : nullptr;
  }

  // ----- reading -----
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const FullWalkParserNode& node(std::uint32_t id) const { return nodes_[checked(id)]; }
  FullWalkParserNode& node_mut(std::uint32_t id) { return nodes_[checked(id)]; }
  std::span<const std::uint32_t> roots() const { return {roots_.data(), roots_.size()}; }
  bool rows_on() const { return rows_on_; }
  std::uint64_t row_len() const { return row_len_; }
  bool profile() const { return profile_; }

  // Profile counters, counted only while `profile()` is on; the walk counts
  // the boundary ones, `admitted` counts admission builds.
  std::uint64_t boundary_calls = 0;
  std::uint64_t boundary_hits = 0;
  std::uint64_t boundary_misses = 0;
  std::uint64_t admitted_builds = 0;

 private:
  FullWalkParserCache() = default;
  std::size_t checked(std::uint32_t id) const {
    if (id >= nodes_.size()) [[unlikely]] node_out_of_range(id);
    return id;
  }
  [[noreturn]] void node_out_of_range(std::uint32_t id) const;
  std::uint32_t append_node(PlainGss stacks, RootAdmissionMemoRef memo);
  // The memoised child lookup without computing: kNoParserChild when
  // rejected, none when not asked yet.
  std::optional<std::uint32_t> memo_child(FullWalkParserNode& n, std::uint32_t terminal);
  void record_child(std::uint32_t node, std::uint32_t terminal, std::uint32_t child);

  bool rows_on_ = false;
  std::uint64_t row_len_ = 0;
  bool profile_ = false;
  std::vector<FullWalkParserNode> nodes_;
  std::vector<absl::flat_hash_map<std::uint32_t, std::uint8_t>> boundary_maps_;
  std::vector<std::array<std::uint8_t, kHotBoundaryRowLen>> hot_rows_;
  absl::InlinedVector<std::uint32_t, 4> roots_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> joins_;
};

// ----- many-branch transition cache -----

inline constexpr std::uint16_t kManyNotStepped = 0xFFFF;
inline constexpr std::uint16_t kManyDead = 0xFFFE;

class FullWalkManyTransitionCache {
 public:
  // The recursive walks pass (256, false, false) for the recursive
  // full-walk table and (2048, true, true) for the recursive configuration
  // table; both capacities stay below the two row markers.
  FullWalkManyTransitionCache(std::uint64_t capacity, bool pair_option, bool single_option);
  FullWalkManyTransitionCache(const FullWalkManyTransitionCache&) = delete;
  FullWalkManyTransitionCache& operator=(const FullWalkManyTransitionCache&) = delete;
  // Prints the "many_product_cache" profile line when profiling with a
  // non-zero capacity.
  ~FullWalkManyTransitionCache();

  // The handle of a state equal to `state` (by value), a new handle while
  // fewer than `capacity` states exist, else none (nothing stored).
  std::optional<std::uint32_t> intern(const FullWalkManyState& state);
  // Records target `target` (a handle or kManyDead) for `byte` from `handle`.
  void record_transition(std::uint32_t handle, std::uint8_t byte, std::uint16_t target);
  // Records that `byte` leads from `handle` to dead.
  void store_transition(std::uint32_t handle, std::uint8_t byte) { record_transition(handle, byte, kManyDead); }

  std::size_t size() const { return states_.size(); }
  const FullWalkManyState& state(std::uint32_t h) const { return states_[checked(h)]; }
  // kManyNotStepped, kManyDead or the next handle.
  std::uint16_t row(std::uint32_t h, std::uint8_t byte) const { return rows_[checked(h)][byte]; }
  // 2 unknown, else 0/1: some branch may end a token here (the recursive
  // walk fills it).
  std::uint8_t& boundary(std::uint32_t h) { return boundary_[checked(h)]; }
  // Bytes known to lead back to the same handle / elsewhere (or dead).
  const ds::U8Set& self_bytes(std::uint32_t h) const { return self_bytes_[checked(h)]; }
  const ds::U8Set& other_bytes(std::uint32_t h) const { return other_bytes_[checked(h)]; }
  bool self_loop(std::uint32_t h) const { return self_loop_[checked(h)] != 0; }
  // Whether the state needs the general step (see intern's rule).
  bool general(std::uint32_t h) const { return general_[checked(h)] != 0; }
  std::uint64_t capacity() const { return capacity_; }
  bool pair_option() const { return pair_option_; }
  bool single_option() const { return single_option_; }
  bool profile() const { return profile_; }

  // Profile counters kept by the recursive step.
  std::uint64_t calls = 0, hits = 0, misses = 0, exhausted = 0, max_branches = 0;

 private:
  std::size_t checked(std::uint32_t h) const;
  bool general_for(const FullWalkManyState& state) const;

  std::vector<FullWalkManyState> states_;
  std::vector<std::array<std::uint16_t, 256>> rows_;
  std::vector<std::uint8_t> boundary_;
  std::vector<ds::U8Set> self_bytes_;
  std::vector<ds::U8Set> other_bytes_;
  std::vector<std::uint8_t> self_loop_;
  std::vector<std::uint8_t> general_;
  absl::flat_hash_map<FullWalkManyState, std::uint32_t> map_;
  std::uint64_t capacity_ = 0;
  bool pair_option_ = false;
  bool single_option_ = false;
  bool profile_ = false;
};

// ----- templates -----

namespace detail {
// Whether the table's scan cache lets a reset narrow to the parser's
// terminals: projection on, a tokenizer with epsilon transitions, and the
// constraint's own tokenizer. Tables without a scan cache never narrow.
template <class T>
bool narrows_initial_lexer(T& table) {
  if constexpr (requires { table.scan(); }) {
    auto& scan = table.scan();
    return scan.parser_lexer_projection() && !scan.epsilon_free() && scan.own_tokenizer();
  } else {
    return false;
  }
}
// Sets bit i, lengthening the set first when i lies past it.
void set_growing(ds::BitSet& set, std::uint32_t i);
}  // namespace detail

template <class T>
std::uint32_t FullWalkParserCache::initial_lexer(const Constraint& c, T& table, std::uint32_t default_coordinate,
                                                 std::uint32_t node) {
  if (!detail::narrows_initial_lexer(table)) return default_coordinate;
  FullWalkParserNode& n = nodes_[checked(node)];
  if (n.initial_lexer) return *n.initial_lexer;
  ds::BitSet candidates;
  if (auto rows = parser_row_projection_candidates(c, n.stacks)) {
    candidates = std::move(rows->candidates);
  } else {
    candidates = admitted(c, node);
  }
  if (c.ignore_terminal) {
    // The set is sized by the parser's terminal count; the ignore terminal
    // must count even when it lies past it.
    detail::set_growing(candidates, *c.ignore_terminal);
  }
  const std::uint32_t answer =
      candidates.count_ones() <= 16 ? table.parser_initial_state(default_coordinate, candidates) : default_coordinate;
  nodes_[checked(node)].initial_lexer = answer;
  return answer;
}

template <class T>
std::uint8_t FullWalkParserCache::narrow_boundary_allowed(const Constraint& c, T& table, std::uint32_t config,
                                                          std::uint32_t node) {
  const auto futures = table.small_future_terminals(config);
  if (!futures) return kNarrowDecline;
  for (const std::uint32_t t : *futures) {
    if (!table.future_contains(config, t)) continue;
    if (c.ignore_terminal && *c.ignore_terminal == t) return kNarrowYes;
    if (advance(c, node, t)) return kNarrowYes;
  }
  return kNarrowNo;
}

template <class T>
bool FullWalkParserCache::token_boundary_allowed_hot(const Constraint& c, T& table, std::uint32_t config,
                                                     std::uint32_t node) {
  if (c.ignore_terminal && table.future_contains(config, *c.ignore_terminal)) return true;
  return table.future_intersects(config, admitted(c, node));
}

}  // namespace kestrix::runtime::dynamic_mask
