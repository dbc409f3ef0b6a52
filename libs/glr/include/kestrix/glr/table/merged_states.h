// Synthetic merged states of unit-reduction inlining.
//
// When inlining would put two different shifts into one cell (the cell
// shifts to x, the action it takes over shifts to y), a merged state stands
// for the set {x, y} of original states and behaves as all of them at once:
// its action row merges the members' actions terminal by terminal, its goto
// row their gotos nonterminal by nonterminal, creating further merged states
// where the members' targets differ.
//
// A merged state is named by its member list (original states, ascending,
// without duplicates) and interned before its rows are built, so a list
// that comes up again while its own rows are being built resolves to the
// state already numbered; that keeps the construction finite. A list whose
// state failed to build is rejected for the rest of the pass.
//
// Tricky: the members' targets make the construction as deep as the chain of
// new lists (up to the synthetic-state budget), so it runs on a queue rather
// than by recursion: a list met while rows are being built gets its number
// at once and waits in the queue. A failure anywhere removes every state the
// outermost request created (truncation) and rejects the failing list and
// the lists that asked for it, up to the outermost one. States are numbered
// in the order their lists are first met, rows built in that order, keys in
// ascending order, so numbering never depends on hashing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/glr/table/construct.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/glr/table/unit_inline_budget.h"

namespace kestrix::glr::table {

class MergedStates {
 public:
  using MemberList = std::vector<std::uint32_t>;

  // Every state below `original_states` stands for itself.
  explicit MergedStates(std::uint32_t original_states);

  std::uint32_t original_states() const { return original_states_; }
  // One member list per state of the table (merged states included).
  const std::vector<MemberList>& members() const { return members_; }

  // The state standing for `list` (sorted, without duplicates): the state
  // itself for a single member, the interned state, or a new one with its
  // rows built. None when the list was rejected, a row cannot be built (a
  // member has a stack-effect action, members disagree on a replace flag)
  // or the budget gave up; the table is then as before the call.
  std::optional<std::uint32_t> ensure(GLRTable& table, MemberList list, UnitInlineBudget& budget);

  // Merges an action into a cell being built; two different shifts with the
  // same replace flag meet in the merged state of their members. False when
  // they cannot meet (different replace flags, a failed merged state) or the
  // action is a stack effect.
  bool merge_shift_into_pending(GLRTable& table, PendingAction& pending, std::uint32_t target, bool replace,
                                UnitInlineBudget& budget);
  bool merge_action_into_pending(GLRTable& table, PendingAction& pending, const Action& action,
                                 UnitInlineBudget& budget);

  // Rebuilds the rows of merged states (from `first` upward, new ones
  // included) that have a member in `changed`; a state whose rows cannot be
  // built keeps its rows. Ends early when the budget has a reason.
  void refresh(GLRTable& table, std::uint32_t first, const std::set<std::uint32_t>& changed,
               UnitInlineBudget& budget);

  // Forgets states numbered `n` and above (after the pass rolled back).
  void truncate(std::uint32_t n);

 private:
  struct ListHash {
    std::size_t operator()(const MemberList& l) const;
  };

  std::optional<ActionRow> build_action_row(GLRTable& table, const MemberList& list, UnitInlineBudget& budget);
  std::optional<GotoRow> build_goto_row(GLRTable& table, const MemberList& list, UnitInlineBudget& budget);
  // The members' advance rows united, or their action rows' terminals when
  // the table keeps no advance rows.
  BitSet union_advance_rows(const GLRTable& table, const MemberList& list, bool from_advance) const;
  std::uint32_t create(GLRTable& table, MemberList list);
  void remove_from(GLRTable& table, std::uint32_t first);

  std::uint32_t original_states_;
  std::vector<MemberList> members_;
  absl::flat_hash_map<MemberList, std::uint32_t, ListHash> interned_;
  absl::flat_hash_set<MemberList, ListHash> rejected_;
  // While an outermost request builds: the states waiting for their rows and
  // for each state created in it the state whose row asked for it.
  bool building_ = false;
  std::vector<std::uint32_t> queue_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> asked_by_;
  std::optional<std::uint32_t> current_;
};

}  // namespace kestrix::glr::table
