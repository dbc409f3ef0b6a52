// What a commit does with a completed terminal: advance the parser stacks by
// it (once per stacks and terminal), restrict what may follow where the lexer
// could still extend the token, and hand the advanced stacks to the lexer
// state that starts the next token. Stacks that meet at one lexer state and
// byte position are merged; the pending map of the end of the input becomes
// the state's new ParserStateMap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/buffers.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime::commit {

using glr::accumulator::TerminalsDisallowed;

// Lexer state -> stacks, at most one entry per state.
using PendingMap = absl::flat_hash_map<std::uint32_t, Gss>;
// The same as an unsorted small vector (64 inline).
using SmallPendingMap = absl::InlinedVector<std::pair<std::uint32_t, Gss>, 64>;
// (identity of the source stacks, terminal) -> (the source stacks, the
// advanced stacks). Holding the source keeps its identity from being reused
// while the entry lives.
using AdvanceMemo = decltype(CommitBuffers::gss_pair_memo);
// Terminal -> restricted result for the current source stacks; emptied by
// the caller before every new source entry.
using TerminalResultMemo = absl::flat_hash_map<std::uint32_t, Gss>;

inline constexpr const char* kStackEnumerationExceeded = "stack enumeration exceeded explicit limit";
inline constexpr const char* kPrefixAdmitsEverySuffix = "a nonempty single-stack prefix admits every nonempty suffix";

// The identity of a GSS's root node: a cheap key while a reference is held.
std::size_t gss_identity(const Gss& g);

// Adds stacks under a lexer state: an empty side yields the other, two
// non-empty sides are united.
void merge_parser_state(PendingMap& map, std::uint32_t state, Gss stacks);
void merge_small_parser_state(SmallPendingMap& map, std::uint32_t state, Gss stacks);

// The stacks after `terminal`, restricted for the scan's end states (where
// the same token could go on); none when nothing survives.
std::optional<Gss> advance_terminal_match(const Constraint& c, const Gss& stacks, std::uint32_t terminal,
                                          std::span<const std::uint32_t> scan_end_states, AdvanceMemo& advance_memo,
                                          TerminalResultMemo& result_memo);

// Routes stacks to the reset lexer state at byte position q: the final map
// when q == n_bytes, else pending position q (q < pending.size()). False
// when a recursive reset cannot be routed.
bool queue_parser_reset_state(const Constraint& c, std::vector<PendingMap>& pending, PendingMap& final_map,
                              std::size_t q, std::size_t n_bytes, Gss stacks);
// The same for a match of the ignore terminal (the parser does not move).
bool queue_parser_ignored_reset_state(const Constraint& c, std::vector<PendingMap>& pending, PendingMap& final_map,
                                      std::size_t q, std::size_t n_bytes, Gss stacks);

// A new map (sorted by lexer state, each GSS fused, empty ones dropped);
// the pending map is left empty with its capacity.
ParserStateMap finalize_pending_state(PendingMap& pending);

// One stack (bottom first) a reduce chain produced, with its accumulator.
struct ReduceChainOutput {
  std::vector<std::uint32_t> stack;
  TerminalsDisallowed acc;
};
Gss materialize_reduce_chain_outputs(std::vector<ReduceChainOutput> outputs);

// Per lexer state (ascending) the sorted, distinct stacks of its GSS
// (accumulators dropped). Stops with kStackEnumerationExceeded past 4096
// stacks in one GSS.
std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>> final_stacks(
    const ParserStateMap& map);

}  // namespace kestrix::runtime::commit
