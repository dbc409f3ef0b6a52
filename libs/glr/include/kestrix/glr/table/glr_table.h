// GLRTable: the LR parse table of one compiled grammar. Per parser state an
// action row and a goto row, the grammar's rules and display names, how the
// table was built, and rows derived from the action rows for the run-time
// parser (presence rows, unconditional rows, the guarded-shift index).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/ds/bitset.h"
#include "kestrix/glr/table/action.h"
#include "kestrix/glr/table/row.h"
#include "kestrix/grammar/flat.h"

namespace kestrix::glr::analysis {
struct AnalyzedGrammar;
}

namespace kestrix::glr::table {

using ::kestrix::ds::BitSet;
using grammar::Rule;
using grammar::Symbol;

enum class AdmissionPolicy : std::uint32_t { RowPresenceExact = 0, ExactSimulation = 1 };
enum class GlrTableConstruction : std::uint32_t { LegacyRowBisim = 0, Lalr = 1, ExperimentalCoreMerged = 2 };

const char* to_string(AdmissionPolicy p);
const char* to_string(GlrTableConstruction c);
void write_admission_policy(base::RecordWriter& w, AdmissionPolicy p);
AdmissionPolicy read_admission_policy(base::RecordReader& r);
void write_construction(base::RecordWriter& w, GlrTableConstruction c);
GlrTableConstruction read_construction(base::RecordReader& r);

struct DirectRegularWideFrontierDescriptor {
  std::uint32_t source_state = 0;
  std::uint32_t terminal = 0;
  std::vector<std::uint32_t> target_states;  // ascending, no duplicates
  friend bool operator==(const DirectRegularWideFrontierDescriptor&,
                         const DirectRegularWideFrontierDescriptor&) = default;
};
void write_wide_frontier(base::RecordWriter& w, const DirectRegularWideFrontierDescriptor& d);
DirectRegularWideFrontierDescriptor read_wide_frontier(base::RecordReader& r);

struct GuardKeyHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& k) const {
    return RowKeyHash()(k.first) * 31 + RowKeyHash()(k.second);
  }
};

// The lookup index of one GuardedStackShifts cell: the parser reads the
// state at each depth of `guard_pops`, looks up (depth, state), and counts
// hits per effect; an effect applies when its hits equal its guard count.
struct GuardedShiftCellIndex {
  std::vector<std::uint32_t> guard_pops;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>, GuardKeyHash> by_guard_key;
  std::vector<std::uint16_t> guard_counts;
  std::vector<std::uint32_t> unguarded_indices;
  friend bool operator==(const GuardedShiftCellIndex&, const GuardedShiftCellIndex&) = default;
};
using GuardedShiftRowIndex = absl::flat_hash_map<std::uint32_t, GuardedShiftCellIndex, RowKeyHash>;

void write_guarded_shift_index(base::RecordWriter& w, const std::vector<GuardedShiftRowIndex>& index);
std::vector<GuardedShiftRowIndex> read_guarded_shift_index(base::RecordReader& r);

// The 32-byte markers at the end of the augmented start's display name.
inline constexpr std::string_view kNullableStartMarker{"\0kestrix:embedded-nullable-start", 32};
inline constexpr std::string_view kEndTokenIdsMarker{"\0kestrix:embedded-end-token-ids=", 32};

struct GLRTable {
  std::vector<ActionRow> action;
  std::vector<GotoRow> goto_;
  std::uint32_t num_states = 0;
  std::uint32_t num_terminals = 0;
  std::uint32_t num_rules = 0;
  std::vector<Rule> rules;
  std::vector<std::string> nonterminal_display_names;
  GlrTableConstruction construction = GlrTableConstruction::LegacyRowBisim;
  AdmissionPolicy admission_policy = AdmissionPolicy::RowPresenceExact;
  std::vector<BitSet> advance;
  std::vector<BitSet> unconditional_advance;
  // Ordered so that every walk over it is deterministic.
  std::set<std::pair<std::uint32_t, std::uint32_t>> forwarded_shifts;
  std::set<std::uint32_t> control_terminals;
  std::set<std::uint32_t> skip_terminals;
  std::vector<GuardedShiftRowIndex> guarded_shift_index;
  std::vector<DirectRegularWideFrontierDescriptor> direct_regular_wide_frontiers;

  // ----- build entries (the construction pipeline) -----
  static GLRTable build_with_default_construction(const analysis::AnalyzedGrammar& grammar,
                                                  GlrTableConstruction construction);
  static GLRTable build_executable_with_default_construction(const analysis::AnalyzedGrammar& grammar,
                                                             GlrTableConstruction construction);

  void compress_default_action_rows();

  // ----- display-name markers -----
  bool embedded_start_nullable() const;
  void set_embedded_start_nullable(bool nullable);
  std::vector<std::uint32_t> embedded_end_token_ids() const;

  // ----- derived rows -----
  void rebuild_advance_rows_from_actions();
  void extend_advance_rows_from_actions();
  void rebuild_unconditional_advance_rows();
  void rebuild_guarded_shift_index();
  bool has_guarded_stack_shifts() const;
  bool advance_row_intersects(std::uint32_t state, const BitSet& terminals) const;

  // ----- validation and ambiguity -----
  // Stops with a broken-invariant failure at the first violation.
  void validate_structure(std::string_view label) const;
  bool has_ambiguity() const;

 private:
  const std::string* start_name() const;
};

// Presence row: num_terminals + 1 bits, the last for end of input.
BitSet action_presence_row(const ActionRow& row, std::uint32_t num_terminals);
std::vector<BitSet> action_presence_rows(const std::vector<ActionRow>& rows, std::uint32_t num_terminals);
BitSet unconditional_advance_row(const ActionRow& row, std::uint32_t num_terminals);
GuardedShiftRowIndex guarded_shift_row_index(const ActionRow& row);

using GuardConstraints = std::map<std::uint32_t, std::set<std::uint32_t>>;
// Depth -> allowed states, or nothing when the guards can never all hold.
std::optional<GuardConstraints> guarded_stack_shift_constraints(const std::vector<StackShiftGuard>& guards);

// False when KESTRIX_DISABLE_DEFAULT_ACTION_ROWS is 1/on/yes/true.
bool default_action_rows_enabled();

struct TableAmbiguity {
  enum class Kind { SplitAlternatives, StackShiftAlternatives, OverlappingGuardedShifts, ReplaceShiftAlternatives };
  Kind kind;
  std::uint64_t count;
  friend bool operator==(const TableAmbiguity&, const TableAmbiguity&) = default;
};
std::optional<TableAmbiguity> action_ambiguity(const Action& action);

namespace compose {
// The only state whose end-of-input action is exactly Accept.
base::Result<std::uint32_t> accept_state(const std::vector<ActionRow>& rows);
base::Result<std::uint32_t> subgrammar_child_return_pop(const GLRTable& table, const std::vector<Rule>& rules);
}  // namespace compose

}  // namespace kestrix::glr::table
