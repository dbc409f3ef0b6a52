#pragma once
// Tokenizer views and the analysis DFA read by the vocabulary token-equivalence
// engine.
//
// A `TokenizerView` is a dense copy of a tokenizer: 256 next states per state
// plus, per state, the groups (terminal ids) it finalizes and the groups still
// reachable from it. The `Dfa` derived from a view compresses the bytes into
// classes of identical columns, restricts the groups to the ones under analysis
// and precomputes, per state, the fingerprint of what can still complete from
// it. Everything the engine compares is expressed in keyed 64-bit hashes whose
// keys are fixed constants, so equal inputs hash equally in every process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/artifact/id_maps.h"
#include "kestrix/ds/bitset.h"

namespace kestrix::lexer {
class Tokenizer;
}

namespace kestrix::terminal_dwa::equivalence {

inline constexpr std::uint32_t kNoTransition = 0xFFFFFFFFu;

// Per view state: groups matched at the state and groups still reachable from
// it, both ascending and duplicate free. Dead when both are empty.
struct FlatDfaState {
  std::vector<std::size_t> finalizers;
  std::vector<std::size_t> futures;
  bool live() const { return !finalizers.empty() || !futures.empty(); }
  friend bool operator==(const FlatDfaState&, const FlatDfaState&) = default;
};

struct TokenizerView {
  std::vector<FlatDfaState> states;
  // Row-major, 256 entries per state; kNoTransition means no transition.
  std::shared_ptr<const std::vector<std::uint32_t>> flat_trans;
  std::size_t start = 0;

  std::size_t num_states() const { return states.size(); }
  std::uint32_t next(std::size_t state, std::uint8_t byte) const { return (*flat_trans)[state * 256 + byte]; }

  // One view state per physical tokenizer state, groups unfiltered, targets
  // copied as the tokenizer gives them.
  static TokenizerView from_tokenizer(const lexer::Tokenizer& tokenizer);
  // Keeps only groups g with g < relevant_groups.size() && relevant_groups[g];
  // states left without groups are dead and cut out of the table.
  static TokenizerView from_tokenizer_filtered(const lexer::Tokenizer& tokenizer,
                                               const std::vector<bool>& relevant_groups);

  // Over a flat table the caller already holds for `tokenizer` (256 entries
  // per state): the unfiltered form shares it, the filtered form builds one
  // projected copy. A table of another size is an internal invariant failure.
  static TokenizerView from_flat_trans(const lexer::Tokenizer& tokenizer,
                                       std::shared_ptr<const std::vector<std::uint32_t>> table);
  static TokenizerView new_filtered_from_flat_trans(const std::shared_ptr<const std::vector<std::uint32_t>>& table,
                                                    const lexer::Tokenizer& tokenizer,
                                                    const std::vector<bool>& relevant_groups);

  // One state per class of `map` (view state -> class): each class takes the
  // record and row of its representative with targets replaced by their
  // classes, then dead classes are cut out. The map is trusted to be a
  // congruence (check with is_relevant_byte_congruent). A representative
  // outside the view, an unmapped target of a representative or an unmapped
  // start is an internal invariant failure.
  static TokenizerView quotient_by_state_map(const TokenizerView& view, const artifact::ManyToOneIdMap& map);
  // Whether `map` is a congruence of `view` on the relevant bytes: members of
  // a class have equal records and, on every relevant byte, targets in one
  // class (no transition counting as a class of its own). A map that does
  // not fit the view answers false.
  static bool is_relevant_byte_congruent(const TokenizerView& view, const artifact::ManyToOneIdMap& map,
                                         const std::array<bool, 256>& relevant_bytes);
};

// Copy of `table` with the rows of dead states emptied and every edge into a
// dead state removed. A length mismatch or a target outside the states is an
// internal invariant failure.
std::shared_ptr<const std::vector<std::uint32_t>> project_filtered_transition_topology(
    std::span<const FlatDfaState> states, std::span<const std::uint32_t> table);

// Terminal id -> groups that may not follow it, normalised to `group_count`
// dense rows of `group_count` bits (rows of absent ids are empty).
using DisallowedFollows = std::map<std::uint32_t, ds::BitSet>;
std::vector<ds::BitSet> normalize_disallowed_follows(std::size_t group_count, const DisallowedFollows& disallowed);

// ---- keyed hashing -------------------------------------------------------
namespace hashing {
// fm(x, y): high 64 bits of the 128-bit product xor the low 64 bits.
std::uint64_t fold_multiply(std::uint64_t x, std::uint64_t y);
// H(w1, ..., wk), k >= 1.
std::uint64_t word_hash(std::span<const std::uint64_t> words);
// H(1, length, ids...).
std::uint64_t list_hash(std::span<const std::size_t> ids);
// H(0): the completion value of no state.
std::uint64_t dead_completion_hash();
}  // namespace hashing

// Byte classes from per-byte column hashes: bytes in ascending hash order, a
// byte joins the class of the nearest earlier equal-hash byte with an
// identical column, otherwise opens the next class. The hash only buckets;
// the column comparison decides.
std::array<std::uint8_t, 256> byte_classes_from_column_hashes(std::span<const std::uint32_t> table, std::size_t n,
                                                              const std::array<std::uint64_t, 256>& hashes);
std::array<std::uint8_t, 256> compute_byte_classes(const TokenizerView& view);

struct Dfa {
  // Class-major: transitions[c * num_states + s]; kNoTransition = none.
  std::shared_ptr<const std::vector<std::uint32_t>> transitions;
  std::vector<std::vector<std::size_t>> finalizers;  // filtered, ascending
  std::vector<std::uint8_t> dead;                     // 1: no filtered future group left
  std::vector<std::vector<std::size_t>> futures;      // filtered, ascending
  std::vector<std::uint64_t> completion;              // list hash of the filtered futures
  std::vector<std::array<std::uint64_t, 4>> self_loops;
  std::vector<ds::BitSet> disallowed_follows;  // num_groups rows of num_groups bits
  // Some row above is non-empty. Without restrictions what follows a
  // completion inside a token is the same for every state, so suffix hashes
  // are shared per token instead of per set of completions.
  bool follows_restricted = false;
  std::size_t start = 0;
  std::size_t num_states = 0;
  std::array<std::uint8_t, 256> byte_classes{};
  std::size_t num_classes = 0;
  std::size_t num_groups = 0;
  std::uint64_t dead_completion = 0;

  std::uint32_t step(std::size_t state, std::uint8_t byte) const {
    return (*transitions)[static_cast<std::size_t>(byte_classes[byte]) * num_states + state];
  }
  // Completion value of `state` when the groups of `disallowed` may not start
  // there; the plain completion when the set is absent or empty, the value of
  // no state for a state outside the table.
  std::uint64_t completion_with_disallowed(std::size_t state, const ds::BitSet* disallowed) const;
};

// 1 + the largest group id of any unfiltered finalizer or future list; 0 when
// every list is empty.
std::size_t dfa_num_groups(std::span<const FlatDfaState> states);

Dfa build_dfa_with_group_filter(const TokenizerView& view, const DisallowedFollows& disallowed,
                                const std::optional<std::array<std::uint8_t, 256>>& byte_classes,
                                const std::optional<std::vector<bool>>& group_filter);

}  // namespace kestrix::terminal_dwa::equivalence
