// Disallowed-terminal accumulators: the (lexer state s, terminal t) pairs a
// parser path carries, each saying that a token continuing from s must not
// complete as t. A commit adds pairs after a parser step whose token the
// lexer could still extend (longest match), and carries them over the next
// committed bytes: a path whose pending token completes a forbidden terminal
// anywhere in the bytes is pruned, and the surviving pairs move to the lexer
// states reached after the bytes.
//
// One pruning rule holds on every road, the one the mask walk applies byte
// by byte: any completion of a forbidden terminal prunes, whatever else
// completes alongside. The same bytes therefore leave the same paths whether
// they came as a mask candidate or as a commit.
//
// Every operation returns new values; accumulators and GSSes are shared and
// never changed in place. "Prune" is an empty optional.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <absl/container/inlined_vector.h>

#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/parser_state_map.h"
#include "runtime/commit/tokenizer_scan.h"

namespace kestrix::runtime::commit {

using glr::accumulator::TerminalsDisallowed;

// A scan the caller already made from `state` over `bytes`, reused for the
// accumulator group of that same state.
struct ScanContext {
  std::uint32_t state = 0;
  std::span<const std::uint32_t> end_states;
  std::span<const TokenizerMatch> matches;
};

// The terminals a token continuing from `state` can still complete: the
// tokenizer's possible futures (recursive overlays: none until their layout
// lands).
const ds::BitSet* future_terminals(const Constraint& c, std::uint32_t state);

// Every accumulator of `stacks` gains (s, t) for each listed state s whose
// futures contain t; the same GSS when no state qualifies.
Gss apply_future_terminal_disallow_for_states(const Constraint& c, std::span<const std::uint32_t> states,
                                              std::uint32_t terminal, const Gss& stacks);

// One accumulator carried over the bytes; none = prune.
std::optional<TerminalsDisallowed> advance_terminals_disallowed_over_bytes(const Constraint& c,
                                                                           const TerminalsDisallowed& acc,
                                                                           std::string_view bytes,
                                                                           const ScanContext* context);

// Every accumulator of `stacks` carried over the bytes, using the scan of
// `state` for that state's group; pruned paths removed (the result may be
// empty).
Gss prune_single_initial_state_for_exec(const Constraint& c, const Gss& stacks, std::uint32_t state,
                                        const TokenizerExecResult& scan, std::string_view bytes);

// The batched form: when the GSS carries 2 to 8 distinct non-empty
// accumulators of one pair each whose terminals' futures are pairwise
// disjoint, one reusable scan from all their states serves them all. None
// when not applicable (the caller then uses the per-accumulator form).
// On success `remembered_states` (when given) holds the scanned states.
std::optional<Gss> try_prune_single_initial_state_batched_accumulators(
    const Constraint& c, const Gss& stacks, std::string_view bytes, ReusableTokenizerExecScratch& scan_buffer,
    absl::InlinedVector<std::uint32_t, 8>* remembered_states);

// One state per group followed through the fast transition table, without
// match lists; prunes at once on a tokenizer with epsilon transitions.
std::optional<TerminalsDisallowed> advance_uniform_disallowed_interest_only(const Constraint& c,
                                                                            const TerminalsDisallowed& acc,
                                                                            std::string_view bytes);

// The accumulator of a configuration at lexer state `state` whose scan gave
// `end_states` and `matches`: pruned when a match completes a terminal
// forbidden at `state`; otherwise that state's pairs move to every end
// state whose futures still hold them (other states' pairs are dropped).
std::optional<TerminalsDisallowed> prune_uniform_accumulator_for_parts(const Constraint& c,
                                                                      const TerminalsDisallowed& acc,
                                                                      std::uint32_t state,
                                                                      std::span<const std::uint32_t> end_states,
                                                                      std::span<const TokenizerMatch> matches);

// For a terminal committed at `state` without bytes (special tokens): a
// path whose accumulator forbids it there is pruned, every other path's
// accumulator becomes Empty.
Gss prune_single_initial_state_for_terminal(const Gss& stacks, std::uint32_t state, std::uint32_t terminal);

}  // namespace kestrix::runtime::commit
