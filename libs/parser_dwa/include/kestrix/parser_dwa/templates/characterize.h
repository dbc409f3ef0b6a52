// Characterising terminals from an LR table: a walk over the table's actions
// and GOTOs from every state that acts on the terminal, tracking which
// entries of the incoming stack were consumed (as matchers) and which
// states are known to be on the stack now, recording every way the step can
// end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/templates/characterization.h"

namespace kestrix::parser_dwa::templates {

struct GotoPredecessor {
  std::uint32_t source = 0;
  std::uint32_t nonterminal = 0;
  bool replace = false;
  friend bool operator==(const GotoPredecessor&, const GotoPredecessor&) = default;
};

struct CharacterizationIndex {
  // Per terminal below the terminal count: the states with an action on it.
  std::vector<std::vector<std::uint32_t>> states_by_terminal;
  // Per terminal: forwarded-shift states without an action on it.
  std::vector<std::vector<std::uint32_t>> forwarded_only_states;
  // Per state: every GOTO entry that leads to it.
  std::vector<std::vector<GotoPredecessor>> goto_predecessors;
};

CharacterizationIndex build_characterization_index_for_terminal_count(const glr::table::GLRTable& table,
                                                                      std::uint32_t terminal_count);

// The walk of one terminal visits configurations holding at most this many
// entries in all (consumed matchers plus known states, one more per
// configuration); a table whose reductions keep growing the known stack
// (empty reductions feeding each other) fails through the resource limit.
inline constexpr std::uint64_t kMaxCharacterizationWalkEntries = std::uint64_t{1} << 23;

// Error: "terminal characterization for terminal {} contains a reduction
// cycle: [...]". Resource limit: see above.
base::Result<TerminalCharacterization> try_characterize_terminal(const glr::table::GLRTable& table,
                                                                 const CharacterizationIndex& index,
                                                                 std::uint32_t terminal);

struct CharacterizationStats {
  std::size_t terminals = 0;
  std::size_t action_signature_classes = 0;
  std::size_t max_action_signature_multiplicity = 0;
  std::size_t action_quotient_hits = 0;
  bool quotient_disabled = false;
  // Milliseconds: signatures and grouping, the representatives' walks,
  // copying to the members, the self-checks, and the whole call.
  double characterization_signature_ms = 0;
  double characterization_ms = 0;
  double characterization_fanout_ms = 0;
  double characterization_validation_ms = 0;
  double characterization_total_ms = 0;
};

// Every terminal below the grammar's terminal count. Terminals whose action
// signature (the states acting on them, their actions, forwarded flags) is
// equal share one walk. The first failing terminal (smallest id) decides
// the error. Self-checks, for groups of two or more: under
// KESTRIX_VALIDATE_COMPILER_TEMPLATES or
// KESTRIX_VALIDATE_SPARSE_ACTION_SIGNATURES every member's signature is
// rebuilt from all states ("sparse terminal action signature mismatch for
// quotient member terminal {}"); under KESTRIX_VALIDATE_COMPILER_TEMPLATES
// or KESTRIX_VALIDATE_CHARACTERIZATION_QUOTIENT every member is walked on
// its own ("characterization quotient mismatch for fanout member terminal
// {}"); a difference stops as a broken invariant.
base::Result<std::map<std::uint32_t, TerminalCharacterization>> try_characterize_terminals(
    const glr::table::GLRTable& table, CharacterizationStats* stats = nullptr);

// The terminals below `terminal_count` whose entry of `selected` is set,
// equal action signatures sharing one walk. With KESTRIX_PROFILE_COMPOSE
// present it prints "[kestrix/profile][selected_terminal_characterization]
// selected=.. groups=.. index_ms=.. signature_ms=.. characterize_ms=..
// fanout_ms=.. total_ms=..". Errors: "selected template mask
// must cover the terminal domain" when `selected` has not exactly
// `terminal_count` entries; the first failing group's characterisation
// error (groups in ascending order of their smallest member).
base::Result<std::map<std::uint32_t, TerminalCharacterization>> try_characterize_selected_terminals_for_terminal_count(
    const glr::table::GLRTable& table, std::uint32_t terminal_count, const std::vector<bool>& selected);

// What an embedded child leaves on return: its start state when its
// language holds the empty word, and how many entries its accept removes
// (1 or 2).
struct ChildReturn {
  std::optional<std::uint32_t> nullable_start;
  std::uint32_t return_pop = 0;
};

struct FinishTransfer {
  TerminalCharacterization characterization;
  // Some end-of-input action is neither a reduction nor an accept.
  bool eof_nonreducing = false;
  friend bool operator==(const FinishTransfer&, const FinishTransfer&) = default;
};

// The end-of-input walk of a child table embedded in a parent: what the
// child's end of input does before control returns (its accept pops
// `return_pop` entries; a nullable start may also be popped alone). Errors:
// "finish transfer requires canonical return_pop 1|2, got {}", "finish
// transfer nullable child start {} outside {} states", "finish transfer
// unsupported: child state {} has a mixed accepting EOF Split", "finish
// transfer unsupported: forwarded shift involving EOF needs
// provider-conformance audit", "finish transfer has a nonterminal
// re-reduction cycle (boundedness not certified): [...]".
base::Result<FinishTransfer> characterize_finish_transfer(const glr::table::GLRTable& table, const ChildReturn& child);

// The completion pseudo-terminal: the reductions the end of input may still
// perform down to an accepting state. Errors: "standalone completion
// templates do not support linker-control closure", "completion template
// requires a cyclic reduction relation: [...]".
base::Result<TerminalCharacterization> characterize_completion_domain(const glr::table::GLRTable& table);

// The completion table itself (one terminal, id 0), for tests and callers
// that compile it.
glr::table::GLRTable completion_table(const glr::table::GLRTable& table);

}  // namespace kestrix::parser_dwa::templates
