// Parser advance and end-state admission for commits: the parser-side
// operations every commit path shares.
//
// Every operation asks the constraint's parser backends in a fixed order:
// the template parser, the compact segmented parser, the direct-regular
// runtime (each of which may have no answer) and last the retained LR table.
// A constraint that reaches the table step without a table stops with the LR
// access message. Refusal is never an error: advances report empty stacks or
// none, admission tests report false.
//
// The end of input is the terminal id 0xffffffff (kEndMarker); in terminal
// bit sets it is the table's end column, bit num_terminals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <absl/container/inlined_vector.h>

#include "kestrix/ds/bitset.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime::commit {

using ds::BitSet;

inline constexpr std::uint32_t kEndMarker = 0xffffffffu;

// ----- advance -----

// The stacks after the terminal (possibly empty).
Gss advance_parser_stacks(const Constraint& c, const Gss& stacks, std::uint32_t terminal);
// The same, consuming the stacks so that unshared nodes may be reused.
Gss advance_parser_stacks_owned(const Constraint& c, Gss stacks, std::uint32_t terminal);
// None when the terminal is refused or nothing survives. On a
// RowPresenceExact table the action rows are tested before any stack work.
std::optional<Gss> advance_parser_stacks_if_possible(const Constraint& c, const Gss& stacks,
                                                     std::uint32_t terminal);
// The segmented parser or the retained table only (the direct-regular
// runtime is not asked); none for an empty result.
std::optional<Gss> advance_parser_stacks_table_exact(const Constraint& c, const Gss& stacks, std::uint32_t terminal);

// ----- admission -----

bool parser_may_advance_on(const Constraint& c, const Gss& stacks, std::uint32_t terminal);
bool parser_may_advance_on_any(const Constraint& c, const Gss& stacks, const BitSet& terminals);
// Whether the set holds the ignore terminal (of the leaf that owns it, under
// a recursive overlay).
bool runtime_future_contains_ignore(const Constraint& c, const BitSet& terminals);

// Answers of the flat-stack tests.
enum class FlatAdmission : std::uint8_t { No = 0, Yes = 1, Undecided = 2 };
// A flat stack: parser states bottom first, top last.
FlatAdmission flat_stack_may_advance_on_any(const Constraint& c, std::span<const std::uint32_t> flat_stack,
                                            const BitSet& terminals);

// ----- end-state admission -----
//
// A lexer state that is still inside a token after the last byte survives
// only when some terminal it may still complete can be shifted by the
// stacks, or the ignore terminal can still come. The initial tokenizer state
// (a reset state) always survives.

// The terminals a token continuing from lexer state e can still complete.
// None under a recursive overlay when e lies outside its active coordinate.
std::optional<BitSet> end_state_future_terminals(const Constraint& c, std::uint32_t e);
// Whether e is a state at which a new token begins.
bool is_reset_end_state(const Constraint& c, std::uint32_t e);

bool end_state_may_advance(const Constraint& c, const Gss& stacks, std::uint32_t e);
// One exact admission for the union of the futures of two or more non-reset
// end states; none with a template parser or fewer than two such states.
std::optional<BitSet> batched_end_state_admitted_terminals(const Constraint& c, const Gss& stacks,
                                                           std::span<const std::uint32_t> end_states);
// end_state_may_advance, answered from the batch when there is one.
bool end_state_may_advance_with_batch(const Constraint& c, const Gss& stacks, std::uint32_t e,
                                      const std::optional<BitSet>& batch);

// ----- the parser admission cache -----
//
// Kept across the paths of one commit and across commits of one state (the
// dispatcher empties it when a commit starts with at most one map entry).
// Entries are matched by the identity of the GSS object they hold a
// reference to, never by content; holding the reference keeps the identity
// from being reused while the entry lives. Entries and verdicts are evicted
// first in, first out. The state's commit buffers own one cache; the
// operations take the cache itself, not the buffers.

inline constexpr std::size_t kAdmissionCacheEntries = 8;
inline constexpr std::size_t kAdmissionCacheVerdicts = 8;

// A memoised single question: may the stacks advance on some terminal of
// `future` (or is the ignore terminal among them).
struct ParserAdmissionVerdict {
  BitSet future;
  bool verdict = false;
};

struct ParserAdmissionCacheEntry {
  Gss gss_key;
  BitSet settled_terminals;   // admission computed exactly for these
  BitSet admitted_terminals;  // those of them the stacks admit
  absl::InlinedVector<ParserAdmissionVerdict, kAdmissionCacheVerdicts> verdicts;
};

using ParserAdmissionCache = absl::InlinedVector<ParserAdmissionCacheEntry, kAdmissionCacheEntries>;

// The entry of these stacks, made (evicting the oldest when full) if absent.
std::size_t admission_cache_entry_index(ParserAdmissionCache& cache, const Gss& stacks, std::uint64_t bit_len);

struct CachedBatchedAdmission {
  bool batched = false;
  std::size_t entry_index = 0;
};
// Settles the union of the end states' futures in the stacks' cache entry;
// the caller then asks end_state_may_advance_from_cache_entry per end state.
CachedBatchedAdmission cached_batched_end_state_admission(const Constraint& c, const Gss& stacks,
                                                          std::span<const std::uint32_t> end_states,
                                                          ParserAdmissionCache& cache);
bool end_state_may_advance_from_cache_entry(const Constraint& c, std::uint32_t e,
                                            const ParserAdmissionCacheEntry& entry);
bool cached_single_end_state_may_advance(const Constraint& c, const Gss& stacks, std::uint32_t e,
                                         ParserAdmissionCache& cache);
// End-state admission against a direct-regular wide frontier, given the
// terminal set that frontier accepts.
bool wide_frontier_end_state_may_advance(const Constraint& c, const BitSet& accepted_terminals, std::uint32_t e);

}  // namespace kestrix::runtime::commit
