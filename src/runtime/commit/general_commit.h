// The general road of a byte commit, which accepts every input:
//
// 1. the full-width pass: one scan per map entry over all bytes; it finishes
//    when no terminal completes strictly inside the bytes and the map has at
//    most two entries, and declines otherwise;
// 2. the single-entry stage, for a map with one entry: the single-entry fast
//    paths are consulted before the position-indexed commit;
// 3. the general commit: a worklist over byte positions 0..n, each with a
//    pending map from lexer state to stacks; a terminal completed at
//    position p sends the advanced stacks to the pending map where it ends,
//    and the lexer states alive after the last byte are admitted into the
//    final map.
//
// Each step either declines (the map untouched), finishes (the map
// replaced), or fails with a message.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/buffers.h"
#include "kestrix/runtime/state/parser_state_map.h"
#include "runtime/commit/parser_advance.h"

namespace kestrix::runtime::commit {

inline constexpr const char* kCommitRejected = "commit rejected: no valid parser states remain";
inline constexpr const char* kRecursiveResetRoutingFailed = "recursive tokenizer reset routing failed";

// What a commit path did: declined (nothing changed; the next path is
// tried) or done (the map replaced). Failures travel as the Result's error.
enum class PathOutcome : std::uint8_t { Declined, Done };
using PathResult = base::Result<PathOutcome>;

// `duplicate_keys`: the map may hold several entries for one lexer state
// (then no actionable-terminal filter is used).
//
// `admission_cache`: the state's end-state admission cache, kept across
// commits; nullptr uses a cache for this call only (same answers, less
// reuse).
//
// Declined when the pass abandons; on rejection the map is unchanged and
// the error is kCommitRejected.
PathResult full_width_pass(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers, std::string_view bytes,
                           bool duplicate_keys);

// Declined unless the map has one entry, the keys are unique and the
// tokenizer has no epsilon transitions; otherwise finishes the commit.
PathResult single_entry_stage(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                              std::string_view bytes, bool duplicate_keys,
                              ParserAdmissionCache* admission_cache = nullptr);

// The position-indexed commit over any map. On failure the map is left
// empty (rejected).
base::Result<void> general_commit(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                                  std::string_view bytes, ParserAdmissionCache* admission_cache = nullptr);

// The three in order: what the dispatcher runs once every faster path has
// declined. On failure the map may be unchanged or empty; the caller clears
// it.
base::Result<void> commit_bytes_general_road(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                                             std::string_view bytes, bool duplicate_keys,
                                             ParserAdmissionCache* admission_cache = nullptr);

}  // namespace kestrix::runtime::commit
