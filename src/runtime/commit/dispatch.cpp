// Commit path dispatcher.
//
// Most commits are small and regular (one lexer state, one parser path,
// bytes inside one token or completing one terminal), so a commit tries a
// fixed sequence of specialised paths, each cheaper than the next, before
// the general position-indexed road. A path either finishes the commit or
// declines; a declining path leaves the map, the bytes and the meaning of
// the buffers untouched, so the order of the paths never changes a result,
// only its cost.
//
// Order (the specialised paths are marked where they slot in; each one
// declines until it is built):
//   empty bytes -> success, nothing changes;
//   duplicate-key flag -> merge equal keys, then only the single-state
//     lexer-only path and the general road;
//   wide-frontier lexer-only step, direct-linear in place, multi-state
//     lexer-only, early small queue, flat frontier;
//   merge equal keys; pure lexer walk (below);
//   single-state lexer-only; single-entry paths (single-top action, small
//     fast path, direct-linear walk); language small queue; late small queue;
//   full-width pass and general commit (never declines).
//
// The pure lexer walk is the cheapest finishing case there is: one entry,
// and bytes that lead its lexer state back to itself without passing any
// state that matches a terminal. No terminal completed, the lexer is where
// it was, so the map stands as it is.
//
// Debug: KESTRIX_DEBUG_COMMIT_PATH (any value, read on every commit) writes
// the input shape and, per finishing path, its name and the entry count.
#include "runtime/commit/dispatch.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "runtime/commit/tokenizer_scan.h"

namespace kestrix::runtime::commit {

namespace {

void write_commit_input_line(const ParserStateMap& map) {
  std::string keys = "[";
  bool first = true;
  for (const auto& [state, gss] : map) {
    if (!first) keys += ", ";
    first = false;
    keys += fmt::format("({}, {})", state, glr::ds::leveled_gss::path_count_at_most(gss, 17));
  }
  keys += "]";
  std::fputs(fmt::format("[kestrix/debug][commit_input] entries={} keys_paths={}\n", map.size(), keys).c_str(),
             stderr);
}

// True when every byte keeps one lexer state alive without reaching a state
// that matches a terminal, and the walk ends back in the state it began in.
bool pure_lexer_walk_returns(const Constraint& c, std::uint32_t start, std::string_view bytes) {
  const lexer::Tokenizer& tok = *c.tokenizer;
  std::uint32_t s = start;
  for (const char ch : bytes) {
    s = c.tokenizer_fast_transitions.transition(tok, s, static_cast<std::uint8_t>(ch));
    if (s == lexer::kNoTransition) return false;
    if (!tok.matched_terminal_bitset(s).is_empty()) return false;
  }
  return s == start;
}

}  // namespace

bool duplicate_key_flag(const Constraint& c) {
  // The template parser's composition programs join this test with the
  // template backend.
  return c.parser_has_controls() || has_recursive_overlay(c);
}

base::Result<void> commit_bytes_impl_inner(const Constraint& c, ParserStateMap& map, std::string_view bytes,
                                           CommitBuffers& buffers) {
  if (bytes.empty()) return {};
  if (base::env_present("KESTRIX_DEBUG_COMMIT_PATH")) write_commit_input_line(map);
  const std::size_t m = map.size();
  const bool duplicate_keys = duplicate_key_flag(c);
  // The end-state admission cache lives for one general-road call (the
  // road makes its own when given none), so there is nothing to empty here
  // when a commit starts from one entry; a cache kept across commits would
  // be emptied at this point.

  if (duplicate_keys) {
    map.normalize_duplicate_keys();
    // Single-state lexer-only path: slots in here.
    return commit_bytes_general_road(c, map, buffers, bytes, duplicate_keys);
  }

  // Wide-frontier lexer-only step, direct-linear in place, multi-state
  // lexer-only, early small queue and flat frontier: slot in here, in this
  // order.

  map.normalize_duplicate_keys();

  if (!c.tokenizer_has_epsilon_transitions && m == 1 &&
      pure_lexer_walk_returns(c, map.entries().front().first, bytes)) {
    return {};
  }

  // Single-state lexer-only, the single-entry paths (single-top in-place
  // action, small fast path, direct-linear walk), the language small queue
  // and the late small queue: slot in here, in this order.

  return commit_bytes_general_road(c, map, buffers, bytes, duplicate_keys);
}

}  // namespace kestrix::runtime::commit
