// The parser backends a commit asks before the retained LR table, as seen
// from the commit engine: the template parser, the compact segmented parser
// and the direct-regular runtime, plus the recursive overlay's scoped lexer
// and terminal queries.
//
// The direct-regular runtime answers for constraints whose grammar is an
// automaton; the other runtimes do not exist on the constraints built today,
// so their queries have no answer and the callers take the retained-table
// road. Each is the one place to connect when its runtime lands; the callers
// already follow the order and the fall-through rules for real answers.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrix/ds/bitset.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime::commit::backends {

// ----- template parser -----
// A constraint that holds one is routed to the table, as the constraint's
// own parser accessors do, until the template backend lands.
inline bool has_template_parser(const Constraint&) { return false; }
inline std::optional<Gss> template_advance(const Constraint&, const Gss&, std::uint32_t) { return std::nullopt; }
inline bool template_admits_control_closed(const Constraint&, const Gss&, std::uint32_t) { return false; }
inline bool template_admits_any(const Constraint&, const Gss&, const ds::BitSet&) { return false; }
inline ds::BitSet template_admitted(const Constraint&, const Gss&, const ds::BitSet& candidates) {
  return ds::BitSet(candidates.len());
}

// ----- compact segmented parser -----
inline std::optional<Gss> compact_segmented_advance(const Constraint&, const Gss&, std::uint32_t) {
  return std::nullopt;
}
inline std::optional<bool> compact_segmented_may_advance_on(const Constraint&, const Gss&, std::uint32_t) {
  return std::nullopt;
}
inline std::optional<bool> compact_segmented_may_advance_on_any(const Constraint&, const Gss&, const ds::BitSet&) {
  return std::nullopt;
}
inline std::optional<ds::BitSet> compact_segmented_admitted_terminals(const Constraint&, const Gss&,
                                                                      const ds::BitSet&) {
  return std::nullopt;
}

// ----- direct-regular runtime -----
// Answered by the constraint's direct-regular queries on the sparse
// automaton runtime; the wide-frontier acceptance table they would index is
// not built yet, so its two queries stay without an answer.
inline std::optional<Gss> direct_regular_cached_advance(const Constraint& c, const Gss& stacks,
                                                        std::uint32_t terminal) {
  return c.direct_regular_cached_advance(stacks, terminal);
}
inline std::optional<ds::BitSet> direct_regular_admissible_terminals(const Constraint& c, const Gss& stacks) {
  return c.direct_regular_admissible_terminals(stacks);
}
inline std::optional<std::uint32_t> direct_regular_wide_frontier_index_for_gss(const Constraint&, const Gss&) {
  return std::nullopt;
}
// The accepted terminals of a wide-frontier acceptance entry; none for an
// index past the list.
inline std::optional<ds::BitSet> direct_regular_wide_frontier_accepted(const Constraint&, std::uint32_t) {
  return std::nullopt;
}

// ----- recursive overlay -----
inline bool has_recursive_overlay(const Constraint&) { return false; }
inline bool recursive_tokenizer_is_reset_state(const Constraint&, std::uint32_t) { return false; }
inline std::optional<ds::BitSet> recursive_tokenizer_future_scoped_terminals(const Constraint&, std::uint32_t) {
  return std::nullopt;
}
// Whether the scoped terminal is the ignore terminal of the leaf that owns it.
inline bool recursive_terminal_is_leaf_ignore(const Constraint&, std::uint32_t) { return false; }
// outer_terminal_count + total_leaf_terminals of the recursive layout; none
// without a layout or when the sum does not fit in 32 bits.
inline std::optional<std::uint32_t> recursive_terminal_universe(const Constraint&) { return std::nullopt; }

}  // namespace kestrix::runtime::commit::backends
