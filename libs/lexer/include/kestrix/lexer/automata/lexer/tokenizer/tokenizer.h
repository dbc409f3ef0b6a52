// Tokenizer: the compiled lexer of one grammar, every terminal in one byte
// automaton whose states carry the terminals matched there (finalizers) and
// the terminals still reachable (possible futures). Mask walks and commits
// step it once per byte, so it is read far more often than built.
//
// Storage. Transitions and metadata live in the lexer DFA, except for the
// states of an installed virtual runtime (a unit repeat), which answer
// ahead of the DFA. Every per-state query is written as a resolution chain
// (virtual runtimes, packed tables, segments, then the DFA); the storages not
// built yet slot in at the marked places without changing the callers.
//
// State ids are u32 below 2^31. Physical states are 0..num_states()-1; state
// 0 is the reset state, and a fresh run starts from its epsilon closure or,
// when state 0 is a pure epsilon dispatcher, from its dispatch roots.
//
// Caches. Nine derived views are once-cells filled on first use by whichever
// thread asks first. A copy shares every filled value (shared lists are
// shared, not copied) and leaves empty cells empty. Only
// invalidate_derived_caches empties them, and it needs exclusive access.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/once_cell.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/tokenizer/terminal_residual.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/virtual/repeat_intersection.h"
#include "kestrix/lexer/automata/lexer/virtual/unit_repeat.h"

namespace kestrix::lexer {

// "No transition" in rows and in get_transition.
inline constexpr std::uint32_t kNoTransition = 0xFFFFFFFFu;

using TransitionRow = std::array<std::uint32_t, 256>;

// Per physical state, the matched terminals ascending:
// entries[offsets[s] .. offsets[s+1]).
struct MatchedTerminalLists {
  std::shared_ptr<const std::vector<std::uint64_t>> offsets;
  std::shared_ptr<const std::vector<std::uint32_t>> entries;
};

struct TokenizerMatch {
  std::uint32_t id = 0;
  std::uint64_t width = 0;
  std::uint32_t end_state = 0;
  friend bool operator==(const TokenizerMatch&, const TokenizerMatch&) = default;
};

struct TokenizerExecResult {
  std::vector<TokenizerMatch> matches;
  // The closed state set after the last byte; empty when the run died early.
  StateList end_states;
};

// Per terminal, the longest width after which some state finalises it.
using MatchSummary = absl::InlinedVector<std::pair<std::uint32_t, std::size_t>, 4>;
struct ExecutionSummary {
  StateList end_states;
  MatchSummary matches;  // sorted by terminal id, each terminal once
};

// The (byte, target) pairs of one state, one storage kind per variant. Only
// the kinds of the storages this build has exist; each further storage adds
// its kind here.
class TokenizerTransitionsIter {
 public:
  enum class Kind : std::uint8_t { Empty, DfaRow, OwnedList, ByteSetToOne };
  using Pair = std::pair<std::uint8_t, std::uint32_t>;

  static TokenizerTransitionsIter empty() { return TokenizerTransitionsIter(); }
  static TokenizerTransitionsIter dfa_row(const Transitions& row) {
    TokenizerTransitionsIter it;
    it.kind_ = Kind::DfaRow;
    it.cur_ = row.entries.data();
    it.end_ = row.entries.data() + row.entries.size();
    return it;
  }
  static TokenizerTransitionsIter owned_list(std::vector<Pair> pairs) {
    TokenizerTransitionsIter it;
    it.kind_ = Kind::OwnedList;
    it.owned_ = std::make_shared<const std::vector<Pair>>(std::move(pairs));
    it.cur_ = it.owned_->data();
    it.end_ = it.owned_->data() + it.owned_->size();
    return it;
  }

  // Every byte of `bytes`, ascending, to the one `target` (the rows of a
  // unit-repeat runtime's states); allocates nothing.
  static TokenizerTransitionsIter byte_set_to_one(const U8Set& bytes, std::uint32_t target) {
    TokenizerTransitionsIter it;
    it.kind_ = Kind::ByteSetToOne;
    it.bytes_ = bytes;
    it.target_ = target;
    return it;
  }

  Kind kind() const { return kind_; }
  std::optional<Pair> next() {
    if (kind_ == Kind::ByteSetToOne) {
      while (byte_pos_ < 256) {
        const auto b = static_cast<std::uint8_t>(byte_pos_++);
        if (bytes_.contains(b)) return Pair{b, target_};
      }
      return std::nullopt;
    }
    if (cur_ == end_) return std::nullopt;
    return *cur_++;
  }
  // Consumes the iterator.
  std::size_t count() {
    const std::size_t n = size_hint().first;
    cur_ = end_;
    byte_pos_ = 256;
    return n;
  }
  // Exact for every kind of this build.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const {
    if (kind_ == Kind::ByteSetToOne) {
      std::size_t n = 0;
      for (unsigned b = byte_pos_; b < 256; ++b) n += bytes_.contains(static_cast<std::uint8_t>(b)) ? 1 : 0;
      return {n, n};
    }
    const auto n = static_cast<std::size_t>(end_ - cur_);
    return {n, n};
  }

 private:
  Kind kind_ = Kind::Empty;
  const Pair* cur_ = nullptr;
  const Pair* end_ = nullptr;
  std::shared_ptr<const std::vector<Pair>> owned_;
  U8Set bytes_;
  std::uint32_t target_ = 0;
  unsigned byte_pos_ = 0;
};

class Tokenizer {
 public:
  using Exprs = std::shared_ptr<const std::vector<Expr>>;

  Tokenizer() = default;
  // A plain tokenizer over `dfa`: no packed table, no runtime, every cache empty.
  static Tokenizer from_parts(DFA dfa, std::uint32_t num_terminals, Exprs exprs);

  // ----- fields -----
  const DFA& dfa() const { return dfa_; }
  std::uint32_t num_terminals() const { return num_terminals_; }
  const Exprs& exprs() const { return exprs_; }

  // ----- states (physical count, ownership) -----
  std::uint32_t num_states() const;
  // Whether an installed virtual runtime owns the state (ids beyond the
  // physical states; runtime roots are physical).
  bool state_is_virtual_runtime(std::uint32_t state) const;
  bool contains_runtime_state(std::uint32_t state) const;

  // ----- stepping and transition queries -----
  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) const;
  std::uint32_t get_transition(std::uint32_t state, std::uint8_t byte) const {
    const auto t = step(state, byte);
    return t ? *t : kNoTransition;
  }
  TokenizerTransitionsIter transitions_from(std::uint32_t state) const;
  void fill_transition_row(std::uint32_t state, TransitionRow& row) const;
  std::unique_ptr<TransitionRow> transition_row(std::uint32_t state) const;
  U8Set self_loop_bytes(std::uint32_t state) const;
  std::shared_ptr<const std::vector<U8Set>> all_self_loop_bytes() const;
  U8Set state_first_bytes(std::uint32_t state) const;
  std::uint64_t transition_count() const;
  std::optional<std::uint64_t> dynamic_direct_transition_count(std::uint32_t state) const;
  bool has_compressed_transition_state(std::uint32_t state) const;

  // ----- matched and possible-future terminals -----
  // Both stop with an index failure for a state no storage holds.
  const BitSet& state_finalizers(std::uint32_t state) const;
  const BitSet& state_futures(std::uint32_t state) const;
  // Empty for a state no storage holds; never allocates once the cache is built.
  std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t state) const;
  bool is_end(std::uint32_t state) const { return state_futures(state).is_zero(); }
  std::optional<U8Set> terminal_byte_support(std::uint32_t terminal) const;
  // The same queries under the names generic lexer code uses.
  const BitSet& matched_terminal_bitset(std::uint32_t state) const { return state_finalizers(state); }
  const BitSet& possible_future_terminals(std::uint32_t state) const { return state_futures(state); }
  const BitSet& tokens_accessible_from_state(std::uint32_t state) const { return state_futures(state); }
  BitSet::OnesRange matched_terminals_iter(std::uint32_t state) const { return state_finalizers(state).iter(); }
  BitSet::OnesRange possible_future_terminals_iter(std::uint32_t state) const { return state_futures(state).iter(); }

  // ----- epsilon closures and execution -----
  bool state_has_epsilon_transitions(std::uint32_t state) const;
  bool has_epsilon_transitions() const;
  StateList epsilon_closure_states(std::span<const std::uint32_t> states) const;
  StateList singleton_epsilon_closure(std::uint32_t state) const {
    return epsilon_closure_states(std::span<const std::uint32_t>(&state, 1));
  }
  std::set<std::uint32_t> matched_terminals(std::uint32_t state) const;
  std::shared_ptr<const SingletonEpsilonClosures> all_singleton_epsilon_closures() const;
  std::shared_ptr<const SingletonEpsilonClosures> cached_singleton_epsilon_closures() const;
  // Stops with "tokenizer reset state must have an epsilon closure" when
  // there is no state 0.
  std::shared_ptr<const std::vector<StateList>> initial_byte_frontiers() const;
  StateList step_all(std::span<const std::uint32_t> states, std::uint8_t byte) const;
  TokenizerExecResult execute_from_state(std::span<const std::uint8_t> bytes, std::uint32_t state) const;
  StateList execute_from_state_end_only(std::span<const std::uint8_t> bytes, std::uint32_t state) const;
  TokenizerExecResult execute_from_state(std::string_view bytes, std::uint32_t state) const {
    return execute_from_state(as_bytes(bytes), state);
  }
  StateList execute_from_state_end_only(std::string_view bytes, std::uint32_t state) const {
    return execute_from_state_end_only(as_bytes(bytes), state);
  }

  // ----- derived caches and structural mutation (exclusive access) -----
  void invalidate_derived_caches();
  // Moves per-state metadata held in packed rows into the DFA's states so the
  // DFA can be rewired state by state. Every state's metadata already lives
  // in the DFA here, so there is nothing to move; the caches stay valid.
  void materialize_runtime_metadata_for_structural_mutation() {}
  // Removes every empty-string match and keeps every non-empty one; returns
  // the terminals that were nullable, ascending.
  std::set<std::uint32_t> isolate_start_state_and_drain_nullable_terminals();

  // ----- dispatch roots -----
  // State 0's epsilon targets, in stored order, when state 0 is a pure
  // dispatcher: at least two targets, no byte transition, and no target with
  // epsilon edges of its own. A view into the tokenizer's own tables.
  std::optional<std::span<const std::uint32_t>> deterministic_dispatch_roots() const;
  // The roots, or state 0 alone.
  StateList deterministic_reset_states() const;
  std::shared_ptr<const std::vector<std::uint32_t>> sorted_deterministic_dispatch_roots() const;
  bool has_scalar_deterministic_dispatch() const;
  std::optional<std::vector<std::vector<std::uint32_t>>> disjoint_dispatch_components() const;
  std::optional<std::uint32_t> terminal_dispatch_root_candidate(std::uint32_t terminal) const;
  std::optional<std::vector<std::uint32_t>> scalar_physical_component_states(std::uint32_t root) const;
  std::optional<std::uint32_t> terminal_scalar_dispatch_root(std::uint32_t terminal) const;
  ExecutionSummary execute_summary_from_state(std::span<const std::uint8_t> bytes, std::uint32_t state) const;

  // ----- virtual runtimes (unit repeats, repeat intersections) -----
  // A tokenizer carries virtual runtimes of one kind only. Each runtime has
  // a root: a physical state without DFA transitions, reached from state 0
  // by an epsilon edge (or state 0 itself in the one-terminal unit repeat).
  // The unit-repeat runtime serves c{min,max} over one byte class by id
  // arithmetic, its count states following the physical states; the
  // repeat-intersection runtimes intern their states from the dynamic base
  // upward, an owner table telling which runtime holds a state. Every
  // install needs exclusive access; false means refused, with the tokenizer
  // exactly as it was (a refused list of descriptors is dropped).
  using RepeatIntersections = std::shared_ptr<const std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>>>;
  const std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime>& virtual_unit_repeat() const {
    return virtual_unit_repeat_;
  }
  const RepeatIntersections& virtual_repeat_intersections() const { return virtual_repeat_intersections_; }
  bool has_virtual_runtimes() const {
    return virtual_unit_repeat_ != nullptr || (virtual_repeat_intersections_ && !virtual_repeat_intersections_->empty());
  }
  // Turns a one-terminal tokenizer whose single state is empty into the
  // tokenizer of body{min,max}: state 0 is the root.
  bool install_virtual_unit_repeat(const U8Set& body, std::uint64_t min, std::uint64_t max);
  // Adds the runtime for `terminal` of a larger tokenizer: a fresh root
  // state, linked from state 0 by an epsilon edge.
  bool install_virtual_unit_repeat_component(const U8Set& body, std::uint64_t min, std::uint64_t max,
                                             std::uint32_t terminal);
  bool install_virtual_binary_repeat_intersection_components(
      std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> entries);
  bool install_virtual_binary_repeat_intersection_component(VirtualBinaryRepeatIntersectionDescriptor descriptor,
                                                            std::uint32_t terminal);
  // The tokenizer's own DFA (its physical states); runtimes are not unrolled.
  const DFA& materialized_dfa() const { return dfa_; }
  // A physical tokenizer for walks of at most `horizon` bytes in which the
  // unit-repeat runtime's counts that such walks cannot tell apart share a
  // state, with the record mapping counts to its states. None without a
  // unit-repeat runtime or when the ids do not fit.
  std::optional<std::pair<Tokenizer, VirtualZeroMinUnitRepeatMaskProjection>> virtual_unit_repeat_mask_tokenizer(
      std::uint64_t horizon) const;
  // The same for the repeat-intersection runtimes: their mask states are
  // appended runtime after runtime, with one projection per runtime.
  std::optional<std::pair<Tokenizer, std::vector<VirtualBinaryRepeatIntersectionMaskProjection>>>
  virtual_binary_repeat_intersections_mask_tokenizer(std::uint64_t horizon) const;
  // Attaches the terminal expressions the tokenizer was built for (the
  // virtual builds compile a copy with the runtime terminals blanked).
  void restore_terminal_exprs(Exprs exprs) { exprs_ = std::move(exprs); }

  // ----- terminal residual coordinates (terminal_residual.h) -----
  // Attached once by the assembly (or a test) on a tokenizer held
  // exclusively; copies share them. Without them every query answers none.
  void set_terminal_residual_coordinates(TerminalResidualCoordinates coordinates);
  const std::shared_ptr<const TerminalResidualCoordinates>& terminal_residual_coordinates() const {
    return terminal_residual_coordinates_;
  }
  // The coordinate of `terminal` at a physical state without epsilon edges,
  // when its row names a live DFA state.
  std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate(std::uint32_t state,
                                                                                      std::uint32_t terminal) const;
  // Both sides stepped by `byte`: none when the terminal's DFA dies or stops
  // being live, the tokenizer has no step or lands on epsilon edges, or the
  // landing state's row does not hold the same DFA state.
  std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
      const TerminalResidualDirectCoordinate& coordinate, std::uint8_t byte) const;
  std::optional<bool> terminal_residual_direct_coordinate_accepting(
      const TerminalResidualDirectCoordinate& coordinate) const;
  std::optional<bool> terminal_residual_direct_coordinate_has_future(
      const TerminalResidualDirectCoordinate& coordinate) const;
  // The kept language's DFA of an exclusion terminal with a certificate.
  const DFA* terminal_exclusion_left_dfa(std::uint32_t terminal) const;
  // The certificate entry of (state, terminal)'s coordinate; none without a
  // pair, a certificate or an entry for it.
  std::optional<TerminalExclusionContinuation> terminal_exclusion_continuation(std::uint32_t state,
                                                                             std::uint32_t terminal) const;
  // Whether every byte of `first_bytes` leads from the physical `state` to
  // a state where `terminal` is still matched or possible. None for a state
  // a virtual runtime owns (a repeat intersection's root included), a state
  // with epsilon edges, or one where the terminal is already dead.
  std::optional<bool> physical_terminal_residual_covers_first_bytes(std::uint32_t state, std::uint32_t terminal,
                                                                    const U8Set& first_bytes) const;
  // The physical states labelled by `terminal`'s residual DFA state; none
  // without coordinates for the terminal or when labels would not fit.
  std::optional<TerminalResidualObservationPartition> terminal_residual_coordinate_observation_partition(
      std::uint32_t terminal) const;

  // For tests: whether each cell holds a value, in field order.
  std::array<bool, 9> cache_filled() const;
  // Fills the cached scalar-dispatch answer (callers that know it cheaply).
  bool set_scalar_deterministic_dispatch(bool value) const {
    return scalar_deterministic_dispatch_cache_.set(value);
  }

 private:
  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  // The start set of a run from `state` over a non-empty or empty input.
  StateList run_start_set(std::size_t input_len, std::uint32_t state) const;
  std::optional<bool> global_scalar_component(std::uint32_t root) const;

  DFA dfa_;
  std::uint32_t num_terminals_ = 0;
  Exprs exprs_;
  // Shared by copies; immutable once installed.
  std::shared_ptr<const VirtualZeroMinUnitRepeatRuntime> virtual_unit_repeat_;
  RepeatIntersections virtual_repeat_intersections_;
  // The repeat-intersection runtime that owns `state` (its root included).
  const VirtualBinaryRepeatIntersectionRuntime* repeat_intersection_for(std::uint32_t state) const {
    if (!virtual_repeat_intersections_ || virtual_repeat_intersections_->empty()) return nullptr;
    const auto owner = virtual_repeat_intersections_->front()->owner_index(state);
    if (!owner || *owner >= virtual_repeat_intersections_->size()) return nullptr;
    return (*virtual_repeat_intersections_)[*owner].get();
  }
  // The unit-repeat runtime when it answers for `state` (its root or a count state).
  const VirtualZeroMinUnitRepeatRuntime* unit_repeat_for(std::uint32_t state) const {
    const auto* r = virtual_unit_repeat_.get();
    return r != nullptr && (state == r->root_state() || r->is_virtual_state(state)) ? r : nullptr;
  }

  // Derived caches, in field order.
  mutable base::OnceCell<std::shared_ptr<const SingletonEpsilonClosures>> singleton_epsilon_closures_;
  mutable base::OnceCell<MatchedTerminalLists> matched_terminals_cache_;
  mutable base::OnceCell<std::shared_ptr<const std::vector<StateList>>> initial_byte_frontiers_;
  mutable base::OnceCell<std::shared_ptr<const std::vector<U8Set>>> all_self_loop_bytes_cache_;
  mutable base::OnceCell<std::uint64_t> transition_count_cache_;
  // Stored, copied and emptied here; filled by the forced minimisation view.
  mutable base::OnceCell<std::uint64_t> forced_minimized_state_count_cache_;
  mutable base::OnceCell<bool> scalar_deterministic_dispatch_cache_;
  mutable base::OnceCell<std::shared_ptr<const std::vector<std::uint32_t>>> sorted_dispatch_roots_cache_;
  // The per-state cells fill independently; the list itself is shared by copies.
  mutable base::OnceCell<std::shared_ptr<std::vector<base::OnceCell<U8Set>>>> state_first_bytes_cache_;

  // Terminal residual coordinates, attached after the build; not a cache.
  std::shared_ptr<const TerminalResidualCoordinates> terminal_residual_coordinates_;
};

// The operations generic lexer code (commit scanners, automaton builders)
// relies on; checked at compile time so no virtual call sits on the per-byte path.
template <class L>
concept Lexer = requires(const L& l, std::uint32_t s, std::uint8_t b, std::span<const std::uint32_t> set,
                         std::span<const std::uint8_t> bytes, TransitionRow& row) {
  { l.num_states() } -> std::convertible_to<std::uint32_t>;
  { l.get_transition(s, b) } -> std::convertible_to<std::uint32_t>;
  { l.step(s, b) } -> std::convertible_to<std::optional<std::uint32_t>>;
  { l.step_all(set, b) } -> std::convertible_to<StateList>;
  l.transition_row(s);
  l.fill_transition_row(s, row);
  l.transitions_from(s);
  { l.self_loop_bytes(s) } -> std::convertible_to<U8Set>;
  { l.transition_count() } -> std::convertible_to<std::uint64_t>;
  { l.has_epsilon_transitions() } -> std::convertible_to<bool>;
  l.matched_terminals_iter(s);
  { l.matched_terminal_bitset(s) } -> std::convertible_to<const BitSet&>;
  { l.possible_future_terminals(s) } -> std::convertible_to<const BitSet&>;
  { l.tokens_accessible_from_state(s) } -> std::convertible_to<const BitSet&>;
  l.possible_future_terminals_iter(s);
  { l.is_end(s) } -> std::convertible_to<bool>;
  { l.execute_from_state(bytes, s) } -> std::convertible_to<TokenizerExecResult>;
  { l.execute_from_state_end_only(bytes, s) } -> std::convertible_to<StateList>;
};

}  // namespace kestrix::lexer
