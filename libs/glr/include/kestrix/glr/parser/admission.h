// Which terminals a set of parser stacks may advance on, and whether it is
// finished.
//
// Terminal sets are bit sets of num_terminals + 1 bits: bit i < num_terminals
// stands for terminal i, bit num_terminals for the end of input
// (0xffffffff); bits above stand for nothing and are never reported. A
// result set has the length of the candidate set it came from.
//
// A RowPresenceExact table promises that a stack may advance on a terminal
// exactly when the action row of its top state has an entry for it, so the
// answer is read from the rows of the top states. An ExactSimulation table
// makes no such promise (a reduction may lead to a state that cannot shift
// the terminal), and every question goes to the exact admission, which
// simulates the reductions. KESTRIX_ASSERT_ROW_PRESENCE_EXACT (read once)
// checks the promise on every query against the exact admission.
#pragma once

#include <cstdint>

#include "kestrix/glr/parser/advance.h"

namespace kestrix::glr::parser {

using table::BitSet;

// ----- queries (Algorithms of the admission policies) -----

// The candidates the stacks may advance on. The GSS need not be closed
// under control terminals: it is closed here first.
BitSet stack_admissible_terminals(const GLRTable& table, const Gss& gss, const BitSet& candidates);
// The GSS must already be closed under control terminals.
bool stack_may_advance_on_control_closed(const GLRTable& table, const Gss& gss, std::uint32_t terminal);
bool stack_may_advance_on_any_control_closed(const GLRTable& table, const Gss& gss, const BitSet& terminals);

// The same, closing the GSS first when the table has control terminals.
bool stack_may_advance_on(const GLRTable& table, const Gss& gss, std::uint32_t terminal);
bool stack_may_advance_on_any(const GLRTable& table, const Gss& gss, const BitSet& terminals);

// True when the stacks accept (the end of input is admissible as an accept).
bool stacks_finished(const GLRTable& table, const Gss& gss);
bool stacks_finished_control_closed(const GLRTable& table, const Gss& gss);

// Row presence of a terminal (0xffffffff = end) at a state: the advance
// rows when there is one per state, else the action rows.
bool row_presence(const GLRTable& table, std::uint32_t state, std::uint32_t terminal);

// KESTRIX_ASSERT_ROW_PRESENCE_EXACT, read once per process.
bool assert_row_presence_exact_enabled();

// ----- exact admission -----

// Mode 0: may some stack consume the terminal, after any reductions. Mode 1:
// may some stack accept it (used with 0xffffffff for "finished").
inline constexpr std::uint32_t kAdmitAnyAdvance = 0;
inline constexpr std::uint32_t kAdmitAcceptOnly = 1;
bool exact_admission_may_advance_on_mode(const GLRTable& table, const Gss& gss, std::uint32_t terminal,
                                         std::uint32_t mode);
bool exact_admission_may_advance_on_any(const GLRTable& table, const Gss& gss, const BitSet& terminals);
BitSet exact_admission_admissible_terminals(const GLRTable& table, const Gss& gss, const BitSet& candidates);

}  // namespace kestrix::glr::parser
