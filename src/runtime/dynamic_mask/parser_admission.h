// The parser side of the dynamic walks: every parser question a walker asks
// goes through the few operations here, never through the parser runtime
// directly.
//
//   exact_parser_admission_for_stacks   which terminals some stack can take next
//   parser_admission_with_root_memo     the same, memoised once per walk root
//   parser_row_projection_candidates    a cheap candidate set from the single
//                                       top state's rows, with an exact flag
//   parser_child                        the stacks after one terminal
//   special_token_finish                the last step of every walker: the
//                                       bits of the special tokens
//
// Plain stacks. The walks keep parser stacks without accumulators: a `Gss`
// whose accumulators are all the empty value (`PlainGss`). The parser step
// never reads or changes accumulators, so a plain GSS advanced by the commit
// engine's step stays plain; `plain_gss` drops the accumulators of a state's
// stacks once, when a walk is seeded.
//
// Every advance goes through the commit engine's parser advance, so a mask
// and a commit see the same parser and the same backend order, and the
// advance's resource limit bounds the work of a mask: a table whose
// reductions never settle throws `base::CompilationResourceLimit` out of
// `parser_child` (and out of the parser cache's `advance`); the dynamic
// entry catches it and reports a clean error.
//
// A constraint with neither a template parser nor a retained LR table stops
// with the LR access message (`kLrRuntimeAccessForbidden`) wherever the
// table is needed: the terminal count, the row reads, the last advance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrix/base/once_cell.h"
#include "kestrix/ds/bitset.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "kestrix/runtime/state/parser_state_map.h"
#include "runtime/mask/token_bits.h"

namespace kestrix::runtime::dynamic_mask {

// A GSS whose accumulators are all empty.
using PlainGss = Gss;

// The stacks with every accumulator replaced by the empty value. A GSS that
// already is plain comes back as the very same object (no rebuild), so its
// identity can still key a memo.
PlainGss plain_gss(const Gss& stacks);

// The number of terminal bits of the parser's sets: the template parser's
// terminal count, else the retained table's `num_terminals` (LR stop
// without either).
std::uint32_t parser_terminal_count(const Constraint& c);

// The exact admitted terminals of one walk root, computed at most once and
// shared by every branch and parser-cache node that starts from that root.
// A memo answers only for the very constraint and GSS object it was made
// for (identity, two pointer comparisons): a GSS holding equal stacks in
// another object recomputes.
struct RootAdmissionMemo {
  RootAdmissionMemo(const Constraint& constraint, PlainGss stacks) : constraint(&constraint), gss(std::move(stacks)) {}

  bool belongs_to(const Constraint& c, const PlainGss& stacks) const {
    return constraint == &c && gss.root().same_as(stacks.root());
  }

  const Constraint* constraint;
  PlainGss gss;  // held, so its identity cannot be reused while the memo lives
  // Filled once; concurrent first users wait for one computation.
  mutable base::OnceCell<ds::BitSet> admitted;
};
using RootAdmissionMemoRef = std::shared_ptr<const RootAdmissionMemo>;

// The terminals on which some stack of the GSS can advance: the
// direct-regular runtime's answer when it has one, else the commit engine's
// exact admission over all terminals. A set of `parser_terminal_count` bits.
ds::BitSet exact_parser_admission_for_stacks(const Constraint& c, const PlainGss& stacks);

// The same set, taken from (and filling) the memo when the memo belongs to
// this constraint and this GSS object; otherwise computed afresh. Under
// KESTRIX_ASSERT_ROOT_ADMISSION_MEMO every memo hit is compared with a fresh
// computation and a difference is an internal invariant failure.
ds::BitSet parser_admission_with_root_memo(const Constraint& c, const PlainGss& stacks,
                                           const RootAdmissionMemo* memo);

// The terminals the single top state's row can advance on (those below the
// terminal count) and whether all of them are unconditional, so that the
// row alone decides admission. None when the parser has no such rows: a
// sparse direct-regular constraint, recursive provider coordinates, a
// composed template parser or LR control terminals, no single top state, or
// a top state outside the rows. The exact flag is false when the
// unconditional rows are missing or short.
struct RowProjectionCandidates {
  ds::BitSet candidates;
  bool exact = false;
};
std::optional<RowProjectionCandidates> parser_row_projection_candidates(const Constraint& c, const PlainGss& stacks);

// The stacks after terminal `t`; none when no stack survives (never an empty
// GSS). The ignore terminal never moves the parser: the input comes back as
// the same object. The template read-shift shortcut is taken when the
// terminal has one; otherwise the commit engine's guarded advance
// (`commit::advance_parser_stacks_if_possible`) answers, which may throw
// the resource limit.
std::optional<PlainGss> parser_child(const Constraint& c, const PlainGss& stacks, std::uint32_t t);

// ----- special-token finish -----
//
// Special tokens carry no bytes: the parser takes their terminals directly,
// so no walk can find them in the trie. The finish decides their bits after
// a walker wrote the rest of the output (`words`, the first n words of the
// caller's layout; bits past n are never touched).

// Sets the bit of every special token whose terminal path leaves a non-empty
// stack set from the state's stacks. Pairs bound to late grammar slots are
// skipped; a token listed in consecutive pairs is advanced once (all its
// terminals are taken by one advance).
void update_special_token_mask(const ConstraintState& state, std::span<std::uint32_t> words);

// Clears the bit of every token without bytes unless it is a special token
// (not bound to a late grammar slot) whose path the state's stacks accept.
// Applies to template-parser and dynamic-backend constraints; called last.
// One body with the mask entry's finishing (runtime/mask/token_bits.h).
using mask::enforce_empty_byte_token_domain;

// The whole finish, in order: update_special_token_mask, clearing the bits
// of late-slot special tokens, enforce_empty_byte_token_domain.
void special_token_finish(const ConstraintState& state, std::span<std::uint32_t> words);

}  // namespace kestrix::runtime::dynamic_mask
