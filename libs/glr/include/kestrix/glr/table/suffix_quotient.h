// The recognizer suffix quotient: removes run-time forks that inlining and
// canonicalisation leave behind.
//
// A cell may still hold several stack effects that pop the same number of
// states under the same guards and push different state sequences; the GLR
// parser would fork the stack for each. Read as a recognizer, the table can
// push one suffix state instead, standing for the whole set of pushed
// sequences (suffixes): its rows are the union of what the suffixes' tops
// would do, built from walks that put each suffix back in its place, and
// its gotos replace it by a further suffix state where the suffixes differ.
// The pass ends with pruning and row merging, so only reachable suffix
// states survive, one per class of identical rows.
//
// Suffix states are named by their key (the sorted suffixes) and interned
// before their rows are built, so a cyclic need resolves to the state being
// built. A build that fails (limits, a walk that gives up, an accept beside
// a shift, a row that would still fork) removes every state it numbered and
// the key is not tried again. Limits, read once per run (environment-number
// rule: unset, unparsable or 0 gives the default):
//   KESTRIX_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES (4096), _MAX_ALTS (64),
//   _MAX_WIDTH (8), _MAX_DEPTH (128: nested builds; this bounds the
//   recursion). Off with KESTRIX_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/glr/table/glr_table.h"
#include "kestrix/glr/table/stack_effects.h"

namespace kestrix::glr::table {

using Suffix = std::vector<std::uint32_t>;     // bottom first; never empty
using SuffixKey = std::vector<Suffix>;         // sorted, without duplicates

// The walk behind a suffix state's cell: every effect of `action` in `state`
// on `terminal` after `frame`, appended to `out` in the order found, where a
// reduction that pops below the frame may expose any state with a goto on
// its nonterminal (each under its own guard). Accepts are counted, not
// followed. True when the walk gave up: a cycle, a chain that pumps (as in
// the stack-effect walk), a guarded shift it cannot compose, or more than
// `max_visits` visits.
bool collect_suffix_effects_from_frame(const GLRTable& table, std::uint32_t terminal, std::uint32_t state,
                                       const Action& action, StackEffectFrame frame,
                                       std::vector<GuardedStackShift>& out, std::uint64_t& accepts,
                                       std::uint64_t max_visits = 1u << 16);

// Guards sorted by depth with sorted states, empty guards dropped, effects
// sorted and deduplicated; effects that push nothing are kept.
void normalize_guarded_effects_for_suffix_quotient(std::vector<GuardedStackShift>& effects);

class SuffixQuotient {
 public:
  struct Limits {
    std::uint64_t max_states = 4096;
    std::uint64_t max_alts = 64;
    std::uint64_t max_width = 8;
    std::uint64_t max_depth = 128;
    static Limits from_env();
  };

  explicit SuffixQuotient(Limits limits = Limits::from_env()) : limits_(limits) {}

  // The action without forks that an action of the table may become: none
  // when nothing changes or the result would still fork without guards.
  std::optional<Action> normalize_action(GLRTable& table, Action action);
  // Effects grouped by (guards, pop); each group of several non-empty
  // pushed sequences pushes one suffix state when it can be built.
  std::optional<Action> quotient_effect_groups(GLRTable& table, std::vector<GuardedStackShift> effects);
  // The state standing for the suffixes; none on failure (the table is then
  // as before the call).
  std::optional<std::uint32_t> ensure_suffix_state(GLRTable& table, SuffixKey suffixes);

  std::uint64_t created() const { return created_; }

 private:
  struct KeyHash {
    std::size_t operator()(const SuffixKey& k) const;
  };
  bool build_rows(GLRTable& table, const SuffixKey& key, ActionRow& action, GotoRow& gotos);

  Limits limits_;
  absl::flat_hash_map<SuffixKey, std::uint32_t, KeyHash> state_by_key_;
  absl::flat_hash_set<SuffixKey, KeyHash> failed_keys_;
  std::uint64_t depth_ = 0;
  std::uint64_t created_ = 0;
};

bool action_row_has_multi_stack_shifts(const ActionRow& row);

// The pass over every state's cells outside `except` (special-token
// terminals); prunes and merges when it changed anything.
void quotient_recognizer_stack_suffixes_except(GLRTable& table, const BitSet& except);

}  // namespace kestrix::glr::table
