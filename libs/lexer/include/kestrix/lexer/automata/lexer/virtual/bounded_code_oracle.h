// The bounded-code intersection oracle: exact stepping and liveness for a
// terminal that intersects prefix · body{min,max} · suffix (a bounded code,
// with a maximum too large to materialise) with other operands (the
// pattern).
//
// A coordinate is a pattern state plus the position in the code's shape.
// Liveness is reduced to set operations on pattern states: the completion
// relation carries a pattern state across the rest of the current code,
// powers of the one-code relation R carry a set across any number of whole
// codes in logarithmically many steps, and `suffix_accepting` answers the
// final suffix. The caches it fills are mutated under the owning runtime's
// lock; the oracle has none of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/base/error.h"
#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/virtual/bool_relation.h"
#include "kestrix/lexer/automata/lexer/virtual/finite_mask.h"

namespace kestrix::lexer {

struct BoundedCodePrefix {
  std::uint64_t next = 0;
  friend bool operator==(const BoundedCodePrefix&, const BoundedCodePrefix&) = default;
};
struct BoundedCodeBody {
  std::uint64_t completed = 0;
  std::uint32_t body_state = 0;
  friend bool operator==(const BoundedCodeBody&, const BoundedCodeBody&) = default;
};
struct BoundedCodeSuffix {
  std::uint64_t next = 0;
  friend bool operator==(const BoundedCodeSuffix&, const BoundedCodeSuffix&) = default;
};
struct BoundedCodeDone {
  friend bool operator==(const BoundedCodeDone&, const BoundedCodeDone&) = default;
};
using BoundedCodeEnvelopeState = std::variant<BoundedCodePrefix, BoundedCodeBody, BoundedCodeSuffix, BoundedCodeDone>;

struct BoundedCodeOracleCoordinate {
  std::uint32_t pattern_state = 0;
  BoundedCodeEnvelopeState envelope = BoundedCodePrefix{};
  friend bool operator==(const BoundedCodeOracleCoordinate&, const BoundedCodeOracleCoordinate&) = default;
};

// A vocabulary slice as a byte automaton: a transition table indexed by
// K * state + class, and per-state accepting and live flags (byte 1 = set).
// A target outside the flag lists, or not live, is no transition.
struct SliceAutomaton {
  std::uint32_t start = 0;
  std::uint64_t class_count = 0;
  std::span<const std::uint32_t> byte_to_class;  // 256 entries
  std::span<const std::uint32_t> transitions;
  std::span<const std::uint8_t> accepting;
  std::span<const std::uint8_t> live;
};

// The caller's memo of slice applications: (slice key, pattern state) to
// the pattern states one application reaches, absent when it cannot apply.
using SliceApplicationMemo = absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<ds::BitSet>>;

class BoundedCodeIntersectionOracle {
 public:
  // None when the expression does not qualify (never an error). With
  // `canonical` both DFAs are canonicalised, so equal languages give equal
  // DFAs and coordinates.
  static std::optional<BoundedCodeIntersectionOracle> from_expr_with_coordinate_policy(const Expr& expr, bool canonical);

  const DFA& pattern() const { return *pattern_; }
  const DFA& body() const { return *body_; }
  const std::vector<std::uint8_t>& prefix() const { return *prefix_; }
  const std::vector<std::uint8_t>& suffix() const { return *suffix_; }
  std::uint64_t min() const { return min_; }
  std::uint64_t max() const { return max_; }
  const ds::BitSet& suffix_accepting() const { return suffix_accepting_; }
  const std::vector<BoolRelation>& exact_powers() const { return exact_powers_; }
  const std::vector<BoolRelation>& prefix_sums() const { return prefix_sums_; }
  std::array<std::uint8_t, 256> byte_to_class_map() const;

  std::optional<BoundedCodeOracleCoordinate> step_coordinate(const BoundedCodeOracleCoordinate& c, std::uint8_t x) const;
  // `step_coordinate` on a byte class (x its first byte, `cls` its index):
  // targets come from the class tables, and `completed_bound` stands in for
  // max, so a window of counts can be stepped.
  std::optional<BoundedCodeOracleCoordinate> step_coordinate_class(const BoundedCodeOracleCoordinate& c, std::uint8_t x,
                                                                   std::uint64_t cls, std::uint64_t completed_bound,
                                                                   const FiniteMaskClassTransitions& tables) const;
  static bool coordinate_accepting(const DFA& pattern, const BoundedCodeOracleCoordinate& c);
  bool coordinate_accepting(const BoundedCodeOracleCoordinate& c) const { return coordinate_accepting(*pattern_, c); }

  const BoolRelation& completion_relation();
  ds::BitSet completion_row(std::uint32_t body_state, std::uint32_t pattern_state);
  ds::BitSet compute_completion_row(std::uint32_t body_state, std::uint32_t pattern_state) const;
  void ensure_power(std::size_t index);
  static ds::BitSet apply_exact_count(const std::vector<BoolRelation>& powers, ds::BitSet set, std::uint64_t count);
  ds::BitSet apply_up_to(ds::BitSet set, std::uint64_t count) const;
  bool range_reaches_suffix(const ds::BitSet& set, std::uint64_t completed) const;
  bool has_future(const BoundedCodeOracleCoordinate& c);
  // F[i]: pattern states from which, at a code boundary with i codes
  // complete, acceptance is still reachable; none past 4096 codes.
  std::optional<std::vector<ds::BitSet>> body_boundary_future_sets() const;
  std::optional<bool> has_future_with_boundary_table(const BoundedCodeOracleCoordinate& c,
                                                     const std::vector<ds::BitSet>& table);
  std::optional<bool> has_future_for_slice_proof(const BoundedCodeOracleCoordinate& c,
                                                 const std::vector<ds::BitSet>* table);

  // ----- the finite mask DFA -----
  // The terminal's language with completed counts kept in the window
  // 0..=mask_max: counts below min keep their value, the last mask_max - min
  // counts before max keep their distance to max, and every count between
  // shares window count min. Exact for every read too short to tell those
  // middle counts apart. None when mask_max lies outside [min, max], the
  // window exceeds 8,388,608 dense coordinates, or an id overflows.
  std::optional<FiniteMaskDfa> finite_mask_dfa(std::uint64_t mask_max);
  std::optional<std::uint64_t> finite_mask_dense_state_count(std::uint64_t mask_max) const;
  // The class transitions of window coordinate Body{_, b} with pattern state
  // p, in class order; a class the body cannot continue on is kept only when
  // it starts the suffix.
  std::vector<FiniteMaskBodyTransition> finite_mask_body_row(std::uint32_t p, std::uint32_t b,
                                                             const std::vector<std::vector<std::uint8_t>>& classes,
                                                             const FiniteMaskClassTransitions& tables) const;
  // How many codes past a boundary a mask window must still tell apart: two
  // more than the longest backward distance from the suffix-accepting states
  // under the one-code relation, capped at P + 1. Memoised.
  std::optional<std::uint64_t> compact_finite_mask_future_repeat_headroom();
  // The per-(pattern state, body state) headroom memo that mask-result cache
  // keys fill; the oracle only owns it.
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>& mask_result_future_headroom() {
    return mask_result_future_headroom_;
  }
  const std::vector<bool>& body_productive() const { return body_productive_; }

  // ----- slice proofs and repeat radii -----
  // Whether each application of the slice from a code boundary reads exactly
  // one body code (accepting exactly where the body completes it).
  bool slice_atom_is_exact_body_code(const SliceAutomaton& slice) const;
  // How many successive applications of the slice (one code each) keep every
  // reachable pattern state able to finish the terminal, up to `cap`; none
  // off a code boundary or when disabled.
  std::optional<std::uint32_t> uniform_slice_repeat_radius(const BoundedCodeOracleCoordinate& c, bool enabled,
                                                           std::uint64_t slice_key, SliceApplicationMemo& memo,
                                                           const std::vector<ds::BitSet>* table,
                                                           const SliceAutomaton& slice, std::uint32_t cap);
  // The radius of a pattern state whole codes leave unchanged (row p of the
  // one-code relation is {p}); none otherwise or when a condition is false.
  std::optional<std::uint32_t> invariant_body_repeat_radius(const BoundedCodeOracleCoordinate& c, bool first_condition,
                                                            bool second_condition, std::uint32_t cap) const;

  // ----- wire form -----
  // "BCO2" and the oracle with every relation in its sparse wire form (the
  // row cache is not written). Stops when a relation exceeds the sparse
  // limits, which the construction limits rule out.
  std::vector<std::uint8_t> serialized_sparse_wire() const;
  // Reads the current form (after "BCO2") or the older dense form (no
  // magic, relations as row sequences). The bytes are untrusted: a form
  // that fails to decode or breaks a condition of a valid oracle is a
  // Serialization error.
  static base::Result<BoundedCodeIntersectionOracle, base::Error> from_wire_bytes(std::span<const std::uint8_t> bytes);
  // The older dense form, for readers of old saved data and their tests.
  std::vector<std::uint8_t> serialized_dense_wire() const;

 private:
  // The envelope part of a step, shared by the byte and byte-class forms:
  // `pattern_target` is the pattern's step, `body_step(state)` the body's,
  // asked only when the envelope is in the body below `completed_bound`.
  std::optional<BoundedCodeOracleCoordinate> step_envelope(
      const BoundedCodeOracleCoordinate& c, std::uint8_t x, std::uint32_t pattern_target,
      std::uint64_t completed_bound, absl::FunctionRef<std::optional<std::uint32_t>(std::uint32_t)> body_step) const;
  BoundedCodeIntersectionOracle() = default;
  std::optional<ds::BitSet> apply_slice(const SliceAutomaton& slice, std::uint32_t p) const;
  std::optional<std::uint32_t> walk(std::uint32_t p, const std::vector<std::uint8_t>& bytes, std::uint64_t from) const;

  std::shared_ptr<const DFA> pattern_;
  std::shared_ptr<const DFA> body_;
  std::vector<bool> body_productive_;
  std::shared_ptr<const std::vector<std::uint8_t>> prefix_;
  std::shared_ptr<const std::vector<std::uint8_t>> suffix_;
  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
  ds::BitSet suffix_accepting_;
  std::vector<std::optional<BoolRelation>> completion_relations_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, ds::BitSet> completion_row_cache_;
  std::vector<BoolRelation> exact_powers_;
  std::vector<BoolRelation> prefix_sums_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> mask_result_future_headroom_;
  std::optional<std::uint64_t> compact_finite_mask_future_headroom_;
};

// The tests through which tokenizer assembly picks bounded-code residual
// terminals: whether an oracle can be built (the oracle is released at once),
// and the cheaper necessary test that builds nothing.
bool expression_supports_bounded_code_residual_runtime(const Expr& expr);
bool expression_may_support_bounded_code_residual_runtime(const Expr& expr);

}  // namespace kestrix::lexer
