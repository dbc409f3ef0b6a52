// NativeTableIndex: a read-only index over an LR table from which the
// native template programs of a static constraint are compiled. Built once,
// before any parallel work: per selected terminal the states acting on it
// and its sparse action signature (equal signatures behave identically in
// every state, so they share one characterisation), per state the GOTO
// entries leading into it, and the states acting on the end of input.
//
// The characterisations it gives (a terminal's shift, the completion, an
// embedded child's finish transfer) are the table road's, computed from the
// index; under KESTRIX_VALIDATE_COMPILER_TEMPLATES the completion is compared
// with the table road's and a difference stops as a broken invariant.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/templates/characterization.h"
#include "kestrix/parser_dwa/templates/characterize.h"

namespace kestrix::parser_dwa::templates::native {

struct SignatureCell {
  std::uint32_t state = 0;
  // Distinct actions numbered by value in scan order; u32::MAX: no action
  // (a forwarded shift on a cell without one).
  std::uint32_t action = 0;
  bool forwarded = false;
  friend bool operator==(const SignatureCell&, const SignatureCell&) = default;
  friend auto operator<=>(const SignatureCell&, const SignatureCell&) = default;
};

class NativeTableIndex {
 public:
  // Errors: "selected template mask must cover the terminal domain",
  // "compiler table contains rows outside its state coordinate", "too many
  // distinct compiler actions", "forwarded shift lies outside the compiler
  // state coordinate", "compiler GOTO from state {} targets missing state {}".
  static base::Result<NativeTableIndex, std::string> create(const glr::table::GLRTable& table,
                                                            const std::vector<bool>& selected);

  // Selected terminals grouped by equal signature (members ascending, groups
  // by smallest member); singletons under
  // KESTRIX_DISABLE_CHARACTERIZATION_QUOTIENT.
  std::vector<std::vector<std::uint32_t>> action_groups() const;
  // Rebuilds the terminal's signature from the table; a difference stops
  // with "native sparse action signature terminal {}".
  void validate_sparse_signature(std::uint32_t terminal) const;

  // The return pop (1 or 2) of a standalone child table.
  base::Result<std::uint32_t, std::string> canonical_return_pop() const;
  // What shifting the terminal does (the table road's characterisation).
  base::Result<TerminalCharacterization, std::string> characterize_terminal(std::uint32_t terminal) const;
  // What the end of input does from every state of a standalone table.
  base::Result<TerminalCharacterization, std::string> completion() const;
  // What an embedded child's end of input does before control returns.
  base::Result<FinishTransfer, std::string> finish(const ChildReturn& child) const;

  const glr::table::GLRTable& table() const { return *table_; }
  const glr::table::Action& action_value(std::uint32_t id) const { return actions_[id]; }

  std::vector<bool> selected;
  std::vector<std::vector<std::uint32_t>> terminal_states;
  std::vector<std::vector<SignatureCell>> terminal_signatures;
  std::vector<std::vector<GotoPredecessor>> goto_predecessors;
  std::vector<std::uint32_t> eof_states;
  std::vector<std::uint32_t> eof_accept_states;
  std::set<std::uint32_t> plain_terminals;
  std::uint64_t unique_actions = 0;
  std::uint64_t logical_actions = 0;

 private:
  const glr::table::GLRTable* table_ = nullptr;
  std::vector<glr::table::Action> actions_;  // by id
};

// The characterisation walk over an index (see native/characterize.cpp).
// `shortcuts` off walks every continuation plainly (for tests: the result
// is the same).
enum class CharacterizationMode { FinishPlain, FinishNullable, TerminalShift, Completion };
base::Result<TerminalCharacterization, std::string> characterize_native(const NativeTableIndex& index,
                                                                        CharacterizationMode mode,
                                                                        std::uint32_t subject,
                                                                        std::uint32_t return_pop,
                                                                        bool shortcuts = true);

// A bucket key for interning characterisations (equality is always checked
// in full).
std::uint64_t characterization_fingerprint(const TerminalCharacterization& c);

}  // namespace kestrix::parser_dwa::templates::native
