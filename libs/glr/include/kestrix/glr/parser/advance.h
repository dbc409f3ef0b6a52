// The GLR step: advancing a whole set of parser stacks, held as one
// graph-structured stack, by one terminal of an LR table.
//
// The empty GSS is the result of a rejected step; no operation here reports
// rejection in any other way. Accumulators ride along with their paths and
// are never read or changed by the step.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The table header first: it names the bit sets of the library below as
// ds::BitSet, which the GSS namespace kestrix::glr::ds would otherwise hide.
#include "kestrix/glr/table/glr_table.h"
// (keep the order)
#include "kestrix/glr/accumulator/terminals_disallowed.h"
#include "kestrix/glr/ds/leveled_gss/upper.h"

namespace kestrix::glr::parser {

using Gss = ds::leveled_gss::LeveledGSS<accumulator::TerminalsDisallowed>;
using table::GLRTable;

// ----- the step -----

Gss advance_stacks(const GLRTable& table, const Gss& gss, std::uint32_t terminal);
Gss advance_stacks_owned(const GLRTable& table, Gss gss, std::uint32_t terminal);
// Closes under control terminals before and after the step.
Gss advance_stacks_with_control_closure(const GLRTable& table, Gss gss, std::uint32_t terminal);
// The input must already be control-closed; only the result is closed.
Gss advance_control_closed_stacks(const GLRTable& table, const Gss& gss, std::uint32_t terminal);
Gss advance_control_closed_stacks_owned(const GLRTable& table, Gss gss, std::uint32_t terminal);
// The dispatch alone: no closure.
Gss advance_stacks_core(const GLRTable& table, Gss gss, std::uint32_t terminal);

// ----- control closure -----

// Every stack reachable from the input by any number of steps on control
// terminals, the input included. A closure that keeps growing past
// num_states * |controls| + 2 passes fails through the resource limit.
Gss control_closure(const GLRTable& table, const Gss& gss);
Gss close_control_stacks(const GLRTable& table, const Gss& gss);

// ----- deterministic advance -----

// Walks a GSS that is one stack (at most 64 states) while every action is
// decided. True: the GSS now holds the complete successor. False: it holds
// the point reached (reductions done so far included; the empty GSS when a
// reduction found no goto entry), or is untouched when it is not one stack.
bool advance_deterministically(const GLRTable& table, Gss& gss, std::uint32_t terminal);

// ----- general advance -----

// Wave by wave over the whole GSS: shifts go to the result, reductions feed
// the next wave. Bounded: a table whose reductions never settle fails
// through the resource limit.
Gss advance_nondeterministically(const GLRTable& table, Gss gss, std::uint32_t terminal);

// ----- shared GSS helpers -----

// acc becomes the union of acc and other.
void merge_into(Gss& acc, Gss other);
// Pushes the states in order.
Gss push_states(Gss gss, std::span<const std::uint32_t> states);
// Unset or not valid UTF-8: false; otherwise true exactly for "1", "on",
// "yes", "true" after trimming and ASCII lower-casing.
bool env_flag_enabled(std::string_view name);

}  // namespace kestrix::glr::parser
