// LR table construction: pending cells and their finishing rule, canonical
// LR(1) item sets, the LR(0) automaton, the core-merged LR(1) construction,
// LALR(1) with the SLR attempt and the early identity quotient, and the
// construction entry with its pass pipeline. The tables built from a
// direct-regular automaton are declared in direct_regular.h.
//
// Items carry a stack depth: the number of parser-stack states a reduction
// by the item pops. A successor none of whose kernel items has its dot just
// after the first symbol replaces its predecessor on the stack (the
// transition's replace flag) and its items pop one state fewer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/analysis/terminal_set.h"
#include "kestrix/glr/table/glr_table.h"

namespace kestrix::glr::table {

using analysis::AnalyzedGrammar;

// ----- pending cells -----

struct PendingAction {
  std::optional<ShiftTarget> shift;
  std::vector<ReduceEntry> reduces;
  bool accept = false;

  // Sorts and deduplicates the reduces, then picks the action: none for an
  // empty cell, Accept / Reduce / Shift for a single alternative, Split
  // otherwise (one reduce with accept is a Split, not a Reduce).
  std::optional<Action> maybe_finish() &&;
  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

// (target state, replace, forwarded)
struct Transition {
  std::uint32_t target = 0;
  bool replace = false;
  bool forwarded = false;
  friend bool operator==(const Transition&, const Transition&) = default;
};
using TransitionMap = std::map<Symbol, Transition>;

using PendingRow = absl::flat_hash_map<std::uint32_t, PendingAction, RowKeyHash>;
using GotoMap = absl::flat_hash_map<std::uint32_t, GotoEntry, RowKeyHash>;
using ForwardedSet = std::set<std::pair<std::uint32_t, std::uint32_t>>;

struct PendingTable {
  std::vector<PendingRow> pending;
  std::vector<GotoMap> gotos;
  ForwardedSet forwarded;
};

PendingTable initialize_pending_and_goto(const std::vector<TransitionMap>& transitions);
GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTable pending, GlrTableConstruction construction,
                      AdmissionPolicy policy);

// ----- items -----

struct Item {
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t stack_depth = 0;
  friend bool operator==(const Item&, const Item&) = default;
  friend auto operator<=>(const Item&, const Item&) = default;
};

struct LR1ItemCore {
  std::uint32_t rule = 0;
  std::uint32_t dot = 0;
  std::uint32_t stack_depth = 0;
  bool transferred = false;
  friend bool operator==(const LR1ItemCore&, const LR1ItemCore&) = default;
  friend auto operator<=>(const LR1ItemCore&, const LR1ItemCore&) = default;
};

using LR1ItemSet = std::map<LR1ItemCore, BitSet>;

// FIRST of every suffix rhs[i..] of one rule (i = 0..n) and whether it
// derives the empty string. Terminal sets, not bit sets: a grammar with one
// terminal per keyword has a position for every symbol of every rule.
struct RuleSuffixFirst {
  std::vector<analysis::TerminalSet> first;
  std::vector<bool> nullable;
};

std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& grammar);
LR1ItemSet lr1_closure(LR1ItemSet items, const AnalyzedGrammar& grammar, const std::vector<RuleSuffixFirst>& suffix,
                       bool use_emission_cache = true);
std::uint64_t lr1_item_set_fingerprint(const LR1ItemSet& items);
bool lr1_kernel_matches_closed_state(const LR1ItemSet& kernel, const LR1ItemSet& closed);
std::vector<Item> lr1_core_key(const LR1ItemSet& items);

struct LR1Automaton {
  std::vector<LR1ItemSet> item_sets;
  std::vector<TransitionMap> transitions;
};
LR1Automaton build_lr1_item_sets(const AnalyzedGrammar& grammar);

// Canonical LR(1) table (construction LegacyRowBisim, RowPresenceExact).
GLRTable build_lr1_table(const AnalyzedGrammar& grammar, const std::vector<LR1ItemSet>& item_sets,
                         const std::vector<TransitionMap>& transitions);

struct Lr0State {
  std::vector<Item> items;
  std::shared_ptr<const std::vector<Item>> kernel;
};
struct LR0Automaton {
  std::vector<Lr0State> states;
  std::vector<TransitionMap> transitions;
};
LR0Automaton build_lr0_item_sets_flat(const AnalyzedGrammar& grammar);
LR0Automaton build_lr0_item_sets_tree(const AnalyzedGrammar& grammar);
// Reads KESTRIX_DISABLE_FLAT_LR0_KERNELS / KESTRIX_ASSERT_FLAT_LR0_KERNELS.
LR0Automaton build_lr0_automaton(const AnalyzedGrammar& grammar);

// ----- core-merged LR(1) -----

std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& grammar,
                                                             const std::vector<LR1ItemSet>& item_sets,
                                                             const std::vector<TransitionMap>& transitions);
GLRTable build_core_merged_table_from_items(const AnalyzedGrammar& grammar, const std::vector<LR1ItemSet>& item_sets,
                                            const std::vector<TransitionMap>& transitions,
                                            const std::vector<std::uint32_t>& classes);
std::optional<GLRTable> union_experimental_core_rows(GLRTable table, const std::vector<std::uint32_t>& classes);

// ----- LALR(1) -----

// The lookahead set of one LR(0) item: bits 0..num_terminals (the last one
// stands for the end of input), a sorted list until it is dense enough to be
// worth a bit set (see terminal_set.h).
using LookaheadSet = analysis::TerminalSet;

std::vector<std::vector<LookaheadSet>> compute_lalr_item_lookaheads(const AnalyzedGrammar& grammar,
                                                                    const LR0Automaton& automaton);
void add_completed_lr0_reductions(const AnalyzedGrammar& grammar, const std::vector<Lr0State>& states,
                                  const std::vector<std::vector<LookaheadSet>>* item_lookaheads,
                                  std::vector<PendingRow>& pending);
GLRTable build_lalr_table_impl(const AnalyzedGrammar& grammar, bool early_identity_quotient);
GLRTable finish_table_with_early_identity_quotient(const AnalyzedGrammar& grammar, PendingTable pending);

// ----- entry -----

std::optional<GlrTableConstruction> glr_table_construction_override();
GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& grammar, const std::vector<LR1ItemSet>& item_sets,
                                      const std::vector<TransitionMap>& transitions);
GLRTable build_table_with_direct_regular_policy(const AnalyzedGrammar& grammar, GlrTableConstruction construction,
                                                bool allow_compact_direct_regular);

}  // namespace kestrix::glr::table
